// What the DJ protocol fuzz targets share: a DJ manager with one account ("dj", "pw")
// and the DJ ring, and a run of one protocol object over a socket pair that feeds it the
// peer's bytes as fast as the socket takes them, ends the peer, and checks that the
// object is done within a bounded number of steps, leaving no DJ on air.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "audio/input_rings.h"
#include "foundation/net/micro_server.h"
#include "fuzz/fuzz_support.h"
#include "sources/dj/dj_manager.h"

struct djFuzzWorld {
    djFuzzWorld() {
        createInputRings();
        gDjManager = &manager;
        manager.addDJ("dj", "pw", 1);
        manager.enableDJ("dj", false);
    }
    djManager manager;
};

// Steps until the object waits for bytes that are not there, or is done.
template <class P>
bool pumpDjProtocol(P &p, int fd, int &steps) {
    for (; steps < 200000; ++steps) {
        const stepResult r = p.step(fd);
        if (r.m_done) return true;
        if (r.m_waitRead) {
            pollfd q{fd, POLLIN, 0};
            if (::poll(&q, 1, 0) == 0) return false;
        }
    }
    FUZZ_CHECK(false); // a step loop that never waits
    return true;
}

// Runs a fresh P on the peer's bytes; what it answered.
template <class P>
std::string runDjProtocol(djFuzzWorld &w, const std::string &bytes) {
    gDjStreamBuffer->clear();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return std::string();
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    std::string out;
    auto takeAll = [&] {
        char buf[4096];
        ssize_t got;
        while ((got = ::recv(fds[1], buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(got));
    };
    {
        P p("127.0.0.1", 1);
        int steps = 0;
        bool done = false;
        size_t at = 0;
        while (!done && at < bytes.size()) {
            const ssize_t n = ::send(fds[1], bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n > 0) at += static_cast<size_t>(n);
            done = pumpDjProtocol(p, fds[0], steps);
            takeAll();
        }
        // The end of the peer ends the connection.
        ::shutdown(fds[1], SHUT_WR);
        if (!done) done = pumpDjProtocol(p, fds[0], steps);
        FUZZ_CHECK(done);
        takeAll();
    }
    FUZZ_CHECK(!w.manager.isDJActive());
    ::close(fds[0]);
    ::close(fds[1]);
    return out;
}
