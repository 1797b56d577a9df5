/*
 * Tests both ways decwav takes in PCM: from a WAV file through getFileInfo and diskDecode, and
 * from the capture ring through captureDecode. For files, small builders assemble RIFF bytes, a
 * table pairs each file with its expected PCM, length, blocks or error text, and decodeFile()
 * gathers what recordingSink got. For capture, a fixture sets up the global rings, hub and DSP
 * registry, and a recorder in the capture chain notes the blocks instead. Both ways are held to
 * whole frames.
 */
#include "audio/decoders/decwav.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>

#include "audio/decoded_data_hub.h"
#include "audio/dsp/dsp_registry.h"
#include "audio/input_rings.h"
#include "config/config.h"
#include "decoder_test_support.h"
#include "foundation/net/log_capture.h"
#include "support/temp_files.h"

using namespace decoderTest;

namespace {

// RIFF numbers are little-endian, so the low byte goes first whatever the machine's own order:
// 0x1234 becomes 34 12.
std::string le16(uint16_t v) { return std::string{char(v & 0xff), char(v >> 8)}; }
std::string le32(uint32_t v) { return le16(uint16_t(v & 0xffff)) + le16(uint16_t(v >> 16)); }

// The size field counts the body alone, and the zero byte that pads an odd body is left out of it.
// "abcde" gives a size of 5 but takes 8 + 5 + 1 = 14 bytes; a reader that ignored the padding
// would look for the next identifier one byte early.
std::string chunk(const std::string &id, const std::string &body) {
    std::string c = id + le32(uint32_t(body.size())) + body;
    if (body.size() & 1) c += '\0';
    return c;
}

// The byte rate is an argument of its own so that a row can make it disagree with the other
// fields, as those with 0 do. The block align is derived: 2 channels of 24 bits give 2 * 24 / 8 =
// 6.
std::string fmtBody(uint16_t tag, uint16_t channels, uint32_t rate, uint32_t byteRate, uint16_t bits) {
    return le16(tag) + le16(channels) + le32(rate) + le32(byteRate) + le16(uint16_t(channels * bits / 8)) + le16(bits);
}

std::string pcm16(uint16_t channels, uint32_t rate) { return chunk("fmt ", fmtBody(1, channels, rate, rate * channels * 2, 16)); }

// The size covers "WAVE" and the chunks but not the 8 bytes before them. Rows that append a data
// chunk after riff() leave it out of this size, and the decoder is still expected to find it.
std::string riff(const std::string &chunks) { return "RIFF" + le32(uint32_t(4 + chunks.size())) + "WAVE" + chunks; }

// A ramp of n bytes, so every byte's place shows.
std::string ramp(size_t n) {
    std::string s(n, '\0');
    // i * 7 alone repeats every 256 bytes, so PCM shifted by a whole 4096-byte block would look
    // right. Adding i >> 8 prevents that: byte 0 is 0, byte 256 is 1 and byte 4096 is 16.
    for (size_t i = 0; i < n; ++i) s[i] = char(i * 7 + (i >> 8));
    return s;
}

struct outcome {
    std::string error;
    audioLength length;
    std::vector<uint32_t> blocks;
    std::string pcm;
    int rate = 0, channels = 0;
};

// Opening failures and decoder exceptions both end up in error, so the table compares refused and
// playable files the same way. rate and channels are those of the last block.
outcome decodeFile(const std::string &path) {
    outcome o;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        o.error = "cannot open " + path;
        return o;
    }
    recorded().reset();
    {
        decwav d;
        metadata tags;
        try {
            o.length = d.getFileInfo(f, path, tags, &recordingSink);
            EXPECT_TRUE(tags.empty());
            int calls = 0;
            while (d.diskDecode() && ++calls < 1000000) {
            }
        } catch (const std::runtime_error &e) {
            o.error = e.what();
        }
    }
    std::fclose(f);
    for (const block &b : recorded().blocks) {
        o.blocks.push_back(b.bytes);
        o.rate = b.rate;
        o.channels = b.channels;
    }
    o.pcm = recorded().pcm;
    return o;
}

