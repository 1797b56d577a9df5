/*
 * Drives the runner, the blocking request calls and the plain GET helper over real sockets on
 * 127.0.0.1. A typical test starts a scripted peer, takes its port, sends requests there and
 * compares the result with the bytes the peer was given, while the peer's record of requests and
 * connections shows the other end. A test that creates or adds a connection itself also removes it
 * before the runner is destroyed. The idle test reads the runner thread's figures from /proc, so
 * it depends on Linux.
 */
#include "foundation/net/http_client_runner.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <random>
#include <thread>
#include <stdexcept>
#include <string>

#include "http_client_peers_test.h"

using namespace httpClientTest;

TEST(HttpClientRunner, WaitBacksOffWhileIdleAndDropsBackOnActivity) {
    httpClient_RunnerWaits w;
    EXPECT_EQ(w.maximumWait, 1000u);
    EXPECT_EQ(w.initialWait, 100u);
    EXPECT_EQ(w.waitStep, 100u);
    uint32_t wait = w.initialWait;
    std::vector<uint32_t> seen;
    // From 100, nine idle passes of 100 each reach the maximum of 1000, and the tenth and eleventh
    // stay there.
    for (int i = 0; i < 11; ++i) {
        wait = httpClient_Runner::nextWait(wait, true, w);
        seen.push_back(wait);
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{200, 300, 400, 500, 600, 700, 800, 900, 1000, 1000, 1000}));
    // Activity returns the wait to the initial 100 in one go, whatever it had grown to, and not
    // step by step.
    EXPECT_EQ(httpClient_Runner::nextWait(1000, false, w), 100u);
    EXPECT_EQ(httpClient_Runner::nextWait(300, false, w), 100u);
    // A step that would pass the maximum stops at it.
    EXPECT_EQ(httpClient_Runner::nextWait(950, true, w), 1000u);
}

TEST(HttpClientRunner, RemovingAConnectionItDoesNotHoldThrows) {
    httpClient_Runner runner;
    refPtr<httpClient_ConnectionMachine> stranger(new httpClient_ConnectionMachine(httpClient_Address("127.0.0.1", 8123)));
    // The text holds the method's whole signature and then the address as host:port. It is
    // compared in full, so it has to be kept in step with the declaration.
    const std::string expected =
        "void httpClient_Runner::removeConnection(refPtr<refCountedTimeSlicer<httpClient_Connection, trigger> >)"
        " Connection for 127.0.0.1:8123 does not exist";
    try {
        runner.removeConnection(stranger);
        FAIL();
    } catch (const std::logic_error &e) {
        EXPECT_EQ(e.what(), expected);
    }

    // The runner holds a connection it created, so the first removal succeeds and the second one
    // throws. The local reference keeps the object alive in between, which is why its socket can
    // still be asked for.
    refPtr<httpClient_ConnectionMachine> mine = runner.createConnection(httpClient_Address("127.0.0.1", 8124));
    runner.removeConnection(mine);
    EXPECT_EQ(mine->socket(), -1); // closed on the way out
    EXPECT_THROW(runner.removeConnection(mine), std::logic_error);
}

TEST(HttpClientRunner, AddedConnectionIsDrivenFromTheNextPass) {
    // With false the peer keeps the connection open after an answer, so the second request can go
    // over the same socket. The count of one connection below depends on it.
    scriptedPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", false);
    httpClient_Runner runner;
    // Made outside the runner: nothing drives this connection until addConnection hands it over.
    refPtr<httpClient_ConnectionMachine> c(new httpClient_ConnectionMachine(httpClient_Address("127.0.0.1", peer.port())));
    runner.addConnection(c);
    refPtr<httpClient_Request> q(new httpClient_Request("127.0.0.1", peer.port(), "/"));
    std::string body;
    q->waitForResponse(c, body);
    EXPECT_EQ(body, "abc");
    // The same request again on the kept-alive connection.
    q->waitForResponse(c, body);
    EXPECT_EQ(body, "abc");
    EXPECT_EQ(peer.connections(), 1);
    runner.removeConnection(c);
}

namespace {

// Each numeric entry of /proc/self/task is the id of one live thread; the test for a leading dot
// skips "." and "..". A new thread is found by comparing two of these sets.
std::set<int> threadIds() {
    std::set<int> ids;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') ids.insert(atoi(e->d_name));
        closedir(d);
    }
    return ids;
}

