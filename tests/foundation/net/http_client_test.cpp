/*
 * Checks the HTTP client from its records and helpers up to whole exchanges over sockets. The
 * exchange tests put a harness in front of a scripted peer or the Python fixture server, queue
 * requests with a recorder as the callbacks' argument and block in the recorder's wait until a
 * response or an error has come. Only then do they compare the recorded entry, error and progress
 * with what was expected and with what the peer saw. The peer is declared before the harness, so
 * the connection is removed while its peer still exists.
 */
#include "foundation/net/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "foundation/net/http_client_runner.h"
#include "http_client_peers_test.h"

using namespace httpClientTest;

namespace {

// A runner with one connection to 127.0.0.1:port.
struct harness {
    // Has to stay declared before the connection: members are initialised in this order, and the
    // connection's initialiser already calls the runner.
    httpClient_Runner runner;
    refPtr<httpClient_ConnectionMachine> connection;

    explicit harness(int port) : connection(runner.createConnection(httpClient_Address("127.0.0.1", port))) {}
    // Runs while both members are still alive, so the runner lets go of the connection before
    // either is destroyed.
    ~harness() { runner.removeConnection(connection); }

    // Takes host and port from the connection, because queueRequest refuses a request made for
    // another server. With the default of one attempt the first failure is already the final
    // error. The recorder is passed by address and must outlive the request, so a test waits on it
    // before it ends.
    refPtr<httpClient_Request> queue(recorder &r, const std::string &method = "GET", const std::string &path = "/",
                                     uint32_t maximumAttempts = 1, uint32_t timeoutMs = 30000) {
        refPtr<httpClient_Request> q(
            new httpClient_Request(connection->server().host, connection->server().port, method, path));
        q->maximumAttempts = maximumAttempts;
        q->timeoutMs = timeoutMs;
        return connection->queueRequest(q, recorder::onResponse, recorder::onError, recorder::onProgress, &r);
    }
};

// Shorter than the default request time-out of 30000 ms, so a request that hangs fails the wait
// and is not taken for one that ended in "Timeout".
const int kWaitMs = 20000;

} // namespace

// ---------------------------------------------------------------------------------------
// Records and helpers

TEST(HttpClientRequest, ConstructorsSetDefaultsAndHost) {
    httpClient_Request plain("example.com", "/x");
    EXPECT_EQ(plain.url.m_scheme, "http");
    EXPECT_EQ(plain.url.m_authority.m_host, "example.com");
    EXPECT_EQ(plain.url.m_authority.m_port, "80");
    EXPECT_EQ(plain.url.m_path, "/x");
    EXPECT_EQ(plain.method, "GET");
    EXPECT_EQ(plain.maximumAttempts, 1u);
    EXPECT_EQ(plain.timeoutMs, 30000u);
    EXPECT_TRUE(plain.body.empty());
    EXPECT_TRUE(plain.responsesEmpty());
    // Content-Length follows the stored fields and is written even when the body is empty.
    EXPECT_EQ(httpClient_Connection::requestText(plain),
              "GET /x HTTP/1.1\r\nAccept: */*\r\nHost: example.com\r\nContent-Length: 0\r\n\r\n");

    // Host names the port whenever it is not 80.
    struct {
        httpClient_Request request;
        const char *host;
    } cases[] = {
        {httpClient_Request("example.com", 8080, "/"), "example.com:8080"},
        {httpClient_Request("example.com", 80, "POST", "/"), "example.com"},
        {httpClient_Request(urlParts("example.com", "", "/"), "GET"), "example.com"},
        {httpClient_Request(urlParts("example.com", "8000", "/"), "PUT"), "example.com:8000"},
    };
    // An empty port in the URL parts counts as 80, so Host leaves it out just as for an explicit
    // 80.
    for (auto &c : cases) EXPECT_EQ(c.request.headers["Host"], c.host);

    refPtr<httpClient_Request> made = httpClient_makeRequest(httpClient_Address("127.0.0.1", 81), "DELETE", "/y");
    EXPECT_EQ(made->method, "DELETE");
    EXPECT_EQ(made->url.m_authority.m_host, "127.0.0.1");
    EXPECT_EQ(made->url.m_authority.m_port, "81");
    EXPECT_EQ(made->url.m_path, "/y");
}

