/*
 * Wraps the socket, resolver and thread-start calls for IPv4 TCP. The plain forms return a failure
 * code, while the THROW forms build on them and turn a failure into a std::runtime_error with the
 * system's text. A non-blocking connection goes through setNonblock, connect, then checkConnect
 * until it stops returning 1, and after that sendBuffer until it returns true. Causes travel in
 * errno, or in the resolver's own codes, so errno has to be read before another call can change
 * it.
 */
#include "foundation/net/socket_ops.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "foundation/logger.h"

namespace socketOps {

namespace {

// False when the text is not a dotted quad: a host name must not turn into the
// broadcast address that inet_addr gives for anything it cannot read.
bool ipv4Address(const std::string &address, int port, sockaddr_in &sa) {
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    // An empty address stands for every interface, which is how the listening sockets are bound.
    if (address.empty()) {
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        return true;
    }
    if (inet_aton(address.c_str(), &sa.sin_addr) != 0) return true;
    // inet_aton does not set errno, yet callers report the failure through lastErrorText, so a
    // cause is supplied here.
    errno = EADDRNOTAVAIL;
    return false;
}

std::string dottedQuad(const in_addr &a) {
    char buf[INET_ADDRSTRLEN];
    // The buffer constant covers the longest IPv4 text and its terminating zero; a failed
    // conversion gives an empty string.
    if (!inet_ntop(AF_INET, &a, buf, sizeof buf)) return std::string();
    return buf;
}

// The resolver's text for a getaddrinfo/getnameinfo code; EAI_SYSTEM carries errno.
std::string resolverText(int code, int savedErrno) {
    if (code == EAI_SYSTEM) return errorText(savedErrno);
    const char *t = gai_strerror(code);
    return t ? std::string(t) : "error code " + std::to_string(code);
}

addrinfo ipv4StreamHints() {
    addrinfo hints;
    // getaddrinfo requires the hint fields that are not used to be zero or null.
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    return hints;
}

// Shared by peerName and localName. On failure address and port keep what the caller had in them.
int nameOf(bool peer, tSOCKET s, std::string &address, int &port) {
    sockaddr_in sa;
    socklen_t len = sizeof sa;
    memset(&sa, 0, sizeof sa);
    int r = peer ? getpeername(s, reinterpret_cast<sockaddr *>(&sa), &len)
                 : getsockname(s, reinterpret_cast<sockaddr *>(&sa), &len);
    if (r == -1) return -1;
    address = dottedQuad(sa.sin_addr);
    port = ntohs(sa.sin_port);
    return 0;
}

} // namespace

std::string endpointText(const endpoint &e) { return e.m_address + ":" + std::to_string(e.m_port); }

int lastError() { return errno; }

std::string errorText(int err) {
    char buf[256];
    // GNU strerror_r: returns the message, which may or may not live in buf.
    const char *t = strerror_r(err, buf, sizeof buf);
    // glibc answers an unknown number with a text of its own; comparing against that form gives
    // one wording for both cases, so 9999 becomes "error code 9999".
    std::string unknown = "Unknown error " + std::to_string(err);
    if (!t || !*t || unknown == t) return "error code " + std::to_string(err);
    return t;
}

// Call it straight after the failing call, as any library call in between may overwrite errno.
std::string lastErrorText() { return errorText(lastError()); }

tSOCKET createTCPSocket() { return ::socket(AF_INET, SOCK_STREAM, 0); }

tSOCKET createTCPSocketTHROW() {
    tSOCKET s = createTCPSocket();
    if (s == -1)
        throw std::runtime_error("socketOps::createTCPSocketTHROW() - Could not create socket because " +
                                 lastErrorText());
    return s;
}

int setNonblock(tSOCKET s, bool on) {
    int flags = fcntl(s, F_GETFL, 0);
    if (flags == -1) return -1;
    // The other status flags are read first and written back, so only the blocking mode changes.
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(s, F_SETFL, flags) == -1 ? -1 : 0;
}

int setNonblockTHROW(tSOCKET s, bool on) {
    int r = setNonblock(s, on);
    if (r == -1)
        throw std::runtime_error("socketOps::setNonblockTHROW() - Could not get socket flags because " +
                                 lastErrorText());
    return r;
}

// Returns -1 with errno set both for an unreadable address and for a refusal by the kernel, so
// bindTHROW can report either in the same way.
int bind(tSOCKET s, uint16_t port, const std::string &address) {
    sockaddr_in sa;
    if (!ipv4Address(address, port, sa)) return -1;
    return ::bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
}

int bind(tSOCKET s, const endpoint &e) { return bind(s, static_cast<uint16_t>(e.m_port), e.m_address); }

int bindTHROW(tSOCKET s, const endpoint &e) {
    int r = bind(s, e);
    if (r == -1) throw std::runtime_error("Could not bind to " + endpointText(e) + " because " + lastErrorText());
    return r;
}

int bindTHROW(tSOCKET s, uint16_t port, const std::string &address) {
    // Goes through the endpoint form so that both overloads give the same message, with address
    // and port in it.
    return bindTHROW(s, endpoint(address, port));
}

int listenTHROW(tSOCKET s, int backlog) {
    int r = ::listen(s, backlog);
    if (r == -1) throw std::runtime_error("Could not call listen() on socket because " + lastErrorText());
    return r;
}

// shutdown ends the connection even if another descriptor still refers to the socket. Its result
// is ignored, because it fails on an unconnected socket and on the pipe ends that microServer also
// closes here; the return value is that of the real close.
int close(tSOCKET s) {
    ::shutdown(s, SHUT_RDWR);
    return ::close(s);
}

// address and port are written only when a connection was accepted.
tSOCKET accept(tSOCKET listener, std::string &address, int &port) {
    sockaddr_in sa;
    socklen_t len = sizeof sa;
    memset(&sa, 0, sizeof sa);
    tSOCKET s = ::accept(listener, reinterpret_cast<sockaddr *>(&sa), &len);
    if (s == -1) return -1;
    address = dottedQuad(sa.sin_addr);
    port = ntohs(sa.sin_port);
    return s;
}

tSOCKET accept(tSOCKET listener, endpoint &e) { return accept(listener, e.m_address, e.m_port); }

tSOCKET acceptTHROW(tSOCKET listener, std::string &address, int &port, bool nonBlocking) {
    tSOCKET s = accept(listener, address, port);
    if (s != -1) return s;
    // Kept at once, since the tests and the message below must all see the error of this accept.
    int err = lastError();
    if (nonBlocking) {
        // Nothing waiting, a peer that gave up before the accept, or a signal: the listener itself
        // is still fine, so the caller gets -1 and tries again later.
        if (err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED || err == EPROTO || err == EINTR) return -1;
        throw std::runtime_error("Could not call accept() on socket because " + errorText(err));
    }
    // On a blocking listener every failure throws, even an interrupted call.
    throw std::runtime_error(errorText(err));
}

tSOCKET acceptTHROW(tSOCKET listener, endpoint &e, bool nonBlocking) {
    return acceptTHROW(listener, e.m_address, e.m_port, nonBlocking);
}

// On a non-blocking socket a connect still under way also returns -1, with errno EINPROGRESS;
// checkConnect then tells how it ended. connectTHROW would throw in that case.
int connect(tSOCKET s, const std::string &address, int port) {
    sockaddr_in sa;
    if (!ipv4Address(address, port, sa)) return -1;
    return ::connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
}

int connect(tSOCKET s, const endpoint &e) { return connect(s, e.m_address, e.m_port); }

int connectTHROW(tSOCKET s, const endpoint &e) {
    int r = connect(s, e);
    if (r == -1)
        throw std::runtime_error("Could not connect to " + endpointText(e) + " because " + lastErrorText());
    return r;
}

int connectTHROW(tSOCKET s, const std::string &address, int port) {
    return connectTHROW(s, endpoint(address, port));
}

// Returns 0 for failed, 1 for still under way and 2 for connected, without waiting. reason is
// written only with 0.
int checkConnect(tSOCKET s, std::string &reason) {
    if (s < 0) { // poll skips negative descriptors; select refused them
        reason = errorText(EBADF);
        return 0;
    }
    pollfd p;
    p.fd = s;
    p.events = POLLIN | POLLOUT | POLLPRI;
    p.revents = 0;
    // The zero time-out makes this a pure query; no event at all means that the connect has not
    // ended yet.
    int r = ::poll(&p, 1, 0);
    if (r == 0) return 1;
    if (r < 0) {
        reason = lastErrorText();
        return 0;
    }
    if (p.revents & POLLNVAL) {
        reason = errorText(EBADF);
        return 0;
    }
    // Urgent data is what select's exception set reports; an error or hang-up makes the
    // socket readable and writable there, so its cause is read from SO_ERROR below.
    if (p.revents & POLLPRI) {
        reason = "Connect failure";
        return 0;
    }
    if (!(p.revents & (POLLIN | POLLOUT | POLLERR | POLLHUP))) {
        reason = "Impossible connection failure";
        return 0;
    }
    // Writable alone does not mean connected, as a failed connect also wakes poll. A refused one
    // shows up here as ECONNREFUSED and returns 0 with its text. Reading SO_ERROR clears it, so
    // the value has to be used now.
    int pending = 0;
    socklen_t len = sizeof pending;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &pending, &len) == -1) {
        reason = lastErrorText();
        return 0;
    }
    if (pending == 0) return 2;
    reason = errorText(pending);
    return 0;
}

