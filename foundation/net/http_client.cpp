/*
 * Carries queued HTTP/1.1 requests over one non-blocking socket per connection, as a state machine
 * that a runner drives with messages. Queueing wraps a request in a record with its callbacks and
 * counters; the working states act on the record at the head, from connecting through sending,
 * status line, headers and body, until the answer is handed over and the record popped. An
 * exception in a time slice becomes lastError and leads to errorState, which renews the socket and
 * retries or gives up. The queue and a request's posted responses each have a lock, so other
 * threads can queue and collect meanwhile.
 */
#include "foundation/net/http_client.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <netdb.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "foundation/logger.h"
#include "foundation/net/http_client_runner.h"
#include "foundation/utilities.h"

namespace {

const char *const kPrematureEnd = "Premature end of stream";
const char *const kBadlyFormed = "Badly formed server response";

// Runs a callback, keeping the runner alive when it breaks its promise not to throw.
template <class F>
void callSafely(const char *what, F &&f) {
    // Callbacks run in the middle of a state's work. An exception passing through here would skip
    // the steps that follow the call, such as taking the finished request off the queue.
    try {
        f();
    } catch (const std::exception &e) {
        ELOG(std::string("[HTTP CLIENT] ") + what + " callback failed: " + e.what());
    } catch (...) {
        ELOG(std::string("[HTTP CLIENT] ") + what + " callback failed with an unknown exception");
    }
}

// The comma-separated tokens of a Connection field, lower-cased.
bool hasConnectionToken(const httpClient_HeaderMap &headers, const std::string &token) {
    // The field is lower-cased before the comparison but the token is not, so callers must pass it
    // in lower case. "Keep-Alive, Upgrade" matches "keep-alive" once the white space around each
    // part is gone. A missing field has no tokens.
    auto it = findHeaderNoCase(headers, "Connection");
    if (it == headers.end()) return false;
    std::vector<std::string> parts;
    tokenizeByChar(parts, toLower(it->second), ',');
    for (const std::string &p : parts)
        if (stripWhitespace(p) == token) return true;
    return false;
}

// A Content-Length value: decimal digits only, at most the body limit.
bool parseContentLength(const std::string &text, uint64_t &length, bool &tooLarge) {
    // The length is written only on success. On failure tooLarge tells a number above the limit
    // from text that is no number; an empty value, a sign or an inner space falls into the second
    // group.
    tooLarge = false;
    if (text.empty()) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit, so the next multiplication never starts from a value above the
        // limit, however many digits the server sends.
        if (v > httpClient_maxBodyBytes) {
            tooLarge = true;
            return false;
        }
    }
    length = v;
    return true;
}

// A chunk size as the server reads one: one to eight hexadecimal digits and nothing
// else once extensions and white space are gone.
bool parseChunkSize(const std::string &text, uint64_t &size, bool &tooLarge) {
    tooLarge = false;
    // Eight digits reach at most 0xFFFFFFFF, so the 64-bit sum cannot wrap. "1A" gives 1 * 16 + 10
    // = 26, while nine digits are refused even when the leading ones are zeros.
    if (text.empty() || text.size() > 8) return false;
    uint64_t v = 0;
    for (char c : text) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        v = v * 16 + d;
        if (v > httpClient_maxBodyBytes) {
            tooLarge = true;
            return false;
        }
    }
    size = v;
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Address

httpClient_Address::httpClient_Address(const std::string &host_, int32_t port_) : host(host_), port(port_) {
    // A dotted IPv4 address is taken as it stands, without a lookup. Other names must resolve here
    // or the constructor throws, so a constructed object has an address to connect to. The host
    // keeps its original spelling, because queueWith compares requests with it.
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) == 1) {
        address = host;
        return;
    }
    std::string resolved;
    int rc = socketOps::resolve(resolved, host, 0);
    if (rc != 0 || resolved.empty())
        throw std::runtime_error("Could not resolve address for " + host +
                                 (rc != 0 ? std::string(" (") + gai_strerror(rc) + ")" : std::string()));
    address = resolved;
}

// ---------------------------------------------------------------------------------------
// Request

httpClient_Request::httpClient_Request(const std::string &host, const std::string &path)
    : httpClient_Request(host, 80, "GET", path) {}

httpClient_Request::httpClient_Request(const std::string &host, int port, const std::string &path)
    : httpClient_Request(host, port, "GET", path) {}

httpClient_Request::httpClient_Request(const std::string &host, int port, const std::string &method_,
                                       const std::string &path)
    : url(host, tos(port), path), method(method_) {
    setDefaults();
}

httpClient_Request::httpClient_Request(const urlParts &url_, const std::string &method_) : url(url_), method(method_) {
    setDefaults();
}

// Needs url to be set already, since the Host header is derived from it. One attempt means that
// the first failure is final. The time-out is in milliseconds, and 0 would switch it off (see
// httpClient_timedOut).
void httpClient_Request::setDefaults() {
    maximumAttempts = 1;
    timeoutMs = 30000;
    headers["Accept"] = "*/*";
    // The port belongs in Host whenever it is not the default one.
    int port = httpClient_urlPort(url);
    // Host "radio" with port 8000 gives "radio:8000"; with port 80 it gives just "radio".
    headers["Host"] = port == 80 ? url.m_authority.m_host : url.m_authority.m_host + ":" + tos(port);
}

void httpClient_Request::postEntry(const refPtr<httpClient_RequestResponseEntry> &entry) {
    // The entry is in the list before the event is set, so a thread woken by the event finds
    // something to pop.
    stackLock sl(m_responseLock);
    m_responses.push_back(entry);
    m_responseEvent.setEvent();
}

