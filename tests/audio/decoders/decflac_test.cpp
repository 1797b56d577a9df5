/*
 * Checks FLAC decoding against the flac command-line tool, along with the decoder's errors, tags,
 * stopping and ownership of the file. A decoder takes an open FILE through getFileInfo, or through
 * openFile when just the header is wanted, and diskDecode then passes blocks to the sink until it
 * returns false or throws. libFLAC works on a thread of its own: opening waits for it to read the
 * header, and deleting the decoder joins it and closes the FILE, so the tests never do. The stop
 * flag is global and has to be cleared after use.
 */
#include "audio/decoders/decflac.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>

#include "decoder_test_support.h"
#include "foundation/net/log_capture.h"
#include "foundation/threading.h"
#include "support/temp_files.h"

using namespace decoderTest;

namespace {

// Raw samples have no header to state their format, so the same options serve for writing them and
// for reading them back. The leading space lets the text be appended to a command.
const char *kRawOut = " --force-raw-format --endian=little --sign=signed";

class FlacDecoder : public ::testing::Test {
protected:
    // The flag outlives the test that sets it. StopFlagEndsTheWaitOfOpenFile leaves it set, and a
    // decoder opened afterwards would stop at once.
    void TearDown() override { setStopFlag(false); }

    // A FLAC file of the given sox output options and length, made by sox and flac.
    std::string makeFlac(const std::string &name, const std::string &soxFormat, const std::string &seconds = "0.5") {
        const std::string wav = m_dir / (name + ".wav"), out = m_dir / (name + ".flac");
        EXPECT_TRUE(sh("sox -D -n " + soxFormat + " " + q(wav) + " synth " + seconds + " sine 440 sine 660"));
        // The -f option overwrites an existing file, which lets a test use one name for several
        // formats in turn.
        EXPECT_TRUE(sh("flac -s -f -o " + q(out) + " " + q(wav)));
        return out;
    }
    static std::string reference(const std::string &flac) {
        return run(std::string("flac -s -d -c") + kRawOut + " " + q(flac));
    }

    // ended stays false when an exception or the call limit stops the loop, so it marks a regular
    // end of the file.
    struct outcome {
        std::string error;
        audioLength length;
        std::string pcm;
        std::vector<block> blocks;
        bool ended = false;
        metadata tags;
    };

    // Opens, decodes to the end (or the first exception) and deletes the decoder.
    static outcome decode(const std::string &path) {
        outcome o;
        recorded().reset();
        FILE *f = std::fopen(path.c_str(), "rb");
        EXPECT_NE(f, nullptr);
        {
            // Leaving this scope destroys the decoder and closes the FILE, so callers can count
            // descriptors as soon as decode returns.
            decflac d;
            try {
                o.length = d.getFileInfo(f, path, o.tags, &recordingSink);
                for (int i = 0; i < 1000000; ++i)
                    if (!d.diskDecode()) {
                        o.ended = true;
                        break;
                    }
            } catch (const std::runtime_error &e) {
                o.error = e.what();
            }
        }
        o.pcm = recorded().pcm;
        o.blocks = recorded().blocks;
        return o;
    }

    testSupport::TempDir m_dir;
};

TEST_F(FlacDecoder, PcmIsWhatTheFlacToolDecodes) {
    struct row {
        const char *format;
        int rate, channels;
    } rows[] = {{"-r 44100 -c 2 -b 16", 44100, 2}, {"-r 22050 -c 1 -b 16", 22050, 1}, {"-r 96000 -c 2 -b 16", 96000, 2}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.format);
        const std::string f = makeFlac("ok", r.format);
        const std::string ref = reference(f);
        ASSERT_FALSE(ref.empty());
        const int before = openDescriptors();
        const outcome o = decode(f);
        EXPECT_EQ(o.error, "");
        EXPECT_TRUE(o.ended);
        EXPECT_TRUE(o.pcm == ref) << o.pcm.size() << " bytes against " << ref.size();
        for (const block &b : o.blocks) {
            EXPECT_EQ(b.rate, r.rate);
            EXPECT_EQ(b.channels, r.channels);
        }
        // length.bytes holds samples per channel here, not bytes: half a second at 44100 Hz gives
        // 22050, for mono and stereo alike.
        EXPECT_EQ(o.length.bytes, uint64_t(r.rate / 2));
        EXPECT_DOUBLE_EQ(o.length.seconds, 0.5);
        EXPECT_EQ(openDescriptors(), before) << "the decoder closed the FILE";
    }
}

