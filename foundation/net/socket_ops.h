// Thin, stateless wrappers over IPv4 TCP sockets.
//
// Every operation has a plain form that returns the system call's result (-1 on
// failure, the error left in errno for socketOps::lastError) and, where a failure ends
// the caller's work, a THROW form that turns the failure into std::runtime_error with a
// fixed text followed by the system's error text.
//
// Beside the namespace sit five C-style helpers (return codes, never an exception) for
// the small web server and the source streams.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <string>
#include <vector>

namespace socketOps {

using tSOCKET = int32_t;
constexpr tSOCKET cINVALID_SOCKET = -1;

// An IPv4 address (dotted quad; empty means every interface when binding) and a port
// (its low 16 bits are used).
struct endpoint {
    std::string m_address;
    int32_t m_port = 0;

    endpoint() = default;
    endpoint(const std::string &address, int32_t port) : m_address(address), m_port(port) {}

    bool operator==(const endpoint &o) const { return m_port == o.m_port && m_address == o.m_address; }
    bool operator!=(const endpoint &o) const { return !(*this == o); }
    bool operator<(const endpoint &o) const {
        return m_address < o.m_address || (m_address == o.m_address && m_port < o.m_port);
    }
};

// "address:port", the form of every error text below.
std::string endpointText(const endpoint &e);

int lastError();
// strerror's text, or "error code N" when the system has none for the number.
std::string errorText(int err);
std::string lastErrorText();

tSOCKET createTCPSocket();
tSOCKET createTCPSocketTHROW();

// 0, or -1 when reading or writing the file status flags fails.
int setNonblock(tSOCKET s, bool on);
int setNonblockTHROW(tSOCKET s, bool on);

// Empty address: every interface; otherwise a dotted quad (host names are not resolved).
int bind(tSOCKET s, uint16_t port, const std::string &address);
int bind(tSOCKET s, const endpoint &e);
int bindTHROW(tSOCKET s, const endpoint &e);
int bindTHROW(tSOCKET s, uint16_t port, const std::string &address);

int listenTHROW(tSOCKET s, int backlog);

// shutdown both ways (its result ignored), then close; close's result.
int close(tSOCKET s);

// On success the peer's dotted quad and port (host order); -1 leaves them untouched.
tSOCKET accept(tSOCKET listener, std::string &address, int &port);
tSOCKET accept(tSOCKET listener, endpoint &e);
// With nonBlocking, EAGAIN, ECONNABORTED, EPROTO and EINTR mean "nothing now" (-1).
tSOCKET acceptTHROW(tSOCKET listener, std::string &address, int &port, bool nonBlocking);
tSOCKET acceptTHROW(tSOCKET listener, endpoint &e, bool nonBlocking);

// On a non-blocking socket -1 with EINPROGRESS means the connect has started.
int connect(tSOCKET s, const std::string &address, int port);
int connect(tSOCKET s, const endpoint &e);
int connectTHROW(tSOCKET s, const endpoint &e);
int connectTHROW(tSOCKET s, const std::string &address, int port);

// A connect in progress: 1 still pending, 2 connected, 0 failed with the reason set.
int checkConnect(tSOCKET s, std::string &reason);

// Resolves an IPv4 address of host (port 0: no service). Sets address to the first
// result's dotted quad, or "" on failure; returns getaddrinfo's code (0 = success).
int resolve(std::string &address, const std::string &host, int port);
std::string resolveToString(const std::string &host, int port);
// Throws the resolver's own text for any failure.
std::string resolveTHROW(const std::string &host, int port);

// The name of an address (by getnameinfo); 0 on success, else the resolver's code.
int hostName(const std::string &address, int port, std::string &name);
int hostNameTHROW(const std::string &address, int port, std::string &name);
int hostNameTHROW(const endpoint &e, std::string &name);

// peerName clears the outputs first; localName leaves them untouched on failure.
int peerName(tSOCKET s, std::string &address, int &port);
int localName(tSOCKET s, std::string &address, int &port);
int peerNameTHROW(tSOCKET s, std::string &address, int &port);
int peerNameTHROW(tSOCKET s, endpoint &e);
int localNameTHROW(tSOCKET s, std::string &address, int &port);
int localNameTHROW(tSOCKET s, endpoint &e);

} // namespace socketOps

// Bytes to send on a non-blocking socket and how many have gone so far.
struct pendingSend {
    std::vector<uint8_t> m_data;
    uint32_t m_sent = 0;

    pendingSend() = default;
    explicit pendingSend(const std::string &text) : m_data(text.begin(), text.end()) {}
};

namespace socketOps {
// Sends the unsent rest: true when all has gone, false when the socket takes nothing
// now (EAGAIN/EINTR). Throws "Connection closed by peer" when a send moves no byte and
// the system's error text when a send fails.
bool sendBuffer(tSOCKET s, pendingSend &p);
} // namespace socketOps

// C-style helpers: return codes, never an exception.

// The handle of a new thread running start(arg), or a default-constructed pthread_t
// when it could not be made (reported through perror "pthread_create"); threadStarted
// tells the two apart, and a handle that was not started must not be joined.
pthread_t startThread(void *(*start)(void *), void *arg, bool *threadStarted = nullptr);
int closeSocket(int s);
// A blocking listening socket on every interface, or -1. A failed bind is logged as
// "Bind error: " and the system's text.
int createListenSocket(uint16_t port, int backlog);
// A socket bound to any free port on every interface, or -1.
int createBoundSocket();
int setSocketNonBlocking(int s, int on);
