#include "outputs/broadcaster.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/net/log_capture.h"

namespace {

class testBroadcaster : public baseBroadcaster {
public:
    uniString::utf8 protocolName() const override { return "Test 1.0"; }
};

class StallTest : public ::testing::Test {
protected:
    void SetUp() override {
        gBroadcastStallManager = new broadcastStallManager;
        gBroadcasterWaitStepMs = 100;
        setStopFlag(false);
    }
    void TearDown() override {
        setStopFlag(false);
        gBroadcasterWaitStepMs = 1000;
        delete gBroadcastStallManager;
        gBroadcastStallManager = nullptr;
    }
};

std::string logicErrorOf(const std::function<void()> &f) {
    try {
        f();
    } catch (const std::logic_error &e) {
        return e.what();
    }
    return "(no logic_error)";
}

double secondsOf(const std::function<void()> &f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void fillRing(lockedRingBuffer &ring, uint32_t bytes) {
    std::vector<uint8_t> data(bytes, 0x55);
    ring.write(data.data(), bytes);
}

} // namespace

// One run through the manager's life, each step with the counts and the answer of
// clearWhileWaiting it must leave.
TEST_F(StallTest, CountsAndAnswersFollowEveryStep) {
    auto a = std::make_unique<testBroadcaster>();
    auto b = std::make_unique<testBroadcaster>();
    std::unique_ptr<testBroadcaster> c;
    auto &m = *gBroadcastStallManager;

    struct step {
        const char *what;
        std::function<void()> act;
        int registered, stalled;
        std::function<bool()> ask; // null: nothing to ask
        bool answer;
    };
    const std::vector<step> steps = {
        {"register A twice", [&] {
             EXPECT_EQ(logicErrorOf([&] { m.registerBroadcaster(a.get()); }),
                       "registerBroadcaster broadcaster already registered");
         },
         2, 0, nullptr, false},
        {"A stalled twice counts once", [&] { m.setStall(a.get(), true); m.setStall(a.get(), true); }, 2, 1,
         [&] { return m.clearWhileWaiting(a.get()); }, true},
        {"both stalled, playlist on air", [&] { m.setStall(b.get(), true); }, 2, 2,
         [&] { return m.clearWhileWaiting(a.get()); }, false},
        {"both stalled, timed content", [&] { m.setTimedContent(true); }, 2, 2,
         [&] { return m.clearWhileWaiting(b.get()); }, true},
        {"one stalled, timed content", [&] { m.setStall(b.get(), false); }, 2, 1,
         [&] { return m.clearWhileWaiting(a.get()); }, true},
        {"back to the playlist, B unstalled twice", [&] { m.setTimedContent(false); m.setStall(b.get(), false); },
         2, 1, [&] { return m.clearWhileWaiting(a.get()); }, true},
        {"A leaves while stalled", [&] { a.reset(); }, 1, 0, nullptr, false},
        {"then B stalls and C comes", [&] { m.setStall(b.get(), true); c = std::make_unique<testBroadcaster>(); },
         2, 1, [&] { return m.clearWhileWaiting(b.get()); }, true},
        {"C stalls too", [&] { m.setStall(c.get(), true); }, 2, 2, [&] { return m.clearWhileWaiting(c.get()); },
         false},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        EXPECT_EQ(m.registeredCount(), s.registered);
        EXPECT_EQ(m.stalledCount(), s.stalled);
        if (s.ask) {
            EXPECT_EQ(s.ask(), s.answer);
        }
    }
}

TEST_F(StallTest, MisuseIsRefusedWithTheOperationsName) {
    testBroadcaster known;
    testBroadcaster *stranger = reinterpret_cast<testBroadcaster *>(&known + 1); // never registered
    auto &m = *gBroadcastStallManager;
    const struct {
        std::function<void()> call;
        const char *text;
    } cases[] = {
        {[&] { m.unregisterBroadcaster(stranger); }, "unregisterBroadcaster broadcaster not registered"},
        {[&] { m.setStall(stranger, true); }, "setStall broadcaster not registered"},
        {[&] { m.clearWhileWaiting(stranger); }, "clearWhileWaiting broadcaster not registered"},
        {[&] { m.clearWhileWaiting(&known); }, "clearWhileWaiting broadcaster is not marked as stalled"},
    };
    for (const auto &c : cases) EXPECT_EQ(logicErrorOf(c.call), c.text);
    EXPECT_EQ(m.registeredCount(), 1);
    EXPECT_EQ(m.stalledCount(), 0);
}

TEST_F(StallTest, TimedContentLogsEachRealChangeOnce) {
    logCapture capture;
    for (bool v : {false, true, true, false, false, true}) gBroadcastStallManager->setTimedContent(v);
    const auto &lines = capture.finish();
    const std::vector<std::string> expected = {"I:[BROADCASTSTALLMANAGER] timed content set to TRUE",
                                               "I:[BROADCASTSTALLMANAGER] timed content set to FALSE",
                                               "I:[BROADCASTSTALLMANAGER] timed content set to TRUE"};
    EXPECT_EQ(lines, expected);
}

TEST_F(StallTest, SpecialFilesAreRefusedByTheBase) {
    testBroadcaster b;
    const std::string text = "Internal error. Test 1.0 does not support special file relays";
    try {
        b.relaySpecialFile(nullptr, "x.mp3", 1);
        ADD_FAILURE() << "relaySpecialFile accepted";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(e.what(), text);
    }
    try {
        b.clearSpecialFile(0);
        ADD_FAILURE() << "clearSpecialFile accepted";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(e.what(), text);
    }
}

TEST_F(StallTest, BroadcasterNeedsAManager) {
    delete gBroadcastStallManager;
    gBroadcastStallManager = nullptr;
    EXPECT_THROW(testBroadcaster(), std::logic_error);
    gBroadcastStallManager = new broadcastStallManager;
}

// The prebuffer wait ends when the ring holds its fill limit (the lead bound), at once
// when it does already, when the write that gets it there comes, after its steps, or
// at the stop flag.
TEST_F(StallTest, PrebufferWaitEndsOnFillStepsOrStop) {
    testBroadcaster b;
    lockedRingBuffer ring(4096);
    ring.setFillLimit(1000);
    EXPECT_LT(secondsOf([&] { waitForPrebuffer(&b, 0, &ring); }), 0.09); // no step at all
    EXPECT_LT(secondsOf([&] { waitForPrebuffer(&b, -3, &ring); }), 0.09);

    fillRing(ring, 999);
    const double empty = secondsOf([&] { waitForPrebuffer(&b, 5, &ring); });
    EXPECT_GE(empty, 0.5) << "one byte short of the limit is not enough";

    fillRing(ring, 1);
    EXPECT_LT(secondsOf([&] { waitForPrebuffer(&b, 5, &ring); }), 0.09) << "already at the limit";
    ring.clear();

    gBroadcasterWaitStepMs = 1000; // a write ends the wait, not the next step
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        fillRing(ring, 600);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        fillRing(ring, 600);
    });
    const double woken = secondsOf([&] { waitForPrebuffer(&b, 5, &ring); });
    writer.join();
    EXPECT_GE(woken, 0.15);
    EXPECT_LT(woken, 0.8);
    ring.clear();

    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        setStopFlag(true);
    });
    const double stopped = secondsOf([&] { waitForPrebuffer(&b, 100, &ring); });
    stopper.join();
    EXPECT_LT(stopped, 0.8); // of a 100-second wait
    setStopFlag(false);
}

