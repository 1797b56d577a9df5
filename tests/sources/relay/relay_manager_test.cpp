// The relay thread: which source it works on, aborts, retries, the hand-shake with the
// decode thread, stopping; and the failures of a connection attempt, each logged and
// retried.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "relay_test_support.h"
#include "sources/relay/relay_connection.h"

namespace {

using namespace relayTest;
using clk = std::chrono::steady_clock;

// The proving span of these tests: a fifth of the real one.
constexpr int kProvingMs = 2000;

// An ICY stream that never ends (audio in pieces, a title first).
std::string streamPlan(const std::string &file) {
    return R"({"connections": [{"headers": [["content-type", "audio/mpeg"], ["icy-metaint", "1000"]],
               "icy": {"file": )" + jsonText(file) + R"(, "metaint": 1000,
               "blocks": [{"text": "StreamTitle='On air';"}]}, "rate": 20000}]})";
}

class RelayManager : public RelayRun {
protected:
    void SetUp() override {
        RelayRun::SetUp();
        m_audio = m_dir.path() + "/audio.bin";
        testSupport::writeFile(m_audio, std::string(400000, 'A'));
    }
    std::string abortLine(const std::string &url, int priority) {
        return "E:[SOURCERELAY] Connection aborted for " + relayEvent(url, priority).description();
    }
    std::string m_audio;
};

TEST_F(RelayManager, NoEventsNoConnectionAndStopWithoutExitLine) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kPauseMs));
    const auto t0 = clk::now();
    gSourceRelay.stop();
    EXPECT_LT(clk::now() - t0, std::chrono::milliseconds(kPauseMs));
    EXPECT_FALSE(gSourceRelay.isRelayActive());
    const auto lines = log().lines();
    EXPECT_EQ(lines, std::vector<std::string>{"I:[SOURCERELAY] Thread starting"});
}

TEST_F(RelayManager, HigherPriorityWinsEitherWayRound) {
    for (bool lowFirst : {true, false}) {
        SCOPED_TRACE(lowFirst ? "1 then 5" : "5 then 1");
        sourceServer low(streamPlan(m_audio)), high(streamPlan(m_audio));
        size_t lowBefore = 0;
        if (lowFirst) {
            gSourceRelay.enableRelayEvent(low.url(), 1);
            // The connection to the low source is under way (its request has come, and
            // is counted before anything else happens); the high one takes over.
            ASSERT_EQ(low.waitForRequests(1, 5000).size(), 1u);
            lowBefore = 1;
            gSourceRelay.enableRelayEvent(high.url(), 5);
        } else {
            gSourceRelay.enableRelayEvent(high.url(), 5);
            gSourceRelay.enableRelayEvent(low.url(), 1);
        }
        ASSERT_EQ(high.waitForRequests(1, 5000).size(), 1u);
        ASSERT_TRUE(waitActive(true, 5000));
        std::string type, url;
        uint32_t bitrate;
        gSourceRelay.getRelayInfo(type, bitrate, url);
        EXPECT_EQ(url, high.url());
        // Lower priority is never tried meanwhile. The stand-in server reports a request
        // a little after it came, so the wait is long enough to see one.
        EXPECT_EQ(low.waitForRequests(lowBefore + 1, 2 * kPauseMs).size(), lowBefore);

        // Timed from the disable, which comes before the abort: the abort's log line can
        // reach the test late on a loaded machine, the low source's request never early.
        const auto disabled = clk::now();
        gSourceRelay.disableRelayEvent(high.url(), 5);
        ASSERT_TRUE(log().waitFor(abortLine(high.url(), 5), 3000));
        ASSERT_EQ(low.waitForRequests(lowBefore + 1, 5000).size(), lowBefore + 1);
        EXPECT_GE(clk::now() - disabled, std::chrono::milliseconds(kPauseMs * 8 / 10)); // the pause after a failure
        ASSERT_TRUE(waitActive(true, 5000));
        gSourceRelay.getRelayInfo(type, bitrate, url);
        EXPECT_EQ(url, low.url());
        gSourceRelay.disableRelayEvent(low.url(), 1);
        ASSERT_TRUE(waitActive(false, 5000));
    }
}

