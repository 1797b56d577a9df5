// The ICY relay against the Python stream source: the ring gets the stream without its
// metadata, titles reach the outputs as plain titles, full rings and bad intervals.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>

#include "audio/decoders/decmp3.h"
#include "audio/decoders/live_feed_support.h"
#include "audio/dsp/dsp_registry.h"
#include "relay_test_support.h"
#include "sources/relay/relay_beacon1.h"

namespace {

using namespace relayTest;
using decoderTest::q;
using decoderTest::sh;

// Letters and digits pass unchanged and other bytes become a percent sign with two upper-case hex
// digits, so even the hyphen turns into %2D. Four characters are swapped before encoding: both
// quote marks come out as %60, the backtick, and the angle brackets as %28 and %29, the round
// brackets.
TEST(RelayUrlEncode, Table) {
    const std::pair<const char *, const char *> cases[] = {
        {"Artist - Song", "Artist%20%2D%20Song"},
        {"It's", "It%60s"},
        {"say \"hi\"", "say%20%60hi%60"},
        {"<b>", "%28b%29"},
        {"a/b?c=d&e", "a%2Fb%3Fc%3Dd%26e"},
        {"AZaz09", "AZaz09"},
        {"", ""},
        {"\x01\x7f", "%01%7F"},
    };
    for (const auto &c : cases) EXPECT_EQ(relayUrlEncode(c.first), c.second) << c.first;
}

class RelayIcy : public RelayRun {
protected:
    // Needs sox and lame on the path. A failed command is recorded as a test failure, yet the path
    // is still returned. At 128 kbit/s a second of audio is about 16000 bytes, so "5" gives
    // roughly 80000, enough for several metadata intervals.
    std::string makeMp3(const std::string &seconds) {
        const std::string wav = m_dir.path() + "/a.wav", mp3 = m_dir.path() + "/a.mp3";
        EXPECT_TRUE(sh("sox -D -n -b 16 -r 44100 -c 2 " + q(wav) + " synth " + seconds + " sine 440 sine 660"));
        EXPECT_TRUE(sh("lame --quiet -b 128 " + q(wav) + " " + q(mp3)));
        return mp3;
    }
    // The fixed seed gives the same bytes in every run. Random content matters to the overflow
    // test: a tail taken from the wrong offset would not match, as it could with a repeating
    // pattern.
    std::string randomFile(size_t bytes) {
        std::string data(bytes, '\0');
        std::mt19937 rng(7);
        for (auto &c : data) c = char(rng());
        const std::string path = m_dir.path() + "/random.bin";
        testSupport::writeFile(path, data);
        return path;
    }
    // One ICY answer: status, header lines (JSON pairs) and the body spec.
    static std::string icyPlan(const std::string &status, const std::string &headers, const std::string &icy,
                               const std::string &more = "") {
        // Only the status is quoted here. The headers, the icy object and the extra text are
        // pasted in as raw JSON, so the caller must pass valid fragments, and the extra text has
        // to bring its own leading comma.
        return R"({"connections": [{"status": )" + jsonText(status) + R"(, "headers": [)" + headers +
               R"(], "icy": )" + icy + more + "}]}";
    }
};

TEST_F(RelayIcy, RingGetsTheStreamWithoutMetadata) {
    const std::string mp3 = makeMp3("5");
    const std::string audio = testSupport::readFile(mp3);
    struct form {
        const char *status;
        const char *headers;
        int metaint;
    };
    // The header names and the content type differ in case from row to row, but the checks below
    // are the same for all three. The last row has no interval header and a metaint of 0, so its
    // stream must reach the ring as it is.
    const form forms[] = {
        {"ICY 200 OK", R"(["Content-Type", "Audio/MPEG"], ["icy-br", "128"], ["Icy-MetaInt", "16000"])", 16000},
        {"HTTP/1.0 200 OK", R"(["CONTENT-TYPE", "audio/mpeg"], ["ICY-BR", "128"], ["icy-metaint", "8192"])", 8192},
        {"ICY 200 OK", R"(["content-type", "audio/mpeg"], ["icy-br", "128"])", 0},
    };
    int priority = 0;
    for (const form &f : forms) {
        SCOPED_TRACE(f.status + std::string(" ") + std::to_string(f.metaint));
        sourceServer server(icyPlan(f.status, f.headers,
                                    R"({"file": )" + jsonText(mp3) + R"(, "metaint": )" + std::to_string(f.metaint) +
                                        R"(, "blocks": [{"text": "StreamTitle='x';"}]})"));
        const std::string url = server.url();
        // The priority rises to 1, 2 and 3 over the rounds, and the disable below has to repeat
        // the same URL and priority to hit this event.
        gSourceRelay.enableRelayEvent(url, ++priority);
        ASSERT_TRUE(waitActive(true, 5000));
        ASSERT_TRUE(waitRingFill(uint32_t(audio.size()), 5000));
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // nothing more may come
        // Compared inside EXPECT_TRUE so that a mismatch does not print tens of thousands of
        // binary bytes.
        EXPECT_TRUE(takeRing() == audio);
        std::string type, enabledUrl;
        uint32_t bitrate = 0;
        EXPECT_TRUE(gSourceRelay.getRelayInfo(type, bitrate, enabledUrl));
        // Only the subtype is reported, in lower case: "Audio/MPEG" reads back as "mpeg".
        EXPECT_EQ(type, "mpeg");
        EXPECT_EQ(bitrate, 128u);
        EXPECT_EQ(enabledUrl, url);
        const auto requests = server.waitForRequests(1, 2000);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0], "GET /stream HTTP/1.0");
        EXPECT_EQ(server.hosts().at(0), "127.0.0.1");
        gSourceRelay.disableRelayEvent(url, priority);
        ASSERT_TRUE(waitActive(false, 5000));
        // The last activation stays readable after the end.
        EXPECT_FALSE(gSourceRelay.getRelayInfo(type, bitrate, enabledUrl));
        EXPECT_EQ(enabledUrl, url);
    }
    EXPECT_TRUE(log().has("I:[SOURCERELAY] Thread starting"));
}

