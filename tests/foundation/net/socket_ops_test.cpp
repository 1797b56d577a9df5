/*
 * Exercises the socket helpers against real loopback sockets and the system's resolver, comparing
 * results, output arguments and exact error texts. Many operations come in a form that returns a
 * code and a THROW form that raises std::runtime_error, and the tests pin down how both report the
 * same failure. They also fix what happens to output arguments on failure, which differs from
 * helper to helper. Ports are chosen by the system and read back, and waits on a peer are bounded
 * by polls or deadlines so that a failure does not hang the run.
 */
#include "foundation/net/socket_ops.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/foundation/net/log_capture.h"

using namespace socketOps;

namespace {

// A loopback socket bound to an ephemeral port; listening when asked. Closed at the end.
struct loopbackPort {
    tSOCKET s = -1;
    int port = 0;
    // Binding to port 0 makes the system pick a free port, which localNameTHROW then reads back.
    // Without listening the port stays reserved but refuses connections, which gives a dependable
    // "closed port".
    explicit loopbackPort(bool listening) {
        s = createTCPSocketTHROW();
        bindTHROW(s, 0, "127.0.0.1");
        std::string a;
        localNameTHROW(s, a, port);
        if (listening) listenTHROW(s, 8);
    }
    ~loopbackPort() {
        if (s != -1) ::close(s);
    }
};

// Polls checkConnect until it stops answering "pending", for at most 10 s.
int waitConnect(tSOCKET s, std::string &reason) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The answers are 0 for failed, 1 for pending and 2 for connected. Still getting 1 at the end
    // means that the 10 s ran out.
    int r = 1;
    while ((r = checkConnect(s, reason)) == 1 && std::chrono::steady_clock::now() < until) {
        // Waits for the socket to become writable, which is how the end of a non-blocking connect
        // shows, but at most 50 ms so that the deadline is looked at again.
        pollfd p{s, POLLOUT, 0};
        ::poll(&p, 1, 50);
    }
    return r;
}

tSOCKET acceptWithin(tSOCKET listener, int ms) {
    pollfd p{listener, POLLIN, 0};
    // The listener may be blocking, so accept is called only once a connection is waiting. A
    // time-out gives -1, the same as a failed accept.
    if (::poll(&p, 1, ms) != 1) return -1;
    std::string a;
    int port = 0;
    return accept(listener, a, port);
}

} // namespace

TEST(SocketOps, ErrorTexts) {
    EXPECT_EQ(errorText(ECONNREFUSED), "Connection refused");
    EXPECT_EQ(errorText(987654), "error code 987654");
    // Set by hand, so the texts do not depend on a real failure. lastError must leave errno as it
    // is for the next check.
    errno = EPIPE;
    EXPECT_EQ(lastError(), EPIPE);
    EXPECT_EQ(lastErrorText(), "Broken pipe");
    EXPECT_EQ(endpointText(endpoint("10.0.0.1", 8000)), "10.0.0.1:8000");
}

TEST(SocketOps, BindAddresses) {
    struct bindCase {
        const char *address;
        bool ok;
        std::string boundTo;
    };
    const std::vector<bindCase> cases = {
        {"", true, "0.0.0.0"},
        {"127.0.0.1", true, "127.0.0.1"},
        {"localhost", false, ""}, // names are not resolved
        {"10.0.0.1", false, ""},  // not an address of this machine
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        tSOCKET s = createTCPSocketTHROW();
        // This form reports failure by its result and does not throw, and port 0 keeps the cases
        // from clashing with ports in use.
        int r = bind(s, endpoint(c.address, 0));
        EXPECT_EQ(r == 0, c.ok);
        if (c.ok) {
            std::string a = "untouched";
            int port = -1;
            EXPECT_EQ(localName(s, a, port), 0);
            EXPECT_EQ(a, c.boundTo);
            EXPECT_GT(port, 0);
        }
        EXPECT_EQ(socketOps::close(s), 0);
    }
}