TEST_F(RelayManager, EqualPriorityTwiceEnabledAndUrlText) {
    sourceServer a(streamPlan(m_audio)), b(streamPlan(m_audio));
    gSourceRelay.enableRelayEvent(a.url("/"), 3);
    ASSERT_TRUE(waitActive(true, 5000));
    // An equal priority waits behind; the same source twice needs two disables; the
    // URL without the slash is another source.
    gSourceRelay.enableRelayEvent(a.url("/"), 3);
    gSourceRelay.enableRelayEvent(b.url("/"), 3);
    gSourceRelay.disableRelayEvent(a.url(""), 3);
    EXPECT_TRUE(log().waitFor("W:[SOURCERELAY] Could not disable relay event http://127.0.0.1:" +
                                  std::to_string(a.port()) + "/ (3)",
                              2000));
    gSourceRelay.disableRelayEvent(a.url("/"), 3); // the first of the two; the other is now first
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kPauseMs));
    EXPECT_TRUE(gSourceRelay.isRelayActive());
    EXPECT_EQ(log().countPrefix("E:"), 0u);
    EXPECT_EQ(b.waitForRequests(1, 100).size(), 0u);
    gSourceRelay.disableRelayEvent(a.url("/"), 3);
    EXPECT_TRUE(log().waitFor(abortLine(a.url("/"), 3), 3000));
    EXPECT_EQ(b.waitForRequests(1, 5000).size(), 1u);
    EXPECT_EQ(a.waitForRequests(2, 100).size(), 1u);
    // Enabling never takes an empty URL.
    try {
        gSourceRelay.enableRelayEvent("  ", 1);
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Url is empty");
    }
}

