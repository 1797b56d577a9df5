// One connection attempt of the source relay: the relay source (a URL with a priority),
// the HTTP/1.0 request, the reading of the response head, the rules for its status line,
// redirects and headers, and the choice of the protocol object that reads the stream.
// Also the protocol objects' common interface (microRelay, relayAction) and the socket
// helpers they share with the connection code. All of it runs on the relay thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sources/relay/relay_lines.h"

// One relay source. The constructor parses the URL; the text itself is kept as given
// and takes part in comparisons, so "http://h/" and "http://h" are two sources.
struct relayEvent {
    std::string m_url;
    std::string m_host;
    uint32_t m_port = 0;
    std::string m_path;
    int m_priority = 0;

    relayEvent() = default;
    // Throws std::runtime_error "Url is empty" for an empty or blank URL. The port may be
    // out of range here (enabling never fails on it); the connection refuses it.
    relayEvent(const std::string &url, int priority);

    // "http://host:port/path (priority)", the name of the source in every line.
    std::string description() const;
    bool operator==(const relayEvent &o) const;
    bool operator!=(const relayEvent &o) const { return !(*this == o); }
};

// Decimal numbers of headers and URLs: leading blanks, an optional sign, then digits,
// as atoi reads them (no digits: 0), but saturating at the limits of int.
int relayAtoi(const std::string &text);

// The longest header block taken, and the longest piece of remote text put in a line.
constexpr size_t kRelayResponseLimit = 10240;
constexpr size_t kRelayRemoteTextLimit = 512;
// Redirects followed within one attempt; one more fails it.
constexpr int kRelayMaxRedirects = 5;
// The largest icy-metaint accepted (1 MiB); larger fails before any allocation.
constexpr int kRelayMaxMetaInterval = 1048576;

// The least a connection must deliver while it streams: a quarter of its stated bit
// rate (room for a server's uneven sending, while a trickle still fails), or 8 kbit/s
// when it states none. A stated rate below 1000 is in kbit/s (icy-br: 128), from 1000 up
// in bit/s (vesper-bitrate: 128000): no stream is slower than 1 kbit/s or faster than
// 1000 kbit/s, and a misread rate then errs towards too little, never too much.
constexpr uint32_t kRelayRateDivisor = 4;
constexpr uint32_t kRelayMinBitsPerSecond = 8000;
constexpr uint32_t kRelayKbitLimit = 1000;
// The bytes that rule asks for in windowMs milliseconds.
uint64_t relayMinimumBytes(uint32_t statedBitrate, int windowMs);
// The bytes a connection brings in ms milliseconds at its stated rate (four times the
// least, so 32 kbit/s when it states none).
uint64_t relayBytesAtRate(uint32_t statedBitrate, int ms);

// Judges whether a streaming connection keeps the air. Its buffered audio is what it
// brought beyond real time at its stated rate, at most what the relay ring holds (the
// ring drops the rest): while that lasts a stall is no failure, however long the
// window it falls in. Once it has run out, the connection must bring relayMinimumBytes
// in every window, counted from the moment it ran out, until it has buffered a window's
// least again. A connection that states no rate has no buffered audio to count: every
// window from its start is judged. Pure arithmetic on the connection's byte count and
// the monotonic clock, so that tests can play any arrival pattern.
class relayRateJudge {
public:
    relayRateJudge(uint32_t statedBitrate, int windowMs, uint64_t capacityBytes, int64_t startMs);
    // received: everything the connection has brought by nowMs. False when a window
    // ended short; windowBytes() and neededBytes() tell by how much.
    bool keepsUp(uint64_t received, int64_t nowMs);
    // The monotonic ms by which the next window ends if nothing more arrives.
    int64_t dueMs() const;
    // True once it has streamed for ms and brought what its rate gives in ms.
    bool proven(int ms) const;
    uint64_t windowBytes() const { return m_windowBytes; }
    uint64_t neededBytes() const { return m_needed; }
    uint64_t bufferedBytes() const { return m_bufferedMilli / 1000; }

private:
    const uint32_t m_bitrate;
    const uint64_t m_perSecond;    // its stated rate in bytes a second; 0: none stated
    const int m_windowMs;
    const uint64_t m_needed;       // relayMinimumBytes of one window
    const uint64_t m_capMilli;     // the ring, in thousandths of a byte
    const int64_t m_startMs;
    int64_t m_lastMs;
    uint64_t m_lastReceived = 0;
    uint64_t m_bufferedMilli = 0;  // buffered audio, in thousandths of a byte
    bool m_dry = true;             // judged by windows
    int64_t m_windowStartMs;
    uint64_t m_atWindowStart = 0;
    uint64_t m_windowBytes = 0;    // what the last judged window brought
};

