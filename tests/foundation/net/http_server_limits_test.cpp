// The HTTP server against hostile peers: pipelining floods, peers that never read,
// one address taking every slot, slow peers of many addresses, slow request heads,
// bodies beyond the limit, and HTTP/1.0 keep-alive.
// Memory is read from /proc; deadlines are shortened through the options.
#include "foundation/net/http_server.h"
#include "support/temp_files.h"
#include "http_server_test_support.h"
#include "tests/foundation/net/log_capture.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

namespace {

using testSupport::TempDir;
using testSupport::readFile;
using testSupport::writeFile;

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer keeps freed memory in quarantine, so resident memory says nothing there.
constexpr bool kMemoryMeasurable = false;
#else
constexpr bool kMemoryMeasurable = true;
#endif

long residentKiB() {
    std::ifstream f("/proc/self/statm");
    long pages = 0, resident = 0;
    f >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Samples resident memory until stopped; the highest value seen.
class memoryWatch {
public:
    memoryWatch() : m_thread([this] {
        while (!m_stop) {
            m_peak = std::max(m_peak.load(), residentKiB());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }) {}
    ~memoryWatch() { stop(); }
    long stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        return std::max(m_peak.load(), residentKiB());
    }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_peak{0};
    std::thread m_thread;
};

std::string okReply(const std::string &type, const std::string &body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

socketOps::tSOCKET connectFrom(const std::string &source, const socketOps::endpoint &to) {
    socketOps::tSOCKET s = socketOps::createTCPSocketTHROW();
    socketOps::bindTHROW(s, socketOps::endpoint(source, 0));
    socketOps::connectTHROW(s, to);
    return s;
}

// Whether the peer has closed s (EOF or reset) within waitMs; what was still buffered
// is read and counted into got.
bool closedWithin(socketOps::tSOCKET s, int waitMs, size_t *got = nullptr) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0) return false;
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, left) <= 0) return false;
        char buf[65536];
        const ssize_t n = ::recv(s, buf, sizeof(buf), 0);
        if (n <= 0) return true;
        if (got) *got += static_cast<size_t>(n);
    }
}

size_t countLines(const std::vector<std::string> &lines, const std::string &text) {
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.find(text) != std::string::npos; }));
}

struct server {
    explicit server(const httpServer_Options &o = httpServer_Options())
        : runner(new httpServer_Runner(o)), listener(runner->createListener(socketOps::endpoint("127.0.0.1", 0), {}, {})),
          at(listener->localEndpoint()) {}
    ~server() {
        delete runner;
    }
    httpServer_Runner *runner;
    refPtr<httpServer_ListenerMachine> listener;
    socketOps::endpoint at;
};

// ---------------------------------------------------------------------------------
// Pipelining

// One client sending a run of pipelined requests as fast as the server takes them
// while reading every reply; the replies read.
size_t pipelineClient(const socketOps::endpoint &at, const std::string &source, const std::string &batch,
                      size_t batches) {
    socketOps::tSOCKET s = connectFrom(source, at);
    socketOps::setNonblockTHROW(s, true);
    size_t sentBatches = 0, offset = 0, received = 0;
    bool shut = false;
    for (;;) {
        pollfd p{s, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
        if (::poll(&p, 1, 20000) <= 0) break; // the server stalled: the caller's count tells
        if (p.revents & POLLIN) {
            char buf[65536];
            const ssize_t n = ::recv(s, buf, sizeof(buf), 0);
            if (n == 0) break;
            if (n > 0) received += static_cast<size_t>(n);
            if (n < 0 && errno != EAGAIN) break;
        }
        if (!shut && (p.revents & POLLOUT)) {
            const ssize_t n = ::send(s, batch.data() + offset, batch.size() - offset, MSG_NOSIGNAL);
            if (n > 0) offset += static_cast<size_t>(n);
            if (offset == batch.size()) {
                offset = 0;
                if (++sentBatches == batches) {
                    ::shutdown(s, SHUT_WR); // the server answers what it has, then closes
                    shut = true;
                }
            }
        }
    }
    ::close(s);
    return received;
}

TEST(HttpServerLimits, PipeliningFloodKeepsMemoryFlat) {
    server srv;
    srv.listener->registerText("/t", "text/plain", "ok");
    // Requests with a 2 KB header, so that the flood is large in bytes while the
    // server's work stays small.
    const std::string request = "GET /t HTTP/1.1\r\nX-Pad: " + std::string(2000, 'p') + "\r\n\r\n";
    std::string batch;
    for (int i = 0; i < 100; ++i) batch += request;
    const size_t batches = 50; // 5,000 requests, 10 MB per client
    const int clients = 4;

    const long before = residentKiB();
    memoryWatch watch;
    std::vector<size_t> received(clients);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            received[c] = pipelineClient(srv.at, "127.0.2." + std::to_string(c + 1), batch, batches);
        });
    for (auto &t : threads) t.join();
    const long peak = watch.stop();

    // Every request was answered, in order, on its one connection.
    const size_t replySize = okReply("text/plain", "ok").size();
    for (int c = 0; c < clients; ++c) EXPECT_EQ(received[c], replySize * 100 * batches) << "client " << c;
    if (kMemoryMeasurable) {
        EXPECT_LT(peak - before, 16 * 1024) << "resident memory grew";
    }
}

