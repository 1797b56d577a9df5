/*
 * Tests the threading primitives: waits on one or several objects, mutexes, events, the thread
 * template, the scaled clock and the stop flag. Many tests let a helper thread hold, set or wait
 * for an object and then judge the result by return value and elapsed time. Lower time bounds sit
 * close to the requested time, while upper bounds are wide to allow for a busy machine. The clock
 * multiplier and the stop flag are global, so the tests that change them put them back.
 */
#include "foundation/threading.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long elapsedMs(Clock::time_point since) {
    // The cast drops the fraction, so 49.9 ms reads as 49; the lower bounds in the tests leave
    // room for that.
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// The wait tests below take objects as a handle list like the main loop does.
struct WaitCase {
    const char *name;
    std::vector<int> signalled; // indexes set before the wait
    bool waitAll;
    int timeoutMs;
    // For a wait on any object this is the index plus one, for a wait on all it is 1, and 0 means
    // timed out.
    int expected;
    std::vector<bool> stillSignalled; // per handle after the wait
};

TEST(WaitForMultipleObjects, Table) {
    // Handles: 0 auto-reset, 1 manual-reset, 2 auto-reset.
    const std::vector<WaitCase> cases = {
        {"zero time-out never polls", {0, 1}, false, 0, 0, {true, true, false}},
        {"negative time-out other than -1 never polls", {0}, false, -5, 0, {true, false, false}},
        {"lowest index wins and only it is consumed", {0, 2}, false, 10, 1, {false, false, true}},
        {"manual reset survives the wait", {1, 2}, false, 10, 2, {false, true, true}},
        {"nothing signalled times out", {}, false, 5, 0, {false, false, false}},
        {"wait-all reports 1", {0, 1, 2}, true, 10, 1, {false, true, false}},
        {"failed wait-all gives the auto-reset signals back", {0, 2}, true, 5, 0, {true, false, true}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh objects for each case, so no signal carries over from the one before.
        event a(false), m(true), b(false);
        // Two views of the same three objects: the wait takes the base class pointers, while
        // setting and probing need the event type.
        Win32SyncObject *h[3] = {&a, &m, &b};
        event *ev[3] = {&a, &m, &b};
        for (int i : c.signalled) ev[i]->setEvent();
        EXPECT_EQ(waitForMultipleObjects(3, h, c.waitAll, c.timeoutMs), c.expected);
        // The probe itself consumes an automatic-reset signal, so each handle is asked just once.
        // With handles 0 and 2 set, the wait returns 1 and takes handle 0, and the probes then
        // give false, false, true.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(ev[i]->timedWait(0), c.stillSignalled[i]) << "handle " << i;
    }
}

TEST(WaitForMultipleObjects, InfiniteWaitEndsWhenSignalled) {
    event e(false);
    Win32SyncObject *h[1] = {&e};
    std::thread t([&] {
        // The delay makes it likely that the wait is already blocking when the event is set.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        e.setEvent();
    });
    EXPECT_EQ(waitForMultipleObjects(1, h, false, -1), 1);
    t.join();
}

TEST(WaitForMultipleObjects, MutexIsLeftLockedByTheWaiter) {
    Vantor_namespace::mutex mx;
    event e(false);
    Win32SyncObject *h[2] = {&e, &mx};
    // For a mutex, being obtained means being locked. The event at index 0 is not set, so the
    // mutex at index 1 gives the result 2.
    EXPECT_EQ(waitForMultipleObjects(2, h, false, 10), 2);
    // The lock is not recursive: even the thread that holds it is refused.
    EXPECT_FALSE(mx.timedLock(0)); // still held by us
    mx.unlock();
}

TEST(WaitForMultipleObjects, FailedWaitAllUnlocksTheMutexItTook) {
    Vantor_namespace::mutex mx;
    event never(false);
    Win32SyncObject *h[2] = {&mx, &never};
    // The mutex can be had at once but the event cannot, so the wait must undo its partial success
    // before it reports 0.
    EXPECT_EQ(waitForMultipleObjects(2, h, true, 5), 0);
    EXPECT_TRUE(mx.timedLock(0));
    mx.unlock();
}

TEST(WaitForMultipleObjects, CountZeroSleepsAndTimesOut) {
    auto t0 = Clock::now();
    // With no objects the list may be null, and the call is a plain sleep for the time-out.
    EXPECT_EQ(waitForMultipleObjects(0, nullptr, false, 20), 0);
    EXPECT_GE(elapsedMs(t0), 15);
}

TEST(Mutex, TimedLockWaitsItsTimeOnTheMonotonicClock) {
    Vantor_namespace::mutex mx;
    mx.lock();
    // They start as true so that an attempt which never stored its result would fail the checks.
    std::atomic<bool> r50{true}, r250{true}, r0{true}, rNegative{true};
    long took50 = 0, took250 = 0, tookNegative = 0;
    // The attempts run on another thread while this one holds the mutex. The plain time values are
    // read only after the join.
    std::thread t([&] {
        auto t0 = Clock::now();
        r50 = mx.timedLock(50);
        took50 = elapsedMs(t0);
        t0 = Clock::now();
        r250 = mx.timedLock(250);
        took250 = elapsedMs(t0);
        r0 = mx.timedLock(0);
        t0 = Clock::now();
        rNegative = mx.timedLock(-5); // no sense in it: false without waiting
        tookNegative = elapsedMs(t0);
    });
    t.join();
    EXPECT_FALSE(r50);
    EXPECT_GE(took50, 49);
    EXPECT_LT(took50, 1000);
    EXPECT_FALSE(r250);
    EXPECT_GE(took250, 249);
    EXPECT_LT(took250, 1000);
    EXPECT_FALSE(r0);
    EXPECT_FALSE(rNegative);
    EXPECT_LT(tookNegative, 20);
    mx.unlock();
    EXPECT_TRUE(mx.timedLock(0));
    mx.unlock();
    // -1 stands for no time limit, unlike other negative values; on a free mutex it returns at
    // once.
    EXPECT_TRUE(mx.timedLock(-1));
    mx.unlock();
}

TEST(Mutex, TimedLockSucceedsWhenReleasedInTime) {
    // Released after 120 ms within a 1000 ms lock, and after 20 ms within a 99 ms one
    // (a lock shorter than 100 ms gets its whole time, not nothing).
    for (int holdMs : {120, 20}) {
        SCOPED_TRACE(holdMs);
        Vantor_namespace::mutex mx;
        // Tells this thread that the holder really has the mutex, so that the timed lock below has
        // something to wait for.
        event locked(true);
        std::thread holder([&] {
            mx.lock();
            locked.setEvent();
            std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
            mx.unlock();
        });
        bool got = false;
        if (locked.timedWait(5000)) got = mx.timedLock(holdMs == 20 ? 99 : 1000);
        // Unlocked by the thread that obtained it, and before the join.
        if (got) mx.unlock();
        holder.join();
        EXPECT_TRUE(got);
    }
}

TEST(Event, TimedWaitZeroAndReset) {
    event a(false), m(true);
    a.setEvent();
    m.setEvent();
    EXPECT_TRUE(a.timedWait(0));
    EXPECT_FALSE(a.timedWait(0)); // consumed
    EXPECT_TRUE(m.timedWait(0));
    EXPECT_TRUE(m.timedWait(0)); // stays
    m.resetEvent();
    EXPECT_FALSE(m.timedWait(0));
    EXPECT_TRUE(tryResetEvent(m));
    EXPECT_TRUE(trySetEvent(m));
    // With a zero time-out the single wait still looks at the object and reports 1, whereas
    // waitForMultipleObjects with zero returns 0 without looking.
    EXPECT_EQ(waitForSingleObject(m, 0), 1);
}

TEST(Event, SubSecondTimedWaitLastsItsTime) {
    event e(false);
    auto t0 = Clock::now();
    EXPECT_FALSE(e.timedWait(300));
    long ms = elapsedMs(t0);
    EXPECT_GE(ms, 290);
    EXPECT_LT(ms, 2000);
}

TEST(Event, ManualResetReleasesAllAutoResetReleasesOne) {
    for (bool manual : {true, false}) {
        SCOPED_TRACE(manual ? "manual" : "automatic");
        event e(manual);
        std::atomic<int> woken{0};
        std::vector<std::thread> ts;
        for (int i = 0; i < 3; ++i) ts.emplace_back([&] {
            // In the automatic case one thread takes the signal and the other two run into this
            // time-out, which is what lets the joins below finish.
            if (e.timedWait(400)) ++woken;
        });
        // Gives all three threads time to be waiting before the single set.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        e.setEvent();
        for (auto &t : ts) t.join();
        EXPECT_EQ(woken.load(), manual ? 3 : 1);
    }
}

struct worker {
    // When null, run() does not wait for permission to finish.
    std::atomic<bool> *release = nullptr;
    std::atomic<bool> *returned = nullptr; // outlives the thread object
    std::atomic<bool> finished{false};
    int run() {
        while (release && !release->load()) selectSleep(0, 1000);
        finished = true;
        if (returned) {
            // 100 ms, given in microseconds. A destructor that did not join would let the test
            // read the flag while it is still false.
            selectSleep(0, 100000); // still running well after the owner let go
            *returned = true;
        }
        return 7;
    }
};

TEST(Tthread, SecondStartIsRefusedAndDestructionJoins) {
    std::atomic<bool> release{false}, returned{false};
    {
        Tthread<worker> t;
        t.release = &release;
        t.returned = &returned;
        t.start();
        EXPECT_TRUE(t.started());
        try {
            t.start();
            ADD_FAILURE() << "second start accepted";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "thread::start() - Already exists");
        }
        release = true;
        // Leaving the scope must wait for run() to return.
    }
    EXPECT_TRUE(returned.load());
}