TEST_F(RelayManager, ServerKilledMidStreamThenBack) {
    // The server comes back on its port: one below the ephemeral range, so that no
    // outgoing connection (the relay's own retries among them) takes it while it is down.
    std::unique_ptr<sourceServer> server;
    std::minstd_rand pick(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(::time(nullptr)));
    for (int i = 0; i < 50 && (!server || server->port() == 0); ++i)
        server = std::make_unique<sourceServer>(streamPlan(m_audio), 20000 + int(pick() % 12000));
    ASSERT_NE(server->port(), 0);
    const int port = server->port();
    const std::string url = server->url();
    gSourceRelay.enableRelayEvent(url, 1);
    metadataItem title;
    ASSERT_TRUE(titles().next(title, 5000));
    EXPECT_EQ(title.m_fileName.hideAsString(), "On%20air");
    ASSERT_TRUE(waitRingFill(1000, 5000));

    server->kill();
    ASSERT_TRUE(log().waitFor("E:[SOURCERELAY] Connection closed by peer", 5000));
    ASSERT_TRUE(waitActive(false, 5000));
    EXPECT_EQ(gRelayStreamBuffer->lockedFill(), 0u);
    // The relay's title is forgotten: when the relay starts again, nothing stored is
    // handed out for it.
    sourceAndEndpointManager::setSourceMetadata(metadataItem(uniString::utf8("song"), metadata(), 0),
                                                sourceID::playlist(), false);
    ASSERT_TRUE(titles().next(title, 2000));
    sourceAndEndpointManager::sourceStarted(sourceID::relay(), false);
    EXPECT_FALSE(titles().next(title, 100)) << title.m_fileName.hideAsString();
    // Refused while the server is down, tried again and again.
    EXPECT_TRUE(log().waitForPrefix("E:[SOURCERELAY] Connection refused", 2, 5000));

    // The port can be busy for a moment after the kill; bounded retries.
    for (const auto until = clk::now() + std::chrono::seconds(5);;) {
        server = std::make_unique<sourceServer>(streamPlan(m_audio), port);
        if (server->port() != 0 || clk::now() > until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(server->port(), port);
    ASSERT_EQ(server->waitForRequests(1, 5000).size(), 1u);
    EXPECT_TRUE(waitActive(true, 5000));
    EXPECT_TRUE(waitRingFill(1000, 5000));
}

TEST_F(RelayManager, ActivationWaitsForTheDecoderToDetach) {
    gSourceRelay.decoderAttached();
    sourceServer server(streamPlan(m_audio));
    gSourceRelay.enableRelayEvent(server.url(), 1);
    ASSERT_EQ(server.waitForRequests(1, 5000).size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kPauseMs));
    EXPECT_FALSE(gSourceRelay.isRelayActive());
    EXPECT_EQ(gRelayStreamBuffer->lockedFill(), 0u);
    gSourceRelay.decoderDetached();
    EXPECT_TRUE(waitActive(true, kPauseMs)); // woken, not at the next poll
    EXPECT_TRUE(waitRingFill(1000, 5000));
}

// The decode thread found the stream unplayable: the relay reads as inactive at once,
// the connection fails with the reason and is tried again after the pause.
TEST_F(RelayManager, AConnectionTheDecoderFailsIsRetried) {
    sourceRelay::setTimingsForTesting(kWaitMs, kPauseMs, sourceRelay::kHeadDeadlineMs, sourceRelay::kRateWindowMs,
                                      kProvingMs);
    sourceServer server(streamPlan(m_audio));
    gSourceRelay.failConnection("no data for 5 s"); // nothing active: nothing happens
    gSourceRelay.enableRelayEvent(server.url(), 1);
    ASSERT_TRUE(waitActive(true, 5000));
    ASSERT_TRUE(waitRingFill(1000, 5000));
    const uint64_t first = gSourceRelay.activation();
    gSourceRelay.failConnection("no data for 5 s");
    EXPECT_FALSE(gSourceRelay.isRelayActive());
    std::string type, url;
    uint32_t bitrate = 0;
    EXPECT_FALSE(gSourceRelay.getRelayInfo(type, bitrate, url));
    EXPECT_TRUE(log().waitFor("E:[SOURCERELAY] No playable audio from " + relayEvent(server.url(), 1).description() +
                                  ": no data for 5 s",
                              3000));
    ASSERT_EQ(server.waitForRequests(2, 5000).size(), 2u);
    EXPECT_TRUE(waitActive(true, 5000 + kProvingMs));
    EXPECT_GT(gSourceRelay.activation(), first) << "another activation";
    EXPECT_EQ(log().countPrefix("E:[SOURCERELAY] No playable audio"), 1u);
}

// After a connection failed for its audio (found unplayable by the decode thread, or
// too slow), the source's next connection takes the air only once it has streamed at
// its rate for the proving span; until then the relay reads as inactive and the ring
// stays empty. A connection that ended otherwise (the server closed it) is followed by
// one that takes the air at once.
TEST_F(RelayManager, AFailureForItsAudioMakesTheSourceProveItself) {
    sourceRelay::setTimingsForTesting(kWaitMs, kPauseMs, 1000, 1000, kProvingMs);
    const std::string shortFile = m_dir.path() + "/second.bin";
    testSupport::writeFile(shortFile, std::string(20000, 'A')); // a second at the pace below
    const std::string head = R"({"headers": [["content-type", "audio/mpeg"]], "icy": {"file": )" + jsonText(m_audio) + "}";
    const std::string fast = head + R"(, "rate": 20000})";
    struct row {
        const char *name;
        std::string plan;
        std::function<void()> fail; // makes the first connection fail, once it is active
        std::string line;
        bool proves;
    } rows[] = {
        {"found unplayable", R"({"connections": [)" + fast + "]}",
         [] { gSourceRelay.failConnection("no audio decoded from its data for 5 s"); },
         "E:[SOURCERELAY] No playable audio from ", true},
        {"too slow", R"({"connections": [)" + head + R"(, "rate": 300}, )" + fast + "]}", [] {},
         "E:[SOURCERELAY] Data arriving too slowly from ", true},
        {"closed by the server",
         R"({"connections": [{"headers": [["content-type", "audio/mpeg"]], "icy": {"file": )" + jsonText(shortFile) +
             R"(}, "rate": 20000, "end": "close"}, )" + fast + "]}",
         [] {}, "E:[SOURCERELAY] Connection closed by peer", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sourceServer server(r.plan);
        const std::string proving = "I:[SOURCERELAY] " + relayEvent(server.url(), 1).description() +
                                    " takes the air again once a connection has streamed at its rate for ";
        const size_t failures = log().countPrefix(r.line), probations = log().countPrefix(proving);
        gSourceRelay.enableRelayEvent(server.url(), 1);
        ASSERT_TRUE(waitActive(true, 5000));
        const auto t0 = clk::now(); // before the failure
        r.fail();
        ASSERT_TRUE(log().waitForPrefix(r.line, failures + 1, 5000));
        ASSERT_TRUE(waitActive(false, 5000));
        gRelayStreamBuffer->clear();
        ASSERT_EQ(server.waitForRequests(2, 5000).size(), 2u);
        // Off air with an empty ring until it is on air again.
        const auto until = clk::now() + std::chrono::milliseconds(5000 + kProvingMs);
        bool active = false;
        while (!active && clk::now() < until) {
            const uint32_t fill = gRelayStreamBuffer->lockedFill(); // the ring first: writes follow activation
            active = gSourceRelay.isRelayActive();
            if (!active) {
                ASSERT_EQ(fill, 0u) << "audio of a connection off air reached the ring";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(active);
        if (r.proves) {
            EXPECT_GE(clk::now() - t0, std::chrono::milliseconds(kPauseMs + kProvingMs));
        }
        EXPECT_EQ(log().countPrefix(proving), probations + (r.proves ? 1 : 0));
        EXPECT_TRUE(waitRingFill(1000, 5000));
        gSourceRelay.disableRelayEvent(server.url(), 1);
        ASSERT_TRUE(waitActive(false, 5000));
    }
}

// A server that gives a little audio on each connection and then trickles fails its
// first connection and never takes the air again: each later connection fails before
// it has proved itself, and the relay is retried after the pause all along. The bounds
// are a fifth of the real ones (a 1 s window, a 2 s proof, 0.6 s of audio), so the 12 s
// watched stand for a minute.
TEST_F(RelayManager, ABurstThenATrickleNeverRegainsTheAir) {
    sourceRelay::setTimingsForTesting(kWaitMs, kPauseMs, 1000, 1000, kProvingMs);
    const std::string audio = m_dir.path() + "/short.bin";
    testSupport::writeFile(audio, std::string(20000, 'A'));
    sourceServer server(R"({"connections": [{"headers": [["content-type", "audio/mpeg"], ["icy-br", "128"]],
        "icy": {"file": )" + jsonText(audio) + R"(}, "pace": [[9600, 0]], "rate": 1}]})");
    const std::string slow = "E:[SOURCERELAY] Data arriving too slowly from " + relayEvent(server.url(), 1).description();
    gSourceRelay.enableRelayEvent(server.url(), 1);
    ASSERT_TRUE(waitActive(true, 5000));
    ASSERT_TRUE(log().waitForPrefix(slow, 1, 5000));
    ASSERT_TRUE(waitActive(false, 5000));
    gRelayStreamBuffer->clear();
    const auto until = clk::now() + std::chrono::seconds(12);
    while (clk::now() < until) {
        const uint32_t fill = gRelayStreamBuffer->lockedFill();
        ASSERT_FALSE(gSourceRelay.isRelayActive()) << "back on air";
        ASSERT_EQ(fill, 0u);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(server.waitForRequests(5, 1000).size(), 5u) << "retried after the pause";
    EXPECT_GE(log().countPrefix(slow), 4u);
    EXPECT_EQ(log().countPrefix("I:[SOURCERELAY] " + relayEvent(server.url(), 1).description() + " takes the air again"),
              1u);
    EXPECT_EQ(log().countPrefix("I:[SOURCERELAY] " + relayEvent(server.url(), 1).description() + " streams at its rate"),
              0u);
}

TEST(RelayStop, StopInALongWaitReturnsAtOnce) {
    sourceRelay::setTimingsForTesting(15000, 1000);
    testSupport::logCapture log;
    sourceServer server(R"({"connections": [{"silent": true}]})");
    sourceRelay relay;
    relay.start();
    relay.enableRelayEvent(server.url(), 1);
    ASSERT_EQ(server.waitForRequests(1, 5000).size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto t0 = clk::now();
    relay.stop();
    EXPECT_LT(clk::now() - t0, std::chrono::milliseconds(500));
    EXPECT_TRUE(log.has("I:[SOURCERELAY]  Thread exiting"));
}

// Failures of a connection attempt: the line, and another attempt after the pause.
struct failureCase {
    const char *name;
    std::string plan;
    std::string line;
    size_t requestsPerAttempt;
};

class RelayFailures : public RelayRun {};

TEST_F(RelayFailures, EachIsLoggedAndRetried) {
    const std::string notFound = "HTTP/1.0 404 Not Found\r\nServer: test\r\n\r\n";
    const failureCase cases[] = {
        {"404", R"({"connections": [{"raw": )" + jsonText(notFound) + "}]}", "E:[SOURCERELAY] " + notFound, 1},
        {"long head", R"({"connections": [{"raw": )" + jsonText("HTTP/1.0 200 OK\r\nX: " + std::string(10300, 'a')) + "}]}",
         "E:[SOURCERELAY] Response end not found within first 10k of data", 1},
        {"silence", R"({"connections": [{"silent": true}]})", "E:[SOURCERELAY] Timeout receiving HTTP response", 1},
        {"no content type", R"({"connections": [{"headers": [["icy-br", "128"]]}]})",
         "E:[SOURCERELAY] Unknown protocol ", 1},
        {"self redirect",
         R"({"connections": [{"raw": "HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:{port}/stream\r\n\r\n"}]})",
         "E:[SOURCERELAY] Too many redirects", 6},
        {"huge interval", R"({"connections": [{"headers": [["content-type", "audio/mpeg"], ["icy-metaint", "2000000"]]}]})",
         "E:[SOURCERELAY] icy-metaint out of range 2000000", 1},
    };
    for (const failureCase &c : cases) {
        SCOPED_TRACE(c.name);
        sourceServer server(c.plan);
        const size_t before = log().countPrefix(c.line);
        gSourceRelay.enableRelayEvent(server.url(), 1);
        ASSERT_TRUE(log().waitForPrefix(c.line, before + 2, 4 * kWaitMs + 4 * kPauseMs));
        EXPECT_GE(server.waitForRequests(2 * c.requestsPerAttempt, 2000).size(), 2 * c.requestsPerAttempt);
        EXPECT_FALSE(gSourceRelay.isRelayActive());
        gSourceRelay.disableRelayEvent(server.url(), 1);
    }
}

// A peer that trickles fails at its deadline however little it sends at a time: the
// response head within the head deadline, the stream at its least rate in every window.
// A stream at enough of a rate stays.
TEST_F(RelayFailures, TricklesFailAtTheirDeadlines) {
    sourceRelay::setTimingsForTesting(kWaitMs, kPauseMs, 1000, 1000);
    const std::string audio = m_dir.path() + "/audio.bin";
    testSupport::writeFile(audio, std::string(100000, 'A'));
    const std::string body = R"(, "icy": {"file": )" + jsonText(audio) + "}";
    struct row {
        const char *name;
        std::string plan, line; // line "": no failure within three windows
    } rows[] = {
        {"head, a byte every 100 ms",
         R"({"connections": [{"headers": [["content-type", "audio/mpeg"]], "headrate": 10}]})",
         "E:[SOURCERELAY] Timeout receiving HTTP response: the header block was not complete within 1 s"},
        {"128 kbit/s stated, 2000 bytes a second",
         R"({"connections": [{"headers": [["content-type", "audio/mpeg"], ["icy-br", "128"]])" + body +
             R"(, "rate": 2000}]})",
         "E:[SOURCERELAY] Data arriving too slowly from "},
        {"none stated, 300 bytes a second",
         R"({"connections": [{"headers": [["content-type", "audio/mpeg"]])" + body + R"(, "rate": 300}]})",
         "E:[SOURCERELAY] Data arriving too slowly from "},
        {"none stated, 2000 bytes a second",
         R"({"connections": [{"headers": [["content-type", "audio/mpeg"]])" + body + R"(, "rate": 2000}]})", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sourceServer server(r.plan);
        const size_t errors = log().countPrefix("E:");
        gSourceRelay.enableRelayEvent(server.url(), 1);
        ASSERT_EQ(server.waitForRequests(1, 5000).size(), 1u);
        if (r.line.empty()) {
            ASSERT_TRUE(waitActive(true, 3000));
            std::this_thread::sleep_for(std::chrono::milliseconds(3500));
            EXPECT_TRUE(gSourceRelay.isRelayActive());
            EXPECT_EQ(log().countPrefix("E:"), errors);
        } else {
            const auto t0 = clk::now();
            ASSERT_TRUE(log().waitForPrefix(r.line, 1, 5000));
            EXPECT_LT(clk::now() - t0, std::chrono::milliseconds(3000));
            EXPECT_EQ(server.waitForRequests(2, 5000).size(), 2u) << "retried";
        }
        gSourceRelay.disableRelayEvent(server.url(), 1);
        ASSERT_TRUE(waitActive(false, 5000));
    }
}

TEST_F(RelayFailures, RefusedAndBadPort) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0); // bound, never listening
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    const std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
    gSourceRelay.enableRelayEvent(refused, 1);
    const auto t0 = clk::now();
    EXPECT_TRUE(log().waitForPrefix("E:[SOURCERELAY] Connection refused", 2, 5000));
    EXPECT_GE(clk::now() - t0, std::chrono::milliseconds(kPauseMs * 8 / 10)); // retried after the pause
    gSourceRelay.disableRelayEvent(refused, 1);
    ::close(s);

    for (const char *url : {"http://127.0.0.1:65536/", "http://127.0.0.1:99999999999/", "http://127.0.0.1:0/"}) {
        gSourceRelay.enableRelayEvent(url, 1); // enabling never fails
        EXPECT_TRUE(log().waitForPrefix("E:[SOURCERELAY] Bad port in url " + relayEvent(url, 1).description(), 1, 3000))
            << url;
        gSourceRelay.disableRelayEvent(url, 1);
    }
}

// The decode thread attaches and detaches in every cycle (100 times a second when it
// idles); that must not cut the pause between failed attempts short.
TEST_F(RelayFailures, DecodeCyclesDoNotShortenThePauseAfterAFailure) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0); // bound, never listening
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    const std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
    std::atomic<bool> cycling{true};
    std::thread decodeCycles([&] {
        while (cycling) {
            gSourceRelay.decoderAttached();
            gSourceRelay.decoderDetached();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    gSourceRelay.enableRelayEvent(refused, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(4 * kPauseMs));
    const size_t attempts = log().countPrefix("E:[SOURCERELAY] Connection refused");
    cycling = false;
    decodeCycles.join();
    gSourceRelay.disableRelayEvent(refused, 1);
    ::close(s);
    EXPECT_GE(attempts, 1u);
    EXPECT_LE(attempts, 6u) << "one attempt per pause, not one per decode cycle";
}

// A server that redirects to itself: each attempt logs its response once, and what the
// server answers is limited over the attempts.
TEST_F(RelayFailures, ARedirectLoopAddsAFewLinesPerAttempt) {
    sourceServer server(
        R"({"connections": [{"raw": "HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:{port}/stream\r\n\r\n"}]})");
    gSourceRelay.enableRelayEvent(server.url(), 1);
    const std::string failed = "E:[SOURCERELAY] Too many redirects";
    ASSERT_TRUE(log().waitForPrefix(failed, 10, 20 * (kPauseMs + 500)));
    gSourceRelay.disableRelayEvent(server.url(), 1);
    const auto &lines = log().lines();
    const size_t attempts = static_cast<size_t>(std::count(lines.begin(), lines.end(), failed));
    size_t responses = 0, redirects = 0;
    for (const std::string &l : lines) {
        responses += l.rfind("I:[SOURCERELAY] HTTP/1.0 302 Found", 0) == 0;
        redirects += l.rfind("I:[SOURCERELAY] Redirecting to http://127.0.0.1:" + std::to_string(server.port()) +
                                 "/stream",
                             0) == 0;
    }
    EXPECT_GE(responses, 1u);
    EXPECT_GE(redirects, 1u);
    EXPECT_EQ(responses + redirects, 20u) << "what the server answers is limited over the attempts";
    size_t summaries = 0;
    for (const std::string &l : lines)
        summaries += l.rfind("W:[SOURCERELAY] ", 0) == 0 &&
                     l.find(" more response lines from 127.0.0.1 within a minute") != std::string::npos;
    EXPECT_EQ(summaries, 1u);
    EXPECT_GE(attempts, 10u);
}

TEST_F(RelayFailures, RedirectChainIsFollowed) {
    sourceServer server(R"({"connections": [
        {"raw": "HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:{port}/r1\r\n\r\n"},
        {"raw": "HTTP/1.1 301 Moved\r\nlocation: http://localhost:{port}/r2\r\n\r\n"},
        {"raw": "HTTP/1.0 307 Temporary\r\nLOCATION:127.0.0.1:{port}/r3?x=1\r\n\r\n"},
        {"headers": [["content-type", "audio/aacp"], ["icy-br", "64"]], "icy": {"file": "/dev/null"}}]})");
    const std::string url = server.url();
    gSourceRelay.enableRelayEvent(url, 2);
    ASSERT_TRUE(waitActive(true, 5000));
    const auto requests = server.waitForRequests(4, 2000);
    EXPECT_EQ(requests, (std::vector<std::string>{"GET /stream HTTP/1.0", "GET /r1 HTTP/1.0", "GET /r2 HTTP/1.0",
                                                  "GET /r3?x=1 HTTP/1.0"}));
    EXPECT_EQ(server.hosts().at(1), "127.0.0.1");
    EXPECT_EQ(server.hosts().at(2), "localhost");
    std::string type, enabled;
    uint32_t bitrate = 0;
    EXPECT_TRUE(gSourceRelay.getRelayInfo(type, bitrate, enabled));
    EXPECT_EQ(enabled, url);
    EXPECT_EQ(type, "aacp");
    EXPECT_EQ(bitrate, 64u);
    // The log reaches its sinks on the logger's own thread, maybe after the activation.
    EXPECT_TRUE(log().waitForPrefix("I:[SOURCERELAY] Redirecting", 3, 5000));
    EXPECT_EQ(log().countPrefix("I:[SOURCERELAY] Redirecting"), 3u);
}

} // namespace
