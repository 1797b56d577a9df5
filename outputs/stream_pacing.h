// What the source streams share: the pacing credit that lets audio leave at the
// encoder's real bit rate, the sleep until it is due, the catch-up of a stream that
// comes back from a stall, and a connect that gives up at a deadline and watches the
// stop flag.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

class lockedRingBuffer;

// The pacing credit in bytes at `now` (milliseconds of msClock) for a connection whose
// pacing started at `start` and has taken `bytesLoaded` bytes since. The rate is the
// measured one when known (not negative), else the configured one: a VBR endpoint is
// paced, and its portions sized, by what its encoder really makes. A credit below a
// third of a second of audio is 0, so audio moves in portions of at least that.
struct pacingCredit {
    int64_t credit = 0;
    int64_t minimum = 0;  // bits per second of that rate / 24
    int64_t elapsed = 0;  // milliseconds since start
    int64_t raw = 0;      // bytes due since start
    bool skew = false;    // the clock went back: credit is the minimum, restart pacing
};
pacingCredit computePacingCredit(int64_t now, int64_t start, uint64_t bytesLoaded, double measuredBitsPerSecond,
                                 int configuredBitsPerSecond);
// One second of audio at that rate, in bytes: the largest portion.
int64_t pacedBytesPerSecond(double measuredBitsPerSecond, int configuredBitsPerSecond);
// Milliseconds from `now` until the credit reaches its minimum (0 when it has).
int64_t pacingWaitMs(int64_t now, int64_t start, uint64_t bytesLoaded, double measuredBitsPerSecond,
                     int configuredBitsPerSecond);

// Where a connection's pacing clock starts once a stall of its output ends: the credit
// gathered meanwhile is kept up to what the ring holds now (at least the head start), so
// the server gets the ring's audio at once, but never more, so that the programme does
// not run ahead to pay off the time away.
int64_t pacingStartAfterStall(int64_t now, int64_t start, uint64_t bytesLoaded, double measuredBitsPerSecond,
                              int configuredBitsPerSecond, uint32_t ringFill);

// How far back (msClock milliseconds) a connection's pacing clock starts: one minimum
// portion, a third of a second, so that the first audio goes out as soon as the
// encoder has made it instead of a third of a second later.
constexpr int64_t kPacingHeadStartMs = 334;

// Sleeps ms milliseconds (on the monotonic clock) unless the stop flag is set, which
// ends the sleep at once; false when it did.
bool sleepUnlessStopped(int64_t ms);

// Milliseconds from now until the wall clock reaches the second `due` (0 when it has).
int64_t msUntilWallSecond(time_t due);

// The frame syncs the catch-up knows, by the endpoint's encoder text: "mp3" and
// "mpeg" are MPEG audio Layer III, "aacp" is ADTS framed AAC; other framings have no
// sync to find.
enum class streamFrameKind { none, mp3, adts };
streamFrameKind streamFrameKindOf(const std::string &encoderName);
// The offset of the first frame header in data[0, length) that the next frame's
// header confirms (same kind and format, right where the first frame ends), or length
// when there is none.
uint32_t findFrameStart(const uint8_t *data, uint32_t length, streamFrameKind kind);
// A stream that comes back from a stall with more than its ring's fill limit (the lead
// bound) buffered drops its oldest bytes down to the limit, up to the next frame start
// so that it begins with a whole frame; its listeners were cut off anyway, and so all
// outputs of the programme are on the live edge again. Returns the bytes dropped.
uint32_t catchUpToFillLimit(lockedRingBuffer &ring, streamFrameKind kind);
// The first audio byte of a connection, and the first after bytes were thrown away
// unread, must start a frame: drops the ring's bytes before its first frame start.
// Not done while the ring holds too little to tell and its writer can still add more:
// the caller waits for more (waitForDataOrFull) and asks again. A ring that holds the
// whole search window, or all its writer can put in, without a frame is left as it is.
struct frameAlignment {
    bool done = true;
    uint32_t dropped = 0;
    uint32_t seen = 0; // bytes looked at
};
frameAlignment alignToFrameStart(lockedRingBuffer &ring, streamFrameKind kind);

// A connection's reader of its ring, keeping its first audio byte, and the first after
// audio was thrown away unread (a clear, the drop of a stalled output), on a frame start.
class frameAligner {
public:
    // An encoder makes whole frames a tenth of a second at a time: a ring that shows no
    // frame start for this long has none to find, and its bytes go as they are.
    static constexpr int64_t kGiveUpMs = 1000;

    explicit frameAligner(streamFrameKind kind) : m_kind(kind) {}
    // A new connection: its first byte must start a frame. While nothing was ever taken
    // from the ring, its first byte is the encoder's first, which starts one: the first
    // audio then goes at once.
    void newConnection() {
        m_pending = m_touched;
        m_waitingSince = -1;
    }
    // Bytes were taken from the ring other than after ready() (a catch-up).
    void ringTouched() { m_touched = true; }
    // Whether the ring's first byte may go now (monotonic milliseconds); when not, the
    // caller waits for the ring to hold waitFor bytes (waitForDataOrFull) for at most
    // waitMs and asks again.
    bool ready(lockedRingBuffer &ring, int64_t now, uint32_t &waitFor, int64_t &waitMs);
    // Bytes dropped to reach frame starts, in all.
    uint64_t dropped() const { return m_dropped; }

private:
    const streamFrameKind m_kind;
    bool m_pending = false;
    bool m_touched = false; // the reader has taken bytes from the ring
    uint64_t m_seenDiscontinuities = 0;
    int64_t m_waitingSince = -1;
    uint64_t m_dropped = 0;
};

// Bounds what the kernel may hold for a stream socket to about leadBytes, so that a
// server that stops reading fills it within the lead and the send then waits.
void boundSendQueue(int socket, uint32_t leadBytes);
// Whether the peer of a connection it is not asked to speak on is still there: 1, or 0
// when it closed the connection, -1 when the connection failed. What it sends unasked
// is let go. Looked at before audio is taken from the ring, so that a server gone does
// not take a portion into a dead connection.
int peerConnectionState(int socket);
// What the kernel still holds of what was sent on a connected socket, not yet
// acknowledged by the peer (SIOCOUTQ); 0 when it cannot tell.
uint32_t sendQueueBytes(int socket);

// Connects the socket, which this makes non-blocking, to a dotted IPv4 address.
// Returns 2 when connected, 0 on failure or time-out (reason says which), -1 when the
// stop flag ended the attempt. The stop flag is seen within 100 ms.
int connectWithDeadline(int socket, const std::string &address, int port, int timeoutMs, std::string &reason);

// Milliseconds on the monotonic clock, unscaled: for deadlines that are not pacing.
int64_t monotonicMs();
