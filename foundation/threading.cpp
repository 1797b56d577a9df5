#include "foundation/threading.h"

#include <poll.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <memory>
#include <vector>

// ---------------------------------------------------------------------------------------
// Wake-ups of the multi-object wait
//
// A waitForMultipleObjects call that has to sleep makes one syncMultiWait (its own mutex,
// monotonic condition variable and change counter) and links it into the wait list of
// every object it waits on. An object that changes bumps the counter of every wait linked
// to it. The waiter reads the counter before each pass over its objects and sleeps only
// while it is unchanged, so a change that races with the pass is never lost.
//
// Mutexes do not keep lists: reading one after its unlock could touch a mutex another
// thread has destroyed meanwhile. Instead, while any wait holds a mutex in its list, every
// unlock of any mutex wakes all such waits (there are few: the main loop holds none).

struct syncMultiWait;

struct syncWaitLink {
    syncMultiWait *wait = nullptr;
    Win32SyncObject *object = nullptr;
    syncWaitLink *prev = nullptr;
    syncWaitLink *next = nullptr;
};

namespace {

// Guards every object's wait list and the list of waits that hold a mutex. Taken after an
// event's own lock, never before it; the wait's own lock is taken inside it.
pthread_mutex_t gWaitListLock = PTHREAD_MUTEX_INITIALIZER;
syncMultiWait *gMutexWaits = nullptr;     // waits with a mutex in their list
std::atomic<int> gMutexWaitCount{0};      // how many

void wakeMutexWaits();

timespec monotonicNow() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

timespec addMs(timespec t, long long ms) {
    t.tv_sec += static_cast<time_t>(ms / 1000);
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

bool before(const timespec &a, const timespec &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

} // namespace

timespec monotonicDeadline(int64_t ms) { return addMs(monotonicNow(), ms); }

struct syncMultiWait {
    pthread_mutex_t lock;
    pthread_cond_t changed;
    uint64_t changes = 0;        // under lock
    pthread_t owner;             // the waiting thread, which never wakes itself
    bool holdsMutex = false;
    syncMultiWait *prevMutexWait = nullptr;
    syncMultiWait *nextMutexWait = nullptr;
    std::vector<syncWaitLink> links;
    bool ready = false;

    syncMultiWait() : owner(pthread_self()) {
        pthread_condattr_t attr;
        if (pthread_condattr_init(&attr) != 0) return;
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        if (pthread_mutex_init(&lock, nullptr) != 0) {
            pthread_condattr_destroy(&attr);
            return;
        }
        if (pthread_cond_init(&changed, &attr) != 0) {
            pthread_mutex_destroy(&lock);
            pthread_condattr_destroy(&attr);
            return;
        }
        pthread_condattr_destroy(&attr);
        ready = true;
    }

    ~syncMultiWait() {
        if (!ready) return;
        leave();
        pthread_cond_destroy(&changed);
        pthread_mutex_destroy(&lock);
    }

    syncMultiWait(const syncMultiWait &) = delete;
    syncMultiWait &operator=(const syncMultiWait &) = delete;

    // Called with gWaitListLock held. A thread's own changes (the give-back of a failed
    // wait-for-all) wake nobody's wait but others'.
    void wake() {
        if (pthread_equal(owner, pthread_self())) return;
        pthread_mutex_lock(&lock);
        ++changes;
        pthread_cond_signal(&changed);
        pthread_mutex_unlock(&lock);
    }

    uint64_t changeCount() {
        pthread_mutex_lock(&lock);
        uint64_t c = changes;
        pthread_mutex_unlock(&lock);
        return c;
    }

    // Links this wait to the objects that tell of their changes. True when some object
    // has to be polled.
    bool enter(int count, Win32SyncObject **objects) {
        links.resize(static_cast<size_t>(count));
        bool polled = false;
        pthread_mutex_lock(&gWaitListLock);
        for (int i = 0; i < count; ++i) {
            Win32SyncObject *o = objects[i];
            switch (o->howItWakes()) {
            case Win32SyncObject::wakeKind::notifies: {
                syncWaitLink &l = links[static_cast<size_t>(i)];
                l.wait = this;
                l.object = o;
                l.next = o->m_waitList;
                if (l.next) l.next->prev = &l;
                o->m_waitList = &l;
                o->m_waiterCount.fetch_add(1);
                break;
            }
            case Win32SyncObject::wakeKind::anyUnlock:
                if (!holdsMutex) {
                    holdsMutex = true;
                    nextMutexWait = gMutexWaits;
                    if (nextMutexWait) nextMutexWait->prevMutexWait = this;
                    gMutexWaits = this;
                    gMutexWaitCount.fetch_add(1);
                }
                break;
            case Win32SyncObject::wakeKind::polled: polled = true; break;
            }
        }
        pthread_mutex_unlock(&gWaitListLock);
        return polled;
    }

    void leave() {
        pthread_mutex_lock(&gWaitListLock);
        for (syncWaitLink &l : links) {
            if (!l.object) continue;
            if (l.prev)
                l.prev->next = l.next;
            else
                l.object->m_waitList = l.next;
            if (l.next) l.next->prev = l.prev;
            l.object->m_waiterCount.fetch_sub(1);
            l.object = nullptr;
        }
        if (holdsMutex) {
            if (prevMutexWait)
                prevMutexWait->nextMutexWait = nextMutexWait;
            else
                gMutexWaits = nextMutexWait;
            if (nextMutexWait) nextMutexWait->prevMutexWait = prevMutexWait;
            gMutexWaitCount.fetch_sub(1);
            holdsMutex = false;
        }
        pthread_mutex_unlock(&gWaitListLock);
    }

    // Sleeps while the change count is still seen, at most until the deadline (null: no
    // limit). False when the deadline passed without a change.
    bool sleep(uint64_t seen, const timespec *deadline) {
        bool changedMeanwhile = true;
        pthread_mutex_lock(&lock);
        while (changes == seen) {
            int r = deadline ? pthread_cond_timedwait(&changed, &lock, deadline) : pthread_cond_wait(&changed, &lock);
            if (r == ETIMEDOUT) {
                changedMeanwhile = changes != seen;
                break;
            }
        }
        pthread_mutex_unlock(&lock);
        return changedMeanwhile;
    }
};

void Win32SyncObject::notifyWaiters() {
    if (m_waiterCount.load() == 0) return;
    pthread_mutex_lock(&gWaitListLock);
    for (syncWaitLink *l = m_waitList; l; l = l->next) l->wait->wake();
    pthread_mutex_unlock(&gWaitListLock);
}

namespace {
void wakeMutexWaits() {
    pthread_mutex_lock(&gWaitListLock);
    for (syncMultiWait *w = gMutexWaits; w; w = w->nextMutexWait) w->wake();
    pthread_mutex_unlock(&gWaitListLock);
}
} // namespace

namespace Vantor_namespace {

mutex::mutex() {
    if (pthread_mutex_init(&m_mutex, nullptr) != 0) throw std::runtime_error("Could not create mutex");
}

mutex::~mutex() { pthread_mutex_destroy(&m_mutex); }

void mutex::lock() {
    if (pthread_mutex_lock(&m_mutex) != 0) throw std::runtime_error("Could not lock mutex");
}

void mutex::unlock() {
    if (pthread_mutex_unlock(&m_mutex) != 0) throw std::runtime_error("Could not unlock mutex");
    // Only the process-wide count is read after the unlock: this mutex may be gone by
    // now. The fence pairs with the waiter's count increment before its try-lock, so
    // either its try-lock sees this unlock or this load sees its increment.
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not model fences; a read-modify-write orders the same way.
    if (gMutexWaitCount.fetch_add(0) != 0) wakeMutexWaits();
#else
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (gMutexWaitCount.load(std::memory_order_relaxed) != 0) wakeMutexWaits();
#endif
}

bool mutex::timedLock(int ms) {
    if (ms == -1) {
        lock();
        return true;
    }
    if (ms == 0) {
        int r = pthread_mutex_trylock(&m_mutex);
        if (r == 0) return true;
        if (r == EBUSY) return false;
        throw std::runtime_error("Could not trylock mutex");
    }
    if (ms < 0) return false;
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not know pthread_mutex_clocklock; its build takes the
    // wall-clock form of the same wait.
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const timespec deadline = addMs(now, ms);
    int r = pthread_mutex_timedlock(&m_mutex, &deadline);
#else
    const timespec deadline = addMs(monotonicNow(), ms);
    int r = pthread_mutex_clocklock(&m_mutex, CLOCK_MONOTONIC, &deadline);
#endif
    if (r == 0) return true;
    if (r == ETIMEDOUT) return false;
    throw std::runtime_error("Could not trylock mutex");
}

} // namespace Vantor_namespace

conditionVariable::conditionVariable() {
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) throw std::runtime_error("Could not create conditionVariable");
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    int r = pthread_cond_init(&m_cond, &attr);
    pthread_condattr_destroy(&attr);
    if (r != 0) throw std::runtime_error("Could not create conditionVariable");
}

conditionVariable::~conditionVariable() { pthread_cond_destroy(&m_cond); }

void conditionVariable::signal() {
    if (pthread_cond_signal(&m_cond) != 0) throw std::runtime_error("Could not signal condition variable");
}

void conditionVariable::broadcast() {
    if (pthread_cond_broadcast(&m_cond) != 0)
        throw std::runtime_error("Could not broadcast on condition variable");
}

void conditionVariable::wait(Vantor_namespace::mutex &m) {
    if (pthread_cond_wait(&m_cond, m.native()) != 0)
        throw std::runtime_error("Could not wait on condition variable");
}

bool conditionVariable::timedWait(Vantor_namespace::mutex &m, int ms) {
    // The deadline keeps the sub-second part of now, so a 500 ms wait lasts 500 ms.
    return waitUntil(m, addMs(monotonicNow(), ms < 0 ? 0 : ms));
}

bool conditionVariable::waitUntil(Vantor_namespace::mutex &m, const struct timespec &deadline) {
    int r = pthread_cond_timedwait(&m_cond, m.native(), &deadline);
    if (r == 0) return true;
    if (r == ETIMEDOUT) return false;
    throw std::runtime_error("timedWait error");
}

event::event(bool manualReset) : m_manualReset(manualReset) {}

void event::setEvent() {
    stackLock sl(m_mutex);
    m_signalled = true;
    m_cond.broadcast();
    // Under the lock: a waiter woken by the broadcast may destroy the event once it has
    // the lock back.
    notifyWaiters();
}

void event::resetEvent() {
    stackLock sl(m_mutex);
    m_signalled = false;
}

void event::wait() {
    stackLock sl(m_mutex);
    while (!m_signalled) m_cond.wait(m_mutex);
    if (!m_manualReset) m_signalled = false;
}

bool event::timedWait(int ms) {
    if (ms == -1) {
        wait();
        return true;
    }
    stackLock sl(m_mutex);
    if (ms == 0) {
        bool was = m_signalled;
        if (was && !m_manualReset) m_signalled = false;
        return was;
    }
    // One deadline for the whole wait: a wake-up that finds the signal taken by another
    // waiter (or a spurious one) waits only for the time that is left.
    const timespec deadline = addMs(monotonicNow(), ms < 0 ? 0 : ms);
    for (;;) {
        if (m_signalled) {
            if (!m_manualReset) m_signalled = false;
            return true;
        }
        if (!m_cond.waitUntil(m_mutex, deadline)) {
            // A signal that came with the deadline still counts.
            if (m_signalled) {
                if (!m_manualReset) m_signalled = false;
                return true;
            }
            return false;
        }
    }
}

void event::releaseObtained() {
    if (!m_manualReset) setEvent();
}

bool tryResetEvent(event &e) {
    try {
        e.resetEvent();
        return true;
    } catch (...) {
        return false;
    }
}

bool trySetEvent(event &e) {
    try {
        e.setEvent();
        return true;
    } catch (...) {
        return false;
    }
}

int waitForSingleObject(Win32SyncObject &obj, int ms) {
    try {
        return obj.timedWait(ms) ? 1 : 0;
    } catch (...) {
        return -1;
    }
}

int waitForMultipleObjects(int count, Win32SyncObject **objects, bool waitAll, int timeoutMs) {
    if (count < 0) count = 0;
    std::vector<bool> obtained;
    try {
        obtained.assign(static_cast<size_t>(count), false);
    } catch (...) {
        return -1;
    }
    if (timeoutMs != -1 && timeoutMs < 1) return 0;
    const bool forever = timeoutMs == -1;
    const timespec deadline = addMs(monotonicNow(), forever ? 0 : timeoutMs);

    auto giveBack = [&]() {
        for (int i = 0; i < count; ++i) {
            if (obtained[i]) {
                try {
                    objects[i]->releaseObtained();
                } catch (...) {
                }
                obtained[i] = false;
            }
        }
    };

    // One pass over the list: > 0 is the result, 0 means nothing (complete), -1 a throw.
    auto pass = [&]() -> int {
        int got = 0;
        for (int i = 0; i < count; ++i) {
            if (obtained[i]) continue;
            bool ok;
            try {
                ok = objects[i]->timedWait(0);
            } catch (...) {
                if (waitAll) giveBack();
                return -1;
            }
            if (!ok) continue;
            if (!waitAll) return i + 1;
            obtained[i] = true;
            ++got;
        }
        if (waitAll) {
            bool all = count > 0;
            for (int i = 0; i < count; ++i) all = all && obtained[i];
            if (all) return 1;
            // All or nothing: what this pass took goes back before the next one.
            if (got > 0) giveBack();
        }
        return 0;
    };

    // A handle set before the wait is taken without any bookkeeping.
    if (int r = pass(); r != 0) return r;

    std::unique_ptr<syncMultiWait> w;
    bool polled;
    try {
        w = std::make_unique<syncMultiWait>();
        if (!w->ready) return -1;
        polled = w->enter(count, objects);
    } catch (...) {
        return -1;
    }
    for (;;) {
        // Read before the pass: a change during the pass ends the sleep below at once.
        const uint64_t seen = w->changeCount();
        int r = pass();
        if (r != 0) return r;
        const timespec now = monotonicNow();
        if (!forever && !before(now, deadline)) return 0;
        if (polled) {
            const timespec step = addMs(now, 1);
            w->sleep(seen, forever || before(step, deadline) ? &step : &deadline);
        } else if (!w->sleep(seen, forever ? nullptr : &deadline)) {
            return 0;
        }
    }
}

void thread_CORE::startWith(void *(*entry)(void *), void *arg) {
    if (m_started) throw std::runtime_error("thread::start() - Already exists");
    if (pthread_create(&m_thread, nullptr, entry, arg) != 0)
        throw std::runtime_error("thread::start() - Could not start thread");
    m_started = true;
}

int thread_CORE::join() {
    if (!m_started) return 0;
    int r = pthread_join(m_thread, nullptr);
    m_started = false;
    return r;
}

int blockThreadSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGWINCH);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    return pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace {
std::atomic<bool> gStopFlag{false};

// The live stop-flag wakers. Lock order: this lock, then a waker's mutex.
pthread_mutex_t gStopWakersLock = PTHREAD_MUTEX_INITIALIZER;
stopFlagWaker *gStopWakers = nullptr;
} // namespace

