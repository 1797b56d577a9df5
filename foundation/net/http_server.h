// The embedded HTTP server: one thread (httpServer_Runner) serving any number of
// listeners, each with its accepted connections, its path registrations and the queue
// of requests that the application answers on its own thread.
//
// Everything that touches a socket runs on the runner thread as a state machine
// (foundation/net/state_machine.h). The application registers paths on a listener,
// waits on the listener's m_requestEvent, pops entries with requestQueuePop and answers
// each one with httpServer_RequestEntry::sendResponse (or writes m_response and calls
// notifyResponse).
#pragma once

#include "foundation/net/socket_ops.h"
#include "foundation/net/state_machine.h"
#include "foundation/threading.h"
#include "foundation/unicode.h"

#include <cstdint>
#include <deque>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// Bounds on what one peer may send. Exceeding one ends the connection without a reply,
// as a malformed request does, and is logged (limited per peer address); a body beyond
// maxBodySize is answered 413 first. When every slot is taken, a new connection closes
// the one that has waited longest for (or while reading) its request among those of the
// address that holds the most, or is closed itself when its address holds as many.
namespace httpServer_limits {
constexpr size_t maxLineLength = 8192;      // request line, each header or trailer line
constexpr size_t maxHeaderLines = 100;      // header and trailer lines of one request
constexpr size_t maxBodySize = 4194304;     // identity or chunked body
constexpr size_t maxConnections = 64;       // open connections per listener
constexpr size_t maxConnectionsPerAddress = 16; // of those, from one peer address
// Connections the kernel holds until they are accepted: twice the slots, so that peers
// beyond them wait their turn instead of having their connects dropped (each drop costs
// a client a second or more before it tries again).
constexpr int listenBacklog = 2 * static_cast<int>(maxConnections);
constexpr uint32_t requestTimeoutMs = 30000; // from waiting for a request to having read it
constexpr uint32_t headTimeoutMs = 10000;    // from waiting for a request to its blank line
constexpr uint32_t sendTimeoutMs = 30000;    // without any byte of a reply taken by the peer
// Received bytes held beyond what the request being read needs: a pipelining client
// is read no further until the server has caught up.
constexpr size_t maxUnconsumedBytes = 65536;
constexpr size_t filePieceSize = 65536;      // a file reply is read and sent in pieces of this
constexpr uint32_t listenerRetryMs = 1000;  // between attempts to reopen a failed listening socket
// After the 413 reply the peer's remaining bytes are read and dropped for at most this
// long, and at most this many, so that it reads the reply instead of a reset.
constexpr uint32_t lingerMs = 2000;
constexpr size_t lingerBytes = 2 * maxBodySize;
// A request that held this much memory gives it back to the system when it goes.
constexpr size_t returnMemoryBytes = 1048576;
} // namespace httpServer_limits

// The reply to a body beyond httpServer_limits::maxBodySize.
extern const std::string httpServer_tooLargeReply;
// Hands memory that large requests freed back to the system (the allocator would
// otherwise keep it for the process).
void httpServer_returnMemory();

// The canned not-found texts.
extern const std::string canned404StatusLine; // "HTTP/1.0 404 Resource Not Found\r\n"
extern const std::string canned404Page;
// The whole canned not-found reply: status line, headers and page.
const std::string &httpServer_notFoundReply();

class httpServer_RequestEntry;

// How a listener serves one path.
struct pathRegistration {
    enum : int32_t { kNone = 0, kRequest = 1, kPollHandler = 2, kFile = 3, kText = 4, kResponseHandler = 5 };

    typedef bool (*pollHandler_f)(refPtr<httpServer_RequestEntry>);
    typedef void (*responseHandler_f)(refPtr<httpServer_RequestEntry>, socketOps::tSOCKET);

    int32_t type = kNone;
    pollHandler_f pollHandler = nullptr;         // kind 2: true once m_response is written
    responseHandler_f responseHandler = nullptr; // kind 5: takes over the socket
    std::string contentType;                     // kinds 3 and 4
    std::string content;                         // kind 3: file path; kind 4: the body
    int32_t value = 0;                           // copied into the entry's m_requestId
};

// Path -> registration, plus the registration of every other path. Locked: the
// application changes it while the server thread looks paths up.
class pathRegistrationMap {
public:
    void add(const std::string &path, const pathRegistration &r);
    void remove(const std::string &path);
    // A kind-0 record when the path has no registration.
    pathRegistration lookup(const std::string &path);
    pathRegistration defaultRegistration();
    void setDefault(const pathRegistration &r);

private:
    Vantor_namespace::mutex m_lock;
    std::map<std::string, pathRegistration> m_registrations;
    pathRegistration m_default;
};