TEST(SocketOps, ThrowFormsCarryTheirTexts) {
    loopbackPort taken(true);
    // The failed bind leaves this socket unbound and usable, so the connect checks further down
    // use it again.
    tSOCKET s = createTCPSocketTHROW();
    try {
        bindTHROW(s, static_cast<uint16_t>(taken.port), "127.0.0.1");
        FAIL() << "bind to a port in use succeeded";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()),
                  "Could not bind to 127.0.0.1:" + std::to_string(taken.port) + " because Address already in use");
    }
    try {
        listenTHROW(-1, 4);
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "Could not call listen() on socket because Bad file descriptor");
    }
    try {
        setNonblockTHROW(-1, true);
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()),
                  "socketOps::setNonblockTHROW() - Could not get socket flags because Bad file descriptor");
    }
    try {
        connectTHROW(s, "127.0.0.1", 0);
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "Could not connect to 127.0.0.1:0 because Connection refused");
    }
    try { // a name is no address: it must not turn into the broadcast address
        // The text "localhost" is kept in the message although it could not be used as an address.
        // The port is a listening one, so the failure comes from the address alone.
        connectTHROW(s, endpoint("localhost", taken.port));
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "Could not connect to localhost:" + std::to_string(taken.port) +
                                             " because Cannot assign requested address");
    }
    ::close(s);
}

TEST(SocketOps, AcceptNonBlocking) {
    loopbackPort l(true);
    setNonblockTHROW(l.s, true);
    std::string a = "untouched";
    int port = -7;
    // With nothing pending, a non-blocking accept answers -1 without throwing and leaves both
    // outputs alone; an exception is kept for real errors.
    EXPECT_EQ(acceptTHROW(l.s, a, port, true), -1);
    EXPECT_EQ(a, "untouched");
    EXPECT_EQ(port, -7);

    tSOCKET c = createTCPSocketTHROW();
    connectTHROW(c, "127.0.0.1", l.port);
    tSOCKET in = -1;
    // The listener may see the connection slightly later than connect returns, so this tries for
    // up to about 5 s (500 times 10 ms).
    for (int i = 0; i < 500 && in == -1; ++i) {
        in = acceptTHROW(l.s, a, port, true);
        if (in == -1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(in, -1);
    std::string localA;
    int localPort = 0;
    localNameTHROW(c, localA, localPort);
    EXPECT_EQ(a, "127.0.0.1");
    // The port reported by accept must be the client's own local port, not the listening one.
    EXPECT_EQ(port, localPort);

    endpoint peer;
    peerNameTHROW(in, peer);
    EXPECT_EQ(peer, endpoint("127.0.0.1", localPort));

    // A blocking accept on something that is no socket throws the bare system text.
    try {
        acceptTHROW(-1, a, port, false);
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "Bad file descriptor");
    }
    try {
        acceptTHROW(-1, a, port, true);
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "Could not call accept() on socket because Bad file descriptor");
    }
    socketOps::close(in);
    socketOps::close(c);
}

