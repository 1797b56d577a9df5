// What the outputs get while a live input fails, at the real bounds: a DJ that stops
// sending but stays connected, a DJ that trickles its header lines, a DJ whose stream
// starts with a huge tag, a DJ and a relay of a type no decoder takes, and a relay that
// trickles. The playlist must be on air again within 8 s of the fault (a DJ that never
// sets its stream up: within its set-up deadline), and no longer may pass without a
// block. And what they get from live inputs that are slow but good: a DJ that sets its
// stream up late, a DJ or relay back during the same song, a relay that stalls within
// what it has buffered or sends in bursts; each stays on air for its whole show. The
// real Beacon and Vesper listeners, the Python DJ clients and the stream source feed
// the decode thread, whose blocks a stand-in encoder takes in real time. The playlist
// plays a file of one constant sample, so every block tells whether it came from the
// playlist.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/decoded_data_hub.h"
#include "outputs/broadcaster.h"
#include "sources/decode.h"
#include "sources/dj/dj_manager.h"
#include "sources/dj/dj_protocol.h"
#include "sources/dj/dj_protocol_vesp.h"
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
constexpr int kBackWithinMs = 8000;
constexpr milliseconds kLongestGap{8000};
constexpr double kBytesPerSecond = 176400; // what the encoder takes: 44100 Hz stereo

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
        uint32_t bytes;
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
            m_blocks.push_back({Clock::now(), marked, n});
        }
        std::this_thread::sleep_for(std::chrono::microseconds(int64_t(n) * 1000000 / 176400));
    }
    std::mutex m_lock;
    std::vector<block> m_blocks;
    decodeTest::hubEncoder m_encoder{[this](const int16_t *p, uint32_t n) { take(p, n); }};
};

// A plan entry of the stream source: a 128 kbit/s ICY stream of file, paced as extra says.
std::string icyEntry(const std::string &file, const std::string &extra, const std::string &type = "audio/mpeg") {
    return R"({"headers": [["content-type", )" + relayTest::jsonText(type) + R"(], ["icy-br", "128"]], "icy": {"file": )" +
           relayTest::jsonText(file) + "}" + extra + "}";
}

// The rig: the playlist, the two DJ listeners, the relay, the stream source.
class LiveRig : public decodeTest::DecodeRun {
public:
    using vespListener = Tthread<djConnection<djProtocolVesp> >;
    void SetUp() override {
        DecodeRun::SetUp();
        gDecodeTimings = decodeTimings{}; // the real bounds
        gBroadcastStallManager = new broadcastStallManager;
        gDjManager = &m_dj;
        m_dj.addDJ("dj", "pw", 1);
        m_dj.enableDJ("dj", false);
        m_listener = djTest::listenOnFreePort<djTest::beaconListener>(m_djPort);
        m_listener->start();
        m_vespListener = djTest::listenOnFreePort<vespListener>(m_vespPort);
        m_vespListener->start();
        sourceRelay::setTimingsForTesting(15000, 1000);
        gSourceRelay.start();
    }
    void TearDown() override {
        setStopFlag(true);
        m_thread.reset();
        m_encoder.reset(); // it leaves the hub, which goes below
        m_peer.reset();
        m_client.reset();
        m_listener->stop();
        m_listener->join();
        m_listener.reset();
        m_vespListener->stop();
        m_vespListener->join();
        m_vespListener.reset();
        gSourceRelay.stop();
        sourceRelay::setTimingsForTesting(15000, 1000);
        m_server.reset();
        gDjManager = nullptr;
        delete gBroadcastStallManager;
        gBroadcastStallManager = nullptr;
        DecodeRun::TearDown();
    }