// One request, shared between the server thread and the application.
class httpServer_RequestEntry : public refCountBaseMT {
public:
    typedef std::vector<std::pair<uniString::utf8, uniString::utf8>> query_t;

    // Throws "httpServer_RequestEntry error creating response pipe".
    httpServer_RequestEntry();
    ~httpServer_RequestEntry() override;
    httpServer_RequestEntry(const httpServer_RequestEntry &) = delete;
    httpServer_RequestEntry &operator=(const httpServer_RequestEntry &) = delete;

    // m_response = a 200 reply with the content type and the bytes; then notifyResponse.
    void sendResponse(const void *data, uint32_t length, const std::string &contentType);
    // Sets m_responseEvent, then writes one byte into the response pipe; the write's result.
    int notifyResponse();

    bool hasHeader(const std::string &name) const;
    // The header stored under exactly that (lower-case) name, or an empty text.
    const std::string &header(const std::string &name) const;

    event m_responseEvent{false};
    int m_responsePipe[2] = {-1, -1};
    std::string m_response;
    uint32_t m_bytesSent = 0;
    int32_t m_requestId = 0;
    bool m_queued = false;
    std::string m_uri;
    std::string m_method;
    std::string m_version;
    std::string m_path;
    query_t m_query;
    std::map<std::string, std::string> m_headers;
    std::string m_body;
    uint32_t m_contentLength = 0;
    std::string m_peerAddress;
    uint32_t m_peerPort = 0;
};

// The text of a 200 reply: status line, Content-Type, Content-Length, blank line, body.
std::string httpServer_okReply(const std::string &contentType, const char *body, size_t length);

struct httpServer_Options {
    uint32_t shutdownTimeout = 5000000; // microseconds of service after the stop
    uint32_t requestTimeout = httpServer_limits::requestTimeoutMs; // milliseconds
    uint32_t headTimeout = httpServer_limits::headTimeoutMs;       // milliseconds
    uint32_t sendTimeout = httpServer_limits::sendTimeoutMs;       // milliseconds
    uint32_t maxConnectionsPerAddress = httpServer_limits::maxConnectionsPerAddress;
};

class httpServer_SocketListener;

// One accepted connection: reads requests one at a time, has them served by the
// listener's registrations and sends the replies.
class httpServer_Connection {
public:
    using message_t = fsmMessage;
    typedef trigger (httpServer_Connection::*state_t)(const message_t &);
    static state_t initialState() { return &httpServer_Connection::startState; }

    // Throws std::logic_error for a socket of -1; sets the socket non-blocking.
    httpServer_Connection(socketOps::tSOCKET s, httpServer_SocketListener &listener);
    ~httpServer_Connection();
    httpServer_Connection(const httpServer_Connection &) = delete;
    httpServer_Connection &operator=(const httpServer_Connection &) = delete;

    void requestStop() { m_stopRequested = true; }
    // Waiting for a request or reading one (not being served): such a connection may be
    // closed to make room. The earlier its start, the longer it has waited.
    bool waitingForRequest() const { return m_requestStart >= 0 && m_socket != -1; }
    int64_t requestStart() const { return m_requestStart; }
    // Milliseconds until the request being read, or the reply being sent, runs out of
    // time (0 when it has); -1 when there is no deadline.
    int64_t msUntilDeadline(int64_t nowMs) const;
    // Closes the socket at once (blocking mode, shutdown, close).
    void closeSocket();

    trigger startState(const message_t &m);
    trigger readRequestLineState(const message_t &m);
    trigger readHeaderLineState(const message_t &m);
    trigger readBodyState(const message_t &m);
    trigger startChunkedBodyState(const message_t &m);
    trigger readBodyChunkedSizeState(const message_t &m);
    trigger readBodyChunkedContentState(const message_t &m);
    trigger readBodyChunkedTrailersState(const message_t &m);
    trigger requestCompleteState(const message_t &m);
    trigger sendResponseState(const message_t &m);
    trigger finishState(const message_t &m);
    trigger closeState(const message_t &m);
    // After a reply that closes the connection (413): the rest of what the peer sends
    // is read and dropped, within lingerMs and lingerBytes, then the socket is closed.
    trigger lingerState(const message_t &m);

