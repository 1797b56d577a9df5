#include "audio/decoded_data_hub.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <random>
#include <thread>
#include <vector>

#include "config/config.h"
#include "support/log_capture.h"
#include "support/temp_files.h"

namespace {

using testSupport::TempDir;

// Encoders are only identities to the hub: any object's address serves.
struct standIn {
    char c = 0;
    encoderBase *id() { return reinterpret_cast<encoderBase *>(this); }
};

void setXfade(unsigned seconds) {
    TempDir d;
    testSupport::writeFile(d / "x.conf", "xfade=" + std::to_string(seconds) + "\n");
    gConfig.loadConfigFile(d / "x.conf");
}

std::vector<int16_t> ramp(size_t n, int16_t start = 1) {
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(start + i);
    return v;
}

std::vector<int16_t> pending(decodedDataHub &hub, encoderBase *e) {
    const int16_t *p = hub.encoderDataPtr(e);
    return std::vector<int16_t>(p, p + hub.encoderDataAvailable(e) / 2);
}

class Hub : public ::testing::Test {
protected:
    void SetUp() override {
        setXfade(0);
        gTimeShift = 0.0;
    }
    void TearDown() override {
        setStopFlag(false);
        gTimeShift = 0.0;
        gConfig.resetOptions();
    }
    decodedDataHub hub;
    standIn a, b;
};

TEST_F(Hub, MapOperationsAndTheirTexts) {
    auto text = [](auto fn) -> std::string {
        try {
            fn();
        } catch (const std::logic_error &e) {
            return e.what();
        }
        return "no exception";
    };
    EXPECT_EQ(text([&] { hub.registerEncoder(nullptr, 44100, 2); }), "registerEncoder Attempt to register null encoder");
    EXPECT_EQ(text([&] { hub.unregisterEncoder(nullptr); }), "unregisterEncoder Attempt to unregister null encoder");
    EXPECT_EQ(text([&] { hub.unregisterEncoder(a.id()); }), "unregisterEncoder Encoder is not registered");
    EXPECT_EQ(text([&] { hub.encoderDataPtr(a.id()); }), "encoderDataPtr could not find encoder");
    EXPECT_EQ(text([&] { hub.encoderDataAvailable(a.id()); }), "encoderDataAvailable could not find encoder");
    EXPECT_EQ(text([&] { hub.encoderDataConsumed(a.id(), 0); }), "encoderDataConsumed could not find encoder");
    EXPECT_EQ(text([&] { hub.waitForEncoderData(a.id(), 0); }), "waitForEncoderData could not find encoder");
    EXPECT_EQ(text([&] { hub.registerEncoder(a.id(), 44100, 3); }), "configure unsupported format 44100/3");
    EXPECT_EQ(text([&] { hub.registerEncoder(a.id(), 0, 2); }), "configure unsupported format 0/2");
    EXPECT_FALSE(hub.isRegistered(a.id()));
    hub.registerEncoder(a.id(), 44100, 2);
    EXPECT_EQ(text([&] { hub.registerEncoder(a.id(), 22050, 1); }), "registerEncoder Encoder is already registered");
    EXPECT_TRUE(hub.isRegistered(a.id()));
    hub.unregisterEncoder(a.id());
    EXPECT_FALSE(hub.isRegistered(a.id()));
}

TEST_F(Hub, NoEncoderMeansNothingToWaitFor) {
    auto block = ramp(1000);
    hub.setDecodedData(44100, 2, block.data(), 2000);
    EXPECT_TRUE(hub.allConsumed());
    hub.waitUntilConsumed(); // returns at once
}

TEST_F(Hub, PendingBlockReplacementAndPartialConsumption) {
    hub.registerEncoder(a.id(), 44100, 2);
    auto first = ramp(1000), second = ramp(600, -300);
    hub.setDecodedData(44100, 2, first.data(), 2000);
    hub.handOverGathered();
    EXPECT_FALSE(hub.allConsumed());
    // A delivery that did not wait replaces the pending block.
    hub.setDecodedData(44100, 2, second.data(), 1200);
    EXPECT_EQ(hub.encoderDataAvailable(a.id()), 0u);
    hub.handOverGathered();
    // Pass-through: the second block byte for byte, read position at its start.
    EXPECT_EQ(hub.encoderDataAvailable(a.id()), 1200u);
    EXPECT_EQ(pending(hub, a.id()), second);
    const int16_t *start = hub.encoderDataPtr(a.id());
    hub.encoderDataConsumed(a.id(), 400);
    EXPECT_EQ(hub.encoderDataPtr(a.id()), start + 200);
    EXPECT_EQ(hub.encoderDataAvailable(a.id()), 800u);
    try {
        hub.encoderDataConsumed(a.id(), 801);
        FAIL();
    } catch (const std::logic_error &e) {
        EXPECT_STREQ(e.what(), "encoderDataConsumed attempt to consume more data than exists");
    }
    EXPECT_EQ(hub.encoderDataAvailable(a.id()), 800u);
    EXPECT_EQ(hub.encoderDataPtr(a.id()), start + 200);
    hub.encoderDataConsumed(a.id(), 800);
    EXPECT_TRUE(hub.allConsumed());
    EXPECT_EQ(hub.waitForEncoderData(a.id(), 0), 0u);
    hub.unregisterEncoder(a.id());
}

TEST_F(Hub, EachEncoderGetsItsOwnFormat) {
    hub.registerEncoder(a.id(), 22050, 1);
    hub.registerEncoder(b.id(), 48000, 2);
    std::vector<int16_t> second(44100 * 2, 1000);
    hub.setDecodedData(44100, 2, second.data(), 176400);
    EXPECT_EQ(hub.encoderDataAvailable(a.id()), 44100u);
    EXPECT_EQ(hub.encoderDataAvailable(b.id()), 192000u);
    hub.unregisterEncoder(a.id());
    hub.unregisterEncoder(b.id());
}

// Consumes whatever the hub leaves for one encoder until told to stop; keeps it all.
struct consumer {
    decodedDataHub &hub;
    encoderBase *id;
    std::vector<int16_t> got;
    std::atomic<bool> done{false};
    std::thread t;
    uint32_t chunk = 0; // 0: all at once
    int pauseEvery = 0; // sleep 1 ms every so many blocks
    int takes = 0;      // with chunk 0: the blocks handed over
    consumer(decodedDataHub &h, encoderBase *e) : hub(h), id(e) {}
    void start() {
        t = std::thread([this] {
            int n = 0;
            while (!done.load()) {
                uint32_t avail = hub.waitForEncoderData(id, 20);
                if (!avail) continue;
                if (pauseEvery && ++n % pauseEvery == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                uint32_t take = chunk && chunk < avail ? chunk : avail;
                const int16_t *p = hub.encoderDataPtr(id);
                got.insert(got.end(), p, p + take / 2);
                hub.encoderDataConsumed(id, take);
                ++takes;
            }
        });
    }
    void stop() {
        done = true;
        t.join();
    }
};

TEST_F(Hub, TimeShiftForwardDropsWholeBlocksUntilUsedUp) {
    hub.registerEncoder(a.id(), 44100, 2);
    consumer c(hub, a.id());
    c.start();
    gTimeShift = 1.0;
    auto block = ramp(2304); // 4,608 bytes
    int delivered = 0;
    for (int i = 0; i < 40; ++i) {
        hub.setDecodedData(44100, 2, block.data(), 4608);
        hub.waitUntilConsumed();
        if (i == 0) {
            EXPECT_DOUBLE_EQ(gTimeShift.load(), 1.0 - 1152.0 / 44100);
        }
        if (gTimeShift.load() == 0.0) ++delivered;
    }
    hub.handOverGathered();
    hub.waitUntilConsumed();
    c.stop();
    // 176,400 bytes = 38 blocks and 1,296 bytes of the 39th, whose rest goes out.
    EXPECT_EQ(gTimeShift.load(), 0.0);
    const size_t expected = (40 * 4608 - 176400) / 2;
    ASSERT_EQ(c.got.size(), expected);
    EXPECT_EQ(c.got.front(), block[(176400 - 38 * 4608) / 2]);
    EXPECT_LE(delivered, 2);
    hub.unregisterEncoder(a.id());
}

TEST_F(Hub, TimeShiftBackInsertsSilenceInOneSecondPieces) {
    hub.registerEncoder(a.id(), 44100, 2);
    consumer c(hub, a.id());
    c.chunk = 100000; // consumes in parts: the pieces must wait for it
    c.start();
    gTimeShift = -2.0;
    auto block = ramp(3000);
    {
        testSupport::logCapture log;
        hub.setDecodedData(44100, 2, block.data(), 6000);
        hub.waitUntilConsumed();
        const std::vector<std::string> expected = {
            "D:setDecodedData = 0 amt=358800",
            "D:setDecodedData = 0 amt=182400",
            "D:setDecodedData = 0 amt=6000",
        };
        std::vector<std::string> shiftLines;
        for (const auto &l : log.lines())
            if (l.rfind("D:setDecodedData", 0) == 0) shiftLines.push_back(l);
        EXPECT_EQ(shiftLines, expected);
    }
    hub.handOverGathered();
    hub.waitUntilConsumed();
    c.stop();
    EXPECT_EQ(gTimeShift.load(), 0.0);
    ASSERT_EQ(c.got.size(), (6000u + 352800u) / 2);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), c.got.begin()));
    EXPECT_TRUE(std::all_of(c.got.begin() + 3000, c.got.end(), [](int16_t s) { return s == 0; }));
    hub.unregisterEncoder(a.id());
}