TEST(HttpServerLimits, PipelinedRequestsAreServedFromTheBufferWithoutReceiving) {
    // Many requests in one write: each is parsed where it stands, and the buffer never
    // holds much more than the bound beyond what has been consumed.
    httpTest::directConnection d;
    d.listener.registerText("/t", "text/plain", "ok");
    std::string many;
    for (int i = 0; i < 3000; ++i) many += "GET /t HTTP/1.1\r\n\r\n";
    std::thread reader([&] {
        size_t got = 0;
        while (got < 3000 * okReply("text/plain", "ok").size()) {
            const std::string r = httpTest::readAvailable(d.peer, 5000);
            if (r.empty()) break;
            got += r.size();
        }
        EXPECT_EQ(got, 3000 * okReply("text/plain", "ok").size());
    });
    httpTest::sendAll(d.peer, many);
    size_t largest = 0;
    for (int i = 0; i < 200000 && !d.finished; ++i) {
        trigger t = d.conn->timeSlice();
        largest = std::max(largest, d.conn->m_readBuffer.size());
        if (t.done) break;
        if (!t.runAgain && waitForSockets(t.readSockets, t.writeSockets, 50) <= 0) break;
    }
    reader.join();
    EXPECT_LE(largest, httpServer_limits::maxUnconsumedBytes + 32768);
}

// ---------------------------------------------------------------------------------
// Replies to peers that do not read

TEST(HttpServerLimits, PeersThatDoNotReadAreClosedAfterTheSendDeadline) {
    TempDir dir;
    std::string big(20 * 1024 * 1024, 'b');
    writeFile(dir.path() + "/big.bin", big);
    big = std::string();
    httpServer_Options o;
    o.sendTimeout = 300;
    logCapture log;
    server srv(o);
    srv.listener->registerFile("/big", "application/octet-stream", uniString::utf8(dir.path() + "/big.bin"));

    // Several peers ask for a large file and read nothing: the file is not held in
    // memory for each of them, and each is closed once its deadline has passed.
    const long before = residentKiB();
    memoryWatch watch;
    std::vector<socketOps::tSOCKET> peers;
    for (int i = 0; i < 8; ++i) {
        socketOps::tSOCKET s = connectFrom("127.0.3.1", srv.at);
        httpTest::sendAll(s, "GET /big HTTP/1.1\r\n\r\n");
        peers.push_back(s);
    }
    // Well past the deadline (the reply is kept alive, so only the deadline closes it).
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (socketOps::tSOCKET s : peers) {
        size_t got = 0;
        EXPECT_TRUE(closedWithin(s, 10000, &got));
        EXPECT_LT(got, 20u * 1024 * 1024) << "the whole file went out";
        ::close(s);
    }
    const long peak = watch.stop();
    if (kMemoryMeasurable) {
        EXPECT_LT(peak - before, 16 * 1024) << "resident memory grew";
    }

    // A reader gets the whole file, streamed in pieces.
    socketOps::tSOCKET s = connectFrom("127.0.3.2", srv.at);
    httpTest::sendAll(s, "GET /big HTTP/1.1\r\nConnection: close\r\n\r\n");
    size_t got = 0;
    EXPECT_TRUE(closedWithin(s, 20000, &got));
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 20971520\r\n\r\n";
    EXPECT_EQ(got, head.size() + 20u * 1024 * 1024);
    ::close(s);
    delete srv.runner;
    srv.runner = nullptr;
    const std::vector<std::string> &lines = log.finish();
    EXPECT_EQ(countLines(lines, "No reply bytes taken for 300 ms"), peers.size()) << "logged once per connection";
}

// ---------------------------------------------------------------------------------
// Connections per address, and the request head deadline

