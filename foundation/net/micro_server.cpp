/*
 * Runs many TCP connections on one thread: each is stepped in turn, then the loop sleeps in ppoll
 * until a socket, the listening port or the stop pipe has something to report, or a time-out ends.
 * One pass of run steps the table, removes what finished, waits, and accepts at most one newcomer,
 * in that order. The table m_protocols owns both the protocol objects and their sockets and has no
 * lock, so it belongs to the thread inside run. stop reaches that thread from outside through an
 * atomic flag and one byte in the pipe.
 */
#include "foundation/net/micro_server.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <vector>

#include "foundation/logger.h"
#include "foundation/net/making_room.h"
#include "foundation/threading.h"

// A constructor that throws gets no destructor call, so a failed pipe has to close the listening
// socket here.
microServer::microServer(int port, int maxWaitSeconds) : m_port(port), m_maxWait(maxWaitSeconds) {
    openPort();
    int fds[2];
    if (::pipe(fds) != 0) {
        socketOps::close(m_listenSocket);
        m_listenSocket = -1;
        throw std::runtime_error("microServer error creating stop signal pipe");
    }
    m_stopPipeRead = fds[0];
    m_stopPipeWrite = fds[1];
}

// The table is emptied here without a lock, so run must have returned on its own thread before the
// server is destroyed.
microServer::~microServer() {
    sendStopSignal();
    closeAllConnections();
    if (m_listenSocket != -1) socketOps::close(m_listenSocket);
    m_listenSocket = -1;
    for (int *fd : {&m_stopPipeRead, &m_stopPipeWrite}) {
        if (*fd != -1) socketOps::close(*fd);
        *fd = -1;
    }
}

namespace {
const Vantor_logger::peerLineKind kConnectionLines{"[MICROSERVER] ", "refused or closed connections"};
} // namespace

// Clears the table in one go after the loop, because erasing entries one by one would invalidate
// the iterator in use.
void microServer::closeAllConnections() {
    for (auto &e : m_protocols) {
        delete e.first;
        if (e.second.socket != -1) socketOps::close(e.second.socket);
    }
    m_protocols.clear();
}

