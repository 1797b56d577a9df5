// Helpers of the HTTP server tests: loopback socket pairs and a connection driven
// directly, without the server thread.
#pragma once

#include "foundation/net/http_server.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace httpTest {

// A connected TCP pair on 127.0.0.1: first the server's end, then the client's.
inline std::pair<int, int> loopbackPair() {
    int l = socketOps::createTCPSocketTHROW();
    socketOps::bindTHROW(l, socketOps::endpoint("127.0.0.1", 0));
    socketOps::listenTHROW(l, 1);
    socketOps::endpoint e;
    socketOps::localNameTHROW(l, e);
    int c = socketOps::createTCPSocketTHROW();
    socketOps::connectTHROW(c, e);
    std::string a;
    int p;
    int s = socketOps::acceptTHROW(l, a, p, false);
    ::close(l);
    return {s, c};
}

inline void sendAll(int s, const std::string &data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(s, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << "send failed";
        off += static_cast<size_t>(n);
    }
}

// What arrives on s within waitMs; stops early at end of stream (eof set).
inline std::string readAvailable(int s, int waitMs, bool *eof = nullptr) {
    std::string got;
    if (eof) *eof = false;
    for (;;) {
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0) return got;
        char buf[65536];
        ssize_t n = ::recv(s, buf, sizeof(buf), 0);
        if (n <= 0) {
            if (eof) *eof = true;
            return got;
        }
        got.append(buf, static_cast<size_t>(n));
        waitMs = 50; // the rest follows at once
    }
}

// A connection on a bare listener, sliced by the test thread.
struct directConnection {
    httpServer_SocketListener listener{socketOps::endpoint("127.0.0.1", 0), {}, {}};
    refPtr<httpServer_ConnectionMachine> conn;
    int peer = -1;
    bool finished = false;

    directConnection() {
        auto p = loopbackPair();
        conn = refPtr<httpServer_ConnectionMachine>(new httpServer_ConnectionMachine(p.first, listener));
        peer = p.second;
    }
    ~directConnection() {
        if (peer != -1) ::close(peer);
    }

    // Slices as the server thread would until the machine waits for sockets that stay
    // quiet for a moment, or has finished; true when finished.
    bool pump(int quietMs = 20) {
        for (int i = 0; i < 100000 && !finished; ++i) {
            trigger t = conn->timeSlice();
            if (t.done) {
                finished = true;
            } else if (!t.runAgain && waitForSockets(t.readSockets, t.writeSockets, quietMs) <= 0) {
                return false;
            }
        }
        return finished;
    }
    // Sends bytes (when there are any), then pumps.
    bool feed(const std::string &bytes) {
        if (!bytes.empty()) sendAll(peer, bytes);
        return pump();
    }
};

} // namespace httpTest