// True when everything is sent, at once for an empty buffer; false means call again with the same
// p. Of 10000 bytes the kernel may take 4000 and then report EAGAIN: m_sent is 4000 and the next
// call goes on from there.
bool sendBuffer(tSOCKET s, pendingSend &p) {
    const size_t size = p.m_data.size();
    while (p.m_sent < size) {
        // MSG_NOSIGNAL: a reset peer is reported as an error, never as a SIGPIPE that
        // would end a process that has not blocked the signal.
        ssize_t r = ::send(s, p.m_data.data() + p.m_sent, size - p.m_sent, MSG_NOSIGNAL);
        if (r > 0) {
            p.m_sent += static_cast<uint32_t>(r);
            continue;
        }
        if (r == 0) throw std::runtime_error("Connection closed by peer");
        int err = lastError();
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return false;
        throw std::runtime_error(errorText(err));
    }
    return true;
}

// Returns 0 or an EAI code, never -1, and takes the first address in the list. address is emptied
// first, so a failure cannot leave an old value behind.
int resolve(std::string &address, const std::string &host, int port) {
    address = "";
    addrinfo hints = ipv4StreamHints();
    addrinfo *res = nullptr;
    std::string service = std::to_string(port);
    // Port 0 passes no service name, so only the host is looked up.
    int code = getaddrinfo(host.c_str(), port ? service.c_str() : nullptr, &hints, &res);
    if (code != 0) return code;
    if (res && res->ai_addr && res->ai_family == AF_INET)
        address = dottedQuad(reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr);
    freeaddrinfo(res);
    // A result without a usable IPv4 address counts as an unknown name, so 0 always comes with a
    // non-empty address.
    if (address.empty()) return EAI_NONAME;
    return 0;
}

