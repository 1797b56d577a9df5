// The live edge through the real parts: MP3 and AAC encoders at a real PCM hub, their
// Beacon streams to test servers, and a feeder that delivers PCM the way the decode
// thread does (each block as soon as every encoder took the last one). What the
// servers receive must trail the decoder by about two seconds, whatever the bit rate,
// and a server that was away must come back on the same edge as the others.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/decoded_data_hub.h"
#include "audio/encoders/encoder_base.h"
#include "config/config.h"
#include "config/endpoint_record.h"
#include "outputs/beacon_stream.h"
#include "outputs/broadcaster.h"
#include "outputs/output_thread.h"
#include "outputs/source_and_endpoint_manager.h"
#include "support/command_output.h"
#include "tests/outputs/vesper_peer_process.h"
#include "support/temp_files.h"
#include "tests/outputs/beacon_peer_process.h"

using namespace std::chrono_literals;

namespace {

struct output {
    const char *encoder;
    int bitrate, samplerate;
};

class LiveEdge : public ::testing::Test {
protected:
    void SetUp() override {
        setStopFlag(false);
        gBroadcasterWaitStepMs = 50; // a lost connection waits 0.5 s, a refused one 3 s
        gBroadcastStallManager = new broadcastStallManager;
        gDecodedDataHub = new decodedDataHub;
    }
    void TearDown() override {
        setStopFlag(true);
        if (m_feeder.joinable()) m_feeder.join();
        for (auto &s : m_streams) s->join();
        for (auto &e : m_encoders) e->join();
        m_streams.clear();
        m_encoders.clear();
        m_peers.clear();
        delete gDecodedDataHub;
        gDecodedDataHub = nullptr;
        delete gBroadcastStallManager;
        gBroadcastStallManager = nullptr;
        gBroadcasterWaitStepMs = 1000;
        gTimeMultiplier = 1;
        setStopFlag(false);
    }

    std::string recordOf(size_t i) const { return m_dir / ("out" + std::to_string(i) + ".rec"); }
    std::unique_ptr<beaconPeer> peerFor(size_t i, int port) {
        return std::make_unique<beaconPeer>(std::vector<std::string>{"--mode", "ok2", "--port", std::to_string(port),
                                                                     "--record", recordOf(i), "--audio-out",
                                                                     m_dir / ("conn" + std::to_string(i))});
    }

    // Starts a test server per output, and the output: its encoder at the hub and its
    // Beacon stream, as the endpoint manager makes them.
    void startOutputs(const std::vector<output> &outputs) {
        m_outputs = outputs;
        for (size_t i = 0; i < outputs.size(); ++i) {
            m_peers.push_back(peerFor(i, 0));
            ASSERT_GT(m_peers.back()->titlePort(), 0);
            endpointRecord ep;
            ep.m_encoder = outputs[i].encoder;
            ep.m_bitrate = outputs[i].bitrate;
            ep.m_samplerate = outputs[i].samplerate;
            ep.m_channels = 2;
            m_encoders.emplace_back(makeEncoderThread(ep));
            ASSERT_TRUE(m_encoders.back());
            m_encoders.back()->start();
            m_streams.push_back(std::make_unique<outputThreadOf<beaconStream>>(
                uniString::utf8("127.0.0.1"), m_peers.back()->titlePort(), uniString::utf8("pw"), outputs[i].bitrate,
                uniString::utf8(outputs[i].encoder), m_encoders.back()->outputBuffer()));
            m_streams.back()->start();
        }
    }

    // The decode thread's part: a tone, block after block, each once every encoder
    // has taken the one before.
    // atBlock(n) runs before block n is delivered and may change the tone's frequency.
    void startFeeding(std::function<void(uint64_t)> atBlock = nullptr) {
        m_feeder = std::thread([this, atBlock] {
            std::vector<int16_t> block(1152 * 2);
            uint64_t frame = 0;
            for (uint64_t n = 0; !getStopFlag(); ++n) {
                if (atBlock) atBlock(n);
                const double f = m_frequency.load();
                for (size_t i = 0; i < 1152; ++i, ++frame)
                    block[2 * i] = block[2 * i + 1] =
                        static_cast<int16_t>(8000.0 * std::sin(2 * M_PI * f * static_cast<double>(frame) / 44100.0));
                gDecodedDataHub->setDecodedData(44100, 2, block.data(), static_cast<uint32_t>(block.size() * 2));
                m_fed = frame; // the decoder's position: what the hub has, pending or gathered
                gDecodedDataHub->waitUntilConsumed();
            }
        });
    }
    double decodedSeconds() const { return static_cast<double>(m_fed.load()) / 44100.0; }
    double receivedSeconds(size_t i) const { return static_cast<double>(recorded(i)) / (m_outputs[i].bitrate / 8.0); }
    uint64_t recorded(size_t i) const { return testSupport::readFile(recordOf(i)).size(); }
    // What output i's stream has put on its connection: on loopback the server's socket
    // has it at once, however late a loaded machine lets the test server read it.
    uint64_t sent(size_t i) const { return m_streams[i]->body().bytesSent(); }
    // Seconds of audio output i's encoder is ahead of what its server got.
    double ringSeconds(size_t i) const {
        encoderOutputBuffer *ring = m_encoders[i]->outputBuffer();
        return static_cast<double>(ring->lockedFill()) / (m_outputs[i].bitrate / 8.0);
    }