bool httpClient_Request::responsesEmpty() {
    stackLock sl(m_responseLock);
    return m_responses.empty();
}

// Hands out the oldest entry and does not wait: a null reference means that nothing has been
// posted yet. Progress notices, errors and the response share this list and are told apart by
// their kind.
refPtr<httpClient_RequestResponseEntry> httpClient_Request::popResponse() {
    stackLock sl(m_responseLock);
    if (m_responses.empty()) return refPtr<httpClient_RequestResponseEntry>();
    refPtr<httpClient_RequestResponseEntry> e = m_responses.front();
    m_responses.pop_front();
    return e;
}

// ---------------------------------------------------------------------------------------
// Free functions

refPtr<httpClient_Request> httpClient_makeRequest(const httpClient_Address &address, const std::string &method,
                                                  const std::string &path) {
    return refPtr<httpClient_Request>(new httpClient_Request(address.host, address.port, method, path));
}

// The state pointer must be the queue's own record, which is what the one-argument queueRequest
// arranges. These post functions therefore cannot be combined with a userData of the caller's own.
void httpClient_postResponse(refPtr<httpClient_Request> request, refPtr<httpClient_RequestResponseEntry> entry,
                             void *requestState) {
    auto *rs = static_cast<httpClient_Connection::httpClient_RequestState *>(requestState);
    rs->entry = entry;
    rs->entry->kind = httpClient_RequestResponseEntry::kindResponse;
    rs->request->postEntry(rs->entry);
    (void)request;
}

static void postNotice(int32_t kind, const std::string &text, void *requestState) {
    auto *rs = static_cast<httpClient_Connection::httpClient_RequestState *>(requestState);
    // A notice gets an entry of its own. The record's entry is still being filled with the
    // response, and several notices may wait in the list at the same time.
    refPtr<httpClient_RequestResponseEntry> e(new httpClient_RequestResponseEntry);
    e->kind = kind;
    e->text = text;
    rs->request->postEntry(e);
}

void httpClient_postProgress(refPtr<httpClient_Request>, const std::string &text, void *requestState) {
    postNotice(httpClient_RequestResponseEntry::kindProgress, text, requestState);
}

void httpClient_postError(refPtr<httpClient_Request>, const std::string &text, void *requestState) {
    postNotice(httpClient_RequestResponseEntry::kindError, text, requestState);
}

int httpClient_urlPort(const urlParts &url) {
    const std::string &port = url.m_authority.m_port;
    return port.empty() ? 80 : atoi(port.c_str());
}

refPtr<httpClient_Request> httpClient_requestForUrl(const std::string &url) {
    static const std::string prefix = "http://";
    if (url.compare(0, prefix.size(), prefix) != 0) throw std::runtime_error("Not an http url");
    std::string rest = url.substr(prefix.size());
    // The fragment is the client's own business and never goes to the server.
    const size_t hash = rest.find('#');
    if (hash != std::string::npos) rest.erase(hash);
    if (rest.find('/') == std::string::npos) rest += "/";
    const size_t slash = rest.find('/');
    std::string host = rest.substr(0, slash);
    const std::string target = rest.substr(slash);
    int port = 80;
    const size_t colon = host.find(':');
    std::string portText;
    const bool hasPort = colon != std::string::npos;
    if (hasPort) {
        portText = host.substr(colon + 1);
        host.erase(colon);
    }
    if (host.empty()) throw std::runtime_error("Address is blank");
    if (hasPort) {
        // Read whole and range-checked: a number beyond 65535 must not wrap to some
        // other port when it is narrowed for the connect.
        if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
            throw std::runtime_error("Bad port in url");
        // At most five digits are left here, so atoi sees no more than 99999 and cannot overflow.
        // "00080" is accepted as 80, and "0" is refused by the range check.
        port = std::atoi(portText.c_str());
        if (port < 1 || port > 65535) throw std::runtime_error("Bad port in url");
    }

    std::string path = target, query;
    const size_t question = path.find('?');
    if (question != std::string::npos) {
        query = path.substr(question + 1);
        path.erase(question);
    }
    // url holds the decoded path, but requestText prefers target, which is never empty here.
    // Changing url.m_query on the returned request therefore does not change what is sent unless
    // target is cleared as well.
    refPtr<httpClient_Request> request(new httpClient_Request(host, port, "GET", urlDecodeLenient(path).hideAsString()));
    splitQuery(query, request->url.m_query);
    // The target goes out as written; only bytes that cannot stand in a request line
    // are escaped.
    for (char ch : target) {
        // A raw space is escaped, while an existing "%20" passes through because "%" is 0x25,
        // inside the printable range. Nothing is escaped twice.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F)
            request->target += percentEscape(c);
        else
            request->target.push_back(ch);
    }
    return request;
}

// More than a default: socketWaitMs recognises this function by its address and then lets the
// runner sleep until the deadline instead of polling.
bool httpClient_alwaysContinue(refPtr<httpClient_Request>, void *) { return true; }

// Milliseconds from a clock that ignores changes of the wall time. The sum is built in 64 bits and
// then cut to 32, so it wraps about every 49.7 days; only differences between two readings mean
// anything.
uint32_t httpClient_msClock() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

// The start is taken by reference because a start that lies ahead of the clock is moved to now.
// With start 0xFFFFFF00 and now 0x00000100 the difference is 0x200, that is 512 ms. The limit
// itself is still in time: 30000 ms passed of 30000 is no time-out, 30001 is. A limit of 0 never
// expires.
bool httpClient_timedOut(uint32_t &start, uint32_t limit) {
    uint32_t now = httpClient_msClock();
    // Compared modulo 2^32, so the wrap of the 32-bit clock is no jump.
    if (static_cast<int32_t>(now - start) < 0) start = now;
    return limit != 0 && now - start > limit;
}