void microServer::openPort() {
    ILOG("[MICROSERVER] Listening for connection on port " + std::to_string(m_port));
    try {
        m_listenSocket = socketOps::createTCPSocketTHROW();
        int one = 1;
        ::setsockopt(m_listenSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The empty address binds to every interface.
        socketOps::bindTHROW(m_listenSocket, static_cast<uint16_t>(m_port), std::string());
        socketOps::listenTHROW(m_listenSocket, cListenBacklog);
        // run tries an accept on every pass, whatever woke it; on a blocking listener a pass with
        // no newcomer would hang there and stall all connections.
        socketOps::setNonblockTHROW(m_listenSocket, true);
    } catch (const std::exception &e) {
        if (m_listenSocket != -1) socketOps::close(m_listenSocket);
        m_listenSocket = -1;
        throw std::runtime_error("Error opening port " + std::to_string(m_port) + " because " + e.what());
    }
}

// The byte is never read back, so the pipe stays readable and later waits return at once. A signal
// can interrupt the write, which is then repeated so that the wake-up is not lost.
void microServer::sendStopSignal() {
    if (m_stopPipeWrite == -1) return;
    const unsigned char b = 0x13;
    ssize_t r;
    do {
        r = ::write(m_stopPipeWrite, &b, 1);
    } while (r == -1 && errno == EINTR);
}

void microServer::stop() {
    // The flag goes first: a loop woken by the byte must already find it set, or it would start
    // another pass.
    m_stop = true;
    sendStopSignal();
}

// Invalidates iterators to the entry, so callers walking m_protocols collect pointers first and
// call this afterwards. An unknown pointer throws and nothing is deleted.
void microServer::removeEntry(microProtocol *p) {
    auto it = m_protocols.find(p);
    if (it == m_protocols.end()) throw std::runtime_error("Internal error. Could not delete protocol from main list.");
    socketOps::tSOCKET s = it->second.socket;
    // Out of the table first: whatever happens below, the socket is closed only here.
    m_protocols.erase(it);
    if (s != -1) socketOps::close(s);
    delete p;
}

// Accept order serves as the waiting time. If one address holds 5 slots, some unfinished, and no
// other closable holder has more, a newcomer whose address holds 2 displaces the oldest unfinished
// one of the 5; a newcomer whose address also holds 5 is refused.
microServer::room microServer::makeRoomFor(const std::string &newcomer, size_t &heldByNewcomer) {
    roomForNewcomer<microProtocol *> rule;
    bool anyClosable = false;
    for (const auto &[p, c] : m_protocols) {
        const bool closable = !p->established();
        // An empty answer from the rule has two causes; this flag tells them apart for the
        // caller's log line.
        anyClosable = anyClosable || closable;
        rule.add(c.address, p, closable, static_cast<int64_t>(c.order));
    }
    heldByNewcomer = rule.slotsOf(newcomer);
    const std::optional<microProtocol *> victim = rule.victimFor(newcomer);
    if (!victim) return anyClosable ? room::refusedAsBiggest : room::allEstablished;
    // Copied, since removeEntry destroys the table entry that holds the address the log line
    // needs.
    const std::string address = m_protocols.at(*victim).address;
    removeEntry(*victim);
    PEER_WLOG(address, kConnectionLines,
              "[MICROSERVER] Connection from " + address + " to port " + std::to_string(m_port) +
                  " closed to make room: it had not completed its login or request");
    return room::made;
}

void microServer::waitForActivity(std::vector<pollfd> &fds, int32_t wantSec, int32_t wantUsec) {
    // The listening socket and the stop pipe always wake the wait. The result is not
    // examined: every connection is stepped in the next pass anyway.
    fds.push_back(pollfd{m_listenSocket, POLLIN, 0});
    fds.push_back(pollfd{m_stopPipeRead, POLLIN, 0});

    // A connection that wants a time-out asks for 0 s 1 us (run again at once) or
    // sets its own pause; the maximum wait caps it, and with no wish at all an idle
    // server still wakes once per maximum wait to see the global stop flag.
    int64_t sec = wantSec;
    // With a maximum of 5 s: no wish gives 5 s 1 us, a wish of 0 s 1 us stays as it is, and 7 s or
    // 5 s 200 us is cut to 5 s.
    int64_t usec = wantUsec;
    bool forever = false;
    if (m_maxWait == -1) {
        // A maximum of -1 means no cap: without a wish the wait lasts until a descriptor or a
        // signal ends it.
        forever = (sec == 0 && usec == 0);
    } else if (sec == 0 && usec == 0) {
        sec = m_maxWait;
        usec = 1;
    } else if (sec > m_maxWait || (sec == m_maxWait && usec > 0)) {
        sec = m_maxWait;
        usec = 0;
    }
    // ppoll rejects negative times with an error and would return without waiting.
    if (sec < 0) sec = 0;
    if (usec < 0) usec = 0;
    timespec ts;
    // Whole seconds are carried over because tv_nsec must stay below one second: 0 s 1500000 us
    // becomes 1 s and 500000000 ns.
    ts.tv_sec = static_cast<time_t>(sec + usec / 1000000);
    ts.tv_nsec = static_cast<long>(usec % 1000000) * 1000;
    ::ppoll(fds.data(), fds.size(), forever ? nullptr : &ts, nullptr);
}

int microServer::run() {
    while (!getStopFlag() && !m_stop) {
        try {
            std::vector<pollfd> fds;
            fds.reserve(m_protocols.size() + 2);
            // Filled during the walk and removed after it, so that the range-for iterator stays
            // valid. An exception from one step costs only that connection.
            std::vector<microProtocol *> finished;
            int32_t wantSec = 0;
            int32_t wantUsec = 0;

            for (auto &e : m_protocols) {
                stepResult r;
                try {
                    r = e.first->step(e.second.socket);
                } catch (const std::exception &ex) {
                    ELOG(std::string("[MICROSERVER] ") + ex.what());
                    finished.push_back(e.first);
                    continue;
                } catch (...) {
                    ELOG("[MICROSERVER] Unknown exception.");
                    finished.push_back(e.first);
                    continue;
                }
                if (r.m_done) {
                    finished.push_back(e.first);
                    continue;
                }
                // A connection that asks for neither direction is left out of the poll set and is
                // stepped again when something else ends the wait.
                short events = 0;
                if (r.m_waitRead) events |= POLLIN;
                if (r.m_waitWrite) events |= POLLOUT;
                // POLLPRI stands for select's exception set: urgent data wakes the wait.
                if (events) fds.push_back(pollfd{e.second.socket, static_cast<short>(events | POLLPRI), 0});
                if (r.m_timeoutSeconds > wantSec ||
                    (r.m_timeoutSeconds == wantSec && r.m_timeoutMicroseconds > wantUsec)) {
                    wantSec = r.m_timeoutSeconds;
                    wantUsec = r.m_timeoutMicroseconds;
                }
            }

            // Finished connections skipped the push into fds, so closing their sockets here leaves
            // no closed descriptor in the set passed to ppoll.
            for (microProtocol *p : finished) removeEntry(p);

            waitForActivity(fds, wantSec, wantUsec);
            checkForNewConnections();
        } catch (const std::exception &ex) {
            ELOG(std::string("[MICROSERVER] ") + ex.what());
        } catch (...) {
            ELOG("[MICROSERVER] Unknown exception.");
        }
    }
    return 0;
}

void microServer::checkForNewConnections() {
    std::string address;
    int port = 0;
    socketOps::tSOCKET s = socketOps::acceptTHROW(m_listenSocket, address, port, true);
    // No newcomer was waiting, or it went away before it was accepted; neither is an error.
    if (s == -1) return;

    size_t fromPeer = 0;
    for (const auto &e : m_protocols) fromPeer += e.second.address == address;
    // Checked before the total, so an address at its own limit is turned away without costing
    // another connection its slot.
    if (fromPeer >= cMaxPerAddress) {
        socketOps::close(s);
        PEER_WLOG(address, kConnectionLines,
                  "[MICROSERVER] Connection from " + address + " to port " + std::to_string(m_port) + " refused: " +
                      std::to_string(cMaxPerAddress) + " connections from it are open");
        return;
    }
    if (m_protocols.size() >= cMaxConnections) {
        size_t held = 0;
        const room r = makeRoomFor(address, held);
        if (r == room::refusedAsBiggest) {
            socketOps::close(s);
            PEER_WLOG(address, kConnectionLines,
                      "[MICROSERVER] Connection from " + address + " to port " + std::to_string(m_port) +
                          " refused: all " + std::to_string(cMaxConnections) + " connections are taken, " +
                          std::to_string(held) + " of them from it");
            return;
        }
        if (r == room::allEstablished) {
            socketOps::close(s);
            // Logged once per full spell: the flag stays set while newcomers are turned away for
            // this reason and is cleared when one gets past the limits.
            if (!m_limitLogged)
                WLOG("[MICROSERVER] Connection limit of " + std::to_string(cMaxConnections) + " reached on port " +
                     std::to_string(m_port) + "; further connections are closed");
            m_limitLogged = true;
            return;
        }
    }
    m_limitLogged = false;

    microProtocol *p = nullptr;
    try {
        socketOps::setNonblockTHROW(s, true);
        p = createProtocol(address, port);
        if (!p) throw std::runtime_error("checkForNewConnections protocol object creation failure");
        if (m_protocols.count(p)) {
            p = nullptr; // the object in the table is not ours to delete
            throw std::logic_error("checkForNewConnections internal error. protocol object already exists.");
        }
        // The last step that can throw: once the table owns the socket and the object, the handler
        // below can no longer release them a second time.
        m_protocols.emplace(p, connection{s, address, m_accepted++});
    } catch (...) {
        // Nothing else refers to the accepted socket or the new object.
        socketOps::close(s);
        delete p;
        throw;
    }
}
