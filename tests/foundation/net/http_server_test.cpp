// The HTTP server end to end: a server thread on a loopback port, driven by curl and
// by a raw-socket Python client, plus the listener management, address lists,
// connection cap, request deadline and the stop rule.
#include "foundation/net/http_server.h"
#include "support/temp_files.h"
#include "http_server_test_support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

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

using clock_type = std::chrono::steady_clock;

// Runs the real server over loopback sockets and compares the received bytes with expected
// replies. The HttpServer tests share one runner, listener and application thread, set up once per
// suite. The HttpServerListeners and HttpServerStop tests make their own objects, so that they can
// set options, step a listener by hand or time the destruction of a runner. Requests for
// application paths pass through the listener's queue: the application thread, or the test itself,
// pops an entry and answers it. Since the server runs inside the test process, its descriptors and
// memory can be measured from here.
double secondsSince(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

// The length is computed from the body, so "hello world" yields Content-Length: 11. Tests compare
// the whole string, which makes header order and spacing part of what they check. The canned 404
// page goes through here too, because the server sends it under a 200 status.
std::string okReply(const std::string &type, const std::string &body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// std::system returns a wait status, not an exit code. A command killed by a signal, or a shell
// that could not be started, gives -1 and so can't pass for success.
int run(const std::string &cmd) {
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}



long residentKiB() {
    std::ifstream f("/proc/self/statm");
    long pages = 0, resident = 0;
    f >> pages >> resident;
    // statm counts in pages, so the page size in KiB converts them: with 4096-byte pages, 500
    // resident pages give 2000.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int openDescriptors() {
    int n = 0;
    // F_GETFD fails on a number that is not open, which makes it a harmless probe. Descriptors
    // numbered 4096 or higher are not counted.
    for (int fd = 0; fd < 4096; ++fd)
        if (fcntl(fd, F_GETFD) != -1) ++n;
    return n;
}

// Port 0 lets the kernel pick a free port, so callers must read the real one back from the bound
// socket.
socketOps::endpoint loopbackAny() { return socketOps::endpoint("127.0.0.1", 0); }

// The application side: answers /api and /slow from its own thread.
class application {
public:
    explicit application(refPtr<httpServer_ListenerMachine> l) : m_listener(l), m_thread([this] { loop(); }) {}
    ~application() {
        // The thread notices the flag only after its current wait and after the queue is drained.
        // The join has to finish before the members go away, since loop() uses them.
        m_stop = true;
        m_thread.join();
    }

private:
    void loop() {
        while (!m_stop) {
            // The timeout makes the loop look at m_stop again even when no request ever arrives.
            waitForSingleObject(m_listener->m_requestEvent, 50);
            // Pops until the queue gives a null reference, because one wake-up may stand for
            // several queued requests.
            while (refPtr<httpServer_RequestEntry> e = m_listener->requestQueuePop()) {
                // Id 2 is registered for /slow. The sleep blocks the only application thread, so
                // requests queued behind it wait as well.
                if (e->m_requestId == 2) std::this_thread::sleep_for(std::chrono::milliseconds(300));
                const std::string body = "api:" + e->m_body;
                e->sendResponse(body.data(), static_cast<uint32_t>(body.size()), "text/xml");
            }
        }
    }

    refPtr<httpServer_ListenerMachine> m_listener;
    std::atomic<bool> m_stop{false};
    // Must stay the last member: members are initialised in declaration order, and loop() starts
    // using m_listener and m_stop as soon as the thread exists.
    std::thread m_thread;
};

// The handler owns the socket it is given and writes raw bytes with no HTTP header. It has to
// close the socket itself, which is how the client sees the end of the stream.
void vuHandler(refPtr<httpServer_RequestEntry>, socketOps::tSOCKET s) {
    const char stream[] = "VU-STREAM";
    // sizeof minus one leaves out the terminating zero, so 9 bytes go out. MSG_NOSIGNAL turns a
    // vanished peer into an error return instead of a SIGPIPE that would kill the test process.
    if (::send(s, stream, sizeof(stream) - 1, MSG_NOSIGNAL) < 0) {
        // The peer is gone: nothing to stream to.
    }
    socketOps::close(s);
}

// The state is static because one server serves the whole suite. Tests therefore see connections
// and files left by earlier ones, and each should use its own file names under dir.
class HttpServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char dirTemplate[] = "/tmp/wh_httpserver_XXXXXX";
        ASSERT_NE(mkdtemp(dirTemplate), nullptr);
        dir = dirTemplate;
        std::string big(20 * 1024 * 1024, '\0');
        // A fixed seed gives the same 20 MiB on each run. The varied bytes let cmp notice a block
        // that is lost, repeated or out of place, which a file of zeros would hide.
        uint32_t x = 12345;
        for (char &c : big) {
            x = x * 1103515245u + 12345u;
            // Takes the top byte because the low bits of a generator that wraps at a power of two
            // repeat after short periods.
            c = static_cast<char>(x >> 24);
        }
        writeFile(dir + "/big.bin", big);
        writeFile(dir + "/policy.xml", "<?xml version=\"1.0\"?>\n<cross-domain-policy/>\n");

        runner = new httpServer_Runner();
        listener = runner->createListener(loopbackAny(), {}, {});
        port = listener->localEndpoint().m_port;
        listener->registerText("/text", "text/plain", "hello world");
        // The number comes back as m_requestId in the queued entry; the application uses it to
        // tell /slow from /api.
        listener->registerRequest("/api", 1);
        listener->registerRequest("/slow", 2);
        listener->registerFile("/big", "application/octet-stream", uniString::utf8(dir + "/big.bin"));
        listener->registerFile("/crossdomain.xml", "text/xml", uniString::utf8(dir + "/policy.xml"));
        listener->registerHandler("/vu", &vuHandler, 0);
        app = new application(listener);
    }
    static void TearDownTestSuite() {
        // The runner goes first while the application thread still runs, so requests in progress
        // can still be answered during the shutdown. The application holds its own reference to
        // the listener and may go on polling it until it is joined.
        delete runner;
        delete app;
        listener = refPtr<httpServer_ListenerMachine>();
        run("rm -rf '" + dir + "'");
    }

    std::string url(const std::string &path) { return "http://127.0.0.1:" + std::to_string(port) + path; }
    // The checks of a scenario live in the Python client; only its exit code comes back, with 0
    // meaning success.
    int python(const std::string &scenario) {
        return run("python3 " WAVEHUB_SOURCE_DIR "/tests/foundation/net/http_server_client.py " + scenario + " " +
                   std::to_string(port));
    }
    // curl, its body into OUT; the exit code.
    int curl(const std::string &args, const std::string &out) {
        // ARGS follows --http1.1 so that a case can override the version, as "-0" does. The time
        // limit turns a hanging server into a failed test.
        return run("curl -s -S --max-time 60 --http1.1 " + args + " -o '" + out + "'");
    }

    static std::string dir;
    static httpServer_Runner *runner;
    static refPtr<httpServer_ListenerMachine> listener;
    static int port;
    static application *app;
};

