/*
 * Checks the gain processor and the registry's chains from the sample arithmetic up to the global
 * sinks that feed the hub. The fixture fills the chains with createDsps before each test and
 * clears the global options afterwards, while a registry built without it starts with empty
 * chains. Blocks run through a chain into a sink, with work buffers borrowed from a pool whose
 * sizes the tests read back. The tests that call runDspChain or take buffers directly hold the
 * registry's lock while they do so.
 */
#include "audio/dsp/dsp_registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "audio/decoded_data_hub.h"
#include "audio/dsp/dsp_gain.h"
#include "config/config.h"
#include "support/log_capture.h"

namespace {

// Options given here are added to those already set: a later call that names one option leaves the
// others in force until resetOptions.
void setOptions(const std::map<std::string, std::string> &o) { gConfig.setOptions(o.begin(), o.end()); }

// Needs a chain whose first processor is a gain, as createDsps leaves it. On any other type the
// pointer cast yields null, and on an empty chain front() is undefined.
dsp_gain &gainOf(dspRegistry::chain &c) { return *dynamic_cast<dsp_gain *>(c.front()); }

// A sink that records what reaches it.
struct recordingSink {
    int rate = 0, channels = 0;
    // Kept only to compare addresses. The block it points to may go back to the pool after the
    // run, so contents are read from the samples copy.
    const int16_t *where = nullptr;
    std::vector<int16_t> samples;
    uint32_t bytes = 0;
    // The returned function holds this object's address, so the sink object must stay in place and
    // outlive the run.
    pcmSink sink() {
        return [this](int r, int c, const int16_t *s, uint32_t b) {
            rate = r;
            channels = c;
            where = s;
            bytes = b;
            samples.assign(s, s + b / 2);
        };
    }
};

TEST(GainDsp, SamplesTruncateAndClamp) {
    struct row {
        double dB;
        int16_t in, out;
    };
    // 6 dB is a factor of about 1.99526: 1000 becomes 1995.26 and is cut to 1995, while 20000
    // becomes 39905 and is clamped to 32767. At -6 dB the factor is about 0.5012, so -3 gives
    // -1.504 and then -1; rounding down would give -2.
    const row rows[] = {
        {6, 1000, 1995},     {6, 20000, 32767},  {6, -20000, -32768}, {-6, -3, -1},
        {-6, 3, 1},          {0, -32768, -32768}, {0, 32767, 32767},  {60, -1, -1000},
        {60, 100, 32767},    {-60, 32767, 32},
    };
    for (const auto &r : rows) {
        dsp_gain g;
        g.setGain(true, r.dB);
        int16_t s = r.in;
        // The size is in bytes, so one mono sample counts as 2, and the return value is in bytes
        // too.
        EXPECT_EQ(g.convertInPlace(44100, 1, &s, 2), 2u);
        EXPECT_EQ(s, r.out) << r.dB << " dB on " << r.in;
    }
}

TEST(GainDsp, StateAndOddByteCounts) {
    dsp_gain g;
    EXPECT_FALSE(g.isActive());
    EXPECT_TRUE(g.canConvertInPlace(44100, 2, 3));
    g.setGain(true, 6);
    EXPECT_TRUE(g.isActive());
    EXPECT_NEAR(g.factor(), 1.99526, 1e-5);
    int16_t s[3] = {1, 2, 3};
    try {
        // Five bytes are two and a half samples. The odd count is refused with an exception rather
        // than rounded down.
        g.convertInPlace(44100, 1, s, 5);
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "convertInPlace can only except 16 bit values");
    }
    int16_t out[3];
    int r = 0, c = 0;
    uint32_t n = 0;
    try {
        g.convert(44100, 1, s, 5, &r, &c, out, &n);
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "convert can only except 16 bit values");
    }
    // The size query, then the conversion into another buffer.
    EXPECT_EQ(g.convert(22050, 2, s, 4, &r, &c, nullptr, &n), 4u);
    EXPECT_EQ(g.convert(22050, 2, s, 4, &r, &c, out, &n), 4u);
    EXPECT_EQ(r, 22050);
    EXPECT_EQ(c, 2);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(out[0], 1); // 1 x 1.995 truncates to 1
    EXPECT_EQ(out[1], 3);
    // Unlike convertInPlace, convert must leave its source untouched, because the caller may still
    // be using it.
    EXPECT_EQ(s[1], 2);   // the input is left alone
}

class DspRegistry : public ::testing::Test {
protected:
    void SetUp() override { r.createDsps(); }
    // The options are global, so settings left behind would change the outcome of later tests.
    void TearDown() override { gConfig.resetOptions(); }
    dspRegistry r;
};

