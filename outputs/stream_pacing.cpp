#include "outputs/stream_pacing.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "foundation/net/socket_ops.h"
#include "foundation/threading.h"

namespace {

double rateOf(double measured, int configured) { return measured < 0 ? static_cast<double>(configured) : measured; }

} // namespace

pacingCredit computePacingCredit(int64_t now, int64_t start, uint64_t bytesLoaded, double measuredBitsPerSecond,
                                 int configuredBitsPerSecond) {
    pacingCredit p;
    p.minimum = static_cast<int64_t>(configuredBitsPerSecond) / 24;
    if (now < start) {
        p.skew = true;
        p.credit = p.minimum;
        return p;
    }
    const double rate = rateOf(measuredBitsPerSecond, configuredBitsPerSecond);
    p.elapsed = now - start;
    p.raw = static_cast<int64_t>(rate / 8000.0 * static_cast<double>(p.elapsed));
    const int64_t loaded = static_cast<int64_t>(std::min<uint64_t>(bytesLoaded, INT64_MAX));
    p.credit = p.raw > loaded ? p.raw - loaded : 0;
    if (p.credit < p.minimum) p.credit = 0;
    return p;
}

int64_t pacingWaitMs(int64_t now, int64_t start, uint64_t bytesLoaded, double measuredBitsPerSecond,
                     int configuredBitsPerSecond) {
    if (now < start) return 0;
    const double rate = rateOf(measuredBitsPerSecond, configuredBitsPerSecond);
    if (!(rate > 0)) return INT64_MAX / 2;
    const double minimum = static_cast<double>(static_cast<int64_t>(configuredBitsPerSecond) / 24);
    // The first whole millisecond at which raw reaches bytesLoaded + minimum.
    const double needed = std::ceil((static_cast<double>(bytesLoaded) + minimum) * 8000.0 / rate);
    const double wait = needed - static_cast<double>(now - start);
    if (wait <= 0) return 0;
    return wait > 1e15 ? static_cast<int64_t>(1e15) : static_cast<int64_t>(wait);
}

int64_t monotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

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
        const int state = socketOps::checkConnect(socket, reason);
        if (state != 1) return state;
    }
}
