#include "foundation/threading.h"

#include <poll.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <vector>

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
    int attempts = ms / 100;
    if (attempts < 1) return false;
    for (int failed = 0;;) {
        int r = pthread_mutex_trylock(&m_mutex);
        if (r == 0) return true;
        selectSleep(0, 100000);
        if (r != EBUSY) throw std::runtime_error("Could not trylock mutex");
        if (++failed >= attempts) return false;
    }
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
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    if (ms < 0) ms = 0;
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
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
    for (;;) {
        if (m_signalled) {
            if (!m_manualReset) m_signalled = false;
            return true;
        }
        if (!m_cond.timedWait(m_mutex, ms)) {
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
    std::vector<bool> obtained;
    try {
        obtained.assign(count > 0 ? count : 0, false);
    } catch (...) {
        return -1;
    }
    if (timeoutMs != -1 && timeoutMs < 1) return 0;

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

    for (long pass = 0;;) {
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
            bool all = true;
            for (int i = 0; i < count; ++i) all = all && obtained[i];
            if (all && count > 0) return 1;
            // All or nothing: what this pass took goes back before the next one.
            if (got > 0) giveBack();
        }
        selectSleep(0, 1000);
        ++pass;
        if (timeoutMs == -1 || timeoutMs > pass) continue;
        return 0;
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
}

bool getStopFlag() { return gStopFlag.load(); }
void setStopFlag(bool v) { gStopFlag.store(v); }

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
