// What the outputs get while a live input fails, at the real bounds: a DJ that stops
// sending but stays connected, a DJ that trickles its header lines, a DJ whose stream
// starts with a huge tag, and a relay that trickles. The real Beacon listener, the
// Python DJ client and the stream source feed the decode thread, whose blocks a
// stand-in encoder takes in real time. The playlist plays a file of one constant
// sample, so every block tells whether it came from the playlist. The playlist must be
// on air again within 8 s of the fault, and no 8 s may pass without a block.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/decoded_data_hub.h"
#include "outputs/broadcaster.h"
#include "sources/decode.h"
#include "sources/dj/dj_manager.h"
#include "sources/dj/dj_protocol.h"
#include "sources/relay/relay_connection.h"
#include "sources/relay/source_relay.h"
#include "tests/sources/decode_test_support.h"
#include "tests/sources/dj/dj_test_support.h"
#include "tests/sources/relay/relay_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

using decodeTest::q;
using decodeTest::sh;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int16_t kMark = 0x1234; // every sample of the playlist's file
constexpr milliseconds kBackWithin{8000};
constexpr milliseconds kLongestGap{8000};

// 44100 Hz stereo, every sample kMark.
std::string markedWav(double seconds) {
    auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto le16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    const uint32_t data = uint32_t(seconds * 44100) * 4;
    std::string s = "RIFF" + le32(36 + data) + "WAVE";
    s += "fmt " + le32(16) + le16(1) + le16(2) + le32(44100) + le32(176400) + le16(4) + le16(16);
    s += "data" + le32(data);
    s.reserve(s.size() + data);
    for (uint32_t i = 0; i < data / 2; ++i) s += le16(uint16_t(kMark));
    return s;
}

// An encoder at the hub that takes each block in its playing time, as a real one
// behind a paced output does, and notes when it came and whether it was the playlist's.
class realTimeEncoder {
public:
    struct block {
        Clock::time_point at;
        bool fromPlaylist;
    };
    std::vector<block> blocks() {
        std::lock_guard<std::mutex> l(m_lock);
        return m_blocks;
    }

private:
    void take(const int16_t *p, uint32_t n) {
        bool marked = true;
        for (uint32_t i = 0; i < n / 2 && marked; ++i) marked = p[i] == kMark;
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_blocks.push_back({Clock::now(), marked});
        }
        std::this_thread::sleep_for(std::chrono::microseconds(int64_t(n) * 1000000 / 176400));
    }
    std::mutex m_lock;
    std::vector<block> m_blocks;
    decodeTest::hubEncoder m_encoder{[this](const int16_t *p, uint32_t n) { take(p, n); }};
};

class LiveFault;

struct faultCase {
    const char *name;
    // Puts the failing input on air; the time of the fault, or Clock::time_point{} when
    // the fault is the end of the input's audio (read off the blocks).
    std::function<Clock::time_point(LiveFault &)> start;
    int observeMs;    // how long the blocks are watched after the start
    const char *line; // the line that names the input and the reason (a prefix)
    // Afterwards: the DJ's connection was ended, the relay's connection retried.
    std::function<bool(LiveFault &)> ended;
};

void PrintTo(const faultCase &c, std::ostream *os) { *os << c.name; }

class LiveFault : public decodeTest::DecodeRun, public ::testing::WithParamInterface<faultCase> {
public:
    void SetUp() override {
        DecodeRun::SetUp();
        gDecodeTimings = decodeTimings{}; // the real bounds
        gBroadcastStallManager = new broadcastStallManager;
        gDjManager = &m_dj;
        m_dj.addDJ("dj", "pw", 1);
        m_dj.enableDJ("dj", false);
        m_listener = djTest::listenOnFreePort<djTest::beaconListener>(m_djPort);
        m_listener->start();
        sourceRelay::setTimingsForTesting(15000, 1000);
        gSourceRelay.start();
    }
    void TearDown() override {
        setStopFlag(true);
        m_thread.reset();
        m_peer.reset();
        m_client.reset();
        m_listener->stop();
        m_listener->join();
        m_listener.reset();
        gSourceRelay.stop();
        m_server.reset();
        gDjManager = nullptr;
        delete gBroadcastStallManager;
        gBroadcastStallManager = nullptr;
        DecodeRun::TearDown();
    }

    // A lame MP3 of a sine, prefixed by prefix.
    std::string mp3(double seconds, const std::string &prefix = "") {
        const std::string path = m_dir / "show.mp3";
        EXPECT_TRUE(sh("sox -D -n -r 44100 -c 2 -b 16 " + q(path + ".wav") + " synth " + std::to_string(seconds) +
                       " sine 660 vol 0.5 && lame --quiet -b 128 " + q(path + ".wav") + " " + q(path)));
        testSupport::writeFile(path, prefix + testSupport::readFile(path));
        return path;
    }
    // The Python DJ client with those arguments; the time the DJ went on air.
    Clock::time_point djClient(const std::string &args) {
        m_client = std::make_unique<djTest::pythonClient>("--port " + std::to_string(m_djPort) +
                                                          " --login dj --password pw " + args);
        EXPECT_TRUE(djTest::waitFor([&] { return djOnAir(); }, 5000));
        return Clock::now();
    }
    bool clientClosed() { return m_client->output().find("closed by the listener") != std::string::npos; }
    bool djOnAir() {
        DJInfo d;
        std::string type, address;
        unsigned port = 0;
        return m_dj.getActiveDJ(d, type, address, port);
    }

