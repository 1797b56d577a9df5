/*
 * Checks AAC decoding byte for byte against the faad command-line tool, and the ADTS header scan
 * against hand-built frames. Audio is synthesised by sox and encoded by ffmpeg. It then goes
 * either through getFileInfo and diskDecode into a recording sink, or through a global ring with
 * djDecode or relayDecode followed by the matching finalize call. The file sink writes to one
 * shared record, which has to be reset before each decode. Further cases cover empty rings, junk
 * between streams, the factory keys and a file without ADTS frames.
 */
#include "audio/decoders/decaac.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>

#include "decoder_test_support.h"
#include "foundation/net/log_capture.h"
#include "live_feed_support.h"
#include "support/temp_files.h"

using namespace decoderTest;

namespace {

// An ADTS header: profile LC, the rate index, the channel configuration, one raw block.
std::string adts(unsigned rateIndex, unsigned channels, unsigned frameLength, unsigned rawBlocks = 0) {
    // The last bit of the second byte says that no CRC follows, so the header is 7 bytes long. The
    // 13-bit frame length counts the header too and is spread over three bytes: 371 gives 0 in the
    // top two bits, 46 in the middle byte and 3 in the top bits of the sixth byte, since 46 * 8 +
    // 3 = 371.
    std::string h(7, '\0');
    h[0] = char(0xFF);
    h[1] = char(0xF1);
    h[2] = char((1u << 6) | (rateIndex << 2) | (channels >> 2));
    h[3] = char(((channels & 3u) << 6) | ((frameLength >> 11) & 3u));
    h[4] = char((frameLength >> 3) & 0xFF);
    h[5] = char(((frameLength & 7u) << 5) | 0x1F);
    h[6] = char(0xFC | (rawBlocks & 3u));
    return h;
}
std::string frames(unsigned rateIndex, unsigned channels, unsigned frameLength, size_t count) {
    std::string s;
    // The payload byte 0x11 cannot be mistaken for the 0xFF that opens a header. frameLength has
    // to be at least 7, as it includes the header and the subtraction is unsigned.
    for (size_t i = 0; i < count; ++i) s += adts(rateIndex, channels, frameLength) + std::string(frameLength - 7, '\x11');
    return s;
}

TEST(AacFrameHeader, Table) {
    // blocks and frameBytes are what the scan returns, the rest is what the header parser makes of
    // the same bytes, and the two can differ. A broken chain gives 0 blocks and bitrate 0 but
    // stays valid, with the 3 * 371 = 1113 bytes before the break still counted. Index 13 scans as
    // four good frames and is then rejected, while index 12 is accepted with rate 0.
    struct row {
        const char *name;
        std::string bytes;
        uint32_t blocks, frameBytes;
        bool valid;
        uint32_t rate, channels, bitrate;
    } rows[] = {
        // 100,000 bytes of 371-byte frames: 270 frames, the last cut off and counted whole.
        {"371-byte frames at 44.1 kHz", frames(4, 2, 371, 300).substr(0, 100000), 270, 270 * 371, true, 44100, 2,
         uint32_t(44100ull * 270 * 371 * 8 / (270 * 1024))},
        {"5.1 at 48 kHz", frames(3, 6, 500, 10), 10, 5000, true, 48000, 6, uint32_t(48000ull * 5000 * 8 / (10 * 1024))},
        {"broken chain", frames(4, 2, 371, 3) + "garbage-garbage" + frames(4, 2, 371, 3), 0, 3 * 371, true, 44100, 2, 0},
        {"index 12", frames(12, 2, 300, 4), 4, 1200, true, 0, 2, 0},
        {"index 13", frames(13, 2, 300, 4), 4, 1200, false, 0, 0, 0},
        {"channel configuration 0", frames(4, 0, 300, 4), 4, 1200, false, 0, 0, 0},
        {"after junk", "junk" + frames(4, 1, 200, 5), 5, 1000, true, 44100, 1, uint32_t(44100ull * 1000 * 8 / 5120)},
        {"ADIF", "ADIF" + std::string(40, '\0'), 0, 0, false, 0, 0, 0},
        {"short ADIF", "ADIF", 0, 0, false, 0, 0, 0},
        {"header cut off", adts(4, 2, 371).substr(0, 5), 0, 0, false, 0, 0, 0},
        {"empty", "", 0, 0, false, 0, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const uint8_t *p = reinterpret_cast<const uint8_t *>(r.bytes.data());
        const auto scan = scanAdtsFrames(p, uint32_t(r.bytes.size()));
        EXPECT_EQ(scan.first, r.blocks);
        EXPECT_EQ(scan.second, r.frameBytes);
        const frameHeaderInfo h = parseAacFrameHeader(p, uint32_t(r.bytes.size()));
        EXPECT_EQ(h.valid, r.valid);
        // The zeros in the invalid rows are filler and are not compared.
        if (!r.valid) continue;
        EXPECT_EQ(h.sampleRate, r.rate);
        EXPECT_EQ(h.channels, r.channels);
        // A frame stands for 1024 samples, so the 5.1 row expects 48000 * 5000 * 8 / (10 * 1024) =
        // 187500 bits per second.
        EXPECT_EQ(h.bitrate, r.bitrate);
    }
    // The first row repeats the formula it tests, so this line ties it to a plain figure: the
    // division gives 127821, within 200 of 127800.
    EXPECT_NEAR(double(44100ull * 270 * 371 * 8 / (270 * 1024)), 127800, 200);
}

class AacDecoder : public ::testing::Test {
protected:
    std::string makeAac(const std::string &name, const std::string &soxFormat, const std::string &seconds = "2") {
        const std::string wav = m_dir / (name + ".wav"), out = m_dir / (name + ".aac");
        // EXPECT is used because ASSERT needs a function that returns void. A failed tool
        // therefore marks the test as failed, but the path is still returned.
        EXPECT_TRUE(sh("sox -D -n -b 16 " + soxFormat + " " + q(wav) + " synth " + seconds + " sine 440 sine 660"));
        EXPECT_TRUE(sh("ffmpeg -v error -y -i " + q(wav) + " -c:a aac -b:a 96k -f adts " + q(out)));
        return out;
    }
    // The -d option folds 5.1 down to two channels, as the decoder does, and -f 2 writes samples
    // without a header, so the output can be compared directly with the sink's bytes.
    static std::string reference(const std::string &aac) {
        return run("faad -q -d -f 2 -w " + q(aac) + " 2>/dev/null");
    }
    struct outcome {
        std::string error;
        audioLength length;
        std::vector<block> blocks;
        std::string pcm;
        metadata tags;
        int calls = 0;
    };
    static outcome decode(const std::string &path) {
        outcome o;
        recorded().reset();
        FILE *f = std::fopen(path.c_str(), "rb");
        EXPECT_NE(f, nullptr);
        {
            // The inner scope destroys the decoder before the file is closed. Closing stays with
            // the caller here, unlike with the FLAC decoder.
            decaac d;
            try {
                // This call hands over the file and the sink, so it has to come before diskDecode.
                // The call limit in the loop turns a decoder that never reports the end into a
                // wrong result instead of a hang.
                o.length = d.getFileInfo(f, path, o.tags, &recordingSink);
                while (o.calls < 100000 && d.diskDecode()) ++o.calls;
            } catch (const std::runtime_error &e) {
                o.error = e.what();
            }
        }
        std::fclose(f);
        // Copied out because the next decode resets the shared record.
        o.blocks = recorded().blocks;
        o.pcm = recorded().pcm;
        return o;
    }
    testSupport::TempDir m_dir;
};

TEST_F(AacDecoder, PcmIsWhatFaadDecodes) {
    // The tag is written into the file itself, in front of the frames, so this file has its own
    // name and the one of the plain stereo row stays untagged.
    const std::string tagged = makeAac("tagged", "-r 44100 -c 2");
    ASSERT_TRUE(sh("/usr/bin/python3 -c " +
                   q("import sys\nfrom mutagen.id3 import ID3, TIT2\nt = ID3()\nt.add(TIT2(encoding=3, text='Song'))\n"
                     "t.save(sys.argv[1], v2_version=3)\n") +
                   " " + q(tagged)));
    // Rate and channels are those of the output, not of the encoded input: the six-channel file
    // comes out as two channels, and 22.05 kHz mono as 44.1 kHz stereo.
    struct row {
        const char *name;
        std::string file;
        int rate, channels;
        const char *title;
    } rows[] = {
        {"44.1k stereo", makeAac("st", "-r 44100 -c 2"), 44100, 2, ""},
        {"48k 5.1", makeAac("six", "-r 48000 -c 6"), 48000, 2, ""},
        {"22.05k mono", makeAac("mono", "-r 22050 -c 1"), 44100, 2, ""},
        {"ID3v2 before the frames", tagged, 44100, 2, "Song"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string ref = reference(r.file);
        // Two empty strings would compare equal, so a tool that gave nothing has to stop the test
        // here.
        ASSERT_FALSE(ref.empty());
        const outcome o = decode(r.file);
        EXPECT_EQ(o.error, "");
        // Comparing inside EXPECT_TRUE reports two sizes on a mismatch, where EXPECT_EQ would
        // print the PCM itself.
        EXPECT_TRUE(o.pcm == ref) << o.pcm.size() << " bytes against " << ref.size();
        for (const block &b : o.blocks) {
            EXPECT_EQ(b.rate, r.rate);
            EXPECT_EQ(b.channels, r.channels);
        }
        EXPECT_EQ(o.tags.getText(frameId_TIT2()).hideAsString(), r.title);
        const std::string bytes = testSupport::readFile(r.file);
        // The first sync word marks the end of the tag. In an untagged file it is at 0, and the
        // expected length is the whole file.
        const size_t start = bytes.find("\xFF\xF1");
        EXPECT_EQ(o.length.bytes, bytes.size() - start) << "the audio starts after the tag";
        EXPECT_NEAR(o.length.seconds, 2.0, 0.3);
    }
}

// Layouts the library does not fold itself come out as their front pair: two of the
// file's own channels, whole, at the file's length.
TEST_F(AacDecoder, OtherLayoutsKeepTheirFrontPair) {
    for (int channels : {3, 4}) {
        SCOPED_TRACE(channels);
        const std::string name = "ch" + std::to_string(channels);
        const std::string wav = m_dir / (name + ".wav"), file = m_dir / (name + ".aac");
        ASSERT_TRUE(sh("sox -D -n -b 16 -r 48000 -c " + std::to_string(channels) + " " + q(wav) +
                       " synth 1 sine 440 sine 660 sine 880 sine 1100"));
        ASSERT_TRUE(sh("ffmpeg -v error -y -i " + q(wav) + " -c:a aac -b:a 128k -f adts " + q(file)));
        // Without -d the tool writes all the channels interleaved, so each one can be picked out
        // below.
        const std::string ref = run("faad -q -f 2 -w " + q(file) + " 2>/dev/null");
        ASSERT_FALSE(ref.empty());
        const outcome o = decode(file);
        EXPECT_EQ(o.error, "");
        for (const block &b : o.blocks) EXPECT_EQ(b.channels, 2);
        const size_t frames = ref.size() / (2 * size_t(channels));
        // Two channels of 16 bits make 4 bytes a frame, so a dropped or repeated frame shows up
        // here before the samples are compared.
        ASSERT_EQ(o.pcm.size(), frames * 4);
        // Picks one channel out of interleaved 16-bit samples: with stride 4 and c 1 it reads the
        // pairs at bytes 2, 10, 18 and so on.
        auto column = [](const std::string &pcm, size_t stride, size_t c) {
            std::string out;
            for (size_t at = c * 2; at + 2 <= pcm.size(); at += stride * 2) out += pcm.substr(at, 2);
            return out;
        };
        for (size_t side : {0u, 1u}) {
            const std::string ours = column(o.pcm, 2, side);
            bool found = false;
            // Any channel of the file may match, so the test does not depend on the order in which
            // the tool writes them.
            for (size_t c = 0; c < size_t(channels); ++c) found = found || ours == column(ref, size_t(channels), c);
            EXPECT_TRUE(found) << "side " << side << " is one of the file's channels";
        }
        // Without this check a decoder that copied one channel to both sides would pass.
        EXPECT_TRUE(column(o.pcm, 2, 0) != column(o.pcm, 2, 1)) << "two different channels";
    }
}

} // namespace

namespace {

class AacLive : public decoderTest::LiveFeed {
protected:
    std::string makeAac(const std::string &name, const std::string &soxFormat, const std::string &seconds = "2") {
        const std::string wav = m_dir / (name + ".wav"), out = m_dir / (name + ".aac");
        EXPECT_TRUE(sh("sox -D -n -b 16 " + soxFormat + " " + q(wav) + " synth " + seconds + " sine 440 sine 660"));
        EXPECT_TRUE(sh("ffmpeg -v error -y -i " + q(wav) + " -c:a aac -b:a 96k -f adts " + q(out)));
        return out;
    }
    static std::string reference(const std::string &aac) { return run("faad -q -d -f 2 -w " + q(aac) + " 2>/dev/null"); }
    testSupport::TempDir m_dir;
};

TEST_F(AacLive, DjStreamInRandomChunksGivesTheFilesPcm) {
    const std::string f = makeAac("live", "-r 44100 -c 2", "3");
    const std::string ref = reference(f);
    decaac d;
    play(gDjStreamBuffer, testSupport::readFile(f), m_dj, [&] { d.djDecode(); }, [&] { return d.djFinalize(); });
    EXPECT_TRUE(m_dj.pcm == ref) << m_dj.pcm.size() << " bytes against " << ref.size();
    EXPECT_FALSE(d.djFinalize()) << "the flush ended for good";
}

TEST_F(AacLive, JunkBetweenStreamsAndAFormatChange) {
    const std::string a = makeAac("a", "-r 44100 -c 2"), b = makeAac("b", "-r 48000 -c 2");
    std::string junk(65536, '\0');
    // The fixed seed gives the same junk on each run, so a failure can be repeated.
    std::mt19937 rng(11);
    for (char &c : junk) c = char(rng());
    const std::string refA = reference(a), refB = reference(b);
    decaac d;
    play(gRelayStreamBuffer, testSupport::readFile(a) + junk + testSupport::readFile(b), m_relay,
         [&] { d.relayDecode(); }, [&] { return d.relayFinalize(); });
    std::string first, second;
    size_t at = 0, switches = 0;
    // at is the offset of block i within the recorded PCM. The step adds the size of block i
    // before i moves on, so the two stay together.
    for (size_t i = 0; i < m_relay.blocks.size(); at += m_relay.blocks[i].bytes, ++i) {
        const block &k = m_relay.blocks[i];
        if (i && k.rate != m_relay.blocks[i - 1].rate) ++switches;
        EXPECT_EQ(k.channels, 2);
        (k.rate == 44100 ? first : second) += m_relay.pcm.substr(at, k.bytes);
    }
    EXPECT_EQ(switches, 1u);
    // Junk that decoded to audio at the old rate would lengthen this part and fail the comparison.
    EXPECT_TRUE(first == refA) << first.size() << " against " << refA.size();
    // The library starts afresh at the new rate; its first frames may differ.
    ASSERT_GT(second.size(), refB.size() / 2);
    // The last half of what arrived is compared with the same distance from the end of the
    // reference: with 300000 bytes against 384000, refB from 234000 is matched with second from
    // 150000. The size test comes first, so that the offset into refB cannot wrap below zero.
    EXPECT_TRUE(second.size() <= refB.size() &&
                refB.compare(refB.size() - second.size() / 2, second.size() / 2, second, second.size() - second.size() / 2,
                             second.size() / 2) == 0)
        << second.size() << " against " << refB.size();
}

TEST_F(AacLive, EmptyRingSleepsOnceWithoutDecoding) {
    decaac d;
    const auto t0 = std::chrono::steady_clock::now();
    d.djDecode();
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(), 9);
    EXPECT_FALSE(d.djFinalize()) << "nothing held: the kit says the stream ended";

    // Whole frames held by the kit stay there while the ring is empty.
    const std::string bytes = testSupport::readFile(makeAac("held", "-r 44100 -c 2", "1"));
    decaac e;
    // The whole file fits in the ring, and the single djDecode that follows has to drain it. The
    // next call then finds both the ring and the staging buffer empty.
    ASSERT_EQ(gDjStreamBuffer->write(bytes.data(), uint32_t(bytes.size())), bytes.size());
    e.djDecode();
    ASSERT_EQ(gDjStreamBuffer->lockedFill(), 0u);
    const size_t after = m_dj.pcm.size();
    const auto t1 = std::chrono::steady_clock::now();
    e.djDecode();
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t1).count(), 9);
    EXPECT_EQ(m_dj.pcm.size(), after) << "an empty ring and an empty staging buffer: the kit is not called";
    int finals = 0;
    // Each true result means that there may be more to flush, so the call is repeated. The count
    // stops a flush that never ends.
    while (e.djFinalize() && ++finals < 1000) {
    }
    EXPECT_GT(m_dj.pcm.size(), after) << "the flush delivers what the kit held";
    EXPECT_FALSE(e.djFinalize());
    try {
        e.captureDecode();
        ADD_FAILURE();
    } catch (const std::runtime_error &ex) {
        EXPECT_STREQ(ex.what(), "aac decoder cannot be used for a capture source");
    }
}

