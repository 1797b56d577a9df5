// The MP3 encoder on demand: its bytes against the lame tool's, its refusals and the
// output-capacity rules of demand_process.
#include <gtest/gtest.h>

#include <memory>

#include "audio/encoders/encoder_base.h"
#include "audio/encoders/mp3enc.h"
#include "config/endpoint_record.h"
#include "encoder_test_support.h"
#include "audio/decoded_data_hub.h"
#include "foundation/net/log_capture.h"

using namespace encoderTest;

namespace {

endpointRecord mp3Endpoint(int rate, int channels, int bitrate, int quality = 0, int mode = 0,
                           const char *encoder = "mp3") {
    endpointRecord ep;
    ep.m_encoder = encoder;
    ep.m_samplerate = rate;
    ep.m_channels = channels;
    ep.m_bitrate = bitrate;
    ep.m_quality = quality;
    ep.m_mode = mode;
    return ep;
}

std::string lameReference(const testSupport::TempDir &dir, const std::string &pcm, const endpointRecord &ep) {
    std::string out = dir / "ref.mp3";
    std::string r = std::to_string(ep.m_samplerate / 1000.0);
    std::string cmd = "lame --quiet -r --signed --little-endian --bitwidth 16 -s " + r + " --resample " + r;
    if (ep.m_channels == 1) cmd += " -m m";
    if (ep.m_mode == 0)
        cmd += " -b " + std::to_string(ep.m_bitrate / 1000);
    else
        cmd += " -V " + std::to_string(10 - 2 * ep.m_mode);
    if (ep.m_quality == 1) cmd += " -q 2";
    cmd += " -t --noreplaygain " + pcm + " " + out + " 2>/dev/null";
    EXPECT_EQ(sh(cmd), 0) << cmd;
    return testSupport::readFile(out);
}

struct exactCase {
    int rate, channels, bitrate, quality, mode;
};

} // namespace

TEST(Mp3DemandProcess, BytesEqualTheLameToolsInRandomChunks) {
    const exactCase cases[] = {
        {44100, 2, 128000, 0, 0}, {22050, 1, 64000, 0, 0}, {48000, 2, 320000, 0, 0},
        {8000, 1, 32000, 0, 0},   {44100, 2, 128000, 0, 3}, {44100, 2, 128000, 1, 0},
    };
    for (const auto &c : cases) {
        unsigned seed = testSeed();
        SCOPED_TRACE("rate " + std::to_string(c.rate) + " channels " + std::to_string(c.channels) + " bitrate " +
                     std::to_string(c.bitrate) + " quality " + std::to_string(c.quality) + " mode " +
                     std::to_string(c.mode) + " seed " + std::to_string(seed));
        testSupport::TempDir dir;
        endpointRecord ep = mp3Endpoint(c.rate, c.channels, c.bitrate, c.quality, c.mode);
        std::string pcmPath = makePcm(dir, c.rate, c.channels, 2.0);
        std::string expected = lameReference(dir, pcmPath, ep);
        ASSERT_GT(expected.size(), 1000u);
        std::unique_ptr<encoderBase> enc(makeEncoder(ep));
        ASSERT_TRUE(enc);
        enc->setup();
        std::string got = feedAll(*enc, testSupport::readFile(pcmPath), c.channels, seed);
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected) << "MP3 bytes differ from lame's";
    }
}

TEST(Mp3DemandProcess, SmallCapacitiesLoseNothing) {
    // Output capacities of about two frames, fed pieces shorter than a frame: what
    // does not fit stays queued in the kit and comes out first in the next call, so
    // the stream is still lame's. (A capacity that the queue alone fills while input
    // is still to come is refused, so the capacity never drops below what one piece
    // can add to a queue shorter than it.)
    unsigned seed = testSeed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    testSupport::TempDir dir;
    endpointRecord ep = mp3Endpoint(44100, 2, 128000);
    std::string pcmPath = makePcm(dir, 44100, 2, 1.0);
    std::string expected = lameReference(dir, pcmPath, ep);
    std::unique_ptr<encoderBase> enc(makeEncoder(ep));
    enc->setup();
    std::string got = feedAll(*enc, testSupport::readFile(pcmPath), 2, seed, 4000, 900, 1200);
    EXPECT_TRUE(got == expected);
}

TEST(Mp3DemandProcess, CapacityAndFramingRules) {
    testSupport::TempDir dir;
    endpointRecord ep = mp3Endpoint(44100, 2, 128000);
    const std::string pcm = testSupport::readFile(makePcm(dir, 44100, 2, 1.0));
    ASSERT_GE(pcm.size(), 131072u);
    const int16_t *samples = reinterpret_cast<const int16_t *>(pcm.data());
    std::vector<uint8_t> out(176400);
    auto fresh = [&] {
        std::unique_ptr<encoderBase> e(makeEncoder(ep));
        e->setup();
        return e;
    };
    auto expectThrow = [](auto &&call, const char *text) {
        try {
            call();
            ADD_FAILURE() << "no exception, expected " << text;
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), text);
        }
    };

    // Capacity 0 is refused before anything is encoded: the same input then gives
    // the same bytes as on a fresh encoder.
    auto a = fresh();
    expectThrow([&] { a->demand_process(samples, 65536, out.data(), 0); }, "demand_process output buffer exceeded");
    unsigned first = a->demand_process(samples, 65536, out.data(), 176400);
    auto b = fresh();
    EXPECT_EQ(b->demand_process(samples, 65536, out.data(), 176400), first);
    ASSERT_GT(first, 0u);

    // Output that exactly fills the capacity on the last piece is fine; the same
    // capacity used up while another piece is still to come is refused.
    auto c = fresh();
    EXPECT_EQ(c->demand_process(samples, 65536, out.data(), first), first);
    auto d = fresh();
    expectThrow([&] { d->demand_process(samples, 131072, out.data(), first); },
                "demand_process output buffer exceeded");

    // Half a stereo frame is refused.
    auto e = fresh();
    expectThrow([&] { e->demand_process(samples, 6, out.data(), 176400); }, "demand_process partial sample frame");

    // A flush empties the kit: a second one gives 0, and samples after it fail.
    auto f = fresh();
    f->demand_process(samples, 4096, out.data(), 176400);
    EXPECT_GT(f->demand_process(nullptr, 0, out.data(), 176400), 0u);
    EXPECT_EQ(f->demand_process(nullptr, 0, out.data(), 176400), 0u);
    expectThrow([&] { f->demand_process(samples, 4096, out.data(), 176400); }, "demand_process Encoding failed");

    // Before setup nothing can be encoded.
    std::unique_ptr<encoderBase> g(makeEncoder(ep));
    expectThrow([&] { g->demand_process(samples, 4096, out.data(), 176400); }, "demand_process Encoding failed");
}