TEST(HttpClientRequest, ResponseQueueKeepsOrder) {
    refPtr<httpClient_Request> r(new httpClient_Request("h", "/"));
    // Popping from an empty queue gives a null reference; it neither blocks nor throws.
    EXPECT_FALSE(r->popResponse());
    refPtr<httpClient_RequestResponseEntry> a(new httpClient_RequestResponseEntry), b(new httpClient_RequestResponseEntry);
    r->postEntry(a);
    r->postEntry(b);
    EXPECT_FALSE(r->responsesEmpty());
    EXPECT_EQ(r->popResponse(), a);
    EXPECT_EQ(r->popResponse(), b);
    EXPECT_TRUE(r->responsesEmpty());
}

TEST(HttpClientHelpers, FindHeaderNoCase) {
    // Both spellings are separate keys. In byte order 'C' (67) comes before 'c' (99), so the
    // upper-case entry is the one found.
    httpClient_HeaderMap h{{"CONTENT-LENGTH", "1"}, {"content-length", "2"}, {"Connection", "close"}};
    auto it = findHeaderNoCase(h, "Content-Length");
    ASSERT_NE(it, h.end());
    EXPECT_EQ(it->second, "1"); // the first in map order
    EXPECT_EQ(findHeaderNoCase(h, "CONNECTION")->second, "close");
    EXPECT_EQ(findHeaderNoCase(h, "Transfer-Encoding"), h.end());
}

TEST(HttpClientHelpers, TimedOut) {
    uint32_t now = httpClient_msClock();
    // The start time is passed by reference and the call may change it, so it is kept in a
    // variable and set afresh before the next check.
    uint32_t longAgo = now - 500;
    EXPECT_TRUE(httpClient_timedOut(longAgo, 100));
    longAgo = now - 500;
    EXPECT_FALSE(httpClient_timedOut(longAgo, 0)); // 0: no limit
    uint32_t recent = now;
    EXPECT_FALSE(httpClient_timedOut(recent, 10000));

    // A start in the future must not count as elapsed time. A plain unsigned difference would be
    // 4294967296 - 100000 = 4294867296 ms, far over any limit. The call moves the start to the
    // current clock instead; the check below allows 10 s for the time between the two clock
    // readings, while an unmoved start would still be 100000 ahead.
    uint32_t future = now + 100000;
    EXPECT_FALSE(httpClient_timedOut(future, 1000));
    EXPECT_LE(future - now, 10000u); // moved to now

    // Across the wrap of the 32-bit clock the elapsed time is still right.
    uint32_t beforeWrap = now - 200;
    // The difference is taken modulo 2^32. With the clock at 50, for example, the start would be
    // 4294967146, and 50 minus that is again 200, which is over the limit of 100.
    EXPECT_TRUE(httpClient_timedOut(beforeWrap, 100));
}

TEST(HttpClientAddress, DottedQuadIsTakenAsItIsAndNamesAreResolved) {
    httpClient_Address quad("127.0.0.1", 8000);
    EXPECT_EQ(quad.host, "127.0.0.1");
    EXPECT_EQ(quad.address, "127.0.0.1");
    EXPECT_EQ(quad.port, 8000);

    // The host keeps the name as it was given, and the address holds the resolved dotted quad.
    // This relies on the machine mapping localhost to 127.0.0.1.
    httpClient_Address local("localhost", 80);
    EXPECT_EQ(local.host, "localhost");
    EXPECT_EQ(local.address, "127.0.0.1");

    // A label longer than 63 bytes fails in the resolver itself, without a query.
    const std::string bad = std::string(64, 'a') + ".test";
    try {
        httpClient_Address a(bad, 80);
        FAIL() << "resolved " << a.address;
    } catch (const std::runtime_error &e) {
        // Only the beginning is compared; what follows the name is shown on failure but not
        // checked.
        EXPECT_EQ(std::string(e.what()).rfind("Could not resolve address for " + bad, 0), 0u) << e.what();
    }
}