// Received fields keep the spelling the server used, so a lookup by the usual name has to ignore
// case. The scan returns the first match in the map's order, or end() of the same map.
httpClient_HeaderMap::const_iterator findHeaderNoCase(const httpClient_HeaderMap &headers, const std::string &name) {
    const std::string wanted = toLower(name);
    for (auto it = headers.begin(); it != headers.end(); ++it)
        if (toLower(it->first) == wanted) return it;
    return headers.end();
}

// ---------------------------------------------------------------------------------------
// Connection: socket and queue

httpClient_Connection::httpClient_Connection(const httpClient_Address &server) : m_server(server) {
    createSocket();
    try {
        setNonblock(true);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the socket must
        // be closed here or it would leak.
        closeSocket();
        throw;
    }
}

httpClient_Connection::~httpClient_Connection() {
    // An exception that left a destructor would end the process.
    try {
        closeSocket();
    } catch (...) {
    }
}

void httpClient_Connection::createSocket() {
    // Overwriting the descriptor would leak the open socket. resetSocket therefore closes before
    // it creates.
    if (m_socket != -1)
        throw std::logic_error(
            "httpClient_Connection::createSocket() - Attempt to create a socket when one already exists");
    m_socket = socketOps::createTCPSocketTHROW();
}

void httpClient_Connection::setNonblock(bool on) {
    if (m_socket == -1)
        throw std::logic_error("httpClient_Connection::setNonblock() - Attempt to set nonblocking on invalid socket");
    socketOps::setNonblockTHROW(m_socket, on);
}

// May be called repeatedly: without a socket it only resets the fields. Clearing m_connected is
// what sends the next request through a connect again.
void httpClient_Connection::closeSocket() {
    if (m_socket != -1) {
        // A socket that cannot go back to blocking mode is closed all the same.
        try {
            setNonblock(false);
        } catch (...) {
        }
        socketOps::close(m_socket);
    }
    m_socket = -1;
    m_connected = false;
}

void httpClient_Connection::resetSocket() {
    closeSocket();
    createSocket();
    try {
        setNonblock(true);
    } catch (...) {
        // A blocking socket would stall the runner thread: better none at all.
        closeSocket();
        throw;
    }
}

// A reset after a finished response or a failed attempt. When no new socket can be had,
// the connection stays without one and the next connect makes it (or reports why not).
void httpClient_Connection::resetSocketAfterResponse() {
    try {
        resetSocket();
    } catch (const std::exception &e) {
        WLOG(std::string("[HTTP CLIENT] Could not renew the socket for ") + m_server.host + ": " + e.what());
    }
}

// The signatures only serve as prefixes of the exceptions thrown by queueWith, so that the message
// names the overload the caller used.
static const char *const kQueueSig6 =
    "refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request>, void "
    "(*)(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry>, void*), void "
    "(*)(refPtr<httpClient_Request>, const std::string&, void*), void (*)(refPtr<httpClient_Request>, const "
    "std::string&, void*), bool (*)(refPtr<httpClient_Request>, void*), void*)";
static const char *const kQueueSig5 =
    "refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request>, void "
    "(*)(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry>, void*), void "
    "(*)(refPtr<httpClient_Request>, const std::string&, void*), void (*)(refPtr<httpClient_Request>, const "
    "std::string&, void*), void*)";
static const char *const kQueueSig1 =
    "refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request>)";

refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request> request,
                                                               httpClient_ResponseCallback response,
                                                               httpClient_TextCallback error,
                                                               httpClient_TextCallback progress,
                                                               httpClient_ContinueCallback keepGoing, void *userData) {
    return queueWith(kQueueSig6, request, response, error, progress, keepGoing, userData, false);
}

refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request> request,
                                                               httpClient_ResponseCallback response,
                                                               httpClient_TextCallback error,
                                                               httpClient_TextCallback progress, void *userData) {
    return queueWith(kQueueSig5, request, response, error, progress, httpClient_alwaysContinue, userData, false);
}

refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request> request) {
    // The caller collects the outcome with popResponse on the request. The post functions need the
    // queue's record as their state, which does not exist before queueWith runs, so the flag asks
    // queueWith to fill it in.
    return queueWith(kQueueSig1, request, httpClient_postResponse, httpClient_postError, httpClient_postProgress,
                     httpClient_alwaysContinue, nullptr, true);
}

refPtr<httpClient_Request> httpClient_Connection::queueWith(const char *signature, refPtr<httpClient_Request> request,
                                                            httpClient_ResponseCallback response,
                                                            httpClient_TextCallback error,
                                                            httpClient_TextCallback progress,
                                                            httpClient_ContinueCallback keepGoing, void *userData,
                                                            bool postToRequest) {
    if (!request) throw std::logic_error(std::string(signature) + " - No request");
    // Host names are compared as text, not by the address they resolve to: "Radio" and "radio" do
    // not match, and neither do a name and its numeric address. The request's Host header would
    // otherwise disagree with the server it is sent to.
    if (request->url.m_authority.m_host != m_server.host)
        throw std::runtime_error(std::string(signature) + " - IP host in request does not match connection object");
    if (httpClient_urlPort(request->url) != m_server.port)
        throw std::runtime_error(std::string(signature) + " - IP port in request does not match connection object");

    refPtr<httpClient_RequestState> rs(new httpClient_RequestState);
    rs->responseCallback = response;
    rs->errorCallback = error;
    rs->progressCallback = progress;
    rs->continueCallback = keepGoing;
    // A plain pointer on purpose: a counted reference from the record to itself would never be
    // released. It stays valid during callbacks because the state that makes the call holds a
    // reference to the record.
    rs->userData = postToRequest ? static_cast<void *>(rs.get()) : userData;
    // One entry serves every attempt of this request, which is why the reading states clear its
    // headers and body before they fill them.
    rs->entry = refPtr<httpClient_RequestResponseEntry>(new httpClient_RequestResponseEntry);
    rs->request = request;
    rs->failedAttempts = 0;
    // Attempts and time-out are copied now, so changing them on the request later has no effect.
    // Its headers and body are read only when sending begins.
    rs->maximumAttempts = request->maximumAttempts;
    rs->timeoutMs = request->timeoutMs;

    stackLock sl(m_queueLock);
    requestQueue.push_back(rs);
    // An idle runner sleeps until something changes: this is such a change.
    if (m_runner) m_runner->wakeUp();
    return request;
}

