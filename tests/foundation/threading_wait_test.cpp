// The waits block until what they wait for happens: they wake promptly on a change made
// by another thread, sleep without spinning until their time-out, lose no wake-up when a
// change races with the start of a wait, and keep the list-order and consume rules when
// several threads wait on the same objects.
#include "foundation/message_queue.h"
#include "foundation/threading.h"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

double threadCpuMs() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void spinFor(unsigned n) {
    std::atomic<unsigned> left{n};
    while (left.load(std::memory_order_relaxed) > 0) left.fetch_sub(1, std::memory_order_relaxed);
}

// An object of the kind that does not tell of its changes: the multi-object wait has to
// poll it.
class flagObject : public Win32SyncObject {
public:
    std::atomic<bool> ready{false};
    void wait() override {
        while (!ready.exchange(false)) selectSleep(0, 1000);
    }
    bool timedWait(int) override { return ready.exchange(false); }
};

// What one case waits on, how another thread makes it obtainable, and how the wait is
// called. Every case is built fresh for each use.
struct waitSubject {
    std::vector<Win32SyncObject *> handles;
    std::function<void()> signal;  // from another thread
    std::function<void()> cleanUp; // on the waiting thread, after an obtained wait
    bool single = false;           // waitForSingleObject on handles[0]
    int expected = 1;
    std::vector<std::unique_ptr<Win32SyncObject>> owned;

    int waitFor(int ms) {
        if (single) return waitForSingleObject(*handles[0], ms);
        return waitForMultipleObjects(static_cast<int>(handles.size()), handles.data(), false, ms);
    }
};

struct subjectCase {
    const char *name;
    std::function<std::unique_ptr<waitSubject>()> make;
};

// The held mutex of the mutex case is locked by a helper thread, so that the waiting
// thread's try-lock fails until the helper unlocks it.
class heldMutex {
public:
    heldMutex() {
        event locked(true);
        m_holder = std::thread([this, &locked] {
            m_mutex.lock();
            locked.setEvent();
            m_release.wait();
            m_mutex.unlock();
        });
        locked.wait();
    }
    ~heldMutex() {
        m_release.setEvent();
        m_holder.join();
    }
    Vantor_namespace::mutex &mutex() { return m_mutex; }
    void release() { m_release.setEvent(); }

private:
    Vantor_namespace::mutex m_mutex;
    event m_release{true};
    std::thread m_holder;
};

std::vector<subjectCase> subjectCases() {
    return {
        {"auto-reset event among others",
         [] {
             auto s = std::make_unique<waitSubject>();
             auto *other = new event(true), *e = new event(false);
             s->owned.emplace_back(other);
             s->owned.emplace_back(e);
             s->handles = {other, e};
             s->signal = [e] { e->setEvent(); };
             s->expected = 2;
             return s;
         }},
        {"trySetEvent on a manual-reset event",
         [] {
             auto s = std::make_unique<waitSubject>();
             auto *e = new event(true);
             s->owned.emplace_back(e);
             s->handles = {e};
             s->signal = [e] { trySetEvent(*e); };
             return s;
         }},
        {"single wait on an event",
         [] {
             auto s = std::make_unique<waitSubject>();
             auto *e = new event(false);
             s->owned.emplace_back(e);
             s->handles = {e};
             s->signal = [e] { e->setEvent(); };
             s->single = true;
             return s;
         }},
        {"message queue push",
         [] {
             auto s = std::make_unique<waitSubject>();
             auto *stop = new event(true);
             auto *q = new mainMessageQueue;
             s->owned.emplace_back(stop);
             s->owned.emplace_back(q);
             s->handles = {stop, q};
             s->signal = [q] { q->push(serviceMessageCode::djServerRestart()); };
             s->cleanUp = [q] { EXPECT_EQ(q->pop().code(), serviceMessageCode::DJ_SERVER_RESTART); };
             s->expected = 2;
             return s;
         }},
        {"unlock of a held mutex",
         [] {
             auto s = std::make_unique<waitSubject>();
             auto held = std::make_shared<heldMutex>();
             auto *never = new event(false);
             s->owned.emplace_back(never);
             s->handles = {never, &held->mutex()};
             s->signal = [held] { held->release(); };
             s->cleanUp = [held] { held->mutex().unlock(); };
             s->expected = 2;
             return s;
         }},
        {"an object that is polled",
         [] {
             auto s = std::make_unique<waitSubject>();
             auto *f = new flagObject;
             s->owned.emplace_back(f);
             s->handles = {f};
             s->signal = [f] { f->ready = true; };
             return s;
         }},
    };
}