// A body that is a virtual function, as the runner and the relay have.
class virtualBody : public Tthread<vthread_stub> {
public:
    // The join has to happen here: once the base destructor runs, this class's part of the object
    // is already gone, and run() could still be using it.
    ~virtualBody() override { join(); }
    int run() override {
        ran = true;
        return 3;
    }
    std::atomic<bool> ran{false};
};

TEST(Tthread, VirtualBodyRunsAndSecondStartAfterTheBodyEndedIsRefused) {
    virtualBody t;
    t.start();
    while (!t.ran) selectSleep(0, 1000);
    // The flag is set before run() returns, so this short sleep lets the body really end.
    selectSleep(0, 10000);
    // The body has returned but nobody joined yet: still refused.
    EXPECT_THROW(t.start(), std::runtime_error);
    // The result is that of the join itself, not the 3 returned by run().
    EXPECT_EQ(t.join(), 0);
    EXPECT_FALSE(t.started());
}

TEST(Tthread, RestartAfterJoin) {
    Tthread<worker> t;
    t.start();
    EXPECT_EQ(t.join(), 0);
    EXPECT_TRUE(t.finished);
    // Cleared so that the check after the second start proves a second run.
    t.finished = false;
    t.start();
    t.join();
    EXPECT_TRUE(t.finished);
    EXPECT_EQ(t.join(), 0); // joining a stopped thread returns at once
}

