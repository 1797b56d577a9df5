// The request reader, request completion and the keep-alive rule, on a connection that
// the test slices itself.
#include "foundation/net/http_server.h"
#include "http_server_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <chrono>
#include <string>
#include <vector>

using httpTest::directConnection;

namespace {

// Holds a reference to each entry, so a test can still inspect a request after its connection has
// gone on to the next one. The handlers are plain functions and have no other place to leave their
// results.
std::vector<refPtr<httpServer_RequestEntry>> gCaptured;

// Serves every request with a reply naming its path, and keeps the entry for the test.
bool capture(refPtr<httpServer_RequestEntry> e) {
    gCaptured.push_back(e);
    // The response goes out as it stands, with no status line added, so a test reads back exactly
    // \"R/a\" for the path /a. Returning true at the first poll completes the request at once.
    e->m_response = "R" + e->m_path;
    return true;
}

// Being the default registration, the handler gets every path, as these tests register no others.
// The 7 comes back as m_requestId in the entry.
struct capturing : directConnection {
    capturing() {
        // The list is global, so it has to be emptied here, or the counts checked by the next case
        // would include earlier requests.
        gCaptured.clear();
        listener.setDefaultPollHandler(&capture, 7);
    }
};

// Builds the start of m_lastError, which names the state that failed. Comparing the whole text
// thus checks where a request was refused as well as why.
std::string sig(const char *state) {
    return std::string("trigger httpServer_Connection::") + state + "(const httpServer_Connection::message_t&) - ";
}

typedef std::vector<std::pair<std::string, std::string>> pairs;

pairs queryOf(const httpServer_RequestEntry &e) {
    pairs q;
    // Turns the stored names and values into plain strings, so that the whole query can be
    // compared with the expected list in one check.
    for (auto &p : e.m_query) q.emplace_back(p.first.hideAsString(), p.second.hideAsString());
    return q;
}

// The fragments are sent one after another, and the request may become complete only with the last
// one.
struct goodCase {
    const char *name;
    std::vector<std::string> fragments;
    std::string method, path, version;
    pairs query;
    std::string body;
};

TEST(HttpConnection, ReadsRequestLinesHeadersAndBodies) {
    // Chunk sizes are hexadecimal: A announces the ten digits and 0000000B the eleven bytes of
    // \"hello world\"; an extension such as \";ext=1\" is skipped. In the query, %41 is decoded to
    // A and a name without an equals sign gets an empty value. The version is the whole rest of
    // the line after the second space.
    const std::vector<goodCase> cases = {
        {"query", {"GET /a?x=1 HTTP/1.1\r\n\r\n"}, "GET", "/a", "HTTP/1.1", {{"x", "1"}}, ""},
        {"absolute uri", {"GET http://host:8080/a HTTP/1.1\r\n\r\n"}, "GET", "/a", "HTTP/1.1", {}, ""},
        {"any scheme", {"PUT zz://h/p/q?a=%41&b HTTP/1.0\r\n\r\n"}, "PUT", "/p/q", "HTTP/1.0", {{"a", "A"}, {"b", ""}}, ""},
        {"trailing question mark", {"GET /a? HTTP/1.1\r\n\r\n"}, "GET", "/a", "HTTP/1.1", {}, ""},
        {"version kept whole", {"GET / HTTP/1.1 and more\r\n\r\n"}, "GET", "/", "HTTP/1.1 and more", {}, ""},
        {"empty version", {"GET / \r\n\r\n"}, "GET", "/", "", {}, ""},
        {"split over receives", {"GE", "T /s", "plit HTTP/1.", "1\r", "\n", "\r\n"}, "GET", "/split", "HTTP/1.1", {}, ""},
        {"identity in two parts", {"POST /b HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", "cde"}, "POST", "/b", "HTTP/1.1", {}, "abcde"},
        {"identity coding named", {"POST /b HTTP/1.1\r\nTransfer-Encoding: Identity\r\nContent-Length: 2\r\n\r\nxy"}, "POST", "/b", "HTTP/1.1", {}, "xy"},
        {"no length: empty body", {"POST /c HTTP/1.1\r\nX: 1\r\n\r\n"}, "POST", "/c", "HTTP/1.1", {}, ""},
        {"content length 0", {"POST /c HTTP/1.1\r\nContent-Length: 0\r\n\r\n"}, "POST", "/c", "HTTP/1.1", {}, ""},
        {"chunked", {"POST /k HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n4;ext=1\r\nabcd\r\n5\r\nefghi\r\n0\r\nX-Trailer: t\r\n\r\n"}, "POST", "/k", "HTTP/1.1", {}, "abcdefghi"},
        {"chunked in pieces", {"POST /k HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n", "A\r\n0123", "456789\r", "\n0\r\n", "\r\n"}, "POST", "/k", "HTTP/1.1", {}, "0123456789"},
        {"chunk size with spaces and upper case", {"POST /k HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n 0000000B \r\nhello world\r\n0\r\n\r\n"}, "POST", "/k", "HTTP/1.1", {}, "hello world"},
    };
    for (const goodCase &c : cases) {
        SCOPED_TRACE(c.name);
        capturing d;
        for (size_t i = 0; i < c.fragments.size(); ++i) {
            d.feed(c.fragments[i]);
            if (i + 1 < c.fragments.size()) {
                EXPECT_TRUE(gCaptured.empty()) << "complete too early";
            }
        }
        // Stops the test here if nothing was captured, since the next line uses the first element;
        // the connection's last error then tells why.
        ASSERT_EQ(gCaptured.size(), 1u) << d.conn->m_lastError;
        const httpServer_RequestEntry &e = *gCaptured[0];
        EXPECT_EQ(e.m_method, c.method);
        EXPECT_EQ(e.m_path, c.path);
        EXPECT_EQ(e.m_version, c.version);
        EXPECT_EQ(queryOf(e), c.query);
        EXPECT_EQ(e.m_body, c.body);
        EXPECT_EQ(e.m_requestId, 7);
        EXPECT_EQ(e.m_peerAddress, "127.0.0.1");
        // The peer's port is picked by the system, so the check can only ask for a nonzero one.
        EXPECT_GT(e.m_peerPort, 0u);
        EXPECT_EQ(httpTest::readAvailable(d.peer, 1000), "R" + c.path);
    }
}

TEST(HttpConnection, HeaderNamesAreLowerCaseAndValuesStripped) {
    capturing d;
    // Blanks around names and values are dropped, but the one inside \"a b\" stays. Of two headers
    // whose names differ only in case, the later wins. A line starting with a tab still counts as
    // a header, because it has a colon.
    d.feed("GET / HTTP/1.1\r\nContent-Type : a b \r\nX-Dup: 1\r\nx-dup:2\r\n\tSpaced:\t v\r\nEmpty:\r\n\r\n");
    ASSERT_EQ(gCaptured.size(), 1u);
    const auto &h = gCaptured[0]->m_headers;
    EXPECT_EQ(h, (std::map<std::string, std::string>{{"content-type", "a b"}, {"x-dup", "2"}, {"spaced", "v"}, {"empty", ""}}));
    EXPECT_TRUE(gCaptured[0]->hasHeader("x-dup"));
    EXPECT_EQ(gCaptured[0]->header("content-type"), "a b");
    // A missing header reads as an empty string, just like a header sent without a value;
    // hasHeader is the way to tell them apart.
    EXPECT_EQ(gCaptured[0]->header("missing"), "");
}

// Trailer lines go into the same map as the headers and are read after the body, so a trailer with
// the same name overwrites the earlier value.
TEST(HttpConnection, ChunkTrailerReplacesHeader) {
    capturing d;
    d.feed("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nX-T: header\r\n\r\n1\r\nz\r\n0\r\nX-T: trailer\r\n\r\n");
    ASSERT_EQ(gCaptured.size(), 1u);
    EXPECT_EQ(gCaptured[0]->header("x-t"), "trailer");
    EXPECT_EQ(gCaptured[0]->m_body, "z");
}

struct badCase {
    const char *name;
    std::string input;
    // When false, the bytes alone must make the server give up, without waiting for the end of the
    // stream.
    bool closeAfter; // the peer half-closes after sending
    std::string expectedError;
};

TEST(HttpConnection, MalformedRequestsCloseWithoutAReply) {
    const std::string bigLine = "GET /" + std::string(8200, 'a') + " HTTP/1.1\r\n\r\n";
    std::string manyHeaders = "GET / HTTP/1.1\r\n";
    // Makes 101 lines, one more than allowed. Each name is different, so no header replaces
    // another.
    for (int i = 0; i < 101; ++i) {
        manyHeaders += 'H';
        manyHeaders += std::to_string(i);
        manyHeaders += ": v\r\n";
    }
    manyHeaders += "\r\n";
    // Some cases sit right beside accepted input. Nine hex digits are refused even though their
    // value is 1, while the eight digits of 0000000B pass in the earlier test. The 9000 bytes
    // without a line end must fail before any end arrives, or a peer could make the buffer grow
    // without bound. Two spaces after the method give an empty URI, as separators aren't merged.
    const std::vector<badCase> cases = {
        {"two tokens", "GET /a\r\n", false, sig("readRequestLineState") + "Badly formed http request"},
        {"one token", "GET\r\n", false, sig("readRequestLineState") + "Badly formed http request"},
        {"empty line first", "\r\nGET / HTTP/1.1\r\n\r\n", false, sig("readRequestLineState") + "Badly formed http request"},
        {"empty uri", "GET  /a HTTP/1.1\r\n\r\n", false, sig("readRequestLineState") + "Badly formed http request. Request URI empty"},
        {"no scheme", "GET abc HTTP/1.1\r\n\r\n", false, sig("readRequestLineState") + "Badly formed http request. Absolute URI missing protocol specifier."},
        {"asterisk", "OPTIONS * HTTP/1.1\r\n\r\n", false, sig("readRequestLineState") + "Badly formed http request. Absolute URI missing protocol specifier."},
        {"no host", "GET http:// HTTP/1.1\r\n\r\n", false, sig("readRequestLineState") + "Badly formed http request. URI has no host after protocol specifier"},
        {"no path", "GET http://host HTTP/1.1\r\n\r\n", false, sig("readRequestLineState") + "Badly formed http request. There is no path."},
        {"header without colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", false, sig("readHeaderLineState") + "Badly formed http request"},
        {"continuation line", "GET / HTTP/1.1\r\nA: 1\r\n  more\r\n\r\n", false, sig("readHeaderLineState") + "Badly formed http request"},
        {"gzip", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", false, sig("readHeaderLineState") + "Unsupported transfer encoding (gzip)"},
        {"coding list", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", false, sig("readHeaderLineState") + "Unsupported transfer encoding (gzip, chunked)"},
        {"signed length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", false, sig("readHeaderLineState") + "Badly formed http request. Bad Content-Length"},
        {"length with text", "POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", false, sig("readHeaderLineState") + "Badly formed http request. Bad Content-Length"},
        {"empty length", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", false, sig("readHeaderLineState") + "Badly formed http request. Bad Content-Length"},
        {"chunk size not hex", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, sig("readBodyChunkedSizeState") + "Badly formed http request. Bad chunk size"},
        {"chunk size empty", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n;x\r\n", false, sig("readBodyChunkedSizeState") + "Badly formed http request. Bad chunk size"},
        {"chunk size signed", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n+5\r\n", false, sig("readBodyChunkedSizeState") + "Badly formed http request. Bad chunk size"},
        {"chunk size nine digits", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n000000001\r\n", false, sig("readBodyChunkedSizeState") + "Badly formed http request. Bad chunk size"},
        {"trailer without colon", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nbad\r\n\r\n", false, sig("readBodyChunkedTrailersState") + "Badly formed http request"},
        {"line too long", bigLine, false, sig("readRequestLineState") + "Line longer than 8192 bytes"},
        {"unended line too long", std::string(9000, 'G'), false, sig("readRequestLineState") + "Line longer than 8192 bytes"},
        {"too many headers", manyHeaders, false, sig("readHeaderLineState") + "More than 100 header lines"},
        {"close without sending", "", true, sig("readRequestLineState") + "Premature end of stream"},
        {"close in request line", "GET / HT", true, sig("readRequestLineState") + "Premature end of stream"},
        {"close in headers", "GET / HTTP/1.1\r\nA: b", true, sig("readHeaderLineState") + "Premature end of stream"},
        {"close in identity body", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", true, sig("readBodyState") + "Premature socket close"},
        {"close in chunk", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true, sig("readBodyChunkedContentState") + "Premature end of stream"},
        {"close before trailers end", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", true, sig("readBodyChunkedTrailersState") + "Premature end of stream"},
    };
    for (const badCase &c : cases) {
        SCOPED_TRACE(c.name);
        capturing d;
        if (!c.input.empty()) httpTest::sendAll(d.peer, c.input);
        // Ends only the sending side, so the peer can still read and notice whether a reply comes.
        if (c.closeAfter) ::shutdown(d.peer, SHUT_WR);
        d.pump(200);
        EXPECT_TRUE(d.finished);
        EXPECT_EQ(d.conn->m_lastError, c.expectedError);
        EXPECT_TRUE(gCaptured.empty());
        // Empty output alone could also mean a connection left waiting, so the end of the stream
        // is checked as well.
        bool eof = false;
        EXPECT_EQ(httpTest::readAvailable(d.peer, 2000, &eof), "");
        EXPECT_TRUE(eof);
    }
}

// A body beyond the bound is answered 413; what the peer still sends is read and
// dropped until it closes, so that it reads the reply instead of a reset.
TEST(HttpConnection, BodiesBeyondTheBoundAre413) {
    // The bound of 4194304 bytes is 400000 in hex, so the chunk of 400001 is one too many. In the
    // last case one byte is already stored, and 1 + 4194304 again passes the bound by one. That
    // case also asks for keep-alive, which must not keep the connection open after the refusal.
    const std::vector<badCase> cases = {
        {"huge length", "POST / HTTP/1.1\r\nContent-Length: 4000000000\r\n\r\n", false, sig("readHeaderLineState") + "Request body larger than 4194304 bytes"},
        {"length one past the bound", "POST / HTTP/1.1\r\nContent-Length: 4194305\r\n\r\nabc", false, sig("readHeaderLineState") + "Request body larger than 4194304 bytes"},
        {"chunk beyond the bound", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n400001\r\n", false, sig("readBodyChunkedSizeState") + "Request body larger than 4194304 bytes"},
        {"chunks adding up beyond the bound", "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n400000\r\n", false, sig("readBodyChunkedSizeState") + "Request body larger than 4194304 bytes"},
    };
    for (const badCase &c : cases) {
        SCOPED_TRACE(c.name);
        capturing d;
        httpTest::sendAll(d.peer, c.input);
        d.pump(200);
        // The server has ended only its sending side at this point; the connection lives on to
        // drain what the peer sends.
        EXPECT_FALSE(d.finished) << "closed before the peer is done";
        EXPECT_EQ(d.conn->m_lastError, c.expectedError);
        EXPECT_TRUE(gCaptured.empty());
        bool eof = false;
        EXPECT_EQ(httpTest::readAvailable(d.peer, 2000, &eof), httpServer_tooLargeReply);
        EXPECT_TRUE(eof) << "the reply ends the server's side";
        httpTest::sendAll(d.peer, std::string(100000, 'b')); // the rest of the body, dropped
        d.pump(200);
        EXPECT_FALSE(d.finished);
        ::shutdown(d.peer, SHUT_WR);
        // The peer's end of stream finishes the draining, so the connection closes without using
        // up the linger time.
        d.pump(200);
        EXPECT_TRUE(d.finished);
    }
    // A peer that neither sends nor closes is closed when the linger time is over.
    capturing d;
    httpTest::sendAll(d.peer, cases[0].input);
    const auto t0 = std::chrono::steady_clock::now();
    // The count limits the wait, so a connection that fails to close fails the test and doesn't
    // hang it.
    for (int i = 0; i < 100 && !d.finished; ++i) d.pump(100);
    EXPECT_TRUE(d.finished);
    // The clock starts before the refusal is handled, so the linger time lies inside the measured
    // span; 100 ms are left as slack.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(httpServer_limits::lingerMs - 100));
}

TEST(HttpConnection, BareNewlinesNeverEndALine) {
    capturing d;
    // With no carriage return the request line is still open: there is no request and no error,
    // and the connection keeps waiting for more bytes.
    EXPECT_FALSE(d.feed("GET / HTTP/1.1\n\n"));
    EXPECT_TRUE(gCaptured.empty());
    EXPECT_FALSE(d.finished);
}

TEST(HttpConnection, BytesBeyondTheBodyStartTheNextRequest) {
    capturing d;
    // Two pipelined requests in one write: the second follows exactly five body bytes.
    d.feed("POST /one HTTP/1.1\r\nContent-Length: 5\r\n\r\n12345GET /two HTTP/1.1\r\n\r\n");
    // The second request may already sit in the read buffer, with no new bytes due from the
    // socket, so the connection has to carry on from what it holds.
    d.pump();
    ASSERT_EQ(gCaptured.size(), 2u) << d.conn->m_lastError;
    EXPECT_EQ(gCaptured[0]->m_body, "12345");
    EXPECT_EQ(gCaptured[1]->m_path, "/two");
    // The replies leave in the order of the requests, joined without anything between them.
    EXPECT_EQ(httpTest::readAvailable(d.peer, 1000), "R/oneR/two");
    // And after a chunked body.
    d.feed("POST /three HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\nGET /four HTTP/1.1\r\n\r\n");
    d.pump();
    ASSERT_EQ(gCaptured.size(), 4u) << d.conn->m_lastError;
    // The list still holds the first two requests, so this pair is at 2 and 3.
    EXPECT_EQ(gCaptured[2]->m_body, "ab");
    EXPECT_EQ(gCaptured[3]->m_path, "/four");
}

TEST(HttpConnection, CompleteChunkedBodyBeforeHalfCloseIsServed) {
    capturing d;
    // The whole request and the end of the stream are both there before the server runs. The end
    // of the stream must not win over a request that is already complete.
    httpTest::sendAll(d.peer, "POST /hc HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    ::shutdown(d.peer, SHUT_WR);
    d.pump(200);
    ASSERT_EQ(gCaptured.size(), 1u) << d.conn->m_lastError;
    EXPECT_EQ(gCaptured[0]->m_body, "abc");
    bool eof = false;
    EXPECT_EQ(httpTest::readAvailable(d.peer, 1000, &eof), "R/hc");
    EXPECT_TRUE(eof);
}

TEST(HttpConnection, ManySmallChunksDoNotPileUpInTheBuffer) {
    capturing d;
    d.feed("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::string chunks;
    // Each chunk takes six bytes on the wire for one byte of body, so a round sends 240000 bytes.
    // The limit checked below is smaller than a single round, which holds only if consumed bytes
    // leave the buffer.
    for (int i = 0; i < 40000; ++i) chunks += "1\r\nx\r\n";
    for (int i = 0; i < 5; ++i) {
        d.feed(chunks);
        EXPECT_LT(d.conn->m_readBuffer.size(), 200000u);
    }
    d.feed("0\r\n\r\n");
    ASSERT_EQ(gCaptured.size(), 1u) << d.conn->m_lastError;
    // Five rounds of 40000 one-byte chunks make 200000 bytes of body.
    EXPECT_EQ(gCaptured[0]->m_body, std::string(200000, 'x'));
}

struct keepCase {
    std::string version;
    std::string connectionHeader; // empty: none
    bool kept;
};

TEST(HttpConnection, KeepAliveRule) {
    // With HTTP/1.0 the connection is kept only if the header's whole value is keep-alive, in
    // either case of letters; a list holding it doesn't count. With the other versions it is kept
    // unless the value is close. The version is compared exactly, so the lower-case http/1.0 falls
    // under the second rule.
    const std::vector<keepCase> cases = {
        {"HTTP/1.0", "", false},          {"HTTP/1.0", "Keep-Alive", true}, {"HTTP/1.0", "keep-alive, x", false},
        {"HTTP/1.0", "close", false},     {"HTTP/1.1", "", true},           {"HTTP/1.1", "close", false},
        {"HTTP/1.1", "CLOSE", false},     {"HTTP/1.1", "keep-alive", true}, {"HTTP/1.1", "keep-alive, x", true},
        {"http/1.0", "", true},
    };
    for (const keepCase &c : cases) {
        SCOPED_TRACE(c.version + " / " + c.connectionHeader);
        capturing d;
        std::string req = "GET /k " + c.version + "\r\n";
        if (!c.connectionHeader.empty()) req += "Connection: " + c.connectionHeader + "\r\n";
        d.feed(req + "\r\n");
        ASSERT_EQ(gCaptured.size(), 1u);
        bool eof = false;
        // A kept connection gives no end of stream, so the read would use up its whole waiting
        // time; a short one is enough there.
        EXPECT_EQ(httpTest::readAvailable(d.peer, c.kept ? 200 : 2000, &eof), "R/k");
        EXPECT_EQ(d.finished, !c.kept);
        EXPECT_EQ(eof, !c.kept);
    }
}

// What counts is whether the request line has been read. Before that, a stop ends the connection
// at the next pass and drops a partial line; after that, the request is read to its end and
// answered.
TEST(HttpConnection, StopEndsIdleConnectionsAndFinishesBusyOnes) {
    {
        capturing d; // waiting for a first request
        d.pump();
        d.conn->requestStop();
        EXPECT_TRUE(d.pump());
    }
    {
        capturing d; // a partial request line is dropped
        d.feed("GET /a");
        d.conn->requestStop();
        EXPECT_TRUE(d.pump());
    }
    {
        capturing d; // kept alive after a reply, then idle
        d.feed("GET /a HTTP/1.1\r\n\r\n");
        EXPECT_FALSE(d.finished);
        d.conn->requestStop();
        EXPECT_TRUE(d.pump());
        EXPECT_EQ(httpTest::readAvailable(d.peer, 1000), "R/a");
    }
    {
        capturing d; // reading headers: the request is finished and answered first
        d.feed("GET /b HTTP/1.1\r\nA: 1\r\n");
        d.conn->requestStop();
        EXPECT_FALSE(d.pump());
        // The empty line completes the headers, the reply goes out and the connection ends,
        // although HTTP/1.1 would otherwise keep it alive.
        EXPECT_TRUE(d.feed("\r\n"));
        EXPECT_EQ(httpTest::readAvailable(d.peer, 1000), "R/b");
    }
}

// ---------------------------------------------------------------------------------
// Completion by registration kind

std::string okReply(const std::string &type, const std::string &body) {
    // The length counts the bytes of the body alone. Registered texts, files and replies from
    // sendResponse are all expected in this form.
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// The answer when a path is registered but its file gives no content, or when the default is an
// empty registration. A path nobody registered gets the default page instead, which goes out with
// status 200.
const std::string notFound = "HTTP/1.0 404 Resource Not Found\r\nContent-Type: text/html\r\nContent-Length: 90\r\n\r\n"
                             "<HTML><HEAD><title>Not Found</title></HEAD><BODY>Resource Not Found (Hearth)</BODY></HTML>";

// Stays at -1 until a handler has been given a socket.
int gHandedSocket = -1;
void takeSocket(refPtr<httpServer_RequestEntry> e, socketOps::tSOCKET s) {
    gCaptured.push_back(e);
    gHandedSocket = s;
}

void throwingHandler(refPtr<httpServer_RequestEntry>, socketOps::tSOCKET) { throw std::runtime_error("handler failed"); }

// Counts the calls across passes, so each case has to reset it. The first two calls return false
// and the connection must ask again; the third sets the reply and returns true.
int gPolls = 0;
bool slowPoll(refPtr<httpServer_RequestEntry> e) {
    if (++gPolls < 3) return false;
    e->m_response = "polled";
    return true;
}

TEST(HttpCompletion, ServesEachKind) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char dirTemplate[] = "/tmp/wh_http_XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    {
        // The unnamed stream is destroyed at the end of the statement, so the text is on file
        // before the server reads it. The next line creates an empty file in the same way.
        std::ofstream(dir + "/policy.xml") << "<cross-domain-policy/>\n";
        std::ofstream(dir + "/empty.xml");
    }
    struct kindCase {
        std::string path;
        std::string expected;
    };
    // Paths match exactly, so a trailing slash or other letter case leads to the default page,
    // while the query is cut off before the lookup. A missing file, an empty one and a directory
    // all end in the same 404.
    const std::vector<kindCase> cases = {
        {"/text", okReply("text/plain", "hello")},
        {"/file", okReply("text/xml", "<cross-domain-policy/>\n")},
        {"/missing", notFound},
        {"/empty", notFound},
        {"/directory", notFound},
        {"/unregistered", okReply("text/html", canned404Page)},
        {"/text/", okReply("text/html", canned404Page)},
        {"/TEXT", okReply("text/html", canned404Page)},
        {"/text?x=1", okReply("text/plain", "hello")},
        {"/poll", "polled"},
    };
    for (const kindCase &c : cases) {
        SCOPED_TRACE(c.path);
        directConnection d;
        gPolls = 0;
        d.listener.registerText("/text", "text/plain", "hello");
        d.listener.registerFile("/file", "text/xml", uniString::utf8(dir + "/policy.xml"));
        d.listener.registerFile("/missing", "text/xml", uniString::utf8(dir + "/nothing.xml"));
        d.listener.registerFile("/empty", "text/xml", uniString::utf8(dir + "/empty.xml"));
        d.listener.registerFile("/directory", "text/xml", uniString::utf8(dir));
        d.listener.registerPollHandler("/poll", &slowPoll, 3);
        d.feed("GET " + c.path + " HTTP/1.1\r\nConnection: close\r\n\r\n");
        bool eof = false;
        EXPECT_EQ(httpTest::readAvailable(d.peer, 2000, &eof), c.expected);
        EXPECT_TRUE(eof);
        EXPECT_TRUE(d.finished);
    }
    // Registration changes are seen by the next request; the default can be replaced.
    {
        // One connection stays open through all three requests, so each answer shows that the
        // registration is looked up anew for every request.
        directConnection d;
        d.listener.registerText("/t", "text/plain", "first");
        d.listener.registerText("/t", "text/plain", "second");
        d.feed("GET /t HTTP/1.1\r\n\r\n");
        EXPECT_EQ(httpTest::readAvailable(d.peer, 1000), okReply("text/plain", "second"));
        d.listener.unregister("/t");
        d.listener.setDefaultText("text/plain", "default");
        d.feed("GET /t HTTP/1.1\r\n\r\n");
        EXPECT_EQ(httpTest::readAvailable(d.peer, 1000), okReply("text/plain", "default"));
        // A default-constructed registration has the type kNone, which leaves nothing to serve.
        d.listener.m_registrations.setDefault(pathRegistration());
        d.feed("GET /t HTTP/1.1\r\n\r\n");
        EXPECT_EQ(httpTest::readAvailable(d.peer, 1000), notFound);
    }
    // The files go first, because rmdir removes only an empty directory.
    std::remove((dir + "/policy.xml").c_str());
    std::remove((dir + "/empty.xml").c_str());
    rmdir(dir.c_str());
}

TEST(HttpCompletion, ResponseHandlerTakesTheSocket) {
    directConnection d;
    gCaptured.clear();
    gHandedSocket = -1;
    d.listener.registerHandler("/vu", &takeSocket, 9);
    // Saved now, since the connection's own copy becomes -1 once the socket is handed over.
    const int original = d.conn->m_socket;
    EXPECT_TRUE(d.feed("GET /vu HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(gCaptured.size(), 1u);
    EXPECT_EQ(gCaptured[0]->m_requestId, 9);
    EXPECT_EQ(gHandedSocket, original);
    EXPECT_EQ(d.conn->m_socket, -1);
    // The connection is gone, the socket still open: the handler streams on it.
    httpTest::sendAll(gHandedSocket, "stream");
    EXPECT_EQ(httpTest::readAvailable(d.peer, 1000), "stream");
    // The handler took over ownership, so the connection no longer closes this socket and the test
    // has to.
    socketOps::close(gHandedSocket);

    directConnection t;
    t.listener.registerHandler("/vu", &throwingHandler, 0);
    EXPECT_TRUE(t.feed("GET /vu HTTP/1.1\r\n\r\n"));
    // The exception is caught inside the connection and its text ends up in m_lastError. The peer
    // gets no reply, only the end of the stream.
    EXPECT_EQ(t.conn->m_lastError, sig("requestCompleteState") + "handler failed");
    bool eof = false;
    EXPECT_EQ(httpTest::readAvailable(t.peer, 1000, &eof), "");
    EXPECT_TRUE(eof);
}

TEST(HttpCompletion, ApplicationRequestWaitsForTheReply) {
    directConnection d;
    d.listener.registerRequest("/api", 4);
    d.feed("POST /api?seq=1 HTTP/1.1\r\nContent-Length: 3\r\n\r\nop=");
    ASSERT_FALSE(d.listener.requestQueueEmpty());
    refPtr<httpServer_RequestEntry> e = d.listener.requestQueuePop();
    ASSERT_TRUE(e);
    EXPECT_TRUE(d.listener.requestQueueEmpty());
    // Popping an empty queue gives an empty pointer and doesn't block.
    EXPECT_FALSE(d.listener.requestQueuePop());
    // The zero timeout only asks whether the event is set, which is how the application learns of
    // a queued request.
    EXPECT_EQ(waitForSingleObject(d.listener.m_requestEvent, 0), 1);
    EXPECT_EQ(e->m_requestId, 4);
    EXPECT_EQ(e->m_body, "op=");
    EXPECT_TRUE(e->m_queued);
    // Re-registering the path while the application works does not take the entry back.
    d.listener.registerText("/api", "text/plain", "oops");
    EXPECT_FALSE(d.pump());
    EXPECT_EQ(httpTest::readAvailable(d.peer, 200), "");
    // Stores the reply and sets the entry's event; the bytes go out when the connection is pumped
    // next. The length is passed separately and is 4 for \"<r/>\".
    e->sendResponse("<r/>", 4, "text/xml");
    d.pump();
    EXPECT_EQ(httpTest::readAvailable(d.peer, 1000), okReply("text/xml", "<r/>"));

    // A notified entry with an empty reply sends nothing and goes on by the keep-alive rule.
    d.listener.registerRequest("/api", 4);
    d.feed("GET /api HTTP/1.1\r\n\r\n");
    e = d.listener.requestQueuePop();
    ASSERT_TRUE(e);
    // Signals completion without a reply having been set, so the connection must not wait for one.
    e->notifyResponse();
    d.pump();
    EXPECT_FALSE(d.finished);
    EXPECT_EQ(httpTest::readAvailable(d.peer, 200), "");
}

TEST(HttpCompletion, LargeReplyGoesOutOverSeveralPasses) {
    directConnection d;
    const std::string big(24 * 1024 * 1024, 'b');
    d.listener.registerText("/big", "application/octet-stream", big);
    d.feed("GET /big HTTP/1.1\r\n\r\n");
    // More than the socket takes at once: the rest waits for the peer to read.
    refPtr<httpServer_RequestEntry> entry = d.conn->m_request;
    // The extra reference keeps the entry readable after the connection lets go of its request, so
    // the final count can be checked too.
    EXPECT_LT(entry->m_bytesSent, big.size());
    EXPECT_FALSE(d.finished);
    std::string got;
    int passes = 0;
    const std::string expected = okReply("application/octet-stream", big);
    // Reading frees room in the socket and the pump then sends more, so the two have to alternate.
    // The limit on passes turns a stalled transfer into a failed test.
    while (got.size() < expected.size() && passes < 10000) {
        got += httpTest::readAvailable(d.peer, 1000);
        d.pump();
        ++passes;
    }
    EXPECT_EQ(got.size(), expected.size());
    // The count covers the headers as well as the body, so it ends above big.size().
    EXPECT_EQ(entry->m_bytesSent, expected.size());
    // Compared as a truth value, because EXPECT_EQ would print both 24 MB strings on a mismatch.
    EXPECT_TRUE(got == expected);
    EXPECT_FALSE(d.finished);
}

TEST(HttpRequestEntry, SendResponseBuildsTheReply) {
    refPtr<httpServer_RequestEntry> e(new httpServer_RequestEntry);
    e->sendResponse("", 0, "text/xml");
    EXPECT_EQ(e->m_response, "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(waitForSingleObject(e->m_responseEvent, 0), 1);
    // The zero byte in the middle shows that the given length decides, not the end of a C string.
    // The second call also replaces the first reply instead of adding to it.
    const char bin[] = {'a', '\0', 'b'};
    e->sendResponse(bin, 3, "application/octet-stream");
    EXPECT_EQ(e->m_response, okReply("application/octet-stream", std::string(bin, 3)));
}

TEST(HttpRegistrations, LookupIsExactAndDefaultIsTheNotFoundPage) {
    pathRegistrationMap m;
    EXPECT_EQ(m.lookup("/x").type, pathRegistration::kNone);
    // A map by itself has no default page; the listener puts it in, as the end of this test shows.
    EXPECT_EQ(m.defaultRegistration().type, pathRegistration::kNone);
    pathRegistration r;
    r.type = pathRegistration::kRequest;
    r.value = 3;
    m.add("/api", r);
    EXPECT_EQ(m.lookup("/api").value, 3);
    EXPECT_EQ(m.lookup("/API").type, pathRegistration::kNone);
    EXPECT_EQ(m.lookup("/api/").type, pathRegistration::kNone);
    m.remove("/api");
    // Removing a path that is already gone must do nothing.
    m.remove("/api");
    EXPECT_EQ(m.lookup("/api").type, pathRegistration::kNone);

    // The listener is only constructed here, so the default page has to be in place from the
    // constructor on.
    httpServer_SocketListener l(socketOps::endpoint("", 1), {}, {});
    pathRegistration d = l.m_registrations.defaultRegistration();
    EXPECT_EQ(d.type, pathRegistration::kText);
    EXPECT_EQ(d.contentType, "text/html");
    EXPECT_EQ(d.content, canned404Page);
    EXPECT_EQ(canned404StatusLine, "HTTP/1.0 404 Resource Not Found\r\n");
}

} // namespace
