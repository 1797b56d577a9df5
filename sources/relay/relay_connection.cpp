/*
 * Turns a source URL into a request, the server's response head into a redirect or a choice of
 * protocol, and the count of arriving bytes into a verdict on the connection's pace. A relayEvent
 * feeds relayBuildRequest; receiveIntoString gathers the answer for relayParseResponse, whose
 * lower-case header map relayChooseProtocol reads. While the stream runs, relayRateJudge is fed
 * the running count that microRelay::receive keeps. Parsing and receiving report failure by
 * throwing std::runtime_error, whereas the judge returns false.
 */
#include "sources/relay/relay_connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <stdexcept>

#include "config/config.h"
#include "foundation/utilities.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Digits from pos on (after optional blanks and a sign when allowSign), saturating.
int64_t saturatingDigits(const std::string &t, size_t &pos, bool allowSign) {
    bool negative = false;
    if (allowSign) {
        while (pos < t.size() && isWhitespaceByte(static_cast<unsigned char>(t[pos]))) ++pos;
        if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) negative = t[pos++] == '-';
    }
    int64_t v = 0;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
        // Growth stops once v passes 2147483648, so v stays below 21474836490 and cannot overflow
        // 64 bits. The remaining digits are still consumed, which leaves pos behind the whole
        // number: "99999999999/x" yields 2147483647 with pos at the slash.
        if (v <= int64_t(INT_MAX) + 1) v = v * 10 + (t[pos] - '0');
        ++pos;
    }
    if (negative) v = -v;
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    return v;
}

// A missing header reads as empty text, which relayAtoi turns into 0.
std::string headerValue(const std::map<std::string, std::string> &h, const std::string &name) {
    auto it = h.find(name);
    return it == h.end() ? std::string() : it->second;
}

} // namespace

int relayAtoi(const std::string &text) {
    size_t pos = 0;
    return static_cast<int>(saturatingDigits(text, pos, true));
}

// A stated 128 counts as 128000 bit/s, a quarter of which is 32000; over 10000 ms that makes 32000
// * 10000 / 8000 = 40000 bytes. The 8000 joins 8 bits a byte with 1000 ms a second.
uint64_t relayMinimumBytes(uint32_t statedBitrate, int windowMs) {
    uint64_t bitsPerSecond = kRelayMinBitsPerSecond;
    if (statedBitrate != 0)
        bitsPerSecond = (statedBitrate < kRelayKbitLimit ? uint64_t(statedBitrate) * 1000 : statedBitrate) /
                        kRelayRateDivisor;
    return windowMs <= 0 ? 0 : bitsPerSecond * uint64_t(windowMs) / 8000;
}

uint64_t relayBytesAtRate(uint32_t statedBitrate, int ms) {
    return relayMinimumBytes(statedBitrate, ms) * kRelayRateDivisor;
}

// m_needed is computed from m_windowMs, so that member must stay declared before it. The window is
// at least 1 ms, because the loop in keepsUp advances by it. The judge starts dry: a new
// connection is measured by windows until it has built up a buffer.
relayRateJudge::relayRateJudge(uint32_t statedBitrate, int windowMs, uint64_t capacityBytes, int64_t startMs)
    : m_bitrate(statedBitrate), m_perSecond(statedBitrate == 0 ? 0 : relayBytesAtRate(statedBitrate, 1000)),
      m_windowMs(windowMs > 0 ? windowMs : 1), m_needed(relayMinimumBytes(statedBitrate, m_windowMs)),
      m_capMilli(capacityBytes * 1000), m_startMs(startMs), m_lastMs(startMs), m_windowStartMs(startMs) {}

