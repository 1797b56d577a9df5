#include "outputs/broadcaster.h"

#include <stdexcept>

#include "foundation/logger.h"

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

void sleepOneStep() {
    const int ms = gBroadcasterWaitStepMs.load();
    selectSleep(ms / 1000, (ms % 1000) * 1000);
}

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

} // namespace

void waitForPrebuffer(baseBroadcaster *, int seconds, lockedRingBuffer *ring) {
    for (int step = 1; step <= seconds; ++step) {
        if (getStopFlag()) return;
        sleepOneStep();
        if (ring->lockedFill() >= ring->size() / 2) return;
    }
}

void waitWhileStalled(baseBroadcaster *b, int seconds, lockedRingBuffer *ring) {
    stallGuard guard(b);
    for (int step = 1; step <= seconds; ++step) {
        if (getStopFlag()) break;
        sleepOneStep();
        if (gBroadcastStallManager->clearWhileWaiting(b)) ring->clear();
    }
}
