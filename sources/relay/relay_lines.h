// Lines that a peer's bytes cause (sync losses, unsupported messages, bad or frequent
// titles) are limited, so that a hostile or broken server cannot flood the log: at most
// ten a second; the number held back is logged with the next line let through, or when
// the limiter goes.
#pragma once

#include <cstdint>
#include <string>

class relayLineLimiter {
public:
    relayLineLimiter() = default;
    ~relayLineLimiter();
    relayLineLimiter(const relayLineLimiter &) = delete;
    relayLineLimiter &operator=(const relayLineLimiter &) = delete;

    // level: 'E', 'W' or 'I'.
    void log(char level, const std::string &line);

    static constexpr int kPerSecond = 10;

private:
    void flushSuppressed();

    int64_t m_windowStartMs = -1;
    int m_inWindow = 0;
    uint64_t m_suppressed = 0;
};