// A stalled broadcaster's ring keeps its fill limit. Whether its writer is held there
// (the programme waits) or the ring drops its oldest bytes for it follows the stall
// manager's answer at every change: another broadcaster sending, timed content, all of
// them stalled again. The writer writes numbered blocks; a ring that drops holds the
// newest ones.
TEST_F(StallTest, StalledRingsHoldOrDropAsTheManagerAllows) {
    testBroadcaster a, b;
    lockedRingBuffer ring(4096);
    ring.setFillLimit(1024);
    std::atomic<uint32_t> written{0}; // blocks of 256 bytes, each filled with its number
    std::atomic<bool> done{false};
    std::thread writer([&] {
        while (!done) {
            if (!ring.waitForSpace(256, 20)) continue;
            std::vector<uint8_t> block(256, static_cast<uint8_t>(written.load()));
            ring.write(block.data(), 256);
            ++written;
            std::this_thread::sleep_for(std::chrono::milliseconds(1)); // at an encoder's pace
        }
    });
    // Whether the writer goes on (drops) or is held, watched for a while.
    auto writerGoesOn = [&] {
        const uint32_t before = written.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return written.load() > before + 4;
    };
    // The ring's oldest block is one of the last few written (block numbers wrap at 256).
    auto newestHeld = [&] {
        uint8_t oldest = 0;
        ring.peek(&oldest, 1, 0);
        return static_cast<uint8_t>(written.load() - oldest) <= 6;
    };
    struct step {
        const char *what;
        std::function<void()> change;
        bool drops;
    };
    const step steps[] = {
        {"a stalls, the only other broadcaster sends", [&] { gBroadcastStallManager->setStall(&a, true, &ring); }, true},
        {"b stalls too: the programme waits", [&] { gBroadcastStallManager->setStall(&b, true); }, false},
        {"timed content: thrown away all the same", [&] { gBroadcastStallManager->setTimedContent(true); }, true},
        {"the playlist again", [&] { gBroadcastStallManager->setTimedContent(false); }, false},
        {"b sends again", [&] { gBroadcastStallManager->setStall(&b, false); }, true},
        {"a sends again: held by the bound", [&] { gBroadcastStallManager->setStall(&a, false); }, false},
    };
    for (const step &st : steps) {
        SCOPED_TRACE(st.what);
        st.change();
        EXPECT_EQ(ring.dropsOldest(), st.drops);
        EXPECT_EQ(writerGoesOn(), st.drops);
        EXPECT_LE(ring.lockedFill(), 1024u) << "never beyond the lead bound";
        if (st.drops) {
            EXPECT_TRUE(newestHeld());
            EXPECT_GT(ring.discontinuities(), 0u);
        }
    }
    done = true;
    writer.join();
}