void httpClient_Connection::setRunner(httpClient_Runner *runner) {
    // The lock that queueWith holds while it wakes the runner: the pointer cannot be exchanged in
    // the middle of that call. Null detaches the connection from its runner.
    stackLock sl(m_queueLock);
    m_runner = runner;
}

// Looks at the first record without removing it. The counted reference keeps the record alive for
// the caller even when it is popped meanwhile; an empty queue gives null.
refPtr<httpClient_Connection::httpClient_RequestState> httpClient_Connection::head() {
    stackLock sl(m_queueLock);
    if (requestQueue.empty()) return refPtr<httpClient_RequestState>();
    return requestQueue.front();
}

void httpClient_Connection::popHead() {
    // Released after the lock: the last reference may go here, and with it the request.
    refPtr<httpClient_RequestState> gone;
    // Declared after the reference, because locals are destroyed in reverse order: the lock goes
    // first, and only then may the record be destroyed.
    stackLock sl(m_queueLock);
    if (!requestQueue.empty()) {
        gone = requestQueue.front();
        requestQueue.pop_front();
    }
}

void httpClient_Connection::reportProgress(const std::string &text) {
    refPtr<httpClient_RequestState> h = head();
    if (h && h->progressCallback)
        callSafely("progress", [&] { h->progressCallback(h->request, text, h->userData); });
}

// Content-Length is written for every method, as 0 for an empty body, so it must not be among the
// request's headers too or it would go out twice.
std::string httpClient_Connection::requestText(const httpClient_Request &request) {
    std::string t;
    t += request.method;
    t += " ";
    t += request.target.empty() ? pathAndQueryToString(request.url) : request.target;
    t += " HTTP/1.1\r\n";
    for (const auto &h : request.headers) {
        t += h.first;
        t += ": ";
        t += h.second;
        t += "\r\n";
    }
    t += "Content-Length: ";
    t += tos(request.body.size());
    t += "\r\n\r\n";
    t += request.body;
    return t;
}

// ---------------------------------------------------------------------------------------
// Connection: the states

int32_t httpClient_Connection::socketWaitMs() {
    // Milliseconds the runner may wait on the socket: -1 for no limit, 0 for polling.
    refPtr<httpClient_RequestState> h = head();
    if (!h) return -1;
    // A continue callback of the caller's own can only be asked: poll it.
    if (h->continueCallback && h->continueCallback != httpClient_alwaysContinue) return 0;
    if (h->timeoutMs == 0) return -1;
    // The slice after the deadline is the one that finds the time-out.
    const int64_t passed = static_cast<int32_t>(httpClient_msClock() - h->phaseStart);
    // With a time-out of 30000 ms and 12000 ms passed this gives 18001. The extra millisecond is
    // needed because httpClient_timedOut wants strictly more than the limit; waking at 18000 would
    // find nothing expired.
    const int64_t left = static_cast<int64_t>(h->timeoutMs) - std::max<int64_t>(passed, 0) + 1;
    // An overdue deadline gives 1 rather than a value of 0 or below, which would read as polling
    // or as no limit.
    return static_cast<int32_t>(std::clamp<int64_t>(left, 1, INT32_MAX));
}

trigger httpClient_Connection::waitRead() {
    trigger t(false, false);
    t.readSockets.push_back(m_socket);
    t.waitMs = socketWaitMs();
    return t;
}

trigger httpClient_Connection::waitWrite() {
    trigger t(false, false);
    t.writeSockets.push_back(m_socket);
    t.waitMs = socketWaitMs();
    return t;
}

// Asks for another slice instead of waiting on the socket. Bytes that belong to the next state may
// already be in the receive buffer, and those would not make the socket readable again.
trigger httpClient_Connection::moved(state_t state) {
    stateTransition(*this, state);
    return trigger(false, true);
}

trigger httpClient_Connection::failed(const std::string &text) {
    // Stored before the transition, because errorState reads it in its enter action.
    lastError = text;
    return moved(&httpClient_Connection::errorState);
}

// Never returns, and callers rely on that: they go on without a check of their own. The limit that
// was passed appears in the log only; the request's error is the general text for a bad response.
void httpClient_Connection::tooLarge(const char *what) {
    WLOG(std::string("[HTTP CLIENT] Response from ") + m_server.host + ":" + tos(m_server.port) + " exceeds the " +
         what + " limit");
    throw std::runtime_error(kBadlyFormed);
}