// One table over files made by sox and files made here byte by byte: the PCM must be
// what sox reads from the file, or the data chunk as written.
TEST(WavDecoder, FilesFromSoxAndHandMadeBytes) {
    testSupport::TempDir dir;
    // make writes the file when the loop reaches the row, not when the table is built, since the
    // rows share one path. bytes, seconds and blocks count only where error is empty.
    struct row {
        const char *name;
        std::function<std::string(const std::string &path)> make; // writes the file, gives the expected PCM
        std::string error;
        uint64_t bytes;
        double seconds;
        std::vector<uint32_t> blocks; // empty: not checked
    };
    // args is captured by value because the returned function runs later, when the outer lambda's
    // parameter is gone. The expected PCM is read back from the finished file, so rounding or
    // dither from writing it is on both sides.
    auto sox = [&](const std::string &args) {
        return [args](const std::string &path) {
            EXPECT_TRUE(sh("sox -n -b 16 " + args + " " + q(path) + " synth 0.3 sine 440 sine 660"));
            return run("sox " + q(path) + " -t raw -");
        };
    };
    auto bytes = [&](const std::string &content, const std::string &pcm) {
        return [content, pcm](const std::string &path) {
            testSupport::writeFile(path, content);
            return pcm;
        };
    };
    auto soxFail = [&](const std::string &args) {
        return [args](const std::string &path) {
            EXPECT_TRUE(sh("sox -n " + args + " " + q(path) + " synth 0.05 sine 440"));
            return std::string();
        };
    };
    // Long enough for several blocks: 10000 = 4096 + 4096 + 1808, then the empty block at the end.
    const std::string d10000 = ramp(10000);
    const std::string d1000 = ramp(1000);
    const std::string fmtStereo = pcm16(2, 44100);
    const std::vector<uint32_t> none;
    // The sox sizes follow from 0.3 s: 13230 frames of 4 bytes are 52920. A data size larger than
    // the file shrinks to the bytes present, so 20000 becomes 10000, and a part frame at the end
    // is dropped, so 1003 stereo bytes become 250 frames or 1000 bytes. With byte rate 0 the
    // length in seconds is 0 but the PCM still plays.
    const row rows[] = {
        {"sox 44.1k stereo", sox("-r 44100 -c 2"), "", 52920, 0.3, none},
        {"sox 22.05k mono", sox("-r 22050 -c 1"), "", 13230, 0.3, none},
        {"sox 8k stereo", sox("-r 8000 -c 2"), "", 9600, 0.3, none},
        {"sox float", soxFail("-r 44100 -c 2 -e floating-point -b 32"), "BAD WAV File. Only raw PCM data is supported.",
         0, 0, none},
        {"sox 24-bit (written as extensible)", soxFail("-r 44100 -c 2 -b 24"),
         "BAD WAV File. Only raw PCM data is supported.", 0, 0, none},
        {"24-bit PCM", bytes(riff(chunk("fmt ", fmtBody(1, 2, 44100, 264600, 24)) + chunk("data", d1000)), ""),
         "BAD WAV File. Only 16 bit samples are supported.", 0, 0, none},
        {"sox 6 channels (extensible)", soxFail("-r 44100 -c 6 -b 16"), "BAD WAV File. Only raw PCM data is supported.",
         0, 0, none},
        {"6 channels", bytes(riff(pcm16(6, 44100) + chunk("data", d1000)), ""), "BAD WAV File. Bad channel count (6)", 0,
         0, none},
        {"4000 Hz", bytes(riff(pcm16(1, 4000) + chunk("data", d1000)), ""), "BAD WAV File. Bad sample rate (4000)", 0, 0,
         none},
        {"extensible tag", bytes(riff(chunk("fmt ", fmtBody(0xFFFE, 2, 44100, 176400, 16)) + chunk("data", d1000)), ""),
         "BAD WAV File. Only raw PCM data is supported.", 0, 0, none},
        {"data before fmt", bytes(riff(chunk("data", d10000) + fmtStereo), d10000), "", 10000, 10000 / 176400.0,
         {4096, 4096, 1808, 0}},
        {"odd LIST and its pad byte before fmt",
         bytes(riff(chunk("LIST", "abcde") + fmtStereo + chunk("data", d1000)), d1000), "", 1000, 1000 / 176400.0, none},
        {"fmt longer than 16 bytes",
         bytes(riff(chunk("fmt ", fmtBody(1, 2, 44100, 176400, 16) + le16(0)) + chunk("data", d1000)), d1000), "", 1000,
         1000 / 176400.0, none},
        {"chunks after data are never read",
         bytes(riff(fmtStereo + chunk("data", d1000)) + "JUNK" + le32(0xFFFFFFF0), d1000), "", 1000, 1000 / 176400.0,
         none},
        {"10,000 data bytes", bytes(riff(fmtStereo + chunk("data", d10000)), d10000), "", 10000, 10000 / 176400.0,
         {4096, 4096, 1808, 0}},
        {"byte rate 0", bytes(riff(chunk("fmt ", fmtBody(1, 2, 44100, 0, 16)) + chunk("data", d1000)), d1000), "", 1000,
         0.0, none},
        {"data size 0xFFFFFFFF", bytes(riff(fmtStereo) + "data" + le32(0xFFFFFFFF) + d10000, d10000), "", 10000,
         10000 / 176400.0, {4096, 4096, 1808, 0}},
        {"data size beyond the file", bytes(riff(fmtStereo) + "data" + le32(20000) + d10000, d10000), "", 10000,
         10000 / 176400.0, none},
        {"odd data size, mono", bytes(riff(pcm16(1, 22050) + chunk("data", ramp(1001))), ramp(1000)), "", 1000,
         1000 / 44100.0, {1000, 0}},
        {"stereo data size not whole frames", bytes(riff(fmtStereo + chunk("data", ramp(1003))), ramp(1000)), "", 1000,
         1000 / 176400.0, {1000, 0}},
        {"empty data", bytes(riff(fmtStereo + chunk("data", "")), ""), "", 0, 0.0, {0}},
        {"3 bytes", bytes("RIF", ""), "Bad WAV file. No RIFF chunk", 0, 0, none},
        {"empty file", bytes("", ""), "Bad WAV file. No RIFF chunk", 0, 0, none},
        {"not RIFF", bytes("RIFX" + le32(4) + "WAVE", ""), "BAD WAV file. No RIFF chunk", 0, 0, none},
        {"RIFF without size", bytes("RIFF\x10", ""), "BAD WAV file. RIFF chunk has no size", 0, 0, none},
        {"no WAVE", bytes("RIFF" + le32(4) + "AVI ", ""), "BAD WAV File. RIFF CHUNK does not have WAVE designator", 0, 0,
         none},
        {"12 bytes", bytes("RIFF" + le32(4) + "WAVE", ""), "BAD WAV File. Missing fmt or data chunk", 0, 0, none},
        {"identifier then end of file", bytes("RIFF" + le32(8) + "WAVELIST", ""),
         "BAD WAV File. Chunk LIST is missing size", 0, 0, none},
        {"fmt without data", bytes(riff(fmtStereo), ""), "BAD WAV File. Missing fmt or data chunk", 0, 0, none},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = dir / "f.wav";
        const std::string expectedPcm = r.make(path);
        const outcome o = decodeFile(path);
        EXPECT_EQ(o.error, r.error);
        if (!r.error.empty()) {
            EXPECT_TRUE(o.blocks.empty());
            continue;
        }
        EXPECT_EQ(o.length.bytes, r.bytes);
        // The tolerance leaves room for rounding only, so seconds must come from the trimmed byte
        // count: 1000 / 44100 in the odd mono row, not 1001 / 44100.
        EXPECT_NEAR(o.length.seconds, r.seconds, 1e-9);
        EXPECT_TRUE(o.pcm == expectedPcm) << "PCM differs: " << o.pcm.size() << " bytes against " << expectedPcm.size();
        if (!r.blocks.empty()) {
            EXPECT_EQ(o.blocks, r.blocks);
        }
        ASSERT_FALSE(o.blocks.empty());
        EXPECT_EQ(o.blocks.back(), 0u) << "the call after the last block delivers an empty one";
        // The ASSERT above guards this too: without a block, channels would be 0 and the modulo
        // below would divide by zero.
        const uint32_t frame = o.channels * 2;
        for (uint32_t b : o.blocks) {
            EXPECT_LE(b, 4096u);
            EXPECT_EQ(b % frame, 0u) << "whole frames";
        }
    }
}