bool relayRateJudge::keepsUp(uint64_t received, int64_t nowMs) {
    // A time before the last call counts as no time passed; the unsigned conversion below would
    // turn a negative step into a huge one.
    if (nowMs < m_lastMs) nowMs = m_lastMs;
    // Real time plays the buffered audio first; then what arrived is added.
    const uint64_t played = m_perSecond * uint64_t(nowMs - m_lastMs);
    // Bytes a second times milliseconds gives thousandths of a byte, hence the unit of
    // m_bufferedMilli. Not being dry implies a stated rate, so the division by m_perSecond cannot
    // meet a zero.
    if (!m_dry && m_bufferedMilli <= played) {
        // It ran out within this step: the window starts where it did.
        m_dry = true;
        // With 16000 bytes a second, 8000 bytes buffered and a step of 2000 ms, the buffer ran out
        // 500 ms after the last call, and the window starts there.
        m_windowStartMs = m_lastMs + int64_t(m_bufferedMilli / m_perSecond);
        // Bytes that arrived during this step count for the new window.
        m_atWindowStart = m_lastReceived;
    }
    m_bufferedMilli = m_bufferedMilli > played ? m_bufferedMilli - played : 0;
    // The comparison keeps the unsigned difference from wrapping. Without a stated rate the buffer
    // stays at 0, so such a connection remains dry.
    if (m_perSecond != 0 && received > m_lastReceived)
        m_bufferedMilli = std::min(m_capMilli, m_bufferedMilli + (received - m_lastReceived) * 1000);
    m_lastMs = nowMs;
    m_lastReceived = received;
    // Tested before the windows, so a connection that has refilled its buffer passes even if a
    // window ends at this moment.
    if (m_dry && m_perSecond != 0 && m_bufferedMilli >= m_needed * 1000) {
        m_dry = false;  // a window's least is buffered again
        return true;
    }
    while (m_dry && nowMs - m_windowStartMs >= m_windowMs) {
        m_windowBytes = received - m_atWindowStart;
        if (m_windowBytes < m_needed) return false;
        // The next window starts where the last one ended, not at nowMs, so late calls do not
        // stretch the windows.
        m_windowStartMs += m_windowMs;
        m_atWindowStart = received;
    }
    return true;
}

// With audio buffered, this is the moment it runs out plus one full window, the earliest time at
// which keepsUp could find a window short.
int64_t relayRateJudge::dueMs() const {
    if (m_dry) return m_windowStartMs + m_windowMs;
    return m_lastMs + int64_t(m_bufferedMilli / m_perSecond) + m_windowMs;
}

// Relies on the time and count stored by the last keepsUp call, so call that first. At a stated
// 128, proving 10000 ms takes 160000 bytes as well as the time.
bool relayRateJudge::proven(int ms) const {
    return m_lastMs - m_startMs >= ms && m_lastReceived >= relayBytesAtRate(m_bitrate, ms);
}

std::string relayRemoteText(const std::string &text) {
    return text.size() <= kRelayRemoteTextLimit ? text : text.substr(0, kRelayRemoteTextLimit);
}

relayEvent::relayEvent(const std::string &url, int priority)
    : m_url(url), m_port(8000), m_priority(priority) {
    // Only the parsed parts come from the trimmed text; m_url keeps its blanks.
    std::string w = stripWhitespace(url);
    if (w.empty()) throw std::runtime_error("Url is empty");
    if (w.compare(0, 7, "http://") == 0) w = w.substr(7);
    // "h:8010/live" splits into host "h", port 8010 and path "/live"; without digits after the
    // colon the port stays 8000.
    size_t pos = w.find_first_of(":/?");
    if (pos == std::string::npos) pos = w.size();
    m_host = w.substr(0, pos);
    // Colons are skipped until the first digit; the digits are the port.
    while (pos < w.size() && w[pos] == ':') ++pos;
    if (pos < w.size() && w[pos] >= '0' && w[pos] <= '9')
        m_port = static_cast<uint32_t>(saturatingDigits(w, pos, false));
    m_path = pos < w.size() ? w.substr(pos) : std::string(1, '/');
}