// text cut to kRelayRemoteTextLimit bytes.
std::string relayRemoteText(const std::string &text);

// The GET request for the target: host without port, our user agent.
std::string relayBuildRequest(const relayEvent &target);

// What a complete response head (ending in CR LF CR LF) says.
struct relayResponse {
    enum kind_t { success, redirect };
    kind_t m_kind = success;
    std::string m_location;                          // a redirect's new URL
    std::map<std::string, std::string> m_headers;    // lower-case names and values
};
// Throws std::runtime_error: the response (cut) for a status that is neither 2xx nor
// 3xx or cannot be read; "Redirect without location"; "Bad redirect location" for a
// location holding blanks or control bytes.
relayResponse relayParseResponse(const std::string &response);

// The stream the headers announce and how to read it.
struct relayStream {
    enum protocol_t { icy, vesper };
    std::string m_host; // the server that serves it, after any redirect
    protocol_t m_protocol = icy;
    std::string m_contentType; // audio subtype: "mpeg", "aacp", ...
    uint32_t m_bitrate = 0;
    // icy: the metadata interval (0 or -1 none); vesper: the announced largest message.
    int m_parameter = 0;
};
// Throws "Unknown protocol " + content type, "icy-metaint out of range N".
relayStream relayChooseProtocol(const std::map<std::string, std::string> &headers);

// What one time slice of a protocol object asks of the relay thread.
struct relayAction {
    bool m_wantsRead = false;
    bool m_wantsWrite = false;
    bool m_failed = true;
    std::string m_message = "Action not set";

    static relayAction waitRead() {
        relayAction a;
        a.m_wantsRead = true;
        a.m_failed = false;
        a.m_message.clear();
        return a;
    }
    static relayAction fail(const std::string &message) {
        relayAction a;
        a.m_message = message;
        return a;
    }
};

// The protocol object of a relay connection: reads the stream after the headers.
class microRelay {
public:
    virtual ~microRelay() = default;
    // One step; never throws (a failure is a failed action).
    virtual relayAction timeSlice(int socket) = 0;
    // What the peer has sent since the headers: the relay thread's measure of its rate.
    uint64_t bytesReceived() const { return m_received; }
    // While set, the audio read is dropped instead of going into the relay ring: a
    // connection that must first show that it streams.
    void dropAudio(bool drop) { m_dropAudio = drop; }
    bool dropsAudio() const { return m_dropAudio; }
    // The server whose bytes the protocol's lines are about: they name it and count
    // against its share of the log.
    void setPeer(const std::string &address) { m_lines.setPeer(address); }

protected:
    // relayReceive, counted in bytesReceived.
    uint32_t receive(int socket, uint8_t *dst, uint32_t n);
    // The lines the peer's bytes cause.
    relayLineLimiter m_lines;

private:
    uint64_t m_received = 0;
    bool m_dropAudio = false;
};

// Appends what the non-blocking socket holds to text until it holds limit bytes.
// EAGAIN ends quietly; a closed peer throws "Connection closed by peer", other errors
// "Socket error " + errno.
void receiveIntoString(int socket, std::string &text, uint32_t limit);

// One receive of at most n bytes into dst: the count (0 when nothing is there now).
// Throws as receiveIntoString.
uint32_t relayReceive(int socket, uint8_t *dst, uint32_t n);

// poll over the sockets: readability for readSockets, writability for writeSockets
// (errors and hang-ups count as ready). poll's result: 0 on time-out.
int selectSockets(const std::vector<int> &readSockets, const std::vector<int> &writeSockets,
                  int timeoutMs);