TEST_F(FlacDecoder, LengthFromStreamInfo) {
    const std::string f = makeFlac("ten", "-r 44100 -c 2 -b 16", "10");
    FILE *file = std::fopen(f.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    uint64_t bytes = 0;
    double seconds = 0.0;
    metadata tags;
    decflac d;
    d.openFile(f, file, tags, bytes, seconds);
    EXPECT_EQ(bytes, 441000u) << "samples per channel";
    EXPECT_DOUBLE_EQ(seconds, 10.0);
    EXPECT_TRUE(tags.empty());
}

TEST_F(FlacDecoder, PipedEncodingHasNoLengthButDecodes) {
    const std::string wav = m_dir / "p.wav", f = m_dir / "p.flac";
    ASSERT_TRUE(sh("sox -D -n -r 44100 -c 2 -b 16 " + q(wav) + " synth 0.5 sine 440"));
    // The cat keeps flac's output a pipe. flac cannot go back in it to fill the total sample count
    // into the header, so the count stays 0, which stands for unknown.
    ASSERT_TRUE(sh("sox " + q(wav) + " -t raw - | flac -s" + kRawOut +
                   " --channels=2 --bps=16 --sample-rate=44100 -c - | cat > " + q(f)));
    logCapture log;
    const outcome o = decode(f);
    EXPECT_TRUE(logCapture::contains(log.finish(), "W:[flac decode] Could not calculate file length (file \"" + f + "\")"));
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.length.bytes, 0u);
    EXPECT_EQ(o.length.seconds, 0.0);
    EXPECT_TRUE(o.pcm == reference(f));
}