    socketOps::tSOCKET m_socket;
    std::string m_lastError;
    std::string m_readBuffer;
    uint32_t m_readPosition = 0;
    refPtr<httpServer_RequestEntry> m_request;
    pathRegistration m_registration;
    httpServer_SocketListener &m_listener;
    bool m_stopRequested = false;
    std::string m_peerHost; // as accepted; counted against the per-address cap

private:
    struct received {
        bool error = false;
        int errorNumber = 0;
        bool endOfStream = false;
    };
    // One receive, unless the bytes not yet consumed already number the larger of
    // maxUnconsumedBytes and needed.
    received receive(size_t needed = 0);
    // Whether a whole line waits at m_readPosition; its end (the index of "\r\n").
    bool readLine(size_t &lineEnd);
    // Stores one "name: value" line (header or trailer) ending at lineEnd.
    void storeHeaderLine(size_t lineEnd);
    void checkDeadline() const;
    bool keepAlive() const;
    void closeFile();
    // The reading states' common frame: the answer waits on the socket for reading,
    // work runs guarded, a failure goes to finishState.
    template <class F>
    trigger guarded(const char *signature, trigger answer, F work);
    void fail(const char *signature, const char *what, bool limit);
    // The 413 reply, then lingerState.
    void refuseBody(const char *signature, const char *what);
    // Frees the read buffer when it grew large, and gives the memory back.
    void releaseReadBuffer();
    void serveFile();

    int64_t m_requestStart = -1; // when the request being read began; -1 when none is
    bool m_headRead = false;     // its blank line has been read
    uint32_t m_requestBegin = 0; // m_readPosition when the request began
    int64_t m_sendProgress = -1; // when a byte of the reply last went; -1 while none is sent
    size_t m_headerLines = 0;
    int m_file = -1;             // the file a reply is streamed from
    uint64_t m_fileLeft = 0;     // its bytes not yet read
    bool m_closeAfterReply = false; // the reply refuses the request: linger, then close
    int64_t m_lingerUntil = -1;
    size_t m_lingerLeft = 0;
};

typedef refCountedTimeSlicer<httpServer_Connection, trigger> httpServer_ConnectionMachine;

// Whether a dotted-quad address matches a pattern of four parts, each a number text or
// "*". Throws "Bad address format being tested against white or black list." or
// "Bad address format in white or black list.".
bool addressListMatch(const std::string &address, const std::string &pattern);

// One listening socket, its connections, registrations and request queue.
class httpServer_SocketListener {
public:
    using message_t = fsmMessage;
    typedef trigger (httpServer_SocketListener::*state_t)(const message_t &);
    static state_t initialState() { return &httpServer_SocketListener::startState; }

    httpServer_SocketListener(const socketOps::endpoint &e, const std::vector<std::string> &whiteList,
                              const std::vector<std::string> &blackList);
    httpServer_SocketListener(const std::string &host, int port, const std::vector<std::string> &whiteList,
                              const std::vector<std::string> &blackList);
    ~httpServer_SocketListener();
    httpServer_SocketListener(const httpServer_SocketListener &) = delete;
    httpServer_SocketListener &operator=(const httpServer_SocketListener &) = delete;

    trigger startState(const message_t &m);
    trigger acceptWaitState(const message_t &m);
    trigger closingState(const message_t &m);
    trigger errorState(const message_t &m);

    void createSocket();
    void setNonblock(bool on);
    void closeSocket();
    void reopenSocket();
    // Closes the listening socket and the socket of every connection, and drops the
    // connections (the server thread is gone or the listener is).
    void closeAll();
    void timeSliceConnections(std::vector<socketOps::tSOCKET> &readSockets,
                              std::vector<socketOps::tSOCKET> &writeSockets, bool &runAgain);
    bool isWhiteListed(const std::string &address);
    bool isBlackListed(const std::string &address);
    socketOps::endpoint localEndpoint();
    // Runner thread: milliseconds until this listener needs a time slice although none
    // of its sockets is ready (a request deadline, a reopen retry); -1 for never.
    int64_t msUntilWake(int64_t nowMs) const;

    // Registrations (any thread).
    void registerRequest(const std::string &path, int requestId);
    void registerPollHandler(const std::string &path, pathRegistration::pollHandler_f h, int value);
    void registerFile(const std::string &path, const std::string &contentType, const uniString::utf8 &filePath);
    void registerText(const std::string &path, const std::string &contentType, const std::string &text);
    void registerHandler(const std::string &path, pathRegistration::responseHandler_f h, int value);
    void unregister(const std::string &path);
    void setDefaultRequest(int requestId);
    void setDefaultPollHandler(pathRegistration::pollHandler_f h, int value);
    void setDefaultFile(const std::string &contentType, const std::string &filePath);
    void setDefaultText(const std::string &contentType, const std::string &text);