TEST(HttpServerLimits, OneAddressCannotTakeEverySlot) {
    logCapture log;
    server srv;
    srv.listener->registerText("/", "text/plain", "served");
    const size_t cap = httpServer_limits::maxConnectionsPerAddress;
    std::vector<socketOps::tSOCKET> held;
    for (size_t i = 0; i < cap; ++i) {
        held.push_back(connectFrom("127.0.4.1", srv.at));
        httpTest::sendAll(held.back(), "GET");
    }
    // The next ones from that address are closed at once, without a reply.
    for (int i = 0; i < 2; ++i) {
        socketOps::tSOCKET extra = connectFrom("127.0.4.1", srv.at);
        httpTest::sendAll(extra, "GET / HTTP/1.0\r\n\r\n");
        bool eof = false;
        EXPECT_EQ(httpTest::readAvailable(extra, 5000, &eof), "");
        EXPECT_TRUE(eof);
        ::close(extra);
    }
    // Another address is served meanwhile.
    socketOps::tSOCKET other = connectFrom("127.0.4.2", srv.at);
    httpTest::sendAll(other, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(httpTest::readAvailable(other, 5000), okReply("text/plain", "served"));
    ::close(other);
    // Once one of the first address's connections has gone, it may open another.
    ::close(held.back());
    held.pop_back();
    std::string got;
    for (int i = 0; i < 100 && got.empty(); ++i) {
        socketOps::tSOCKET again = connectFrom("127.0.4.1", srv.at);
        httpTest::sendAll(again, "GET / HTTP/1.0\r\n\r\n");
        got = httpTest::readAvailable(again, 5000);
        ::close(again);
        if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(got, okReply("text/plain", "served"));
    for (auto s : held) ::close(s);
    delete srv.runner;
    srv.runner = nullptr;
    const std::vector<std::string> &lines = log.finish();
    EXPECT_EQ(countLines(lines, "connections from 127.0.4.1 open; further ones are closed"), 1u);
}

TEST(HttpServerLimits, RequestHeadMustArriveInTime) {
    httpServer_Options o;
    o.headTimeout = 300;
    o.requestTimeout = 30000;
    server srv(o);
    srv.listener->registerText("/", "text/plain", "served");

    // A head that trickles in a byte at a time is cut off at the head deadline,
    // however steadily the bytes come.
    socketOps::tSOCKET drip = connectFrom("127.0.5.1", srv.at);
    const std::string head = "GET / HTTP/1.1\r\nX-Slow: " + std::string(200, 's') + "\r\n\r\n";
    bool closed = false;
    for (size_t i = 0; i < head.size() && !closed; ++i) {
        if (::send(drip, head.data() + i, 1, MSG_NOSIGNAL) != 1) break;
        closed = closedWithin(drip, 20);
    }
    EXPECT_TRUE(closed || closedWithin(drip, 5000)) << "the slow head was not cut off";
    ::close(drip);

    // Once the head is in, the body may take longer than the head deadline.
    socketOps::tSOCKET slowBody = connectFrom("127.0.5.1", srv.at);
    httpTest::sendAll(slowBody, "POST / HTTP/1.1\r\nContent-Length: 5\r\nConnection: close\r\n\r\nab");
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    httpTest::sendAll(slowBody, "cde");
    EXPECT_EQ(httpTest::readAvailable(slowBody, 5000), okReply("text/plain", "served"));
    ::close(slowBody);
}

// ---------------------------------------------------------------------------------
// HTTP/1.0 keep-alive

int run(const std::string &cmd) {
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(HttpServerLimits, Http10KeepAliveIsAnnouncedAndTheConnectionReused) {
    server srv;
    srv.listener->registerText("/text", "text/plain", "hello world");
    TempDir dir;
    const std::string url = "http://127.0.0.1:" + std::to_string(srv.at.m_port) + "/text";
    // Bounded by --max-time: a client waiting for a close that never comes fails.
    ASSERT_EQ(run("curl -s -v --max-time 10 --http1.0 -H 'Connection: keep-alive' -D '" + dir.path() + "/hdr' '" + url +
                  "' '" + url + "' -o '" + dir.path() + "/a' -o '" + dir.path() + "/b' 2>'" + dir.path() + "/log'"),
              0)
        << readFile(dir.path() + "/log");
    EXPECT_EQ(readFile(dir.path() + "/a"), "hello world");
    EXPECT_EQ(readFile(dir.path() + "/b"), "hello world");
    EXPECT_NE(readFile(dir.path() + "/log").find("Re-using existing connection"), std::string::npos)
        << readFile(dir.path() + "/log");
    const std::string one = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\nConnection: keep-alive\r\n\r\n";
    EXPECT_EQ(readFile(dir.path() + "/hdr"), one + one);
}

// ---------------------------------------------------------------------------------
// Large bodies

// Answers with the size of the body it got.
bool bodySize(refPtr<httpServer_RequestEntry> e) {
    const std::string text = std::to_string(e->m_body.size());
    e->m_response = okReply("text/plain", text);
    return true;
}

TEST(HttpServerLimits, ABodyBeyondTheLimitIsAnswered413) {
    server srv;
    srv.listener->registerPollHandler("/upload", &bodySize, 0);
    TempDir dir;
    const std::string big = dir.path() + "/big", limit = dir.path() + "/limit";
    writeFile(big, std::string(4300000, 'b'));
    writeFile(limit, std::string(httpServer_limits::maxBodySize, 'l'));
    const std::string url = "'http://127.0.0.1:" + std::to_string(srv.at.m_port) + "/upload'";
    struct row {
        const char *what;
        std::string args;
        std::string code, body;
    };
    const std::string refused = "<html><head><title>Payload Too Large</title></head><body>Payload Too Large</body></html>";
    const std::vector<row> rows = {
        {"announced, waiting for 100-continue", "--data-binary @" + big, "413", refused},
        {"sent at once", "-H 'Expect:' --data-binary @" + big, "413", refused},
        {"chunked", "-H 'Expect:' -H 'Transfer-Encoding: chunked' --data-binary @" + big, "413", refused},
        {"exactly the limit", "-H 'Expect:' --data-binary @" + limit, "200", std::to_string(httpServer_limits::maxBodySize)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string out = dir.path() + "/out", code = dir.path() + "/code";
        // Bounded by --max-time; curl fails when it sees a reset instead of the reply.
        EXPECT_EQ(run("curl -s -S --max-time 20 " + r.args + " -o '" + out + "' -w '%{http_code}' " + url + " >'" +
                      code + "' 2>'" + dir.path() + "/err'"),
                  0)
            << readFile(dir.path() + "/err");
        EXPECT_EQ(readFile(code), r.code);
        EXPECT_EQ(readFile(out), r.body);
    }
}

// ---------------------------------------------------------------------------------
// Every slot taken

// Peers that open connections and send their request a byte now and then, from the
// given addresses, opening a new connection whenever one is closed; until stopped.
class slowPeers {
public:
    slowPeers(const socketOps::endpoint &at, const std::vector<std::string> &sources, size_t perSource) {
        for (const std::string &source : sources)
            for (size_t i = 0; i < perSource; ++i) m_threads.emplace_back([this, at, source] { run(at, source); });
    }
    ~slowPeers() {
        m_stop = true;
        for (auto &t : m_threads) t.join();
    }
    int reconnects() const { return m_reconnects; }

private:
    void run(const socketOps::endpoint &at, const std::string &source) {
        const std::string head = "POST /api HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100, 's');
        while (!m_stop) {
            socketOps::tSOCKET s = connectFrom(source, at);
            for (size_t i = 0; i < head.size() && !m_stop; ++i) {
                if (::send(s, head.data() + i, 1, MSG_NOSIGNAL) != 1) break;
                if (closedWithin(s, 300)) break;
            }
            ::close(s);
            ++m_reconnects;
        }
    }
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_reconnects{0};
    std::vector<std::thread> m_threads;
};

// Slow peers of eight addresses, twice as many as there are slots, keep reconnecting:
// the operator is served at once, and also when its own request trickles in.
TEST(HttpServerLimits, SlowPeersOfManyAddressesCannotLockOutTheOperator) {
    logCapture log;
    server srv;
    srv.listener->registerText("/status", "text/plain", "fine");
    std::vector<std::string> sources;
    for (int a = 2; a <= 9; ++a) sources.push_back("127.0.0." + std::to_string(a));
    {
        // Twice as many as there are slots.
        slowPeers flood(srv.at, sources, httpServer_limits::maxConnectionsPerAddress);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (int i = 0; i < 10; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            socketOps::tSOCKET s = connectFrom("127.0.0.1", srv.at);
            httpTest::sendAll(s, "GET /status HTTP/1.0\r\n\r\n");
            EXPECT_EQ(httpTest::readAvailable(s, 5000), okReply("text/plain", "fine")) << i;
            ::close(s);
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << i;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Nor when its request takes seconds: the slow peers' addresses hold more
        // slots than the operator's, so they make the room.
        const auto t0 = std::chrono::steady_clock::now();
        socketOps::tSOCKET s = connectFrom("127.0.0.1", srv.at);
        const std::string request = "GET /status HTTP/1.0\r\n\r\n";
        for (char ch : request) {
            httpTest::sendAll(s, std::string(1, ch));
            std::this_thread::sleep_for(std::chrono::milliseconds(2500 / request.size()));
        }
        EXPECT_EQ(httpTest::readAvailable(s, 5000), okReply("text/plain", "fine")) << "the slow request";
        ::close(s);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
        EXPECT_GT(flood.reconnects(), 0) << "no slow peer was closed to make room";
    }
    delete srv.runner;
    srv.runner = nullptr;
    const std::vector<std::string> &lines = log.finish();
    EXPECT_LE(countLines(lines, "to make room: its request was not complete"), 8u * 21u) << "limited per address";
}

} // namespace
