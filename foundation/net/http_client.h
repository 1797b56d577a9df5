// The HTTP/1.1 client: requests, their results, and the connection that works through a
// queue of requests to one server over one keep-alive socket.
//
// A connection is a state machine driven by an httpClient_Runner thread
// (foundation/net/http_client_runner.h). Callers queue requests with callbacks, which run
// on the runner thread, or use the synchronous calls of httpClient_Request, which wait
// for the result on the calling thread.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "foundation/net/socket_ops.h"
#include "foundation/net/state_machine.h"
#include "foundation/threading.h"
#include "foundation/url.h"

class httpClient_Request;
class httpClient_RequestResponseEntry;
class httpClient_Connection;
class httpClient_Runner;

typedef std::map<std::string, std::string> httpClient_HeaderMap;
typedef refCountedTimeSlicer<httpClient_Connection, trigger> httpClient_ConnectionMachine;

// Limits on what a server may send for one response. A response beyond them fails with
// "Badly formed server response".
constexpr size_t httpClient_maxHeaderBytes = 64 * 1024;        // status line and header block; trailers
constexpr size_t httpClient_maxHeaderFields = 100;             // header and trailer fields together
constexpr size_t httpClient_maxBodyBytes = 64 * 1024 * 1024;   // the body, chunks joined
constexpr size_t httpClient_maxChunkLineBytes = 8 * 1024;      // one chunk-size line

// The server of one connection. Constructing one from a host and a port resolves the
// host: a host that parses as a dotted quad is used as it is, anything else is looked
// up. Throws "Could not resolve address for " + host (and the resolver's reason).
struct httpClient_Address {
    std::string host;    // as the caller gave it
    std::string address; // the dotted quad that is connected to
    int32_t port = 0;

    httpClient_Address(const std::string &host, int32_t port);
};

// One result of a request: a complete response, or a progress or error notice.
class httpClient_RequestResponseEntry : public refCountBaseMT {
public:
    enum : int32_t { kindProgress = 0, kindError = 1, kindResponse = 2 };

    int32_t kind = kindProgress;
    std::string text;    // reason phrase of a response; the text of a notice
    std::string version; // first word of the status line, such as "HTTP/1.1"
    int32_t status = 0;
    httpClient_HeaderMap headers; // response header and trailer fields, names as received
    std::string body;             // chunks joined

    ~httpClient_RequestResponseEntry() override = default;
};

// One request. Always made with new and held through refPtr<httpClient_Request>: the
// connection and the synchronous calls take references to it.
class httpClient_Request : public refCountBaseMT {
public:
    // Port 80, method "GET".
    httpClient_Request(const std::string &host, const std::string &path);
    // Method "GET".
    httpClient_Request(const std::string &host, int port, const std::string &path);
    httpClient_Request(const std::string &host, int port, const std::string &method, const std::string &path);
    httpClient_Request(const urlParts &url, const std::string &method);
    ~httpClient_Request() override = default;

    urlParts url;
    std::string method;
    uint32_t maximumAttempts = 1; // failed attempts after which the request is given up
    uint32_t timeoutMs = 30000;   // limit of the connect phase and of the exchange (0: none)
    // Sent in the map's order. "Accept" is "*/*" and "Host" the URL's host, with ":port"
    // when the port is not 80. Content-Length is always sent from the body and does not
    // belong here.
    httpClient_HeaderMap headers;
    std::string body;
    // When not empty, the request target exactly as sent, already escaped (taken from
    // a URL text, whose escapes such as "%2F" must reach the server as they stand), in
    // place of the target made from url's path and query.
    std::string target;

    // The response queue that the synchronous calls wait on.
    void postEntry(const refPtr<httpClient_RequestResponseEntry> &entry);
    bool responsesEmpty();
    // The front entry, or null when the queue is empty.
    refPtr<httpClient_RequestResponseEntry> popResponse();

    // Synchronous exchange on a private runner (a new thread and a new connection). A
    // given-up request throws std::runtime_error with its last error.
    void execute(refPtr<httpClient_RequestResponseEntry> &entry);
    void execute(std::string &version, int &status, httpClient_HeaderMap &headers, std::string &body);
    void execute(int &status, std::string &body);
    void execute(std::string &body);

