/*
 * Checks that the main message queue hands service codes back first in, first out, while its wait
 * state tells whether any are left. Codes enter with push and leave with pop, where 0 stands for
 * an empty queue. The queue is also passed as a handle to waitForMultipleObjects, so the tests
 * cover both direct polling and a loop that waits first and pops after.
 */
#include "foundation/message_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// A default-made code must be 0, since pop answers 0 when nothing is queued; no maker may share
// that value.
TEST(MainMessageQueue, MakersCarryTheirCodes) {
    const std::pair<serviceMessageCode, int> makers[] = {
        {serviceMessageCode::restartCapture(), 1},          {serviceMessageCode::stopCapture(), 2},
        {serviceMessageCode::adminServerRestart(), 3},      {serviceMessageCode::djServerRestart(), 4},
        {serviceMessageCode::vuImageReload(), 5},           {serviceMessageCode::djReplayGainAdjust(), 6},
        {serviceMessageCode::captureReplayGainAdjust(), 7}, {serviceMessageCode::flashPolicyServerRestart(), 8},
        {serviceMessageCode::convertBackupFile(), 9},       {serviceMessageCode::convertIntroFile(), 10},
    };
    for (const auto &m : makers) EXPECT_EQ(m.first.code(), m.second);
    EXPECT_EQ(serviceMessageCode().code(), 0);
}

// Each step is a push (code > 0) or a pop (code 0, expecting `popped`), followed by
// the event state the queue must show.
struct Step {
    // Zero selects a pop, so a table row cannot push code 0.
    int push;
    int popped;
    bool signalled;
};

TEST(MainMessageQueue, EventStateFollowsTheQueue) {
    const std::vector<std::pair<const char *, std::vector<Step>>> cases = {
        {"new queue", {}},
        {"pop on empty gives 0", {{0, 0, false}, {0, 0, false}}},
        {"two pushes, first pop leaves it signalled",
         {{4, 0, true}, {2, 0, true}, {0, 4, true}, {0, 2, false}, {0, 0, false}}},
        {"flash policy file change queues 8 then 3", {{8, 0, true}, {3, 0, true}, {0, 8, true}, {0, 3, false}}},
        {"push after drain signals again", {{1, 0, true}, {0, 1, false}, {10, 0, true}, {0, 10, false}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        mainMessageQueue q;
        // A zero timeout polls without blocking, here before any step has run.
        EXPECT_FALSE(q.timedWait(0));
        for (const auto &s : c.second) {
            if (s.push) {
                q.push(serviceMessageCode(s.push));
            } else {
                EXPECT_EQ(q.pop().code(), s.popped);
            }
            EXPECT_EQ(q.timedWait(0), s.signalled);
        }
    }
}

TEST(MainMessageQueue, MainLoopHandlesOneCodePerPassInOrder) {
    mainMessageQueue q;
    event stop(true);
    Win32SyncObject *handles[2] = {&stop, &q};
    q.push(serviceMessageCode::vuImageReload());
    q.push(serviceMessageCode::djServerRestart());
    std::vector<int> handled;
    for (int pass = 0; pass < 4; ++pass) {
        // The result is the one-based position of the signalled handle, so 2 means q. With two
        // codes queued, passes three and four time out and add nothing.
        if (waitForMultipleObjects(2, handles, false, 5) == 2) handled.push_back(q.pop().code());
    }
    EXPECT_EQ(handled, (std::vector<int>{5, 4}));
}

TEST(MainMessageQueue, ConcurrentProducersLoseNothing) {
    mainMessageQueue q;
    constexpr int producers = 4, perProducer = 2000;
    std::vector<std::thread> ts;
    for (int p = 0; p < producers; ++p)
        ts.emplace_back([&q, p] {
            // The codes run from 1 to 10 and never reach 0, which would end the consumer's inner
            // loop early.
            for (int i = 0; i < perProducer; ++i) q.push(serviceMessageCode(1 + (p * perProducer + i) % 10));
        });
    int got = 0, sum = 0;
    long expectedSum = 0;
    for (int p = 0; p < producers; ++p)
        for (int i = 0; i < perProducer; ++i) expectedSum += 1 + (p * perProducer + i) % 10;
    Win32SyncObject *h[1] = {&q};
    while (got < producers * perProducer) {
        int r = waitForMultipleObjects(1, h, false, 5000);
        if (r != 1) {
            ADD_FAILURE() << "a code is waiting but the queue is not signalled";
            break;
        }
        int code;
        // Drains until empty, then waits again if producers are still behind.
        while ((code = q.pop().code()) != 0) {
            ++got;
            sum += code;
        }
    }
    // Joining also after the break matters: destroying a joinable thread ends the process, and the
    // producers still refer to q.
    for (auto &t : ts) t.join();
    EXPECT_EQ(sum, expectedSum);
    EXPECT_FALSE(q.timedWait(0));
}

} // namespace