// CPU nanoseconds and voluntary context switches (sleeps that ended) of one thread.
struct threadUse {
    long long cpuNs = 0;
    long long wakeUps = 0;
};

// Figures are running totals, so a caller takes two samples and subtracts. If the thread has
// ended, the files do not open and both fields stay 0.
threadUse useOf(int tid) {
    threadUse u;
    std::ifstream sched("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    // The first number in schedstat is the time spent on the CPU, so a single extraction is
    // enough.
    sched >> u.cpuNs;
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    // The match must be at the start of the line, which leaves out the "nonvoluntary" counter. The
    // label is 24 characters long, so the number is parsed from just behind it.
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) u.wakeUps = atoll(line.c_str() + 24);
    return u;
}

// A recorder whose request goes on until it is told to stop.
struct abortable : recorder {
    std::atomic<bool> abort{false};
    // The same argument also goes to the recorder's callbacks, which cast it to recorder. It
    // therefore has to be passed as a recorder pointer, and is cast back to that type first and
    // only then down to abortable.
    static bool keepGoing(refPtr<httpClient_Request>, void *self) {
        return !static_cast<abortable *>(static_cast<recorder *>(self))->abort.load();
    }
};

} // namespace

TEST(HttpClientRunner, IdleRunnerSleepsUntilARequestIsQueued) {
    // One peer per connection: a peer serves one connection at a time.
    scriptedPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false);
    scriptedPeer peer2("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false);
    // Taken after both peers have started their threads and before the runner exists, so that the
    // only new id afterwards belongs to the runner.
    const std::set<int> before = threadIds();
    httpClient_Runner runner;
    int tid = 0;
    for (int id : threadIds())
        if (!before.count(id)) tid = id;
    ASSERT_NE(tid, 0);

    // One connection kept alive after an exchange, one never used.
    refPtr<httpClient_ConnectionMachine> used = runner.createConnection(httpClient_Address("127.0.0.1", peer.port()));
    refPtr<httpClient_ConnectionMachine> unused = runner.createConnection(httpClient_Address("127.0.0.1", peer2.port()));
    refPtr<httpClient_Request> q(new httpClient_Request("127.0.0.1", peer.port(), "/"));
    refPtr<httpClient_Request> q2(new httpClient_Request("127.0.0.1", peer2.port(), "/"));
    std::string body;
    q->waitForResponse(used, body);
    ASSERT_EQ(body, "ok");

    // Gives the runner time to finish the exchange and settle before the first sample.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const threadUse u0 = useOf(tid);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const threadUse u1 = useOf(tid);
    // A loop that woke every 100 ms would show about ten wake-ups here. The CPU limit of 5,000,000
    // ns is 5 ms, or 0.5 % of the second.
    EXPECT_LT(u1.wakeUps - u0.wakeUps, 5) << "wake-ups of the idle runner in one second";
    EXPECT_LT(u1.cpuNs - u0.cpuNs, 5000000) << "CPU of the idle runner in one second, ns";

    // The queueing wakes it: both connections serve at once.
    auto t0 = std::chrono::steady_clock::now();
    // Emptied so that the "ok" of the earlier exchange cannot pass for this one.
    body.clear();
    q2->waitForResponse(unused, body);
    EXPECT_EQ(body, "ok");
    body.clear();
    q->waitForResponse(used, body);
    EXPECT_EQ(body, "ok");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    runner.removeConnection(used);
    runner.removeConnection(unused);
}

