// The live edge through the real parts: MP3 and AAC encoders at a real PCM hub, their
// Beacon streams to test servers, and a feeder that delivers PCM the way the decode
// thread does (each block as soon as every encoder took the last one). What the
// servers receive must trail the decoder by about two seconds, whatever the bit rate,
// and a server that was away must come back on the same edge as the others.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "audio/encoders/encoder_base.h"
#include "config/config.h"
#include "outputs/source_and_endpoint_manager.h"
#include "support/temp_files.h"
#include "tests/outputs/live_edge_rig.h"

using namespace std::chrono_literals;
using liveEdge::output;

namespace {

class LiveEdge : public liveEdge::rig {};

} // namespace

// The decoder's lead over the bytes each server received (its byte count at the
// output's bit rate), watched for six seconds: under 2.5 s at 128k as at 32k. The
// count is the bytes the stream sent, which the server's socket has at once on
// loopback; the server's recording, which may trail it while the test server waits for
// a turn on a loaded machine, must then hold every one of them.
TEST_F(LiveEdge, ServersTrailTheDecoderByTheLeadBound) {
    startOutputs({{"mp3", 128000, 44100}, {"mp3", 32000, 22050}});
    for (auto &srv : m_servers) ASSERT_TRUE(srv->streams(10000));
    startFeeding();
    const auto start = std::chrono::steady_clock::now();
    std::vector<double> most(m_outputs.size(), 0.0), least(m_outputs.size(), 1e9);
    while (std::chrono::steady_clock::now() - start < 7s) {
        std::this_thread::sleep_for(50ms);
        if (std::chrono::steady_clock::now() - start < 1s) continue; // the first portions on their way
        const double decoded = decodedSeconds();
        for (size_t i = 0; i < m_outputs.size(); ++i) {
            const double lead = decoded - static_cast<double>(sent(i)) / byteRate(i);
            most[i] = std::max(most[i], lead);
            least[i] = std::min(least[i], lead);
        }
    }
    for (size_t i = 0; i < m_outputs.size(); ++i) {
        SCOPED_TRACE(m_outputs[i].bitrate);
        EXPECT_LT(most[i], 2.5);
        EXPECT_GT(least[i], 1.0) << "the encoders run ahead by the bound, not by nothing";
        const uint64_t bytes = sent(i);
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (recorded(i) < bytes && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
        EXPECT_GE(recorded(i), bytes) << "the server did not get what the stream sent";
    }
    EXPECT_FALSE(getStopFlag());
}

// One of two servers goes away for 20 seconds and comes back on its port; once its
// stream runs again, both outputs hold the same time of audio between the decoder and
// their server (within half a second), as before the outage. Everything runs ten times
// faster: the pacing clock, and the broadcasters' steps (a tenth of a second).
TEST_F(LiveEdge, AfterAnOutageBothOutputsAreOnTheSameEdge) {
    gTimeMultiplier = 10;
    gBroadcasterWaitStepMs = 100;
    startOutputs({{"mp3", 128000, 44100}, {"aacp", 64000, 44100}});
    for (auto &srv : m_servers) ASSERT_TRUE(srv->streams(10000));
    startFeeding();
    std::this_thread::sleep_for(1s);
    const int port = m_servers[1]->streamPort();
    m_servers[1].reset(); // away
    std::this_thread::sleep_for(20 * 100ms);
    m_servers[1] = serverFor(1, liveEdge::protocol::beacon, port);
    ASSERT_EQ(m_servers[1]->streamPort(), port);
    ASSERT_TRUE(m_servers[1]->streams(15000)) << "the output did not come back";
    std::this_thread::sleep_for(1s);
    // The mean over ten seconds of audio of each output's lead (its ring and what its
    // stream took from it that the server does not have yet), which rises and falls by a
    // portion as it is sent.
    double sum[2] = {0, 0};
    int samples = 0;
    const double before = static_cast<double>(sent(1)) / byteRate(1);
    for (; samples < 40; ++samples) {
        std::this_thread::sleep_for(25ms);
        for (size_t i = 0; i < 2; ++i) sum[i] += leadSeconds(i);
    }
    EXPECT_GT(static_cast<double>(sent(1)) / byteRate(1) - before, 5.0) << "the server that came back gets audio again";
    const double mp3Ahead = sum[0] / samples, aacAhead = sum[1] / samples;
    EXPECT_NEAR(mp3Ahead, aacAhead, 0.5);
    // About the lead bound; a loaded machine may keep encoders that run ten times as
    // fast as real time here a little below it, never above.
    EXPECT_LT(mp3Ahead, 2.5);
    EXPECT_GT(mp3Ahead, 1.0);
    EXPECT_FALSE(getStopFlag());
}

// After four seconds of the first song (the block the feeder is about to deliver is the
// second song's first), the endpoint manager is handed the second song's title.
constexpr uint64_t kSongStarts = 44100 * 4 / 1152;
void handOutTheSecondSong(std::atomic<double> &frequency) {
    frequency = 1500.0;
    sourceAndEndpointManager::setSourceMetadata(metadataItem(uniString::utf8("/m/Artist - Second.mp3"), metadata(), 0),
                                                sourceID::playlist(), false);
}

// A title handed over as its song's first block is (as the decode thread does) reaches
// a Vesper server, in the stream, within a second of the song's first audio: the manager
// times it by what the ring holds, which is about two seconds, to the millisecond.
TEST_F(LiveEdge, TitleArrivesWithItsSong) {
    const std::string audio = m_dir / "vesper.audio";
    vesperPeer peer({"--mode", "ok", "--audio", audio});
    ASSERT_GT(peer.port(), 0);
    testSupport::writeFile(m_dir / "v.conf", "outprotocol_0=2\nencoder_0=mp3\nbitrate_0=128000\nsamplerate_0=44100\n"
                                             "channels_0=2\nserverip_0=127.0.0.1\nserverport_0=" +
                                                 std::to_string(peer.port()) + "\nvespuserid_0=u\nvespauth_0=a\n");
    gConfig.loadConfig({m_dir / "v.conf"});
    sourceAndEndpointManager::startup();
    startFeeding(
        [this](uint64_t n) {
            if (n == kSongStarts) handOutTheSecondSong(m_frequency);
        },
        false);
    // Audio bytes the server had when the title's document came.
    uint64_t bytes = 0, atTitle = 0;
    for (;;) {
        auto e = peer.nextOf({"audio", "document"}, 15000);
        ASSERT_GE(e.size(), 4u) << "no title within the time";
        if (e[0] == "audio") bytes += std::stoul(e[3]);
        if (e[0] == "document") {
            ASSERT_NE(vesperPeer::unhex(e.size() > 3 ? e[3] : "").find("Second"), std::string::npos);
            atTitle = bytes;
            break;
        }
    }
    while (bytes < atTitle + 5 * 16000) {
        auto e = peer.next("audio", 5000);
        ASSERT_GE(e.size(), 4u);
        bytes += std::stoul(e[3]);
    }
    setStopFlag(true);
    sourceAndEndpointManager::shutdown();
    const double songAt = liveEdge::secondSongAt(audio);
    ASSERT_GT(songAt, 3.0) << "the second tone not found";
    const double titleAt = static_cast<double>(atTitle) / 16000.0;
    EXPECT_LT(std::abs(titleAt - songAt), 1.0) << "title at " << titleAt << " s of the stream, its song at " << songAt;
}

// The same for Beacon servers, whose titles go by title-update requests beside the
// stream, read off how much of the stream each had recorded when the request came. Four
// outputs whose rings hold different lengths of audio (2, 1.5, 1 and 0.5 s: their own
// fill limits) each get the title within a second of the song's first audio at that
// server, whatever the outputs before it in the list got. The first title of the run,
// handed out before any stream exists, comes within a second of the stream's first
// audio: a server refuses a title while it has no stream (--title-mode needsource),
// and a refused title would be tried again only five seconds later.
TEST_F(LiveEdge, BeaconTitlesArriveWithTheirSongAtFourOutputs) {
    const std::vector<output> outputs = {
        {"mp3", 128000, 44100}, {"mp3", 96000, 44100}, {"mp3", 64000, 44100}, {"mp3", 32000, 22050}};
    const double ringSeconds[] = {2.0, 1.5, 1.0, 0.5};
    for (size_t i = 0; i < outputs.size(); ++i) {
        m_servers.push_back(serverFor(i, liveEdge::protocol::beacon, 0, 0, {"--title-mode", "needsource"}));
        ASSERT_GT(m_servers.back()->port(), 0);
    }
    // The real outputs, each encoder's ring held to its own length of audio.
    class shorterRings : public endpointFactory {
    public:
        explicit shorterRings(const double *seconds) : m_seconds(seconds) {}
        abstractEncoder *makeEncoder(const endpointRecord &record) override {
            abstractEncoder *e = defaultEndpointFactory().makeEncoder(record);
            if (e) e->outputBuffer()->setFillLimit(static_cast<uint32_t>(m_seconds[m_made++] * record.m_bitrate / 8));
            return e;
        }
        outputs makeOutputs(const endpointRecord &record, abstractEncoder *encoder) override {
            return defaultEndpointFactory().makeOutputs(record, encoder);
        }

    private:
        const double *m_seconds;
        size_t m_made = 0;
    } factory(ringSeconds);
    sourceAndEndpointManager::setEndpointFactoryForTesting(&factory);
    testSupport::writeFile(m_dir / "b.conf", beaconEndpoints(outputs));
    gConfig.loadConfig({m_dir / "b.conf"});
    sourceAndEndpointManager::startup();
    startFeeding(
        [this](uint64_t n) {
            if (n == 0)
                sourceAndEndpointManager::setSourceMetadata(
                    metadataItem(uniString::utf8("/m/Artist - First.mp3"), metadata(), 0), sourceID::playlist(), false);
            if (n == kSongStarts) handOutTheSecondSong(m_frequency);
        },
        false);
    for (size_t i = 0; i < outputs.size(); ++i) {
        SCOPED_TRACE(outputs[i].bitrate);
        beaconPeer &server = *m_servers[i]->beacon();
        const auto first = server.next("first", 10000);
        ASSERT_EQ(first.size(), 3u) << "no audio";
        const auto title = server.next("title", 10000);
        ASSERT_EQ(title.size(), 4u) << "no first title";
        ASSERT_NE(beaconPeer::unhex(title[1]).find("First"), std::string::npos);
        EXPECT_LT(std::abs(std::stod(title[2]) - std::stod(first[2])), 1.0)
            << "the first title came " << std::stod(title[2]) - std::stod(first[2]) << " s after the first audio";
        EXPECT_TRUE(server.next("refused", 0).empty()) << "a title was sent before its stream was there";
    }
    uint64_t atTitle[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < outputs.size(); ++i) {
        const auto title = m_servers[i]->next("title", 15000);
        ASSERT_EQ(title.size(), 4u) << "no second title within the time";
        ASSERT_NE(beaconPeer::unhex(title[1]).find("Second"), std::string::npos);
        atTitle[i] = std::stoull(title[3]);
    }
    for (size_t i = 0; i < outputs.size(); ++i) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (recorded(i) < atTitle[i] + 3 * outputs[i].bitrate / 8 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(50ms);
    }
    setStopFlag(true);
    sourceAndEndpointManager::shutdown();
    for (size_t i = 0; i < outputs.size(); ++i) {
        SCOPED_TRACE(outputs[i].bitrate);
        const double songAt = liveEdge::secondSongAt(recordOf(i));
        ASSERT_GT(songAt, 3.0) << "the second tone not found";
        const double titleAt = static_cast<double>(atTitle[i]) / (outputs[i].bitrate / 8.0);
        EXPECT_LT(std::abs(titleAt - songAt), 1.0)
            << "title at " << titleAt << " s of the stream, its song at " << songAt;
    }
}