    // A lame MP3 of a sine at 128 kbit/s, prefixed by prefix.
    std::string mp3(double seconds, const std::string &prefix = "", const std::string &name = "show.mp3") {
        const std::string path = m_dir / name;
        EXPECT_TRUE(sh("sox -D -n -r 44100 -c 2 -b 16 " + q(path + ".wav") + " synth " + std::to_string(seconds) +
                       " sine 660 vol 0.5 && lame --quiet -b 128 " + q(path + ".wav") + " " + q(path)));
        testSupport::writeFile(path, prefix + testSupport::readFile(path));
        return path;
    }
    // The Python DJ client (script) with those arguments; the time the DJ went on air.
    Clock::time_point djClient(const std::string &args, const std::string &script = "dj_client.py") {
        const int port = script == "dj_client.py" ? m_djPort : m_vespPort;
        m_client = std::make_unique<djTest::pythonClient>(
            "--port " + std::to_string(port) + " --login dj --password pw " + args, script);
        EXPECT_TRUE(djTest::waitFor([&] { return djOnAir(); }, 5000));
        return Clock::now();
    }
    // The stream source with one plan entry for every connection, on port (0: any);
    // the relay enabled. The time it went on air.
    Clock::time_point relayOf(const std::string &entry, int port = 0) {
        m_server = std::make_unique<relayTest::sourceServer>(R"({"connections": [)" + entry + "]}", port);
        EXPECT_NE(m_server->port(), 0);
        gSourceRelay.enableRelayEvent(m_server->url(), 1);
        EXPECT_TRUE(djTest::waitFor([] { return gSourceRelay.isRelayActive(); }, 10000));
        return Clock::now();
    }

    // The decode thread started on a playlist of one marked file of that length, whose
    // blocks enc takes; returns once the playlist has been on air for half a second.
    // m_begin: when the thread started.
    realTimeEncoder &playTheMarkedFile(double seconds) {
        testSupport::writeFile(m_dir / "marked.wav", markedWav(seconds));
        playlist({m_dir / "marked.wav"});
        m_encoder = std::make_unique<realTimeEncoder>();
        m_begin = Clock::now();
        startThread();
        std::this_thread::sleep_for(milliseconds(500));
        return *m_encoder;
    }
    bool clientClosed() { return m_client->output().find("closed by the listener") != std::string::npos; }
    bool djOnAir() {
        DJInfo d;
        std::string type, address;
        unsigned port = 0;
        return m_dj.getActiveDJ(d, type, address, port);
    }

    djManager m_dj;
    int m_djPort = 0, m_vespPort = 0;
    std::unique_ptr<djTest::beaconListener> m_listener;
    std::unique_ptr<vespListener> m_vespListener;
    std::unique_ptr<djTest::peer> m_peer;
    std::unique_ptr<djTest::trickler> m_trickle;
    std::unique_ptr<djTest::pythonClient> m_client;
    std::unique_ptr<relayTest::sourceServer> m_server;
    std::unique_ptr<realTimeEncoder> m_encoder;
    Clock::time_point m_begin;
};

class LiveFault;

struct faultCase {
    const char *name;
    // Puts the failing input on air; the time of the fault, or Clock::time_point{} when
    // the fault is the end of the input's audio (read off the blocks).
    std::function<Clock::time_point(LiveFault &)> start;
    int observeMs; // how long the blocks are watched after the start
    // The line that names the input and the reason (prefixes: one of them).
    std::vector<std::string> lines;
    // Afterwards: the DJ's connection was ended, the relay's connection retried.
    std::function<bool(LiveFault &)> ended;
    // The playlist is back within this of the fault, and no longer passes without a block.
    int backWithinMs = kBackWithinMs;
};

void PrintTo(const faultCase &c, std::ostream *os) { *os << c.name; }

class LiveFault : public LiveRig, public ::testing::WithParamInterface<faultCase> {};