// A broadcaster's own mark: stalled at once without a streaming connection; a streaming
// one counts as stalled only once it has been held past the grace; the end of a stall
// is told once.
TEST_F(StallTest, StallStateCountsAHeldConnectionAfterTheGrace) {
    testBroadcaster b;
    lockedRingBuffer ring(4096);
    stallState st(&b, &ring);
    const int64_t grace = stallState::kHeldGraceMs;
    struct step {
        const char *what;
        bool streaming, held;
        int64_t at;
        bool stalled, resumed;
    };
    const step steps[] = {
        {"no connection", false, false, 0, true, false},
        {"streaming", true, false, 10, false, true},
        {"held a moment", true, true, 20, false, false},
        {"held just under the grace", true, true, 20 + grace - 1, false, false},
        {"held past the grace", true, true, 20 + grace, true, false},
        {"still held", true, true, 20 + 3 * grace, true, false},
        {"sending again", true, false, 30 + 3 * grace, false, true},
        {"held again: the grace anew", true, true, 40 + 3 * grace, false, false},
        {"the connection lost", false, false, 50 + 3 * grace, true, false},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(s.what);
        bool resumed = false;
        if (s.streaming) resumed = st.streaming(s.held, s.at);
        else st.notStreaming();
        EXPECT_EQ(st.stalled(), s.stalled);
        EXPECT_EQ(gBroadcastStallManager->isStalled(&b), s.stalled);
        EXPECT_EQ(resumed, s.resumed);
    }
    st.release();
    EXPECT_EQ(gBroadcastStallManager->stalledCount(), 0);
}

