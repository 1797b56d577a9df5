// One accepted connection of the HTTP server: reading requests, serving them by the
// listener's registrations and sending the replies.
#include "foundation/logger.h"
#include "foundation/net/http_server.h"
#include "foundation/url.h"
#include "foundation/utilities.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <memory>

// Turns a state's name into the signature text that guarded passes on, so m_lastError tells which
// state a failure came from.
#define CONNECTION_STATE_SIGNATURE(name) \
    "trigger httpServer_Connection::" #name "(const httpServer_Connection::message_t&)"

namespace {

// A peer went beyond one of the bounds: handled like a malformed request, and logged.
class limitExceeded : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// A body beyond the bound: answered 413 before the connection closes.
class bodyTooLarge : public limitExceeded {
public:
    using limitExceeded::limitExceeded;
};

const Vantor_logger::peerLineKind kRefusedRequests{"", "refused HTTP requests"};

// The errors of a non-blocking call that would have had to wait. The callers take them as "try
// again on a later time slice", not as a failed socket.
bool nothingYet(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS; }

// strtoull would accept leading blanks, a sign or an "0x" prefix, so the chunk size text is held
// to plain hex digits before it is converted.
bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

} // namespace

// The text is built on the first call, not during static initialization, because the order in
// which globals of different source files are constructed is not defined. The reference stays
// valid for later calls.
const std::string &httpServer_notFoundReply() {
    static const std::string reply = canned404StatusLine + "Content-Type: text/html\r\nContent-Length: " +
                                     tos<unsigned int>(static_cast<unsigned int>(canned404Page.size())) + "\r\n\r\n" +
                                     canned404Page;
    return reply;
}

// The listener is kept by reference and must outlive the connection. The socket has to be
// non-blocking because one thread serves all connections, and a blocking receive would hold up the
// others. When the constructor throws, the destructor does not run, so the socket is still the
// caller's to close.
httpServer_Connection::httpServer_Connection(socketOps::tSOCKET s, httpServer_SocketListener &listener)
    : m_socket(s), m_listener(listener) {
    if (s == -1)
        throw std::logic_error("httpServer_Connection::httpServer_Connection(socketOps::tSOCKET, "
                               "httpServer_SocketListener&) - Attempt to set nonblocking on invalid socket");
    socketOps::setNonblockTHROW(s, true);
}

httpServer_Connection::~httpServer_Connection() {
    closeFile();
    closeSocket();
}

// May be called repeatedly: the reset to -1 prevents a second close of the descriptor. Clearing
// m_fileLeft also tells sendResponseState that no further piece follows.
void httpServer_Connection::closeFile() {
    if (m_file != -1) ::close(m_file);
    m_file = -1;
    m_fileLeft = 0;
}

// A socket of -1 means closed or handed over to a response handler, so a later call, such as the
// destructor's after closeState, does nothing.
void httpServer_Connection::closeSocket() {
    if (m_socket != -1) {
        socketOps::setNonblock(m_socket, false);
        socketOps::close(m_socket);
        m_socket = -1;
    }
}

// Picks the one deadline that applies to the current phase. For a request begun at 1000 with the
// default timeouts, the end is 11000 until the blank line is read and 31000 afterwards. At 12000
// with the head incomplete the result is 0, not a negative number, because -1 is kept for "no
// deadline". While the application prepares a reply, both starts are -1 and nothing expires.
int64_t httpServer_Connection::msUntilDeadline(int64_t nowMs) const {
    if (m_socket == -1) return -1;
    int64_t end;
    if (m_lingerUntil >= 0) {
        end = m_lingerUntil;
    } else if (m_requestStart >= 0) {
        end = m_requestStart + m_listener.m_requestTimeoutMs;
        if (!m_headRead) end = std::min<int64_t>(end, m_requestStart + m_listener.m_headTimeoutMs);
    } else if (m_sendProgress >= 0) {
        end = m_sendProgress + m_listener.m_sendTimeoutMs;
    } else {
        return -1;
    }
    const int64_t left = end - nowMs;
    return left > 0 ? left : 0;
}

// Elapsed time is measured from the start of the request, not from the last byte, so a peer that
// keeps sending tiny pieces still runs out of time. The reading states call this before they look
// at their data.
void httpServer_Connection::checkDeadline() const {
    if (m_requestStart < 0) return;
    const int64_t elapsed = httpServer_msNow() - m_requestStart;
    if (!m_headRead && elapsed >= m_listener.m_headTimeoutMs)
        throw limitExceeded("Request head not complete within " + tos(m_listener.m_headTimeoutMs) + " ms");
    if (elapsed >= m_listener.m_requestTimeoutMs)
        throw limitExceeded("Request not complete within " + tos(m_listener.m_requestTimeoutMs) + " ms");
}