TEST_F(DspRegistry, ReplayGainRule) {
    struct row {
        const char *apply;
        const char *defaultGain;
        bool haveTag;
        double tag;
        bool active;
        double dB;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A usable tag gets 6 dB added, so -7.5 gives -1.5 and -6 gives 0. A tag of -70 still comes to
    // -64, which is unusable, and falls back to the default exactly as a missing tag does.
    const row rows[] = {
        {"0", "0", true, -7.5, false, 0},   // applying off, default 0: off
        {"0", "-2", true, -7.5, true, -2},  // applying off: the default
        {"1", "0", true, -7.5, true, -1.5}, // tag plus the 6 dB enhancement
        {"1", "0", true, -6, true, 0},      // 0 dB applied is still a gain (factor 1)
        {"1", "-2", false, 9, true, -2},    // no tag: the default
        {"1", "0", false, 9, false, 0},
        {"1", "0", true, nan, false, 0},    // "nan db": as no tag
        {"1", "-2", true, 200, true, -2},   // +200 dB: as no tag
        {"1", "-2", true, -70, true, -2},
        {"1", "100", false, 0, false, 0},   // an unusable default switches the gain off
    };
    for (const auto &x : rows) {
        setOptions({{"applyreplaygain", x.apply}, {"defaultreplaygain", x.defaultGain}});
        // The playlist and special file chains have separate entry points but must follow the same
        // rule, so each row is run on both.
        for (auto *c : {&r.playlistChain(), &r.specialFileChain()}) {
            // Starting from an active 33 dB makes the checks meaningful: a row that expects no
            // gain passes only if the rule switches the old one off and sets its value to 0.
            gainOf(*c).setGain(true, 33);
            if (c == &r.playlistChain()) r.playlistReplayGain(x.haveTag, x.tag);
            else r.specialFileReplayGain(x.haveTag, x.tag);
            EXPECT_EQ(gainOf(*c).isActive(), x.active) << x.apply << " " << x.defaultGain << " " << x.tag;
            EXPECT_DOUBLE_EQ(gainOf(*c).gain(), x.dB) << x.apply << " " << x.defaultGain << " " << x.tag;
        }
    }
}

TEST_F(DspRegistry, DebugLinesOfTheRule) {
    setOptions({{"gaindebug", "1"}, {"applyreplaygain", "1"}});
    testSupport::logCapture log;
    r.playlistReplayGain(true, -1.25);
    r.playlistReplayGain(false, 0);
    // Only the default changes here. The debug and apply options stay set, which is why the next
    // calls still log.
    setOptions({{"defaultreplaygain", "-3.5"}});
    r.playlistReplayGain(false, 0);
    // An unusable tag logs two lines: the warning about the tag, then the line for the default
    // used in its place.
    r.playlistReplayGain(true, std::numeric_limits<double>::quiet_NaN());
    const std::vector<std::string> expected = {
        "D:[replayGain] found in file. Set to 4.75",
        "D:[replayGain] no gain adjust",
        "D:[replayGain] using default value of -3.5",
        "W:[replayGain] ignoring unusable gain of nan dB",
        "D:[replayGain] using default value of -3.5",
    };
    EXPECT_EQ(log.lines(), expected);
}

TEST_F(DspRegistry, LiveGains) {
    r.djReplayGain(3);
    EXPECT_TRUE(gainOf(r.djChain()).isActive());
    EXPECT_DOUBLE_EQ(gainOf(r.djChain()).gain(), 3);
    // For a live gain 0 dB means off, whereas a replay gain that works out at 0 dB stays active
    // with factor 1. Live values are also taken as given, without the 6 dB added to tags.
    r.djReplayGain(0);
    EXPECT_FALSE(gainOf(r.djChain()).isActive());
    r.captureReplayGain(-4);
    EXPECT_TRUE(gainOf(r.captureChain()).isActive());
    r.relayReplayGain(1);
    EXPECT_TRUE(gainOf(r.relayChain()).isActive());
    testSupport::logCapture log;
    // The capture gain is active at -4 dB when the loop begins, so the first pass shows that an
    // unusable value switches the gain off instead of leaving the old one running.
    for (double bad : {std::numeric_limits<double>::infinity(), 61.0, std::nan("")}) {
        r.captureReplayGain(bad);
        EXPECT_FALSE(gainOf(r.captureChain()).isActive()) << bad;
    }
    EXPECT_TRUE(log.has("W:[captureReplayGain] ignoring unusable gain of 61 dB"));
}

// An inactive processor that is not a gain. Placed first in a chain, it makes the registry's cast
// to the gain type fail.
struct notAGain : dspInterface {
    bool isActive() override { return false; }
    bool canConvertInPlace(int, int, uint32_t) override { return true; }
    uint32_t convertInPlace(int, int, int16_t *, uint32_t b) override { return b; }
    uint32_t convert(int, int, const int16_t *, uint32_t b, int *, int *, int16_t *, uint32_t *) override { return b; }
};

TEST(DspRegistryErrors, MissingOrWrongGainDsps) {
    // createDsps is not called, so the chains are empty and the first group of calls finds no
    // processor. The second group finds one of the wrong type, which has its own message.
    dspRegistry r;
    // Compares the whole message, and records a failure without stopping when nothing is thrown,
    // so the remaining calls still run.
    auto expectText = [](auto fn, const char *text) {
        try {
            fn();
            ADD_FAILURE() << "no exception, expected " << text;
        } catch (const std::logic_error &e) {
            EXPECT_STREQ(e.what(), text);
        }
    };
    expectText([&] { r.djReplayGain(1); }, "djReplayGain dj gain dsp does not exist");
    expectText([&] { r.captureReplayGain(1); }, "captureReplayGain capture gain dsp does not exist");
    expectText([&] { r.relayReplayGain(1); }, "relayReplayGain relay gain dsp does not exist");
    expectText([&] { r.playlistReplayGain(true, 1); }, "replayGain gain dsp does not exist");
    expectText([&] { r.specialFileReplayGain(false, 1); }, "replayGain gain dsp does not exist");
    for (auto *c : {&r.playlistChain(), &r.djChain(), &r.relayChain(), &r.captureChain(), &r.specialFileChain()})
        c->push_back(new notAGain);
    expectText([&] { r.djReplayGain(1); }, "djReplayGain dj gain dsp does not exist. cast failed");
    expectText([&] { r.captureReplayGain(1); }, "captureReplayGain capture gain dsp does not exist. cast failed");
    expectText([&] { r.relayReplayGain(1); }, "relayReplayGain relay gain dsp does not exist. cast failed");
    expectText([&] { r.playlistReplayGain(true, 1); }, "replayGain gain dsp does not exist. cast failed");
}

TEST_F(DspRegistry, InactiveChainHandsOnTheCallersBlock) {
    int16_t block[4] = {1, -2, 3, -4};
    recordingSink s;
    {
        stackLock l(r.lock());
        runDspChain(r, r.playlistChain(), 48000, 2, block, 8, s.sink());
    }
    // Equal addresses prove that nothing was copied: with no active processor the sink reads the
    // caller's own memory, which must stay valid until the sink returns.
    EXPECT_EQ(s.where, block);
    EXPECT_EQ(s.rate, 48000);
    EXPECT_EQ(s.channels, 2);
    EXPECT_EQ(s.bytes, 8u);
    EXPECT_EQ(r.pooledSizes(), (std::list<uint32_t>{100000, 100000}));
}

TEST_F(DspRegistry, ActiveChainLevelsACopyAndPoolsBuffers) {
    r.djReplayGain(6);
    std::vector<int16_t> block(25000, 1000); // 50,000 bytes
    recordingSink s;
    {
        stackLock l(r.lock());
        runDspChain(r, r.djChain(), 44100, 2, block.data(), 50000, s.sink());
    }
    EXPECT_NE(s.where, block.data());
    EXPECT_EQ(s.bytes, 50000u);
    EXPECT_EQ(s.samples, std::vector<int16_t>(25000, 1995));
    // The gain worked on a copy. The caller's samples keep their old value even though the sink
    // received 1995.
    EXPECT_EQ(block[0], 1000);
    EXPECT_EQ(r.pooledSizes(), (std::list<uint32_t>{100000, 100000}));

    std::vector<int16_t> big(75000, -1000); // 150,000 bytes: no pooled block is large enough
    {
        stackLock l(r.lock());
        runDspChain(r, r.djChain(), 44100, 2, big.data(), 150000, s.sink());
    }
    EXPECT_EQ(s.samples, std::vector<int16_t>(75000, -1995));
    // A run borrows two work buffers. Neither 100,000-byte block can hold 150,000 bytes, so two
    // new ones are made, and they join the pool afterwards instead of replacing the old ones.
    EXPECT_EQ(r.pooledSizes(), (std::list<uint32_t>{100000, 100000, 150000, 150000}));

    int16_t odd[3] = {1, 2, 3};
    stackLock l(r.lock());
    EXPECT_THROW(runDspChain(r, r.djChain(), 44100, 2, odd, 5, s.sink()), std::runtime_error);
    EXPECT_EQ(r.pooledBuffers(), 4u); // given back also when the chain throws
}

TEST_F(DspRegistry, PoolTakesTheSmallestFitAndTrimsToTen) {
    stackLock l(r.lock());
    std::vector<dspRegistry::workBuffer> taken;
    // The order matters: the two large requests come first and use up the pooled 100,000-byte
    // blocks, so each later request gets a new block of exactly its own size. A request for 5000
    // made first would have been given a large block.
    for (uint32_t size : {100000u, 100000u, 5000u, 300u, 7000u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u})
        taken.push_back(r.takeBuffer(size));
    for (auto &b : taken) r.returnBuffer(b);
    EXPECT_EQ(r.pooledBuffers(), 13u); // the first two takes emptied the pool
    auto b = r.takeBuffer(250);
    // Of the blocks that can hold 250 bytes (300, 5000, 7000 and the large ones) the smallest is
    // chosen.
    EXPECT_EQ(b.size, 300u);
    r.returnBuffer(b);
    b = r.takeBuffer(100001);
    EXPECT_EQ(b.size, 100001u);
    r.returnBuffer(b);
    r.trimBuffers();
    // The request for 100,001 bytes fitted no block and added a fourteenth. Trimming to ten drops
    // the four smallest, 1 to 4, and keeps the large blocks, which can serve more requests.
    EXPECT_EQ(r.pooledSizes(), (std::list<uint32_t>{5, 6, 7, 8, 300, 5000, 7000, 100000, 100000, 100001}));
}

// A processor that doubles the block's rate and length, working into the second buffer.
struct doubler : dspInterface {
    bool isActive() override { return true; }
    // Refusing in-place work sends the block through convert, which needs a separate output
    // buffer.
    bool canConvertInPlace(int, int, uint32_t) override { return false; }
    uint32_t convertInPlace(int, int, int16_t *, uint32_t b) override { return b; }
    uint32_t convert(int rate, int ch, const int16_t *in, uint32_t inBytes, int *outRate, int *outCh, int16_t *out,
                     uint32_t *outBytes) override {
        *outRate = rate * 2;
        *outCh = ch;
        *outBytes = inBytes * 2;
        // A null output is a size query: format and byte count are still reported, so the caller
        // can find a large enough buffer before the real call.
        if (out)
            for (uint32_t i = 0; i < inBytes / 2; ++i) out[2 * i] = out[2 * i + 1] = in[i];
        return inBytes * 2;
    }
};

TEST_F(DspRegistry, ConvertingProcessorGetsALargerBufferAndChangesFormat) {
    r.relayChain().push_back(new doubler);
    // The gain is still the first processor after the push, so it is found and runs before the
    // doubler: 100 becomes 199, then each sample is written twice.
    r.relayReplayGain(6);
    std::vector<int16_t> block(40000, 100); // 80,000 bytes, doubled to 160,000
    recordingSink s;
    stackLock l(r.lock());
    // The doubled block exceeds the 100,000-byte buffers, so the run must obtain a larger one
    // partway through the chain.
    runDspChain(r, r.relayChain(), 22050, 1, block.data(), 80000, s.sink());
    EXPECT_EQ(s.rate, 44100);
    EXPECT_EQ(s.bytes, 160000u);
    EXPECT_EQ(s.samples, std::vector<int16_t>(80000, 199));
}

TEST_F(DspRegistry, PcmSinksReachTheHub) {
    struct encoder {
    } e;
    // No encoderBase object exists here. The address serves only as a key for registering,
    // querying and unregistering.
    auto *id = reinterpret_cast<encoderBase *>(&e);
    decodedDataHub hub;
    hub.registerEncoder(id, 44100, 2);
    // The sink functions take neither a hub nor a registry and find both through these globals.
    // Both are cleared again below, before the local hub goes out of scope.
    gDecodedDataHub = &hub;
    gDspRegistry = &r;
    r.djReplayGain(6);
    const int16_t block[4] = {1000, -1000, 2, 3};
    struct row {
        pcmSinkFunction sink;
        int16_t first;
    };
    // Only the dj chain was given a gain, so 1000 arrives as 1995 through djPcmSink and unchanged
    // through the other two, which shows that each sink uses its own chain.
    for (const row &x : {row{playlistPcmSink, 1000}, row{djPcmSink, 1995}, row{relayPcmSink, 1000}}) {
        x.sink(44100, 2, block, 8);
        hub.handOverGathered();
        ASSERT_EQ(hub.encoderDataAvailable(id), 8u);
        EXPECT_EQ(hub.encoderDataPtr(id)[0], x.first);
        // Consuming the block empties the encoder's queue, so the next row again finds exactly 8
        // bytes.
        hub.encoderDataConsumed(id, 8);
    }
    gDecodedDataHub = nullptr;
    EXPECT_THROW(djPcmSink(44100, 2, block, 8), std::logic_error);
    gDspRegistry = nullptr;
    EXPECT_THROW(djPcmSink(44100, 2, block, 8), std::logic_error);
    hub.unregisterEncoder(id);
}

} // namespace
