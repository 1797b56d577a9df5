/*
 * Keeps each broadcaster's status, byte count and streaming flag under locks, and switches encoder
 * rings in and out of drop mode through one shared manager. Stalls reach setStall from two sides:
 * stallState, for a connection that is missing or held, and stallGuard, for the length of
 * waitWhileStalled. Whether dropping is allowed depends on counts over all registered broadcasters
 * and on timed content, so one broadcaster's change can flip the rings of others, and each such
 * change ends in updateDropsLocked.
 */
#include "outputs/broadcaster.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "foundation/logger.h"
#include "outputs/stream_pacing.h"

broadcastStallManager *gBroadcastStallManager = nullptr;
std::atomic<int> gBroadcasterWaitStepMs{1000};

baseBroadcaster::baseBroadcaster() {
    if (!gBroadcastStallManager) throw std::logic_error("baseBroadcaster no broadcast stall manager");
    // The derived class is not built yet at this point; the manager uses the pointer as a map key
    // and calls nothing through it.
    gBroadcastStallManager->registerBroadcaster(this);
}

baseBroadcaster::~baseBroadcaster() {
    // A manager already gone (or a broadcaster it never knew) must not turn the end of
    // a broadcaster into a crash.
    try {
        if (gBroadcastStallManager) gBroadcastStallManager->unregisterBroadcaster(this);
    } catch (const std::exception &e) {
        ELOG(e.what());
    }
}

uniString::utf8 baseBroadcaster::status() const {
    stackLock sl(m_lock);
    return m_status;
}

void baseBroadcaster::setStatus(const uniString::utf8 &text) {
    stackLock sl(m_lock);
    m_status = text;
}

uint64_t baseBroadcaster::bytesSent() const {
    stackLock sl(m_lock);
    return m_bytesSent;
}

void baseBroadcaster::addBytesSent(uint64_t n) {
    stackLock sl(m_lock);
    m_bytesSent += n;
}

bool baseBroadcaster::streaming() const {
    stackLock sl(m_streamingLock);
    return m_streaming;
}

bool baseBroadcaster::waitUntilStreaming(int ms) const {
    // Fixed once before the loop, so wakes that find no change do not lengthen the total wait. A
    // negative ms never uses it.
    const timespec deadline = monotonicDeadline(ms > 0 ? ms : 0);
    stackLock sl(m_streamingLock);
    for (;;) {
        if (m_streaming) return true;
        // Under the lock: a stop set after this test wakes the wait below.
        if (getStopFlag() || ms == 0) return false;
        if (ms < 0) {
            m_streamingChanged.wait(m_streamingLock);
        } else if (!m_streamingChanged.waitUntil(m_streamingLock, deadline)) {
            // The lock is held again after the timeout, so a stream that began right at the
            // deadline still counts.
            return m_streaming;
        }
    }
}

void baseBroadcaster::setStreaming(bool on) {
    {
        stackLock sl(m_streamingLock);
        if (m_streaming == on) return;
        m_streaming = on;
    }
    m_streamingChanged.broadcast();
}

void baseBroadcaster::relaySpecialFile(FILE *, const uniString::utf8 &, int) {
    throw std::runtime_error("Internal error. " + protocolName().hideAsString() +
                             " does not support special file relays");
}

void baseBroadcaster::clearSpecialFile(int) {
    throw std::runtime_error("Internal error. " + protocolName().hideAsString() +
                             " does not support special file relays");
}

void broadcastStallManager::registerBroadcaster(baseBroadcaster *b) {
    stackLock sl(m_lock);
    if (m_broadcasters.count(b)) throw std::logic_error(std::string("registerBroadcaster") + " broadcaster already registered");
    m_broadcasters[b] = entry();
    ++m_registeredCount;
    updateDropsLocked();
}

void broadcastStallManager::unregisterBroadcaster(baseBroadcaster *b) {
    stackLock sl(m_lock);
    auto i = m_broadcasters.find(b);
    if (i == m_broadcasters.end()) throw std::logic_error(std::string("unregisterBroadcaster") + " broadcaster not registered");
    if (i->second.stalled) --m_stalledCount;
    // Must come before the erase: the entry holds the manager's pointer to the ring, which would
    // otherwise stay in drop mode.
    stopDropping(i->second);
    m_broadcasters.erase(i);
    --m_registeredCount;
    updateDropsLocked();
}

void broadcastStallManager::setStall(baseBroadcaster *b, bool stalled, lockedRingBuffer *ring) {
    stackLock sl(m_lock);
    auto i = m_broadcasters.find(b);
    if (i == m_broadcasters.end()) throw std::logic_error(std::string("setStall") + " broadcaster not registered");
    entry &e = i->second;
    // A different ring replaces the old one only after that has left drop mode. A null ring keeps
    // the one already noted.
    if (stalled && ring && ring != e.ring) {
        stopDropping(e);
        e.ring = ring;
    }
    if (e.stalled == stalled) {
        // The mark is unchanged, but a ring supplied just now may still need drop mode.
        updateDropsLocked();
        return;
    }
    e.stalled = stalled;
    m_stalledCount += stalled ? 1 : -1;
    if (!stalled) {
        stopDropping(e);
        e.ring = nullptr;
    }
    // Other rings may change too: with two registered and one stalled, 1 < 2 lets that one drop;
    // when the second stalls, 2 < 2 fails and the first stops dropping.
    updateDropsLocked();
}

bool broadcastStallManager::isStalled(baseBroadcaster *b) const {
    stackLock sl(m_lock);
    auto i = m_broadcasters.find(b);
    return i != m_broadcasters.end() && i->second.stalled;
}