// The stalled wait keeps the ring's fill limit (a writer is held there while the
// programme waits) and leaves a broadcaster's own mark as it found it.
TEST_F(StallTest, StalledWaitKeepsTheLimitAndTheOwnMark) {
    testBroadcaster b;
    lockedRingBuffer ring(4096);
    ring.setFillLimit(1024);
    fillRing(ring, 1024);
    std::atomic<uint32_t> heldWhileStalled{0};
    std::thread watcher([&] {
        while (gBroadcastStallManager->stalledCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_FALSE(ring.waitForSpace(256, 150)) << "held by the bound while the programme waits";
        heldWhileStalled = ring.lockedFill();
    });
    waitWhileStalled(&b, 3, &ring); // playlist, the only broadcaster stalled: nothing cleared
    watcher.join();
    EXPECT_EQ(heldWhileStalled.load(), 1024u);
    EXPECT_EQ(ring.fillLimit(), 1024u);
    EXPECT_FALSE(gBroadcastStallManager->isStalled(&b));

    gBroadcastStallManager->setStall(&b, true, &ring); // the broadcaster's own mark
    waitWhileStalled(&b, 1, &ring);
    EXPECT_TRUE(gBroadcastStallManager->isStalled(&b)) << "the wait took away a mark it did not set";
    gBroadcastStallManager->setStall(&b, false);
}

// A writer keeps the ring full; whatever the wait empties it refills, so its refills
// count the clears.
TEST_F(StallTest, StalledWaitEmptiesTheRingOnlyWhenAllowed) {
    for (bool timed : {true, false}) {
        SCOPED_TRACE(timed ? "timed content" : "playlist, every broadcaster stalled");
        testBroadcaster b;
        gBroadcastStallManager->setTimedContent(timed);
        lockedRingBuffer ring(4096);
        fillRing(ring, 4096);
        std::atomic<bool> done{false};
        std::atomic<int> refills{0};
        std::thread writer([&] {
            while (!done) {
                if (ring.lockedSpace() > 0) {
                    fillRing(ring, ring.lockedSpace());
                    ++refills;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        const double took = secondsOf([&] { waitWhileStalled(&b, 5, &ring); });
        done = true;
        writer.join();
        EXPECT_GE(took, 0.5);
        EXPECT_EQ(gBroadcastStallManager->stalledCount(), 0);
        if (timed) {
            EXPECT_GE(refills.load(), 2);
            EXPECT_LE(refills.load(), 5);
        } else {
            EXPECT_EQ(refills.load(), 0);
        }
        EXPECT_THROW(gBroadcastStallManager->clearWhileWaiting(&b), std::logic_error); // not stalled any more
    }
}

TEST_F(StallTest, StalledWaitEndsOnStopAndUnstalls) {
    testBroadcaster b;
    lockedRingBuffer ring(4096);
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        setStopFlag(true);
    });
    const double took = secondsOf([&] { waitWhileStalled(&b, 1000, &ring); });
    stopper.join();
    EXPECT_LT(took, 5.0);
    EXPECT_EQ(gBroadcastStallManager->stalledCount(), 0);
}

// A wait ended by an exception still leaves the counts true: here the broadcaster is
// taken out of the manager while it waits.
TEST_F(StallTest, StalledWaitEndedByAnExceptionKeepsTheCountsRight) {
    auto a = std::make_unique<testBroadcaster>();
    testBroadcaster b;
    lockedRingBuffer ring(4096);
    std::string error;
    std::thread waiter([&] {
        try {
            waitWhileStalled(a.get(), 50, &ring);
        } catch (const std::logic_error &e) {
            error = e.what();
        }
    });
    while (gBroadcastStallManager->stalledCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    gBroadcastStallManager->unregisterBroadcaster(a.get());
    waiter.join();
    EXPECT_EQ(error, "clearWhileWaiting broadcaster not registered");
    EXPECT_EQ(gBroadcastStallManager->stalledCount(), 0);
    gBroadcastStallManager->registerBroadcaster(a.get()); // for its destructor
    gBroadcastStallManager->setStall(&b, true);
    EXPECT_TRUE(gBroadcastStallManager->clearWhileWaiting(&b)); // a is not stalled
}
