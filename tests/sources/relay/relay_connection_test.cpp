#include "sources/relay/relay_connection.h"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>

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