TEST(Mp3Setup, LogsTheLibraryOnceAndRefusesWhatLameWouldRound) {
    struct refusal {
        const char *what;
        endpointRecord ep;
        int code;
    };
    const refusal cases[] = {
        {"rate not MPEG", mp3Endpoint(44000, 2, 128000), 1},
        {"three channels", mp3Endpoint(44100, 3, 128000), 2},
        {"zero channels", mp3Endpoint(44100, 0, 128000), 2},
        {"CBR rate between steps", mp3Endpoint(44100, 2, 100000), 3},
        {"MPEG-2 rate at MPEG-1", mp3Endpoint(44100, 2, 8000), 3},
        {"MPEG-1 rate at MPEG-2", mp3Endpoint(22050, 1, 192000), 3},
        {"beyond MPEG-2.5", mp3Endpoint(8000, 1, 80000), 3},
        {"not whole kbit/s", mp3Endpoint(44100, 2, 128500), 3},
        {"quality 2", mp3Endpoint(44100, 2, 128000, 2), 4},
        {"quality -1", mp3Endpoint(44100, 2, 128000, -1), 4},
        {"mode 6", mp3Endpoint(44100, 2, 128000, 0, 6), 5},
        {"mode -1", mp3Endpoint(44100, 2, 128000, 0, -1), 5},
        {"VBR with a negative rate", mp3Endpoint(44100, 2, -1, 0, 2), 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string reason = encoderSettingsError(c.ep);
        EXPECT_FALSE(reason.empty());
        logCapture log;
        std::unique_ptr<mp3enc> enc(static_cast<mp3enc *>(makeEncoder(c.ep)));
        ASSERT_TRUE(enc);
        try {
            enc->setup();
            ADD_FAILURE() << "setup accepted it";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), "mp3Setup Error opening mp3 encoder instance. code=" + std::to_string(c.code));
        }
        const auto &lines = log.finish();
        EXPECT_TRUE(logCapture::contains(lines, "W:" + enc->tag() + " " + reason));
    }

    // Accepted settings: no reason; the library line once, however often setup runs.
    for (const auto &ep : {mp3Endpoint(44100, 2, 128000), mp3Endpoint(8000, 1, 64000), mp3Endpoint(48000, 1, 32000),
                           mp3Endpoint(44100, 2, 96000, 1, 5), mp3Endpoint(24000, 2, 160000, 1, 0),
                           mp3Endpoint(44100, 2, 0, 0, 3)})
        EXPECT_EQ(encoderSettingsError(ep), "") << ep.m_samplerate << "/" << ep.m_bitrate;
    logCapture log;
    std::unique_ptr<mp3enc> enc(static_cast<mp3enc *>(makeEncoder(mp3Endpoint(44100, 2, 128000))));
    enc->setup();
    enc->setup();
    std::string tag = enc->tag();
    enc.reset();
    const auto &lines = log.finish();
    ASSERT_EQ(lines.size(), 1u) << "a set-up encoder never fed logs no totals";
    EXPECT_EQ(lines[0], "I:" + tag + " MP3s Encoder V3.100 (build 64bits)");
    EXPECT_EQ(tag.rfind("[MP3ENC] ", 0), 0u);
    EXPECT_EQ(tag.substr(tag.find('/')), "/44100/2/128000");
}

TEST(EncoderFactories, ChooseByTheExactEncoderText) {
    struct row {
        const char *encoder;
        bool mp3;
    };
    const row rows[] = {{"mp3", true}, {"mpeg", true}, {"MP3", false}, {"aac", false}, {"", false}, {"mp3 ", false}};
    gDecodedDataHub = nullptr; // makeEncoder must not need a hub at all
    for (const auto &r : rows) {
        SCOPED_TRACE(r.encoder);
        std::unique_ptr<encoderBase> enc(makeEncoder(mp3Endpoint(44100, 2, 128000, 0, 0, r.encoder)));
        EXPECT_EQ(enc != nullptr, r.mp3);
        if (enc) {
            EXPECT_NE(dynamic_cast<mp3enc *>(enc.get()), nullptr);
            EXPECT_FALSE(enc->registered());
            EXPECT_EQ(enc->bitrate(), 128000);
        }
        if (!r.mp3) {
            EXPECT_EQ(makeEncoderThread(mp3Endpoint(44100, 2, 128000, 0, 0, r.encoder)), nullptr);
        }
    }
}