TEST(HttpClientConnection, SocketRulesAndQueueChecks) {
    // The constructor already creates a socket but does not connect it, so nothing needs to listen
    // on port 8000.
    httpClient_Connection c(httpClient_Address("127.0.0.1", 8000));
    EXPECT_NE(c.socket(), -1);
    EXPECT_FALSE(c.connected());
    try {
        c.createSocket();
        FAIL();
    } catch (const std::logic_error &e) {
        EXPECT_STREQ(e.what(),
                     "httpClient_Connection::createSocket() - Attempt to create a socket when one already exists");
    }
    // -1 stands for "no socket". Calls that need a descriptor, such as setNonblock, throw in this
    // state, while resetSocket leads out of it with a new one.
    c.closeSocket();
    EXPECT_EQ(c.socket(), -1);
    try {
        c.setNonblock(true);
        FAIL();
    } catch (const std::logic_error &e) {
        EXPECT_STREQ(e.what(), "httpClient_Connection::setNonblock() - Attempt to set nonblocking on invalid socket");
    }
    c.resetSocket();
    EXPECT_NE(c.socket(), -1);

    const std::string sig = "refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request>)";
    try {
        // This request differs from the connection in its host alone, and the next one in its port
        // alone, so each message can be tied to one check.
        c.queueRequest(refPtr<httpClient_Request>(new httpClient_Request("127.0.0.2", 8000, "/")));
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(e.what(), sig + " - IP host in request does not match connection object");
    }
    try {
        c.queueRequest(refPtr<httpClient_Request>(new httpClient_Request("127.0.0.1", 8001, "/")));
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(e.what(), sig + " - IP port in request does not match connection object");
    }
    recorder r;
    try {
        // Hosts are compared as text. The name localhost is refused although it resolves to the
        // address the connection was made for.
        c.queueRequest(refPtr<httpClient_Request>(new httpClient_Request("localhost", 8000, "/")), recorder::onResponse,
                       recorder::onError, recorder::onProgress, &r);
        FAIL();
    } catch (const std::runtime_error &e) {
        // Only the end of the message is compared. The "void*)" in it is the close of the
        // parameter list of the overload that takes callbacks.
        EXPECT_NE(std::string(e.what()).find("void*) - IP host in request does not match connection object"),
                  std::string::npos);
    }
}

// ---------------------------------------------------------------------------------------
// Against a listening socket

TEST(HttpClientConnection, SendsExactRequestBytes) {
    scriptedPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false);
    harness h(peer.port());
    recorder r;
    // The path and the query value below are given with plain spaces, and the client has to escape
    // each as %20 in the request line.
    refPtr<httpClient_Request> q(new httpClient_Request("127.0.0.1", peer.port(), "POST", "/p a/x"));
    q->url.m_query.push_back({uniString::utf8("q"), uniString::utf8("1 2")});
    q->headers["X-Test"] = "yes";
    q->body = "a=1";
    h.connection->queueRequest(q, recorder::onResponse, recorder::onError, recorder::onProgress, &r);
    ASSERT_TRUE(r.wait(kWaitMs));
    EXPECT_EQ(r.error(), "");
    std::vector<std::string> got = peer.requests();
    ASSERT_EQ(got.size(), 1u);
    // The whole request is compared byte for byte, so the order of the fields counts too.
    // Content-Length is not set by the test: the client derives 3 from the body "a=1".
    EXPECT_EQ(got[0], "POST /p%20a/x?q=1%202 HTTP/1.1\r\n"
                      "Accept: */*\r\n"
                      "Host: 127.0.0.1:" +
                          std::to_string(peer.port()) +
                          "\r\n"
                          "X-Test: yes\r\n"
                          "Content-Length: 3\r\n"
                          "\r\n"
                          "a=1");
    // Every stage was reported.
    for (const char *p : {"Connecting", "Sending request", "Reading response status", "Reading response headers",
                          "Reading response body (identity encoding)"})
        EXPECT_EQ(r.progressCount(p), 1) << p;
}