const faultCase kCases[] = {
    {"DjStopsSendingButStaysConnected",
     [](LiveFault &f) {
         // Two seconds of show at its bit rate, then silence on an open socket.
         f.djClient("--rate 16000 --hold 30 --file " + q(f.mp3(2.0)));
         return Clock::time_point{};
     },
     10000, {"E:[DECODE] DJ dj leaves the air: no data for 5 s"}, &LiveFault::clientClosed},
    {"DjTricklesItsHeader",
     [](LiveFault &f) {
         f.m_peer = std::make_unique<djTest::peer>(f.m_djPort);
         f.m_peer->send("dj:pw\r\n");
         EXPECT_EQ(f.m_peer->receive(5000, djTest::kOk.size()), djTest::kOk);
         const Clock::time_point granted = Clock::now();
         f.m_trickle = std::make_unique<djTest::trickler>(*f.m_peer, djTest::kHeaders, 2000);
         return granted;
     },
     // Held to its set-up deadline, by its listener or the decode thread, whichever
     // looks first.
     14000,
     {"E:[DECODE] DJ dj leaves the air: its stream was not set up within 10 s",
      "E:[DJPROTOCOLBEACON] Timeout waiting for icy data: the header block was not complete within 10 s of the "
      "login"},
     [](LiveFault &f) { return f.m_peer->closedWithin(1000); }, 12000},
    {"DjStreamStartsWithAHugeTag",
     [](LiveFault &f) {
         // An ID3v2 header that claims 200,000,000 bytes, then 20 s of audio at its rate.
         const uint32_t size = 200000000;
         std::string tag = "ID3";
         tag += {char(4), char(0), char(0), char((size >> 21) & 0x7f), char((size >> 14) & 0x7f),
                 char((size >> 7) & 0x7f), char(size & 0x7f)};
         return f.djClient("--rate 16000 --file " + q(f.mp3(20.0, tag)));
     },
     9000, {"E:[DECODE] DJ dj leaves the air: no audio decoded from its data for 5 s"}, &LiveFault::clientClosed},
    {"DjOfATypeWithoutADecoder",
     [](LiveFault &f) {
         return f.djClient("--rate 16000 --hold 30 --header content-type:audio/x-foo --header icy-br:128 --file " +
                           q(f.mp3(20.0)));
     },
     9000, {"E:[DECODE] DJ dj leaves the air: no audio decoded from its data for 5 s"}, &LiveFault::clientClosed},
    {"RelayOfATypeWithoutADecoder",
     [](LiveFault &f) { return f.relayOf(icyEntry(f.mp3(20.0), R"(, "rate": 16000)", "audio/x-foo")); }, 9000,
     {"E:[DECODE] Relay http://127.0.0.1:"}, [](LiveFault &f) { return f.m_server->waitForRequests(2, 1000).size() >= 2; }},
    {"RelayTricklesOneByteASecond",
     [](LiveFault &f) { return f.relayOf(icyEntry(f.mp3(2.0), R"(, "rate": 1)")); },
     // Through one retry, which does not take the air: it has not shown that it streams.
     13000, {"E:[SOURCERELAY] Data arriving too slowly from "},
     [](LiveFault &f) { return f.m_server->waitForRequests(2, 1000).size() >= 2; }},
};

TEST_P(LiveFault, ThePlaylistIsBackWithinTheBoundAndNoLongerGapComes) {
    const faultCase &c = GetParam();
    testSupport::logCapture log;
    realTimeEncoder &enc = playTheMarkedFile(40);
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
    EXPECT_LE(blocks[i].at - fault, milliseconds(c.backWithinMs));

    Clock::time_point last = m_begin;
    for (const auto &b : blocks) {
        EXPECT_LT(b.at - last, milliseconds(c.backWithinMs));
        last = b.at;
    }
    EXPECT_LT(end - last, milliseconds(c.backWithinMs));
    // The logger's thread may hand the line on a little later.
    const auto named = [&] {
        for (const std::string &line : c.lines)
            if (log.countPrefix(line) > 0) return true;
        return false;
    };
    EXPECT_TRUE(djTest::waitFor(named, 1000)) << c.lines[0];
    EXPECT_FALSE(djOnAir());
    EXPECT_TRUE(c.ended(*this));
}

INSTANTIATE_TEST_SUITE_P(AtTheRealBounds, LiveFault, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<faultCase> &i) { return std::string(i.param.name); });

class LiveHold;

struct holdCase {
    const char *name;
    // Puts the good input on air (the show about to be heard); the time its show starts.
    std::function<Clock::time_point(LiveHold &)> start;
    double showSeconds; // the audio of the show
    int observeMs;      // how long the blocks are watched after the start
    int requests;       // relay: connections made up to the end (0: a DJ)
};

void PrintTo(const holdCase &c, std::ostream *os) { *os << c.name; }

