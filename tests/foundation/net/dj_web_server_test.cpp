// Unit tests of the small web server's API, and the harness that dj_web_server_test.py
// drives: with DJ_WEB_SERVER_HARNESS set, the test djWebServerHarness.ServeForClient exists
// and starts three servers on ephemeral loopback ports, prints "PORTS main rated auth" and
// serves until its standard input closes.
#include "foundation/net/dj_web_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/net/socket_ops.h"
#include "support/churning_peers.h"

namespace {

// The tests start servers on port 0 and let the kernel choose, so the real port has to be read
// back from the listening socket. Returns 0 if that fails.
uint16_t serverPort(const djWebServer *s) {
    struct sockaddr_in addr;
    socklen_t len = sizeof(addr);
    if (getsockname(s->listenSocket, reinterpret_cast<struct sockaddr *>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

// From the loopback address source (host byte order; any of 127.0.0.0/8).
int connectTo(uint16_t port, uint32_t source = INADDR_LOOPBACK) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    // Bounds each later recv, so a server that neither answers nor closes ends a read loop with -1
    // instead of hanging the test run.
    struct timeval tv = {10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    struct sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(source);
    // The port in `from` stays 0: only the source address is fixed and the kernel picks the port.
    // The source address matters because the server limits connections per address.
    if (bind(s, reinterpret_cast<struct sockaddr *>(&from), sizeof(from)) != 0) {
        close(s);
        return -1;
    }
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Sends the request and reads until the server closes (at most 10 s per read).
std::string exchange(uint16_t port, const std::string &request) {
    const int s = connectTo(port);
    if (s < 0) return "(no connection)";
    // Without MSG_NOSIGNAL, sending to a connection the server has already closed would raise
    // SIGPIPE and end the whole test process.
    send(s, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = recv(s, buf, sizeof(buf), 0)) > 0) reply.append(buf, static_cast<size_t>(n));
    close(s);
    return reply;
}

// Page callback that shows which query the server passed on. `bodyLength` carries the buffer's
// capacity in and the body's length out. `arg`, when set, points to a call counter, which is
// raised before the "fail" check so that refused calls count as well.
int echoQuery(const char *query, char *body, int *bodyLength, void *arg) {
    if (arg) ++*static_cast<int *>(arg);
    if (query && std::strstr(query, "fail")) return 0;
    // snprintf returns the length the full text would have had, which can exceed the capacity; the
    // length is therefore held to the capacity afterwards.
    const int n = std::snprintf(body, static_cast<size_t>(*bodyLength), "<html><body>query=%s</body></html>",
                                query ? query : "(null)");
    *bodyLength = n < *bodyLength ? n : *bodyLength;
    return 1;
}

// Claims more than the buffer holds; the server must not read past it.
int overlongCallback(const char *, char *body, int *bodyLength, void *) {
    // Fills exactly the real capacity with a known byte, then reports four times as much: a
    // 64-byte buffer is claimed to hold 256. Any byte other than 'x' in the reply would come from
    // beyond the buffer.
    std::memset(body, 'x', static_cast<size_t>(*bodyLength));
    *bodyLength = *bodyLength * 4;
    return 1;
}

// A raw page supplies its own status line and headers through the connection's chunk, while the
// body goes into the usual buffer. The return value repeats the 202 of the status line.
int rawPage(const char *query, char *body, int *bodyLength, void *, djWebServerConnection *c) {
    std::snprintf(c->chunk, sizeof(c->chunk), "HTTP/1.0 202 Accepted\r\nX-Raw: %s\r\n\r\n", query ? query : "-");
    *bodyLength = std::snprintf(body, static_cast<size_t>(*bodyLength), "raw body");
    return 202;
}

// Unlike rawPage, this puts header and body into the one body buffer, separated by the blank line.
// Only a query that is exactly "fail" is refused, whereas echoQuery refuses any query containing
// it.
int defaultPage(const char *query, char *body, int *bodyLength, void *, djWebServerConnection *) {
    if (query && std::strcmp(query, "fail") == 0) return 0;
    *bodyLength = std::snprintf(body, static_cast<size_t>(*bodyLength), "HTTP/1.0 200 OK\r\n\r\ndefault for %s",
                                query ? query : "(null)");
    return 1;
}

// Keys are given with their '=' and must match at the start of a parameter: in
// "xbitrate=5&bitrate=7" the key "bitrate=" finds 7, not 5. The first of two equal keys wins,
// empty parameters are skipped, and values come back undecoded, so "%20x" stays as it is. A key
// with an empty value is found (1), which differs from an absent key (-1).
TEST(djWebServer, QueryParamTable) {
    const struct {
        const char *query;
        const char *key;
        int result;
        const char *value;
    } cases[] = {
        {"mode=updinfo&song=abc", "mode=", 1, "updinfo"},
        {"mode=updinfo&song=abc", "song=", 1, "abc"},
        {"mode=updinfo&song=", "song=", 1, ""},
        {"xbitrate=5&bitrate=7", "bitrate=", 1, "7"},
        {"bitrate=5&bitrate=7", "bitrate=", 1, "5"},
        {"mode=updinfo", "song=", -1, ""},
        {"", "song=", -1, ""},
        {"&&song=%20x&", "song=", 1, "%20x"},
    };
    for (const auto &c : cases) {
        char value[256] = "";
        EXPECT_EQ(djWebServer_queryParam(c.query, c.key, value, sizeof(value)), c.result) << c.query << " " << c.key;
        if (c.result == 1) {
            EXPECT_STREQ(value, c.value) << c.query << " " << c.key;
        }
    }
    char value[256];
    EXPECT_EQ(djWebServer_queryParam(nullptr, "a=", value, sizeof(value)), -1);

    // Values are cut at 255 characters and at the caller's buffer.
    const std::string longQuery = "a=" + std::string(400, 'v') + "&b=1";
    ASSERT_EQ(djWebServer_queryParam(longQuery.c_str(), "a=", value, sizeof(value)), 1);
    EXPECT_EQ(std::string(value), std::string(255, 'v'));
    // Five bytes leave room for four characters and the terminating zero.
    char small[5];
    ASSERT_EQ(djWebServer_queryParam(longQuery.c_str(), "a=", small, sizeof(small)), 1);
    EXPECT_STREQ(small, "vvvv");
}

// The inputs cover each padding length: three bytes give no '=', two give one and one gives two.
// They are std::string values built with an explicit length where needed, because a zero byte
// would otherwise end the literal and leave nothing to encode.
TEST(djWebServer, Base64Table) {
    const struct {
        std::string in;
        const char *out;
    } cases[] = {
        {"abc", "YWJj"},
        {std::string("\xff\xff", 2), "//8="},
        {std::string("\0", 1), "AA=="},
        {"", ""},
        {"dj:secret", "ZGo6c2VjcmV0"},
    };
    for (const auto &c : cases) {
        char out[64];
        const int n = djWebServer_base64(reinterpret_cast<const unsigned char *>(c.in.data()), c.in.size(), out,
                                         sizeof(out));
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.out)));
        EXPECT_STREQ(out, c.out);
    }
    // Three bytes encode to four characters, and the terminator makes five. A buffer of four is
    // therefore refused with -1 rather than filled without a terminator.
    char tiny[4];
    EXPECT_EQ(djWebServer_base64(reinterpret_cast<const unsigned char *>("abc"), 3, tiny, sizeof(tiny)), -1);
}

TEST(djWebServer, StartRefusals) {
    const std::string user(200, 'u'), password(54, 'p');
    // User and password come to 200 + 54 = 254 characters, one more than the longest pair accepted
    // below.
    EXPECT_EQ(djWebServer_start(0, 16, user.c_str(), password.c_str(), 1000), nullptr);

    // A port that is already listened on cannot be opened.
    djWebServer *first = djWebServer_start(0, 16, "", "", 1000);
    ASSERT_NE(first, nullptr);
    // The first server was started on port 0, so its actual port is looked up to provoke the
    // clash.
    EXPECT_EQ(djWebServer_start(serverPort(first), 16, "", "", 1000), nullptr);
    EXPECT_EQ(djWebServer_stop(first), 1);
    EXPECT_EQ(djWebServer_stop(nullptr), -1);

    // 253 characters together are still accepted.
    const std::string shorter(199, 'u');
    djWebServer *s = djWebServer_start(0, 16, shorter.c_str(), password.c_str(), 1000);
    ASSERT_NE(s, nullptr);
    // Non-empty credentials passed at the start are what switch authentication on.
    EXPECT_EQ(s->authenticationOn, 1);
    djWebServer_stop(s);
}

// Walks one server through adding, finding, tuning and removing pages without sending a request.
// The steps build on each other: later checks rely on the pages and byte totals left by earlier
// ones.
TEST(djWebServer, Registration) {
    djWebServer *s = djWebServer_start(0, 16, "", "", 1000);
    ASSERT_NE(s, nullptr);
    static const char data[10] = {};
    EXPECT_EQ(djWebServer_addCallbackPage(s, "/a", "text/html", nullptr, echoQuery), 1);
    // A path can be registered once, whatever the kind of page: neither a second callback page nor
    // a memory page may take "/a".
    EXPECT_EQ(djWebServer_addCallbackPage(s, "/a", "text/plain", nullptr, echoQuery), -1);
    EXPECT_EQ(djWebServer_addMemoryPage(s, "/a", "text/plain", data, 10), -1);
    EXPECT_EQ(djWebServer_addMemoryPage(s, "/m", "text/plain", data, 10), 1);
    EXPECT_EQ(djWebServer_addMemoryPage(s, "/m2", "text/plain", data, 7), 1);
    // The path does not have to exist when the page is added; registration does not depend on the
    // file being there.
    EXPECT_EQ(djWebServer_addFilePage(s, "/f", "text/plain", "/nonexistent"), 1);
    EXPECT_EQ(djWebServer_addRawCallbackPage(s, "/r", nullptr, rawPage), 1);
    EXPECT_EQ(djWebServer_addCallbackPage(nullptr, "/x", "text/html", nullptr, echoQuery), -1);
    // The sum of the two accepted memory pages, 10 + 7. The memory page refused for "/a" must not
    // have been counted.
    EXPECT_EQ(s->memoryPageBytes, 17);

    djWebServerPage *p = djWebServer_findPage(s, "/m");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->type, djWebServerPage_memory);
    // Lookup is exact: upper and lower case differ, and a query string is not stripped here, so a
    // caller must pass the bare path.
    EXPECT_EQ(djWebServer_findPage(s, "/M"), nullptr);
    EXPECT_EQ(djWebServer_findPage(s, "/m?x"), nullptr);