TEST_F(Hub, HugeBackwardShiftInsertsAnHour) {
    hub.registerEncoder(a.id(), 8000, 1);
    consumer c(hub, a.id());
    c.start();
    gTimeShift = -3000000.0;
    std::vector<int16_t> block(800, 7);
    // 8 kHz mono in, 8 kHz mono out: one second is 16,000 bytes.
    hub.setDecodedData(8000, 1, block.data(), 1600);
    hub.waitUntilConsumed();
    c.stop();
    ASSERT_EQ(c.got.size(), 800u + 3600u * 8000u);
    EXPECT_EQ(std::count(c.got.begin(), c.got.end(), 7), 800);
    EXPECT_EQ(gTimeShift.load(), 0.0);
    hub.unregisterEncoder(a.id());
}

TEST_F(Hub, SmallShiftsAndNotANumber) {
    hub.registerEncoder(a.id(), 44100, 1);
    auto block = ramp(100);
    // One mono frame: less than a 4-byte unit, cleared without touching the audio.
    gTimeShift = 1.0 / 44100;
    hub.setDecodedData(44100, 1, block.data(), 200);
    hub.handOverGathered();
    EXPECT_EQ(gTimeShift.load(), 0.0);
    EXPECT_EQ(pending(hub, a.id()), block);
    hub.encoderDataConsumed(a.id(), 200);
    gTimeShift = -1.0 / 44100;
    hub.setDecodedData(44100, 1, block.data(), 200);
    hub.handOverGathered();
    EXPECT_EQ(gTimeShift.load(), 0.0);
    EXPECT_EQ(pending(hub, a.id()), block);
    hub.encoderDataConsumed(a.id(), 200);
    // Two mono frames: one 4-byte unit skipped.
    gTimeShift = 2.0 / 44100;
    hub.setDecodedData(44100, 1, block.data(), 200);
    hub.handOverGathered();
    EXPECT_EQ(gTimeShift.load(), 0.0);
    EXPECT_EQ(pending(hub, a.id()), std::vector<int16_t>(block.begin() + 2, block.end()));
    hub.encoderDataConsumed(a.id(), 196);
    gTimeShift = std::nan("");
    hub.setDecodedData(44100, 1, block.data(), 200);
    hub.handOverGathered();
    EXPECT_TRUE(std::isnan(gTimeShift.load()));
    EXPECT_EQ(pending(hub, a.id()), block);
    hub.unregisterEncoder(a.id());
}

