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
// Only outputs that are sending set the pace. A broadcaster is stalled whenever it has
// no streaming connection (connecting, logging in, negotiating, waiting between
// attempts) and whenever a streaming one is held (a send the socket does not take, a
// reply awaited) for longer than a short grace (stallState). A stalled output never
// holds its encoder, and so never the PCM hub or the decode thread, while the stall
// manager lets it throw audio away: its ring then drops its oldest bytes, keeping the
// newest up to the lead bound, so that it returns on the live edge. While every output
// is stalled on the playlist nothing is thrown away: the rings stay at their lead bound
// and the programme waits for the first output to come back.
//
// Between connections a broadcaster waits in two steps: waitWhileStalled for most of
// the pause (emptying its ring once a step when that is allowed), then waitForPrebuffer
// for the last seconds, until its ring holds the lead bound again (its fill limit).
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

    // Whether its connection streams: from the moment it may send audio until the
    // connection is lost. A title sender waits for it, since servers refuse the titles of
    // a stream they do not have.
    bool streaming() const;
    // Waits at most ms milliseconds (-1: without limit) until it streams; false after
    // the time or once the stop flag is set.
    bool waitUntilStreaming(int ms) const;
    // Audio bytes taken from the ring that its server has not received, as the
    // broadcaster last saw them (its send buffer and the kernel's send queue); the
    // title timing counts them with the ring's.
    uint32_t heldBeyondRing() const { return m_heldBeyondRing.load(); }

    // Hands an intro (fileType 1) or backup (fileType 0) file, in its encoded form, to
    // the broadcaster for upload (it then owns the open file and the file on disk), or
    // asks the server to forget one. Broadcasters whose protocol has no special files
    // refuse with std::runtime_error "Internal error. " + protocolName() + " does not
    // support special file relays", and the file stays the caller's.
    virtual void relaySpecialFile(FILE *file, const uniString::utf8 &fileName, int fileType);
    virtual void clearSpecialFile(int fileType);

protected:
    void setStreaming(bool on);
    void setHeldBeyondRing(uint32_t bytes) { m_heldBeyondRing.store(bytes); }

private:
    mutable Vantor_namespace::mutex m_lock;
    uint64_t m_bytesSent = 0;
    uniString::utf8 m_status;
    mutable Vantor_namespace::mutex m_streamingLock;
    mutable conditionVariable m_streamingChanged;
    stopFlagWaker m_streamingAtStop{m_streamingLock, m_streamingChanged};
    bool m_streaming = false;
    std::atomic<uint32_t> m_heldBeyondRing{0};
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
    // Stalling with its encoder's ring: while stalled, the ring drops its oldest audio
    // whenever clearWhileWaiting would let it be emptied, so the encoder never waits for
    // this broadcaster; the ring is left alone once b is unstalled.
    void setStall(baseBroadcaster *b, bool stalled, lockedRingBuffer *ring = nullptr);
    bool isStalled(baseBroadcaster *b) const;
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
    struct entry {
        bool stalled = false;
        lockedRingBuffer *ring = nullptr; // while stalled
        bool dropping = false;            // its ring drops its oldest audio
    };
    // Puts every stalled ring into the drop mode the counts allow now.
    void updateDropsLocked();
    static void stopDropping(entry &e);

    mutable Vantor_namespace::mutex m_lock;
    std::map<baseBroadcaster *, entry> m_broadcasters;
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
// Marks b stalled (with its ring) for `seconds` steps (only the stop flag ends them
// early), emptying the ring after each step that clearWhileWaiting allows. The ring
// keeps its fill limit: with every output stalled on the playlist the programme waits
// at the lead bound rather than run ahead into audio that would be dropped on return.
// b's mark is put back as it was (unstalled, unless it was stalled before) however the
// wait ends, an exception included.
void waitWhileStalled(baseBroadcaster *b, int seconds, lockedRingBuffer *ring);

// Whether a broadcaster counts as stalled, kept in step with the stall manager by the
// broadcaster's own thread.
class stallState {
public:
    // How long a streaming connection may be held (a portion or title the socket does
    // not take, a reply awaited) before its output counts as stalled, on the pacing
    // clock (msClock) like the lead it protects: well inside the lead bound, so the other
    // outputs' rings never run dry meanwhile, and longer than a healthy server takes for
    // a portion or a reply.
    static constexpr int kHeldGraceMs = 500;

    // Whether what the kernel still holds for a connection holds it too: more than half
    // the lead bound means the server no longer takes audio as fast as it is paced (a
    // healthy one has a portion well within the portion's own third of a second), and
    // the ring's limit, which the kernel's share lowers, would soon hold the encoder.
    static bool kernelHolds(uint32_t queued, uint32_t leadBytes) { return queued > leadBytes / 2; }

    stallState(baseBroadcaster *b, lockedRingBuffer *ring) : m_b(b), m_ring(ring) {}
    stallState(const stallState &) = delete;
    stallState &operator=(const stallState &) = delete;

    // No streaming connection: stalled from now on.
    void notStreaming();
    // A streaming connection, held or not at `now` (msClock milliseconds). True when
    // this ends a stall: the time away is not owed to the pacing clock.
    bool streaming(bool held, int64_t now);
    // Unstalled for good: the thread ends (the ring may go after it).
    void release();
    bool stalled() const { return m_stalled; }

private:
    void set(bool stalled);

    baseBroadcaster *const m_b;
    lockedRingBuffer *const m_ring;
    bool m_stalled = false;
    int64_t m_heldSince = -1;
};