    // The cap holds only while it is set, and only for rates set afterwards.
    EXPECT_EQ(djWebServer_setPageRateCap(s, 4000), 1);
    // With the cap at 4000 the requested 8000 is stored as 4000. Setting the cap to 0 lifts it,
    // and the same request further down then stores 8000.
    EXPECT_EQ(djWebServer_setPageRate(s, "/m", 8000, true), 1);
    EXPECT_EQ(p->rate, 4000u);
    EXPECT_TRUE(p->burst);
    EXPECT_EQ(djWebServer_setPageRateCap(s, 0), 1);
    EXPECT_EQ(djWebServer_setPageRate(s, "/m", 8000, false), 1);
    EXPECT_EQ(p->rate, 8000u);
    EXPECT_FALSE(p->burst);
    EXPECT_EQ(djWebServer_setPageRate(s, "/none", 8000, false), -1);
    EXPECT_EQ(djWebServer_setPageModified(s, "/m", 1234), 1);
    EXPECT_EQ(p->modified, 1234);

    // Zero credit ticks are refused, while a positive number is accepted.
    EXPECT_EQ(djWebServer_setCreditTicks(s, 0), -1);
    EXPECT_EQ(djWebServer_setCreditTicks(s, 5), 1);
    EXPECT_EQ(djWebServer_setBandwidthBudget(s, 64000), 1);