TEST_F(Hub, OperatorShiftSetDuringADeliveryIsKept) {
    hub.registerEncoder(a.id(), 44100, 2);
    consumer c(hub, a.id());
    gTimeShift = -1.0;
    std::thread op([&] {
        // Waits until the first piece is pending (nobody consumes yet, so the
        // delivery is surely in progress), sets a new shift, then lets it finish.
        while (hub.allConsumed()) std::this_thread::yield();
        gTimeShift = 5.0;
        c.start();
    });
    auto block = ramp(1000);
    hub.setDecodedData(44100, 2, block.data(), 2000);
    op.join();
    c.stop();
    EXPECT_EQ(gTimeShift.load(), 5.0);
    hub.unregisterEncoder(a.id());
}

TEST_F(Hub, StopFlagEndsShiftedDeliveryAndWaits) {
    hub.registerEncoder(a.id(), 44100, 2);
    gTimeShift = -10.0;
    auto block = ramp(1000);
    setStopFlag(true);
    hub.setDecodedData(44100, 2, block.data(), 2000); // nothing goes out
    EXPECT_EQ(hub.encoderDataAvailable(a.id()), 0u);
    gTimeShift = 0.0;
    hub.setDecodedData(44100, 2, block.data(), 2000);
    hub.handOverGathered();
    hub.waitUntilConsumed(); // returns although the block is pending
    EXPECT_EQ(hub.waitForEncoderData(a.id(), -1), 2000u);
    hub.unregisterEncoder(a.id());
}

