// What every broadcaster shares: its status text and byte counter (read by the admin
// API), the special-file operations only Vesper 2.1 broadcasters honour, and the stall
// manager that decides whether a broadcaster without a server may throw its encoder's
// buffered audio away.
//
// A broadcaster registers with gBroadcastStallManager in its constructor and leaves it
// in its destructor, so the manager must exist for the whole life of every
// broadcaster: the application service creates it before the endpoints start and
// deletes it after they are gone.
//
// Between connections a broadcaster waits in two steps: waitWhileStalled for most of
// the pause (marked stalled, emptying its ring once a step when that is allowed, the
// encoder free to fill the whole ring meanwhile), then waitForPrebuffer for the last
// seconds, until its ring holds the lead bound again (its fill limit).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "foundation/buffers.h"
#include "foundation/threading.h"
#include "foundation/unicode.h"

class baseBroadcaster {
public:
    // Registers with gBroadcastStallManager; std::logic_error when there is none.
    baseBroadcaster();
    virtual ~baseBroadcaster();
    baseBroadcaster(const baseBroadcaster &) = delete;
    baseBroadcaster &operator=(const baseBroadcaster &) = delete;

    uniString::utf8 status() const;
    void setStatus(const uniString::utf8 &text);
    uint64_t bytesSent() const;
    void addBytesSent(uint64_t n);

    virtual uniString::utf8 protocolName() const = 0;

    // Hands an intro (fileType 1) or backup (fileType 0) file, in its encoded form, to
    // the broadcaster for upload (it then owns the open file and the file on disk), or
    // asks the server to forget one. Broadcasters whose protocol has no special files
    // refuse with std::runtime_error "Internal error. " + protocolName() + " does not
    // support special file relays", and the file stays the caller's.
    virtual void relaySpecialFile(FILE *file, const uniString::utf8 &fileName, int fileType);
    virtual void clearSpecialFile(int fileType);

private:
    mutable Vantor_namespace::mutex m_lock;
    uint64_t m_bytesSent = 0;
    uniString::utf8 m_status;
};

// One per run. Every operation holds the manager's lock throughout; misuse is a
// std::logic_error whose text is the operation's name and the reason.
class broadcastStallManager {
public:
    broadcastStallManager() = default;
    broadcastStallManager(const broadcastStallManager &) = delete;
    broadcastStallManager &operator=(const broadcastStallManager &) = delete;

    void registerBroadcaster(baseBroadcaster *b);
    // A broadcaster that leaves while stalled takes its mark with it, so the stalled
    // count always equals the number of set marks.
    void unregisterBroadcaster(baseBroadcaster *b);
    void setStall(baseBroadcaster *b, bool stalled);
    // May the stalled broadcaster b empty its ring now: always while timed content (a
    // DJ, the sound card, a relay) is on air; with a playlist on air only while some
    // registered broadcaster is not stalled, so that the playlist's audio is not thrown
    // away while no listener anywhere can hear it.
    bool clearWhileWaiting(baseBroadcaster *b);
    // Logs "[BROADCASTSTALLMANAGER] timed content set to TRUE" (or FALSE) on a change.
    void setTimedContent(bool timed);

    int registeredCount() const;
    int stalledCount() const;

private:
    mutable Vantor_namespace::mutex m_lock;
    std::map<baseBroadcaster *, bool> m_broadcasters;
    bool m_timedContent = false;
    int m_registeredCount = 0;
    int m_stalledCount = 0;
};

extern broadcastStallManager *gBroadcastStallManager;

// The length of one step of the two waits below, in milliseconds: one second. Only
// tests shorten it, so that reconnections take moments.
extern std::atomic<int> gBroadcasterWaitStepMs;

// Up to `seconds` steps, returning as soon as the ring is as full as its fill limit
// lets the encoder make it (woken when it is), or when the stop flag is set. 0 or fewer
// seconds: at once.
void waitForPrebuffer(baseBroadcaster *b, int seconds, lockedRingBuffer *ring);
// Marks b stalled for `seconds` steps (only the stop flag ends them early), emptying
// the ring after each step that clearWhileWaiting allows, and lifts the ring's fill
// limit for that long. b is unstalled and the limit put back however the wait ends, an
// exception included.
void waitWhileStalled(baseBroadcaster *b, int seconds, lockedRingBuffer *ring);