namespace {
// One response and what the client must make of it. With closeAfter the peer ends the connection
// behind the bytes, so an incomplete message shows up as a premature end. Without it the client
// has to decide from the bytes alone. Cases that expect an error leave the last three fields at
// their defaults, as these are not checked then.
struct responseCase {
    const char *name;
    std::string response;
    bool closeAfter;
    const char *error; // empty: a complete response
    int status = 0;
    const char *text = "";
    std::string body = "";
};

// The names differ, X-0 to X-(n-1), so no field replaces another. Together with Content-Length, 99
// of them make exactly 100 fields, which is still accepted.
std::string manyFields(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
    return s;
}
} // namespace

TEST(HttpClientConnection, ParsesResponses) {
    // The limit cases lie just beyond the edge: 67108865 is one byte more than 64 MiB, and the
    // chunk size 4000001 is the same number in hex. A chunk size of nine digits is refused
    // although its value is only 5, while "A " with a trailing space is read as 10. A 204 or 304
    // ends at the blank line, even when a length is given.
    const responseCase cases[] = {
        {"status and length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, "", 200, "OK", "hello"},
        {"reason with spaces, lower-case length", "HTTP/1.1 404 Not Found Here\r\ncontent-length: 3\r\n\r\nabc", false,
         "", 404, "Not Found Here", "abc"},
        {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", false, "Badly formed server response"},
        {"status line alone", "HTTP/1.1\r\n\r\n", false, "Badly formed server response"},
        {"identity coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: IDENTITY\r\nContent-Length: 2\r\n\r\nok", false,
         "", 200, "OK", "ok"},
        {"gzip before chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", false,
         "Unsupported transfer encoding (gzip, chunked)"},
        {"field without colon", "HTTP/1.1 200 OK\r\nBogus\r\n\r\n", false, "Badly formed server response"},
        {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, "Premature end of stream"},
        {"nothing at all", "", true, "Premature end of stream"},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, "Badly formed server response"},
        {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", false,
         "Badly formed server response"},
        {"length over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n", false,
         "Badly formed server response"},
        {"surplus bytes are not body", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", false, "", 200, "OK",
         "ok"},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, "", 204, "No Content", ""},
        {"not modified with a length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", false, "", 304,
         "Not Modified", ""},
        {"header block over 64 KiB", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'x') + "\r\n\r\n", false,
         "Badly formed server response"},
        {"101 fields", "HTTP/1.1 200 OK\r\n" + manyFields(101) + "Content-Length: 0\r\n\r\n", false,
         "Badly formed server response"},
        {"100 fields", "HTTP/1.1 200 OK\r\n" + manyFields(99) + "Content-Length: 1\r\n\r\nz", false, "", 200, "OK",
         "z"},
        {"chunk over the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4000001\r\n", false,
         "Badly formed server response"},
        {"chunk size with a sign", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n",
         false, "Badly formed server response"},
        {"close inside chunk data", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", true,
         "Premature end of stream"},
        {"close before the last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", true,
         "Premature end of stream"},
        {"close inside trailers", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\r\n", true,
         "Premature end of stream"},
        {"trailer without colon", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nbad\r\n\r\n", false,
         "Badly formed server response"},
        {"chunk size of nine digits",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n000000005\r\nhello\r\n0\r\n\r\n", false,
         "Badly formed server response"},
        {"chunk sizes in hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nA \r\n0123456789\r\n0\r\n\r\n",
         false, "", 200, "OK", "0123456789"},
    };
    for (const responseCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own peer and connection, so surplus bytes from one response cannot
        // reach the next.
        scriptedPeer peer(c.response, c.closeAfter);
        harness h(peer.port());
        recorder r;
        h.queue(r);
        ASSERT_TRUE(r.wait(kWaitMs));
        EXPECT_EQ(r.error(), c.error);
        // An entry is only looked at where a complete response is expected.
        if (*c.error == '\0') {
            ASSERT_TRUE(r.entry());
            EXPECT_EQ(r.entry()->version, "HTTP/1.1");
            EXPECT_EQ(r.entry()->status, c.status);
            EXPECT_EQ(r.entry()->text, c.text);
            EXPECT_EQ(r.entry()->body, c.body);
        }
    }
}

