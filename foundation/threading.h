// Threads, locks, events and the multi-object wait that every component shares.
//
// Failures of the underlying POSIX calls become std::runtime_error with fixed texts;
// the wait helpers (waitForSingleObject, waitForMultipleObjects, trySetEvent,
// tryResetEvent) never throw and report failure through their result.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>

struct syncWaitLink;
struct syncMultiWait;

// Everything the main loop can wait on.
class Win32SyncObject {
public:
    Win32SyncObject() = default;
    Win32SyncObject(const Win32SyncObject &) = delete;
    Win32SyncObject &operator=(const Win32SyncObject &) = delete;

    virtual void wait() = 0;
    // Wait at most ms milliseconds; true when the object was obtained or signalled.
    // -1 waits without limit; 0 only polls.
    virtual bool timedWait(int ms) = 0;
    virtual ~Win32SyncObject() = default;

    // Gives back what a successful poll took (a mutex is unlocked, an automatic-reset
    // event is signalled again). Used when a wait-for-all pass does not complete.
    virtual void releaseObtained() {}

    // How a multi-object wait learns that the object may have become obtainable.
    enum class wakeKind {
        polled,     // it does not tell: the wait polls it every millisecond
        notifies,   // it calls notifyWaiters whenever it may have become obtainable
        anyUnlock,  // a mutex: every unlock of any mutex wakes the waits that hold one
    };
    virtual wakeKind howItWakes() const { return wakeKind::polled; }

protected:
    // Wakes every multi-object wait that has this object in its list. Call it after the
    // change, while the object cannot yet be destroyed (under its own lock).
    void notifyWaiters();

private:
    friend struct syncMultiWait;
    std::atomic<int> m_waiterCount{0}; // links in m_waitList
    syncWaitLink *m_waitList = nullptr; // guarded by the process-wide wait-list lock
};

namespace Vantor_namespace {

// Not recursive: a thread must never lock a mutex it already holds.
class mutex : public Win32SyncObject {
public:
    mutex();
    ~mutex() override;
    mutex(const mutex &) = delete;
    mutex &operator=(const mutex &) = delete;

    void lock();
    void unlock();
    // -1: lock. 0: one try. Otherwise waits at most ms milliseconds on the monotonic
    // clock; a negative time other than -1 gives false at once.
    bool timedLock(int ms);

    void wait() override { lock(); }
    bool timedWait(int ms) override { return timedLock(ms); }
    void releaseObtained() override { unlock(); }
    wakeKind howItWakes() const override { return wakeKind::anyUnlock; }

    pthread_mutex_t *native() { return &m_mutex; }

private:
    pthread_mutex_t m_mutex;
};

} // namespace Vantor_namespace

// Scope lock: locks on construction, unlocks on destruction.
class stackLock {
public:
    explicit stackLock(Vantor_namespace::mutex &m) : m_mutex(&m) { m_mutex->lock(); }
    explicit stackLock(Vantor_namespace::mutex *m) : m_mutex(m) { m_mutex->lock(); }
    ~stackLock() { m_mutex->unlock(); }
    stackLock(const stackLock &) = delete;
    stackLock &operator=(const stackLock &) = delete;

private:
    Vantor_namespace::mutex *m_mutex;
};

// A condition variable on the monotonic clock, used with a mutex the caller holds.
class conditionVariable {
public:
    conditionVariable();
    ~conditionVariable();
    conditionVariable(const conditionVariable &) = delete;
    conditionVariable &operator=(const conditionVariable &) = delete;

    void signal();
    void broadcast();
    void wait(Vantor_namespace::mutex &m);
    // true when woken, false when ms milliseconds passed.
    bool timedWait(Vantor_namespace::mutex &m, int ms);
    // The same with an absolute deadline on CLOCK_MONOTONIC (see monotonicDeadline).
    bool waitUntil(Vantor_namespace::mutex &m, const struct timespec &deadline);

private:
    pthread_cond_t m_cond;
};

// The CLOCK_MONOTONIC time ms milliseconds from now: the deadline of a wait of that
// length, so that wake-ups on the way do not stretch it.
struct timespec monotonicDeadline(int64_t ms);

class event : public Win32SyncObject {
public:
    explicit event(bool manualReset);
    ~event() override = default;

    void setEvent();
    void resetEvent();
    void wait() override;
    bool timedWait(int ms) override;
    void releaseObtained() override;
    wakeKind howItWakes() const override { return wakeKind::notifies; }