TEST(HttpClientRunner, TimeOutOfAWaitingRequestEndsTheSleep) {
    // A peer that accepts and never answers: the runner has only the socket and the
    // request's deadline to wake it.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0 from the initialisation, so the system picks a free one and getsockname
    // reads it back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // The system completes the handshake for a listening socket without any call to accept. The
    // connect therefore succeeds and the request is left waiting for an answer, which gives
    // "Timeout" and not "Connect timeout".
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
    const int port = ntohs(a.sin_port);

    httpClient_Runner runner;
    refPtr<httpClient_ConnectionMachine> c = runner.createConnection(httpClient_Address("127.0.0.1", port));
    recorder r;
    refPtr<httpClient_Request> q(new httpClient_Request("127.0.0.1", port, "/"));
    q->timeoutMs = 200;
    // Read before the queueing, so the measured time covers the whole 200 ms limit and the lower
    // bound has to hold.
    auto t0 = std::chrono::steady_clock::now();
    c->queueRequest(q, recorder::onResponse, recorder::onError, recorder::onProgress, &r);
    ASSERT_TRUE(r.wait(10000));
    const long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_EQ(r.error(), "Timeout");
    EXPECT_GE(ms, 200);
    EXPECT_LT(ms, 2000);

    // A continue callback of the caller's own is asked while the request waits, so an
    // abort ends it long before its 30 s time-out.
    abortable r2;
    refPtr<httpClient_Request> q2(new httpClient_Request("127.0.0.1", port, "/"));
    c->queueRequest(q2, recorder::onResponse, recorder::onError, recorder::onProgress, abortable::keepGoing,
                    static_cast<recorder *>(&r2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A wait of 0 ms only looks at the flag: after 100 ms the request is still pending.
    EXPECT_FALSE(r2.wait(0));
    r2.abort = true;
    ASSERT_TRUE(r2.wait(2000));
    EXPECT_EQ(r2.error(), "User abort");
    runner.removeConnection(c);
    ::close(listener);
}

TEST(HttpClientSync, ExecuteFormsGiveTheResponse) {
    // The peer serves one connection until it ends. Closing after each answer frees it for the
    // connection of the next call.
    scriptedPeer peer("HTTP/1.1 201 Created\r\nX-Kind: test\r\nContent-Length: 4\r\n\r\nmade", true);
    refPtr<httpClient_Request> q(new httpClient_Request("127.0.0.1", peer.port(), "PUT", "/thing"));
    q->body = "data";

    refPtr<httpClient_RequestResponseEntry> e;
    q->execute(e);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, httpClient_RequestResponseEntry::kindResponse);
    EXPECT_EQ(e->status, 201);
    EXPECT_EQ(e->text, "Created");

    std::string version, body;
    int status = 0;
    httpClient_HeaderMap headers;
    q->execute(version, status, headers, body);
    EXPECT_EQ(version, "HTTP/1.1");
    EXPECT_EQ(status, 201);
    EXPECT_EQ(headers["X-Kind"], "test");
    EXPECT_EQ(body, "made");

    // Reset so that values left by the previous form cannot satisfy the checks.
    status = 0;
    body.clear();
    q->execute(status, body);
    EXPECT_EQ(status, 201);
    EXPECT_EQ(body, "made");

    httpClient_Runner runner;
    body.clear();
    q->executeOn(runner, body);
    EXPECT_EQ(body, "made");

    // Every synchronous exchange made its own connection.
    EXPECT_EQ(peer.connections(), 4);
    // The peer stores header block and body together, so the last four bytes are the request's
    // body.
    for (const std::string &r : peer.requests()) EXPECT_EQ(r.substr(r.size() - 4), "data");
}

TEST(HttpClientSync, GivenUpRequestThrowsItsLastError) {
    int port;
    {
        // The peer lives only in this block. Its destructor closes the listener, which leaves a
        // port number that refuses connections.
        scriptedPeer gone("", true);
        port = gone.port();
    }
    refPtr<httpClient_Request> q(new httpClient_Request("127.0.0.1", port, "/"));
    // Both attempts are refused, and the caller sees one exception with the text of the last
    // failure.
    q->maximumAttempts = 2;
    try {
        std::string body;
        q->execute(body);
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Connection refused");
    }

    // A request that no refPtr holds would be deleted by the connection.
    httpClient_Request onStack("127.0.0.1", port, "/");
    std::string body;
    EXPECT_THROW(onStack.execute(body), std::logic_error);
}

TEST(HttpClientGet, UrlTextGivesHostPortAndTarget) {
    scriptedPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true);
    const std::string base = "http://127.0.0.1:" + std::to_string(peer.port());
    // The target is what must stand in the request line: an empty path becomes "/", and the
    // fragment is not sent.
    const struct {
        std::string url;
        const char *target;
    } cases[] = {
        {base, "/"},
        {base + "/a/b", "/a/b"},
        {base + "/a%20b/c.txt", "/a%20b/c.txt"}, // escaped once, not twice
        {base + "/s?x=1&y=a%20b", "/s?x=1&y=a%20b"},
        {base + "/f#part", "/f"},
    };
    size_t seen = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        int status = 0;
        std::string body;
        httpClient_get(c.url, status, body);
        EXPECT_EQ(status, 200);
        EXPECT_EQ(body, "ok");
        std::vector<std::string> got = peer.requests();
        // The peer's list grows over the whole loop, so each case must add exactly one request.
        ASSERT_EQ(got.size(), ++seen);
        EXPECT_EQ(got.back().substr(0, got.back().find("\r\n")), std::string("GET ") + c.target + " HTTP/1.1");
        EXPECT_NE(got.back().find("\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n"), std::string::npos);
    }
}