    testSupport::TempDir m_dir;
    std::vector<output> m_outputs;
    std::vector<std::unique_ptr<beaconPeer>> m_peers;
    std::vector<std::unique_ptr<abstractEncoder>> m_encoders;
    std::vector<std::unique_ptr<outputThreadOf<beaconStream>>> m_streams;
    std::thread m_feeder;
    std::atomic<uint64_t> m_fed{0};
    std::atomic<double> m_frequency{440.0};
};

} // namespace

// The decoder's lead over the bytes each server received (its byte count at the
// output's bit rate), watched for six seconds: under 2.5 s at 128k as at 32k. The
// count is the bytes the stream sent, which the server's socket has at once on
// loopback; the server's recording, which may trail it while the test server waits for
// a turn on a loaded machine, must then hold every one of them.
TEST_F(LiveEdge, ServersTrailTheDecoderByTheLeadBound) {
    startOutputs({{"mp3", 128000, 44100}, {"mp3", 32000, 22050}});
    for (auto &p : m_peers) ASSERT_EQ(p->next("header", 10000).size(), 3u);
    startFeeding();
    const auto start = std::chrono::steady_clock::now();
    std::vector<double> most(m_outputs.size(), 0.0), least(m_outputs.size(), 1e9);
    while (std::chrono::steady_clock::now() - start < 7s) {
        std::this_thread::sleep_for(50ms);
        if (std::chrono::steady_clock::now() - start < 1s) continue; // the first portions on their way
        const double decoded = decodedSeconds();
        for (size_t i = 0; i < m_outputs.size(); ++i) {
            const double lead = decoded - static_cast<double>(sent(i)) / (m_outputs[i].bitrate / 8.0);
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
    for (auto &p : m_peers) ASSERT_EQ(p->next("header", 10000).size(), 3u);
    startFeeding();
    std::this_thread::sleep_for(1s);
    const int port = m_peers[1]->sourcePort();
    m_peers[1].reset(); // away
    std::this_thread::sleep_for(20 * 100ms);
    m_peers[1] = peerFor(1, port);
    ASSERT_EQ(m_peers[1]->sourcePort(), port);
    ASSERT_EQ(m_peers[1]->next("header", 15000).size(), 3u) << "the output did not come back";
    std::this_thread::sleep_for(1s);
    // The mean over ten seconds of audio: each ring rises and falls by a portion as it is sent.
    double sum[2] = {0, 0};
    int samples = 0;
    const double before = receivedSeconds(1);
    for (; samples < 40; ++samples) {
        std::this_thread::sleep_for(25ms);
        for (size_t i = 0; i < 2; ++i) sum[i] += ringSeconds(i);
    }
    EXPECT_GT(receivedSeconds(1) - before, 5.0) << "the server that came back gets audio again";
    const double mp3Ahead = sum[0] / samples, aacAhead = sum[1] / samples;
    EXPECT_NEAR(mp3Ahead, aacAhead, 0.5);
    EXPECT_NEAR(mp3Ahead, 2.0, 0.5);
    EXPECT_FALSE(getStopFlag());
}

// Where the second song, the higher tone, begins in a recorded stream: seconds of what
// ffmpeg decodes, the first 50 ms with the tone's zero crossings; -1 when it is not there.
double secondSongAt(const std::string &stream) {
    const std::string raw = testSupport::commandOutput("ffmpeg -nostdin -v error -i " + stream +
                                                       " -ac 1 -ar 8000 -f s16le -");
    const auto *pcm = reinterpret_cast<const int16_t *>(raw.data());
    const size_t samples = raw.size() / 2;
    for (size_t w = 0; (w + 1) * 400 <= samples; ++w) {
        int crossings = 0;
        for (size_t i = w * 400 + 1; i < (w + 1) * 400; ++i) crossings += (pcm[i - 1] < 0) != (pcm[i] < 0);
        if (crossings > 2 * 1000 * 400 / 8000) return static_cast<double>(w) * 0.05; // well above 440 Hz
    }
    return -1;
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
// a Vesper server, in the stream, within the lead bound of the song's first audio: the
// manager times it by what the ring holds, which is about two seconds.
TEST_F(LiveEdge, TitleArrivesWithItsSong) {
    const std::string audio = m_dir / "vesper.audio";
    vesperPeer peer({"--mode", "ok", "--audio", audio});
    ASSERT_GT(peer.port(), 0);
    testSupport::writeFile(m_dir / "v.conf", "outprotocol_0=2\nencoder_0=mp3\nbitrate_0=128000\nsamplerate_0=44100\n"
                                             "channels_0=2\nserverip_0=127.0.0.1\nserverport_0=" +
                                                 std::to_string(peer.port()) + "\nvespuserid_0=u\nvespauth_0=a\n");
    gConfig.loadConfig({m_dir / "v.conf"});
    sourceAndEndpointManager::startup();
    startFeeding([this](uint64_t n) {
        if (n == kSongStarts) handOutTheSecondSong(m_frequency);
    });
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
    const double songAt = secondSongAt(audio);
    ASSERT_GT(songAt, 3.0) << "the second tone not found";
    const double titleAt = static_cast<double>(atTitle) / 16000.0;
    EXPECT_LT(std::abs(titleAt - songAt), kLeadBoundSeconds)
        << "title at " << titleAt << " s of the stream, its song at " << songAt;
}

// The same for Beacon servers at 128 and at 32 kbit/s, whose titles go by title-update
// requests beside the stream: each server gets the title within the lead bound of the
// song's first audio, read off how much of the stream it had recorded when the request
// came.
TEST_F(LiveEdge, BeaconTitlesArriveWithTheirSongAt128kAnd32k) {
    const output outputs[] = {{"mp3", 128000, 44100}, {"mp3", 32000, 22050}};
    std::string conf;
    for (size_t i = 0; i < 2; ++i) {
        m_peers.push_back(peerFor(i, 0));
        ASSERT_GT(m_peers.back()->titlePort(), 0);
        const std::string n = std::to_string(i);
        conf += "outprotocol_" + n + "=1\nencoder_" + n + "=mp3\nbitrate_" + n + "=" +
                std::to_string(outputs[i].bitrate) + "\nsamplerate_" + n + "=" + std::to_string(outputs[i].samplerate) +
                "\nchannels_" + n + "=2\nserverip_" + n + "=127.0.0.1\nserverport_" + n + "=" +
                std::to_string(m_peers.back()->titlePort()) + "\npassword_" + n + "=pw\n";
    }
    testSupport::writeFile(m_dir / "b.conf", conf);
    gConfig.loadConfig({m_dir / "b.conf"});
    sourceAndEndpointManager::startup();
    startFeeding([this](uint64_t n) {
        if (n == kSongStarts) handOutTheSecondSong(m_frequency);
    });
    uint64_t atTitle[2] = {0, 0};
    for (size_t i = 0; i < 2; ++i) {
        const auto title = m_peers[i]->next("title", 15000);
        ASSERT_EQ(title.size(), 4u) << "no title within the time";
        ASSERT_NE(beaconPeer::unhex(title[1]).find("Second"), std::string::npos);
        atTitle[i] = std::stoull(title[3]);
    }
    for (size_t i = 0; i < 2; ++i) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (testSupport::readFile(recordOf(i)).size() < atTitle[i] + 3 * outputs[i].bitrate / 8 &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(50ms);
    }
    setStopFlag(true);
    sourceAndEndpointManager::shutdown();
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(outputs[i].bitrate);
        const double songAt = secondSongAt(recordOf(i));
        ASSERT_GT(songAt, 3.0) << "the second tone not found";
        const double titleAt = static_cast<double>(atTitle[i]) / (outputs[i].bitrate / 8.0);
        EXPECT_LT(std::abs(titleAt - songAt), kLeadBoundSeconds)
            << "title at " << titleAt << " s of the stream, its song at " << songAt;
    }
}