TEST(HttpClientConnection, FieldsAreStrippedAndTheLastRepeatWins) {
    // The spaces on both sides of the X-A value must go, while the one inside it must stay.
    scriptedPeer peer("HTTP/1.1 200 OK\r\nX-A:   spaced value  \r\nX-B: 1\r\nX-B: 2\r\nContent-Length: 0\r\n\r\n",
                      false);
    harness h(peer.port());
    recorder r;
    h.queue(r);
    ASSERT_TRUE(r.wait(kWaitMs));
    ASSERT_TRUE(r.entry());
    EXPECT_EQ(r.entry()->headers["X-A"], "spaced value");
    EXPECT_EQ(r.entry()->headers["X-B"], "2");
    EXPECT_EQ(r.entry()->headers["Content-Length"], "0");
}

TEST(HttpClientConnection, HeadAnswerHasNoBody) {
    // The length describes the resource, not this answer: the socket stays open and
    // nothing more comes.
    scriptedPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", false);
    harness h(peer.port());
    recorder first, second;
    // Both requests are queued on one connection. A client that waited for the announced 10 bytes
    // would stall on the first answer or take the second one for its body.
    h.queue(first, "HEAD");
    h.queue(second, "HEAD");
    ASSERT_TRUE(first.wait(kWaitMs));
    ASSERT_TRUE(second.wait(kWaitMs));
    EXPECT_EQ(first.error(), "");
    EXPECT_EQ(second.error(), "");
    ASSERT_TRUE(second.entry());
    EXPECT_EQ(second.entry()->body, "");
    EXPECT_EQ(peer.connections(), 1);
}

TEST(HttpClientConnection, RefusedConnectReportsTheSystemText) {
    int port;
    {
        // The peer exists only within this block; once its destructor has closed the listener, the
        // port refuses connections.
        scriptedPeer gone("", true);
        port = gone.port();
    }
    // Creating the connection does not fail on a dead port. The connect belongs to the processing
    // of a request, and its error comes through the callback.
    harness h(port);
    recorder r;
    h.queue(r);
    ASSERT_TRUE(r.wait(kWaitMs));
    EXPECT_EQ(r.error(), "Connection refused");
}

namespace {
// Says no the first time it is asked, so the request ends before any connect; the test expects the
// peer to count no connection.
bool stopAtOnce(refPtr<httpClient_Request>, void *) { return false; }

void throwingResponse(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry>, void *) {
    throw std::runtime_error("callback broke its promise");
}
} // namespace

TEST(HttpClientConnection, ContinueCallbackAborts) {
    scriptedPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false);
    harness h(peer.port());
    recorder r;
    refPtr<httpClient_Request> q(new httpClient_Request("127.0.0.1", peer.port(), "/"));
    h.connection->queueRequest(q, recorder::onResponse, recorder::onError, recorder::onProgress, stopAtOnce, &r);
    ASSERT_TRUE(r.wait(kWaitMs));
    EXPECT_EQ(r.error(), "User abort");
    EXPECT_EQ(peer.connections(), 0);
}