    // Request queue: pushed by the server thread, drained by the application.
    void requestQueuePush(refPtr<httpServer_RequestEntry> e);
    bool requestQueueEmpty();
    refPtr<httpServer_RequestEntry> requestQueuePop();

    pathRegistrationMap m_registrations;
    socketOps::endpoint m_endpoint;
    socketOps::tSOCKET m_socket = -1;
    std::string m_lastError;
    Vantor_namespace::mutex m_addressListLock;
    std::vector<std::string> m_whiteList;
    std::vector<std::string> m_blackList;
    Vantor_namespace::mutex m_queueLock;
    std::deque<refPtr<httpServer_RequestEntry>> m_requestQueue;
    event m_requestEvent{false};
    std::vector<refPtr<httpServer_ConnectionMachine>> m_connections;
    // Set by the runner from its options.
    uint32_t m_requestTimeoutMs = httpServer_limits::requestTimeoutMs;
    uint32_t m_headTimeoutMs = httpServer_limits::headTimeoutMs;
    uint32_t m_sendTimeoutMs = httpServer_limits::sendTimeoutMs;
    uint32_t m_maxPerAddress = httpServer_limits::maxConnectionsPerAddress;

private:
    bool acceptOne(); // true when a connection was taken in
    // Whether some connection waits for or reads a request.
    bool anyWaiting() const;
    // With every slot taken: closes the connection that has waited longest for (or
    // while reading) its request among those of the address that holds the most; false
    // (logged) when the newcomer's own address holds as many, and it is refused.
    bool makeRoomFor(const std::string &newcomer);
    int64_t m_nextReopen = 0; // errorState: when the next reopen may be tried
    bool m_inError = false;
    bool m_capLogged = false;
    std::vector<std::string> m_addressCapLogged; // peers told once that they are at their cap
};

typedef refCountedTimeSlicer<httpServer_SocketListener, trigger> httpServer_ListenerMachine;

// The server thread.
class httpServer_Runner : public Tthread<vthread_stub> {
public:
    // Creates the pipes and starts the thread. Throws "httpServer_Runner error creating
    // 'done' pipe" or "... 'unlock' pipe".
    explicit httpServer_Runner(const httpServer_Options &options = httpServer_Options());
    // Stops: idle connections end at once, the others are served for at most
    // shutdownTimeout; then the thread is joined.
    ~httpServer_Runner() override;

    refPtr<httpServer_ListenerMachine> createListener(const socketOps::endpoint &e,
                                                      const std::vector<std::string> &whiteList,
                                                      const std::vector<std::string> &blackList);
    void addListener(refPtr<httpServer_ListenerMachine> l);
    void removeListener(refPtr<httpServer_ListenerMachine> l);
    void removeListener(const socketOps::endpoint &e);
    bool listenerExists(const socketOps::endpoint &e);

    int run() override;
    // Waits at most timeoutMs (-1: without limit) for one of the sockets.
    void waitForSockets(const std::vector<socketOps::tSOCKET> &readSockets,
                        const std::vector<socketOps::tSOCKET> &writeSockets, int timeoutMs = -1);

private:
    // The lock hand-over of a thread other than the runner's: wake the runner, take the
    // gate and the list lock.
    class listAccess {
    public:
        explicit listAccess(httpServer_Runner &r);
        ~listAccess();

    private:
        httpServer_Runner &m_runner;
    };
    bool listenerExistsLocked(const socketOps::endpoint &e);
    // One pass over the listeners with the given wake-up pipes; then the wait, at most maxWaitMs.
    void pass(std::vector<socketOps::tSOCKET> readSockets, int64_t maxWaitMs);
    void stopPass();

    int m_donePipe[2] = {-1, -1};
    int m_unlockPipe[2] = {-1, -1};
    Vantor_namespace::mutex m_doneLock;
    bool m_done = false;
    Vantor_namespace::mutex m_listLock;
    Vantor_namespace::mutex m_gateLock;
    std::vector<refPtr<httpServer_ListenerMachine>> m_listeners;
    uint32_t m_shutdownTimeout;
    httpServer_Options m_options;
};

// Milliseconds on the monotonic clock (deadlines and the stop grace).
int64_t httpServer_msNow();