TEST(BlockingWait, ASetFromAnotherThreadEndsTheWaitWithinMilliseconds) {
    constexpr int rounds = 15;
    for (const subjectCase &c : subjectCases()) {
        SCOPED_TRACE(c.name);
        std::vector<double> latencies;
        for (int round = 0; round < rounds; ++round) {
            std::unique_ptr<waitSubject> s = c.make();
            std::atomic<int64_t> setAt{0};
            std::thread setter([&] {
                // Long enough for the waiter to be asleep when the change comes.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                setAt = Clock::now().time_since_epoch().count();
                s->signal();
            });
            int r = s->waitFor(5000);
            auto returned = Clock::now();
            setter.join();
            ASSERT_EQ(r, s->expected);
            if (s->cleanUp) s->cleanUp();
            latencies.push_back(
                std::chrono::duration<double, std::milli>(returned - Clock::time_point(Clock::duration(setAt.load())))
                    .count());
        }
        std::sort(latencies.begin(), latencies.end());
        // A lost wake-up would last the whole wait; the margin is for the scheduler of
        // a fully loaded machine (the suite runs in parallel).
        EXPECT_LT(latencies[rounds / 2], 50.0) << "median wake-up after the set, ms";
    }
}

TEST(BlockingWait, NothingSetTimesOutOnTimeWithoutSpinning) {
    // All cases wait their second side by side; each measures its own thread's CPU.
    struct outcome {
        int result = -2;
        double elapsedMs = 0, cpuMs = 0;
    };
    std::vector<subjectCase> cases = subjectCases();
    std::vector<std::unique_ptr<waitSubject>> subjects;
    for (const subjectCase &c : cases) subjects.push_back(c.make());
    std::vector<outcome> outcomes(cases.size());
    std::vector<std::thread> waiters;
    for (size_t i = 0; i < cases.size(); ++i)
        waiters.emplace_back([&, i] {
            double cpu0 = threadCpuMs();
            auto t0 = Clock::now();
            outcomes[i].result = subjects[i]->waitFor(1000);
            outcomes[i].elapsedMs = msSince(t0);
            outcomes[i].cpuMs = threadCpuMs() - cpu0;
        });
    for (auto &t : waiters) t.join();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(outcomes[i].result, 0);
        EXPECT_GE(outcomes[i].elapsedMs, 1000.0 - 1.0);
        // The wait itself ends within a millisecond of its deadline; the margin is
        // for the scheduler of a fully loaded machine (the suite runs in parallel).
        EXPECT_LE(outcomes[i].elapsedMs, 1000.0 + 100.0);
        // The polled object may cost its thousand polls; everything else sleeps.
        if (std::string(cases[i].name) != "an object that is polled") {
            EXPECT_LT(outcomes[i].cpuMs, 5.0);
        }
    }
}

TEST(BlockingWait, SleepingWaitIsNotWokenByChangesOfOtherObjects) {
    event mine(false), other(false);
    Win32SyncObject *h[1] = {&mine};
    double cpu = 0;
    std::thread waiter([&] {
        double cpu0 = threadCpuMs();
        EXPECT_EQ(waitForMultipleObjects(1, h, false, 300), 0);
        cpu = threadCpuMs() - cpu0;
    });
    auto t0 = Clock::now();
    while (msSince(t0) < 250) {
        other.setEvent();
        other.resetEvent();
    }
    waiter.join();
    EXPECT_LT(cpu, 5.0);
}

// The set/wait race: every set of the one thread must end exactly one wait of the other,
// whether it comes before the wait starts, while it registers, or while it sleeps.
TEST(BlockingWait, NoWakeUpIsLostWhenSetAndWaitRace) {
    constexpr int rounds = 100000;
    event ping(false), pong(false);
    Win32SyncObject *pingList[1] = {&ping};
    Win32SyncObject *pongList[1] = {&pong};
    std::atomic<int> lost{0};
    std::thread other([&] {
        for (int i = 0; i < rounds; ++i) {
            if (waitForMultipleObjects(1, pingList, false, 10000) != 1) {
                ++lost;
                break;
            }
            pong.setEvent();
        }
    });
    std::minstd_rand jitter(11);
    for (int i = 0; i < rounds && lost == 0; ++i) {
        // A few rounds spin a little first, so the set falls at different points of the
        // other thread's way into its wait.
        spinFor(jitter() % 64);
        ping.setEvent();
        if (waitForMultipleObjects(1, pongList, false, 10000) != 1) {
            ++lost;
            ping.setEvent(); // lets the other thread finish
            break;
        }
    }
    other.join();
    EXPECT_EQ(lost.load(), 0);
    EXPECT_FALSE(ping.timedWait(0));
    EXPECT_FALSE(pong.timedWait(0));
}