    EXPECT_EQ(djWebServer_removePage(s, "/m"), 1);
    EXPECT_EQ(djWebServer_removePage(s, "/m"), -1);
    // Removing "/m" takes its 10 bytes off the total of 17. The failed second removal must not
    // subtract them again.
    EXPECT_EQ(s->memoryPageBytes, 7);
    EXPECT_EQ(djWebServer_findPage(s, "/m"), nullptr);
    EXPECT_EQ(djWebServer_setDefaultPage(s, nullptr, defaultPage), 1);
    EXPECT_EQ(djWebServer_removeDefaultPage(s), 1);

    int rows = 0;
    djWebServer_statusTable *table = djWebServer_getStatusTable(s, &rows);
    ASSERT_EQ(rows, 9);
    // The order matters as well as the set: the counter test below addresses rows by index, 0 for
    // 200, 1 for 206 and 5 for 404.
    const int codes[9] = {200, 206, 304, 400, 401, 404, 412, 416, 503};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(table[i].code, codes[i]);
    EXPECT_EQ(djWebServer_stop(s), 1);
}

// The final argument of the start call, 64, is the size of the callback body buffer. It is kept
// small so that overlongCallback's claim exceeds it at once.
TEST(djWebServer, CountersAndCallbackBounds) {
    djWebServer *s = djWebServer_start(0, 16, "", "", 64);
    ASSERT_NE(s, nullptr);
    const uint16_t port = serverPort(s);
    // The array has eleven bytes with its terminator; the page is registered with 10, so the
    // terminator is not served.
    static const char data[] = "0123456789";
    int calls = 0;
    ASSERT_EQ(djWebServer_addMemoryPage(s, "/m", "text/plain", data, 10), 1);
    ASSERT_EQ(djWebServer_addCallbackPage(s, "/cb", "text/html", &calls, echoQuery), 1);
    ASSERT_EQ(djWebServer_addCallbackPage(s, "/long", "text/plain", nullptr, overlongCallback), 1);

    // Replies are compared byte for byte, so the lower-case header names of memory pages and the
    // capitalised ones of callback pages further down are both pinned.
    EXPECT_EQ(exchange(port, "GET /m HTTP/1.0\r\n\r\n"),
              "HTTP/1.0 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 10\r\n\r\n0123456789");
    EXPECT_EQ(exchange(port, "HEAD /m HTTP/1.0\r\n\r\n"),
              "HTTP/1.0 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 10\r\n\r\n");
    // Both ends of a range are inclusive: 2-3 selects the two bytes "23".
    EXPECT_EQ(exchange(port, "GET /m HTTP/1.0\r\nRange: bytes=2-3\r\n\r\n"),
              "HTTP/1.0 206 Partial Content\r\ncontent-type: text/plain\r\ncontent-length: 2\r\n\r\n23");
    unsigned long requests = 0, completions = 0;
    ASSERT_EQ(djWebServer_getPageCounters(s, "/m", &requests, &completions), 1);
    // GET, HEAD and the range request each count as a request.
    EXPECT_EQ(requests, 3u);
    EXPECT_EQ(completions, 2u); // HEAD sends no body
    EXPECT_EQ(djWebServer_getPageCounters(s, "/none", &requests, &completions), -1);

    // The callback's length is held to the 64-byte buffer.
    EXPECT_EQ(exchange(port, "GET /long HTTP/1.0\r\n\r\n"),
              "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 64\r\n\r\n" + std::string(64, 'x'));
    // The first 31 characters are the status line up to and including its carriage return, which
    // shows that nothing follows the server's name there. The rest of the error page is not
    // compared.
    EXPECT_EQ(exchange(port, "GET /cb?fail HTTP/1.0\r\n\r\n").substr(0, 31), "HTTP/1.0 404 Not Found: Hearth\r");
    // The callback did run for the failing query: echoQuery counts before it returns 0, and the
    // server turns that 0 into the 404.
    EXPECT_EQ(calls, 1);

    int rows = 0;
    djWebServer_statusTable *table = djWebServer_getStatusTable(s, &rows);
    // The counts are atomic and can be read here without taking the server's mutex. The 200 sent
    // for "/long" is not part of this row's expected total.
    EXPECT_EQ(table[0].count.load(), 2u); // 200 for GET and HEAD of the memory page
    EXPECT_EQ(table[1].count.load(), 1u);
    EXPECT_EQ(table[5].count.load(), 1u);
    EXPECT_EQ(djWebServer_stop(s), 1);
}