// Drops the code: an empty string is the only sign of failure.
std::string resolveToString(const std::string &host, int port) {
    std::string a;
    resolve(a, host, port);
    return a;
}

std::string resolveTHROW(const std::string &host, int port) {
    std::string a;
    int code = resolve(a, host, port);
    // Matters only for EAI_SYSTEM; copied before building the message can change errno.
    int saved = errno;
    if (code != 0) throw std::runtime_error(resolverText(code, saved));
    return a;
}

// Looks the address up first to get a socket address, then asks for the name behind it. Without a
// name the resolver gives the numeric text, since the flags do not demand one. name is left alone
// on failure.
int hostName(const std::string &address, int port, std::string &name) {
    addrinfo hints = ipv4StreamHints();
    addrinfo *res = nullptr;
    std::string service = std::to_string(port);
    int code = getaddrinfo(address.c_str(), port ? service.c_str() : nullptr, &hints, &res);
    if (code != 0) return code;
    if (!res) return EAI_NONAME;
    char buf[1025];
    buf[0] = 0;
    code = getnameinfo(res->ai_addr, res->ai_addrlen, buf, sizeof buf, nullptr, 0, 0);
    // Freed only now, because getnameinfo reads the address inside the list.
    freeaddrinfo(res);
    if (code == 0) name = buf;
    return code;
}