void httpClient_Connection::checkAttempt(httpClient_RequestState &rs, const char *timeoutText) {
    if (rs.continueCallback && !rs.continueCallback(rs.request, rs.userData)) throw std::runtime_error("User abort");
    // The test may move phaseStart, which it takes by reference. establishConnectionState passes
    // no text, since it does not wait and needs no time-out test.
    if (timeoutText && httpClient_timedOut(rs.phaseStart, rs.timeoutMs)) throw std::runtime_error(timeoutText);
}

// One recv per slice, appended to whatever is still unparsed. Nothing is thrown here: a body that
// is already complete still counts when the connection has ended or failed, so the calling state
// decides.
httpClient_Connection::receiveResult httpClient_Connection::receiveInto(httpClient_RequestState &rs) {
    receiveResult r;
    char buf[32768];
    ssize_t n = ::recv(m_socket, buf, sizeof buf, 0);
    if (n > 0) {
        rs.receiveBuffer.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
        r.endOfStream = true;
    } else {
        r.error = errno;
        // These codes mean that no bytes are there yet or that the call was interrupted. The
        // result then has neither flag set and the state simply waits.
        if (r.error != EAGAIN && r.error != EWOULDBLOCK && r.error != EINPROGRESS && r.error != EINTR) r.failed = true;
    }
    return r;
}

// The enter action of a working state, on the head request; a failure there changes
// nothing.
template <class F>
void httpClient_Connection::onEnter(F &&work) {
    try {
        if (refPtr<httpClient_RequestState> h = head()) work(*h);
    } catch (...) {
    }
}

// One time slice of a working state on the head request: the continue callback is asked,
// the time-out tested (unless timeoutText is null), and failures become the connection's
// last error and end the attempt through the error state.
template <class F>
trigger httpClient_Connection::slice(const char *signature, const char *unknownSuffix, const char *timeoutText,
                                     F &&work) {
    // The local reference keeps the record alive throughout the work. The abort and time-out tests
    // come before it, so an expired attempt ends even when more bytes are waiting in the socket.
    try {
        refPtr<httpClient_RequestState> h = head();
        if (!h) return moved(&httpClient_Connection::waitForRequestState);
        checkAttempt(*h, timeoutText);
        return work(*h);
    } catch (const std::exception &e) {
        return failed(e.what());
    } catch (...) {
        return failed(std::string(signature) + unknownSuffix);
    }
}

// The receive of the states that read lines: a failed receive and a stream that ended
// with nothing left to parse end the attempt. False when there is nothing to parse yet.
bool httpClient_Connection::receiveLines(httpClient_RequestState &rs, receiveResult &rr) {
    rr = receiveInto(rs);
    if (rr.failed) throw std::runtime_error(socketOps::errorText(rr.error));
    // Bytes left over from an earlier receive count too. When status line and headers arrive
    // together, the header state's own recv finds nothing new, yet its lines are already in the
    // buffer. For the same reason an ended stream is an error only once everything has been
    // parsed.
    if (rs.scanPosition < rs.receiveBuffer.size()) return true;
    if (rr.endOfStream) throw std::runtime_error(kPrematureEnd);
    return false;
}

#define HTTPCLIENT_SIG(name) "trigger httpClient_Connection::" #name "(const httpClient_Connection::message_t&)"

namespace {
const char *const kUnknown = " - Unknown exception";
}

trigger httpClient_Connection::initialState(const message_t &m) {
    if (m.type == message_t::timeSlice) return moved(&httpClient_Connection::waitForRequestState);
    return trigger(false, true);
}

trigger httpClient_Connection::waitForRequestState(const message_t &m) {
    if (m.type != message_t::timeSlice) return trigger(false, true);
    // The record stays in the queue until it is answered or given up, so a failed attempt that may
    // be repeated is found here again.
    if (head()) return moved(&httpClient_Connection::establishConnectionState);
    // Idle: nothing to wait for but the next request, whose queueing wakes the runner.
    return trigger(false, false);
}

trigger httpClient_Connection::establishConnectionState(const message_t &m) {
    // Starts the time allowed for connecting. waitingForConnectionState does not restart it, so
    // its waits all count against this one start.
    if (m.type == message_t::enterState) onEnter([](httpClient_RequestState &h) { h.phaseStart = httpClient_msClock(); });
    if (m.type != message_t::timeSlice) return trigger(false, true);
    return slice(HTTPCLIENT_SIG(establishConnectionState), kUnknown, nullptr, [&](httpClient_RequestState &) {
        // A connection kept from the previous answer is used again without a new connect.
        if (m_connected) return moved(&httpClient_Connection::sendRequestState);
        // There is no socket when an earlier renewal failed. If it fails again, the exception ends
        // this attempt with the reason.
        if (m_socket == -1) resetSocket();
        reportProgress("Connecting");
        int rc = socketOps::connect(m_socket, m_server.address, m_server.port);
        int err = socketOps::lastError();
        if (rc == 0) {
            m_connected = true;
            return moved(&httpClient_Connection::sendRequestState);
        }
        if (err == EINPROGRESS || err == EAGAIN) return moved(&httpClient_Connection::waitingForConnectionState);
        throw std::runtime_error(socketOps::errorText(err));
    });
}

trigger httpClient_Connection::waitingForConnectionState(const message_t &m) {
    if (m.type != message_t::timeSlice) return trigger(false, true);
    return slice(HTTPCLIENT_SIG(waitingForConnectionState), kUnknown, "Connect timeout", [&](httpClient_RequestState &) {
        std::string reason;
        // 2 means connected and 1 still under way; other results are failures, described in
        // reason.
        switch (socketOps::checkConnect(m_socket, reason)) {
        case 2:
            m_connected = true;
            return moved(&httpClient_Connection::sendRequestState);
        case 1:
            return waitWrite();
        default:
            throw std::runtime_error(reason);
        }
    });
}

