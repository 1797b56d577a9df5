#include "sources/relay/relay_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "config/config.h"

namespace {

struct urlCase {
    const char *url;
    const char *host;
    uint32_t port;
    const char *path;
};

TEST(RelayEvent, ParsesUrls) {
    const urlCase cases[] = {
        {"http://radio.example:8080/live", "radio.example", 8080, "/live"},
        {"http://radio.example/live", "radio.example", 8000, "/live"},
        {"http://radio.example", "radio.example", 8000, "/"},
        {"http://radio.example:8080", "radio.example", 8080, "/"},
        {" \t\r\nhttp://radio.example:9000/a \r\n", "radio.example", 9000, "/a"},
        {"radio.example:8080/live", "radio.example", 8080, "/live"},
        {"radio.example?sid=1", "radio.example", 8000, "?sid=1"},
        {"radio.example/x?u=http://other:1/", "radio.example", 8000, "/x?u=http://other:1/"},
        {"HTTP://radio.example/", "HTTP", 8000, "//radio.example/"},
        {"host::8001/p", "host", 8001, "/p"},
        {"host:65536/", "host", 65536, "/"},
        {"host:99999999999/", "host", 2147483647u, "/"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        relayEvent e(c.url, 3);
        EXPECT_EQ(e.m_url, c.url);
        EXPECT_EQ(e.m_host, c.host);
        EXPECT_EQ(e.m_port, c.port);
        EXPECT_EQ(e.m_path, c.path);
        EXPECT_EQ(e.m_priority, 3);
    }
    for (const char *blank : {"", "   ", "\r\n\t "}) {
        try {
            relayEvent e(blank, 1);
            ADD_FAILURE() << "no throw for '" << blank << "'";
        } catch (const std::runtime_error &err) {
            EXPECT_STREQ(err.what(), "Url is empty");
        }
    }
}

TEST(RelayEvent, DescriptionAndEquality) {
    EXPECT_EQ(relayEvent("http://h:8080/live", 5).description(), "http://h:8080/live (5)");
    EXPECT_EQ(relayEvent("h", -2).description(), "http://h:8000/ (-2)");
    // The URL text takes part: a trailing slash makes another source.
    EXPECT_NE(relayEvent("http://h/", 1), relayEvent("http://h", 1));
    EXPECT_EQ(relayEvent("http://h/", 1), relayEvent("http://h/", 1));
    EXPECT_NE(relayEvent("http://h/", 1), relayEvent("http://h/", 2));
}

TEST(RelayNumbers, ReadLikeAtoiButSaturate) {
    const std::pair<const char *, int> cases[] = {
        {"", 0}, {"abc", 0}, {"128", 128}, {"  42kbps", 42}, {"-5", -5}, {"+7", 7},
        {"2147483647", INT_MAX}, {"2147483648", INT_MAX}, {"99999999999999999999", INT_MAX},
        {"-99999999999999999999", INT_MIN},
    };
    for (const auto &c : cases) EXPECT_EQ(relayAtoi(c.first), c.second) << c.first;
}

TEST(RelayRequest, ExactBytes) {
    const auto v = config::versionStrings();
    const std::string agent = "Vesper/2.1 wavehub/" + v.first + " " + v.second;
    EXPECT_EQ(relayBuildRequest(relayEvent("http://radio.example:8080", 1)),
              "GET / HTTP/1.0\r\nHost: radio.example\r\nUser-Agent: " + agent +
                  "\r\nAccept: */*\r\nIcy-MetaData:1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(relayBuildRequest(relayEvent("radio.example/a?b=1", 1)).substr(0, 42),
              "GET /a?b=1 HTTP/1.0\r\nHost: radio.example\r\n");
}

std::string parseError(const std::string &response) {
    try {
        relayParseResponse(response);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "(no error)";
}

TEST(RelayResponse, StatusLines) {
    for (const char *ok : {"ICY 200 OK\r\n\r\n", "HTTP/1.0 200 OK\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n",
                           "  HTTP/1.1   204 x\r\n\r\n"})
        EXPECT_EQ(relayParseResponse(ok).m_kind, relayResponse::success) << ok;
    for (const char *bad : {"HTTP/1.0 404 Not Found\r\nServer: x\r\n\r\n", "XTTP/1.0 200 OK\r\n\r\n",
                            "HTTP/1.0\r\n\r\n", "", "HTTP/1.0 500 Oops\r\n\r\n"})
        EXPECT_EQ(parseError(bad), bad);
    // A long refusal is cut before it reaches a line.
    const std::string longBad = "HTTP/1.0 404 " + std::string(2000, 'x') + "\r\n\r\n";
    EXPECT_EQ(parseError(longBad), longBad.substr(0, kRelayRemoteTextLimit));
}

TEST(RelayResponse, Redirects) {
    relayResponse r = relayParseResponse("HTTP/1.0 302 Found\r\nLocation:  http://b:9/x \r\n\r\n");
    EXPECT_EQ(r.m_kind, relayResponse::redirect);
    EXPECT_EQ(r.m_location, "http://b:9/x");
    EXPECT_EQ(relayParseResponse("HTTP/1.0 301 Moved\r\nlOcAtIoN: http://c/\r\n\r\n").m_location, "http://c/");
    EXPECT_EQ(parseError("HTTP/1.0 302 Found\r\nServer: x\r\n\r\n"), "Redirect without location");
    EXPECT_EQ(parseError("HTTP/1.0 302 Found\r\nLocation:   \r\n\r\n"), "Redirect without location");
    EXPECT_EQ(parseError("HTTP/1.0 302 Found\r\nX-Note: Location: http://a/\r\n\r\n"),
              "Redirect without location");
    EXPECT_EQ(parseError("HTTP/1.0 302 Found\r\nLocation: http://a/ b\r\n\r\n"), "Bad redirect location");
    EXPECT_EQ(parseError(std::string("HTTP/1.0 302 Found\r\nLocation: http://a/\nX: y\x01\r\n\r\n")),
              "Bad redirect location");
}

TEST(RelayResponse, HeadersAndProtocolChoice) {
    relayResponse r = relayParseResponse("ICY 200 OK\r\nContent-Type: Audio/MPEG\r\nicy-br:128\r\n"
                                         "ICY-METAINT: 16000 \r\nicy-br: 192\r\n\r\n");
    EXPECT_EQ(r.m_headers.at("content-type"), "audio/mpeg");
    relayStream s = relayChooseProtocol(r.m_headers);
    EXPECT_EQ(s.m_protocol, relayStream::icy);
    EXPECT_EQ(s.m_contentType, "mpeg");
    EXPECT_EQ(s.m_bitrate, 192u); // the later header wins
    EXPECT_EQ(s.m_parameter, 16000);

    s = relayChooseProtocol(relayParseResponse("HTTP/1.0 200 OK\r\ncontent-type: misc/vesper(audio/aacp)\r\n"
                                               "vesper-bitrate: 64\r\nvesper-avg-bitrate: 48\r\n"
                                               "vesper-max-msg: 20000\r\n\r\n")
                                .m_headers);
    EXPECT_EQ(s.m_protocol, relayStream::vesper);
    EXPECT_EQ(s.m_contentType, "aacp");
    EXPECT_EQ(s.m_bitrate, 48u);
    EXPECT_EQ(s.m_parameter, 20000);
    s = relayChooseProtocol({{"content-type", "misc/vesper(mpeg)"}, {"vesper-bitrate", "96"}});
    EXPECT_EQ(s.m_contentType, "mpeg");
    EXPECT_EQ(s.m_bitrate, 96u);
    EXPECT_EQ(s.m_parameter, 0);

    const auto chooseError = [](const std::map<std::string, std::string> &h) -> std::string {
        try {
            relayChooseProtocol(h);
        } catch (const std::runtime_error &e) {
            return e.what();
        }
        return "(no error)";
    };
    EXPECT_EQ(chooseError({}), "Unknown protocol ");
    EXPECT_EQ(chooseError({{"content-type", "mpeg"}}), "Unknown protocol mpeg");
    EXPECT_EQ(chooseError({{"content-type", "audio/mpeg"}, {"icy-metaint", "2000000"}}),
              "icy-metaint out of range 2000000");
    EXPECT_EQ(chooseError({{"content-type", "audio/mpeg"}, {"icy-metaint", "1048576"}}), "(no error)");
    EXPECT_EQ(chooseError({{"content-type", "audio/mpeg"}, {"icy-metaint", "-3"}}), "icy-metaint out of range -3");
    EXPECT_EQ(relayChooseProtocol({{"content-type", "audio/mpeg"}, {"icy-metaint", "-1"}}).m_parameter, -1);
}

// The least a streaming connection must bring in a window: a quarter of its stated
// rate, read as kbit/s below 1000 and as bit/s from there on, or 8 kbit/s without one.
TEST(RelayRate, MinimumBytesPerWindow) {
    struct row {
        uint32_t stated;
        int windowMs;
        uint64_t bytes;
    } rows[] = {
        {0, 5000, 5000},         // none stated: 8 kbit/s
        {128, 5000, 20000},      // icy-br: 128 is 128 kbit/s; a quarter is 32 kbit/s
        {128000, 5000, 20000},   // vesper-bitrate in bit/s: the same
        {999, 1000, 31218},      // still kbit/s
        {1000, 1000, 31},        // bit/s from 1000 up: a misread rate errs towards too little
        {32, 5000, 5000},        // a quarter of 32 kbit/s, below the 8 kbit/s of no rate
        {4294967295u, 5000, 671088639},
        {128, 0, 0},
    };
    for (const row &r : rows) EXPECT_EQ(relayMinimumBytes(r.stated, r.windowMs), r.bytes) << r.stated << " " << r.windowMs;
}

} // namespace

namespace {

// An arrival pattern: bytes arriving at monotonic milliseconds, in order.
using arrivals = std::vector<std::pair<int64_t, uint64_t>>;

// count bytes every stepMs from fromMs until toMs, after what a holds.
arrivals then(arrivals a, int64_t fromMs, int64_t toMs, int64_t stepMs, uint64_t count) {
    for (int64_t t = fromMs; t < toMs; t += stepMs) a.push_back({t, count});
    return a;
}
arrivals burst(uint64_t bytes) { return {{0, bytes}}; }

// Plays the pattern to a judge as the relay thread does (at every arrival, and when
// the judge's next window ends with nothing arriving): the moment it failed, or -1.
int64_t failsAt(relayRateJudge &judge, const arrivals &a, int64_t untilMs) {
    uint64_t received = 0;
    size_t i = 0;
    for (int64_t now = 0; now <= untilMs;) {
        while (i < a.size() && a[i].first <= now) received += a[i++].second;
        if (!judge.keepsUp(received, now)) return now;
        const int64_t next = i < a.size() ? a[i].first : untilMs + 1;
        now = std::max(now + 1, std::min(next, judge.dueMs()));
    }
    return -1;
}

} // namespace

// A connection fails for slowness only when it cannot keep the air: its buffered audio
// (what it brought beyond real time at its stated rate, at most the ring) covers a stall;
// once that is gone it must bring a quarter of its rate in every 5 s window, as a
// connection without a stated rate must from its start.
TEST(RelayRate, AStallIsJudgedByTheAudioBuffered) {
    const uint64_t tenth = 1600; // 128 kbit/s, a tenth of a second
    const int64_t end = 90000;
    struct row {
        const char *name;
        uint32_t stated;
        arrivals pattern;
        int64_t failsFrom, failsBy; // -1: never within 90 s
    } rows[] = {
        {"at its rate", 128, then({}, 0, end, 100, tenth), -1, -1},
        {"64 KiB connect burst, a 6 s stall, then its rate", 128, then(burst(65536), 6000, end, 100, tenth), -1, -1},
        {"64 KiB connect burst, a 4.05 s stall, then its rate", 128, then(burst(65536), 4050, end, 100, tenth), -1, -1},
        {"64 KiB connect burst, 4 s at its rate, a 6 s stall, then its rate", 128,
         then(then(burst(65536), 100, 4000, 100, tenth), 10000, end, 100, tenth), -1, -1},
        {"its rate in 3 s bursts", 128, then({}, 0, end, 3000, 30 * tenth), -1, -1},
        {"a trickle of a byte a second", 128, then({}, 0, end, 1000, 1), 5000, 5000},
        {"just under a quarter of its rate", 128, then({}, 0, end, 100, tenth / 4 - 10), 5000, 5000},
        {"just over a quarter of its rate", 128, then({}, 0, end, 100, tenth / 4 + 10), -1, -1},
        {"3 s of audio at once, then a trickle", 128, then(burst(30 * tenth), 1000, end, 1000, 1), 8000, 8100},
        {"a burst beyond the ring, then a stall", 128, burst(2 * 1048576), 65536 + 5000, 65536 + 5100},
        {"no rate stated: 64 KiB at once, then a stall", 0, burst(65536), 10000, 10000},
        {"no rate stated: 300 bytes a second", 0, then({}, 0, end, 100, 30), 5000, 5000},
        {"no rate stated: 2000 bytes a second", 0, then({}, 0, end, 100, 200), -1, -1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        relayRateJudge judge(r.stated, 5000, 1048576, 0);
        const int64_t at = failsAt(judge, r.pattern, end);
        if (r.failsFrom < 0) {
            EXPECT_EQ(at, -1);
        } else {
            EXPECT_GE(at, r.failsFrom);
            EXPECT_LE(at, r.failsBy);
            EXPECT_LT(judge.windowBytes(), judge.neededBytes());
            EXPECT_EQ(judge.neededBytes(), relayMinimumBytes(r.stated, 5000));
        }
    }
}

// A connection proves itself by streaming for the span and bringing what its stated
// rate gives in it (32 kbit/s without one): a burst that then trickles never does, a
// stream slower than it states takes longer.
TEST(RelayRate, ProvenOnceItHasStreamedAtItsRate) {
    struct row {
        const char *name;
        uint32_t stated;
        uint64_t bytesPer100Ms;
        uint64_t burst;
        int64_t provenAt; // -1: not within 60 s
    } rows[] = {
        {"at its rate", 128, 1600, 0, 10000},
        {"at its rate after a connect burst", 128, 1600, 65536, 10000},
        {"at half the rate it states", 128, 800, 0, 20000},
        {"3 s at once, then a byte a second", 128, 0, 48000, -1},
        {"no rate stated, 4 kB a second", 0, 400, 0, 10000},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        relayRateJudge judge(r.stated, 5000, 1048576, 0);
        uint64_t received = r.burst;
        int64_t provenAt = -1;
        for (int64_t t = 0; t <= 60000 && provenAt < 0; t += 100) {
            if (t > 0) received += r.bytesPer100Ms ? r.bytesPer100Ms : (t % 1000 == 0 ? 1 : 0);
            if (!judge.keepsUp(received, t)) break;
            if (judge.proven(10000)) provenAt = t;
        }
        EXPECT_EQ(provenAt, r.provenAt);
    }
    EXPECT_EQ(relayBytesAtRate(128, 10000), 160000u);
    EXPECT_EQ(relayBytesAtRate(0, 10000), 40000u);
}