std::string HttpServer::dir;
httpServer_Runner *HttpServer::runner = nullptr;
refPtr<httpServer_ListenerMachine> HttpServer::listener;
int HttpServer::port = 0;
application *HttpServer::app = nullptr;

TEST_F(HttpServer, CurlGetsByteExactReplies) {
    struct curlCase {
        std::string path, args, body, headers;
    };
    const std::string page = canned404Page;
    // Lengths are those of the exact bodies: "api:" plus the 11 bytes of "op=list&x=1" makes 15.
    // The /api case also shows that a query string does not hinder the path match.
    const std::vector<curlCase> cases = {
        {"/text", "", "hello world", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\n"},
        {"/crossdomain.xml", "", "<?xml version=\"1.0\"?>\n<cross-domain-policy/>\n",
         "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 45\r\n\r\n"},
        {"/nothing/here", "", page, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 90\r\n\r\n"},
        {"/api?seq=3", "--data-binary 'op=list&x=1'", "api:op=list&x=1",
         "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 15\r\n\r\n"},
        {"/text", "-0", "hello world", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\n"},
    };
    for (const curlCase &c : cases) {
        SCOPED_TRACE(c.path + " " + c.args);
        const std::string out = dir + "/out", hdr = dir + "/hdr";
        ASSERT_EQ(curl(c.args + " -D '" + hdr + "' '" + url(c.path) + "'", out), 0);
        writeFile(dir + "/expected", c.body);
        writeFile(dir + "/expected_hdr", c.headers);
        EXPECT_EQ(run("cmp '" + out + "' '" + dir + "/expected'"), 0);
        EXPECT_EQ(run("cmp '" + hdr + "' '" + dir + "/expected_hdr'"), 0) << readFile(hdr);
    }
    // Two requests on one kept-alive connection.
    const std::string log = dir + "/verbose";
    // curl pairs each -o with a URL in order, so the second reply lands in out2. The verbose log
    // goes to stderr, hence the 2> redirection.
    ASSERT_EQ(run("curl -s -v --http1.1 '" + url("/text") + "' '" + url("/text") + "' -o /dev/null -o '" + dir +
                  "/out2' 2>'" + log + "'"),
              0);
    EXPECT_EQ(readFile(dir + "/out2"), "hello world");
    EXPECT_NE(readFile(log).find("Re-using existing connection"), std::string::npos) << readFile(log);
}

TEST_F(HttpServer, CurlChunkedPost) {
    std::string body;
    // Makes 208890 bytes: 20000 times the six fixed characters, plus 88890 digits. The echoed
    // reply must hold them without any chunk framing.
    for (int i = 0; i < 20000; ++i) body += "line " + std::to_string(i) + "\n";
    writeFile(dir + "/post.txt", body);
    writeFile(dir + "/expected_post", "api:" + body);
    ASSERT_EQ(curl("-H 'Transfer-Encoding: chunked' --data-binary @'" + dir + "/post.txt' '" + url("/api") + "'",
                   dir + "/post_out"),
              0);
    EXPECT_EQ(run("cmp '" + dir + "/post_out' '" + dir + "/expected_post'"), 0);
}

TEST_F(HttpServer, LargeFileUnderRateLimitDoesNotHoldUpOthers) {
    const auto start = clock_type::now();
    // Throttled to 10M per second, the 20 MiB take about two seconds, so the small requests below
    // overlap with the transfer.
    std::thread big([this] {
        EXPECT_EQ(curl("--limit-rate 10M '" + url("/big") + "'", dir + "/big_out"), 0);
    });
    // Meanwhile other requests are answered at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < 5; ++i) {
        const auto t = clock_type::now();
        auto p = httpTest::loopbackPair(); // keeps the harness's helpers honest: unrelated pair
        ::close(p.first);
        ::close(p.second);
        socketOps::tSOCKET s = socketOps::createTCPSocketTHROW();
        socketOps::connectTHROW(s, socketOps::endpoint("127.0.0.1", port));
        // HTTP/1.0 without keep-alive makes the server close after the reply, so the read ends at
        // once.
        httpTest::sendAll(s, "GET /text HTTP/1.0\r\n\r\n");
        EXPECT_EQ(httpTest::readAvailable(s, 5000), okReply("text/plain", "hello world"));
        EXPECT_LT(secondsSince(t), 2.0);
        ::close(s);
    }
    big.join();
    EXPECT_EQ(run("cmp '" + dir + "/big_out' '" + dir + "/big.bin'"), 0);
    EXPECT_GT(secondsSince(start), 1.0); // the rate limit was in force
}

TEST_F(HttpServer, ResponseHandlerStreamsOnTheSocket) {
    socketOps::tSOCKET s = socketOps::createTCPSocketTHROW();
    socketOps::connectTHROW(s, socketOps::endpoint("127.0.0.1", port));
    httpTest::sendAll(s, "GET /vu HTTP/1.1\r\n\r\n");
    bool eof = false;
    // An exact match proves that the server adds no header of its own before the handler's bytes.
    EXPECT_EQ(httpTest::readAvailable(s, 5000, &eof), "VU-STREAM");
    EXPECT_TRUE(eof);
    ::close(s);
}

TEST_F(HttpServer, KeepAliveMatrix) { EXPECT_EQ(python("keepalive"), 0); }

TEST_F(HttpServer, MalformedRequestsGetNoBytes) { EXPECT_EQ(python("malformed"), 0); }

TEST_F(HttpServer, PipelinedRequestsAreAnsweredInOrder) { EXPECT_EQ(python("pipelined"), 0); }

TEST_F(HttpServer, HundredParallelRequestsAreAllAnswered) { EXPECT_EQ(python("parallel"), 0); }

TEST_F(HttpServer, PeerDisconnectingDuringSlowAnswer) {
    // The Python client is a separate process, so of this scenario's sockets only the server's
    // ends are counted here.
    const int before = openDescriptors();
    EXPECT_EQ(python("disconnect"), 0);
    // Every connection of the scenario is gone again.
    for (int i = 0; i < 100 && openDescriptors() > before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Not an equality, because a connection left over from an earlier test may close in the
    // meantime and bring the count below the start.
    EXPECT_LE(openDescriptors(), before);
}

TEST_F(HttpServer, OversizedBodiesAreCutOffAndMemoryStaysFlat) {
    const long before = residentKiB();
    EXPECT_EQ(python("flood"), 0);
    // The limit is 16 MiB, as residentKiB counts in KiB. It covers the whole test process, not
    // just the server.
    EXPECT_LT(residentKiB() - before, 16 * 1024) << "resident memory grew";
}

// ---------------------------------------------------------------------------------
// Listener management and address lists

int freePort() {
    // The port is free on return but no longer reserved, so callers should bind it soon.
    socketOps::tSOCKET s = socketOps::createTCPSocketTHROW();
    socketOps::bindTHROW(s, loopbackAny());
    socketOps::endpoint e;
    socketOps::localNameTHROW(s, e);
    ::close(s);
    return e.m_port;
}

// Returns an empty string when nothing is thrown, so comparing with a message also checks that the
// call failed.
std::string errorOf(const std::function<void()> &f) {
    try {
        f();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "";
}

// One request on a new connection: the bytes until the server closes (or 3 s pass).
std::string ask(const socketOps::endpoint &e, const std::string &request, bool *eof = nullptr) {
    socketOps::tSOCKET s = socketOps::createTCPSocketTHROW();
    if (socketOps::connect(s, e) != 0) {
        ::close(s);
        // Keeps a failed connect apart from an empty result, which means that the connection was
        // made but brought no bytes.
        return "(refused)";
    }
    httpTest::sendAll(s, request);
    // The 3 s apply to the first bytes; after those, a silence of 50 ms ends the read too.
    std::string got = httpTest::readAvailable(s, 3000, eof);
    ::close(s);
    return got;
}

TEST(HttpServerListeners, AddAndRemoveByEndpoint) {
    httpServer_Runner runner;
    const int p = freePort();
    // Same port on two addresses: listeners are told apart by the full endpoint, not by the port
    // alone.
    const socketOps::endpoint a("127.0.0.1", p), b("127.0.0.2", p);
    refPtr<httpServer_ListenerMachine> la = runner.createListener(a, {}, {});
    // The expected text contains the signature of addListener, so the comparison is tied to that
    // signature.
    EXPECT_EQ(errorOf([&] { runner.createListener(a, {}, {}); }),
              "void httpServer_Runner::addListener(refPtr<refCountedTimeSlicer<httpServer_SocketListener, trigger> >) - "
              " Listener for 127.0.0.1:" + std::to_string(p) + " already exists");
    refPtr<httpServer_ListenerMachine> lb = runner.createListener(b, {}, {});
    EXPECT_TRUE(runner.listenerExists(a));
    EXPECT_TRUE(runner.listenerExists(b));
    la->registerText("/", "text/plain", "A");
    lb->registerText("/", "text/plain", "B");
    EXPECT_EQ(ask(a, "GET / HTTP/1.0\r\n\r\n"), okReply("text/plain", "A"));
    EXPECT_EQ(ask(b, "GET / HTTP/1.0\r\n\r\n"), okReply("text/plain", "B"));

    EXPECT_EQ(errorOf([&] { runner.removeListener(socketOps::endpoint("127.0.0.3", p)); }),
              "void httpServer_Runner::removeListener(const socketOps::endpoint&) -  Listener for 127.0.0.3:" +
                  std::to_string(p) + " does not exist");
    runner.removeListener(b);
    EXPECT_FALSE(runner.listenerExists(b));
    // Checked straight after the removal, so the listening socket must already be closed when
    // removeListener returns.
    EXPECT_EQ(ask(b, "GET / HTTP/1.0\r\n\r\n"), "(refused)");
    runner.removeListener(la);
    // The reference keeps the removed listener alive, so it can still be passed in and named in
    // the message.
    EXPECT_EQ(errorOf([&] { runner.removeListener(la); }),
              "void httpServer_Runner::removeListener(refPtr<refCountedTimeSlicer<httpServer_SocketListener, trigger> >) "
              "-  Listener for 127.0.0.1:" + std::to_string(p) + " does not exist");
    // The endpoint can be served again.
    refPtr<httpServer_ListenerMachine> again = runner.createListener(a, {}, {});
    EXPECT_EQ(ask(a, "GET /x HTTP/1.0\r\n\r\n"), okReply("text/html", canned404Page));

    // A port that cannot be bound fails the add and leaves the list alone.
    socketOps::tSOCKET blocker = socketOps::createTCPSocketTHROW();
    const int q = freePort();
    socketOps::bindTHROW(blocker, socketOps::endpoint("127.0.0.1", q));
    // Listening matters: on Linux, two sockets with SO_REUSEADDR may bind the same port as long as
    // neither listens.
    socketOps::listenTHROW(blocker, 1);
    // rfind at position 0 is a starts-with test; the system's reason after "because" is left open.
    EXPECT_EQ(errorOf([&] { runner.createListener(socketOps::endpoint("127.0.0.1", q), {}, {}); })
                  .rfind("Could not bind to 127.0.0.1:" + std::to_string(q) + " because ", 0),
              0u);
    EXPECT_FALSE(runner.listenerExists(socketOps::endpoint("127.0.0.1", q)));
    ::close(blocker);
}

TEST(HttpServerListeners, AddressListPatterns) {
    struct matchCase {
        const char *address, *pattern;
        bool match;
    };
    // Parts are compared as text, so "010" does not match "10". Empty parts are dropped, which is
    // why "10..0.0.5" still counts as four parts.
    const std::vector<matchCase> cases = {
        {"10.0.0.5", "10.0.0.*", true},  {"10.1.2.3", "10.0.0.*", false}, {"10.1.2.3", "10.*.*.*", true},
        {"192.168.1.1", "10.*.*.*", false}, {"10.0.0.5", "*.*.*.*", true}, {"10.0.0.5", "10.0.0.5", true},
        {"10.0.0.5", "010.0.0.5", false}, {"10.0.0.5", "10..0.0.5", true},
    };
    for (const matchCase &c : cases) EXPECT_EQ(addressListMatch(c.address, c.pattern), c.match) << c.address << " " << c.pattern;
    // A wrong number of parts throws instead of counting as no match, and the message tells a bad
    // pattern from a bad address.
    EXPECT_EQ(errorOf([] { addressListMatch("10.0.0.5", "10.0.0"); }), "Bad address format in white or black list.");
    EXPECT_EQ(errorOf([] { addressListMatch("10.0.5", "10.0.0.*"); }),
              "Bad address format being tested against white or black list.");

    httpServer_SocketListener l(loopbackAny(), {"10.0.0.*"}, {"10.*.*.*"});
    EXPECT_TRUE(l.isWhiteListed("10.0.0.5"));
    EXPECT_TRUE(l.isBlackListed("10.1.2.3"));
    EXPECT_FALSE(l.isWhiteListed("10.1.2.3"));
    EXPECT_FALSE(l.isBlackListed("192.168.1.1"));
}

TEST(HttpServerListeners, AddressListsDecideAtAccept) {
    httpServer_Runner runner;
    const std::string req = "GET / HTTP/1.0\r\n\r\n";
    refPtr<httpServer_ListenerMachine> refused = runner.createListener(loopbackAny(), {}, {"127.*.*.*"});
    bool eof = false;
    // The connection is accepted and then dropped, so ask gives an empty string and not
    // "(refused)".
    EXPECT_EQ(ask(refused->localEndpoint(), req, &eof), "");
    EXPECT_TRUE(eof);

    // The client's address matches both lists, so the reply shows that the white list wins over
    // the black list.
    refPtr<httpServer_ListenerMachine> white =
        runner.createListener(socketOps::endpoint("127.0.0.2", 0), {"127.0.0.*"}, {"127.*.*.*"});
    white->registerText("/", "text/plain", "in");
    EXPECT_EQ(ask(white->localEndpoint(), req), okReply("text/plain", "in"));

    // A malformed pattern fails every accept; the listener recovers once it is mended.
    refPtr<httpServer_ListenerMachine> broken = runner.createListener(socketOps::endpoint("127.0.0.3", freePort()), {"127.0.0"}, {});
    broken->registerText("/", "text/plain", "mended");
    const socketOps::endpoint e = broken->localEndpoint();
    EXPECT_EQ(ask(e, req, &eof), "");
    EXPECT_TRUE(eof);
    {
        // The server thread reads the lists at accept, so they may only be changed under this
        // lock. With both lists empty, everyone is let in.
        stackLock sl(broken->m_addressListLock);
        broken->m_whiteList.clear();
    }
    std::string got;
    // Recovery can wait for a retry timer, so the test polls for some seconds instead of expecting
    // the first request to succeed.
    for (int i = 0; i < 50 && got != okReply("text/plain", "mended"); ++i) {
        got = ask(e, req);
        if (got != okReply("text/plain", "mended")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(got, okReply("text/plain", "mended"));
    EXPECT_NE(broken->m_lastError.find("Bad address format in white or black list."), std::string::npos);
}

TEST(HttpServerListeners, FailedReopenIsRetriedOnATimer) {
    const int p = freePort();
    const socketOps::endpoint e("127.0.0.1", p);
    socketOps::tSOCKET blocker = socketOps::createTCPSocketTHROW();
    socketOps::bindTHROW(blocker, e);
    socketOps::listenTHROW(blocker, 1);

    // No runner owns this listener; the test calls timeSlice itself and can look at the state
    // after each step.
    httpServer_ListenerMachine l(e, std::vector<std::string>(), std::vector<std::string>());
    l.stateTransition(&httpServer_SocketListener::errorState);
    trigger t = l.timeSlice();
    EXPECT_FALSE(t.runAgain);
    EXPECT_EQ(l.m_lastError.rfind("Could not bind to " + socketOps::endpointText(e), 0), 0u) << l.m_lastError;
    // The next attempt is due at most a second after the failed one. The lower bound leaves slack
    // for a slow machine.
    const int64_t wake = l.msUntilWake(httpServer_msNow());
    EXPECT_GT(wake, 500);
    EXPECT_LE(wake, 1000);

    ::close(blocker);
    l.m_lastError.clear();
    t = l.timeSlice(); // too early for the next attempt
    EXPECT_TRUE(l.currentState() == &httpServer_SocketListener::errorState);
    // The port is free by now, so a socket that is still missing shows that the timer, and not the
    // port, holds back the attempt.
    EXPECT_EQ(l.m_socket, -1);

    std::this_thread::sleep_for(std::chrono::milliseconds(l.msUntilWake(httpServer_msNow()) + 20));
    t = l.timeSlice();
    EXPECT_TRUE(t.runAgain); // the accept state watches the new socket in the same pass
    EXPECT_TRUE(l.currentState() == &httpServer_SocketListener::acceptWaitState);
    // -1 means that no timer is set: from here on only the socket wakes the listener.
    EXPECT_EQ(l.msUntilWake(httpServer_msNow()), -1);
    t = l.timeSlice();
    ASSERT_FALSE(t.readSockets.empty());
    EXPECT_EQ(t.readSockets.back(), l.m_socket);
    EXPECT_NE(l.m_socket, -1);
}

// Every slot taken: a newcomer closes the connection that has waited longest for its
// request; when every connection is being served instead, it waits in the kernel's
// queue until one is done.
TEST(HttpServerListeners, ConnectionsBeyondTheCap) {
    for (const bool served : {false, true}) {
        SCOPED_TRACE(served ? "every connection being served" : "every connection reading its request");
        httpServer_Runner runner;
        refPtr<httpServer_ListenerMachine> l = runner.createListener(loopbackAny(), {}, {});
        l->registerText("/", "text/plain", "served");
        l->registerRequest("/app", 1); // answered only when the test says so
        const socketOps::endpoint e = l->localEndpoint();
        std::vector<socketOps::tSOCKET> held;
        for (size_t i = 0; i < httpServer_limits::maxConnections; ++i) {
            socketOps::tSOCKET s = socketOps::createTCPSocketTHROW();
            // From several addresses: one address alone may hold only a few of the slots.
            socketOps::bindTHROW(s, socketOps::endpoint("127.0.1." + std::to_string(1 + i / httpServer_limits::maxConnectionsPerAddress), 0));
            socketOps::connectTHROW(s, e);
            // A full request for /app stays unanswered in the queue and counts as being served; a
            // bare "GET" leaves the connection still reading.
            httpTest::sendAll(s, served ? "GET /app HTTP/1.0\r\n\r\n" : "GET");
            held.push_back(s);
            std::this_thread::sleep_for(std::chrono::milliseconds(2)); // accepted in this order
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        socketOps::tSOCKET extra = socketOps::createTCPSocketTHROW();
        socketOps::connectTHROW(extra, e);
        httpTest::sendAll(extra, "GET / HTTP/1.0\r\n\r\n");
        if (served) {
            // The connect succeeded in the kernel's queue, but the silence shows that no slot was
            // given to it.
            EXPECT_EQ(httpTest::readAvailable(extra, 500), "");
            refPtr<httpServer_RequestEntry> first = l->requestQueuePop();
            ASSERT_TRUE(first);
            // The oldest request belongs to held.front(). It is HTTP/1.0, so its connection closes
            // after the reply and frees the slot for the newcomer.
            first->sendResponse("done", 4, "text/plain");
        }
        EXPECT_EQ(httpTest::readAvailable(extra, 5000), okReply("text/plain", "served"));
        bool eof = false;
        httpTest::readAvailable(held.front(), 2000, &eof);
        EXPECT_TRUE(eof) << "the longest waiting made room, or was done";
        if (!served) {
            httpTest::readAvailable(held[1], 200, &eof);
            EXPECT_FALSE(eof) << "only one made room";
        }
        ::close(extra);
        for (auto s : held) ::close(s);
        while (refPtr<httpServer_RequestEntry> r = l->requestQueuePop()) r->sendResponse("", 0, "text/plain");
    }
}

TEST(HttpServerListeners, UnfinishedRequestRunsOutOfTime) {
    httpServer_Options o;
    // In milliseconds, whereas shutdownTimeout in the stop tests is in microseconds.
    o.requestTimeout = 300;
    httpServer_Runner runner(o);
    refPtr<httpServer_ListenerMachine> l = runner.createListener(loopbackAny(), {}, {});
    // Stops at three stages: nothing sent, headers without the closing blank line, and 3 of 9
    // announced body bytes. Each ends without an error reply.
    for (const std::string partial : {"", "GET / HTTP/1.1\r\nA: b\r\n", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc"}) {
        SCOPED_TRACE(partial);
        socketOps::tSOCKET s = socketOps::createTCPSocketTHROW();
        socketOps::connectTHROW(s, l->localEndpoint());
        if (!partial.empty()) httpTest::sendAll(s, partial);
        const auto t = clock_type::now();
        bool eof = false;
        EXPECT_EQ(httpTest::readAvailable(s, 10000, &eof), "");
        EXPECT_TRUE(eof);
        // Set below the 0.3 s limit because the server's clock may start before the test's own.
        EXPECT_GT(secondsSince(t), 0.2);
        ::close(s);
    }
    // An idle kept-alive connection runs out of time as well.
    socketOps::tSOCKET s = socketOps::createTCPSocketTHROW();
    socketOps::connectTHROW(s, l->localEndpoint());
    httpTest::sendAll(s, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(httpTest::readAvailable(s, 3000), okReply("text/html", canned404Page));
    bool eof = false;
    EXPECT_EQ(httpTest::readAvailable(s, 10000, &eof), "");
    EXPECT_TRUE(eof);
    ::close(s);
}

// ---------------------------------------------------------------------------------
// The stop rule

TEST(HttpServerStop, IdleConnectionsEndAtOnce) {
    httpServer_Options o;
    o.shutdownTimeout = 30000000;
    // Held by pointer so that reset() runs the destructor at a chosen moment and can be timed.
    auto runner = std::make_unique<httpServer_Runner>(o);
    refPtr<httpServer_ListenerMachine> l = runner->createListener(loopbackAny(), {}, {});
    std::vector<socketOps::tSOCKET> peers;
    for (int i = 0; i < 3; ++i) {
        socketOps::tSOCKET s = socketOps::createTCPSocketTHROW();
        // The third peer sends nothing at all, so the three cover an idle kept-alive, a partly
        // read and a silent connection.
        socketOps::connectTHROW(s, l->localEndpoint());
        if (i == 0) httpTest::sendAll(s, "GET / HTTP/1.1\r\n\r\n"); // kept alive after its reply
        if (i == 1) httpTest::sendAll(s, "GET /partial-line");    // a request line not yet whole
        peers.push_back(s);
    }
    // Waiting for the reply makes sure that this connection is idle before the stop begins.
    EXPECT_EQ(httpTest::readAvailable(peers[0], 3000), okReply("text/html", canned404Page));
    const auto t = clock_type::now();
    runner.reset();
    EXPECT_LT(secondsSince(t), 10.0); // far below the 30 s grace
    for (auto s : peers) {
        bool eof = false;
        EXPECT_EQ(httpTest::readAvailable(s, 3000, &eof), "");
        EXPECT_TRUE(eof);
        ::close(s);
    }
}

TEST(HttpServerStop, HalfReadRequestIsServedWithinTheGrace) {
    httpServer_Options o;
    o.shutdownTimeout = 20000000;
    auto runner = std::make_unique<httpServer_Runner>(o);
    refPtr<httpServer_ListenerMachine> l = runner->createListener(loopbackAny(), {}, {});
    l->registerText("/late", "text/plain", "still answered");
    socketOps::tSOCKET s = socketOps::createTCPSocketTHROW();
    socketOps::connectTHROW(s, l->localEndpoint());
    // The request line is whole but the blank line is missing. That is enough for the stop to
    // wait, unlike the partial line in IdleConnectionsEndAtOnce.
    httpTest::sendAll(s, "GET /late HTTP/1.1\r\nA: 1\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto t = clock_type::now();
    // Destroying the runner blocks until the connection is done, so it needs its own thread while
    // this one sends the rest.
    std::thread stopper([&] { runner.reset(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    httpTest::sendAll(s, "\r\n");
    bool eof = false;
    EXPECT_EQ(httpTest::readAvailable(s, 5000, &eof), okReply("text/plain", "still answered"));
    // HTTP/1.1 would normally keep the connection open; during a stop it ends after the reply.
    EXPECT_TRUE(eof); // and then the connection ends
    stopper.join();
    EXPECT_LT(secondsSince(t), 10.0);
    ::close(s);
}

TEST(HttpServerStop, GraceEndsAnUnfinishedRequest) {
    httpServer_Options o;
    o.shutdownTimeout = 1000000;
    auto runner = std::make_unique<httpServer_Runner>(o);
    refPtr<httpServer_ListenerMachine> l = runner->createListener(loopbackAny(), {}, {});
    socketOps::tSOCKET s = socketOps::createTCPSocketTHROW();
    socketOps::connectTHROW(s, l->localEndpoint());
    httpTest::sendAll(s, "GET / HTTP/1.1\r\nA: 1\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto t = clock_type::now();
    runner.reset();
    const double took = secondsSince(t);
    // Nearly the full second must pass, which shows that the unfinished request got its grace
    // before being cut off.
    EXPECT_GT(took, 0.8);
    EXPECT_LT(took, 10.0);
    bool eof = false;
    EXPECT_EQ(httpTest::readAvailable(s, 3000, &eof), "");
    EXPECT_TRUE(eof);
    ::close(s);
}

} // namespace
