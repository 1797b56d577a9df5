/*
 * Passes lines to the logger until a one-second window has had its ten, then just counts them.
 * That count waits in the limiter until log lets a line through or the destructor runs, and both
 * report it through flushSuppressed.
 */
#include "sources/relay/relay_lines.h"

#include <time.h>

#include "foundation/logger.h"

namespace {
const Vantor_logger::peerLineKind kStreamLines{"[SOURCERELAY] ", "stream lines"};

int64_t monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
} // namespace

relayLineLimiter::~relayLineLimiter() { flushSuppressed(); }

void relayLineLimiter::emit(char level, const std::string &line) const {
    Vantor_logger::message m = level == 'E'   ? Vantor_logger::message::error(line)
                               : level == 'W' ? Vantor_logger::message::warning(line)
                                              : Vantor_logger::message::info(line);
    if (!m_peer.empty()) m.causedBy(m_peer, kStreamLines);
    Vantor_logger::log(m);
}

void relayLineLimiter::flushSuppressed() {
    if (m_suppressed == 0) return;
    const std::string line = "[SOURCERELAY] " + std::to_string(m_suppressed) + " similar lines suppressed";
    m_suppressed = 0;
    emit('W', line);
}

void relayLineLimiter::log(char level, const std::string &line) {
    const int64_t now = monotonicMs();
    // The window opens with a line, not on a clock second; -1 marks that none has opened yet.
    if (m_windowStartMs < 0 || now - m_windowStartMs >= 1000) {
        m_windowStartMs = now;
        m_inWindow = 0;
    }
    if (m_inWindow >= kPerSecond) {
        ++m_suppressed;
        return;
    }
    ++m_inWindow;
    // The summary precedes the new line and does not use up one of the ten.
    flushSuppressed();
    emit(level, line);
}