// Makes at most one recv per call and appends what came to m_readBuffer. With 65000 bytes held and
// needed 0, the cap is 65536 and at most 536 bytes are requested. Callers must judge by the
// buffer's contents as well as by the result, since an empty result can mean that nothing came,
// that bytes came, or that the buffer is at its cap.
httpServer_Connection::received httpServer_Connection::receive(size_t needed) {
    received r;
    const size_t held = m_readBuffer.size() - m_readPosition;
    const size_t cap = std::max(needed, httpServer_limits::maxUnconsumedBytes);
    // Returning here also keeps the length given to recv above zero; a zero-length receive would
    // return 0 and be taken for the end of the stream.
    if (held >= cap) return r; // the peer waits until what it sent is dealt with
    // Consumed bytes are dropped once they are at least as many as those still held,
    // so that each byte is moved at most a bounded number of times.
    if (m_readPosition > 0 && m_readPosition >= held) {
        // With 100 bytes consumed and 40 held, the 40 move to the front. With 40 consumed and 100
        // held, nothing moves yet. Buffer indexes obtained before a receive are therefore no
        // longer valid after it.
        m_readBuffer.erase(0, m_readPosition);
        // Both positions are offsets into the buffer and have to shift together. While a request
        // line is awaited they are equal, and both become 0, so the stop test in
        // readRequestLineState keeps working.
        m_requestBegin = m_requestBegin > m_readPosition ? m_requestBegin - m_readPosition : 0;
        m_readPosition = 0;
    }
    char scratch[32768];
    const ssize_t n = ::recv(m_socket, scratch, std::min(sizeof(scratch), cap - held), 0);
    if (n < 0) {
        r.errorNumber = socketOps::lastError();
        r.error = !nothingYet(r.errorNumber);
    } else if (n == 0) {
        r.endOfStream = true;
    } else {
        m_readBuffer.append(scratch, static_cast<size_t>(n));
    }
    return r;
}

// Finds a line without consuming it: the caller moves m_readPosition past the line end. False
// means that the line is still incomplete and the state should wait for the socket. A failed
// socket, an ended stream or an overlong line is thrown.
bool httpServer_Connection::readLine(size_t &lineEnd) {
    // A line already buffered (pipelined requests) is taken without a receive.
    size_t e = m_readBuffer.find("\r\n", m_readPosition);
    received r;
    if (e == std::string::npos) {
        r = receive();
        if (r.error) throw std::runtime_error(socketOps::errorText(r.errorNumber));
        // Nothing unread is left. A peer that closes a kept-alive connection between two requests
        // also ends up here, and leaves through the ordinary failure path without a log line.
        if (m_readPosition >= m_readBuffer.size()) {
            if (r.endOfStream) throw std::runtime_error("Premature end of stream");
            return false;
        }
        e = m_readBuffer.find("\r\n", m_readPosition);
    }
    // With a bound of 8192, 8193 held bytes can still be a full line and its CR, but 8194 bytes
    // without a line end cannot become a permitted line.
    if (e == std::string::npos) {
        // A line that cannot end within the bound (a CR may still wait for its LF).
        if (m_readBuffer.size() - m_readPosition > httpServer_limits::maxLineLength + 1)
            throw limitExceeded("Line longer than " + tos(httpServer_limits::maxLineLength) + " bytes");
        if (r.endOfStream) throw std::runtime_error("Premature end of stream");
        return false;
    }
    // One receive can bring up to 32768 bytes, so an overlong line may arrive together with its
    // end and pass by the check above.
    if (e - m_readPosition > httpServer_limits::maxLineLength)
        throw limitExceeded("Line longer than " + tos(httpServer_limits::maxLineLength) + " bytes");
    lineEnd = e;
    return true;
}

// Splits at the first colon: "X-A: b:c" is stored as "x-a" with the value "b:c". Names are
// lower-cased because the lookups here use lower-case names. A repeated name keeps its last value.
// Trailers share the map and the line count with the headers, as the count restarts only with a
// new request.
void httpServer_Connection::storeHeaderLine(size_t lineEnd) {
    if (++m_headerLines > httpServer_limits::maxHeaderLines)
        throw limitExceeded("More than " + tos(httpServer_limits::maxHeaderLines) + " header lines");
    const size_t colon = m_readBuffer.find(':', m_readPosition);
    // The search runs over the whole buffer, so a colon at or beyond lineEnd belongs to a later
    // line and this line has none.
    if (colon == std::string::npos || colon >= lineEnd) throw std::runtime_error("Badly formed http request");
    const std::string name = stripWhitespace(m_readBuffer.substr(m_readPosition, colon - m_readPosition));
    const std::string value = stripWhitespace(m_readBuffer.substr(colon + 1, lineEnd - colon - 1));
    m_request->m_headers[toLower(name)] = value;
    m_readPosition = static_cast<uint32_t>(lineEnd + 2);
}