    // The same on a runner the caller owns (a new connection on it).
    void executeOn(httpClient_Runner &runner, refPtr<httpClient_RequestResponseEntry> &entry);
    void executeOn(httpClient_Runner &runner, std::string &version, int &status, httpClient_HeaderMap &headers,
                   std::string &body);
    void executeOn(httpClient_Runner &runner, int &status, std::string &body);
    void executeOn(httpClient_Runner &runner, std::string &body);

    // Queues this request on a connection of a running runner and waits for its result.
    void waitForResponse(const refPtr<httpClient_ConnectionMachine> &connection,
                         refPtr<httpClient_RequestResponseEntry> &entry);
    void waitForResponse(const refPtr<httpClient_ConnectionMachine> &connection, std::string &version, int &status,
                         httpClient_HeaderMap &headers, std::string &body);
    void waitForResponse(const refPtr<httpClient_ConnectionMachine> &connection, int &status, std::string &body);
    void waitForResponse(const refPtr<httpClient_ConnectionMachine> &connection, std::string &body);

private:
    void setDefaults();

    Vantor_namespace::mutex m_responseLock;
    std::deque<refPtr<httpClient_RequestResponseEntry>> m_responses;
    event m_responseEvent{false};
};

// Callbacks of a queued request. They run on the runner thread while it holds its list
// lock: they must not add or remove connections of the same runner, and should not throw
// (an exception is logged and otherwise ignored).
typedef void (*httpClient_ResponseCallback)(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry>,
                                            void *);
typedef void (*httpClient_TextCallback)(refPtr<httpClient_Request>, const std::string &, void *);
typedef bool (*httpClient_ContinueCallback)(refPtr<httpClient_Request>, void *);

// One TCP connection to one server, working through its queue of requests one at a
// time. Used as refCountedTimeSlicer<httpClient_Connection, trigger>.
class httpClient_Connection {
public:
    using message_t = fsmMessage;
    typedef trigger (httpClient_Connection::*state_t)(const message_t &);
    static state_t initialState() { return &httpClient_Connection::initialState; }

    // What the connection keeps for one queued request.
    class httpClient_RequestState : public refCountBaseMT {
    public:
        ~httpClient_RequestState() override = default;

        uint32_t timeoutMs = 0;
        uint32_t phaseStart = 0; // httpClient_msClock when the connect or the exchange began
        uint32_t failedAttempts = 0;
        uint32_t maximumAttempts = 1;
        std::string lastError;
        std::string requestText;
        size_t bytesSent = 0;
        std::string receiveBuffer;
        size_t scanPosition = 0; // first byte of the receive buffer not yet parsed
        refPtr<httpClient_RequestResponseEntry> entry;
        refPtr<httpClient_Request> request;
        bool bodyFlag = false;   // identity: a Content-Length was given; chunked: inside chunk data
        uint64_t bodyCount = 0;  // identity: the Content-Length; chunked: the current chunk size
        size_t blockStart = 0;   // where the header block (or the trailers) began
        size_t fieldCount = 0;   // header and trailer fields received
        httpClient_TextCallback errorCallback = nullptr;
        httpClient_TextCallback progressCallback = nullptr;
        httpClient_ResponseCallback responseCallback = nullptr;
        httpClient_ContinueCallback continueCallback = nullptr;
        void *userData = nullptr;
    };

    explicit httpClient_Connection(const httpClient_Address &server);
    ~httpClient_Connection();
    httpClient_Connection(const httpClient_Connection &) = delete;
    httpClient_Connection &operator=(const httpClient_Connection &) = delete;

    // Any thread. Throws when the request's host or port is not this connection's; then
    // nothing is queued.
    refPtr<httpClient_Request> queueRequest(refPtr<httpClient_Request> request, httpClient_ResponseCallback response,
                                            httpClient_TextCallback error, httpClient_TextCallback progress,
                                            httpClient_ContinueCallback keepGoing, void *userData);
    refPtr<httpClient_Request> queueRequest(refPtr<httpClient_Request> request, httpClient_ResponseCallback response,
                                            httpClient_TextCallback error, httpClient_TextCallback progress,
                                            void *userData);
    // For the synchronous calls: results are posted to the request's response queue.
    refPtr<httpClient_Request> queueRequest(refPtr<httpClient_Request> request);

    void createSocket();
    void setNonblock(bool on);
    void closeSocket();
    void resetSocket();

    // The runner that drives this connection, woken whenever a request is queued; null
    // when none does. Set by the runner as it adds and removes the connection.
    void setRunner(httpClient_Runner *runner);