TEST(SocketOps, CheckConnect) {
    struct connectCase {
        const char *name;
        bool listening;
        int expected;
        const char *reason;
    };
    const std::vector<connectCase> cases = {
        {"closed port", false, 0, "Connection refused"},
        {"open port", true, 2, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        loopbackPort peer(c.listening);
        tSOCKET s = createTCPSocketTHROW();
        setNonblockTHROW(s, true);
        int r = connect(s, endpoint("127.0.0.1", peer.port));
        // On loopback the connect may be finished, under way or already refused when the call
        // returns. All three are accepted here, and waitConnect gives the final answer.
        EXPECT_TRUE(r == 0 || (r == -1 && (errno == EINPROGRESS || errno == ECONNREFUSED)));
        std::string reason;
        EXPECT_EQ(waitConnect(s, reason), c.expected);
        EXPECT_EQ(reason, c.reason);
        socketOps::close(s);
    }
    std::string reason;
    EXPECT_EQ(checkConnect(-1, reason), 0);
    EXPECT_EQ(reason, "Bad file descriptor");
}

TEST(SocketOps, SendBufferToAPeerThatDoesNotRead) {
    loopbackPort l(true);
    tSOCKET c = createTCPSocketTHROW();
    connectTHROW(c, "127.0.0.1", l.port);
    tSOCKET in = acceptWithin(l.s, 5000);
    ASSERT_NE(in, -1);
    // Switched after the connect, which therefore could simply block until done. From here on a
    // full buffer makes sendBuffer return false instead of waiting.
    setNonblockTHROW(c, true);

    pendingSend nothing;
    EXPECT_TRUE(sendBuffer(-1, nothing)); // nothing to send: no send call, so no error

    pendingSend p;
    // 32 << 20 is 33,554,432 bytes.
    p.m_data.resize(32 << 20); // more than the socket buffers of both ends hold
    // i * 7 alone repeats every 256 bytes. Adding i >> 12 shifts the pattern by one for each 4096
    // bytes (byte 0 is 0, byte 4096 is 1), so a lost or swapped block does not go unnoticed.
    for (size_t i = 0; i < p.m_data.size(); ++i) p.m_data[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
    EXPECT_FALSE(sendBuffer(c, p));
    EXPECT_GT(p.m_sent, 0u);
    EXPECT_LT(p.m_sent, p.m_data.size());
    // m_sent is the position from which the next call goes on, so the same object must be passed
    // again until sendBuffer answers true.
    uint32_t before = p.m_sent;
    EXPECT_FALSE(sendBuffer(c, p));
    EXPECT_EQ(p.m_sent, before); // still full: nothing more went

    // The peer now reads everything; the rest goes and arrives in order.
    std::vector<uint8_t> got;
    got.reserve(p.m_data.size());
    // Until join, got belongs to this thread alone, and both threads merely read p.m_data. The
    // main thread looks at got after the join.
    std::thread reader([&] {
        std::vector<uint8_t> buf(65536);
        while (got.size() < p.m_data.size()) {
            pollfd pf{in, POLLIN, 0};
            // Gives up after 10 s without data; otherwise a sender that stopped early would leave
            // join waiting for ever.
            if (::poll(&pf, 1, 10000) != 1) break;
            ssize_t n = ::recv(in, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            got.insert(got.end(), buf.begin(), buf.begin() + n);
        }
    });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool all = false;
    while (!(all = sendBuffer(c, p)) && std::chrono::steady_clock::now() < until) {
        pollfd pf{c, POLLOUT, 0};
        ::poll(&pf, 1, 100);
    }
    reader.join();
    EXPECT_TRUE(all);
    EXPECT_EQ(p.m_sent, p.m_data.size());
    EXPECT_TRUE(got == p.m_data);

    // A peer that resets the connection: the send fails with the system's text.
    linger lg{1, 0};
    setsockopt(in, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(in);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pendingSend more(std::string(100000, 'x'));
    std::string what;
    for (int i = 0; i < 100 && what.empty(); ++i) {
        try {
            // A send may still succeed before the reset is noticed. Setting m_sent back to 0 makes
            // the next round send again, as a finished buffer would make no send call and never
            // fail.
            if (sendBuffer(c, more)) more.m_sent = 0;
        } catch (const std::runtime_error &e) {
            what = e.what();
        }
    }
    // Which error comes first depends on timing: the reset itself, or a write to a connection
    // already known to be broken.
    EXPECT_TRUE(what == "Connection reset by peer" || what == "Broken pipe") << what;
    socketOps::close(c);
}

TEST(SocketOps, NamesAndAddresses) {
    struct resolveCase {
        const char *host;
        int port;
        bool ok;
        const char *address;
    };
    const std::vector<resolveCase> cases = {
        {"localhost", 0, true, "127.0.0.1"},
        {"127.0.0.1", 8000, true, "127.0.0.1"},
        {"no-such-host.invalid", 80, false, ""},
        {"", 0, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host);
        // A failed resolve must empty the output, so the old text has to be gone in the failing
        // cases as well.
        std::string out = "stale";
        int code = resolve(out, c.host, c.port);
        EXPECT_EQ(code == 0, c.ok) << code;
        EXPECT_EQ(out, c.address);
        // This form has no error code: an empty string is its sign of failure.
        EXPECT_EQ(resolveToString(c.host, c.port), c.address);
        if (c.ok) {
            EXPECT_EQ(resolveTHROW(c.host, c.port), c.address);
        } else {
            try {
                resolveTHROW(c.host, c.port);
                FAIL() << "no failure for " << c.host;
            } catch (const std::runtime_error &e) {
                // The resolver's own text, never a stale "Success".
                EXPECT_EQ(std::string(e.what()), gai_strerror(code));
                EXPECT_NE(std::string(e.what()), "Success");
            }
        }
    }

    std::string name;
    EXPECT_EQ(hostName("127.0.0.1", 80, name), 0);
    EXPECT_FALSE(name.empty());
    // Unlike resolve, hostName leaves its output untouched when it fails.
    std::string unchanged = "before";
    EXPECT_NE(hostName("no-such-host.invalid", 80, unchanged), 0);
    EXPECT_EQ(unchanged, "before");
    EXPECT_THROW(hostNameTHROW(endpoint("no-such-host.invalid", 80), unchanged), std::runtime_error);

    tSOCKET s = createTCPSocketTHROW();
    std::string a = "x";
    int port = 99;
    // The socket was never connected, so it has no peer. peerName clears both outputs on failure,
    // whereas localName below keeps the text it was given.
    EXPECT_EQ(peerName(s, a, port), -1);
    EXPECT_EQ(a, "");
    EXPECT_EQ(port, 0);
    endpoint e;
    EXPECT_THROW(peerNameTHROW(s, e), std::runtime_error);
    a = "kept";
    EXPECT_EQ(localName(-1, a, port), -1);
    EXPECT_EQ(a, "kept");
    ::close(s);
}

TEST(SocketOps, CStyleHelpers) {
    logCapture log;
    // Port 0 again leaves the choice to the system; the descriptor is a plain int, negative on
    // failure.
    int l = createListenSocket(0, 4);
    ASSERT_GE(l, 0);
    std::string a;
    int port = 0;
    localNameTHROW(l, a, port);
    EXPECT_GT(port, 0);
    // The same port again is in use: -1, and the failed bind is logged.
    EXPECT_EQ(createListenSocket(static_cast<uint16_t>(port), 4), -1);
    EXPECT_TRUE(logCapture::contains(log.finish(), "I:Bind error: Address already in use"));

    int b = createBoundSocket();
    ASSERT_GE(b, 0);
    int bport = 0;
    localNameTHROW(b, a, bport);
    EXPECT_GT(bport, 0);
    // a was overwritten by the call for b, so this checks that the bound socket is open on all
    // local addresses.
    EXPECT_EQ(a, "0.0.0.0");

    EXPECT_EQ(setSocketNonBlocking(l, 1), 0);
    std::string pa;
    int pp = 0;
    // The call would block here if setSocketNonBlocking had not taken effect.
    EXPECT_EQ(acceptTHROW(l, pa, pp, true), -1); // non-blocking now: nothing pending
    EXPECT_EQ(setSocketNonBlocking(-1, 1), -1);
    EXPECT_EQ(closeSocket(b), 0);
    EXPECT_EQ(closeSocket(l), 0);
    EXPECT_EQ(closeSocket(-1), -1);

    bool started = false;
    int value = 0;
    pthread_t t = startThread(
        [](void *arg) -> void * {
            *static_cast<int *>(arg) = 42;
            return nullptr;
        },
        &value, &started);
    // Checked before the join, because t names a thread only if one was started. The join also
    // guarantees that the write to value is finished and visible.
    ASSERT_TRUE(started);
    pthread_join(t, nullptr);
    EXPECT_EQ(value, 42);
}