    bool manualReset() const { return m_manualReset; }

private:
    const bool m_manualReset;
    bool m_signalled = false;
    Vantor_namespace::mutex m_mutex;
    conditionVariable m_cond;
};

bool tryResetEvent(event &e);
bool trySetEvent(event &e);

// 1 when obtained, 0 on time-out, -1 when the object threw.
int waitForSingleObject(Win32SyncObject &obj, int ms);

// Waits for one of the objects (waitAll false) or all of them (waitAll true). Returns 0
// on time-out, i + 1 for the first signalled object without waitAll (in one pass over
// the list the lowest index wins, and only that object is consumed), 1 when all were
// obtained with waitAll, -1 on an exception. A time-out below 1 other than -1 returns 0
// without looking; -1 waits for ever. The time-out is measured on CLOCK_MONOTONIC from
// the start of the wait. Between passes the thread sleeps until one of its objects
// changes: events and queues wake it when set, mutexes when unlocked; other objects are
// polled every millisecond. With waitAll, what one pass obtained is given back when it
// does not complete, so a failed wait-for-all leaves every object as it found it.
int waitForMultipleObjects(int count, Win32SyncObject **objects, bool waitAll, int timeoutMs);

// Thread bookkeeping: the started flag and the POSIX handle.
class thread_CORE {
public:
    thread_CORE() = default;
    ~thread_CORE() { join(); }
    thread_CORE(const thread_CORE &) = delete;
    thread_CORE &operator=(const thread_CORE &) = delete;

    // Waits for the thread to end, clears the started flag; returns pthread_join's
    // result (0 at once when never started).
    int join();
    bool started() const { return m_started; }

    // Starts entry(arg) on a new joinable thread. The entry must block the signal set
    // (blockThreadSignals) before it runs anything else.
    void startWith(void *(*entry)(void *), void *arg);

private:
    bool m_started = false;
    pthread_t m_thread{};
};

// Interface of thread bodies that are virtual functions.
class vthread_stub {
public:
    virtual int run() = 0;
    virtual ~vthread_stub() = default;
};

int blockThreadSignals();

// Runs the worker part X (its int run()) on its own thread. Destroying a started
// object joins the thread before the worker part goes.
//
// A class deriving from Tthread<vthread_stub> must stop and join() in its own
// destructor: its members and its run() are gone before this destructor runs.
template <class X>
class Tthread : public X, public thread_CORE {
public:
    using X::X;
    ~Tthread() { join(); }

    // Throws "thread::start() - Already exists" when running,
    // "thread::start() - Could not start thread" when the thread cannot be made.
    void start() { startWith(&Tthread::entry, this); }

private:
    static void *entry(void *self) {
        blockThreadSignals();
        int r = static_cast<Tthread *>(self)->run();
        return reinterpret_cast<void *>(static_cast<intptr_t>(r));
    }
};

// The global stop flag, polled by every long-running loop.
bool getStopFlag();
// Setting it to true also wakes every live stopFlagWaker's condition variable.
void setStopFlag(bool v);

// Lets a wait on a condition variable that also ends at stop block without a time-out:
// while this object lives, setting the stop flag locks the mutex and broadcasts the
// condition variable. The waiter checks getStopFlag() under the mutex before each wait,
// so the wake-up cannot be missed. Make it after, and destroy it before, the mutex and
// the condition variable; never destroy it while holding that mutex.
class stopFlagWaker {
public:
    stopFlagWaker(Vantor_namespace::mutex &m, conditionVariable &c);
    ~stopFlagWaker();
    stopFlagWaker(const stopFlagWaker &) = delete;
    stopFlagWaker &operator=(const stopFlagWaker &) = delete;

private:
    friend void setStopFlag(bool v);
    Vantor_namespace::mutex &m_mutex;
    conditionVariable &m_cond;
    stopFlagWaker *m_prev = nullptr; // the list is guarded by the wakers' own lock
    stopFlagWaker *m_next = nullptr;
};

// The time multiplier of msClock: 1 at start, set by the application service per run.
extern std::atomic<int64_t> gTimeMultiplier;

// Milliseconds, times gTimeMultiplier, for pacing. Measured on the monotonic clock so
// that setting the wall clock does not disturb the pacing of streams.
int64_t msClock();

// Sleeps by a poll with no descriptors; returns the poll's result (0 after the time).
int selectSleep(int seconds, int microseconds);