trigger httpClient_Connection::sendRequestState(const message_t &m) {
    if (m.type == message_t::enterState)
        onEnter([&](httpClient_RequestState &h) {
            // Restarts the time-out for the whole exchange. The reading states leave phaseStart
            // alone, so with 30000 ms the request and its complete response must fit into 30
            // seconds, not each step of them.
            h.phaseStart = httpClient_msClock();
            // Built afresh for each attempt and sent from the first byte, since a retry runs on a
            // new socket.
            h.requestText = requestText(*h.request);
            h.bytesSent = 0;
            reportProgress("Sending request");
        });
    if (m.type != message_t::timeSlice) return waitWrite();
    return slice(HTTPCLIENT_SIG(sendRequestState), kUnknown, "Timeout", [&](httpClient_RequestState &h) {
        const std::string &text = h.requestText;
        if (h.bytesSent >= text.size()) return moved(&httpClient_Connection::readStatusLineState);
        size_t rest = text.size() - h.bytesSent;
        // MSG_NOSIGNAL: a server that has gone away is an error of this request, not a
        // signal for the process.
        ssize_t n = ::send(m_socket, text.data() + h.bytesSent, rest, MSG_NOSIGNAL);
        if (n < 0) {
            int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS || err == EINTR) return waitWrite();
            throw std::runtime_error(socketOps::errorText(err));
        }
        if (static_cast<size_t>(n) > rest) throw std::runtime_error("Impossible socket send() error");
        // send may take only a part. Of 100000 bytes it might accept 65536; the next slice then
        // continues at that offset with the remaining 34464.
        h.bytesSent += static_cast<size_t>(n);
        if (h.bytesSent >= text.size()) return moved(&httpClient_Connection::readStatusLineState);
        return waitWrite();
    });
}

trigger httpClient_Connection::readStatusLineState(const message_t &m) {
    if (m.type == message_t::enterState)
        onEnter([&](httpClient_RequestState &h) {
            // Nothing read for an earlier response or attempt may be parsed as this one. With
            // blockStart at 0 the status line counts towards the header size limit.
            h.receiveBuffer.clear();
            h.scanPosition = 0;
            h.blockStart = 0;
            h.fieldCount = 0;
            reportProgress("Reading response status");
        });
    if (m.type != message_t::timeSlice) return waitRead();
    return slice(HTTPCLIENT_SIG(readStatusLineState), kUnknown, "Timeout", [&](httpClient_RequestState &h) {
        receiveResult rr;
        if (!receiveLines(h, rr)) return waitRead();
        const std::string &buf = h.receiveBuffer;
        size_t &pos = h.scanPosition;
        size_t lineEnd = findLineEnd(h, rr.endOfStream);
        if (lineEnd == std::string::npos) return waitRead();
        // Both spaces must lie within this line, since find may also hit one in a later line.
        // "HTTP/1.1 200 OK" has them at 8 and 12, which gives version "HTTP/1.1", status 200 and
        // text "OK".
        size_t sp1 = buf.find(' ', pos);
        if (sp1 == std::string::npos || sp1 > lineEnd) throw std::runtime_error(kBadlyFormed);
        size_t sp2 = buf.find(' ', sp1 + 1);
        if (sp2 == std::string::npos || sp2 > lineEnd) throw std::runtime_error(kBadlyFormed);
        httpClient_RequestResponseEntry &e = *h.entry;
        e.version = buf.substr(pos, sp1 - pos);
        e.status = atoi(buf.substr(sp1 + 1, sp2 - sp1 - 1).c_str());
        e.text = buf.substr(sp2 + 1, lineEnd - sp2 - 1);
        // pos refers to scanPosition itself, so this moves the record past the CR LF, to where the
        // header state goes on.
        pos = lineEnd + 2;
        return moved(&httpClient_Connection::readHeaderLineState);
    });
}

// The end of the line at the scan position within the header block (or the trailers);
// npos while it has not arrived.
size_t httpClient_Connection::findLineEnd(httpClient_RequestState &rs, bool endOfStream) {
    const std::string &buf = rs.receiveBuffer;
    size_t lineEnd = buf.find("\r\n", rs.scanPosition);
    if (lineEnd == std::string::npos) {
        if (endOfStream) throw std::runtime_error(kPrematureEnd);
        // Checked for unfinished lines as well, or a server that never sends a CR LF would make
        // the buffer grow without end. The size is measured from blockStart and so covers the
        // whole block, not one line.
        if (buf.size() - rs.blockStart > httpClient_maxHeaderBytes) tooLarge("header");
        return lineEnd;
    }
    if (lineEnd + 2 - rs.blockStart > httpClient_maxHeaderBytes) tooLarge("header");
    return lineEnd;
}

// Header or trailer lines from the scan position on; true once the empty line that ends
// the block has been passed.
bool httpClient_Connection::readHeaderLines(httpClient_RequestState &rs, bool endOfStream) {
    // Lines already parsed stay consumed when false is returned. From "A: 1\r\nB: 2" the first
    // field is stored and pos stops at 6; once the rest of the second line has arrived, the next
    // call starts with B.
    const std::string &buf = rs.receiveBuffer;
    size_t &pos = rs.scanPosition;
    for (;;) {
        size_t lineEnd = findLineEnd(rs, endOfStream);
        if (lineEnd == std::string::npos) return false;
        if (lineEnd == pos) {
            pos += 2;
            return true;
        }
        size_t colon = buf.find(':', pos);
        // The search is not bounded by the line: for a line without a colon it finds one in a
        // later line, which the second test catches.
        if (colon == std::string::npos || colon >= lineEnd) throw std::runtime_error(kBadlyFormed);
        // Only readStatusLineState resets the count, so header and trailer fields share one limit.
        if (++rs.fieldCount > httpClient_maxHeaderFields) tooLarge("header field count");
        std::string name = stripWhitespace(buf.substr(pos, colon - pos));
        std::string value = stripWhitespace(buf.substr(colon + 1, lineEnd - colon - 1));
        // When a name is repeated, the last value replaces the earlier one. Trailer fields go into
        // the same map, after the headers, and can replace them as well.
        rs.entry->headers[name] = value;
        pos = lineEnd + 2;
    }
}

