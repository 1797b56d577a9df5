// Lines that a peer's bytes cause (sync losses, unsupported messages, bad or frequent
// titles) are limited, so that a hostile or broken server cannot flood the log: at most
// ten a second; the number held back is logged with the next line let through, or when
// the limiter goes. With the server's address set, what passes goes through the
// logger's limit of peer lines too (per address and of all peers together) and names
// the server.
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
    void setPeer(const std::string &address) { m_peer = address; }

    static constexpr int kPerSecond = 10;

private:
    void flushSuppressed();
    void emit(char level, const std::string &line) const;

    int64_t m_windowStartMs = -1;
    int m_inWindow = 0;
    uint64_t m_suppressed = 0;
    std::string m_peer;
};