bool getStopFlag() { return gStopFlag.load(); }

void setStopFlag(bool v) {
    gStopFlag.store(v);
    if (!v) return;
    pthread_mutex_lock(&gStopWakersLock);
    for (stopFlagWaker *w = gStopWakers; w; w = w->m_next) {
        // Under the waiter's mutex: a waiter that saw the flag clear is inside its wait
        // by the time this lock is ours.
        try {
            stackLock sl(w->m_mutex);
            w->m_cond.broadcast();
        } catch (...) {
            // A broken primitive must not keep the flag from the other waiters.
        }
    }
    pthread_mutex_unlock(&gStopWakersLock);
}

stopFlagWaker::stopFlagWaker(Vantor_namespace::mutex &m, conditionVariable &c) : m_mutex(m), m_cond(c) {
    pthread_mutex_lock(&gStopWakersLock);
    m_next = gStopWakers;
    if (m_next) m_next->m_prev = this;
    gStopWakers = this;
    pthread_mutex_unlock(&gStopWakersLock);
}

stopFlagWaker::~stopFlagWaker() {
    pthread_mutex_lock(&gStopWakersLock);
    if (m_prev) m_prev->m_next = m_next;
    else gStopWakers = m_next;
    if (m_next) m_next->m_prev = m_prev;
    pthread_mutex_unlock(&gStopWakersLock);
}

std::atomic<int64_t> gTimeMultiplier{1};

int64_t msClock() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000);
    // Wraps modulo 2^64 like the signed product it stands for, without overflow UB.
    return static_cast<int64_t>(ms * static_cast<uint64_t>(gTimeMultiplier.load()));
}

int selectSleep(int seconds, int microseconds) {
    long long us = static_cast<long long>(seconds) * 1000000LL + microseconds;
    if (us < 0) us = 0;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(us / 1000000LL);
    ts.tv_nsec = static_cast<long>(us % 1000000LL) * 1000L;
    return ppoll(nullptr, 0, &ts, nullptr);
}