TEST_F(FlacDecoder, MaximumBlockSizeZeroGivesTheLargestSlot) {
    const std::string f = makeFlac("mb", "-r 44100 -c 2 -b 16");
    // Taken before the header is changed, so the test compares with what the intact file holds.
    const std::string ref = reference(f);
    std::string bytes = testSupport::readFile(f);
    // With the marker at the very start the fixed offset below holds: 4 bytes of marker, 4 of
    // block header and 2 of minimum block size put the maximum at bytes 10 and 11.
    ASSERT_EQ(bytes.substr(0, 4), "fLaC");
    bytes[10] = bytes[11] = 0; // STREAMINFO's maximum block size
    testSupport::writeFile(f, bytes);
    FILE *file = std::fopen(f.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    recorded().reset();
    decflac d;
    metadata tags;
    d.getFileInfo(file, f, tags, &recordingSink);
    // 65535 is the largest value the 16-bit field can hold. Times 2 channels and 2 bytes a sample
    // it gives 262140 bytes, enough for any block the stream can announce.
    EXPECT_EQ(d.slotCapacity(), 65535u * 2 * 2);
    while (d.diskDecode()) {
    }
    EXPECT_TRUE(recorded().pcm == ref);
}

// Files that cannot play end with their text, never with a hang.
TEST_F(FlacDecoder, UnusableFilesGiveTheirTexts) {
    struct row {
        std::string name, file, text;
    };
    const std::string truncated = m_dir / "trunc.flac";
    {
        std::string b = testSupport::readFile(makeFlac("full", "-r 44100 -c 2 -b 16"));
        // The marker, the block header and the 34 bytes of STREAMINFO end at byte 42, so a cut at
        // 20 leaves 12 bytes of the block.
        testSupport::writeFile(truncated, b.substr(0, 20)); // inside STREAMINFO
    }
    const std::string empty = m_dir / "empty.flac";
    testSupport::writeFile(empty, "");
    const std::string random = m_dir / "random.flac";
    {
        std::string b(50000, '\0');
        // The fixed start value gives the same bytes on each run. The top byte of each step is
        // used because the low bits of such a generator repeat after a few steps.
        uint32_t x = 12345;
        for (char &c : b) c = char((x = x * 1103515245 + 12345) >> 24);
        testSupport::writeFile(random, b);
    }
    const std::string text = m_dir / "text.flac";
    testSupport::writeFile(text, "This is not a FLAC file at all.\n");
    // The first error is the text, whatever libFLAC went on to report after it (the
    // aborted state, more lost syncs, the end of the stream) by the time openFile looked.
    const row rows[] = {
        {"24-bit", makeFlac("b24", "-r 44100 -c 2 -b 24"), "Bad FLAC bits per sample (24)"},
        {"6 channels", makeFlac("c6", "-r 44100 -c 6 -b 16"), "Bad FLAC channel count (6)"},
        {"192 kHz", makeFlac("r192", "-r 192000 -c 2 -b 16"), "Bad FLAC sample rate (192000)"},
        {"empty", empty, "FLAC__STREAM_DECODER_END_OF_STREAM"},
        {"truncated in STREAMINFO", truncated, "FLAC__STREAM_DECODER_END_OF_STREAM"},
        {"random bytes", random, "FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC"},
        {"text", text, "FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const int before = openDescriptors();
        const outcome o = decode(r.file);
        EXPECT_EQ(o.error, r.text);
        // A format that is not supported has to be refused before the first block reaches the
        // sink.
        EXPECT_TRUE(o.blocks.empty());
        EXPECT_EQ(openDescriptors(), before);
    }
}

TEST_F(FlacDecoder, TruncatedAudioDeliversWhatIsThere) {
    const std::string f = makeFlac("t", "-r 44100 -c 2 -b 16", "2");
    // Decoded before the cut, since the shortened file is written to the same path.
    const std::string ref = reference(f);
    const std::string full = testSupport::readFile(f);
    testSupport::writeFile(f, full.substr(0, full.size() / 2));
    const outcome o = decode(f);
    ASSERT_GT(o.pcm.size(), 0u);
    EXPECT_LT(o.pcm.size(), ref.size());
    EXPECT_TRUE(ref.compare(0, o.pcm.size(), o.pcm) == 0) << "what arrives is the start of the file's audio";
    // A cut file may end either way. With both false, decode would have run into its call limit.
    EXPECT_TRUE(o.ended || !o.error.empty());
}

// The FILE belongs to the decoder on every path: no descriptor is left behind or
// closed twice.
TEST_F(FlacDecoder, DescriptorsAreClosedExactlyOnceOnEveryPath) {
    const std::string f = makeFlac("fd", "-r 44100 -c 2 -b 16", "3");
    const int before = openDescriptors();
    {
        SCOPED_TRACE("openFile alone");
        FILE *file = std::fopen(f.c_str(), "rb");
        uint64_t bytes;
        double seconds;
        metadata tags;
        // Held by pointer so that the decoder can be deleted before the descriptors are counted,
        // inside the same scope.
        auto d = std::make_unique<decflac>();
        d->openFile(f, file, tags, bytes, seconds);
        d.reset();
        EXPECT_EQ(openDescriptors(), before);
    }
    {
        SCOPED_TRACE("deleted mid-file");
        FILE *file = std::fopen(f.c_str(), "rb");
        metadata tags;
        auto d = std::make_unique<decflac>();
        d->getFileInfo(file, f, tags, &recordingSink);
        // The fifth call still returns true, so the end has not been reported when the decoder is
        // deleted.
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(d->diskDecode());
        d.reset();
        EXPECT_EQ(openDescriptors(), before);
    }
    {
        SCOPED_TRACE("stop flag before openFile: libFLAC may never run");
        FILE *file = std::fopen(f.c_str(), "rb");
        metadata tags;
        auto d = std::make_unique<decflac>();
        setStopFlag(true);
        // With the flag already set this has to return without waiting for a header, and the FILE
        // must still be closed although libFLAC may never have taken it over.
        d->getFileInfo(file, f, tags, &recordingSink);
        EXPECT_FALSE(d->diskDecode());
        d.reset();
        setStopFlag(false);
        EXPECT_EQ(openDescriptors(), before);
    }
    {
        SCOPED_TRACE("made, never opened");
        auto d = std::make_unique<decflac>();
        d.reset();
        EXPECT_EQ(openDescriptors(), before);
    }
}

TEST_F(FlacDecoder, StopFlagEndsTheWaitOfOpenFile) {
    // A pipe that gives nothing keeps libFLAC waiting for the header.
    int p[2];
    // The write end stays open and unused, so a read waits instead of meeting the end of the file.
    ASSERT_EQ(pipe(p), 0);
    // The FILE takes over p[0] and the decoder closes it, which leaves p[1] for the test to close.
    FILE *file = fdopen(p[0], "rb");
    ASSERT_NE(file, nullptr);
    metadata tags;
    // A tag left over from before shows that openFile empties the caller's tags even when it is
    // stopped early.
    tags.put(frameId_TIT2(), new metadata::metaValue<std::vector<uniString::utf8>>({uniString::utf8("stale")}));
    uint64_t bytes = 0;
    double seconds = 0.0;
    auto d = std::make_unique<decflac>();
    // The delay gives openFile time to start waiting. A flag set beforehand would take the path
    // tested above instead.
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        setStopFlag(true);
    });
    d->openFile("pipe", file, tags, bytes, seconds);
    stopper.join();
    EXPECT_TRUE(tags.empty());
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(seconds, 0.0);
    close(p[1]); // libFLAC's read ends, so the thread can be joined
    d.reset();
}

