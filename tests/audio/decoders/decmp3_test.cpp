/*
 * Checks MP3 decoding from single header bits up to whole files and live streams, with mpg123's
 * output as the reference. Sound is synthesised by sox and encoded by lame into a temporary
 * directory, so these programs must be installed, as must python3 with mutagen for the ID3v2 case.
 * File decoding runs getFileInfo first and then diskDecode until it returns false or throws, while
 * a sink gathers blocks and PCM in a shared recording that is reset before each run. Live decoding
 * takes its bytes from the DJ or relay ring through the matching decode call, and a finalize call
 * brings out the rest.
 */
#include "audio/decoders/decmp3.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>

#include "audio/decoded_data_hub.h"
#include "audio/dsp/dsp_registry.h"
#include "audio/input_rings.h"
#include "decoder_test_support.h"
#include "foundation/net/log_capture.h"
#include "live_feed_support.h"
#include "support/temp_files.h"

using namespace decoderTest;

namespace {

// A header of four bytes and zeros after it.
std::string header(uint8_t b1, uint8_t b2, uint8_t b3, size_t total = 4) {
    // The braces pick the initializer-list constructor, so the string holds exactly these four
    // bytes, zero bytes included.
    std::string s{char(0xFF), char(b1), char(b2), char(b3)};
    // The max keeps the four header bytes when a smaller total is passed; a larger one pads with
    // zeros up to that size.
    s.resize(std::max(total, s.size()), '\0');
    return s;
}

// Each row is the four-byte MPEG audio header taken apart. For FF FB 90 00, FB says MPEG-1 Layer
// III, the high four bits of 90 are bit-rate index 9 (128000), the next two are sample-rate index
// 0 (44100), and the top two bits of the last byte are 0 for stereo; C0 there means mono. The last
// row fixes that the first sync candidate decides: a valid header behind an invalid one is not
// searched for.
TEST(Mp3FrameHeader, Table) {
    struct row {
        const char *name;
        std::string bytes;
        bool valid;
        // Compared only in valid rows; the zeros in invalid rows are fillers, and nothing is
        // promised about these fields when valid is false.
        uint32_t rate, channels, bitrate;
    } rows[] = {
        {"MPEG-1 L3 128k 44.1k stereo", header(0xFB, 0x90, 0x00), true, 44100, 2, 128000},
        {"MPEG-1 L3 320k 48k mono", header(0xFB, 0xE4, 0xC0), true, 48000, 1, 320000},
        {"MPEG-1 L2 384k 32k", header(0xFD, 0xE8, 0x00), true, 32000, 2, 384000},
        {"MPEG-1 L1 448k 44.1k", header(0xFF, 0xE0, 0x00), true, 44100, 2, 448000},
        {"MPEG-2 L3 64k 22.05k mono", header(0xF3, 0x80, 0xC0), true, 22050, 1, 64000},
        {"MPEG-2 L1 256k 16k", header(0xF7, 0xE8, 0x00), true, 16000, 2, 256000},
        {"MPEG-2.5 L3 8k index 1", header(0xE3, 0x18, 0xC0), true, 8000, 1, 8000},
        {"MPEG-2.5 L3 index 8", header(0xE3, 0x80, 0x00), true, 11025, 2, 64000},
        {"MPEG-2.5 L3 index 9", header(0xE3, 0x90, 0x00), false, 0, 0, 0},
        {"MPEG-2.5 L2", header(0xE5, 0x10, 0x00), false, 0, 0, 0},
        {"bit-rate index 0", header(0xFB, 0x00, 0x00), false, 0, 0, 0},
        {"bit-rate index 15", header(0xFB, 0xF0, 0x00), false, 0, 0, 0},
        {"sample-rate index 3", header(0xFB, 0x9C, 0x00), false, 0, 0, 0},
        {"layer code 0", header(0xF9, 0x90, 0x00), false, 0, 0, 0},
        {"version 01", header(0xEB, 0x90, 0x00), false, 0, 0, 0},
        {"after junk", "junk" + header(0xFB, 0x90, 0x00), true, 44100, 2, 128000},
        {"3 bytes after the sync", std::string("\xFF\xFB\x90", 3), false, 0, 0, 0},
        {"one byte", std::string("\xFF", 1), false, 0, 0, 0},
        {"empty", "", false, 0, 0, 0},
        {"first candidate invalid, a valid one later", header(0xFB, 0xF0, 0x00) + header(0xFB, 0x90, 0x00), false, 0, 0,
         0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // The length comes from the string, not from a terminator, since the headers contain zero
        // bytes.
        const frameHeaderInfo h =
            parseMp3FrameHeader(reinterpret_cast<const uint8_t *>(r.bytes.data()), uint32_t(r.bytes.size()));
        EXPECT_EQ(h.valid, r.valid);
        if (!r.valid) continue;
        EXPECT_EQ(h.sampleRate, r.rate);
        EXPECT_EQ(h.channels, r.channels);
        EXPECT_EQ(h.bitrate, r.bitrate);
    }
}

TEST(BitReader, BitsMostSignificantFirstAndThrowsPastTheEnd) {
    const uint8_t bytes[] = {0xA5, 0x0F};
    // The bits are 10100101 00001111. Three bits give 101, which is 5; the next nine, 00101 and
    // 0000, cross the byte border and give 0x50; the four left are all ones. After those 16 bits a
    // single further bit must throw.
    bitReader r(bytes, 2);
    EXPECT_EQ(r.read<uint8_t>(3), 5u);
    EXPECT_EQ(r.read<uint16_t>(9), 0x050u);
    uint8_t bits[4];
    r.readBits(4, bits);
    EXPECT_EQ(std::vector<uint8_t>(bits, bits + 4), (std::vector<uint8_t>{1, 1, 1, 1}));
    try {
        r.read<uint8_t>(1);
        ADD_FAILURE();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Inadequate header bits");
    }
}

// Fixture for decoding from disk. Each test gets its own temporary directory, so the same file
// name can serve in several tests.
class Mp3Decoder : public ::testing::Test {
protected:
    // An MP3 made by lame from a sox tone; lameOptions choose the encoding.
    std::string makeMp3(const std::string &name, const std::string &soxFormat, const std::string &lameOptions,
                        const std::string &seconds = "2") {
        // The checks here are EXPECT and not ASSERT because the ASSERT macros return without a
        // value and do not compile in a function that returns one. A failed tool therefore marks
        // the test but still hands back the path.
        const std::string wav = m_dir / (name + ".wav"), out = m_dir / (name + ".mp3");
        // The -D option turns sox's dither off, so the samples do not change from run to run.
        EXPECT_TRUE(sh("sox -D -n -b 16 " + soxFormat + " " + q(wav) + " synth " + seconds + " sine 440 sine 660"));
        EXPECT_TRUE(sh("lame --quiet " + lameOptions + " " + q(wav) + " " + q(out)));
        return out;
    }
    // The -s option sends raw samples to standard output, with no file header to strip before
    // comparing.
    static std::string reference(const std::string &mp3) { return run("mpg123 -q -s " + q(mp3)); }

    struct outcome {
        std::string error;
        audioLength length;
        std::vector<block> blocks;
        std::string pcm;
        metadata tags;
        int calls = 0; // diskDecode calls, the last (false) one included
    };
    // Plays one file to its end and returns what came out. An exception becomes the error text, so
    // a caller checks error first; blocks and PCM delivered before the throw are kept.
    static outcome decode(const std::string &path) {
        outcome o;
        recorded().reset();
        FILE *f = std::fopen(path.c_str(), "rb");
        EXPECT_NE(f, nullptr);
        {
            // The decoder lives in an inner scope so that it is destroyed before the file it reads
            // from is closed.
            decmp3 d;
            try {
                o.length = d.getFileInfo(f, path, o.tags, &recordingSink);
                // The count goes up before the call, so the call that returns false or throws is
                // included. The limit of 100000 turns an endless stall into a failed check instead
                // of a hanging test.
                while (o.calls < 100000 && (++o.calls, d.diskDecode())) {
                }
            } catch (const std::runtime_error &e) {
                o.error = e.what();
            }
        }
        std::fclose(f);
        o.blocks = recorded().blocks;
        o.pcm = recorded().pcm;
        return o;
    }

    testSupport::TempDir m_dir;
};

TEST_F(Mp3Decoder, PcmIsWhatMpg123DecodesAndTagsAreCutOff) {
    const std::string id3v2 = makeMp3("v2", "-r 44100 -c 2", "-b 128 --noreplaygain");
    // The tag is added after encoding because mutagen can write version 2.3 text frames; the
    // script gets the path as argv[1], with q quoting both for the shell.
    ASSERT_TRUE(sh("/usr/bin/python3 -c " +
                   q("import sys\nfrom mutagen.id3 import ID3, TIT2, TPE1\nt = ID3()\nt.add(TIT2(encoding=3, text='Song'))\n"
                     "t.add(TPE1(encoding=3, text='Band'))\nt.save(sys.argv[1], v2_version=3)\n") +
                   " " + q(id3v2)));
    struct row {
        const char *name;
        std::string file;
        int rate, channels;
        // Selects how the expected length is computed: 128 is the fixed size of an ID3v1 tag,
        // while the 1 in the ID3v2 row only means that a tag is there and its size is to be read
        // from the file.
        uint32_t tagBytes; // 0: no tag
        const char *title;
        bool cbr; // the first frame's bit rate gives the length
    } rows[] = {
        {"CBR 44.1k stereo", makeMp3("cbr", "-r 44100 -c 2", "-b 128"), 44100, 2, 0, "", true},
        {"VBR 22.05k mono", makeMp3("vbr", "-r 22050 -c 1", "-V 4"), 22050, 1, 0, "", false},
        {"MPEG-2.5 8 kHz", makeMp3("m25", "-r 8000 -c 1", "-b 16"), 8000, 1, 0, "", true},
        {"ID3v2 at the start", id3v2, 44100, 2, 1, "Song", true},
        {"ID3v1 at the end", makeMp3("v1", "-r 44100 -c 2", "-b 128 --id3v1-only --tt Last"), 44100, 2, 128, "Last",
         true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string ref = reference(r.file);
        // An empty reference would equal an empty decode, so a failed mpg123 run has to stop the
        // test here.
        ASSERT_FALSE(ref.empty());
        const outcome o = decode(r.file);
        EXPECT_EQ(o.error, "");
        // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not the whole PCM.
        EXPECT_TRUE(o.pcm == ref) << o.pcm.size() << " bytes against " << ref.size();
        for (const block &b : o.blocks) {
            EXPECT_EQ(b.rate, r.rate);
            EXPECT_EQ(b.channels, r.channels);
            // A call hands over a tenth of a second, not the kit's whole output.
            EXPECT_LE(b.bytes, decmp3::kMaxFilePcmBytes);
        }
        const uint64_t size = testSupport::readFile(r.file).size();
        EXPECT_EQ(o.tags.getText(frameId_TIT2()).hideAsString(), r.title);
        if (r.tagBytes == 0) {
            EXPECT_EQ(o.length.bytes, size);
            EXPECT_TRUE(o.tags.empty());
        } else if (r.tagBytes == 128) {
            // An ID3v1 tag sits in the last 128 bytes, and these must not count as audio.
            EXPECT_EQ(o.length.bytes, size - 128);
        } else {
            // The ID3v2 size: ten header bytes and the synchsafe size.
            const std::string b = testSupport::readFile(r.file);
            // Synchsafe bytes carry seven bits each, so the shifts are 21, 14, 7 and 0. Size bytes
            // 00 00 02 01 give 2 * 128 + 1 = 257, and with the header the tag takes 267 bytes.
            // Masking with 0x7f also keeps a negative char from spreading its sign into the sum.
            const uint64_t tag = 10 + ((uint64_t(b[6] & 0x7f) << 21) | (uint64_t(b[7] & 0x7f) << 14) |
                                       (uint64_t(b[8] & 0x7f) << 7) | uint64_t(b[9] & 0x7f));
            EXPECT_EQ(o.length.bytes, size - tag);
        }
        if (r.cbr) {
            EXPECT_NEAR(o.length.seconds, 2.0, 0.2) << "the encoder's delay and padding frames count";
        }
    }
}

// The length is computed from the first frame's bit rate and the file size, without decoding:
// 4000000 bytes * 8 / 128000 bits per second = 250 seconds. Only the first four bytes need to be a
// real header; the rest is zeros.
TEST_F(Mp3Decoder, LengthFromTheFirstHeader) {
    const std::string f = m_dir / "cbr.mp3";
    testSupport::writeFile(f, header(0xFB, 0x90, 0x00, 4000000));
    FILE *file = std::fopen(f.c_str(), "rb");
    decmp3 d;
    metadata tags;
    uint64_t bytes = 0;
    double seconds = 0.0;
    d.openFile(f, file, tags, bytes, seconds);
    std::fclose(file);
    EXPECT_EQ(bytes, 4000000u);
    EXPECT_DOUBLE_EQ(seconds, 250.0);

    testSupport::writeFile(f, header(0xFB, 0xF0, 0x00, 1000)); // bit-rate index 15
    file = std::fopen(f.c_str(), "rb");
    logCapture log;
    decmp3 d2;
    // Cleared so that the 250 from the first file cannot remain in the variable and blur the check
    // for zero below.
    seconds = 0.0;
    d2.openFile(f, file, tags, bytes, seconds);
    std::fclose(file);
    EXPECT_EQ(seconds, 0.0);
    EXPECT_TRUE(logCapture::contains(log.finish(), "W:" + d2.logPrefix() + " Could not calculate file length (file \"" + f + "\")"));
}

TEST_F(Mp3Decoder, FileTruncatedAfterOpen) {
    const std::string one = testSupport::readFile(makeMp3("one", "-r 44100 -c 2", "-b 320", "3"));
    // Made larger than the read buffer by at least 100000 bytes, so one full buffer cannot hold
    // the whole file and the decoder has to go back to the disk after the cut.
    std::string big;
    while (big.size() <= decmp3::kReadBufferBytes + 100000) big += one;
    const std::string f = m_dir / "big.mp3";
    testSupport::writeFile(f, big);
    FILE *file = std::fopen(f.c_str(), "rb");
    decmp3 d;
    metadata tags;
    d.getFileInfo(file, f, tags, &recordingSink);
    // Cuts the file by its path while the decoder's handle stays open. The length was taken before
    // this, so the early end of the data has to be reported as truncation and not taken for a
    // normal end.
    ASSERT_EQ(truncate(f.c_str(), 1000000), 0);
    try {
        for (int i = 0; i < 100000 && d.diskDecode(); ++i) {
        }
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "IO error reading file " + f + ". file appears to be truncated");
    }
    std::fclose(file);
}

// The leading byte 3 is the ID3 text-encoding mark for UTF-8 and counts as part of the frame's
// content.
std::string textFrame(const std::string &text) { return frame3("TIT2", std::string(1, '\3') + text); }

// An interrupted copy of a song with a large cover (the tag claims more than the file
// holds), and tags that hide the audio from the kit: the audio after the tag plays
// when there is any, otherwise the file ends at once; never a stall.
TEST_F(Mp3Decoder, TagsTheKitCannotHoldAreSkipped) {
    const std::string song = testSupport::readFile(makeMp3("song", "-r 44100 -c 2", "-b 128", "2"));
    const std::string songPcm = reference(m_dir / "song.mp3");
    const uint32_t mib = 1 << 20, twoHundredMb = 200000000;
    const std::string padding(1000, '\0');
    std::string v22 = std::string("TT2") + bigEndian(5, 3) + "\0Old" + "PIC" + bigEndian(300000, 3) +
                      std::string(300000, 'p');
    // The size is taken from the frames alone, before the header is put in front, because an ID3
    // tag size leaves out its own ten header bytes.
    v22 = tagHeader(2, uint32_t(v22.size())) + v22;

    struct row {
        const char *name;
        std::string file;
        std::string audio; // what follows the tag's real end; empty: nothing plays
        bool warned;       // the line that the tag claims more than the file holds
    } rows[] = {
        {"100 KiB of a tag claiming 1 MiB", cutOffCover(mib, 100 * 1024), "", true},
        {"200 KiB of a tag claiming 1 MiB", cutOffCover(mib, 200 * 1024), "", true},
        {"1 MiB of a tag claiming 1 MiB", cutOffCover(mib, mib), "", true},
        {"100 KiB of a tag claiming 200 MB", cutOffCover(twoHundredMb, 100 * 1024), "", true},
        {"200 KiB of a tag claiming 200 MB", cutOffCover(twoHundredMb, 200 * 1024), "", true},
        {"1 MiB of a tag claiming 200 MB", cutOffCover(twoHundredMb, mib), "", true},
        {"a tag claiming 200 MB, its one frame and the song", tagHeader(3, twoHundredMb) + textFrame("T") + song, song,
         true},
        {"a tag claiming 1 MiB, a frame, padding and the song", tagHeader(3, mib) + textFrame("T") + padding + song,
         padding + song, true},
        {"a whole version-2.2 tag of 300 KB the reader does not take", v22 + song, song, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = m_dir / "cut.mp3";
        testSupport::writeFile(path, r.file);
        logCapture log;
        const outcome o = decode(path);
        const std::vector<std::string> &lines = log.finish();
        EXPECT_EQ(o.error, "");
        // The length counts only the bytes after the tag's real end, so a cut-off cover gives 0
        // whatever size its tag claims.
        EXPECT_EQ(o.length.bytes, r.audio.size());
        if (r.audio.empty()) {
            EXPECT_TRUE(o.pcm.empty());
            EXPECT_EQ(o.calls, 1) << "the first call ends the file";
        } else {
            const std::string tail = m_dir / "tail.mp3";
            // The expected PCM comes from the same audio with no tag in front, so the comparison
            // shows that the skip ended on the right byte.
            testSupport::writeFile(tail, r.audio);
            const std::string ref = reference(tail);
            EXPECT_FALSE(ref.empty());
            EXPECT_TRUE(o.pcm == ref) << o.pcm.size() << " bytes against " << ref.size();
            // Allows two calls more than there are blocks, one of them the call that ends the
            // file. A decoder spinning without output would go past this at once.
            EXPECT_LE(o.calls, int(o.blocks.size()) + 2);
        }
        bool warned = false;
        for (const std::string &l : lines)
            warned = warned || (l.rfind("W:[MP3 DECODE] ", 0) == 0 &&
                                l.find(" ID3v2 tag claims ") != std::string::npos &&
                                l.find("(file \"" + path + "\")") != std::string::npos);
        // Checked in both directions: the complete version 2.2 tag must be skipped without the
        // warning.
        EXPECT_EQ(warned, r.warned);
    }
}

// A tag too large for the kit in the middle of a file (two songs joined): the first
// song plays, then the file ends with an error line naming it, at once.
TEST_F(Mp3Decoder, StalledKitEndsTheFileWithAnErrorLine) {
    const std::string a = makeMp3("a", "-r 44100 -c 2", "-b 128", "2");
    const std::string refA = reference(a);
    // The declared size is exact here, 300010 being a ten-byte frame header and 300000 bytes of
    // content. The trouble is the tag's size alone, not a false claim.
    const std::string middle = tagHeader(3, 300010) + frame3("APIC", std::string(300000, 'p'));
    const std::string path = m_dir / "joined.mp3";
    testSupport::writeFile(path, testSupport::readFile(a) + middle + testSupport::readFile(a));
    logCapture log;
    const outcome o = decode(path);
    const std::vector<std::string> &lines = log.finish();
    EXPECT_EQ(o.error, "");
    // The last part of the first song may still be inside the kit when it stalls, so nine tenths
    // of the reference is enough. The next check requires that what did come out is an exact
    // beginning of it.
    EXPECT_GT(o.pcm.size(), refA.size() * 9 / 10);
    EXPECT_TRUE(o.pcm.size() <= refA.size() && refA.compare(0, o.pcm.size(), o.pcm) == 0) << "the first song only";
    // Keeps the end prompt: the stall has to be noticed within a few calls without a block, not
    // after a long run of them.
    EXPECT_LE(o.calls, int(o.blocks.size()) + 3);
    bool logged = false;
    for (const std::string &l : lines)
        logged = logged || (l.rfind("E:[MP3 DECODE] ", 0) == 0 &&
                            l.find("Input full and nothing decoded") != std::string::npos &&
                            l.find("(file \"" + path + "\")") != std::string::npos);
    EXPECT_TRUE(logged);
}

TEST(Mp3DecoderFactory, KitOpenFailureIsLoggedAndYieldsNull) {
    // The spellings show that the type is matched without regard to case and that both mp3 and
    // mpeg select this decoder.
    for (const char *type : {"mp3", "MPEG", "Mp3"}) {
        std::unique_ptr<abstractDecoder> d(make(type));
        EXPECT_NE(dynamic_cast<decmp3 *>(d.get()), nullptr) << type;
    }
    logCapture log;
    mp3decFailOpenForTest(true);
    abstractDecoder *d = make("mp3");
    // The switch acts on later opens too, so it is turned off right after the one call; the make
    // further down has to succeed.
    mp3decFailOpenForTest(false);
    EXPECT_EQ(d, nullptr);
    // Does nothing for the expected null, and frees the decoder if the check above failed.
    delete d;
    EXPECT_TRUE(logCapture::contains(log.finish(), "E:make Error opening mp3 decoder instance"));
    std::unique_ptr<abstractDecoder> w(make("mp3"));
    try {
        w->captureDecode();
        ADD_FAILURE();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "mp3 decoder cannot be used for a capture source");
    }
    // False means the caller keeps the FILE and has to close it, as the decode helper above does.
    EXPECT_FALSE(w->ownsFile());
}

} // namespace

namespace {

// Fixture for the live side: bytes go into the DJ or relay ring, and the PCM arrives in m_dj or
// m_relay. It has its own makeMp3 because it derives from LiveFeed and not from the disk fixture.
class Mp3Live : public decoderTest::LiveFeed {
protected:
    std::string makeMp3(const std::string &name, const std::string &soxFormat, const std::string &lameOptions,
                        const std::string &seconds = "2") {
        const std::string wav = m_dir / (name + ".wav"), out = m_dir / (name + ".mp3");
        EXPECT_TRUE(sh("sox -D -n -b 16 " + soxFormat + " " + q(wav) + " synth " + seconds + " sine 440 sine 660"));
        EXPECT_TRUE(sh("lame --quiet " + lameOptions + " " + q(wav) + " " + q(out)));
        return out;
    }
    testSupport::TempDir m_dir;
};

TEST_F(Mp3Live, DjStreamInRandomChunksGivesTheFilesPcm) {
    const std::string f = makeMp3("live", "-r 44100 -c 2", "-b 128", "4");
    const std::string ref = run("mpg123 -q -s " + q(f));
    decmp3 d;
    // play is given the ring, the bytes, the recording and the two calls to drive, so the same
    // helper serves the relay side with relayDecode and relayFinalize.
    play(gDjStreamBuffer, testSupport::readFile(f), m_dj, [&] { d.djDecode(); }, [&] { return d.djFinalize(); });
    EXPECT_TRUE(m_dj.pcm == ref) << m_dj.pcm.size() << " bytes against " << ref.size();
    // DJ audio must not turn up on the relay side.
    EXPECT_TRUE(m_relay.blocks.empty());
    for (const block &b : m_dj.blocks) {
        EXPECT_EQ(b.rate, 44100);
        EXPECT_EQ(b.channels, 2);
    }
}

// The runs of blocks of one format, in order: {rate, channels, PCM}.
struct formatRun {
    int rate, channels;
    std::string pcm;
};
// Blocks carry only a format and a byte count, so the PCM is cut up again by adding the counts.
// Blocks of 100 and 60 bytes in one format and then 40 in another give two runs of 160 and 40
// bytes. This relies on r.pcm being the blocks' bytes joined in order.
std::vector<formatRun> runsOf(const recording &r) {
    std::vector<formatRun> runs;
    size_t at = 0;
    for (const block &k : r.blocks) {
        if (runs.empty() || runs.back().rate != k.rate || runs.back().channels != k.channels)
            runs.push_back({k.rate, k.channels, ""});
        runs.back().pcm += r.pcm.substr(at, k.bytes);
        at += k.bytes;
    }
    return runs;
}

// s ends with tail, sample for sample within one step: after a stream change
// libmpg123 carries a little state over, which moves a few samples by one.
bool endsWith(const std::string &s, const std::string &tail) {
    // An odd tail would end in half a sample. An empty tail counts as found, so callers have to
    // make sure that theirs holds something.
    if (s.size() < tail.size() || tail.size() % 2) return false;
    const int16_t *a = reinterpret_cast<const int16_t *>(s.data() + s.size() - tail.size());
    const int16_t *b = reinterpret_cast<const int16_t *>(tail.data());
    // Samples are widened to int before subtracting, so 32767 against -32768 gives 65535 and does
    // not wrap to a small difference.
    for (size_t i = 0; i < tail.size() / 2; ++i)
        if (std::abs(int(a[i]) - int(b[i])) > 1) return false;
    return true;
}

TEST_F(Mp3Live, AStreamThenAnotherOfAnotherFormat) {
    const std::string a = makeMp3("a", "-r 44100 -c 2", "-b 128", "2"), b = makeMp3("b", "-r 48000 -c 1", "-b 96", "2");
    // Gapless trimming applies to the first stream only; the second plays whole.
    const std::string refA = run("mpg123 -q -s " + q(a)), refB = run("mpg123 -q --no-gapless -s " + q(b));
    decmp3 d;
    play(gDjStreamBuffer, testSupport::readFile(a) + testSupport::readFile(b), m_dj, [&] { d.djDecode(); },
         [&] { return d.djFinalize(); });
    const std::vector<formatRun> runs = runsOf(m_dj);
    // Has to be an ASSERT because runs[1] is read below.
    ASSERT_EQ(runs.size(), 2u) << "blocks switch format once; one decode call never mixes two";
    EXPECT_EQ(runs[0].rate, 44100);
    EXPECT_EQ(runs[0].channels, 2);
    EXPECT_EQ(runs[1].rate, 48000);
    EXPECT_EQ(runs[1].channels, 1);
    // Only the beginning is compared, so the first run may go on past the reference. The second is
    // compared from its end, so it may have extra samples in front.
    EXPECT_TRUE(runs[0].pcm.compare(0, refA.size(), refA) == 0) << runs[0].pcm.size() << " against " << refA.size();
    EXPECT_TRUE(endsWith(runs[1].pcm, refB)) << runs[1].pcm.size() << " against " << refB.size();
}

// Random bytes between two streams: libmpg123 skips what it cannot sync on (and
// plays what looks like frames); no error, and the second stream follows.
TEST_F(Mp3Live, JunkBetweenStreams) {
    const std::string a = makeMp3("a", "-r 44100 -c 2", "-b 128", "2"), b = makeMp3("b", "-r 48000 -c 1", "-b 96", "2");
    std::string junk(65536, '\0');
    // The fixed seed gives the same junk in each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (char &c : junk) c = char(rng());
    // Gapless trimming applies to the first stream only; the second plays whole.
    const std::string refA = run("mpg123 -q -s " + q(a)), refB = run("mpg123 -q --no-gapless -s " + q(b));
    decmp3 d;
    play(gRelayStreamBuffer, testSupport::readFile(a) + junk + testSupport::readFile(b), m_relay,
         [&] { d.relayDecode(); }, [&] { return d.relayFinalize(); });
    const std::vector<formatRun> runs = runsOf(m_relay);
    // At least two and not exactly two, because junk that looks like frames can add runs of its
    // own in between.
    ASSERT_GE(runs.size(), 2u);
    EXPECT_TRUE(runs.front().rate == 44100 && runs.front().pcm.compare(0, refA.size(), refA) == 0)
        << "the first stream whole";
    // Its first frames go or come out damaged while libmpg123 finds its way out of the
    // junk (their bit reservoir lies in it); from the eighth frame on it is exact.
    const size_t damaged = 8 * 1152 * 2;
    // The skipped part is 8 frames of 1152 mono samples at 2 bytes, 18432 bytes. The size check
    // stands before substr because substr throws when it starts past the end. The output may be
    // shorter than the reference here, so it is the output that is looked for at the end of refB
    // and not the other way round.
    EXPECT_TRUE(runs.back().rate == 48000 && runs.back().channels == 1 && runs.back().pcm.size() > refB.size() / 2 &&
                endsWith(refB, runs.back().pcm.substr(damaged)))
        << "the second stream ends the output: " << runs.back().pcm.size() << " of " << refB.size();
    for (const block &k : m_relay.blocks) EXPECT_TRUE(k.channels == 1 || k.channels == 2);
}

// A stream that begins with a tag larger than the kit's input: the kit fills up and
// decodes nothing, so the feed fails at once instead of holding the air silent.
TEST_F(Mp3Live, TagLargerThanTheKitFailsTheStream) {
    const std::string song = testSupport::readFile(makeMp3("s", "-r 44100 -c 2", "-b 128", "1"));
    const std::string tag = tagHeader(3, 300010) + frame3("APIC", std::string(300000, 'p'));
    const std::string stream = tag + song;
    // Written in one piece before any decoding, so the kit can fill up with tag bytes without
    // having to wait for more.
    ASSERT_EQ(gDjStreamBuffer->write(stream.data(), uint32_t(stream.size())), stream.size());
    decmp3 d;
    std::string error;
    int calls = 0;
    try {
        while (++calls < 1000) d.djDecode();
    } catch (const std::runtime_error &e) {
        error = e.what();
    }
    EXPECT_EQ(error, "feedDecode Input full and nothing decoded: a tag or junk longer than the decoder's input");
    // calls holds the number of the call that threw, so the error must come on the first or second
    // one.
    EXPECT_LE(calls, 2);
    EXPECT_TRUE(m_dj.blocks.empty());
    // Finalizing after the failure must neither throw nor report that more is to come.
    EXPECT_FALSE(d.djFinalize());
}

TEST_F(Mp3Live, EmptyRingSleepsOnceAndStillDecodesWhatTheKitHolds) {
    decmp3 d;
    const auto t0 = std::chrono::steady_clock::now();
    d.djDecode();
    // duration_cast drops the fraction, so a sleep of 9.9 ms counts as 9. A call on an empty ring
    // has to wait like this, or the decode loop would spin.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(), 9);
    EXPECT_TRUE(m_dj.blocks.empty());
    EXPECT_FALSE(d.djFinalize()) << "nothing held";

    // The kit takes in a whole stream at once; the calls on the empty ring after it
    // still deliver.
    const std::string f = makeMp3("held", "-r 44100 -c 2", "-b 128", "3");
    const std::string bytes = testSupport::readFile(f);
    decmp3 e;
    ASSERT_EQ(gDjStreamBuffer->write(bytes.data(), uint32_t(bytes.size())), bytes.size());
    e.djDecode();
    // One call empties the ring although its PCM is not all delivered yet, so an empty ring does
    // not mean that the decoder is done.
    ASSERT_EQ(gDjStreamBuffer->lockedFill(), 0u);
    const size_t afterFirst = m_dj.pcm.size();
    e.djDecode();
    EXPECT_GT(m_dj.pcm.size(), afterFirst);
    const size_t beforeFinal = m_dj.pcm.size();
    EXPECT_FALSE(e.djFinalize()) << "false even when it delivered";
    // Finalize hands over what the kit still held and returns false all the same, so a caller must
    // not read false as no output.
    EXPECT_GT(m_dj.pcm.size(), beforeFinal);
}

} // namespace