TEST(AacDecoderFactory, BothKeysInAnyCase) {
    for (const char *type : {"aac", "AAC", "aacp", "AacP"}) {
        std::unique_ptr<abstractDecoder> d(make(type));
        EXPECT_NE(dynamic_cast<decaac *>(d.get()), nullptr) << type;
    }
    try {
        // The first two statuses must return quietly: a throw from either would land in the catch
        // below, where its text would not match. The third shows how the message is built, from
        // the caller's text, a space and the text of the status.
        checkKitStatus(kAacPlusNoFrame, " x");
        checkKitStatus(kAacPlusOk, " x");
        checkKitStatus(4400, " aacPlusStreamFeed() failed");
        ADD_FAILURE();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), " aacPlusStreamFeed() failed no decoder instance");
    }
}

TEST(AacDecoderFile, NoAdtsHeaderWarnsAndGivesNoLength) {
    testSupport::TempDir dir;
    // These bytes hold no 0xFF, so the scan finds no frame to work out a length from.
    testSupport::writeFile(dir / "x.aac", "ADIF" + std::string(3000, '\0'));
    FILE *f = std::fopen((dir / "x.aac").c_str(), "rb");
    logCapture log;
    decaac d;
    metadata tags;
    recorded().reset();
    const audioLength l = d.getFileInfo(f, dir / "x.aac", tags, &recordingSink);
    EXPECT_EQ(l.bytes, 0u);
    EXPECT_EQ(l.seconds, 0.0);
    EXPECT_TRUE(logCapture::contains(log.finish(), "W:[aacp decode] Could not calculate file duration (file \"" + dir / "x.aac" + "\")"));
    // A false return and an exception are both accepted as the end. Reaching 10000 calls is what
    // fails.
    int calls = 0;
    try {
        while (d.diskDecode() && ++calls < 10000) {
        }
    } catch (const std::runtime_error &) {
        // Zeros are no ADIF stream the library can read: an error, but no spin.
    }
    EXPECT_LT(calls, 10000);
    std::fclose(f);
}

} // namespace