// Ends the connection without a reply: finishState leads to closeState. Only an exceeded limit is
// logged; other failures just leave their text in m_lastError. The "?" covers a failure that
// happens before there is a request entry.
void httpServer_Connection::fail(const char *signature, const char *what, bool limit) {
    m_lastError = std::string(signature) + " - " + what;
    if (limit) {
        std::string peer = m_request ? m_request->m_peerAddress + ":" + tos(m_request->m_peerPort) : "?";
        PEER_WLOG(m_peerHost, kRefusedRequests, "HTTP request from " + peer + " refused: " + what);
    }
    stateTransition(*this, &httpServer_Connection::finishState);
}

// Needs an existing m_request. The reply is put in place here and requestCompleteState is
// bypassed, so neither a registration nor the application gets to see the refused request.
void httpServer_Connection::refuseBody(const char *signature, const char *what) {
    m_lastError = std::string(signature) + " - " + what;
    std::string peer = m_request->m_peerAddress + ":" + tos(m_request->m_peerPort);
    PEER_WLOG(m_peerHost, kRefusedRequests, "HTTP request from " + peer + " refused with 413: " + what);
    m_request->m_response = httpServer_tooLargeReply;
    m_request->m_body.clear();
    m_requestStart = -1; // from now on the reply's send deadline holds
    m_closeAfterReply = true;
    stateTransition(*this, &httpServer_Connection::sendResponseState);
}

// Acts only when every byte is consumed, since pipelined bytes of the next request live in the
// same buffer. After a body of 2000000 bytes the capacity is above the 1048576 threshold and is
// released; a buffer that stayed small is kept for reuse.
void httpServer_Connection::releaseReadBuffer() {
    if (m_readPosition != m_readBuffer.size() || m_readBuffer.capacity() < httpServer_limits::returnMemoryBytes)
        return;
    // The swap is what frees the storage; clear would empty the string but normally keep its
    // capacity.
    std::string().swap(m_readBuffer);
    m_readPosition = 0;
    m_requestBegin = 0;
    httpServer_returnMemory();
}

// The handlers go from the most derived exception to the most general: with limitExceeded first, a
// too large body would be closed on without its 413. Work changes the local copy of answer, and
// those changes survive a throw. A failure has already moved the connection to another state, so
// runAgain makes that state run without waiting for the socket.
template <class F>
trigger httpServer_Connection::guarded(const char *signature, trigger answer, F work) {
    try {
        work(answer);
    } catch (const bodyTooLarge &e) {
        refuseBody(signature, e.what());
        answer.runAgain = true;
    } catch (const limitExceeded &e) {
        fail(signature, e.what(), true);
        answer.runAgain = true;
    } catch (const std::exception &e) {
        fail(signature, e.what(), false);
        answer.runAgain = true;
    } catch (...) {
        fail(signature, "Unknown exception", false);
        answer.runAgain = true;
    }
    return answer;
}

// -------------------------------------------------------------------------------------
// Reading states

trigger httpServer_Connection::startState(const message_t &m) {
    if (m.type == message_t::timeSlice) stateTransition(*this, &httpServer_Connection::readRequestLineState);
    return trigger(false, true);
}