// Removing a page closes the connections that serve it, without sending from its data.
TEST(djWebServer, RemovePageWhileServing) {
    djWebServer *s = djWebServer_start(0, 16, "", "", 1000);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(djWebServer_setBandwidthBudget(s, 1000000), 1);
    // Allocated on the heap so that it can be freed while the server is still running, right after
    // the page is removed.
    std::vector<char> *data = new std::vector<char>(100000, 'd');
    ASSERT_EQ(djWebServer_addMemoryPage(s, "/slow", "application/octet-stream", data->data(), 100000), 1);
    // Rates are in bits per second: 8000 means 1000 bytes a second, so 100000 bytes would take
    // about 100 seconds. The transfer is certain to be unfinished when the page is removed.
    ASSERT_EQ(djWebServer_setPageRate(s, "/slow", 8000, false), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // one credit tick sets the budget

    const int c = connectTo(serverPort(s));
    ASSERT_GE(c, 0);
    const std::string request = "GET /slow HTTP/1.0\r\n\r\n";
    send(c, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    ssize_t n = recv(c, buf, sizeof(buf), 0); // the header, then bodies by credit
    // Having received something proves that the connection is already serving the page; removing
    // it earlier would test a different case.
    ASSERT_GT(n, 0);
    const auto removed = std::chrono::steady_clock::now();
    ASSERT_EQ(djWebServer_removePage(s, "/slow"), 1);
    // The data is freed as soon as removePage returns, so from that moment no connection may still
    // read from it.
    delete data;
    size_t more = 0;
    while ((n = recv(c, buf, sizeof(buf), 0)) > 0) more += static_cast<size_t>(n);
    // Five seconds is less than the 10-second receive timeout, so the loop must have ended because
    // the server closed, not because the read gave up.
    EXPECT_LT(std::chrono::steady_clock::now() - removed, std::chrono::seconds(5));
    // At 1000 bytes a second this allows for what was already on its way, and is far below the
    // rest of the page.
    EXPECT_LT(more, 2000u);
    close(c);
    EXPECT_EQ(djWebServer_stop(s), 1);
}

// Stopping frees connections in every state.
TEST(djWebServer, StopWithOpenConnections) {
    djWebServer *s = djWebServer_start(0, 4, "", "", 1000);
    ASSERT_NE(s, nullptr);
    const uint16_t port = serverPort(s);
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(connectTo(port));
    send(clients[1], "GET /x", 6, MSG_NOSIGNAL);
    // Gives the server time to accept the connections and read the partial request before it is
    // stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(djWebServer_stop(s), 1);
    for (int c : clients) {
        char buf[16];
        // An orderly close gives 0 and a reset gives -1; both are accepted, but no data may
        // arrive.
        EXPECT_LE(recv(c, buf, sizeof(buf), 0), 0);
        close(c);
    }
}

// Every connection waiting in the queue is taken in one pass, not one per pass.
TEST(djWebServer, PendingConnectionsAreAllAcceptedInOnePass) {
    djWebServer *s = djWebServer_start(0, 16, "", "", 1000);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(djWebServer_addCallbackPage(s, "/admin.cgi", "text/html", nullptr, echoQuery), 1);
    const uint16_t port = serverPort(s);
    std::vector<int> clients;
    {
        // While the listener is kept from its pass, twelve connections (from two
        // addresses: one has eight slots at most) complete in the kernel's queue.
        pthread_mutex_lock(&s->mutex);
        for (int i = 0; i < 12; ++i) clients.push_back(connectTo(port, INADDR_LOOPBACK + (i % 2)));
        pthread_mutex_unlock(&s->mutex);
    }
    int accepted = 0;
    // Polls until the first non-zero count and keeps that value. Reading under the mutex shows the
    // count between passes, so a server taking one connection per pass would be caught at 1
    // instead of 12.
    for (int i = 0; i < 5000 && accepted == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pthread_mutex_lock(&s->mutex);
        accepted = s->acceptedConnections;
        pthread_mutex_unlock(&s->mutex);
    }
    EXPECT_EQ(accepted, 12);
    for (size_t i = 0; i < clients.size(); ++i) {
        ASSERT_GE(clients[i], 0);
        // Each request carries its own number, so a reply delivered to the wrong connection is
        // noticed.
        const std::string request = "GET /admin.cgi?n=" + std::to_string(i) + " HTTP/1.0\r\n\r\n";
        send(clients[i], request.data(), request.size(), MSG_NOSIGNAL);
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        std::string reply;
        char buf[4096];
        ssize_t n;
        while ((n = recv(clients[i], buf, sizeof(buf), 0)) > 0) reply.append(buf, static_cast<size_t>(n));
        // The closing '<' belongs to the match: without it, "n=1" would also be found in the
        // replies for 10 and 11.
        EXPECT_NE(reply.find("query=n=" + std::to_string(i) + "<"), std::string::npos) << reply;
        close(clients[i]);
    }
    EXPECT_EQ(djWebServer_stop(s), 1);
}

// Every slot held by idle peers that reconnect as soon as they are closed: a title
// update from an address of its own whose request takes seconds is still answered,
// whether the peers come from a few addresses or from one fewer than there are slots.
// (More peers than the slots and the kernel's queue of 16 hold would have the kernel
// drop connects, the title update's among them, before any rule of the server.)
TEST(djWebServer, ASlowRequestIsAnsweredPastChurningIdlePeers) {
    struct floodCase {
        const char *what;
        int addresses, perAddress;
    };
    // The first case has 2 x 8 = 16 peers, exactly the number of slots, each address at its limit.
    // The second has 15 x 2 = 30 peers, where no address comes near the limit, so limiting each
    // address alone would not free a slot.
    for (const floodCase &c : {floodCase{"2 addresses x 8", 2, djWebServerMaxPerAddress},
                               floodCase{"15 addresses x 2", 15, 2}}) {
        SCOPED_TRACE(c.what);
        djWebServer *s = djWebServer_start(0, 16, "", "", 1000);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(djWebServer_addCallbackPage(s, "/admin.cgi", "text/html", nullptr, echoQuery), 1);
        const uint16_t port = serverPort(s);
        // Both results are declared outside the block because the flood exists only inside it;
        // they are checked after it has ended.
        std::string reply;
        uint64_t reopened = 0;
        {
            testSupport::churningPeers flood(port, c.addresses, c.perAddress);
            // Lets the idle peers take the slots before the slow client arrives.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const int fd = connectTo(port, INADDR_LOOPBACK + 1);
            ASSERT_GE(fd, 0);
            const std::string request = "GET /admin.cgi?slow HTTP/1.0\r\n\r\n";
            // Sends one byte at a time: the request has 32 characters and the pause is 2500 / 32 =
            // 78 ms, about 2.5 seconds in all. During that time the connection looks much like an
            // idle one, and it must not be closed in favour of a reconnecting peer.
            for (char ch : request) {
                send(fd, &ch, 1, MSG_NOSIGNAL);
                std::this_thread::sleep_for(std::chrono::milliseconds(2500 / request.size()));
            }
            char buf[4096];
            ssize_t n;
            while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) reply.append(buf, static_cast<size_t>(n));
            close(fd);
            reopened = flood.reopened();
        }
        EXPECT_NE(reply.find("query=slow<"), std::string::npos) << reply;
        EXPECT_GT(reopened, 0u) << "the idle peers never lost a slot: the server was not full";
        EXPECT_EQ(djWebServer_stop(s), 1);
    }
}

// A peer that takes no byte of its answer is closed after the send deadline; waiting for
// rate credit is no stall.
TEST(djWebServer, PeerThatDoesNotReadIsClosedAfterTheSendDeadline) {
    djWebServer *s = djWebServer_start(0, 16, "", "", 1000);
    ASSERT_NE(s, nullptr);
    // The server's own thread is already running, so the deadline is changed under the mutex. The
    // value is in seconds, shortened to keep the test quick.
    pthread_mutex_lock(&s->mutex);
    s->sendDeadline = 0.3;
    pthread_mutex_unlock(&s->mutex);
    // Sixteen megabytes are meant to exceed what the socket buffers on both sides take in, so that
    // sending stalls while the client does not read.
    const std::string big(16 * 1024 * 1024, 'm');
    ASSERT_EQ(djWebServer_addMemoryPage(s, "/big", "application/octet-stream", big.data(), int64_t(big.size())), 1);
    const std::string small(3000, 'r');
    ASSERT_EQ(djWebServer_addMemoryPage(s, "/rated", "application/octet-stream", small.data(), 3000), 1);
    // 16000 bits a second are 2000 bytes a second, which spreads the 3000 bytes over 1.5 seconds,
    // five times the send deadline.
    ASSERT_EQ(djWebServer_setPageRate(s, "/rated", 16000, false), 1);
    ASSERT_EQ(djWebServer_setBandwidthBudget(s, 1000000), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // one credit tick sets the budget
    const uint16_t port = serverPort(s);

    const int idle = connectTo(port);
    ASSERT_GE(idle, 0);
    const std::string request = "GET /big HTTP/1.0\r\n\r\n";
    // The request is sent but nothing is read from this socket until the rated page has been
    // fetched in full, which leaves ample time for the deadline to pass.
    send(idle, request.data(), request.size(), MSG_NOSIGNAL);
    // The rated page takes about 1.5 s, far beyond the deadline, and arrives whole.
    EXPECT_EQ(exchange(port, "GET /rated HTTP/1.0\r\n\r\n").size(),
              std::string("HTTP/1.0 200 OK\r\ncontent-type: application/octet-stream\r\ncontent-length: 3000\r\n\r\n").size() + 3000);
    // Long past the idle peer's deadline: what it gets now is what the kernels held,
    // not the whole page.
    size_t got = 0;
    char buf[65536];
    ssize_t n;
    while ((n = recv(idle, buf, sizeof(buf), 0)) > 0) got += static_cast<size_t>(n);
    EXPECT_LT(got, big.size());
    close(idle);
    EXPECT_EQ(djWebServer_stop(s), 1);
}

// Returns void because ASSERT macros can only be used in functions that do. A failure leaves this
// function alone; the caller carries on.
void writeFile(const std::string &path, const std::string &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// Byte i is (i * mul) mod 256; with 7 the sequence starts 0, 7, 14. Neighbouring bytes differ, so
// a range served from a slightly wrong offset shows up, and a client can compute the expected
// bytes from the same rule.
std::string pattern(size_t n, unsigned mul) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * mul) & 255);
    return s;
}

