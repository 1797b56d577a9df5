/*
 * Checks decogg on Ogg Vorbis files made by sox and oggenc, some of them joined or damaged
 * afterwards, with oggdec's output as the PCM to match byte for byte. A test makes a file,
 * decode() calls getFileInfo and then diskDecode until it returns false, and what reached
 * recordingSink is copied into an outcome with the length, tags and error text. The sink writes to
 * one process-wide recording, so tests that drive the decoder by hand reset it first.
 */
#include "audio/decoders/decogg.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "decoder_test_support.h"
#include "foundation/net/log_capture.h"
#include "support/temp_files.h"

using namespace decoderTest;

namespace {

class OggDecoder : public ::testing::Test {
protected:
    // An Ogg Vorbis file made by sox and oggenc; extra are further oggenc options.
    // Each file gets its own stream serial number, so files can be chained.
    std::string makeOgg(const std::string &name, const std::string &soxFormat, const std::string &extra = "",
                        const std::string &seconds = "0.5") {
        // Static, so the number keeps rising across the tests of one process: the first file gets
        // 1001, the next 1002. The links of a chained Ogg file must differ in serial number.
        static int serial = 1000;
        const std::string wav = m_dir / (name + ".wav"), out = m_dir / (name + ".ogg");
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this
        // function returns a string.
        EXPECT_TRUE(sh("sox -D -n -b 16 " + soxFormat + " " + q(wav) + " synth " + seconds + " sine 440 sine 660"));
        EXPECT_TRUE(sh("oggenc -Q -s " + std::to_string(++serial) + " " + extra + " -o " + q(out) + " " + q(wav)));
        return out;
    }
    // Raw PCM without a WAV header, so it compares directly with recording::pcm. The exit status
    // is not asked for, so a failing oggdec shows only as an empty or short string.
    static std::string reference(const std::string &ogg) { return run("oggdec -Q -R -o - " + q(ogg)); }

    // Holds copies, so it stays valid when a later decode() resets the shared recording, as in the
    // test that decodes two files.
    struct outcome {
        std::string error;
        audioLength length;
        std::vector<block> blocks;
        std::string pcm;
        bool ended = false;
        metadata tags;
    };

    // The inner block destroys the decoder before the caller closes f. A runtime_error from
    // getFileInfo or from a later diskDecode lands in error alike, and the blocks delivered before
    // it are still copied, which the chained six-channel row relies on.
    static outcome decode(FILE *f, const std::string &path) {
        outcome o;
        recorded().reset();
        {
            decogg d;
            try {
                o.length = d.getFileInfo(f, path, o.tags, &recordingSink);
                // The limit turns a decoder that never reports its end into a result with ended
                // false instead of a hang.
                for (int i = 0; i < 1000000; ++i)
                    if (!d.diskDecode()) {
                        o.ended = true;
                        break;
                    }
            } catch (const std::runtime_error &e) {
                o.error = e.what();
            }
        }
        o.blocks = recorded().blocks;
        o.pcm = recorded().pcm;
        return o;
    }
    // For plain files; pipes use the overload above, because they must be closed with pclose.
    static outcome decode(const std::string &path) {
        FILE *f = std::fopen(path.c_str(), "rb");
        EXPECT_NE(f, nullptr);
        outcome o = decode(f, path);
        EXPECT_EQ(std::fclose(f), 0) << "the decoder never closes the FILE";
        return o;
    }