class LiveHold : public LiveRig, public ::testing::WithParamInterface<holdCase> {
public:
    // The stream source at a port of its own below the ephemeral range, so that it can
    // come back there (no outgoing connection takes it meanwhile).
    int serverPortBelowEphemeral(const std::string &entry) {
        std::minstd_rand pick(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(::time(nullptr)));
        for (int i = 0; i < 50; ++i) {
            m_server = std::make_unique<relayTest::sourceServer>(R"({"connections": [)" + entry + "]}",
                                                                 20000 + int(pick() % 12000));
            if (m_server->port() != 0) return m_server->port();
        }
        return 0;
    }
};

const holdCase kHoldCases[] = {
    {"BeaconDjSendsItsHeaders6sAfterTheGrant",
     [](LiveHold &f) { return f.djClient("--header-delay 6 --rate 16000 --hold 2 --file " + q(f.mp3(5.0))); }, 5.0,
     14000, 0},
    {"VesperDjNegotiates6sAfterItsLogin",
     [](LiveHold &f) {
         return f.djClient("--version 2.1 --setup-delay 6 --rate 16000 --payload 1000 --hold 2 --file " + q(f.mp3(5.0)),
                           "vesper_dj_client.py");
     },
     5.0, 14000, 0},
    {"DjSignsOffAndIsBack8sLaterInTheSameSong",
     [](LiveHold &f) {
         f.djClient("--rate 16000 --file " + q(f.mp3(5.0, "", "first.mp3")));
         EXPECT_TRUE(f.m_client->ok());
         EXPECT_TRUE(djTest::waitFor([&] { return !f.djOnAir(); }, 5000));
         std::this_thread::sleep_for(milliseconds(8000));
         return f.djClient("--rate 16000 --hold 2 --file " + q(f.mp3(8.0)));
     },
     8.0, 11000, 0},
    {"RelayIsBackAfter9sInTheSameSong",
     [](LiveHold &f) {
         const std::string second = f.mp3(8.0);
         const int port = f.serverPortBelowEphemeral(icyEntry(f.mp3(4.0, "", "first.mp3"),
                                                              R"(, "rate": 16000, "end": "close")"));
         EXPECT_NE(port, 0);
         gSourceRelay.enableRelayEvent(f.m_server->url(), 1);
         EXPECT_TRUE(djTest::waitFor([] { return gSourceRelay.isRelayActive(); }, 10000));
         EXPECT_TRUE(djTest::waitFor([] { return !gSourceRelay.isRelayActive(); }, 10000));
         f.m_server->kill(); // away: its port refuses
         std::this_thread::sleep_for(milliseconds(9000));
         // The port can be busy for a moment after the kill; bounded retries.
         for (const auto until = Clock::now() + std::chrono::seconds(5);;) {
             f.m_server = std::make_unique<relayTest::sourceServer>(
                 R"({"connections": [)" + icyEntry(second, R"(, "rate": 16000)") + "]}", port);
             if (f.m_server->port() != 0 || Clock::now() > until) break;
             std::this_thread::sleep_for(milliseconds(100));
         }
         EXPECT_EQ(f.m_server->port(), port);
         EXPECT_TRUE(djTest::waitFor([] { return gSourceRelay.isRelayActive(); }, 10000));
         return Clock::now();
     },
     8.0, 11000, 1},
    {"RelayStalls6sAfterItsConnectBurst",
     // 4 s of audio at once, 4 s at its rate, then the stall: more than one rate window
     // without a byte, within what it has buffered.
     [](LiveHold &f) {
         return f.relayOf(icyEntry(f.mp3(25.0), R"(, "pace": [[65536, 0], [64000, 4], [0, 6]], "rate": 16000)"));
     },
     14.0, 17000, 1},
    {"RelaySendsItsRateIn3sBursts",
     [](LiveHold &f) { return f.relayOf(icyEntry(f.mp3(20.0), R"(, "pace": [[48000, 0], [0, 3]], "repeat": true)")); },
     13.0, 14000, 1},
};