// The same race for a mutex in the list: its unlock must wake the wait.
TEST(BlockingWait, NoWakeUpIsLostWhenUnlockAndWaitRace) {
    constexpr int rounds = 20000;
    Vantor_namespace::mutex mx;
    event go(false), done(false);
    Win32SyncObject *list[2] = {&done, &mx}; // done is never set while the waiter waits
    event obtained(false);
    std::atomic<int> lost{0};
    std::thread waiter([&] {
        for (int i = 0; i < rounds; ++i) {
            go.wait();
            if (waitForMultipleObjects(2, list, false, 10000) != 2) {
                ++lost;
                obtained.setEvent();
                return;
            }
            mx.unlock();
            obtained.setEvent();
        }
    });
    std::minstd_rand jitter(7);
    for (int i = 0; i < rounds && lost == 0; ++i) {
        mx.lock();
        go.setEvent();
        spinFor(jitter() % 256);
        mx.unlock();
        if (waitForSingleObject(obtained, 20000) != 1) {
            ++lost;
            break;
        }
    }
    if (lost) go.setEvent();
    waiter.join();
    EXPECT_EQ(lost.load(), 0);
}

// Many threads start their waits at once on objects set before: the lowest index goes
// to exactly one of them, the next to exactly one other, and the manual-reset object
// (which stays set) to all the rest.
TEST(BlockingWait, ListOrderAndConsumeRulesHoldUnderContention) {
    constexpr int threads = 8;
    for (int repeat = 0; repeat < 20; ++repeat) {
        event a(false), b(false), m(true), start(true);
        a.setEvent();
        b.setEvent();
        m.setEvent();
        Win32SyncObject *h[3] = {&a, &b, &m};
        std::vector<int> results(threads, -2);
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; ++t)
            ts.emplace_back([&, t] {
                start.wait();
                results[t] = waitForMultipleObjects(3, h, false, 1000);
            });
        start.setEvent();
        for (auto &t : ts) t.join();
        std::map<int, int> counts;
        for (int r : results) ++counts[r];
        EXPECT_EQ(counts, (std::map<int, int>{{1, 1}, {2, 1}, {3, threads - 2}})) << "repeat " << repeat;
        EXPECT_FALSE(a.timedWait(0));
        EXPECT_FALSE(b.timedWait(0));
        EXPECT_TRUE(m.timedWait(0));
    }
}

TEST(BlockingWait, WaitAllUnderContentionTakesTheSignalOnceAndGivesNothingAway) {
    constexpr int threads = 6;
    event a(false), m(true), start(true);
    a.setEvent();
    m.setEvent();
    Win32SyncObject *h[2] = {&a, &m};
    std::vector<int> results(threads, -2);
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&, t] {
            start.wait();
            results[t] = waitForMultipleObjects(2, h, true, 100);
        });
    start.setEvent();
    for (auto &t : ts) t.join();
    EXPECT_EQ(std::count(results.begin(), results.end(), 1), 1);
    EXPECT_EQ(std::count(results.begin(), results.end(), 0), threads - 1);
    EXPECT_FALSE(a.timedWait(0));
    EXPECT_TRUE(m.timedWait(0));
}

// Sleeping waiters, one signal at a time: each set of the automatic-reset event ends the
// wait of exactly one of them, and none of them misses one.
TEST(BlockingWait, EachSignalWakesExactlyOneOfManySleepingWaiters) {
    constexpr int threads = 4, signals = 3000;
    event stop(true), work(false), ack(false);
    Win32SyncObject *h[2] = {&stop, &work};
    std::atomic<int> taken{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&] {
            for (;;) {
                int r = waitForMultipleObjects(2, h, false, 10000);
                if (r != 2) return;
                ++taken;
                ack.setEvent();
            }
        });
    int acked = 0;
    for (int i = 0; i < signals; ++i) {
        work.setEvent();
        if (waitForSingleObject(ack, 10000) != 1) break;
        ++acked;
    }
    stop.setEvent();
    for (auto &t : ts) t.join();
    EXPECT_EQ(acked, signals);
    EXPECT_EQ(taken.load(), signals);
}

TEST(BlockingWait, EventTimedWaitKeepsOneDeadlineThroughWakeUpsThatFindNothing) {
    // Another thread sets and at once resets the event every few milliseconds: the
    // waiter is woken each time and mostly finds the signal gone again. Whatever it
    // finds, its wait ends by its own deadline and not a full time-out after the last
    // wake-up.
    event e(false);
    std::atomic<bool> stop{false};
    std::thread flicker([&] {
        while (!stop) {
            e.setEvent();
            e.resetEvent();
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    auto t0 = Clock::now();
    e.timedWait(100);
    double took = msSince(t0);
    stop = true;
    flicker.join();
    EXPECT_LT(took, 300.0);
}

} // namespace
