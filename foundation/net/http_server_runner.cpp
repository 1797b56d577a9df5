// The server thread and its listeners.
#include "foundation/logger.h"
#include "foundation/net/http_server.h"
#include "foundation/net/making_room.h"
#include "foundation/utilities.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

// Runs the HTTP server on one thread that gives its listeners time slices and then waits for their
// sockets, a wake-up pipe or the nearest deadline. Each listener is a state machine that accepts
// peers and serves its connections, falls into an error state that retries the listening socket,
// and ends in a closing state. Other threads change the listener list through listAccess, which
// wakes the runner and holds it at a gate meanwhile. On destruction a flag and a byte end the main
// loop, busy connections get a limited grace period, and the rest is closed after the join.
int64_t httpServer_msNow() {
    timespec ts{};
    // The monotonic clock does not jump when the system time is set, so differences between two
    // readings stay usable as time-outs.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened before the multiplication so that it is done in 64 bits. 12 s and 345678901 ns give
    // 12345; the fraction of a millisecond is cut off.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// -------------------------------------------------------------------------------------
// Address lists

namespace {
std::vector<std::string> dottedParts(const std::string &text) {
    std::vector<std::string> parts;
    tokenizeByChar(parts, text, '.');
    return parts;
}

const char *const acceptWaitSignature =
    "trigger httpServer_SocketListener::acceptWaitState(const httpServer_SocketListener::message_t&)";

const Vantor_logger::peerLineKind kConnectionLines{"", "refused or closed HTTP connections"};
} // namespace

bool addressListMatch(const std::string &address, const std::string &pattern) {
    const std::vector<std::string> a = dottedParts(address);
    if (a.size() != 4) throw std::runtime_error("Bad address format being tested against white or black list.");
    const std::vector<std::string> p = dottedParts(pattern);
    if (p.size() != 4) throw std::runtime_error("Bad address format in white or black list.");
    for (size_t i = 0; i < 4; ++i)
        if (p[i] != "*" && p[i] != a[i]) return false;
    return true;
}

// -------------------------------------------------------------------------------------
// httpServer_SocketListener

httpServer_SocketListener::httpServer_SocketListener(const socketOps::endpoint &e,
                                                     const std::vector<std::string> &whiteList,
                                                     const std::vector<std::string> &blackList)
    : m_endpoint(e), m_whiteList(whiteList), m_blackList(blackList) {
    // Unregistered paths have this answer to fall back on until a setDefault method replaces it.
    // No socket is opened here; addListener() does that.
    setDefaultText("text/html", canned404Page);
}

httpServer_SocketListener::httpServer_SocketListener(const std::string &host, int port,
                                                     const std::vector<std::string> &whiteList,
                                                     const std::vector<std::string> &blackList)
    : httpServer_SocketListener(socketOps::endpoint(host, port), whiteList, blackList) {}

httpServer_SocketListener::~httpServer_SocketListener() { closeAll(); }

void httpServer_SocketListener::closeAll() {
    closeSocket();
    // Closed explicitly because dropping the reference below need not destroy the connection while
    // someone else still holds it.
    for (auto &c : m_connections) c->closeSocket();
    m_connections.clear();
}

void httpServer_SocketListener::createSocket() {
    static const std::string sig = "void httpServer_SocketListener::createSocket()";
    // Overwriting an open descriptor would leak it; reopenSocket() is the way to replace one.
    if (m_socket != -1) throw std::logic_error(sig + " - " + " socket already exists");
    m_socket = socketOps::createTCPSocketTHROW();
    try {
        // Has to be set before the bind; it lets a restarted server take its port while old
        // connections on it are still in TIME_WAIT.
        int one = 1;
        if (::setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
            throw std::runtime_error(sig + " - " + " could not set socket address reuse becase " +
                                     socketOps::errorText(socketOps::lastError()));
        socketOps::bindTHROW(m_socket, m_endpoint);
        socketOps::listenTHROW(m_socket, httpServer_limits::listenBacklog);
        // A peer can give up between the poll and the accept; a blocking accept would then hold up
        // the whole server thread.
        setNonblock(true);
    } catch (...) {
        // Resets m_socket to -1 as well, so the next attempt is not turned away with "already
        // exists".
        closeSocket();
        throw;
    }
}

void httpServer_SocketListener::setNonblock(bool on) {
    if (m_socket == -1)
        throw std::logic_error("httpServer_SocketListener::setNonblock() - Attempt to set nonblocking on invalid socket");
    socketOps::setNonblockTHROW(m_socket, on);
}

void httpServer_SocketListener::closeSocket() {
    if (m_socket != -1) {
        socketOps::setNonblock(m_socket, false);
        socketOps::close(m_socket);
    }
    // With -1 stored, a second call does nothing; closeAll(), reopenSocket() and errorState can
    // call this without checking first.
    m_socket = -1;
}

// Also serves for the first opening, since closing a socket that does not exist has no effect.
void httpServer_SocketListener::reopenSocket() {
    closeSocket();
    createSocket();
}

socketOps::endpoint httpServer_SocketListener::localEndpoint() {
    socketOps::endpoint e;
    socketOps::localNameTHROW(m_socket, e);
    return e;
}

bool httpServer_SocketListener::isWhiteListed(const std::string &address) {
    stackLock sl(m_addressListLock);
    for (const std::string &p : m_whiteList)
        if (addressListMatch(address, p)) return true;
    return false;
}

bool httpServer_SocketListener::isBlackListed(const std::string &address) {
    stackLock sl(m_addressListLock);
    for (const std::string &p : m_blackList)
        if (addressListMatch(address, p)) return true;
    return false;
}

void httpServer_SocketListener::timeSliceConnections(std::vector<socketOps::tSOCKET> &readSockets,
                                                     std::vector<socketOps::tSOCKET> &writeSockets, bool &runAgain) {
    runAgain = false;
    timeSliceMachines(m_connections, readSockets, writeSockets);
    // Arms the "connections open" warning of acceptWaitState again once there is room, so it
    // appears once per full period and not once per pass.
    if (m_connections.size() < httpServer_limits::maxConnections) m_capLogged = false;
    // A peer below its cap again is told anew when it reaches it next time.
    for (auto it = m_addressCapLogged.begin(); it != m_addressCapLogged.end();) {
        // The reference points into the list, so it is used for the count only, before the erase.
        // With a limit of 8, an address is forgotten once it has 7 connections or fewer.
        const std::string &a = *it;
        const size_t open = static_cast<size_t>(std::count_if(
            m_connections.begin(), m_connections.end(),
            [&a](const refPtr<httpServer_ConnectionMachine> &c) { return c->m_peerHost == a; }));
        it = open < m_maxPerAddress ? m_addressCapLogged.erase(it) : it + 1;
    }
}

// Milliseconds until this listener needs a slice without socket activity, or -1 if nothing is
// pending. The smallest non-negative value wins: a reopen due in 700 and connections reporting -1
// and 250 give 250.
int64_t httpServer_SocketListener::msUntilWake(int64_t nowMs) const {
    int64_t wake = -1;
    // An overdue reopen must give 0, because a negative value would be read as "no deadline" and
    // the retry could wait without limit.
    if (m_inError) wake = std::max<int64_t>(0, m_nextReopen - nowMs);
    for (const auto &c : m_connections) {
        int64_t d = c->msUntilDeadline(nowMs);
        if (d >= 0 && (wake < 0 || d < wake)) wake = d;
    }
    return wake;
}

trigger httpServer_SocketListener::startState(const message_t &m) {
    trigger t(false, true);
    if (m.type == message_t::timeSlice) stateTransition(*this, &httpServer_SocketListener::acceptWaitState);
    return t;
}

// True means a connection was taken from the kernel's queue, even if it was closed at once, so the
// caller should try again for the next one. False means none was waiting.
bool httpServer_SocketListener::acceptOne() {
    std::string host;
    int port = 0;
    socketOps::tSOCKET s = socketOps::acceptTHROW(m_socket, host, port, true);
    if (s == -1) return false;
    try {
        if (!isWhiteListed(host) && isBlackListed(host)) {
            socketOps::close(s);
            return true;
        }
        // One address may not take every slot: further connections from it are closed
        // at once, while other peers are still served.
        const size_t fromPeer = static_cast<size_t>(std::count_if(
            m_connections.begin(), m_connections.end(),
            [&host](const refPtr<httpServer_ConnectionMachine> &c) { return c->m_peerHost == host; }));
        // The newcomer is not yet counted: with a limit of 8 and 8 open, 8 >= 8 closes the ninth.
        // The address is logged once, until timeSliceConnections() sees it below the limit again.
        if (fromPeer >= m_maxPerAddress) {
            socketOps::close(s);
            if (std::find(m_addressCapLogged.begin(), m_addressCapLogged.end(), host) == m_addressCapLogged.end()) {
                m_addressCapLogged.push_back(host);
                PEER_WLOG(host, kConnectionLines,
                          "HTTP server on " + socketOps::endpointText(m_endpoint) + " has " + tos(m_maxPerAddress) +
                              " connections from " + host + " open; further ones are closed");
            }
            return true;
        }
        // With a free slot makeRoomFor() is not called, so nobody is pushed out needlessly. If it
        // returns true, one slot has just been freed for this peer.
        if (m_connections.size() >= httpServer_limits::maxConnections && !makeRoomFor(host)) {
            socketOps::close(s);
            return true;
        }
        m_connections.emplace_back(new httpServer_ConnectionMachine(s, *this));
        // The per-address count and makeRoomFor() both go by this host, so it must be set before
        // the next accept.
        m_connections.back()->m_peerHost = host;
    } catch (...) {
        socketOps::close(s);
        throw;
    }
    return true;
}

// Tells whether a full table may still give up a slot; if nobody waits, acceptWaitState leaves new
// peers in the kernel's queue.
bool httpServer_SocketListener::anyWaiting() const {
    return std::any_of(m_connections.begin(), m_connections.end(),
                       [](const refPtr<httpServer_ConnectionMachine> &c) { return c->waitingForRequest(); });
}

// Offers each connection to the rule under its index, with its host, whether its request is still
// awaited, and since when. The index that comes back is valid only while m_connections is
// unchanged, so the victim is removed right here. On false nothing was closed, and acceptOne()
// closes the newcomer.
bool httpServer_SocketListener::makeRoomFor(const std::string &newcomer) {
    roomForNewcomer<size_t> rule;
    for (size_t i = 0; i < m_connections.size(); ++i) {
        const auto &c = m_connections[i];
        rule.add(c->m_peerHost, i, c->waitingForRequest(), c->requestStart());
    }
    const std::optional<size_t> victim = rule.victimFor(newcomer);
    if (!victim) {
        PEER_WLOG(newcomer, kConnectionLines,
                  "HTTP server on " + socketOps::endpointText(m_endpoint) + " refused a connection from " + newcomer +
                      ": all " + tos(httpServer_limits::maxConnections) + " connections are taken, " +
                      tos(rule.slotsOf(newcomer)) + " of them from it");
        return false;
    }
    const auto oldest = m_connections.begin() + static_cast<std::ptrdiff_t>(*victim);
    // A copy, because the erase below may destroy the connection while its host is still needed
    // for the log line.
    const std::string host = (*oldest)->m_peerHost;
    (*oldest)->closeSocket();
    m_connections.erase(oldest);
    PEER_WLOG(host, kConnectionLines,
              "HTTP server on " + socketOps::endpointText(m_endpoint) + " closed a connection from " + host +
                  " to make room: its request was not complete");
    return true;
}

trigger httpServer_SocketListener::acceptWaitState(const message_t &m) {
    trigger t(false, true);
    if (m.type == message_t::stop) {
        stateTransition(*this, &httpServer_SocketListener::closingState);
        return t;
    }
    if (m.type != message_t::timeSlice) return t;
    try {
        t.runAgain = false;
        bool ignored;
        // Connections go first, so those that end in this slice no longer count when the table is
        // checked for being full.
        timeSliceConnections(t.readSockets, t.writeSockets, ignored);
        if (m_connections.size() >= httpServer_limits::maxConnections && !anyWaiting()) {
            // Every connection is being served: further peers wait in the kernel's queue
            // until one ends; the listening socket is not watched meanwhile, so the
            // runner does not spin.
            if (!m_capLogged)
                WLOG("HTTP server on " + socketOps::endpointText(m_endpoint) + " has " +
                     tos(httpServer_limits::maxConnections) + " connections open; new ones wait");
            m_capLogged = true;
            return t;
        }
        // One peer is accepted per slice; running again drains the queue while the connections get
        // their turn in between.
        if (acceptOne()) t.runAgain = true;
        // Reached only if acceptOne() did not throw, so a socket that errorState is about to close
        // does not end up in the wait list.
        t.readSockets.push_back(m_socket);
    } catch (const std::exception &e) {
        // Only the listening side is given up: errorState keeps serving the connections that are
        // already open.
        m_lastError = e.what();
        stateTransition(*this, &httpServer_SocketListener::errorState);
        t.runAgain = true;
    } catch (...) {
        m_lastError = std::string(acceptWaitSignature) + " - " + " - Unknown exception";
        stateTransition(*this, &httpServer_SocketListener::errorState);
        t.runAgain = true;
    }
    return t;
}

trigger httpServer_SocketListener::closingState(const message_t &m) {
    trigger t(false, true);
    if (m.type == message_t::enterState) {
        // Each connection is asked once, on entry. The slices that follow let busy ones finish,
        // without accepting new peers, and the listener reports done when none is left.
        for (auto &c : m_connections) c->requestStop();
    } else if (m.type == message_t::timeSlice) {
        bool ignored;
        timeSliceConnections(t.readSockets, t.writeSockets, ignored);
        t.runAgain = false;
        if (m_connections.empty()) t.done = true;
    }
    return t;
}

trigger httpServer_SocketListener::errorState(const message_t &m) {
    trigger t(false, true);
    switch (m.type) {
    case message_t::enterState:
        closeSocket();
        // Makes msUntilWake() count the reopen time; without it an idle runner would sleep past
        // the retry.
        m_inError = true;
        m_nextReopen = httpServer_msNow(); // the first reopen is tried at once
        break;
    case message_t::exitState:
        m_inError = false;
        break;
    case message_t::stop:
        stateTransition(*this, &httpServer_SocketListener::closingState);
        break;
    case message_t::timeSlice: {
        t.runAgain = false;
        try {
            bool ignored;
            timeSliceConnections(t.readSockets, t.writeSockets, ignored);
            const int64_t now = httpServer_msNow();
            if (now >= m_nextReopen) {
                // A failed reopen is retried on a timer; a reopened socket is watched in
                // this very pass by the accept state.
                m_nextReopen = now + httpServer_limits::listenerRetryMs;
                // The next attempt is already scheduled at this point. If this throws, the state
                // stays as it is and waits for that time; with the old time still in place the
                // runner would retry on each pass without waiting.
                reopenSocket();
                stateTransition(*this, &httpServer_SocketListener::acceptWaitState);
                t.runAgain = true;
            }
        } catch (const std::exception &e) {
            m_lastError = e.what();
        } catch (...) {
            m_lastError = "Unknown exception";
        }
        break;
    }
    default:
        break;
    }
    return t;
}

// -------------------------------------------------------------------------------------
// httpServer_Runner

namespace {
void closePipe(int p[2]) {
    for (int i = 0; i < 2; ++i) {
        if (p[i] != -1) ::close(p[i]);
        // Marked closed, so that a later call does not close a number the system may have given to
        // another file since.
        p[i] = -1;
    }
}

const char *const addSignature =
    "void httpServer_Runner::addListener(refPtr<refCountedTimeSlicer<httpServer_SocketListener, trigger> >)";
const char *const removeSignature =
    "void httpServer_Runner::removeListener(refPtr<refCountedTimeSlicer<httpServer_SocketListener, trigger> >)";
const char *const removeEndpointSignature = "void httpServer_Runner::removeListener(const socketOps::endpoint&)";

std::string listenerText(const socketOps::endpoint &e) {
    return std::string(" Listener for ") + e.m_address + ":" + tos(e.m_port);
}
} // namespace

httpServer_Runner::httpServer_Runner(const httpServer_Options &options)
    : m_shutdownTimeout(options.shutdownTimeout), m_options(options) {
    // Both pipes must exist before start(), because the new thread polls them in its first pass.
    if (::pipe2(m_donePipe, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("httpServer_Runner") + " error creating 'done' pipe");
    if (::pipe2(m_unlockPipe, O_CLOEXEC) != 0) {
        closePipe(m_donePipe);
        throw std::runtime_error(std::string("httpServer_Runner") + " error creating 'unlock' pipe");
    }
    try {
        start();
    } catch (...) {
        // The destructor does not run after a throw from here, so the pipes have to be closed by
        // hand.
        closePipe(m_donePipe);
        closePipe(m_unlockPipe);
        throw;
    }
}

httpServer_Runner::~httpServer_Runner() {
    // This byte is never read back, so the pipe stays readable. If the runner wakes before the
    // flag is set, its next wait returns at once and it then sees the flag.
    const unsigned char b = 0x13;
    if (::write(m_donePipe[1], &b, 1) != 1) {
        // The flag below still stops the runner at its next pass.
    }
    {
        stackLock sl(m_doneLock);
        m_done = true;
    }
    // The pipes and the list may be taken apart only after this, since the runner uses them until
    // it returns.
    join();
    closePipe(m_donePipe);
    closePipe(m_unlockPipe);
    // Nobody serves these any more: their peers learn it now, not when the last holder
    // of the listener lets go of it.
    for (auto &l : m_listeners) l->closeAll();
    m_listeners.clear();
}

// Gets the list from a runner that keeps m_listLock even while it waits for sockets. The byte ends
// that wait, and the gate, held until the destructor, stops the runner from taking the list again
// first. If the runner slips past the gate before it is locked, the byte still in the pipe ends
// its next wait too.
httpServer_Runner::listAccess::listAccess(httpServer_Runner &r) : m_runner(r) {
    const unsigned char b = 0x13;
    if (::write(m_runner.m_unlockPipe[1], &b, 1) != 1) {
        // Without the byte the runner still lets go of the list after its next wake-up.
    }
    // Gate before list. The runner lets go of the list before it touches the gate, so the two
    // cannot block each other.
    m_runner.m_gateLock.lock();
    m_runner.m_listLock.lock();
    unsigned char got;
    // Each access takes back one byte. With two threads waiting, the second one's byte remains and
    // keeps waking the runner for it.
    if (::read(m_runner.m_unlockPipe[0], &got, 1) != 1) {
        // Nothing to take back: the write above failed.
    }
}

httpServer_Runner::listAccess::~listAccess() {
    m_runner.m_listLock.unlock();
    m_runner.m_gateLock.unlock();
}

refPtr<httpServer_ListenerMachine> httpServer_Runner::createListener(const socketOps::endpoint &e,
                                                                     const std::vector<std::string> &whiteList,
                                                                     const std::vector<std::string> &blackList) {
    // The socket is opened inside addListener(), so a port that cannot be bound throws to this
    // caller and no listener is added.
    refPtr<httpServer_ListenerMachine> l(new httpServer_ListenerMachine(e, whiteList, blackList));
    addListener(l);
    return l;
}

// For callers that already hold the list; addListener() would otherwise take the same locks a
// second time through listenerExists().
bool httpServer_Runner::listenerExistsLocked(const socketOps::endpoint &e) {
    for (const auto &l : m_listeners)
        if (l->m_endpoint == e) return true;
    return false;
}

bool httpServer_Runner::listenerExists(const socketOps::endpoint &e) {
    listAccess a(*this);
    return listenerExistsLocked(e);
}

void httpServer_Runner::addListener(refPtr<httpServer_ListenerMachine> l) {
    listAccess a(*this);
    if (listenerExistsLocked(l->m_endpoint))
        throw std::logic_error(std::string(addSignature) + " - " + listenerText(l->m_endpoint) + " already exists");
    // The limits are set before the listener joins the list, since from then on the runner may
    // accept peers with them.
    l->m_requestTimeoutMs = m_options.requestTimeout;
    l->m_headTimeoutMs = m_options.headTimeout;
    l->m_sendTimeoutMs = m_options.sendTimeout;
    l->m_maxPerAddress = m_options.maxConnectionsPerAddress;
    // Opened before the push: if it fails, the list is unchanged and the runner has never seen the
    // listener.
    l->reopenSocket();
    m_listeners.push_back(l);
}

void httpServer_Runner::removeListener(refPtr<httpServer_ListenerMachine> l) {
    refPtr<httpServer_ListenerMachine> removed; // deleted after the locks are given back
    listAccess a(*this);
    // Looks for this very listener; another one for the same endpoint should go through the
    // overload below.
    auto it = std::find(m_listeners.begin(), m_listeners.end(), l);
    if (it == m_listeners.end())
        throw std::logic_error(std::string(removeSignature) + " - " + listenerText(l->m_endpoint) + " does not exist");
    (*it)->closeSocket();
    removed = *it;
    m_listeners.erase(it);
}

void httpServer_Runner::removeListener(const socketOps::endpoint &e) {
    refPtr<httpServer_ListenerMachine> removed;
    listAccess a(*this);
    // addListener() refuses a second listener for an endpoint, so the first match is the only one.
    auto it = std::find_if(m_listeners.begin(), m_listeners.end(),
                           [&e](const refPtr<httpServer_ListenerMachine> &l) { return l->m_endpoint == e; });
    if (it == m_listeners.end())
        throw std::logic_error(std::string(removeEndpointSignature) + " - " + listenerText(e) + " does not exist");
    (*it)->closeSocket();
    removed = *it;
    m_listeners.erase(it);
}

// The member hides the global function of the same name, so the leading :: is needed; without it
// this would call itself.
void httpServer_Runner::waitForSockets(const std::vector<socketOps::tSOCKET> &readSockets,
                                       const std::vector<socketOps::tSOCKET> &writeSockets, int timeoutMs) {
    ::waitForSockets(readSockets, writeSockets, timeoutMs);
}

// One round for the listeners, then one wait. The caller must hold m_listLock and passes the pipes
// to watch in readSockets, to which the machines add their sockets. A negative maxWaitMs sets no
// limit of its own.
void httpServer_Runner::pass(std::vector<socketOps::tSOCKET> readSockets, int64_t maxWaitMs) {
    std::vector<socketOps::tSOCKET> writeSockets;
    timeSliceMachines(m_listeners, readSockets, writeSockets);
    // Without a deadline or retry pending the wait has no limit: an idle server uses no
    // processor time.
    const int64_t now = httpServer_msNow();
    int64_t wait = maxWaitMs;
    for (const auto &l : m_listeners) {
        int64_t w = l->msUntilWake(now);
        // The nearest deadline wins: a limit of -1 with listeners reporting -1, 4000 and 250 gives
        // 250.
        if (w >= 0 && (wait < 0 || w < wait)) wait = w;
    }
    // Capped at an hour so that the value fits an int; 5000000 becomes 3600000, and -1 passes
    // through as "no limit".
    waitForSockets(readSockets, writeSockets, static_cast<int>(std::min<int64_t>(wait, 3600000)));
}

void httpServer_Runner::stopPass() {
    stackLock sl(m_listLock);
    std::vector<size_t> finished;
    for (size_t i = 0; i < m_listeners.size(); ++i) {
        trigger t = m_listeners[i]->stop();
        if (t.done) finished.push_back(i);
    }
    // Erased from the back so that the remaining indexes stay right: with 0 and 2 finished,
    // erasing 0 first would move the last one to index 1.
    for (auto it = finished.rbegin(); it != finished.rend(); ++it) m_listeners.erase(m_listeners.begin() + *it);
}

int httpServer_Runner::run() {
    for (;;) {
        {
            stackLock sl(m_doneLock);
            if (m_done) break;
        }
        m_listLock.lock();
        pass({m_donePipe[0], m_unlockPipe[0]}, -1);
        m_listLock.unlock();
        // Taking and releasing the gate makes the runner wait here while another thread is
        // changing the list. Without it, it could lock the list again before that thread gets its
        // turn.
        m_gateLock.lock();
        m_gateLock.unlock();
        m_listLock.lock();
        m_listLock.unlock();
    }

    stopPass();
    // Grace: the connections that are busy with a request finish it, for at most the
    // shutdown time-out. The done pipe stays readable from now on, so it is left out of
    // the wait, which is bounded by the time that is left instead.
    int64_t start = httpServer_msNow();
    // The option is in microseconds, the clock in milliseconds: 2500000 gives 2500. A time-out of
    // 0 ends the loop below before its first pass.
    const int64_t grace = m_shutdownTimeout / 1000;
    for (;;) {
        const int64_t now = httpServer_msNow();
        // Keeps the elapsed time from going negative, which would stretch the grace period.
        if (start > now) start = now;
        if (now - start >= grace) break;
        stackLock sl(m_listLock);
        if (m_listeners.empty()) break;
        // The wait is the time left, between 1 and 100 ms: of 2500 with 2450 gone it is 50, with
        // 1000 gone it is 100.
        pass({m_unlockPipe[0]}, std::max<int64_t>(1, std::min<int64_t>(grace - (now - start), 100)));
        if (m_listeners.empty()) break;
    }
    // Listeners still in the list have used up their grace; the destructor closes their
    // connections after the join.
    return 0;
}