trigger httpServer_Connection::readRequestLineState(const message_t &m) {
    // Equal positions mean that nothing of this request has been consumed. Since bytes are
    // consumed by whole lines, a partly received request line still counts as not begun. Once the
    // line is consumed, the request is carried through despite the stop. The destructor closes the
    // socket.
    if (m_stopRequested && m_readPosition == m_requestBegin) return trigger(true, false);
    trigger t;
    t.readSockets.push_back(m_socket);
    if (m.type == message_t::enterState) {
        return guarded(CONNECTION_STATE_SIGNATURE(readRequestLineState), t, [this](trigger &) {
            // Each request gets its own entry, because the application may still hold a reference
            // to the previous one.
            m_request = refPtr<httpServer_RequestEntry>(new httpServer_RequestEntry);
            int port = 0;
            socketOps::peerName(m_socket, m_request->m_peerAddress, port);
            m_request->m_peerPort = static_cast<uint32_t>(port);
            // Bytes behind the previous request are the start of the next one; they
            // stay where they are (receive drops consumed bytes when it pays).
            if (m_readPosition == m_readBuffer.size()) {
                m_readBuffer.clear();
                m_readPosition = 0;
                // A large body's buffer is not kept for an idle connection.
                if (m_readBuffer.capacity() > 2 * httpServer_limits::maxUnconsumedBytes) m_readBuffer.shrink_to_fit();
            }
            m_requestBegin = m_readPosition;
            // The clock starts before the first byte arrives, so time spent idle on a kept-alive
            // connection counts against the head timeout.
            m_requestStart = httpServer_msNow();
            m_headRead = false;
            m_sendProgress = -1;
            m_headerLines = 0;
        });
    }
    if (m.type != message_t::timeSlice) return t;
    return guarded(CONNECTION_STATE_SIGNATURE(readRequestLineState), t, [this](trigger &t) {
        checkDeadline();
        size_t e;
        if (!readLine(e)) return;
        // The header lines may already be in m_readBuffer, and the socket does not become readable
        // for bytes that were taken from it earlier. Without running again, the connection could
        // wait for data that it already holds.
        t.runAgain = true;
        httpServer_RequestEntry &r = *m_request;
        size_t p = m_readPosition;
        // "GET /a?x=1 HTTP/1.1" gives the method "GET", the URI "/a?x=1" and the version
        // "HTTP/1.1". A space found at or after e lies beyond this line and counts as missing.
        const size_t s1 = m_readBuffer.find(' ', p);
        if (s1 == std::string::npos || s1 >= e) throw std::runtime_error("Badly formed http request");
        r.m_method = m_readBuffer.substr(p, s1 - p);
        p = s1 + 1;
        const size_t s2 = m_readBuffer.find(' ', p);
        if (s2 == std::string::npos || s2 >= e) throw std::runtime_error("Badly formed http request");
        r.m_uri = m_readBuffer.substr(p, s2 - p);
        p = s2 + 1;
        r.m_version = m_readBuffer.substr(p, e - p);
        m_readPosition = static_cast<uint32_t>(e + 2);

        if (r.m_uri.empty()) throw std::runtime_error("Badly formed http request. Request URI empty");
        if (r.m_uri[0] == '/') {
            r.m_path = r.m_uri;
        } else {
            const size_t scheme = r.m_uri.find("://");
            if (scheme == std::string::npos)
                throw std::runtime_error("Badly formed http request. Absolute URI missing protocol specifier.");
            if (scheme + 3 >= r.m_uri.size())
                throw std::runtime_error("Badly formed http request. URI has no host after protocol specifier");
            const size_t slash = r.m_uri.find('/', scheme + 3);
            if (slash == std::string::npos) throw std::runtime_error("Badly formed http request. There is no path.");
            r.m_path = r.m_uri.substr(slash);
        }
        r.m_query.clear();
        const size_t q = r.m_path.find('?');
        if (q != std::string::npos) {
            if (q == 0) throw std::runtime_error("Badly formed http request. Query starts path");
            // With "/a?x=1" the mark is at 2: "x=1" goes to splitQuery and the path is cut to
            // "/a", the text that requestCompleteState looks up. "/a?" leaves the query empty.
            if (q + 1 < r.m_path.size()) splitQuery(r.m_path.substr(q + 1), r.m_query);
            r.m_path.erase(q);
        }
        stateTransition(*this, &httpServer_Connection::readHeaderLineState);
    });
}

trigger httpServer_Connection::readHeaderLineState(const message_t &m) {
    trigger t;
    t.readSockets.push_back(m_socket);
    if (m.type == message_t::enterState) {
        m_request->m_headers.clear();
        return t;
    }
    if (m.type != message_t::timeSlice) return t;
    return guarded(CONNECTION_STATE_SIGNATURE(readHeaderLineState), t, [this](trigger &t) {
        // Takes all the lines that are already buffered in one pass and returns to wait only when
        // a line is incomplete. The lines stored so far stay in the entry, so the next time slice
        // continues where this one stopped.
        for (;;) {
            checkDeadline();
            size_t e;
            if (!readLine(e)) return;
            // A line of length zero is the blank line that ends the head; only its two line-end
            // bytes remain to be skipped.
            if (e == m_readPosition) {
                m_readPosition += 2;
                break;
            }
            storeHeaderLine(e);
        }
        // From here on only the longer request timeout applies, which leaves time for the body.
        m_headRead = true;
        t.runAgain = true;
        // Transfer-Encoding is looked at first: with "chunked" a Content-Length header is not
        // consulted. Codings other than "identity" and "chunked" end the connection.
        auto te = m_request->m_headers.find("transfer-encoding");
        if (te == m_request->m_headers.end()) {
            stateTransition(*this, &httpServer_Connection::readBodyState);
            return;
        }
        const std::string coding = toLower(te->second);
        if (coding == "identity") {
            stateTransition(*this, &httpServer_Connection::readBodyState);
        } else if (coding == "chunked") {
            stateTransition(*this, &httpServer_Connection::startChunkedBodyState);
        } else {
            throw std::runtime_error("Unsupported transfer encoding (" + te->second + ")");
        }
    });
}