    djManager m_dj;
    int m_djPort = 0;
    std::unique_ptr<djTest::beaconListener> m_listener;
    std::unique_ptr<djTest::peer> m_peer;
    std::unique_ptr<djTest::trickler> m_trickle;
    std::unique_ptr<djTest::pythonClient> m_client;
    std::unique_ptr<relayTest::sourceServer> m_server;
};

const faultCase kCases[] = {
    {"DjStopsSendingButStaysConnected",
     [](LiveFault &f) {
         // Two seconds of show at its bit rate, then silence on an open socket.
         f.djClient("--rate 16000 --hold 30 --file " + q(f.mp3(2.0)));
         return Clock::time_point{};
     },
     10000, "E:[DECODE] DJ dj leaves the air: no data for 5 s", &LiveFault::clientClosed},
    {"DjTricklesItsHeader",
     [](LiveFault &f) {
         f.m_peer = std::make_unique<djTest::peer>(f.m_djPort);
         f.m_peer->send("dj:pw\r\n");
         EXPECT_EQ(f.m_peer->receive(5000, djTest::kOk.size()), djTest::kOk);
         const Clock::time_point granted = Clock::now();
         f.m_trickle = std::make_unique<djTest::trickler>(*f.m_peer, djTest::kHeaders, 2000);
         return granted;
     },
     9000, "E:[DECODE] DJ dj leaves the air: its stream was not set up within 5 s",
     [](LiveFault &f) { return f.m_peer->closedWithin(1000); }},
    {"DjStreamStartsWithAHugeTag",
     [](LiveFault &f) {
         // An ID3v2 header that claims 200,000,000 bytes, then 20 s of audio at its rate.
         const uint32_t size = 200000000;
         std::string tag = "ID3";
         tag += {char(4), char(0), char(0), char((size >> 21) & 0x7f), char((size >> 14) & 0x7f),
                 char((size >> 7) & 0x7f), char(size & 0x7f)};
         return f.djClient("--rate 16000 --file " + q(f.mp3(20.0, tag)));
     },
     9000, "E:[DECODE] DJ dj leaves the air: no audio decoded from its data for 5 s", &LiveFault::clientClosed},
    {"RelayTricklesOneByteASecond",
     [](LiveFault &f) {
         f.m_server = std::make_unique<relayTest::sourceServer>(
             R"({"connections": [{"headers": [["content-type", "audio/mpeg"], ["icy-br", "128"]], "icy": {"file": )" +
             relayTest::jsonText(f.mp3(2.0)) + R"(}, "rate": 1}]})");
         gSourceRelay.enableRelayEvent(f.m_server->url(), 1);
         EXPECT_TRUE(djTest::waitFor([] { return gSourceRelay.isRelayActive(); }, 5000));
         return Clock::now();
     },
     // Through one retry: the relay takes the air again and fails again.
     13000, "E:[SOURCERELAY] Data arriving too slowly from ",
     [](LiveFault &f) { return f.m_server->waitForRequests(2, 1000).size() >= 2; }},
};

TEST_P(LiveFault, ThePlaylistIsBackWithin8sAndNo8sPassWithoutAudio) {
    const faultCase &c = GetParam();
    testSupport::writeFile(m_dir / "marked.wav", markedWav(40));
    playlist({m_dir / "marked.wav"});
    realTimeEncoder enc;
    testSupport::logCapture log;
    const Clock::time_point begin = Clock::now();
    startThread();
    std::this_thread::sleep_for(milliseconds(500)); // the playlist on air first
    Clock::time_point fault = c.start(*this);
    const bool fromBlocks = fault == Clock::time_point{};
    if (fromBlocks) fault = Clock::now();
    std::this_thread::sleep_for(milliseconds(c.observeMs));
    const Clock::time_point end = Clock::now();
    const auto blocks = enc.blocks();
    setStopFlag(true);
    m_thread.reset();

    // The input took the air: after its start, a run of blocks not from the playlist
    // (or none at all); then the playlist's again.
    size_t i = 0;
    while (i < blocks.size() && blocks[i].at < fault + milliseconds(500)) ++i;
    size_t live = i;
    if (fromBlocks) {
        while (live < blocks.size() && blocks[live].fromPlaylist) ++live;
        ASSERT_LT(live, blocks.size()) << "the input never took the air";
        i = live;
    }
    while (i < blocks.size() && !blocks[i].fromPlaylist) ++i;
    ASSERT_LT(i, blocks.size()) << "the playlist never came back";
    if (fromBlocks) fault = blocks[i - 1].at; // the input's last audio
    EXPECT_GT(blocks[i].at - fault, milliseconds(3000)) << "the input did not hold the air";
    EXPECT_LE(blocks[i].at - fault, kBackWithin);

    Clock::time_point last = begin;
    for (const auto &b : blocks) {
        EXPECT_LT(b.at - last, kLongestGap);
        last = b.at;
    }
    EXPECT_LT(end - last, kLongestGap);
    EXPECT_TRUE(log.waitForPrefix(c.line, 1, 1000)) << c.line;
    EXPECT_FALSE(djOnAir());
    EXPECT_TRUE(c.ended(*this));
}

INSTANTIATE_TEST_SUITE_P(AtTheRealBounds, LiveFault, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<faultCase> &i) { return std::string(i.param.name); });

} // namespace