TEST(WavDecoder, ByteRateZeroWarnsAndOpenFileAloneDeliversNothing) {
    testSupport::TempDir dir;
    testSupport::writeFile(dir / "z.wav", riff(chunk("fmt ", fmtBody(1, 1, 8000, 0, 16)) + chunk("data", ramp(64))));
    FILE *f = std::fopen((dir / "z.wav").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    logCapture log;
    recorded().reset();
    // Starts at a value other than the expected 64, so the check shows that openFile stored the
    // size.
    uint64_t bytes = 7;
    double seconds = 0.0;
    {
        decwav d;
        metadata tags;
        d.openFile(dir / "z.wav", f, tags, bytes, seconds);
        EXPECT_EQ(d.format().sampleRate, 8000u);
    }
    std::fclose(f);
    EXPECT_EQ(bytes, 64u);
    EXPECT_EQ(seconds, 0.0);
    EXPECT_TRUE(logCapture::contains(log.finish(), "W:[wav decode] Could not calculate file length (file \"" + dir / "z.wav" + "\")"));
    EXPECT_TRUE(recorded().blocks.empty());
}

// Records each block the capture chain runs over.
struct chainRecorder : dspInterface {
    // Static, since the tests keep no pointer to the recorder they put into the chain. The list
    // outlives each fixture, which is why SetUp clears it.
    static std::vector<block> &seen() {
        static std::vector<block> s;
        return s;
    }
    bool isActive() override { return true; }
    bool canConvertInPlace(int, int, uint32_t) override { return true; }
    uint32_t convertInPlace(int rate, int channels, int16_t *, uint32_t bytes) override {
        seen().push_back({rate, channels, bytes});
        return bytes;
    }
    uint32_t convert(int, int, const int16_t *, uint32_t, int *, int *, int16_t *, uint32_t *) override { return 0; }
};

class WavCapture : public ::testing::Test {
protected:
    void SetUp() override {
        createInputRings();
        gDecodedDataHub = new decodedDataHub;
        gDspRegistry = new dspRegistry;
        gDspRegistry->createDsps();
        gDspRegistry->captureChain().push_back(new chainRecorder);
        chainRecorder::seen().clear();
    }
    void TearDown() override {
        delete gDecodedDataHub;
        gDecodedDataHub = nullptr;
        delete gDspRegistry;
        gDspRegistry = nullptr;
        deleteInputRings();
        // setOption changes the process-wide gConfig. Without this reset, 22050/1 from one test
        // could reach the next, which counts on 44100/2 without setting it.
        gConfig.resetOptions();
    }
    static void setOption(const std::string &key, const std::string &value) {
        std::vector<std::pair<std::string, std::string>> ch{{key, value}};
        gConfig.setOptionList(ch);
    }
};

TEST_F(WavCapture, EmptyRingGivesAnEmptyBlockAfterTenMillisecondsWithTheCurrentOptions) {
    setOption("capturesamplerate", "22050");
    setOption("capturechannels", "1");
    decwav d;
    const auto t0 = std::chrono::steady_clock::now();
    d.captureDecode();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    // duration_cast drops the fraction, so a wait measured at 9.99 ms counts as 9.
    EXPECT_GE(ms.count(), 9);
    ASSERT_EQ(chainRecorder::seen().size(), 1u);
    EXPECT_EQ(chainRecorder::seen()[0].rate, 22050);
    EXPECT_EQ(chainRecorder::seen()[0].channels, 1);
    EXPECT_EQ(chainRecorder::seen()[0].bytes, 0u);
    EXPECT_FALSE(d.captureFinalize());
}

TEST_F(WavCapture, BlocksAreWholeFramesAndTheRestWaits) {
    // 4099 bytes are 1024 stereo frames of 4 bytes and 3 bytes more. The first call takes 4096;
    // one more byte completes the frame, so the second call takes 4. Handing out part of a frame
    // would shift the samples that follow.
    const std::string pcm = ramp(4099);
    ASSERT_EQ(gCaptureBuffer->write(pcm.data(), uint32_t(pcm.size())), 4099u);
    decwav d;
    d.captureDecode();
    ASSERT_EQ(chainRecorder::seen().size(), 1u);
    EXPECT_EQ(chainRecorder::seen()[0].bytes, 4096u);
    EXPECT_EQ(chainRecorder::seen()[0].rate, 44100);
    EXPECT_EQ(chainRecorder::seen()[0].channels, 2);
    EXPECT_EQ(gCaptureBuffer->lockedFill(), 3u) << "the part frame stays in the ring";
    ASSERT_EQ(gCaptureBuffer->write("x", 1), 1u);
    d.captureDecode();
    ASSERT_EQ(chainRecorder::seen().size(), 2u);
    EXPECT_EQ(chainRecorder::seen()[1].bytes, 4u);
}

TEST_F(WavCapture, FormatsTheHubCannotCarryAreRefused) {
    struct row {
        const char *rate, *channels, *text;
    } rows[] = {
        {"44100", "6", "Bad capture format 44100/6"},
        {"4000", "2", "Bad capture format 4000/2"},
        {"192000", "1", "Bad capture format 192000/1"},
        {"44100", "0", "Bad capture format 44100/0"},
    };
    // One decoder serves all rows, so a refused format must leave it able to read the options
    // afresh at the next call.
    decwav d;
    for (const row &r : rows) {
        setOption("capturesamplerate", r.rate);
        setOption("capturechannels", r.channels);
        try {
            d.captureDecode();
            ADD_FAILURE() << r.text;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), r.text);
        }
    }
    // Checked once for all rows: SetUp emptied the list, and a refusal must come before the chain
    // runs.
    EXPECT_TRUE(chainRecorder::seen().empty());
}

} // namespace