    testSupport::TempDir m_dir;
};

TEST_F(OggDecoder, PcmIsWhatOggdecDecodes) {
    struct row {
        const char *format;
        int rate, channels;
    } rows[] = {{"-r 44100 -c 2", 44100, 2}, {"-r 22050 -c 1", 22050, 1}, {"-r 8000 -c 2", 8000, 2}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.format);
        const std::string f = makeOgg("ok", r.format);
        const std::string ref = reference(f);
        ASSERT_FALSE(ref.empty());
        const outcome o = decode(f);
        EXPECT_EQ(o.error, "");
        EXPECT_TRUE(o.ended);
        // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not the whole PCM.
        EXPECT_TRUE(o.pcm == ref) << o.pcm.size() << " bytes against " << ref.size();
        EXPECT_NEAR(o.length.seconds, 0.5, 0.001);
        EXPECT_GT(o.length.bytes, 0u);
        EXPECT_LE(o.length.bytes, uint64_t(testSupport::readFile(f).size())) << "the library's compressed size";
        ASSERT_FALSE(o.blocks.empty());
        for (const block &b : o.blocks) {
            EXPECT_EQ(b.rate, r.rate);
            EXPECT_EQ(b.channels, r.channels);
            EXPECT_LE(b.bytes, 4096u);
            EXPECT_GT(b.bytes, 0u) << "the last call returns false without a block";
        }
    }
}

// A chained file: the blocks change format where the second bitstream begins, and each
// part is what oggdec makes of that bitstream alone.
TEST_F(OggDecoder, ChainedFileChangesFormatBetweenBlocks) {
    // The library skips a first link that is all one audio page; two seconds of
    // stereo span several.
    const std::string a = makeOgg("a", "-r 44100 -c 2", "", "2"), b = makeOgg("b", "-r 22050 -c 1", "", "0.7");
    const std::string chained = m_dir / "chained.ogg";
    testSupport::writeFile(chained, testSupport::readFile(a) + testSupport::readFile(b));
    const outcome o = decode(chained);
    EXPECT_EQ(o.error, "");
    EXPECT_NEAR(o.length.seconds, 2.7, 0.001);
    std::string first, second;
    size_t switches = 0;
    // at is the byte offset of block i in the joined PCM. The step adds blocks[i].bytes before it
    // raises i, since the size needed is that of the block just handled: after blocks of 4096 and
    // 1024 bytes the third starts at 5120.
    for (size_t i = 0, at = 0; i < o.blocks.size(); at += o.blocks[i].bytes, ++i) {
        const block &k = o.blocks[i];
        if (i && k.rate != o.blocks[i - 1].rate) ++switches;
        (k.rate == 44100 ? first : second) += o.pcm.substr(at, k.bytes);
        if (k.rate == 44100) {
            EXPECT_EQ(k.channels, 2);
        } else {
            EXPECT_EQ(k.rate, 22050);
            EXPECT_EQ(k.channels, 1);
        }
    }
    EXPECT_EQ(switches, 1u);
    EXPECT_TRUE(first == reference(a));
    EXPECT_TRUE(second == reference(b));
}