trigger httpServer_Connection::readBodyState(const message_t &m) {
    trigger t;
    t.readSockets.push_back(m_socket);
    if (m.type == message_t::enterState) {
        // Failures here reach the guard of the header state that made the transition.
        httpServer_RequestEntry &r = *m_request;
        r.m_body.clear();
        r.m_contentLength = 0;
        auto cl = r.m_headers.find("content-length");
        if (cl != r.m_headers.end()) {
            const std::string &v = cl->second;
            // Only digits are accepted, so a sign, an inner blank or a list such as "5, 5" is
            // refused.
            if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos)
                throw std::runtime_error("Badly formed http request. Bad Content-Length");
            // The bound is tested after every digit, so n cannot overflow however long the number
            // is: it is at most 4194304 before the next multiplication by ten. The later cast to
            // 32 bits therefore loses nothing.
            uint64_t n = 0;
            for (char c : v) {
                n = n * 10 + static_cast<uint64_t>(c - '0');
                if (n > httpServer_limits::maxBodySize)
                    throw bodyTooLarge("Request body larger than " + tos(httpServer_limits::maxBodySize) + " bytes");
            }
            r.m_contentLength = static_cast<uint32_t>(n);
            // Room for the whole body at once: no copies while it grows.
            m_readBuffer.reserve(m_readPosition + static_cast<size_t>(n));
        }
        return t;
    }
    if (m.type != message_t::timeSlice) return t;
    return guarded(CONNECTION_STATE_SIGNATURE(readBodyState), t, [this](trigger &t) {
        checkDeadline();
        httpServer_RequestEntry &r = *m_request;
        // Passing the length raises the receive cap: with the default of 65536, a larger body
        // could never be held whole. The byte count is tested before the receive's result, so a
        // request without a body, or with its body already buffered, completes even if the peer
        // has closed its sending side.
        const received rc = receive(r.m_contentLength);
        if (m_readBuffer.size() - m_readPosition >= r.m_contentLength) {
            // Exactly the declared bytes: what follows belongs to the next request.
            r.m_body.assign(m_readBuffer, m_readPosition, r.m_contentLength);
            m_readPosition += r.m_contentLength;
            // Has to follow the copy into m_body and the advance of m_readPosition, because it may
            // free the buffer.
            releaseReadBuffer();
            t.runAgain = true;
            stateTransition(*this, &httpServer_Connection::requestCompleteState);
            return;
        }
        if (rc.error) throw std::runtime_error(socketOps::errorText(rc.errorNumber));
        if (rc.endOfStream) throw std::runtime_error("Premature socket close");
    });
}

trigger httpServer_Connection::startChunkedBodyState(const message_t &m) {
    // The body is emptied here and not in the size state, which is entered again after every
    // chunk.
    if (m.type == message_t::enterState) m_request->m_body.clear();
    if (m.type == message_t::timeSlice) stateTransition(*this, &httpServer_Connection::readBodyChunkedSizeState);
    return trigger(false, true);
}

trigger httpServer_Connection::readBodyChunkedSizeState(const message_t &m) {
    trigger t;
    t.readSockets.push_back(m_socket);
    if (m.type == message_t::enterState) {
        // In a chunked request this field holds the size of the current chunk, not of the body. It
        // is 0 once the request is complete, so m_body.size() gives the body's length.
        m_request->m_contentLength = 0;
        return t;
    }
    if (m.type != message_t::timeSlice) return t;
    return guarded(CONNECTION_STATE_SIGNATURE(readBodyChunkedSizeState), t, [this](trigger &t) {
        checkDeadline();
        size_t e;
        if (!readLine(e)) return;
        // Chunk extensions are cut off: "1A;x=1" leaves "1A", which is 26 bytes. A semicolon
        // beyond e belongs to later data and is ignored.
        size_t textEnd = m_readBuffer.find(';', m_readPosition);
        if (textEnd == std::string::npos || textEnd > e) textEnd = e;
        const std::string text = stripWhitespace(m_readBuffer.substr(m_readPosition, textEnd - m_readPosition));
        // Eight hex digits are at most 4294967295, so the size fits into 32 bits and the 64-bit
        // sum with the body's size below cannot overflow.
        if (text.empty() || text.size() > 8 || !std::all_of(text.begin(), text.end(), isHexDigit))
            throw std::runtime_error("Badly formed http request. Bad chunk size");
        const uint64_t size = std::strtoull(text.c_str(), nullptr, 16);
        httpServer_RequestEntry &r = *m_request;
        // The announced size is tested before any of its data is awaited. With 4194300 bytes
        // collected, a chunk of 4 still fits, and a chunk of 5 is answered with 413.
        if (r.m_body.size() + size > httpServer_limits::maxBodySize)
            throw bodyTooLarge("Request body larger than " + tos(httpServer_limits::maxBodySize) + " bytes");
        r.m_contentLength = static_cast<uint32_t>(size);
        m_readPosition = static_cast<uint32_t>(e + 2);
        t.runAgain = true;
        if (size == 0)
            stateTransition(*this, &httpServer_Connection::readBodyChunkedTrailersState);
        else
            stateTransition(*this, &httpServer_Connection::readBodyChunkedContentState);
    });
}