TEST_F(Hub, UnregisteringWakesAWaitingDelivery) {
    hub.registerEncoder(a.id(), 44100, 2);
    auto block = ramp(1000);
    hub.setDecodedData(44100, 2, block.data(), 2000);
    hub.handOverGathered();
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        hub.unregisterEncoder(a.id());
    });
    const auto t0 = std::chrono::steady_clock::now();
    hub.waitUntilConsumed();
    const auto waited = std::chrono::steady_clock::now() - t0;
    t.join();
    EXPECT_GE(waited, std::chrono::milliseconds(90));
    EXPECT_TRUE(hub.allConsumed());
}

double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

TEST_F(Hub, WaitingCostsAlmostNothing) {
    hub.registerEncoder(a.id(), 44100, 2);
    auto block = ramp(1000);
    hub.setDecodedData(44100, 2, block.data(), 2000);
    hub.handOverGathered();
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        hub.encoderDataConsumed(a.id(), 2000);
    });
    const double cpu0 = threadCpuMs();
    hub.waitUntilConsumed();
    const double cpu = threadCpuMs() - cpu0;
    t.join();
    EXPECT_LT(cpu, 5.0);
    // An encoder's wait for a block that never comes costs as little.
    const double cpu1 = threadCpuMs();
    EXPECT_EQ(hub.waitForEncoderData(a.id(), 300), 0u);
    EXPECT_LT(threadCpuMs() - cpu1, 5.0);
    hub.unregisterEncoder(a.id());
}

// Times the calling thread went to sleep and was woken.
long voluntarySwitches() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_nvcsw;
}