TEST_F(OggDecoder, UnusableFilesGiveTheirTexts) {
    const std::string text = m_dir / "text.ogg";
    testSupport::writeFile(text, "This is a plain text file, no Ogg at all.\n");
    const std::string six = makeOgg("six", "-r 44100 -c 6");
    const std::string rate = m_dir / "r4.ogg";
    {
        // oggenc keeps the rate of its input: 4000 Hz raw samples.
        ASSERT_TRUE(sh("sox -D -n -b 16 -r 4000 -c 1 -t raw - synth 0.5 sine 300 | oggenc -Q -r -B 16 -C 1 -R 4000 -o " +
                       q(rate) + " -"));
    }
    const std::string monoThenSix = m_dir / "chain6.ogg";
    // Six seconds of mono make the first link long enough for the library to play it, so the bad
    // channel count is met only after blocks have gone out.
    testSupport::writeFile(monoThenSix, testSupport::readFile(makeOgg("m", "-r 44100 -c 1", "", "6")) + testSupport::readFile(six));
    struct row {
        const char *name;
        std::string file, text;
        bool someAudio;
    } rows[] = {
        {"text", text, "Bitstream does not contain any Vorbis data.", false},
        {"6 channels", six, "Bad OGG channel count (6)", false},
        {"4000 Hz", rate, "Bad OGG sample rate (4000)", false},
        {"6 channels chained after mono", monoThenSix, "Bad OGG channel count (6)", true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const outcome o = decode(r.file);
        EXPECT_EQ(o.error, r.text);
        EXPECT_EQ(!o.blocks.empty(), r.someAudio);
        // Rows that fail at once have no blocks to check; for the chained row this shows that no
        // six-channel block reached the sink before the error.
        for (const block &b : o.blocks) EXPECT_EQ(b.channels, 1);
    }
}

TEST_F(OggDecoder, UnreadableFirstPacketFailsInGetFileInfo) {
    const std::string f = makeOgg("bad", "-r 44100 -c 2", "", "3");
    std::string bytes = testSupport::readFile(f);
    // The third page is the first of audio; a changed byte fails its checksum.
    size_t page = 0;
    for (int i = 0; i < 3; ++i) page = bytes.find("OggS", i ? page + 1 : 0);
    ASSERT_NE(page, std::string::npos);
    bytes[page + 40] = char(bytes[page + 40] ^ 0x55);
    testSupport::writeFile(f, bytes);
    // Through a pipe the library reads straight on from the headers and meets the gap
    // (a seekable file is scanned at open, which hides the gap).
    FILE *file = popen(("cat " + q(f)).c_str(), "r");
    decogg d;
    metadata tags;
    recorded().reset();
    try {
        // For the error to come from this call, getFileInfo has to reach the first audio packet
        // itself, so with a sink given it does more than read the headers.
        d.getFileInfo(file, f, tags, &recordingSink);
        ADD_FAILURE() << "getFileInfo did not throw";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "OGG read error");
    }
    EXPECT_TRUE(recorded().blocks.empty());
    pclose(file);
}

TEST_F(OggDecoder, PipeHasNoLengthButPlays) {
    const std::string f = makeOgg("pipe", "-r 44100 -c 2");
    FILE *p = popen(("cat " + q(f)).c_str(), "r");
    ASSERT_NE(p, nullptr);
    logCapture log;
    const outcome o = decode(p, "pipe");
    pclose(p);
    EXPECT_TRUE(logCapture::contains(log.finish(), "W:[ogg decode] Could not calculate file length (file \"pipe\")"));
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.length.bytes, 0u);
    EXPECT_EQ(o.length.seconds, 0.0);
    EXPECT_TRUE(o.pcm == reference(f));
}

TEST_F(OggDecoder, CommentsBecomeTags) {
    const outcome tagged = decode(makeOgg("tagged", "-r 44100 -c 2", "-t Song -a Band -c MOOD=calm"));
    EXPECT_EQ(tagged.error, "");
    EXPECT_EQ(tagged.tags.getText(frameId_TIT2()).hideAsString(), "Song");
    EXPECT_EQ(tagged.tags.getText(frameId_TPE1()).hideAsString(), "Band");
    EXPECT_TRUE(tagged.tags.contains("TXXX")) << "a key without a frame of its own";
    const outcome plain = decode(makeOgg("plain", "-r 44100 -c 2"));
    // A file without comments must give no frames at all, not frames with empty text.
    EXPECT_TRUE(plain.tags.empty());
}

TEST_F(OggDecoder, OpenFileAloneReadsNoBlock) {
    const std::string f = makeOgg("alone", "-r 44100 -c 2");
    FILE *file = std::fopen(f.c_str(), "rb");
    uint64_t bytes = 0;
    double seconds = 0.0;
    metadata tags;
    recorded().reset();
    {
        // The decoder is destroyed before the FILE is used again, so ftell works on a stream that
        // has outlived it.
        decogg d;
        d.openFile(f, file, tags, bytes, seconds);
    }
    EXPECT_EQ(ftell(file) >= 0, true);
    std::fclose(file);
    EXPECT_NEAR(seconds, 0.5, 0.001);
    EXPECT_GT(bytes, 0u);
    EXPECT_TRUE(recorded().blocks.empty());
}

} // namespace