TEST(HttpClientConnection, ThrowingCallbackLeavesTheRunnerWorking) {
    scriptedPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false);
    harness h(peer.port());
    refPtr<httpClient_Request> q(new httpClient_Request("127.0.0.1", peer.port(), "/"));
    // The other callbacks are null, so nothing tells the test when this request is over. The
    // request queued behind it on the same connection does: it can only be answered if the
    // exception neither ended the runner nor blocked the queue.
    h.connection->queueRequest(q, throwingResponse, nullptr, nullptr, nullptr);
    recorder r;
    h.queue(r);
    ASSERT_TRUE(r.wait(kWaitMs));
    ASSERT_TRUE(r.entry());
    EXPECT_EQ(r.entry()->body, "ok");
    EXPECT_EQ(peer.requests().size(), 2u);
}

// ---------------------------------------------------------------------------------------
// Against the fixture server

namespace {
struct fixtureCase {
    const char *mode;
    int requests;       // queued on one connection
    uint32_t timeoutMs; // of each request
    const char *body;   // of each response, when no error is expected
    const char *error;  // of each request
    int connections;    // that the server accepted
};

// With two requests, one connection means that it was kept for the second, and two mean that it
// was given up in between. After a malformed or cut-off response the second request needs a new
// connection. In "backlog" the connect itself runs into the time limit, so the server counts none
// and the error is "Connect timeout"; in "silent" the connection is accepted and the answer stays
// away.
const fixtureCase kFixtureCases[] = {
    {"length", 2, 30000, "hello", "", 1},
    {"eof", 2, 30000, "until close", "", 2},
    {"chunked", 2, 30000, "hello world", "", 1},
    {"badchunk", 2, 30000, "", "Badly formed server response", 2},
    {"midheaders", 2, 30000, "", "Premature end of stream", 2},
    {"silent", 1, 300, "", "Timeout", 1},
    {"backlog", 1, 300, "", "Connect timeout", 0},
    {"lowerclose", 2, 30000, "hello", "", 2},
    {"http10", 2, 30000, "hello", "", 2},
    {"trickle", 2, 30000, "abcdefg", "", 1},
};

// GoogleTest finds this by the argument's namespace and prints the mode in its messages in place
// of the struct's raw bytes.
void PrintTo(const fixtureCase &c, std::ostream *os) { *os << c.mode; }

class HttpClientFixture : public ::testing::TestWithParam<fixtureCase> {};
} // namespace

TEST_P(HttpClientFixture, ModeGivesBodyErrorAndConnectionCount) {
    const fixtureCase &c = GetParam();
    childProcess server({"python3", fixtureServer(), c.mode});
    ASSERT_GT(server.port(), 0);
    // Held by pointer so that a recorder's address, which the callbacks use, stays the same when
    // the vector grows. Declared outside the block, so the recorders also outlive the harness.
    std::vector<std::unique_ptr<recorder>> results;
    auto started = std::chrono::steady_clock::now();
    {
        // The harness ends with this block, so the connection is already removed when the server
        // is asked for its count.
        harness h(server.port());
        // All requests are queued before the first wait, so the second one is handed over without
        // waiting for the first to finish.
        for (int i = 0; i < c.requests; ++i) {
            results.emplace_back(new recorder);
            h.queue(*results.back(), "GET", "/" + std::to_string(i), 1, c.timeoutMs);
        }
        for (auto &r : results) ASSERT_TRUE(r->wait(kWaitMs));
    }
    auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    for (auto &r : results) {
        EXPECT_EQ(r->error(), c.error);
        if (*c.error == '\0') {
            ASSERT_TRUE(r->entry());
            EXPECT_EQ(r->entry()->status, 200);
            EXPECT_EQ(r->entry()->body, c.body);
        }
    }
    // A field sent after the last chunk must turn up among the ordinary headers.
    if (std::string(c.mode) == "chunked") {
        EXPECT_EQ(results[0]->entry()->headers["X-Trailer"], "done");
    }
    // Cases with a short limit must not fail early: one request with 300 ms has to take at least
    // 300 ms. The upper bound is the recorder's wait.
    if (c.timeoutMs < 30000) {
        EXPECT_GE(elapsedMs, static_cast<long>(c.timeoutMs) * c.requests);
    }
    // Closes the server's input, which ends it, and reads the count it prints. A server that
    // prints none gives -1, which matches no case.
    EXPECT_EQ(server.finish(), c.connections);
}