trigger httpServer_Connection::readBodyChunkedContentState(const message_t &m) {
    trigger t;
    t.readSockets.push_back(m_socket);
    if (m.type != message_t::timeSlice) return t;
    return guarded(CONNECTION_STATE_SIGNATURE(readBodyChunkedContentState), t, [this](trigger &t) {
        checkDeadline();
        httpServer_RequestEntry &r = *m_request;
        // The 2 stands for the line end behind the chunk's data: a chunk of 5 bytes completes when
        // 7 are held. Both bytes are skipped with the data, so that the size state starts at the
        // next size line.
        const received rc = receive(static_cast<size_t>(r.m_contentLength) + 2);
        // Data already buffered is used even when the peer has closed its side since.
        if (m_readBuffer.size() - m_readPosition >= static_cast<size_t>(r.m_contentLength) + 2) {
            r.m_body.append(m_readBuffer, m_readPosition, r.m_contentLength);
            m_readPosition += r.m_contentLength + 2;
            t.runAgain = true;
            stateTransition(*this, &httpServer_Connection::readBodyChunkedSizeState);
            return;
        }
        if (rc.endOfStream) throw std::runtime_error("Premature end of stream");
        if (rc.error) throw std::runtime_error(socketOps::errorText(rc.errorNumber));
    });
}

// Reached after the chunk of size 0. The trailer lines go into the same map as the headers, and
// the blank line completes the request.
trigger httpServer_Connection::readBodyChunkedTrailersState(const message_t &m) {
    trigger t;
    t.readSockets.push_back(m_socket);
    if (m.type != message_t::timeSlice) return t;
    return guarded(CONNECTION_STATE_SIGNATURE(readBodyChunkedTrailersState), t, [this](trigger &t) {
        for (;;) {
            checkDeadline();
            size_t e;
            if (!readLine(e)) return;
            if (e == m_readPosition) {
                m_readPosition += 2;
                releaseReadBuffer();
                t.runAgain = true;
                stateTransition(*this, &httpServer_Connection::requestCompleteState);
                return;
            }
            storeHeaderLine(e);
        }
    });
}

// Requests that failed pass through here to closeState without a reply.
trigger httpServer_Connection::finishState(const message_t &m) {
    if (m.type == message_t::timeSlice) stateTransition(*this, &httpServer_Connection::closeState);
    return trigger(false, true);
}

// Closes on the time slice and then reports the connection as finished. When a response handler
// has taken the socket, m_socket is already -1 and only the file part can have an effect.
trigger httpServer_Connection::closeState(const message_t &m) {
    if (m.type != message_t::timeSlice) return trigger(false, true);
    closeFile();
    closeSocket();
    return trigger(true, false);
}

// -------------------------------------------------------------------------------------
// Request completion and response

void httpServer_Connection::serveFile() {
    std::string &response = m_request->m_response;
    closeFile();
    // Streamed from the open file in pieces: a large file costs one piece of memory
    // per connection, not its size.
    const int fd = ::open(m_registration.content.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    // The checks use the open descriptor, not the path, so type and size belong to the very file
    // that will be read. Opening with O_NONBLOCK keeps a FIFO without a writer from blocking the
    // server thread. Directories, other special files and empty files get the not-found reply.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        if (fd >= 0) ::close(fd);
        response = httpServer_notFoundReply();
        return;
    }
    m_file = fd;
    // The announced length is fixed here. If the file grows meanwhile, only this many bytes are
    // sent; if it shrinks, sendResponseState ends the connection.
    m_fileLeft = static_cast<uint64_t>(st.st_size);
    response = "HTTP/1.1 200 OK\r\nContent-Type: " + m_registration.contentType +
               "\r\nContent-Length: " + tos<unsigned long long>(m_fileLeft) + "\r\n\r\n";
}