struct signalProbe {
    bool blocked = false;
    int run() {
        sigset_t cur;
        // With a null set nothing is changed and the current mask is only read. Masks belong to a
        // thread, so the question must be asked inside run().
        pthread_sigmask(SIG_BLOCK, nullptr, &cur);
        blocked = sigismember(&cur, SIGTERM) && sigismember(&cur, SIGWINCH) && sigismember(&cur, SIGPIPE) &&
                  sigismember(&cur, SIGUSR2);
        return 0;
    }
};

TEST(Tthread, BodyRunsWithTheSignalsBlocked) {
    Tthread<signalProbe> t;
    t.start();
    t.join();
    EXPECT_TRUE(t.blocked);
}

TEST(Clock, MultiplierScalesMsClock) {
    gTimeMultiplier = 1;
    int64_t a = msClock();
    gTimeMultiplier = 10;
    int64_t b = msClock();
    gTimeMultiplier = 1;
    EXPECT_GE(b, a * 10);
    // The difference is in scaled units: below 1000 means that less than 100 ms of real time
    // passed between the two readings.
    EXPECT_LT(b - a * 10, 1000);
}

TEST(StopFlag, SetAndClear) {
    setStopFlag(true);
    EXPECT_TRUE(getStopFlag());
    setStopFlag(false);
    EXPECT_FALSE(getStopFlag());
}

// A waiter of the kind the wakers serve: blocks without a time-out until stop.
struct stopWaiter {
    Vantor_namespace::mutex m;
    conditionVariable c;
    std::atomic<bool> done{false};
    void waitForStop() {
        // The flag is tested under the mutex and tested again after every wake-up, so a wake-up
        // without a stop just leads back to waiting.
        stackLock sl(m);
        while (!getStopFlag()) c.wait(m);
        done = true;
    }
};

TEST(StopFlagWaker, SettingTheFlagWakesEveryLiveWaiter) {
    // Three wakers; the middle one goes before the stop, so the list must have let go of
    // it (ASan sees a use after free otherwise).
    stopWaiter first, gone, last;
    // The wakers are declared after the waiters and are therefore destroyed before the mutexes and
    // conditions they were given.
    auto w1 = std::make_unique<stopFlagWaker>(first.m, first.c);
    auto w2 = std::make_unique<stopFlagWaker>(gone.m, gone.c);
    auto w3 = std::make_unique<stopFlagWaker>(last.m, last.c);
    w2.reset();
    std::thread t1([&] { first.waitForStop(); });
    std::thread t3([&] { last.waitForStop(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(first.done);
    setStopFlag(false); // clearing wakes nobody
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(first.done);
    EXPECT_FALSE(last.done);
    const auto t0 = Clock::now();
    setStopFlag(true);
    // Polls for up to 5 seconds rather than joining at once, so a missed wake-up ends as a failed
    // check and not as a hanging test.
    for (int i = 0; i < 500 && !(first.done && last.done); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(first.done);
    EXPECT_TRUE(last.done);
    EXPECT_LT(elapsedMs(t0), 2000);
    if (!(first.done && last.done)) { // unblock the threads so that the test ends
        for (stopWaiter *w : {&first, &last}) {
            // Holding the waiter's mutex keeps the broadcast from falling between its test of the
            // flag and its wait. The flag is still set, so the woken loop ends.
            stackLock sl(w->m);
            w->c.broadcast();
        }
    }
    t1.join();
    t3.join();
    setStopFlag(false);
}

TEST(SelectSleep, SleepsTheGivenTime) {
    auto t0 = Clock::now();
    EXPECT_EQ(selectSleep(0, 20000), 0);
    EXPECT_GE(elapsedMs(t0), 19);
}

} // namespace
