// What the source streams share: the pacing credit that lets audio leave at the
// encoder's real bit rate, and a connect that gives up at a deadline and watches the
// stop flag.
#pragma once

#include <cstdint>
#include <string>

// The pacing credit in bytes at `now` (milliseconds of msClock) for a connection whose
// pacing started at `start` and has taken `bytesLoaded` bytes since. The rate is the
// measured one when known (not negative), else the configured one. A credit below a
// third of a second of audio is 0, so audio moves in portions of at least that.
struct pacingCredit {
    int64_t credit = 0;
    int64_t minimum = 0;  // configured bits per second / 24
    int64_t elapsed = 0;  // milliseconds since start
    int64_t raw = 0;      // bytes due since start
    bool skew = false;    // the clock went back: credit is the minimum, restart pacing
};
pacingCredit computePacingCredit(int64_t now, int64_t start, uint64_t bytesLoaded, double measuredBitsPerSecond,
                                 int configuredBitsPerSecond);
// Milliseconds from `now` until the credit reaches its minimum (0 when it has).
int64_t pacingWaitMs(int64_t now, int64_t start, uint64_t bytesLoaded, double measuredBitsPerSecond,
                     int configuredBitsPerSecond);

// Connects the socket, which this makes non-blocking, to a dotted IPv4 address.
// Returns 2 when connected, 0 on failure or time-out (reason says which), -1 when the
// stop flag ended the attempt. The stop flag is seen within 100 ms.
int connectWithDeadline(int socket, const std::string &address, int port, int timeoutMs, std::string &reason);

// Milliseconds on the monotonic clock, unscaled: for deadlines that are not pacing.
int64_t monotonicMs();