// The header block is complete: choose how the body is read.
void httpClient_Connection::headerBlockDone(httpClient_RequestState &rs) {
    httpClient_RequestResponseEntry &e = *rs.entry;
    // Answers that never carry a body, whatever their fields announce.
    if (rs.request->method == "HEAD" || e.status == 204 || e.status == 304) {
        // The reading states clear the body as they are entered; this path passes them by, and an
        // earlier attempt may have left something in it.
        e.body.clear();
        stateTransition(*this, &httpClient_Connection::responseCompleteState);
        return;
    }
    // Looked at before Content-Length: in a chunked answer the chunks mark the end, and an
    // announced length is ignored. "identity" changes nothing and falls through to the length.
    auto te = findHeaderNoCase(e.headers, "Transfer-Encoding");
    if (te != e.headers.end()) {
        std::string coding = toLower(te->second);
        if (coding == "chunked") {
            stateTransition(*this, &httpClient_Connection::readBodyChunkedState);
            return;
        }
        if (coding != "identity") throw std::runtime_error("Unsupported transfer encoding (" + te->second + ")");
    }
    // In readBodyState the flag means that bodyCount holds an announced length. Without one, the
    // body lasts until the server closes the connection.
    rs.bodyFlag = false;
    rs.bodyCount = 0;
    auto cl = findHeaderNoCase(e.headers, "Content-Length");
    if (cl != e.headers.end()) {
        bool large = false;
        if (!parseContentLength(cl->second, rs.bodyCount, large)) {
            if (large) tooLarge("body");
            throw std::runtime_error(kBadlyFormed);
        }
        rs.bodyFlag = true;
    }
    stateTransition(*this, &httpClient_Connection::readBodyState);
}

trigger httpClient_Connection::readHeaderLineState(const message_t &m) {
    if (m.type == message_t::enterState)
        onEnter([&](httpClient_RequestState &h) {
            h.entry->headers.clear();
            reportProgress("Reading response headers");
        });
    if (m.type != message_t::timeSlice) return waitRead();
    return slice(HTTPCLIENT_SIG(readHeaderLineState), kUnknown, "Timeout", [&](httpClient_RequestState &h) {
        receiveResult rr;
        if (!receiveLines(h, rr) || !readHeaderLines(h, rr.endOfStream)) return waitRead();
        headerBlockDone(h);
        // headerBlockDone has already made the transition, so only the request for another slice
        // is left to return.
        return trigger(false, true);
    });
}

trigger httpClient_Connection::readBodyState(const message_t &m) {
    if (m.type == message_t::enterState)
        onEnter([&](httpClient_RequestState &h) {
            h.entry->body.clear();
            reportProgress("Reading response body (identity encoding)");
        });
    if (m.type != message_t::timeSlice) return waitRead();
    return slice(HTTPCLIENT_SIG(readBodyState), kUnknown, "Timeout", [&](httpClient_RequestState &h) {
        // Not receiveLines, which throws on a failed receive: here the bytes already in the buffer
        // may complete the body all the same.
        receiveResult rr = receiveInto(h);
        const std::string &buf = h.receiveBuffer;
        size_t have = buf.size() - h.scanPosition;
        // Bytes that came along with the headers count, so a small body can be complete without
        // another receive. An announced length of 0 is complete in the first slice.
        if (h.bodyFlag && have >= h.bodyCount) {
            h.entry->body = buf.substr(h.scanPosition, h.bodyCount);
            // Bytes beyond the announced length, or a server that has closed, leave a
            // socket that cannot carry the next request.
            if (have > h.bodyCount || rr.endOfStream || rr.failed) resetSocketAfterResponse();
            return moved(&httpClient_Connection::responseCompleteState);
        }
        // A short body, or one whose connection failed, is never a complete response.
        if (rr.failed || (rr.endOfStream && h.bodyFlag)) throw std::runtime_error(kPrematureEnd);
        // With no announced length the close is the regular end of the body, and everything after
        // the headers belongs to it.
        if (rr.endOfStream) {
            h.entry->body = buf.substr(h.scanPosition);
            resetSocketAfterResponse();
            return moved(&httpClient_Connection::responseCompleteState);
        }
        // Matters only for a body of unknown length: an announced one was held to the same limit
        // when its header was parsed.
        if (have > httpClient_maxBodyBytes) tooLarge("body");
        return waitRead();
    });
}

