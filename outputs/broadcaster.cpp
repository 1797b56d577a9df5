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
    m_broadcasters[b] = false;
    ++m_registeredCount;
}

void broadcastStallManager::unregisterBroadcaster(baseBroadcaster *b) {
    stackLock sl(m_lock);
    auto i = m_broadcasters.find(b);
    if (i == m_broadcasters.end()) throw std::logic_error(std::string("unregisterBroadcaster") + " broadcaster not registered");
    if (i->second) --m_stalledCount;
    m_broadcasters.erase(i);
    --m_registeredCount;
}

void broadcastStallManager::setStall(baseBroadcaster *b, bool stalled) {
    stackLock sl(m_lock);
    auto i = m_broadcasters.find(b);
    if (i == m_broadcasters.end()) throw std::logic_error(std::string("setStall") + " broadcaster not registered");
    if (i->second == stalled) return;
    i->second = stalled;
    m_stalledCount += stalled ? 1 : -1;
}

bool broadcastStallManager::clearWhileWaiting(baseBroadcaster *b) {
    stackLock sl(m_lock);
    auto i = m_broadcasters.find(b);
    if (i == m_broadcasters.end()) throw std::logic_error(std::string("clearWhileWaiting") + " broadcaster not registered");
    if (!i->second) throw std::logic_error(std::string("clearWhileWaiting") + " broadcaster is not marked as stalled");
    if (m_timedContent) return true;
    return m_stalledCount < m_registeredCount;
}

void broadcastStallManager::setTimedContent(bool timed) {
    stackLock sl(m_lock);
    if (timed != m_timedContent)
        ILOG(std::string("[BROADCASTSTALLMANAGER] timed content set to ") + (timed ? "TRUE" : "FALSE"));
    m_timedContent = timed;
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

// Clears the stalled mark however the wait ends.
class stallGuard {
public:
    explicit stallGuard(baseBroadcaster *b) : m_b(b) { gBroadcastStallManager->setStall(m_b, true); }
    ~stallGuard() {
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
};

// Lets the encoder fill the whole ring while its broadcaster is stalled, the bound put
// back however the wait ends: the ring, not the lead bound, is what a stalled output
// may hold (and what the stall manager decides to keep or throw away).
class fillLimitLift {
public:
    explicit fillLimitLift(lockedRingBuffer *ring) : m_ring(ring), m_limit(ring->fillLimit()) {
        m_ring->setFillLimit(m_ring->size());
    }
    ~fillLimitLift() { m_ring->setFillLimit(m_limit); }
    fillLimitLift(const fillLimitLift &) = delete;
    fillLimitLift &operator=(const fillLimitLift &) = delete;

private:
    lockedRingBuffer *m_ring;
    const uint32_t m_limit;
};

} // namespace

void waitForPrebuffer(baseBroadcaster *, int seconds, lockedRingBuffer *ring) {
    if (seconds <= 0) return;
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
    stallGuard guard(b);
    fillLimitLift lift(ring);
    for (int step = 1; step <= seconds; ++step) {
        if (!sleepOneStep()) break;
        if (gBroadcastStallManager->clearWhileWaiting(b)) ring->clear();
    }
}