trigger httpServer_Connection::requestCompleteState(const message_t &m) {
    trigger t(false, true);
    if (m.type == message_t::enterState) {
        m_request->m_response.clear();
        m_request->m_bytesSent = 0;
        // The application may take as long as it needs. This also makes waitingForRequest false,
        // so the connection is not closed to make room for a newcomer.
        m_requestStart = -1; // read whole: no deadline while it is served
        return t;
    }
    if (m.type != message_t::timeSlice) return t;
    return guarded(CONNECTION_STATE_SIGNATURE(requestCompleteState), t, [this](trigger &t) {
        httpServer_RequestEntry &r = *m_request;
        // Once the entry is with the application it stays a request for the application
        // until answered, whatever happens to the registrations meanwhile: the reply is
        // the application's to write.
        if (!r.m_queued) {
            // The registration is kept as a copy for the rest of this request. A request with a
            // poll handler is never marked as queued, so its lookup is repeated on each pass and a
            // changed registration takes effect between two polls.
            m_registration = m_listener.m_registrations.lookup(r.m_path);
            if (m_registration.type == pathRegistration::kNone)
                m_registration = m_listener.m_registrations.defaultRegistration();
            r.m_requestId = m_registration.value;
        }
        switch (m_registration.type) {
        case pathRegistration::kRequest:
            if (!r.m_queued) {
                // Marked before the push, because from then on the application's thread shares the
                // entry and may answer at once. The connection now waits on the response pipe
                // instead of the client's socket, and the byte written by notifyResponse wakes it.
                r.m_queued = true;
                t.readSockets.push_back(r.m_responsePipe[0]);
                t.runAgain = false;
                m_listener.requestQueuePush(m_request);
                return;
            }
            // The event decides, not the pipe: notifyResponse sets it before writing the byte, so
            // a wake-up through the pipe finds it set. The timeout of 0 only tests it, as the
            // server thread must not block here.
            switch (waitForSingleObject(r.m_responseEvent, 0)) {
            case 1: {
                unsigned char b;
                if (::read(r.m_responsePipe[0], &b, 1) != 1) {
                    // The byte may still be on its way; the pipe is not watched again.
                }
                stateTransition(*this, &httpServer_Connection::sendResponseState);
                return;
            }
            case 0:
                t.readSockets.push_back(r.m_responsePipe[0]);
                t.runAgain = false;
                return;
            default:
                throw std::runtime_error("Event object abandonded");
            }
        case pathRegistration::kPollHandler:
            if (!m_registration.pollHandler) throw std::logic_error("No poll handler registered");
            // Runs on the server thread, so a slow handler delays every other connection. After
            // false the answer still asks to run again, and the handler is called anew on a later
            // pass.
            if (m_registration.pollHandler(m_request))
                stateTransition(*this, &httpServer_Connection::sendResponseState);
            return;
        case pathRegistration::kFile:
            serveFile();
            stateTransition(*this, &httpServer_Connection::sendResponseState);
            return;
        case pathRegistration::kText:
            r.m_response = httpServer_okReply(m_registration.contentType, m_registration.content.data(),
                                              m_registration.content.size());
            stateTransition(*this, &httpServer_Connection::sendResponseState);
            return;
        case pathRegistration::kResponseHandler:
            if (!m_registration.responseHandler) throw std::logic_error("No response handler registered");
            // The handler receives the socket in non-blocking mode. If it throws, m_socket is
            // still set and the connection closes the socket itself.
            m_registration.responseHandler(m_request, m_socket);
            m_socket = -1; // the handler owns it now
            stateTransition(*this, &httpServer_Connection::closeState);
            return;
        default:
            r.m_response = httpServer_notFoundReply();
            stateTransition(*this, &httpServer_Connection::sendResponseState);
            return;
        }
    });
}

// Without a Connection header HTTP/1.1 stays open and HTTP/1.0 closes. An explicit "keep-alive"
// keeps even HTTP/1.0 open, and "close" ends any version. The whole value is compared, in any
// letter case.
bool httpServer_Connection::keepAlive() const {
    const httpServer_RequestEntry &r = *m_request;
    auto c = r.m_headers.find("connection");
    const std::string connection = c == r.m_headers.end() ? std::string() : toLower(c->second);
    if (connection == "keep-alive") return true;
    return !(r.m_version == "HTTP/1.0" || connection == "close");
}

namespace {
// Whether the header block of a reply holds a Connection header.
bool hasConnectionHeader(const std::string &response, size_t blockEnd) {
    // The search text begins with a line end so that only the start of a header line matches:
    // "Proxy-Connection:" does not. The status line comes first, so each header has a line end
    // before it.
    const std::string head = toLower(response.substr(0, blockEnd));
    return head.find("\r\nconnection:") != std::string::npos;
}
} // namespace