    const httpClient_Address &server() const { return m_server; }
    socketOps::tSOCKET socket() const { return m_socket; }
    bool connected() const { return m_connected; }

    // The bytes sent for a request: request line, header fields in map order,
    // Content-Length, empty line, body.
    static std::string requestText(const httpClient_Request &request);

    // The states.
    trigger initialState(const message_t &m);
    trigger waitForRequestState(const message_t &m);
    trigger establishConnectionState(const message_t &m);
    trigger waitingForConnectionState(const message_t &m);
    trigger sendRequestState(const message_t &m);
    trigger readStatusLineState(const message_t &m);
    trigger readHeaderLineState(const message_t &m);
    trigger readBodyState(const message_t &m);
    trigger readBodyChunkedState(const message_t &m);
    trigger entityTrailersState(const message_t &m);
    trigger responseCompleteState(const message_t &m);
    trigger errorState(const message_t &m);

private:
    struct receiveResult {
        bool endOfStream = false;
        bool failed = false;
        int error = 0;
    };

    refPtr<httpClient_Request> queueWith(const char *signature, refPtr<httpClient_Request> request,
                                         httpClient_ResponseCallback response, httpClient_TextCallback error,
                                         httpClient_TextCallback progress, httpClient_ContinueCallback keepGoing,
                                         void *userData, bool postToRequest);
    refPtr<httpClient_RequestState> head();
    void popHead();
    void reportProgress(const std::string &text);
    trigger waitRead();
    trigger waitWrite();
    // The runner's longest sleep while the head request waits for its socket.
    int32_t socketWaitMs();
    trigger moved(state_t state);
    // The continue callback and, unless timeoutText is null, the time-out.
    void checkAttempt(httpClient_RequestState &rs, const char *timeoutText);
    receiveResult receiveInto(httpClient_RequestState &rs);
    bool receiveLines(httpClient_RequestState &rs, receiveResult &rr);
    size_t findLineEnd(httpClient_RequestState &rs, bool endOfStream);
    trigger failed(const std::string &text);
    [[noreturn]] void tooLarge(const char *what);
    bool readHeaderLines(httpClient_RequestState &rs, bool endOfStream);
    void headerBlockDone(httpClient_RequestState &rs);
    void resetSocketAfterResponse();
    template <class F>
    void onEnter(F &&work);
    template <class F>
    trigger slice(const char *signature, const char *unknownSuffix, const char *timeoutText, F &&work);

    httpClient_Address m_server;
    socketOps::tSOCKET m_socket = -1;
    bool m_connected = false;
    std::string lastError; // of the last failure, set before the error state is entered
    std::deque<refPtr<httpClient_RequestState>> requestQueue;
    httpClient_Runner *m_runner = nullptr; // under m_queueLock
    Vantor_namespace::mutex m_queueLock;
};

// The port of an http URL: its port text in decimal, 80 when it has none.
int httpClient_urlPort(const urlParts &url);

// The GET request for a URL text "http://host[:port][/target]" (a fragment is dropped;
// the target is sent as written). Throws "Not an http url", "Address is blank", or
// "Bad port in url" for a port that is not a decimal number from 1 to 65535.
refPtr<httpClient_Request> httpClient_requestForUrl(const std::string &url);

// A new request (method and path) for the address's host and port.
refPtr<httpClient_Request> httpClient_makeRequest(const httpClient_Address &address, const std::string &method,
                                                  const std::string &path);

// The callbacks of the synchronous calls; the user data is the request state.
void httpClient_postResponse(refPtr<httpClient_Request> request, refPtr<httpClient_RequestResponseEntry> entry,
                             void *requestState);
void httpClient_postProgress(refPtr<httpClient_Request> request, const std::string &text, void *requestState);
void httpClient_postError(refPtr<httpClient_Request> request, const std::string &text, void *requestState);

bool httpClient_alwaysContinue(refPtr<httpClient_Request> request, void *userData);

// Milliseconds of the monotonic clock, kept in 32 bits (it wraps).
uint32_t httpClient_msClock();
// True when limit is not 0 and more than limit milliseconds passed since start. A start
// in the future (the clock wrapped past it) is moved to now.
bool httpClient_timedOut(uint32_t &start, uint32_t limit);

// The first field in map order whose name equals name without regard to case; end()
// when there is none.
httpClient_HeaderMap::const_iterator findHeaderNoCase(const httpClient_HeaderMap &headers, const std::string &name);