TEST(HttpClientGet, UrlWithoutPortGoesToPort80) {
    // Binding port 80 can fail for want of privilege or because it is in use. The peer does not
    // throw then, so it has to be asked.
    scriptedPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true, 80);
    if (!peer.listening()) GTEST_SKIP() << "port 80 on the loopback interface is not free";
    int status = 0;
    std::string body;
    httpClient_get("http://127.0.0.1", status, body);
    EXPECT_EQ(body, "ok");
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0].rfind("GET / HTTP/1.1\r\n", 0), 0u);
    // The line end right after the address shows that the default port is left out.
    EXPECT_NE(peer.requests()[0].find("\r\nHost: 127.0.0.1\r\n"), std::string::npos);
}

TEST(HttpClientGet, RefusesWhatIsNoHttpUrl) {
    const struct {
        const char *url;
        const char *error;
    } cases[] = {
        {"ftp://127.0.0.1/x", "Not an http url"},
        {"https://127.0.0.1/", "Not an http url"},
        {"127.0.0.1/", "Not an http url"},
        {"http://", "Address is blank"},
        {"http:///path", "Address is blank"},
        {"http://:8080/x", "Address is blank"},
    };
    for (const auto &c : cases) {
        int status = 0;
        std::string body;
        try {
            httpClient_get(c.url, status, body);
            // Unlike FAIL, this does not return, so the remaining cases still run.
            ADD_FAILURE() << c.url;
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), c.error) << c.url;
        }
    }
}

TEST(HttpClientGet, FetchesFilesFromPythonHttpServerByteForByte) {
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char dirTemplate[] = "/tmp/wavehub_http_client_XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;

    // A fixed seed gives the same bytes in each run. The length, 307217, is odd, so reads in
    // blocks of an even size end with a partial one.
    std::mt19937 gen(1234);
    std::string binary(300 * 1024 + 17, '\0');
    for (char &b : binary) b = static_cast<char>(gen() & 0xff);
    const struct {
        const char *file;
        const char *urlPath;
        std::string content;
    } files[] = {
        {"random.bin", "/random.bin", binary},
        {"with space.txt", "/with%20space.txt", "text with a name that needs escaping\n"},
        {"empty.txt", "/empty.txt", ""},
    };
    for (const auto &f : files) {
        // The stream is closed at the end of each turn, so the content is on disk before the
        // server starts.
        std::ofstream out(dir + "/" + f.file, std::ios::binary);
        out.write(f.content.data(), static_cast<std::streamsize>(f.content.size()));
    }

    {
        // The -u switch stops Python from buffering its output; the line with the port chosen for
        // "0" then reaches the constructor, which waits for it.
        childProcess server({"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", dir});
        ASSERT_GT(server.port(), 0);
        const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
        for (const auto &f : files) {
            SCOPED_TRACE(f.file);
            int status = 0;
            std::string body;
            httpClient_get(base + f.urlPath, status, body);
            EXPECT_EQ(status, 200);
            EXPECT_EQ(body.size(), f.content.size());
            // Compared as a bool so that a mismatch does not print 300 KiB of binary data.
            EXPECT_TRUE(body == f.content);
        }
        int status = 0;
        std::string body;
        // An error status is still a response: the call returns 404 and does not throw.
        httpClient_get(base + "/missing.bin", status, body);
        EXPECT_EQ(status, 404);
        // This server does not stop when its input closes, so without the signal the destructor
        // would wait its full 5 s before killing it.
        server.terminate();
    }

    // rmdir only removes an empty directory, so the files have to go first.
    for (const auto &f : files) std::remove((dir + "/" + f.file).c_str());
    rmdir(dir.c_str());
}