TEST_F(FlacDecoder, CommentsAndPicturesBecomeTags) {
    const std::string wav = m_dir / "tags.wav", f = m_dir / "tags.flac", png = m_dir / "cover.png";
    ASSERT_TRUE(sh("sox -D -n -r 44100 -c 2 -b 16 " + q(wav) + " synth 0.2 sine 440"));
    // This is a PNG signature followed by filler, not an image. The picture argument states width,
    // height and depth itself, so flac does not need to read them from the file.
    testSupport::writeFile(png, std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, 'x'));
    ASSERT_TRUE(sh("flac -s -f -T TITLE=Song -T ARTIST=Band -T ARTIST=Second --picture=" + q("3|image/png|front|1x1x24|" + png) +
                   " -o " + q(f) + " " + q(wav)));
    const outcome o = decode(f);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.tags.getText(frameId_TIT2()).hideAsString(), "Song");
    // Both ARTIST comments become entries of their own, and getText returns the first.
    EXPECT_EQ(o.tags.getText(frameId_TPE1()).hideAsString(), "Band");
    auto artists = o.tags.equalRange(frameId_TPE1());
    EXPECT_EQ(std::distance(artists.first, artists.second), 2);
    EXPECT_TRUE(o.tags.contains("APIC")) << "the PICTURE block";

    // flac writes a comment block with its vendor text only: no tags.
    const outcome plain = decode(makeFlac("plain", "-r 44100 -c 2 -b 16"));
    EXPECT_TRUE(plain.tags.empty());
}

TEST_F(FlacDecoder, OpenFileWithoutSinkDeliversNothing) {
    const std::string f = makeFlac("ns", "-r 44100 -c 1 -b 16");
    FILE *file = std::fopen(f.c_str(), "rb");
    // Blocks recorded by an earlier decode would otherwise fail the last check.
    recorded().reset();
    decflac d;
    metadata tags;
    // A null sink is allowed: decoding runs to its end as usual and the audio goes nowhere.
    d.getFileInfo(file, f, tags, nullptr);
    while (d.diskDecode()) {
    }
    EXPECT_TRUE(recorded().blocks.empty());
}

} // namespace
