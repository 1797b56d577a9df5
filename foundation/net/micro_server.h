// The base of the small single-threaded TCP servers (the Flash policy server and the
// DJ listeners): one listening port, non-blocking accepts, and one protocol object per
// connection that the server's loop steps once per pass.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include <poll.h>
#include <string>

#include "foundation/net/socket_ops.h"

// What one step asks of the server.
struct stepResult {
    bool m_waitRead = false;  // wake when the socket is readable
    bool m_waitWrite = false; // wake when the socket is writable
    bool m_done = false;      // finished: the server closes the socket and deletes the object
    // The longest a connection lets the server wait before its next step; 0 and 0 for
    // no wish of its own.
    int32_t m_timeoutSeconds = 0;
    int32_t m_timeoutMicroseconds = 0;

    void clear() { set(false, false, false, 0); }
    void waitRead() { set(true, false, false, 0); }
    void waitWrite() { set(false, true, false, 0); }
    void done() { set(false, false, true, 0); }
    // Step again at once.
    void runAgain() { set(false, false, false, 1); }

private:
    void set(bool r, bool w, bool d, int32_t us) {
        m_waitRead = r;
        m_waitWrite = w;
        m_done = d;
        m_timeoutSeconds = 0;
        m_timeoutMicroseconds = us;
    }
};

// One connection's protocol. step runs the current state's handler once on the
// connection's non-blocking socket and never blocks; the object never closes the
// socket itself.
class microProtocol {
public:
    virtual stepResult step(socketOps::tSOCKET s) = 0;
    // True once the peer has completed its login or request. Until then, when every
    // slot is taken, the connection may be closed to make room for a new one.
    virtual bool established() const { return false; }
    virtual ~microProtocol() = default;
};

class microServer {
public:
    // Connections held at once. When all are taken, a new connection closes the one
    // that has waited longest without completing its login or request among those of
    // the address that holds the most (foundation/net/making_room.h); it is closed at
    // once instead when its own address holds as many, or when every one is complete.
    static constexpr size_t cMaxConnections = 64;
    // Connections held from one address, so that one peer cannot take the others' slots;
    // further ones from it are closed at once.
    static constexpr size_t cMaxPerAddress = 8;
    // Connections the kernel holds until they are accepted (one a pass): twice the
    // slots, so that a burst of peers waits its turn instead of having its connects
    // dropped, which would keep a DJ out for seconds.
    static constexpr int cListenBacklog = 2 * static_cast<int>(cMaxConnections);

    // Opens the listening port at once (accepting before the thread runs). Throws
    // "Error opening port N because ..." when the port cannot be opened.
    microServer(int port, int maxWaitSeconds);
    virtual ~microServer();
    microServer(const microServer &) = delete;
    microServer &operator=(const microServer &) = delete;

    // A new protocol object for an accepted peer, owned by the server from then on;
    // null for failure.
    virtual microProtocol *createProtocol(const std::string &address, int port) = 0;

    // The loop; returns when the global stop flag or the server's own is set.
    int run();
    // From another thread: ends the loop at once. A stopped server is not run again.
    void stop();

protected:
    // Deletes every protocol object and closes its socket (for the end of the loop).
    void closeAllConnections();

private:
    void openPort();
    void sendStopSignal();
    void checkForNewConnections();
    void removeEntry(microProtocol *p);
    // With every slot taken: closes the longest-waiting unfinished connection of the
    // address that holds the most (made), or says why the newcomer is refused; held is
    // how many its address holds.
    enum class room { made, refusedAsBiggest, allEstablished };
    room makeRoomFor(const std::string &newcomer, size_t &held);
    void waitForActivity(std::vector<pollfd> &fds, int32_t wantSec, int32_t wantUsec);

    std::atomic<bool> m_stop{false};
    int m_stopPipeRead = -1;
    int m_stopPipeWrite = -1;
    struct connection {
        socketOps::tSOCKET socket;
        std::string address; // the peer's, as accepted
        uint64_t order;      // accept order: the lowest has waited longest
    };
    std::map<microProtocol *, connection> m_protocols;
    uint64_t m_accepted = 0;
    int m_port;
    socketOps::tSOCKET m_listenSocket = -1;
    int m_maxWait;
    bool m_limitLogged = false;
};