std::string relayEvent::description() const {
    return "http://" + m_host + ":" + std::to_string(m_port) + m_path + " (" + std::to_string(m_priority) +
           ")";
}

// The priority takes part, so one URL enabled at two priorities makes two separate sources.
bool relayEvent::operator==(const relayEvent &o) const {
    return m_url == o.m_url && m_host == o.m_host && m_port == o.m_port && m_path == o.m_path &&
           m_priority == o.m_priority;
}

std::string relayBuildRequest(const relayEvent &target) {
    static const char kTemplate[] = "GET %s HTTP/1.0\r\nHost: %s\r\nUser-Agent: %s\r\nAccept: */*\r\n"
                                    "Icy-MetaData:1\r\nConnection: close\r\n\r\n";
    const auto version = config::versionStrings();
    const std::string agent = "Vesper/2.1 wavehub/" + version.first + " " + version.second;
    // The first pass measures and the second fills. The buffer has one byte more for the
    // terminating NUL, which the final resize drops.
    int measured = std::snprintf(nullptr, 0, kTemplate, target.m_path.c_str(), target.m_host.c_str(),
                                 agent.c_str());
    if (measured < 1) throw std::runtime_error("Bad return value from snprintf()");
    std::string out(static_cast<size_t>(measured) + 1, '\0');
    int filled = std::snprintf(&out[0], out.size(), kTemplate, target.m_path.c_str(), target.m_host.c_str(),
                               agent.c_str());
    if (filled != measured) throw std::runtime_error("Inconsistent return value from snprintf()");
    out.resize(static_cast<size_t>(measured));
    return out;
}

relayResponse relayParseResponse(const std::string &response) {
    const auto bad = [&]() { return std::runtime_error(relayRemoteText(response)); };
    size_t p = 0;
    while (p < response.size() && isBlank(response[p])) ++p;
    // Admits status lines such as "HTTP/1.0 200 OK" and "ICY 200 OK". Of the status code, only the
    // first digit decides.
    if (p >= response.size() || (response[p] != 'H' && response[p] != 'I')) throw bad();
    p = response.find(' ', p);
    if (p == std::string::npos) throw bad();
    while (p < response.size() && isBlank(response[p])) ++p;
    if (p >= response.size()) throw bad();

    relayResponse r;
    if (response[p] == '3') {
        r.m_kind = relayResponse::redirect;
        // The header name in any case, at the start of a line.
        const std::string lower = toLower(response);
        // Lower-casing keeps the length, so positions found in lower also hold in response, from
        // which the location is cut with its case intact. The 11 below is the length of the search
        // text.
        size_t at = lower.find("\r\nlocation:");
        if (at == std::string::npos) throw std::runtime_error("Redirect without location");
        size_t start = at + 11;
        size_t end = response.find("\r\n", start);
        if (end == std::string::npos) end = response.size();
        std::string loc = stripWhitespace(response.substr(start, end - start));
        if (loc.empty()) throw std::runtime_error("Redirect without location");
        // The location becomes the next target, and its host and path go into the request text,
        // where a blank or line break would alter the request's structure.
        for (unsigned char c : loc)
            if (c <= 0x20 || c == 0x7F) throw std::runtime_error("Bad redirect location");
        r.m_location = loc;
        return r;
    }
    if (response[p] != '2') throw bad();

    size_t eol = response.find("\r\n");
    std::string rest = eol == std::string::npos ? std::string() : toLower(response.substr(eol + 2));
    size_t pos = 0;
    while (pos < rest.size()) {
        size_t colon = rest.find(':', pos);
        if (colon == std::string::npos) break;
        size_t end = rest.find("\r\n", colon);
        if (end == std::string::npos) break;
        // A repeated header overwrites the earlier one. Only the first colon separates, so values
        // may contain colons.
        r.m_headers[stripWhitespace(rest.substr(pos, colon - pos))] =
            stripWhitespace(rest.substr(colon + 1, end - colon - 1));
        pos = end + 2;
    }
    return r;
}