TEST_F(Hub, WaitsSleepUntilWokenAndTheStopFlagEndsThem) {
    // a keeps its block pending (the delivery waits for it); b has none (its encoder waits).
    hub.registerEncoder(a.id(), 44100, 2);
    hub.registerEncoder(b.id(), 44100, 2);
    auto block = ramp(1000);
    hub.setDecodedData(44100, 2, block.data(), 2000);
    hub.handOverGathered();
    hub.encoderDataConsumed(b.id(), 2000);

    // A timed wait sleeps through its time in one piece and still ends on time.
    long sw0 = voluntarySwitches();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(hub.waitForEncoderData(b.id(), 400), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(395));
    EXPECT_LT(voluntarySwitches() - sw0, 4) << "the wait woke up on a timer";

    std::atomic<long> deliverySwitches{-1}, encoderSwitches{-1};
    std::atomic<int> encoderResult{-1};
    std::thread delivery([&] {
        const long n = voluntarySwitches();
        hub.waitUntilConsumed();
        deliverySwitches = voluntarySwitches() - n;
    });
    std::thread encoder([&] {
        const long n = voluntarySwitches();
        encoderResult = static_cast<int>(hub.waitForEncoderData(b.id(), -1));
        encoderSwitches = voluntarySwitches() - n;
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(deliverySwitches.load(), -1) << "the delivery returned before the stop";
    EXPECT_EQ(encoderResult.load(), -1) << "the encoder's wait returned before the stop";
    setStopFlag(true);
    delivery.join();
    encoder.join();
    EXPECT_EQ(encoderResult.load(), 0);
    // Woken once by the stop (a polling wait would have woken 20 times in the second).
    EXPECT_LT(deliverySwitches.load(), 6);
    EXPECT_LT(encoderSwitches.load(), 6);
    hub.unregisterEncoder(a.id());
    hub.unregisterEncoder(b.id());
}

// A delivery waiting for several encoders sleeps until the last of them has taken its
// block: those that take theirs before do not wake it.
TEST_F(Hub, AWaitingDeliveryIsWokenByTheLastEncoderOnly) {
    standIn e[8];
    for (auto &x : e) hub.registerEncoder(x.id(), 44100, 2);
    auto block = ramp(1000);
    hub.setDecodedData(44100, 2, block.data(), 2000);
    hub.handOverGathered();
    std::atomic<long> switches{-1};
    std::thread delivery([&] {
        const long n = voluntarySwitches();
        hub.waitUntilConsumed();
        switches = voluntarySwitches() - n;
    });
    for (auto &x : e) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(switches.load(), -1) << "the delivery went on before every block was taken";
        hub.encoderDataConsumed(x.id(), 2000);
    }
    delivery.join();
    EXPECT_LT(switches.load(), 4) << "woken by each encoder, not by the last";
    for (auto &x : e) hub.unregisterEncoder(x.id());
}

// The reference: the whole input converted in one call, then crossfaded in one call.
std::vector<int16_t> onePiece(const std::vector<int16_t> &in, int rate, int channels, unsigned xfade) {
    resampler r(44100, 2, rate, channels);
    std::vector<int16_t> conv(in.size() * 2 + 16);
    uint32_t n = r.process(in.data(), uint32_t(in.size() * 2), conv.data(), uint32_t(conv.size() * 2));
    conv.resize(n / 2);
    if (!xfade) return conv;
    crossfader x(xfade, rate, channels);
    std::vector<int16_t> out(conv.size() + 16);
    n = x.process(conv.data(), uint32_t(conv.size() * 2), out.data(), uint32_t(out.size() * 2));
    out.resize(n / 2);
    return out;
}

// A decoder's small blocks (WAV's 4,096 bytes, 23 ms) are gathered per encoder, in its
// own format: nothing is pending, and so nothing holds the decode thread, until a tenth
// of a second has come; then every encoder is handed all of it at once. What is left
// at the end goes out when the decode thread hands it over.
TEST_F(Hub, SmallBlocksAreGatheredIntoHandOffsOfATenthOfASecond) {
    hub.registerEncoder(a.id(), 22050, 1);
    hub.registerEncoder(b.id(), 48000, 2);
    std::mt19937 rng(5);
    std::vector<int16_t> all, got[2];
    auto take = [&](int k, encoderBase *id) {
        const auto p = pending(hub, id);
        got[k].insert(got[k].end(), p.begin(), p.end());
        hub.encoderDataConsumed(id, hub.encoderDataAvailable(id));
    };
    std::vector<int> handOffs; // the blocks after which the encoders had audio
    for (int n = 1; n <= 12; ++n) {
        std::vector<int16_t> block(2048);
        for (auto &v : block) v = static_cast<int16_t>(rng());
        all.insert(all.end(), block.begin(), block.end());
        hub.setDecodedData(44100, 2, block.data(), 4096);
        const bool aHas = hub.encoderDataAvailable(a.id()) != 0, bHas = hub.encoderDataAvailable(b.id()) != 0;
        EXPECT_EQ(aHas, bHas) << "block " << n;
        EXPECT_EQ(hub.allConsumed(), !aHas) << "block " << n;
        if (!aHas) continue;
        handOffs.push_back(n);
        take(0, a.id());
        take(1, b.id());
    }
    // Five blocks make 116 ms: the hand-offs follow the fifth and the tenth.
    EXPECT_EQ(handOffs, (std::vector<int>{5, 10}));
    EXPECT_EQ(hub.waitForEncoderData(a.id(), 0), 0u) << "the last two blocks are still gathered";
    hub.handOverGathered();
    take(0, a.id());
    take(1, b.id());
    hub.handOverGathered(); // nothing more: nothing pending
    EXPECT_TRUE(hub.allConsumed());
    EXPECT_TRUE(got[0] == onePiece(all, 22050, 1, 0));
    EXPECT_TRUE(got[1] == onePiece(all, 48000, 2, 0));
    hub.unregisterEncoder(a.id());
    hub.unregisterEncoder(b.id());
}

void lockStep(unsigned xfade) {
    setXfade(xfade);
    decodedDataHub hub;
    hub.setCrossfade(xfade != 0);
    standIn e[3];
    const int rates[3] = {48000, 22050, 44100}, chans[3] = {2, 1, 2};
    std::vector<std::unique_ptr<consumer>> cs;
    for (int i = 0; i < 3; ++i) {
        hub.registerEncoder(e[i].id(), rates[i], chans[i]);
        cs.push_back(std::make_unique<consumer>(hub, e[i].id()));
    }
    cs[0]->chunk = 1000;
    cs[1]->pauseEvery = 50;
    cs[2]->chunk = 4096;
    for (auto &c : cs) c->start();

    const unsigned seed = std::random_device{}();
    std::cout << "seed " << seed << "\n";
    std::mt19937 rng(seed);
    std::vector<int16_t> all;
    std::vector<int16_t> block;
    for (int i = 0; i < 10000; ++i) {
        const size_t frames = rng() % 1200;
        block.resize(frames * 2);
        for (auto &s : block) s = static_cast<int16_t>(rng());
        all.insert(all.end(), block.begin(), block.end());
        hub.setDecodedData(44100, 2, block.data(), uint32_t(block.size() * 2));
        hub.waitUntilConsumed();
    }
    hub.handOverGathered();
    hub.waitUntilConsumed();
    for (auto &c : cs) c->stop();
    for (int i = 0; i < 3; ++i) {
        const auto expected = onePiece(all, rates[i], chans[i], xfade);
        ASSERT_EQ(cs[i]->got.size(), expected.size()) << "encoder " << i << " seed " << seed;
        EXPECT_TRUE(cs[i]->got == expected) << "encoder " << i << " seed " << seed;
        hub.unregisterEncoder(e[i].id());
    }
}

TEST_F(Hub, ThreeEncodersInLockStep) { lockStep(0); }
TEST_F(Hub, ThreeEncodersInLockStepWithCrossfade) { lockStep(1); }

TEST_F(Hub, CrossfadeOnlyWhenEnabled) {
    setXfade(1);
    hub.registerEncoder(a.id(), 8000, 1);
    std::vector<int16_t> second(8000, 5);
    hub.setDecodedData(8000, 1, second.data(), 16000);
    EXPECT_EQ(hub.encoderDataAvailable(a.id()), 16000u); // off: straight through
    hub.encoderDataConsumed(a.id(), 16000);
    hub.setCrossfade(true);
    EXPECT_TRUE(hub.crossfadeActive());
    hub.setDecodedData(8000, 1, second.data(), 16000);
    EXPECT_EQ(hub.encoderDataAvailable(a.id()), 0u); // the line fills first
    hub.startCrossfade();
    std::vector<int16_t> next(8000, 1005);
    hub.setDecodedData(8000, 1, next.data(), 16000);
    auto got = pending(hub, a.id());
    ASSERT_EQ(got.size(), 8000u);
    EXPECT_EQ(got.front(), 5);    // all old at the start
    EXPECT_EQ(got.back(), 1004);  // nearly all new at the end
    hub.unregisterEncoder(a.id());
}

// The largest blocks the decoders return (the MP3 decoder's 131,072 bytes, FLAC's
// 65,535 stereo frames) at the low rates that grow most in conversion: each one
// reaches the encoder whole, sample for sample what converting and crossfading it in
// one call with room enough gives, through a fade as well.
TEST_F(Hub, LargeDecoderBlocksArriveWholeAtEveryOutput) {
    struct row {
        int inRate, inCh, outRate, outCh;
    };
    const row rows[] = {{8000, 1, 96000, 2},  {8000, 1, 44100, 2}, {11025, 1, 48000, 2}, {16000, 2, 96000, 2},
                        {22050, 1, 44100, 2}, {8000, 2, 96000, 2}, {48000, 2, 22050, 1}, {44100, 2, 44100, 2}};
    std::mt19937 rng(11);
    for (unsigned xfade : {0u, 1u})
        for (const row &r : rows) {
            SCOPED_TRACE(std::to_string(r.inRate) + "/" + std::to_string(r.inCh) + " -> " + std::to_string(r.outRate) +
                         "/" + std::to_string(r.outCh) + " xfade " + std::to_string(xfade));
            setXfade(xfade);
            decodedDataHub h;
            h.setCrossfade(xfade != 0);
            h.registerEncoder(a.id(), r.outRate, r.outCh);
            resampler refConverter(r.inRate, r.inCh, r.outRate, r.outCh);
            crossfader refFader(xfade, r.outRate, r.outCh);
            const uint32_t bytes = r.inCh == 1 ? 131072 : 262140;
            for (int block = 0; block < 3; ++block) {
                std::vector<int16_t> in(bytes / 2);
                for (auto &v : in) v = static_cast<int16_t>(rng());
                if (block == 2) {
                    h.startCrossfade();
                    if (xfade) refFader.start();
                }
                std::vector<int16_t> expected(refConverter.maxOutputBytes(bytes) / 2);
                uint32_t n = refConverter.process(in.data(), bytes, expected.data(), uint32_t(expected.size() * 2));
                expected.resize(n / 2);
                if (xfade) {
                    std::vector<int16_t> faded(expected.size());
                    n = refFader.process(expected.data(), n, faded.data(), n);
                    faded.resize(n / 2);
                    expected.swap(faded);
                }
                h.setDecodedData(r.inRate, r.inCh, in.data(), bytes);
                ASSERT_TRUE(pending(h, a.id()) == expected) << "block " << block;
                h.encoderDataConsumed(a.id(), h.encoderDataAvailable(a.id()));
            }
            h.unregisterEncoder(a.id());
        }
}

// A block that no encoder's 12 MiB block can hold once converted (65,535 frames at
// 1 kHz made 96 kHz stereo) goes out in several hand-offs, each waited for, and
// arrives whole at every encoder; handed to the distribution in one piece it is
// refused with the sizes, and no encoder gets any of it.
TEST_F(Hub, ABlockTooLargeForOneHandOffGoesOutInSeveral) {
    hub.registerEncoder(a.id(), 96000, 2);
    hub.registerEncoder(b.id(), 8000, 1);
    std::vector<int16_t> in(65535);
    std::mt19937 rng(12);
    for (auto &v : in) v = static_cast<int16_t>(rng());
    try {
        hub._setDecodedData(1000, 1, in.data(), 131070);
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "_setDecodedData data overrun: 131070 bytes at 1000/1 for 96000/2 make up to 25165824 "
                               "bytes, the block holds 12582912");
    }
    EXPECT_TRUE(hub.allConsumed());

    consumer ca(hub, a.id()), cb(hub, b.id());
    ca.start();
    cb.start();
    hub.setDecodedData(1000, 1, in.data(), 131070);
    hub.handOverGathered(); // the last piece is short
    hub.waitUntilConsumed();
    ca.stop();
    cb.stop();
    // Pieces of 32,767 frames, whose conversion just fits a block: 65,534 + 65,534 + 2 bytes.
    EXPECT_EQ(ca.takes, 3);
    for (auto [c, rate, channels] : {std::tuple{&ca, 96000, 2}, std::tuple{&cb, 8000, 1}}) {
        resampler ref(1000, 1, rate, channels);
        std::vector<int16_t> expected(ref.maxOutputBytes(131070) / 2);
        expected.resize(ref.process(in.data(), 131070, expected.data(), uint32_t(expected.size() * 2)) / 2);
        EXPECT_TRUE(c->got == expected) << rate;
    }
    hub.unregisterEncoder(a.id());
    hub.unregisterEncoder(b.id());
}

} // namespace
