// A stream back from a stall drops the oldest bytes of its ring down to the lead bound,
// up to a frame start: the frame positions are ffprobe's, of streams made by ffmpeg.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "foundation/buffers.h"
#include "outputs/stream_pacing.h"
#include "support/command_output.h"
#include "support/temp_files.h"

namespace {

using testSupport::commandOutput;

struct encodedStream {
    std::string bytes;
    std::set<uint32_t> frameStarts; // byte positions of the frames, by ffprobe
};

class CatchUp : public ::testing::Test {
protected:
    // The streams are made once and shared by the suite's tests, which therefore only read them.
    static void SetUpTestSuite() {
        sDir = new testSupport::TempDir;
        // The xing and id3v2 options leave out the info frame and the tag, so the MP3 streams
        // consist of plain audio frames from byte 0.
        const std::string src = "ffmpeg -nostdin -loglevel error -f lavfi -i sine=frequency=330:duration=12 -ac 2 ";
        sMp3 = make(src + "-c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0 ", "s.mp3");
        sMp3Low = make("ffmpeg -nostdin -loglevel error -f lavfi -i sine=frequency=330:sample_rate=22050:duration=30 "
                       "-ac 2 -c:a libmp3lame -b:a 32k -write_xing 0 -id3v2_version 0 ",
                       "low.mp3");
        sAdts = make(src + "-c:a aac -b:a 96k -f adts ", "s.aac");
    }
    static void TearDownTestSuite() {
        delete sDir;
        sDir = nullptr;
    }

    static encodedStream make(const std::string &command, const std::string &name) {
        encodedStream s;
        const std::string path = *sDir / name;
        commandOutput(command + path);
        s.bytes = testSupport::readFile(path);
        // One line per packet, holding its byte position in the file. Blank and N/A lines are
        // skipped because std::stoul would throw on them.
        std::istringstream pos(commandOutput("ffprobe -v error -show_entries packet=pos -of csv=p=0 " + path));
        for (std::string line; std::getline(pos, line);)
            if (!line.empty() && line != "N/A") s.frameStarts.insert(static_cast<uint32_t>(std::stoul(line)));
        return s;
    }

    static testSupport::TempDir *sDir;
    static encodedStream sMp3, sMp3Low, sAdts;
};
testSupport::TempDir *CatchUp::sDir = nullptr;
encodedStream CatchUp::sMp3, CatchUp::sMp3Low, CatchUp::sAdts;

} // namespace

// From any byte of a stream, the next frame start is the first one ffprobe lists at or
// after it.
TEST_F(CatchUp, FindsTheNextFrameStart) {
    const struct {
        const char *name;
        const encodedStream *stream;
        streamFrameKind kind;
    } rows[] = {{"mp3 128k", &sMp3, streamFrameKind::mp3},
                {"mp3 32k at 22.05 kHz", &sMp3Low, streamFrameKind::mp3},
                {"adts", &sAdts, streamFrameKind::adts}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // Also catches a missing or failing ffmpeg, which would leave the set empty and
        // lower_bound() below with nothing to return.
        ASSERT_GT(r.stream->frameStarts.size(), 100u);
        const std::string &b = r.stream->bytes;
        const auto *data = reinterpret_cast<const uint8_t *>(b.data());
        // At 128 kbit/s and 44.1 kHz an MP3 frame takes 144 × 128000 / 44100, so 417 or 418 bytes;
        // these two offsets sit around the start of the second frame.
        for (uint32_t from : {0u, 1u, 2u, 417u, 418u, 5000u, 20011u, 40000u}) {
            ASSERT_LT(from, b.size());
            // The set holds positions in the stream, while the function answers relative to its
            // start pointer: from 1, with the next frame at 417, the answer is 416.
            const uint32_t expected = *r.stream->frameStarts.lower_bound(from) - from;
            const uint32_t length = static_cast<uint32_t>(std::min<size_t>(b.size() - from, 16384));
            EXPECT_EQ(findFrameStart(data + from, length, r.kind), expected) << "from " << from;
        }
        // A result equal to the length means that no frame start was found.
        EXPECT_EQ(findFrameStart(data, 3, r.kind), 3u) << "too short for a header";
    }
    const auto *mp3 = reinterpret_cast<const uint8_t *>(sMp3.bytes.data());
    EXPECT_EQ(findFrameStart(mp3, 4000, streamFrameKind::adts), 4000u) << "no ADTS in an MP3 stream";
    EXPECT_EQ(findFrameStart(mp3, 4000, streamFrameKind::none), 4000u);
    // Each position carries the sync bits, but a bitrate index of 1111 is invalid in an MPEG audio
    // header, so sync alone must not count as a frame.
    const std::string noise(4000, '\xff');
    EXPECT_EQ(findFrameStart(reinterpret_cast<const uint8_t *>(noise.data()), 4000, streamFrameKind::mp3), 4000u);
}

// What the ring keeps: its newest bytes, at most its fill limit, from a frame start
// when the kind has frames to find.
TEST_F(CatchUp, DropsTheOldestBytesDownToTheLimit) {
    const struct {
        const char *name;
        const encodedStream *stream;
        streamFrameKind kind;
        // In bytes: 128 kbit/s is 16000 per second, so 128000 held is 8 seconds and a limit of
        // 32000 is 2.
        uint32_t held, limit;
    } rows[] = {
        {"mp3, 8 s held, 2 s bound", &sMp3, streamFrameKind::mp3, 128000, 32000},
        {"mp3 32k, 27 s held, 2 s bound", &sMp3Low, streamFrameKind::mp3, 110000, 8000},
        {"adts", &sAdts, streamFrameKind::adts, 100000, 24000},
        {"no frames to find: exactly the excess", &sMp3, streamFrameKind::none, 100000, 32000},
        {"at the limit: nothing", &sMp3, streamFrameKind::mp3, 32000, 32000},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_GE(r.stream->bytes.size(), r.held);
        lockedRingBuffer ring(262144);
        ring.setFillLimit(r.limit);
        // The fill limit does not cut the write: all the held bytes go in, and dropping is left to
        // catchUpToFillLimit().
        ASSERT_EQ(ring.write(r.stream->bytes.data(), r.held), r.held);
        const uint32_t dropped = catchUpToFillLimit(ring, r.kind);
        const uint32_t kept = ring.lockedFill();
        EXPECT_EQ(dropped + kept, r.held);
        EXPECT_LE(kept, r.limit);
        if (r.held <= r.limit) {
            EXPECT_EQ(dropped, 0u);
        } else if (r.kind == streamFrameKind::none) {
            EXPECT_EQ(kept, r.limit);
        } else {
            // The ring was filled from byte 0 of the stream, so the number of bytes dropped is
            // also the stream position of the first byte kept.
            EXPECT_TRUE(r.stream->frameStarts.count(dropped)) << dropped << " is no frame start";
            // The cut moves on from the excess to the next frame start, which costs less than one
            // frame. The frames here are a few hundred bytes long, so 2000 leaves room.
            EXPECT_GT(kept + 2000u, r.limit) << "more than a frame too much dropped";
        }
        std::string rest(kept, '\0');
        ASSERT_EQ(ring.read(rest.data(), kept), kept);
        EXPECT_TRUE(rest == r.stream->bytes.substr(dropped, kept)) << "the newest bytes are kept, in order";
    }
}
