// The Vesper relay against the Python stream source: audio frames into the ring byte
// for byte, sync search, title documents put together from fragments, bad fragments
// and unknown messages skipped, and frames too long for the buffer.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "relay_test_support.h"
#include "sources/relay/relay_beacon2.h"
#include "support/xmllint.h"

namespace {

using namespace relayTest;

TEST(RelayVesperBuffer, SizedFromTheAnnouncedMessageSize) {
    // The sizes follow the announced value, capped at 65535, plus 107, and are at least 16384. So
    // 16277 gives exactly 16384, 16278 the first larger size, and the largest int 65535 + 107 =
    // 65642. Zero and negative values get the minimum.
    const std::pair<int, uint32_t> cases[] = {
        {0, 16384}, {-100, 16384}, {16277, 16384}, {16278, 16385}, {20000, 20107},
        {65535, 65642}, {2147483647, 65642}, {-2147483647 - 1, 16384},
    };
    for (const auto &c : cases) EXPECT_EQ(relay_beacon2::bufferSizeFor(c.first), c.second) << c.first;
}

// A plan with one connection. The items are pasted in as they are, so they must be JSON objects
// separated by commas; an empty maxMsg leaves its header out.
std::string vesperPlan(const std::string &maxMsg, const std::string &items) {
    // The delimiter x is needed because the text itself holds a closing parenthesis followed by a
    // quote, which would end a plain raw string.
    std::string headers = R"x(["Content-Type", "misc/vesper(audio/mpeg)"], ["vesper-bitrate", "128"])x";
    if (!maxMsg.empty()) headers += R"(, ["vesper-max-msg", ")" + maxMsg + R"("])";
    return R"({"connections": [{"status": "HTTP/1.0 200 OK", "headers": [)" + headers + R"(], "vesper": [)" + items +
           "]}]}";
}

std::string hexOf(const std::string &bytes) {
    static const char *d = "0123456789abcdef";
    std::string o;
    // Unsigned, so that the shift gives an index from 0 to 15 for bytes above 0x7f as well.
    for (unsigned char c : bytes) {
        o += d[c >> 4];
        o += d[c & 15];
    }
    return o;
}

class RelayVesper : public RelayRun {};

TEST_F(RelayVesper, AudioFramesReachTheRingByteForByte) {
    std::string audio;
    // The low byte of i * 7 repeats every 256 bytes, and i >> 8 changes each such block: byte 0 is
    // 0, byte 256 is 1. A lost, doubled or swapped block therefore shows up in the comparison.
    for (int i = 0; i < 50000; ++i) audio += char((i * 7) ^ (i >> 8));
    const std::string file = m_dir.path() + "/audio.bin";
    testSupport::writeFile(file, audio);
    const std::string tail = "tail of other audio types";
    // Three junk bytes come first, then the file as type 28672 and the 25 bytes of tail split 8, 8
    // and 9 over three other types. The ring must hold the payloads in this order, with neither
    // junk nor frame headers between them.
    sourceServer server(vesperPlan("", R"({"junk": "0102a5"},
        {"audio": )" + jsonText(file) + R"(, "type": 28672, "chunk": 1000},
        {"frame": {"type": 32768, "payload": ")" + hexOf(tail.substr(0, 8)) + R"(", "second": 9, "end": 255}},
        {"frame": {"type": 32771, "payload": ")" + hexOf(tail.substr(8, 8)) + R"("}},
        {"frame": {"type": 65535, "payload": ")" + hexOf(tail.substr(16)) + R"("}})"));
    gSourceRelay.enableRelayEvent(server.url(), 1);
    ASSERT_TRUE(waitRingFill(uint32_t(audio.size() + tail.size()), 5000));
    // Leaves time for surplus bytes to arrive, which the comparison would then catch.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(takeRing() == audio + tail);
    // One line for each of the three junk bytes; the frames that follow join up without another
    // search.
    EXPECT_EQ(log().countPrefix("W:[SOURCERELAY] Sync search"), 3u);
    std::string type, url;
    uint32_t bitrate = 0;
    EXPECT_TRUE(gSourceRelay.getRelayInfo(type, bitrate, url));
    // Type and bitrate come from the response headers: the part after the slash inside the
    // parentheses, and vesper-bitrate.
    EXPECT_EQ(type, "mpeg");
    EXPECT_EQ(bitrate, 128u);
}

TEST_F(RelayVesper, DocumentsFromFragmentsBadOnesSkipped) {
    const std::string doc1 = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata><TIT2>First song</TIT2>"
                             "<TPE1>Some artist</TPE1></metadata>";
    const std::string doc2 = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata><TIT2>Second</TIT2></metadata>";
    // Describes a document cut into span fragments, of which those listed in order are sent. Two
    // calls with the same id can thus spread one document over the stream.
    const auto md = [](int type, int id, const std::string &doc, int span, const std::string &order) {
        return R"({"metadata": {"type": )" + std::to_string(type) + R"(, "id": )" + std::to_string(id) +
               R"(, "doc": )" + jsonText(doc) + R"(, "span": )" + std::to_string(span) + R"(, "order": )" + order + "}}";
    };
    const auto frame = [](int type, const std::string &payloadHex) {
        return R"({"frame": {"type": )" + std::to_string(type) + R"(, "payload": ")" + payloadHex + R"("}})";
    };
    // Documents 7 and 9 are interleaved and start with their second fragment, with the bad frames
    // in between. A fragment begins with three 16-bit numbers: id, span and index. So
    // "000100210001" is id 1, span 0x21 = 33, index 1, and five bytes are one short of that
    // header. Document 7 is completed first, then 9.
    sourceServer server(vesperPlan("20000", md(0x3901, 7, doc1, 3, "[2]") + "," + md(0x3902, 9, doc2, 2, "[2]") + "," +
                                                frame(0x3901, "0001000100") + "," +   // 5 bytes
                                                frame(0x3901, "000100210001") + "," + // span 33
                                                frame(0x3901, "000100020000") + "," + // index 0
                                                frame(0x3901, "000100020003") + "," + // index 3 of 2
                                                frame(0x10AB, "00") + "," + frame(0x1001, "") + "," +
                                                md(0x3901, 7, doc1, 3, "[1, 3]") + "," + md(0x3902, 9, doc2, 2, "[1]") +
                                                "," + frame(0x7000, "41424344")));
    gSourceRelay.enableRelayEvent(server.url(), 1);
    // The audio frame is last in the plan, so its four bytes show that the relay got past the bad
    // frames on the same connection.
    ASSERT_TRUE(waitRingFill(4, 5000));
    EXPECT_EQ(takeRing(), "ABCD");

    metadataItem first, second, extra;
    ASSERT_TRUE(titles().next(first, 3000));
    ASSERT_TRUE(titles().next(second, 3000));
    // Neither the bad fragments nor the unknown messages may produce a third title.
    EXPECT_FALSE(titles().next(extra, 100));
    EXPECT_EQ(first.m_xml.hideAsString(), doc1);
    // The two message types stay apart in the item: 0x3901 sets one flag and 0x3902 the other.
    EXPECT_TRUE(first.fromMetadataXml());
    EXPECT_FALSE(first.fromMetadataXmlNew() || first.plainTitle());
    EXPECT_EQ(second.m_xml.hideAsString(), doc2);
    EXPECT_TRUE(second.fromMetadataXmlNew());
    EXPECT_FALSE(second.fromMetadataXml() || second.plainTitle());
    EXPECT_EQ(testSupport::xmllintComplaints({first.m_xml.hideAsString(), second.m_xml.hideAsString()}), "");

    const auto lines = log().lines();
    // Compares whole lines, so the text, the numbers and the server's address must match exactly.
    const auto has = [&](const std::string &l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    EXPECT_TRUE(has("E:[SOURCERELAY] Metadata packet size is too small" + kFromServer));
    EXPECT_TRUE(has("E:[SOURCERELAY] Metadata has out of range span 33" + kFromServer));
    EXPECT_TRUE(has("E:[SOURCERELAY] Metadata index is out of range 0" + kFromServer));
    EXPECT_TRUE(has("E:[SOURCERELAY] Metadata index is greater than span 2/3" + kFromServer));
    EXPECT_TRUE(has("W:[SOURCERELAY] Unsupported packet type 10ab" + kFromServer));
    EXPECT_TRUE(has("W:[SOURCERELAY] Unsupported packet type 1001" + kFromServer));
    EXPECT_TRUE(has("I:[SOURCERELAY] Relaying metadata." + doc1 + kFromServer));
    EXPECT_TRUE(has("I:[SOURCERELAY] Relaying metadata." + doc2 + kFromServer));
}

TEST_F(RelayVesper, FrameLongerThanTheBufferIsSkipped) {
    const std::string big(30000, 'x');
    // An announced size of 0 gives the minimum buffer of 16384, which a payload of 30000 does not
    // fit. The small frame behind it is read correctly only if the relay skips exactly the long
    // one.
    sourceServer server(vesperPlan("0", R"({"frame": {"type": 28672, "payload": ")" + hexOf(big) + R"("}},
        {"frame": {"type": 28672, "payload": ")" + hexOf("next") + R"("}})"));
    gSourceRelay.enableRelayEvent(server.url(), 1);
    ASSERT_TRUE(waitRingFill(4, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(takeRing(), "next");
    // The length in the line counts the whole frame: 30000 bytes of payload and 7 around it.
    EXPECT_TRUE(log().waitFor("W:[SOURCERELAY] Frame of 30007 bytes exceeds the buffer of 16384 bytes; skipped" + kFromServer, 1000));
    EXPECT_TRUE(gSourceRelay.isRelayActive());
    EXPECT_EQ(log().countPrefix("E:"), 0u);
}

// A peer that sends nothing but bytes outside frames: the warnings are limited and
// name the server.
TEST_F(RelayVesper, SyncSearchLinesAreLimited) {
    // 2000 hex digits make 1000 bytes, none of them part of a frame.
    sourceServer server(vesperPlan("", R"({"junk": ")" + std::string(2000, '1') + R"("})"));
    gSourceRelay.enableRelayEvent(server.url(), 1);
    ASSERT_TRUE(waitActive(true, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    gSourceRelay.disableRelayEvent(server.url(), 1);
    ASSERT_TRUE(waitActive(false, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Counts the lines of the search alone; the wider prefix further down also takes in the line
    // that tells how many were held back, hence at least one more.
    const size_t shown = log().countPrefix("W:[SOURCERELAY] Sync search");
    EXPECT_GE(shown, 10u);
    EXPECT_LE(shown, 30u); // 1000 bytes in well under three seconds
    EXPECT_GE(log().countPrefix("W:[SOURCERELAY] "), shown + 1); // the count held back
    // Each names the server whose bytes caused it.
    for (const std::string &line : log().snapshot()) {
        if (line.rfind("W:[SOURCERELAY] Sync search", 0) == 0 || line.find("similar lines suppressed") != std::string::npos) {
            EXPECT_NE(line.find(kFromServer), std::string::npos) << line;
        }
    }
}

} // namespace