relayStream relayChooseProtocol(const std::map<std::string, std::string> &headers) {
    relayStream s;
    const std::string type = headerValue(headers, "content-type");
    // The match relies on the lower-case values from relayParseResponse. "misc/vesper(audio/mpeg)"
    // gives the content type "mpeg"; without a closing parenthesis the rest of the text is taken.
    if (type.find("misc/vesper(") != std::string::npos) {
        s.m_bitrate = static_cast<uint32_t>(relayAtoi(headers.count("vesper-avg-bitrate")
                                                          ? headerValue(headers, "vesper-avg-bitrate")
                                                          : headerValue(headers, "vesper-bitrate")));
        size_t open = type.find('(');
        size_t close = type.find(')', open);
        std::string inner = type.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
        size_t slash = inner.find('/');
        s.m_contentType = slash == std::string::npos ? inner : inner.substr(slash + 1);
        s.m_protocol = relayStream::vesper;
        s.m_parameter = relayAtoi(headerValue(headers, "vesper-max-msg"));
        return s;
    }
    size_t slash = type.find('/');
    if (slash == std::string::npos) throw std::runtime_error("Unknown protocol " + relayRemoteText(type));
    // Reading stops at the first non-digit, so "128,128" gives 128.
    s.m_bitrate = static_cast<uint32_t>(relayAtoi(headerValue(headers, "icy-br")));
    s.m_contentType = type.substr(slash + 1);
    const int metaint = relayAtoi(headerValue(headers, "icy-metaint"));
    // -1, like 0, is a stream without titles; any other negative number is no interval.
    if (metaint > kRelayMaxMetaInterval || metaint < -1)
        throw std::runtime_error("icy-metaint out of range " + std::to_string(metaint));
    s.m_parameter = metaint;
    return s;
}

uint32_t relayReceive(int socket, uint8_t *dst, uint32_t n) {
    // recv would return 0 for an empty request, which below means that the peer has closed.
    if (n == 0) return 0;
    for (;;) {
        ssize_t r = ::recv(socket, dst, n, 0);
        if (r > 0) return static_cast<uint32_t>(r);
        if (r == 0) throw std::runtime_error("Connection closed by peer");
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        throw std::runtime_error("Socket error " + std::to_string(errno));
    }
}

// The count grows only after a successful read; if relayReceive throws, it is unchanged.
uint32_t microRelay::receive(int socket, uint8_t *dst, uint32_t n) {
    const uint32_t got = relayReceive(socket, dst, n);
    m_received += got;
    return got;
}

void receiveIntoString(int socket, std::string &text, uint32_t limit) {
    uint8_t buf[10240];
    while (text.size() < limit) {
        // Asking for no more than is missing leaves later bytes in the socket. readResponse
        // depends on this: it raises the limit by one each time, so the stream's first bytes
        // remain for the protocol object.
        uint32_t want = static_cast<uint32_t>(std::min<size_t>(sizeof buf, limit - text.size()));
        uint32_t got = relayReceive(socket, buf, want);
        if (got == 0) return;
        text.append(reinterpret_cast<const char *>(buf), got);
    }
}

int selectSockets(const std::vector<int> &readSockets, const std::vector<int> &writeSockets, int timeoutMs) {
    std::vector<pollfd> fds;
    for (int s : readSockets) fds.push_back({s, POLLIN, 0});
    for (int s : writeSockets) {
        bool merged = false;
        // A socket wanted for both directions shares one entry, so poll counts it once.
        for (auto &f : fds)
            if (f.fd == s) {
                f.events |= POLLOUT;
                merged = true;
            }
        if (!merged) fds.push_back({s, POLLOUT, 0});
    }
    for (;;) {
        int r = ::poll(fds.data(), fds.size(), timeoutMs);
        // An interrupted poll starts again with the full timeoutMs, so signals can lengthen the
        // wait.
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}