// The last argument names each test after its mode, so a new mode must be unique and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Modes, HttpClientFixture, ::testing::ValuesIn(kFixtureCases),
                         [](const ::testing::TestParamInfo<fixtureCase> &i) { return std::string(i.param.mode); });

TEST(HttpClientFixtureRetries, FailedAttemptsAreRetriedThenGivenUp) {
    childProcess server({"python3", fixtureServer(), "midheaders"});
    ASSERT_GT(server.port(), 0);
    recorder r;
    {
        harness h(server.port());
        // Three attempts are allowed, and in this mode each one fails.
        h.queue(r, "GET", "/", 3);
        ASSERT_TRUE(r.wait(kWaitMs));
    }
    // The first two failures are reported as progress only; the third uses up the attempts and
    // becomes the single error. Each attempt connects anew, hence three "Connecting" texts and
    // three connections at the server.
    EXPECT_EQ(r.error(), "Premature end of stream");
    EXPECT_EQ(r.errorCalls(), 1);
    EXPECT_EQ(r.progressCount("Premature end of stream"), 2);
    EXPECT_EQ(r.progressCount("Connecting"), 3);
    EXPECT_EQ(server.finish(), 3);
}

// ---------------------------------------------------------------------------------------
// URL texts

TEST(HttpClientUrl, PortsOutsideTheRangeAreRefused) {
    // 112648 and 4294967376 wrap to 47112 and 80 when narrowed; none may reach a port.
    for (const char *port : {"112648", "65536", "0", "4294967376", "-1", "+80", "8a", ""}) {
        // Signs and trailing letters are refused as well as values out of range. An empty text
        // after the colon is also an error, although a URL with no colon at all goes to port 80.
        SCOPED_TRACE(port);
        int status = 0;
        std::string body;
        try {
            httpClient_get(std::string("http://127.0.0.1:") + port + "/", status, body);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "Bad port in url");
        }
    }
    // The two ends of the range, 65535 and 1, are accepted. Only the request is built here, so
    // nothing has to listen on these ports.
    EXPECT_EQ(httpClient_requestForUrl("http://127.0.0.1:65535/")->url.m_authority.m_port, "65535");
    EXPECT_EQ(httpClient_requestForUrl("http://127.0.0.1:1")->url.m_authority.m_port, "1");
}

TEST(HttpClientUrl, TargetGoesOnTheWireAsWritten) {
    scriptedPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true);
    const std::string base = "http://127.0.0.1:" + std::to_string(peer.port());
    // Escapes already in the text stay as they are, so %25 does not become %2525. A raw space,
    // control byte or non-ASCII byte is escaped one byte at a time: the two bytes C3 A9 become
    // %C3%A9.
    const struct {
        std::string url;
        const char *target;
    } cases[] = {
        {base + "/a%2Fb/c%3Fd?q=%2F&r=a%26b", "/a%2Fb/c%3Fd?q=%2F&r=a%26b"}, // escapes mean what they say
        {base + "/100%25", "/100%25"},
        {base + "/a b/\x01\xC3\xA9", "/a%20b/%01%C3%A9"}, // what cannot stand in a request line
    };
    // The peer keeps the requests of all cases, so the expected size rises by one per turn and the
    // newest request is the last.
    size_t seen = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        int status = 0;
        std::string body;
        httpClient_get(c.url, status, body);
        EXPECT_EQ(body, "ok");
        const std::vector<std::string> got = peer.requests();
        ASSERT_EQ(got.size(), ++seen);
        EXPECT_EQ(got.back().substr(0, got.back().find("\r\n")), std::string("GET ") + c.target + " HTTP/1.1");
    }
}
