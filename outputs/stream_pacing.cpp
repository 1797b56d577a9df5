/*
 * Keeps a network audio stream at the encoder's real speed and its bytes on frame boundaries. The
 * pacing functions are plain arithmetic over a start time, a count of bytes taken and a bit rate;
 * the caller owns that state and must hand the same values to each of them. The frame search
 * accepts a header only when a second one confirms it, and both the catch-up after a stall and the
 * aligner build on it. The remaining helpers wrap sleeps and socket calls so that a sender notices
 * a stop, a deadline or a departed peer in time.
 */
#include "outputs/stream_pacing.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>

#include "foundation/buffers.h"
#include "foundation/net/socket_ops.h"
#include "foundation/threading.h"

namespace {

// Only a negative measurement means unknown. A measured 0 is used as it is, so the callers below
// must cope with a rate of 0.
double rateOf(double measured, int configured) { return measured < 0 ? static_cast<double>(configured) : measured; }

// Bytes looked at for a frame start after the bytes to drop: an ADTS frame may be
// 8191 bytes long, and its successor's header must be seen too.
constexpr uint32_t kFrameSearchBytes = 16384;

// The length of the MPEG audio Layer III frame whose header is at p (4 bytes), 0 when
// it is none.
uint32_t mp3FrameLength(const uint8_t *p) {
    // Bit rate indexes 0 (free format) and 15 (not allowed) are both 0 here, which makes the
    // caller reject the header: neither gives a length to jump by.
    static constexpr uint16_t kMpeg1Kbps[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static constexpr uint16_t kMpeg2Kbps[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
    static constexpr uint32_t kRates[4][3] = {
        {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return 0;
    const unsigned version = (p[1] >> 3) & 3, layer = (p[1] >> 1) & 3;
    const unsigned rateIndex = p[2] >> 4, sampleIndex = (p[2] >> 2) & 3, padding = (p[2] >> 1) & 1;
    // Version 1 and sample rate index 3 are reserved values. Refusing them here also keeps the
    // kRates lookup inside its three columns and its divisor above 0.
    if (version == 1 || layer != 1 || sampleIndex == 3) return 0;
    const uint32_t kbps = version == 3 ? kMpeg1Kbps[rateIndex] : kMpeg2Kbps[rateIndex];
    if (kbps == 0) return 0;
    // The division truncates before the padding byte is added: MPEG-1 at 128 kbps and 44100 Hz
    // gives 144000 * 128 / 44100 = 417, or 418 with padding.
    return (version == 3 ? 144000u : 72000u) * kbps / kRates[version][sampleIndex] + padding;
}

// The length of the ADTS frame whose header is at p (7 bytes), 0 when it is none.
uint32_t adtsFrameLength(const uint8_t *p) {
    // The mask leaves out the MPEG version bit and the CRC bit, so either value of both passes,
    // while the two layer bits must be 0.
    if (p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) return 0;
    if (((p[2] >> 2) & 0xF) > 12) return 0;
    // The 13 bit length lies across three bytes: with low bits 0 in p[3], 46 in p[4] and 7 in the
    // top of p[5] it is 46 * 8 + 7 = 375. It counts the header too, so less than 7 cannot be real.
    const uint32_t length = (static_cast<uint32_t>(p[3] & 3) << 11) | (static_cast<uint32_t>(p[4]) << 3) | (p[5] >> 5);
    return length >= 7 ? length : 0;
}

// The fields two frames of one stream share: MPEG version, layer and sample rate; ADTS
// version, profile, sample rate and channels.
bool sameStream(const uint8_t *a, const uint8_t *b, streamFrameKind kind) {
    // Bit rate and padding are left out of the comparison, since they may change from frame to
    // frame in one stream.
    if (kind == streamFrameKind::mp3) return a[1] == b[1] && (a[2] & 0x0C) == (b[2] & 0x0C);
    return (a[1] & 0xF8) == (b[1] & 0xF8) && (a[2] & 0xFC) == (b[2] & 0xFC) && (a[2] & 1) == (b[2] & 1) &&
           (a[3] & 0xC0) == (b[3] & 0xC0);
}

// Set once, never destroyed: the sleepers' condition, which only the stop flag
// signals (the waker is made after, and would be destroyed before, the lock and the
// condition).
struct stopSleeper {
    Vantor_namespace::mutex lock;
    conditionVariable cond;
    stopFlagWaker waker{lock, cond};
};
stopSleeper &theStopSleeper() {
    // Allocated and never freed, so a thread still asleep while the process exits does not lose
    // the lock and condition under it.
    static stopSleeper *s = new stopSleeper;
    return *s;
}

} // namespace

bool sleepUnlessStopped(int64_t ms) {
    stopSleeper &s = theStopSleeper();
    // The deadline is fixed once, before the loop, so a wake-up without a stop does not lengthen
    // the sleep.
    const timespec deadline = monotonicDeadline(ms > 0 ? ms : 0);
    stackLock sl(s.lock);
    while (!getStopFlag()) {
        // With ms at 0 or below this is just a look at the flag. The flag is read again after a
        // time-out, so a stop that came at the same moment still gives false.
        if (ms <= 0 || !s.cond.waitUntil(s.lock, deadline)) return !getStopFlag();
    }
    return false;
}

int64_t msUntilWallSecond(time_t due) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Truncating the nanoseconds rounds the wait up, so it does not end early: due 100 at 98.2505
    // gives 2000 - 250 = 1750 ms.
    const int64_t left = (static_cast<int64_t>(due) - now.tv_sec) * 1000 - now.tv_nsec / 1000000;
    return left > 0 ? left : 0;
}

streamFrameKind streamFrameKindOf(const std::string &encoderName) {
    // The comparison is exact, so the caller must pass the name in lower case.
    if (encoderName == "mp3" || encoderName == "mpeg") return streamFrameKind::mp3;
    if (encoderName == "aacp") return streamFrameKind::adts;
    return streamFrameKind::none;
}

uint32_t findFrameStart(const uint8_t *data, uint32_t length, streamFrameKind kind) {
    if (kind == streamFrameKind::none) return length;
    const uint32_t header = kind == streamFrameKind::mp3 ? 4 : 7;
    // The test of length against header must come first: the unsigned subtraction would wrap for a
    // shorter buffer.
    for (uint32_t at = 0; length >= header && at <= length - header; ++at) {
        const uint32_t frame = kind == streamFrameKind::mp3 ? mp3FrameLength(data + at) : adtsFrameLength(data + at);
        // The order matters here too: only once the frame is known to fit can its length be
        // subtracted. A 417 byte MP3 frame at offset 100 needs 521 bytes in all, for the 4 header
        // bytes at 517.
        if (frame == 0 || frame > length - at || length - at - frame < header) continue;
        const uint8_t *next = data + at + frame;
        const uint32_t nextFrame = kind == streamFrameKind::mp3 ? mp3FrameLength(next) : adtsFrameLength(next);
        if (nextFrame != 0 && sameStream(data + at, next, kind)) return at;
    }
    return length;
}

frameAlignment alignToFrameStart(lockedRingBuffer &ring, streamFrameKind kind) {
    frameAlignment a;
    if (kind == streamFrameKind::none) return a;
    // Asked first: whatever the peek then sees is all the writer could put in.
    const bool full = ring.writerHeld();
    std::unique_ptr<uint8_t[]> window(new uint8_t[kFrameSearchBytes]);
    a.seen = ring.peek(window.get(), kFrameSearchBytes, 0);
    const uint32_t start = findFrameStart(window.get(), a.seen, kind);
    if (start < a.seen) {
        a.dropped = ring.discard(start);
        return a;
    }
    // No frame start was found. More bytes can help only while the window is not full and the
    // writer still has room, so only then is the answer left open.
    a.done = full || a.seen >= kFrameSearchBytes;
    return a;
}

bool frameAligner::ready(lockedRingBuffer &ring, int64_t now, uint32_t &waitFor, int64_t &waitMs) {
    const uint64_t gaps = ring.discontinuities();
    // A changed count means bytes vanished unread since the last call, so the ring may now begin
    // in the middle of a frame.
    if (gaps != m_seenDiscontinuities) {
        m_seenDiscontinuities = gaps;
        m_pending = true;
    }
    if (!m_pending) {
        m_touched = true;
        return true;
    }
    const frameAlignment a = alignToFrameStart(ring, m_kind);
    m_dropped += a.dropped;
    if (!a.done) {
        // The clock starts at the first failed look and is not restarted by later ones: first
        // asked at 5000, a call at 5400 has 600 ms left and one at 6000 gives up.
        if (m_waitingSince < 0) m_waitingSince = now;
        const int64_t left = m_waitingSince + kGiveUpMs - now;
        if (left > 0) {
            waitMs = left;
            // One byte more than was just seen, or the caller's wait would end at once on the same
            // data.
            waitFor = a.seen + 1;
            return false;
        }
    }
    m_pending = false;
    m_waitingSince = -1;
    m_touched = true;
    return true;
}

void boundSendQueue(int socket, uint32_t leadBytes) {
    // The kernel doubles the size it is given (for its own bookkeeping) and lets about
    // that much data wait: half the lead holds about the lead. Its own floor applies.
    const int size = static_cast<int>(std::min<uint32_t>(leadBytes / 2, INT32_MAX));
    ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

int peerConnectionState(int socket) {
    uint8_t scratch[4096];
    // At most 4096 bytes are let go per call, so a close that lies behind more unread data shows
    // only in a later call.
    const ssize_t r = ::recv(socket, scratch, sizeof scratch, MSG_DONTWAIT);
    if (r == 0) return 0;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    return 1;
}

uint32_t sendQueueBytes(int socket) {
    int queued = 0;
    if (::ioctl(socket, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
    return static_cast<uint32_t>(queued);
}

uint32_t catchUpToFillLimit(lockedRingBuffer &ring, streamFrameKind kind) {
    const uint32_t fill = ring.lockedFill(), limit = ring.fillLimit();
    if (fill <= limit) return 0;
    const uint32_t excess = fill - limit;
    std::unique_ptr<uint8_t[]> window(new uint8_t[kFrameSearchBytes]);
    // The peek skips the excess, so a start found there leaves the fill at or under the limit:
    // fill 50000, limit 40000 and a frame 200 bytes further on drop 10200.
    const uint32_t seen = ring.peek(window.get(), kFrameSearchBytes, excess);
    uint32_t start = findFrameStart(window.get(), seen, kind);
    if (start == seen) start = 0; // no sync to find: drop exactly the excess
    return ring.discard(excess + start);
}

// At 128000 bits per second the minimum is 5333 bytes and 16 bytes fall due per millisecond. After
// 1000 ms raw is 16000: with 12000 loaded the 4000 left are below the minimum and count as 0, with
// 10000 loaded the credit is 6000.
pacingCredit computePacingCredit(int64_t now, int64_t start, uint64_t bytesLoaded, double measuredBitsPerSecond,
                                 int configuredBitsPerSecond) {
    pacingCredit p;
    const double rate = rateOf(measuredBitsPerSecond, configuredBitsPerSecond);
    p.minimum = static_cast<int64_t>(rate) / 24;
    if (now < start) {
        p.skew = true;
        p.credit = p.minimum;
        return p;
    }
    p.elapsed = now - start;
    p.raw = static_cast<int64_t>(rate / 8000.0 * static_cast<double>(p.elapsed));
    const int64_t loaded = static_cast<int64_t>(std::min<uint64_t>(bytesLoaded, INT64_MAX));
    p.credit = p.raw > loaded ? p.raw - loaded : 0;
    if (p.credit < p.minimum) p.credit = 0;
    return p;
}

// Moves the start forward by just the time whose credit exceeds the cap. At 16 bytes per ms, 10000
// ms and 40000 bytes loaded the credit is 120000; with 48000 in the ring the other 72000 are
// forgiven by a start 4500 ms later.
int64_t pacingStartAfterStall(int64_t now, int64_t start, uint64_t bytesLoaded, double measuredBitsPerSecond,
                              int configuredBitsPerSecond, uint32_t ringFill) {
    const double perMs = rateOf(measuredBitsPerSecond, configuredBitsPerSecond) / 8000.0;
    if (!(perMs > 0) || now < start) return start;
    const double credit = perMs * static_cast<double>(now - start) - static_cast<double>(bytesLoaded);
    const double cap = std::max(static_cast<double>(ringFill), perMs * static_cast<double>(kPacingHeadStartMs));
    if (credit <= cap) return start;
    return start + static_cast<int64_t>(std::ceil((credit - cap) / perMs));
}

int64_t pacedBytesPerSecond(double measuredBitsPerSecond, int configuredBitsPerSecond) {
    return static_cast<int64_t>(rateOf(measuredBitsPerSecond, configuredBitsPerSecond)) / 8;
}

int64_t pacingWaitMs(int64_t now, int64_t start, uint64_t bytesLoaded, double measuredBitsPerSecond,
                     int configuredBitsPerSecond) {
    // No wait when the clock went back, so that the caller reaches computePacingCredit, which
    // reports the skew.
    if (now < start) return 0;
    const double rate = rateOf(measuredBitsPerSecond, configuredBitsPerSecond);
    // A rate of 0 never earns credit. Half the maximum leaves the caller room to add to it without
    // overflow.
    if (!(rate > 0)) return INT64_MAX / 2;
    // Truncated exactly as in computePacingCredit, so that the wait ends where the credit begins:
    // at 128000 with 10000 loaded, 15333 bytes are due after 959 ms.
    const double minimum = static_cast<double>(static_cast<int64_t>(rate) / 24);
    // The first whole millisecond at which raw reaches bytesLoaded + minimum.
    const double needed = std::ceil((static_cast<double>(bytesLoaded) + minimum) * 8000.0 / rate);
    const double wait = needed - static_cast<double>(now - start);
    if (wait <= 0) return 0;
    // Bounded before the cast, because converting a double outside the integer's range is
    // undefined.
    return wait > 1e15 ? static_cast<int64_t>(1e15) : static_cast<int64_t>(wait);
}

int64_t monotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Leaves the socket open whatever the result; closing it after a failure is the caller's part.
int connectWithDeadline(int socket, const std::string &address, int port, int timeoutMs, std::string &reason) {
    if (socketOps::setNonblock(socket, true) != 0) {
        reason = socketOps::lastErrorText();
        return 0;
    }
    if (socketOps::connect(socket, address, port) == 0) return 2;
    if (socketOps::lastError() != EINPROGRESS) {
        reason = socketOps::lastErrorText();
        return 0;
    }
    const int64_t deadline = monotonicMs() + timeoutMs;
    for (;;) {
        if (getStopFlag()) return -1;
        const int64_t left = deadline - monotonicMs();
        if (left <= 0) {
            reason = "Connection timed out";
            return 0;
        }
        pollfd p{socket, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 100)));
        // Asked after each poll, whether it found the socket ready or ran out its slice of at most
        // 100 ms. State 1 means still pending and goes round again; anything else is the final
        // result.
        const int state = socketOps::checkConnect(socket, reason);
        if (state != 1) return state;
    }
}