trigger httpServer_Connection::sendResponseState(const message_t &m) {
    trigger t;
    t.writeSockets.push_back(m_socket);
    if (m.type == message_t::enterState) {
        httpServer_RequestEntry &r = *m_request;
        r.m_bytesSent = 0;
        m_sendProgress = httpServer_msNow();
        // An HTTP/1.0 client keeps its connection only when the reply says so;
        // otherwise it waits for a close that never comes.
        if (r.m_version == "HTTP/1.0" && keepAlive()) {
            // The header goes between the last header's line end and the blank line:
            // "Content-Length: 2", blank line, "hi" becomes "Content-Length: 2", "Connection:
            // keep-alive", blank line, "hi". A reply that already has a Connection header is left
            // as it is.
            const size_t blockEnd = r.m_response.find("\r\n\r\n");
            if (blockEnd != std::string::npos && !hasConnectionHeader(r.m_response, blockEnd))
                r.m_response.insert(blockEnd + 2, "Connection: keep-alive\r\n");
        }
        return t;
    }
    if (m.type != message_t::timeSlice) return t;
    return guarded(CONNECTION_STATE_SIGNATURE(sendResponseState), t, [this](trigger &t) {
        httpServer_RequestEntry &r = *m_request;
        // m_response doubles as the piece buffer: first it holds the headers, then each piece in
        // turn, with m_bytesSent counting within the current one. A file of 100000 bytes goes in
        // pieces of 65536 and 34464 when the reads return in full.
        if (r.m_bytesSent >= r.m_response.size() && m_fileLeft > 0) {
            // The next piece of the file.
            r.m_response.resize(static_cast<size_t>(std::min<uint64_t>(m_fileLeft, httpServer_limits::filePieceSize)));
            const ssize_t got = ::read(m_file, &r.m_response[0], r.m_response.size());
            // The length has already been sent with the headers, so no error reply is possible any
            // more; closing the connection early is what tells the peer that the body is
            // incomplete.
            if (got <= 0) {
                r.m_response.clear();
                throw std::runtime_error("File shorter than its announced length");
            }
            r.m_response.resize(static_cast<size_t>(got));
            r.m_bytesSent = 0;
            m_fileLeft -= static_cast<uint64_t>(got);
            if (m_fileLeft == 0) closeFile();
        }
        const size_t remaining = r.m_response.size() - r.m_bytesSent;
        if (remaining > 0) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
            // SIGPIPE would by default end the process. The send may take only part of the bytes,
            // and m_bytesSent marks where the next one continues.
            const ssize_t n = ::send(m_socket, r.m_response.data() + r.m_bytesSent, remaining, MSG_NOSIGNAL);
            if (n < 0) {
                const int err = socketOps::lastError();
                if (!nothingYet(err)) throw std::runtime_error(socketOps::errorText(err));
                // A peer that takes nothing for the whole deadline loses its connection.
                if (httpServer_msNow() - m_sendProgress >= m_listener.m_sendTimeoutMs)
                    throw limitExceeded("No reply bytes taken for " + tos(m_listener.m_sendTimeoutMs) + " ms");
                return;
            }
            if (static_cast<size_t>(n) > remaining) throw std::runtime_error("Impossible socket send() error");
            r.m_bytesSent += static_cast<uint32_t>(n);
            // Any progress restarts the send deadline, so a slow peer that keeps taking bytes can
            // receive a large file for longer than the timeout.
            m_sendProgress = httpServer_msNow();
            // Sent in full: the next piece, or the end, in this same pass.
            if (r.m_bytesSent >= r.m_response.size()) t.runAgain = true;
            return;
        }
        // Reached when the reply is sent in full and no file bytes are left, or at once for an
        // empty reply. The next state runs without waiting, as a pipelined request may already be
        // in the buffer.
        t.runAgain = true;
        m_sendProgress = -1;
        closeFile();
        if (m_closeAfterReply)
            stateTransition(*this, &httpServer_Connection::lingerState);
        else if (keepAlive())
            stateTransition(*this, &httpServer_Connection::readRequestLineState);
        else
            stateTransition(*this, &httpServer_Connection::closeState);
    });
}

trigger httpServer_Connection::lingerState(const message_t &m) {
    trigger t;
    t.readSockets.push_back(m_socket);
    if (m.type == message_t::enterState) {
        ::shutdown(m_socket, SHUT_WR); // the reply is complete: the peer sees its end
        // This deadline takes precedence in msUntilDeadline, which lets the runner wake the
        // connection even if the peer sends nothing more.
        m_lingerUntil = httpServer_msNow() + httpServer_limits::lingerMs;
        m_lingerLeft = httpServer_limits::lingerBytes;
        return t;
    }
    if (m.type != message_t::timeSlice) return t;
    // Reads until the socket has nothing for now. An exhausted time or byte allowance gives n the
    // value 0, the same as the peer's end of stream, so those cases and a socket error all leave
    // the loop and close.
    for (;;) {
        char scratch[32768];
        const ssize_t n =
            m_lingerLeft > 0 && httpServer_msNow() < m_lingerUntil ? ::recv(m_socket, scratch, sizeof(scratch), 0) : 0;
        if (n < 0 && nothingYet(socketOps::lastError())) return t;
        if (n <= 0) break;
        // The last receive may bring more than the allowance that is left; the minimum keeps the
        // unsigned count from wrapping around to a huge value.
        m_lingerLeft -= std::min(m_lingerLeft, static_cast<size_t>(n));
    }
    m_lingerUntil = -1;
    // The socket is about to be closed by closeState, so it is no longer offered for waiting.
    t.readSockets.clear();
    t.runAgain = true;
    stateTransition(*this, &httpServer_Connection::closeState);
    return t;
}