TEST_F(RelayIcy, MetadataBlocksBecomePlainTitles) {
    const std::string mp3 = makeMp3("3");
    const std::string audio = testSupport::readFile(mp3);
    const std::string longTitle(4000, 'a');
    // The length byte counts units of 16 bytes, so 255 gives the largest block, 4080 bytes. The
    // opening text takes 13, the title 4000 and the closing quote and semicolon 2, together 4015,
    // which leaves 65 bytes of 'z' that must not end up in the title.
    const std::string longBlock = "StreamTitle='" + longTitle + "';" + std::string(255 * 16 - 4015, 'z');
    const std::string blocks = R"([{"text": "StreamTitle='Artist - Song';StreamUrl='';"},
        {"text": "StreamTitle='It's';"},
        {"text": "StreamTitle='Caf\u00e9 X';"},
        {"text": "StreamTitle='';"},
        {"text": "StreamTitle='Unclosed"},
        {"length": 0},
        {"text": "StreamUrl='http://x/';"},
        {"text": )" + jsonText(longBlock) + "}]";
    // About 48000 bytes of audio with a block after every 1000 leave ample room for all eight
    // blocks.
    sourceServer server(icyPlan("ICY 200 OK", R"(["content-type", "audio/mpeg"], ["icy-metaint", "1000"])",
                                R"({"file": )" + jsonText(mp3) + R"(, "metaint": 1000, "blocks": )" + blocks + "}"));
    gSourceRelay.enableRelayEvent(server.url(), 1);
    ASSERT_TRUE(waitRingFill(uint32_t(audio.size()), 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(takeRing() == audio);

    // One entry for each of the first five blocks. The apostrophe in "It's" does not end the
    // title, the accented letter is dropped, an empty title is still delivered, and a title
    // without its closing quote is kept.
    const char *expected[] = {"Artist%20%2D%20Song", "It%60s", "Caf%20X", "", "Unclosed"};
    for (const char *e : expected) {
        metadataItem item;
        ASSERT_TRUE(titles().next(item, 3000)) << e;
        EXPECT_EQ(item.m_fileName.hideAsString(), e);
        EXPECT_TRUE(item.plainTitle());
        EXPECT_FALSE(item.fromMetadataXml() || item.fromMetadataXmlNew());
    }
    metadataItem item;
    // The long title must come directly after "Unclosed": the zero-length block and the one
    // holding just a StreamUrl deliver nothing.
    ASSERT_TRUE(titles().next(item, 3000));
    EXPECT_EQ(item.m_fileName.hideAsString(), longTitle); // L = 255: a block of 4080 bytes
    EXPECT_FALSE(titles().next(item, 100)) << item.m_fileName.hideAsString();
    EXPECT_TRUE(log().waitFor("I:[SOURCERELAY] Relaying metadata (Artist%20%2D%20Song)" + kFromServer, 1000));
    EXPECT_TRUE(log().waitFor("I:[SOURCERELAY] Relaying metadata ()" + kFromServer, 1000));
    // The log line is cut to 512 characters, although the outputs received all 4000.
    EXPECT_TRUE(log().waitFor("I:[SOURCERELAY] Relaying metadata (" + std::string(512, 'a') + ")" + kFromServer, 1000));
}

TEST_F(RelayIcy, FullRingIsEmptiedAndLoggedOnlyOnAir) {
    const std::string big = randomFile(kInputRingBytes + 300000);
    // The order matters. Both rounds share one log and the count covers all of it, so the round
    // expecting no loss lines has to run before the one that produces them.
    for (bool djOnAir : {true, false}) {
        SCOPED_TRACE(djOnAir ? "DJ on air" : "relay on air");
        m_questions.djOnAir = djOnAir;
        sourceServer server(icyPlan("ICY 200 OK", R"(["content-type", "audio/mpeg"])",
                                    R"({"file": )" + jsonText(big) + "}"));
        gSourceRelay.enableRelayEvent(server.url(), 1);
        // The ring is emptied when it overflows: what is left is the stream's tail.
        ASSERT_TRUE(waitRingFill(300000 - 65536, 10000));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // This wait is bounded and not asserted: a tail shorter than 300000 bytes is accepted too,
        // as long as it matches the end of the file.
        while (gRelayStreamBuffer->lockedFill() < 300000 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::string tail = takeRing(), sent = testSupport::readFile(big);
        // A shorter result shows that data was dropped, and it also keeps the unsigned subtraction
        // below from wrapping around.
        ASSERT_LT(tail.size(), sent.size());
        EXPECT_TRUE(sent.compare(sent.size() - tail.size(), tail.size(), tail) == 0);
        const size_t lost = log().countPrefix("E:[SOURCERELAY] Data arriving too fast. Some has been lost");
        if (djOnAir)
            EXPECT_EQ(lost, 0u);
        else
            EXPECT_GE(lost, 1u);
        gSourceRelay.disableRelayEvent(server.url(), 1);
        ASSERT_TRUE(waitActive(false, 5000));
    }
}

TEST_F(RelayIcy, NegativeIntervalFailsNamingTheHeader) {
    const std::string mp3 = makeMp3("1");
    sourceServer server(icyPlan("ICY 200 OK", R"(["content-type", "audio/mpeg"], ["icy-metaint", "-5"])",
                                R"({"file": )" + jsonText(mp3) + "}"));
    gSourceRelay.enableRelayEvent(server.url(), 1);
    EXPECT_TRUE(log().waitFor("E:[SOURCERELAY] icy-metaint out of range -5", 5000));
    // ...and it is tried again.
    EXPECT_EQ(server.waitForRequests(2, 3000).size(), 2u);
}

// The MP3 decoder's relay step stands in for the decode thread: attached while it
// decodes, detached between its steps, as the decode thread does.
TEST_F(RelayIcy, DecodedStreamMatchesMpg123) {
    const std::string mp3 = makeMp3("4");
    // The reference is mpg123's raw PCM from the same file, so the relay path has to match it byte
    // for byte.
    const std::string ref = decoderTest::run("mpg123 -q -s " + q(mp3));
    gDspRegistry = new dspRegistry;
    gDspRegistry->createDsps();
    decoderTest::recording pcm;
    // The tap writes into pcm through a pointer, so pcm has to outlive the relay chain.
    gDspRegistry->relayChain().push_back(new decoderTest::chainTap(&pcm));

    sourceServer server(icyPlan("ICY 200 OK", R"(["content-type", "audio/mpeg"], ["icy-metaint", "8192"])",
                                R"({"file": )" + jsonText(mp3) + R"(, "metaint": 8192, "blocks": [{"text": "StreamTitle='T';"}]})"));
    gSourceRelay.enableRelayEvent(server.url(), 1);
    ASSERT_TRUE(waitActive(true, 5000));
    {
        decmp3 d;
        // The whole stream in the ring first, then decoded until the ring is empty and
        // three steps in a row gave no PCM.
        EXPECT_TRUE(waitRingFill(uint32_t(testSupport::readFile(mp3).size()), 5000));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int idle = 0;
        while (idle < 3 && std::chrono::steady_clock::now() < deadline) {
            const size_t before = pcm.pcm.size();
            gSourceRelay.decoderAttached();
            d.relayDecode();
            gSourceRelay.decoderDetached();
            // A step counts as idle only if it added no PCM and the ring is empty. A step that
            // merely consumed input sets the count back to 0.
            idle = pcm.pcm.size() == before && gRelayStreamBuffer->lockedFill() == 0 ? idle + 1 : 0;
        }
        gSourceRelay.decoderAttached();
        // Drains what the decoder still holds once its input has ended; without this the last
        // samples would be missing from the comparison.
        while (d.relayFinalize()) {
        }
        gSourceRelay.decoderDetached();
    }
    EXPECT_TRUE(pcm.pcm == ref) << pcm.pcm.size() << " bytes against " << ref.size();
    gSourceRelay.stop(); // before the registry goes
    delete gDspRegistry;
    // The pointer is global, so it is cleared to keep later tests in this process from reaching
    // the deleted registry.
    gDspRegistry = nullptr;
}

} // namespace
