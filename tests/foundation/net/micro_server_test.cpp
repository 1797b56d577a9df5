/*
 * Runs a real server on a loopback port and watches it from outside, through client sockets, its
 * log lines and a few global counters. The test server hands out protocol objects whose behaviour
 * is chosen by an atomic that the test changes between connections, so one run can mix healthy and
 * faulty peers. The server works on its own thread: tests wait for an echo, a closed connection or
 * a counter before the next step, and stop and join the server before they read its log. The
 * fixture resets the process-wide stop flag and the counters, which all tests here share.
 */
#include "foundation/net/micro_server.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/threading.h"
#include "tests/foundation/net/log_capture.h"

namespace {

using Clock = std::chrono::steady_clock;

// The value echo has no case of its own in step and takes the default branch, while null never
// reaches a protocol object because createProtocol answers it with nullptr.
enum class kind { echo, doneAtOnce, throws, null, spinner, paced };

// These are atomic because the server's thread changes them while the test's thread polls them.
std::atomic<int> gLive{0};
std::atomic<int> gDeleted{0};
std::atomic<int> gSteps{0};

// The constructor and destructor do the counting, so a leaked object shows as gLive staying too
// high and a deletion as a step of gDeleted.
class testProtocol : public microProtocol {
public:
    explicit testProtocol(kind k) : m_kind(k) { ++gLive; }
    ~testProtocol() override {
        --gLive;
        ++gDeleted;
    }
    stepResult step(socketOps::tSOCKET s) override {
        ++gSteps;
        stepResult r;
        switch (m_kind) {
        case kind::doneAtOnce:
            r.done();
            return r;
        case kind::throws:
            throw std::runtime_error("boom");
        case kind::spinner:
            r.runAgain();
            return r;
        case kind::paced:
            r.runAgain();
            // Set after runAgain, which itself writes a time-out of 1 microsecond and would
            // overwrite the 200 ms.
            r.m_timeoutMicroseconds = 200000;
            return r;
        default:
            break;
        }
        char buf[4096];
        ssize_t n = ::recv(s, buf, sizeof buf, 0);
        // EAGAIN means there is just nothing to read yet, so it falls through to waitRead. An
        // orderly close (0) or another error ends the connection.
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
            r.done();
            return r;
        }
        if (n > 0) {
            ::send(s, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
            // From here on established() answers true, and the server no longer counts this
            // connection as one it may close to make room.
            m_echoed = true;
        }
        r.waitRead();
        return r;
    }
    // An echo connection counts as logged in once it has echoed something.
    bool established() const override { return m_echoed; }

private:
    kind m_kind;
    bool m_echoed = false;
};

class testServer : public microServer {
public:
    testServer(int port, int maxWait) : microServer(port, maxWait) {}
    microProtocol *createProtocol(const std::string &address, int port) override {
        // A plain string written on the server's thread, so a test may read it only after joining
        // that thread.
        m_lastPeer = address + ":" + std::to_string(port);
        // Read once per connection: a later change of m_next leaves the objects already made as
        // they are.
        kind k = m_next.load();
        if (k == kind::null) return nullptr;
        return new testProtocol(k);
    }
    std::atomic<kind> m_next{kind::echo};
    std::string m_lastPeer;
};

// A port that was free a moment ago.
int freePort() {
    socketOps::tSOCKET s = socketOps::createTCPSocketTHROW();
    socketOps::bindTHROW(s, 0, "127.0.0.1");
    std::string a;
    int port = 0;
    socketOps::localNameTHROW(s, a, port);
    ::close(s);
    return port;
}

// A server of type S on a fresh port (another process may take a port between the
// probe and the bind, so a few tries).
template <class S>
std::unique_ptr<S> makeServer(int maxWait, int &port) {
    // Up to six tries (i from 0 to 5); the sixth failure is rethrown, so a lasting error reaches
    // the test instead of looping for ever.
    for (int i = 0;; ++i) {
        port = freePort();
        try {
            return std::make_unique<S>(port, maxWait);
        } catch (const std::runtime_error &) {
            if (i == 5) throw;
        }
    }
}

struct client {
    int fd = -1;
    // From the loopback address source.
    explicit client(int port, const std::string &source = "127.0.0.1") {
        fd = socketOps::createTCPSocketTHROW();
        // Bounds each recv to 5 s, so a server that neither answers nor closes makes a test fail
        // rather than hang.
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // Binding before connecting fixes the source address the server sees. Port 0 lets the
        // system choose the port, and other 127.x addresses let one machine play several peers.
        socketOps::bindTHROW(fd, 0, source);
        socketOps::connectTHROW(fd, "127.0.0.1", port);
    }
    ~client() {
        if (fd != -1) ::close(fd);
    }
    std::string echo(const std::string &text) {
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        // TCP may deliver the answer in pieces, so reading goes on until as many bytes came back
        // as were sent. A close, error or time-out ends it early and gives a shorter text, which
        // the callers' comparisons then reject.
        std::string got;
        char buf[256];
        while (got.size() < text.size()) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    // True when the server closed the connection (within the 5 s receive time-out).
    bool closedByServer() {
        char c;
        // A byte that arrives or a time-out (EAGAIN) gives false. A reset counts as closed, since
        // a server that closes with unread data may send one instead of an orderly end.
        ssize_t n = ::recv(fd, &c, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
};

// The condition is tested before the clock, so one that already holds succeeds whatever the limit.
// Otherwise it is tried about every 5 ms.
bool waitFor(const std::function<bool()> &cond, int ms) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class MicroServer : public ::testing::Test {
protected:
    void SetUp() override {
        // The flag belongs to the whole process: left set by an earlier test, it would end the
        // next server's loop.
        setStopFlag(false);
        gLive = 0;
        gDeleted = 0;
        gSteps = 0;
    }
    void TearDown() override { setStopFlag(false); }
};

} // namespace

TEST_F(MicroServer, ProtocolOutcomes) {
    struct outcomeCase {
        const char *name;
        kind k;
        const char *logLine; // expected error line, or null
    };
    const std::vector<outcomeCase> cases = {
        {"step answers done", kind::doneAtOnce, nullptr},
        {"step throws", kind::throws, "E:[MICROSERVER] boom"},
        {"createProtocol gives null", kind::null,
         "E:[MICROSERVER] checkForNewConnections protocol object creation failure"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so SetUp does not run between them. gLive needs no reset,
        // as each case ends by checking that it is back to 0.
        gDeleted = 0;
        // Made before the server starts, so that the listening line is caught, and finished after
        // the server is gone, because finish takes the logger away.
        logCapture log;
        int port = 0;
        auto srv = makeServer<Tthread<testServer>>(1, port);
        srv->start();

        // A healthy connection that lives through the faulty one.
        client good(port);
        EXPECT_EQ(good.echo("before"), "before");

        // The echo above proves that the good connection already has its protocol object, so this
        // affects just the next one.
        srv->m_next = c.k;
        {
            client bad(port);
            EXPECT_TRUE(bad.closedByServer());
        }
        // With kind::null no object was ever made, so there is none to delete.
        int deletedBad = c.k == kind::null ? 0 : 1;
        EXPECT_TRUE(waitFor([&] { return gDeleted.load() == deletedBad; }, 5000)) << gDeleted.load();

        srv->m_next = kind::echo;
        EXPECT_EQ(good.echo("after"), "after");
        client next(port);
        EXPECT_EQ(next.echo("new"), "new") << "the server keeps listening";
        // The good connection and the new one; the faulty one has left nothing behind.
        EXPECT_EQ(gLive.load(), 2);

        srv->stop();
        srv->join();
        srv.reset();
        EXPECT_EQ(gLive.load(), 0) << "the destructor deletes every remaining protocol object";
        // For a throwing step that is 1 + 2 = 3, for a null protocol 0 + 2 = 2. A higher number
        // would mean a double deletion.
        EXPECT_EQ(gDeleted.load(), deletedBad + 2) << "each object is deleted exactly once";
        EXPECT_TRUE(good.closedByServer());

        const auto &lines = log.finish();
        EXPECT_TRUE(logCapture::contains(lines, "I:[MICROSERVER] Listening for connection on port " +
                                                    std::to_string(port)));
        if (c.logLine) {
            EXPECT_TRUE(logCapture::contains(lines, c.logLine)) << c.logLine;
        }
        if (!c.logLine) {
            // Searching backwards from position 0 can match only at the start of the line, so this
            // tests the type prefix and not an "E:" inside the text.
            for (const auto &l : lines) EXPECT_NE(l.rfind("E:", 0), 0u) << "unexpected error line " << l;
        }
    }
}

TEST_F(MicroServer, PeerAddressReachesCreateProtocol) {
    int port = 0;
    auto srv = makeServer<Tthread<testServer>>(1, port);
    srv->start();
    client c(port);
    EXPECT_EQ(c.echo("x"), "x");
    std::string local;
    int localPort = 0;
    // The client's own end of the connection is what the server sees as the peer, so its port is
    // the one expected in m_lastPeer.
    socketOps::localNameTHROW(c.fd, local, localPort);
    srv->stop();
    srv->join();
    // Read after join, when the server's thread can no longer write it.
    EXPECT_EQ(srv->m_lastPeer, "127.0.0.1:" + std::to_string(localPort));
}

TEST_F(MicroServer, StopLatency) {
    struct stopCase {
        const char *name;
        int maxWait;
        bool globalFlag;
        int boundMs; // nominal: at once for stop, about 1 s for the flag
    };
    const std::vector<stopCase> cases = {
        {"stop, maximum wait 1 s", 1, false, 500},
        {"stop, no maximum wait", -1, false, 500},
        {"global stop flag, maximum wait 1 s", 1, true, 5000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        setStopFlag(false);
        int port = 0;
        // The server is run by hand on a std::thread, not through Tthread, so that ended is set
        // the moment run returns and can be timed.
        auto srv = makeServer<testServer>(c.maxWait, port);
        std::atomic<bool> ended{false};
        std::thread t([&] {
            srv->run();
            ended = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // let it reach its wait
        auto since = Clock::now();
        if (c.globalFlag)
            setStopFlag(true);
        else
            srv->stop();
        bool inTime = waitFor([&] { return ended.load(); }, c.boundMs);
        long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
        EXPECT_TRUE(inTime) << ms << " ms";
        // Without this, join would block for ever after a failed case. If the loop has already
        // ended, the test relies on a second stop doing no harm.
        srv->stop(); // rescue a loop that missed its wake-up
        t.join();
        setStopFlag(false);
    }
}

TEST_F(MicroServer, SecondServerOnTheSamePortFails) {
    int port = 0;
    auto first = makeServer<testServer>(1, port);
    try {
        testServer second(port, 1);
        FAIL() << "a second server opened port " << port;
    } catch (const std::runtime_error &e) {
        // Nothing stands before the second port number's colon because the expected text carries
        // an empty bind address.
        EXPECT_EQ(std::string(e.what()), "Error opening port " + std::to_string(port) + " because Could not bind to :" +
                                             std::to_string(port) + " because Address already in use");
    }
}

// Counts lines, not occurrences: a line that holds the text twice counts once.
size_t countContaining(const std::vector<std::string> &lines, const std::string &text) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const std::string &l) { return l.find(text) != std::string::npos; }));
}

// A test server on its own thread, with a log capture of the run.
struct serverRun {
    // makeServer writes the chosen port through a reference while srv is being initialised. This
    // works because port is declared before srv; declared after it, its initialiser would set it
    // back to 0.
    serverRun() : srv(makeServer<Tthread<testServer>>(1, port)) { srv->start(); }
    // Stops the server; the lines it logged.
    const std::vector<std::string> &finish() {
        srv->stop();
        srv->join();
        // The server is destroyed before the log is finished, so lines from its destructor are
        // still caught.
        srv.reset();
        return log.finish();
    }
    logCapture log;
    int port = 0;
    std::unique_ptr<Tthread<testServer>> srv;
};

TEST_F(MicroServer, OneAddressGetsAtMostItsShare) {
    serverRun run;
    const int port = run.port;
    std::vector<std::unique_ptr<client>> clients;
    for (size_t i = 0; i < microServer::cMaxPerAddress; ++i) {
        clients.push_back(std::make_unique<client>(port));
        const std::string tag = std::to_string(i) + "c";
        // The echo shows that this connection has been accepted and holds its slot before the next
        // one is opened. The tags differ ("0c", "1c"), so an answer sent to the wrong client would
        // show.
        ASSERT_EQ(clients.back()->echo(tag), tag);
    }
    for (int extra = 0; extra < 30; ++extra) {
        client over(port);
        EXPECT_TRUE(over.closedByServer()) << "a connection beyond the address's share stays open";
    }
    client other(port, "127.0.0.2");
    EXPECT_EQ(other.echo("another address"), "another address");
    EXPECT_EQ(clients.front()->echo("still"), "still");
    clients.pop_back(); // the address may have another once the server sees the close
    bool again = false;
    for (int i = 0; i < 100 && !again; ++i) {
        // An attempt made before the server notices the close is refused like the others, so this
        // tries up to 100 times with 20 ms between.
        client c(port);
        again = c.echo("again") == "again";
        if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(again);
    const auto &lines = run.finish();
    const std::string refusal = "[MICROSERVER] Connection from 127.0.0.1 to port " + std::to_string(port) +
                                " refused: 8 connections from it are open";
    // At least 30 connections were refused above, but 20 get a line of their own; the rest are
    // covered by the single summary line checked next.
    EXPECT_EQ(countContaining(lines, refusal), 20u) << "refusals are limited per address";
    EXPECT_EQ(countContaining(lines, "more refused or closed connections from 127.0.0.1 within a minute"), 1u);
}

TEST_F(MicroServer, FullSlotsMakeRoomFromTheBiggestHolder) {
    // Every slot taken by peers of 16 addresses, 4 each, that never complete a login.
    serverRun run;
    const int port = run.port;
    const size_t perSource = 4;
    auto sourceOf = [&](size_t i) { return "127.0.1." + std::to_string(1 + i / perSource); };
    std::vector<std::unique_ptr<client>> idle;
    // One at a time, so that no connect waits for a full accept queue.
    for (size_t i = 0; i < microServer::cMaxConnections; ++i) {
        idle.push_back(std::make_unique<client>(port, sourceOf(i)));
        // Waiting for each protocol object also fixes the order of arrival: a lower index in idle
        // has waited longer, which the expected victims below depend on.
        ASSERT_TRUE(waitFor([i] { return gLive.load() == static_cast<int>(i + 1); }, 5000));
    }
    struct newcomer {
        const char *what;
        std::string source;
        int closes; // the idle peer closed for it; -1: the newcomer is refused
    };
    const std::vector<newcomer> steps = {
        {"from an address that holds as many as any", "127.0.1.1", -1},
        {"from a new address: the longest waiting of the biggest holders", "127.0.2.1", 0},
        {"from the address that gave one up: it now holds fewer", "127.0.1.1", 4},
        {"now it holds as many as any again", "127.0.1.1", -1},
        {"it is a biggest holder again, with the longest waiting", "127.0.1.2", 1},
    };
    std::vector<std::unique_ptr<client>> late;
    for (const auto &n : steps) {
        SCOPED_TRACE(n.what);
        auto c = std::make_unique<client>(port, n.source);
        if (n.closes < 0) {
            EXPECT_TRUE(c->closedByServer());
            continue;
        }
        EXPECT_EQ(c->echo("let in"), "let in");
        EXPECT_TRUE(idle[static_cast<size_t>(n.closes)]->closedByServer());
        // The slot stays in the vector as null, so the indices of the later steps still fit and
        // the loops below can skip it.
        idle[static_cast<size_t>(n.closes)].reset();
        // Kept open, because a let-in client that went out of scope would free its slot and the
        // table would no longer be full.
        late.push_back(std::move(c));
    }
    // 61 idle connections and 3 late ones make 64: each newcomer let in replaced exactly one.
    EXPECT_EQ(gLive.load(), static_cast<int>(microServer::cMaxConnections));

    // Once every connection has logged in, a newcomer is closed instead, and that is
    // logged once.
    for (auto &i : idle) {
        if (!i) continue;
        // An echo makes a connection established. Those in late have already had theirs, so after
        // this loop none may be closed for a newcomer.
        ASSERT_EQ(i->echo("x"), "x");
    }
    for (int extra = 0; extra < 2; ++extra) {
        client over(port, "127.0.4.1");
        EXPECT_TRUE(over.closedByServer()) << "no connection may be closed for it";
    }
    for (auto &i : idle) {
        if (!i) continue;
        EXPECT_EQ(i->echo("kept"), "kept");
    }
    const auto &lines = run.finish();
    const std::string p = " to port " + std::to_string(port);
    EXPECT_EQ(countContaining(lines, "[MICROSERVER] Connection limit of 64 reached on port"), 1u);
    EXPECT_EQ(countContaining(lines, "W:[MICROSERVER] Connection from 127.0.1.1" + p +
                                         " refused: all 64 connections are taken, 4 of them from it"),
              2u);
    const std::string closed = " closed to make room: it had not completed its login or request";
    EXPECT_EQ(countContaining(lines, "W:[MICROSERVER] Connection from 127.0.1.1" + p + closed), 2u);
    EXPECT_EQ(countContaining(lines, "W:[MICROSERVER] Connection from 127.0.1.2" + p + closed), 1u);
}

// The wait follows the largest time-out a connection asks for, capped by the maximum.
TEST_F(MicroServer, WaitFollowsTheRequestedTimeOut) {
    struct paceCase {
        const char *name;
        kind k;
        int minSteps; // in one second
        int maxSteps;
    };
    // A 200 ms pause gives about 5 steps in a second, and an idle reader is stepped about once per
    // maximum wait of 1 s. The bounds are wide so that a slow machine passes.
    const std::vector<paceCase> cases = {
        {"run again at once", kind::spinner, 50, 1 << 30},
        {"pause of 200 ms", kind::paced, 2, 15},
        {"waiting to read, idle", kind::echo, 0, 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int port = 0;
        auto srv = makeServer<Tthread<testServer>>(1, port);
        srv->m_next = c.k;
        srv->start();
        client cl(port);
        ASSERT_TRUE(waitFor([] { return gLive.load() == 1; }, 5000));
        // Cleared once the connection exists, so the steps counted belong to the measured second,
        // apart from one that may be under way.
        gSteps = 0;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Read before stop, so that waking the server up cannot add to the count.
        int steps = gSteps.load();
        srv->stop();
        srv->join();
        srv.reset();
        EXPECT_GE(steps, c.minSteps);
        EXPECT_LE(steps, c.maxSteps);
    }
}

// One object goes through all setters in turn, so each must also clear what the one before it
// left.
TEST(StepResult, Setters) {
    stepResult r;
    // Non-zero values show that waitRead resets both time-outs.
    r.m_timeoutSeconds = 9;
    r.m_timeoutMicroseconds = 9;
    r.waitRead();
    EXPECT_TRUE(r.m_waitRead && !r.m_waitWrite && !r.m_done && r.m_timeoutSeconds == 0 && r.m_timeoutMicroseconds == 0);
    r.waitWrite();
    EXPECT_TRUE(!r.m_waitRead && r.m_waitWrite && !r.m_done);
    r.done();
    EXPECT_TRUE(!r.m_waitRead && !r.m_waitWrite && r.m_done);
    r.runAgain();
    // The time-out is 1 microsecond and not 0, which sets "run again" apart from a cleared result
    // that asks for no time-out.
    EXPECT_TRUE(!r.m_waitRead && !r.m_waitWrite && !r.m_done && r.m_timeoutSeconds == 0 && r.m_timeoutMicroseconds == 1);
    r.clear();
    EXPECT_TRUE(!r.m_waitRead && !r.m_waitWrite && !r.m_done && r.m_timeoutMicroseconds == 0);
}