int hostNameTHROW(const std::string &address, int port, std::string &name) {
    int code = hostName(address, port, name);
    int saved = errno;
    if (code != 0) throw std::runtime_error(resolverText(code, saved));
    return code;
}

int hostNameTHROW(const endpoint &e, std::string &name) { return hostNameTHROW(e.m_address, e.m_port, name); }

// Clears both results before asking, so after a failure they read empty and 0; localName leaves
// them unchanged.
int peerName(tSOCKET s, std::string &address, int &port) {
    address = "";
    port = 0;
    return nameOf(true, s, address, port);
}

int localName(tSOCKET s, std::string &address, int &port) { return nameOf(false, s, address, port); }

int peerNameTHROW(tSOCKET s, std::string &address, int &port) {
    int r = peerName(s, address, port);
    if (r == -1) throw std::runtime_error(lastErrorText());
    return r;
}

int peerNameTHROW(tSOCKET s, endpoint &e) { return peerNameTHROW(s, e.m_address, e.m_port); }

int localNameTHROW(tSOCKET s, std::string &address, int &port) {
    int r = localName(s, address, port);
    if (r == -1) throw std::runtime_error(lastErrorText());
    return r;
}

int localNameTHROW(tSOCKET s, endpoint &e) { return localNameTHROW(s, e.m_address, e.m_port); }

} // namespace socketOps

// The thread has default attributes and is therefore joinable: the caller has to join or detach
// it. The returned id cannot show a failure, so threadStarted is the way to tell.
pthread_t startThread(void *(*start)(void *), void *arg, bool *threadStarted) {
    pthread_t t{};
    int r = pthread_create(&t, nullptr, start, arg);
    // Written after the thread exists, so the new thread may already be running and must not rely
    // on it.
    if (threadStarted) *threadStarted = (r == 0);
    if (r != 0) {
        // pthread_create reports through its result, not errno; perror reads errno.
        errno = r;
        perror("pthread_create");
        return pthread_t{};
    }
    return t;
}

int closeSocket(int s) { return socketOps::close(s); }

namespace {
// A new TCP socket bound to every interface and the port, or -1 (logged when logBind).
int boundSocket(uint16_t port, bool reuse, bool logBind) {
    int s = socketOps::createTCPSocket();
    if (s == -1) return -1;
    if (reuse) {
        int one = 1;
        // Lets a restarted server bind the port while old connections on it are still in
        // TIME_WAIT.
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    if (socketOps::bind(s, port, std::string()) == -1) {
        // Logged before the close, which could replace the errno of the failed bind.
        if (logBind) ILOG("Bind error: " + socketOps::lastErrorText());
        ::close(s);
        return -1;
    }
    return s;
}
} // namespace

// The socket comes back in blocking mode; setSocketNonBlocking changes that.
int createListenSocket(uint16_t port, int backlog) {
    int s = boundSocket(port, true, true);
    if (s == -1) return -1;
    if (::listen(s, backlog) == -1) {
        ::close(s);
        return -1;
    }
    return s;
}

// Port 0 lets the kernel pick a free port, which localName can then report.
int createBoundSocket() { return boundSocket(0, false, false); }

int setSocketNonBlocking(int s, int on) { return socketOps::setNonblock(s, on != 0); }