// A good input that is slow to start, comes back during the same song, or stalls within
// what it has buffered, stays on air for its whole show: nearly all its audio is heard,
// it is not sent off and no line says it failed, and the outputs never wait 8 s.
TEST_P(LiveHold, AGoodInputIsHeardForItsWholeShow) {
    const holdCase &c = GetParam();
    testSupport::logCapture log;
    realTimeEncoder &enc = playTheMarkedFile(60);
    const Clock::time_point show = c.start(*this);
    std::this_thread::sleep_for(milliseconds(c.observeMs));
    const Clock::time_point end = Clock::now();
    const bool relayOnAir = gSourceRelay.isRelayActive();
    const auto blocks = enc.blocks();
    setStopFlag(true);
    m_thread.reset();

    double heard = 0;
    Clock::time_point last = m_begin;
    for (const auto &b : blocks) {
        if (b.at >= show && !b.fromPlaylist) heard += b.bytes / kBytesPerSecond;
        EXPECT_LT(b.at - last, kLongestGap);
        last = b.at;
    }
    EXPECT_LT(end - last, kLongestGap);
    // What a decoder holds back at the start and the last moments of a drain.
    EXPECT_GT(heard, c.showSeconds - 1.0) << "of " << c.showSeconds << " s";
    EXPECT_EQ(log.countPrefix("E:[DECODE] DJ dj leaves the air"), 0u);
    EXPECT_EQ(log.countPrefix("E:[DECODE] Relay "), 0u);
    EXPECT_EQ(log.countPrefix("E:[SOURCERELAY] Data arriving too slowly"), 0u);
    EXPECT_EQ(log.countPrefix("E:[SOURCERELAY] No playable audio"), 0u);
    EXPECT_EQ(log.countPrefix("E:[DJPROTOCOLBEACON] Timeout"), 0u);
    EXPECT_EQ(log.countPrefix("E:[DJPROTOCOLVESP] Timeout"), 0u);
    if (c.requests == 0) {
        EXPECT_EQ(m_client->output().find("closed by the listener"), std::string::npos) << m_client->output();
    } else {
        EXPECT_EQ(m_server->waitForRequests(size_t(c.requests) + 1, 500).size(), size_t(c.requests));
        EXPECT_TRUE(relayOnAir);
    }
}

INSTANTIATE_TEST_SUITE_P(AtTheRealBounds, LiveHold, ::testing::ValuesIn(kHoldCases),
                         [](const ::testing::TestParamInfo<holdCase> &i) { return std::string(i.param.name); });

// A relay server that gives a little audio on each connection and then trickles: once
// its first connection has failed, the playlist holds the air, though the relay tries
// again every second. The relay's rate window and proving span are a fifth of the real
// ones (0.6 s of audio per connection), so the 12 s watched stand for a minute.
TEST_F(LiveRig, ARelayThatFailedForItsAudioDoesNotFlap) {
    sourceRelay::setTimingsForTesting(15000, 1000, sourceRelay::kHeadDeadlineMs, 1000, 2000);
    testSupport::logCapture log;
    realTimeEncoder &enc = playTheMarkedFile(60);
    relayOf(icyEntry(mp3(5.0), R"(, "pace": [[9600, 0]], "rate": 1)"));
    const std::string failed = "E:[SOURCERELAY] Data arriving too slowly from ";
    ASSERT_TRUE(log.waitForPrefix(failed, 1, 10000));
    // The audio it gave before it failed may still be in the decoder and the hub.
    std::this_thread::sleep_for(milliseconds(1000));
    const Clock::time_point from = Clock::now();
    std::this_thread::sleep_for(milliseconds(12000));
    const auto blocks = enc.blocks();
    setStopFlag(true);
    m_thread.reset();
    size_t after = 0;
    for (const auto &b : blocks) {
        if (b.at < from) continue;
        ++after;
        EXPECT_TRUE(b.fromPlaylist) << "the relay took the air again";
    }
    EXPECT_GT(after, 50u) << "the playlist played";
    EXPECT_GE(m_server->waitForRequests(4, 1000).size(), 4u) << "tried again";
    EXPECT_GE(log.countPrefix(failed), 3u);
}

} // namespace