trigger httpClient_Connection::readBodyChunkedState(const message_t &m) {
    if (m.type == message_t::enterState)
        onEnter([&](httpClient_RequestState &h) {
            h.entry->body.clear();
            h.bodyFlag = false;
            reportProgress("Reading response body (chunked encoding)");
        });
    if (m.type != message_t::timeSlice) return waitRead();
    return slice(HTTPCLIENT_SIG(readBodyChunkedState), " - Unknown exception.", "Timeout",
                 [&](httpClient_RequestState &h) {
        receiveResult rr = receiveInto(h);
        // Only noted for now. The last chunks may already be in the buffer, so the end becomes an
        // error only after the loop has used up what it can.
        const bool ended = rr.endOfStream || rr.failed;
        std::string &buf = h.receiveBuffer;
        size_t &pos = h.scanPosition;
        std::string &body = h.entry->body;
        while (pos < buf.size()) {
            // Here the flag tells what comes next: false a size line, true bodyCount bytes of
            // data. In "5\r\nhello\r\n0\r\n\r\n" the size line moves pos to 3, the data to 10 and
            // the final size line to 13, where entityTrailersState finds the empty line.
            if (!h.bodyFlag) {
                size_t lineEnd = buf.find("\r\n", pos);
                if (lineEnd == std::string::npos) {
                    if (ended) break;
                    if (buf.size() - pos > httpClient_maxChunkLineBytes) tooLarge("chunk-size line");
                    return waitRead();
                }
                if (lineEnd - pos > httpClient_maxChunkLineBytes) tooLarge("chunk-size line");
                // Cuts off chunk extensions: "1a;name=x" leaves "1a". A semicolon beyond the line
                // end belongs to later data and is ignored.
                size_t sizeEnd = buf.find(';', pos);
                if (sizeEnd == std::string::npos || sizeEnd > lineEnd) sizeEnd = lineEnd;
                bool large = false;
                uint64_t size = 0;
                if (!parseChunkSize(stripWhitespace(buf.substr(pos, sizeEnd - pos)), size, large)) {
                    if (large) tooLarge("body");
                    throw std::runtime_error(kBadlyFormed);
                }
                // parseChunkSize limits one chunk; this limits their sum, before any of the new
                // chunk's data is collected.
                if (body.size() + size > httpClient_maxBodyBytes) tooLarge("body");
                h.bodyCount = size;
                h.bodyFlag = true;
                pos = lineEnd + 2;
                if (size == 0) {
                    // Gives the trailers a size allowance of their own. It also has to be set
                    // afresh because erasing used data from the buffer shifts its positions.
                    h.blockStart = pos;
                    return moved(&httpClient_Connection::entityTrailersState);
                }
            } else {
                // A chunk is taken only when it is complete with the two bytes after it, so no
                // partly copied chunk has to be remembered between slices.
                if (buf.size() - pos < h.bodyCount + 2) {
                    if (ended) break;
                    return waitRead();
                }
                body.append(buf, pos, h.bodyCount);
                pos += h.bodyCount + 2;
                h.bodyFlag = false;
                // The chunks are in the body now; their framing need not stay in memory.
                if (pos > 1024 * 1024) {
                    buf.erase(0, pos);
                    pos = 0;
                }
            }
        }
        // Reached when the stream ended before the zero-size chunk: what has been collected is not
        // passed off as a complete body.
        if (ended) throw std::runtime_error(kPrematureEnd);
        return waitRead();
    });
}

trigger httpClient_Connection::entityTrailersState(const message_t &m) {
    if (m.type != message_t::timeSlice) return waitRead();
    return slice(HTTPCLIENT_SIG(entityTrailersState), kUnknown, "Timeout", [&](httpClient_RequestState &h) {
        receiveResult rr;
        // Reuses the header parser. Without trailer fields the first line is the empty one, and
        // the response is complete at once.
        if (!receiveLines(h, rr) || !readHeaderLines(h, rr.endOfStream)) return waitRead();
        return moved(&httpClient_Connection::responseCompleteState);
    });
}

trigger httpClient_Connection::responseCompleteState(const message_t &m) {
    if (m.type != message_t::timeSlice) return trigger(false, true);
    refPtr<httpClient_RequestState> h = head();
    if (h) {
        const httpClient_RequestResponseEntry &e = *h->entry;
        // Decided before the callback, which may take the entry's contents away.
        const bool closeIt = hasConnectionToken(e.headers, "close") ||
                             (e.version == "HTTP/1.0" && !hasConnectionToken(e.headers, "keep-alive"));
        // The queue lock is not held here, so the callback may queue another request on this
        // connection. That one lines up behind the current record and becomes the head after the
        // pop below.
        if (h->responseCallback)
            callSafely("response", [&] { h->responseCallback(h->request, h->entry, h->userData); });
        // HTTP/1.1 connections stay open unless the server says "close", HTTP/1.0 ones only when
        // it says "keep-alive". Renewing the socket before the next request keeps that request off
        // a connection about to go away.
        if (closeIt) resetSocketAfterResponse();
        popHead();
    }
    return moved(&httpClient_Connection::waitForRequestState);
}

trigger httpClient_Connection::errorState(const message_t &m) {
    // The work was done on entry. From the waiting state a request that is still queued starts its
    // next attempt without a pause.
    if (m.type == message_t::timeSlice) return moved(&httpClient_Connection::waitForRequestState);
    if (m.type != message_t::enterState) return trigger(false, true);
    // Without a new socket the next connect makes one or fails with the reason.
    resetSocketAfterResponse();
    refPtr<httpClient_RequestState> h = head();
    if (!h) return trigger(false, true);
    h->lastError = lastError;
    // With maximumAttempts 3 the first two failures are reported as progress and the third as the
    // error, after which the record leaves the queue. With the default of 1 the first failure is
    // already the last.
    ++h->failedAttempts;
    if (h->failedAttempts >= h->maximumAttempts) {
        if (h->errorCallback) callSafely("error", [&] { h->errorCallback(h->request, lastError, h->userData); });
        popHead();
    } else if (h->progressCallback) {
        callSafely("progress", [&] { h->progressCallback(h->request, lastError, h->userData); });
    }
    return trigger(false, true);
}