bool broadcastStallManager::clearWhileWaiting(baseBroadcaster *b) {
    stackLock sl(m_lock);
    auto i = m_broadcasters.find(b);
    if (i == m_broadcasters.end()) throw std::logic_error(std::string("clearWhileWaiting") + " broadcaster not registered");
    if (!i->second.stalled) throw std::logic_error(std::string("clearWhileWaiting") + " broadcaster is not marked as stalled");
    if (m_timedContent) return true;
    return m_stalledCount < m_registeredCount;
}

void broadcastStallManager::setTimedContent(bool timed) {
    stackLock sl(m_lock);
    if (timed != m_timedContent)
        ILOG(std::string("[BROADCASTSTALLMANAGER] timed content set to ") + (timed ? "TRUE" : "FALSE"));
    m_timedContent = timed;
    updateDropsLocked();
}

void broadcastStallManager::stopDropping(entry &e) {
    if (e.dropping && e.ring) e.ring->setDropOldest(false);
    e.dropping = false;
}

void broadcastStallManager::updateDropsLocked() {
    // The same answer as clearWhileWaiting gives every stalled broadcaster.
    const bool allowed = m_timedContent || m_stalledCount < m_registeredCount;
    for (auto &b : m_broadcasters) {
        entry &e = b.second;
        const bool drop = e.stalled && e.ring && allowed;
        if (drop == e.dropping) continue;
        // The ring is not null here: drop requires one, and an entry that is dropping keeps its
        // ring until stopDropping has cleared the flag.
        e.ring->setDropOldest(drop);
        e.dropping = drop;
    }
}

int broadcastStallManager::registeredCount() const {
    stackLock sl(m_lock);
    return m_registeredCount;
}

int broadcastStallManager::stalledCount() const {
    stackLock sl(m_lock);
    return m_stalledCount;
}

namespace {

// One step of a stalled wait; false when the stop flag ended it.
bool sleepOneStep() { return sleepUnlessStopped(gBroadcasterWaitStepMs.load()); }

// Marks b stalled for the wait, unless it is already (its broadcaster's own mark, which
// the wait then leaves as it is), and takes its own mark back however the wait ends.
class stallGuard {
public:
    // The earlier mark has to be read before the body sets it, or a stall that was already there
    // would look like the guard's own and be cleared at the end.
    stallGuard(baseBroadcaster *b, lockedRingBuffer *ring) : m_b(b), m_mine(!gBroadcastStallManager->isStalled(b)) {
        gBroadcastStallManager->setStall(m_b, true, ring);
    }
    ~stallGuard() {
        if (!m_mine) return;
        // setStall throws for an unregistered broadcaster, and an exception leaving a destructor
        // would end the program.
        try {
            gBroadcastStallManager->setStall(m_b, false);
        } catch (const std::exception &e) {
            ELOG(e.what());
        }
    }
    stallGuard(const stallGuard &) = delete;
    stallGuard &operator=(const stallGuard &) = delete;

private:
    baseBroadcaster *m_b;
    const bool m_mine;
};

} // namespace

void waitForPrebuffer(baseBroadcaster *, int seconds, lockedRingBuffer *ring) {
    if (seconds <= 0) return;
    // Widened before multiplying so that large values do not overflow an int; 5 seconds at a step
    // of 1000 give an end 5000 ms from now.
    const int64_t end = monotonicMs() + static_cast<int64_t>(seconds) * gBroadcasterWaitStepMs.load();
    // Woken by the encoder's write that fills the ring to its limit, or its wait for
    // room once its next block would pass it; another thread's wakeReader (a title for
    // a Vesper broadcaster) only lets it look again.
    for (;;) {
        if (getStopFlag()) return;
        const int64_t left = end - monotonicMs();
        if (left <= 0) return;
        if (ring->waitUntilFull(static_cast<int>(std::min<int64_t>(left, INT32_MAX)))) return;
    }
}

void waitWhileStalled(baseBroadcaster *b, int seconds, lockedRingBuffer *ring) {
    stallGuard guard(b, ring);
    for (int step = 1; step <= seconds; ++step) {
        if (!sleepOneStep()) break;
        // Needs the guard's mark, since clearWhileWaiting throws for a broadcaster that is not
        // stalled.
        if (gBroadcastStallManager->clearWhileWaiting(b)) ring->clear();
    }
}

void stallState::set(bool stalled) {
    if (stalled == m_stalled) return;
    // The manager goes first: if it throws, m_stalled keeps its old value and the next call tries
    // again.
    gBroadcastStallManager->setStall(m_b, stalled, m_ring);
    m_stalled = stalled;
}

void stallState::notStreaming() {
    // Forgets any running hold, so the next connection gets the whole grace period.
    m_heldSince = -1;
    set(true);
}

bool stallState::streaming(bool held, int64_t now) {
    // -1 means not held; the first held call notes the time and later ones keep it. Held since
    // 1000, the output is not stalled at 1499 (499 ms) but is at 1500.
    if (!held) m_heldSince = -1;
    else if (m_heldSince < 0) m_heldSince = now;
    const bool stall = held && now - m_heldSince >= kHeldGraceMs;
    // Worked out before set overwrites m_stalled. The first unheld call after notStreaming
    // therefore returns true as well.
    const bool resumed = m_stalled && !stall;
    set(stall);
    return resumed;
}

void stallState::release() {
    m_heldSince = -1;
    try {
        set(false);
    } catch (const std::exception &e) {
        ELOG(e.what());
    }
}