// Sets up all pages first and announces the ports last, so a client that has read the PORTS line
// finds each page registered. It returns void for the ASSERT macros, which is why the test body
// only calls it.
void serveForClient() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dirTemplate[] = "/tmp/djwebserver.XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    const std::string filePath = dir + "/page.bin";
    writeFile(filePath, pattern(5000, 7));

    // Static storage keeps the page data alive even if a failed ASSERT leaves the function while
    // the servers are still running.
    static const std::string mem = pattern(100, 1);
    static const std::string big = pattern(3000, 3);
    static const std::string burst = pattern(8000, 5);

    djWebServer *mainServer = djWebServer_start(0, 16, "", "", 128000);
    djWebServer *rated = djWebServer_start(0, 16, "", "", 128000);
    djWebServer *auth = djWebServer_start(0, 16, "dj", "secret", 128000);
    ASSERT_TRUE(mainServer && rated && auth);

    ASSERT_EQ(djWebServer_addCallbackPage(mainServer, "/admin.cgi", "text/html", nullptr, echoQuery), 1);
    ASSERT_EQ(djWebServer_addMemoryPage(mainServer, "/mem", "application/octet-stream", mem.data(), 100), 1);
    // A fixed modification value lets the client expect the same answer in each run.
    ASSERT_EQ(djWebServer_setPageModified(mainServer, "/mem", 784111777), 1);
    ASSERT_EQ(djWebServer_addFilePage(mainServer, "/file", "application/octet-stream", filePath.c_str()), 1);
    // No such file is created; adding the page succeeds all the same, and the absence matters only
    // once the page is requested.
    ASSERT_EQ(djWebServer_addFilePage(mainServer, "/missing", "text/plain", (dir + "/none").c_str()), 1);
    ASSERT_EQ(djWebServer_addMemoryPage(mainServer, "/rated", "application/octet-stream", mem.data(), 100), 1);
    // This server is given a page rate but no bandwidth budget, in contrast to the `rated` server
    // below, which has both.
    ASSERT_EQ(djWebServer_setPageRate(mainServer, "/rated", 8000, false), 1);

    // The budget is twice the rate of a single page, so one transfer at 8000 does not use it up.
    ASSERT_EQ(djWebServer_setBandwidthBudget(rated, 16000), 1);
    ASSERT_EQ(djWebServer_addMemoryPage(rated, "/slow", "application/octet-stream", big.data(), 3000), 1);
    ASSERT_EQ(djWebServer_setPageRate(rated, "/slow", 8000, false), 1);
    ASSERT_EQ(djWebServer_addMemoryPage(rated, "/burst", "application/octet-stream", burst.data(), 8000), 1);
    // Same rate as "/slow" but with the burst flag set, which lets the client compare the two ways
    // of pacing.
    ASSERT_EQ(djWebServer_setPageRate(rated, "/burst", 8000, true), 1);
    ASSERT_EQ(djWebServer_addMemoryPage(rated, "/unrated", "application/octet-stream", mem.data(), 100), 1);
    ASSERT_EQ(djWebServer_addRawCallbackPage(rated, "/raw", nullptr, rawPage), 1);
    ASSERT_EQ(djWebServer_setDefaultPage(rated, nullptr, defaultPage), 1);

    ASSERT_EQ(djWebServer_addCallbackPage(auth, "/admin.cgi", "text/html", nullptr, echoQuery), 1);

    // std::endl flushes. When standard output is a pipe, the line could otherwise stay in the
    // buffer while the client waits for it and this process waits for its input.
    std::cout << "PORTS " << serverPort(mainServer) << " " << serverPort(rated) << " " << serverPort(auth)
              << std::endl;
    std::string ignored;
    // The lines read are discarded; only the end of input matters, and it is the signal to shut
    // down.
    while (std::getline(std::cin, ignored)) {
    }

    EXPECT_EQ(djWebServer_stop(mainServer), 1);
    EXPECT_EQ(djWebServer_stop(rated), 1);
    EXPECT_EQ(djWebServer_stop(auth), 1);
    // The file goes first because rmdir removes only an empty directory, and both go after the
    // servers have stopped.
    std::remove(filePath.c_str());
    rmdir(dir.c_str());
}

// Written out by hand instead of with TEST, which would register the test in each run.
// RegisterTest below needs a factory that creates such an object, and it is called only when the
// environment variable is set.
class harnessTest : public ::testing::Test {
public:
    void TestBody() override { serveForClient(); }
};

// Exists only in the harness's own runs, so the unit test list stays free of it.
const bool harnessRegistered = std::getenv("DJ_WEB_SERVER_HARNESS") != nullptr &&
                               ::testing::RegisterTest("djWebServerHarness", "ServeForClient", nullptr, nullptr,
                                                       __FILE__, __LINE__,
                                                       []() -> ::testing::Test * { return new harnessTest; });

} // namespace
