// The live edge through the real parts, shared by its tests: MP3 and AAC encoders at a
// real PCM hub, their Beacon streams or Vesper broadcasters to the project's test
// servers, and a feeder that delivers PCM the way the decode thread does (each block as
// soon as every encoder took the last one).
//
// The feeder plays a tone whose frequency tells the programme time (a slow sweep), or a
// tone the test sets; programmeTimes reads off a server's recording, with ffmpeg, which
// moment of the programme each tenth of a second of it carries.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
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
#include "outputs/vesp2_broadcaster.h"
#include "support/command_output.h"
#include "support/listening_socket.h"
#include "support/temp_files.h"
#include "tests/outputs/beacon_peer_process.h"
#include "tests/outputs/vesper_peer_process.h"

namespace liveEdge {

using namespace std::chrono_literals;

enum class protocol { beacon, vesper20, vesper21 };

struct output {
    const char *encoder;
    int bitrate, samplerate;
    protocol via = protocol::beacon;
};

// The sweep: its frequency rises kSweepHzPerSecond a second of programme from kSweepHz,
// so that a tenth of a second of it tells its moment to about a tenth of a second.
constexpr double kSweepHz = 200.0;
constexpr double kSweepHzPerSecond = 8.0;

// {seconds into the recording, programme seconds}, one per tenth of a second; the
// programme time is negative where no sweep is heard (silence, a frame the decoder
// could not read). The frequency comes from the zero crossings, interpolated between
// samples.
struct moment {
    double at, programme;
};
inline std::vector<moment> programmeTimes(const std::string &recording) {
    const std::string raw =
        testSupport::commandOutput("ffmpeg -nostdin -v error -i " + recording + " -ac 1 -ar 8000 -f s16le - 2>/dev/null");
    const auto *pcm = reinterpret_cast<const int16_t *>(raw.data());
    const size_t samples = raw.size() / 2;
    constexpr size_t kWindow = 800;
    std::vector<moment> out;
    for (size_t w = 0; (w + 1) * kWindow <= samples; ++w) {
        double first = -1, last = -1;
        int crossings = 0, loud = 0;
        for (size_t i = w * kWindow + 1; i < (w + 1) * kWindow; ++i) {
            if (std::abs(pcm[i]) > 1000) ++loud;
            if ((pcm[i - 1] < 0) == (pcm[i] < 0)) continue;
            const double a = pcm[i - 1], b = pcm[i];
            const double t = static_cast<double>(i - 1) + (a == b ? 0.0 : a / (a - b));
            if (first < 0) first = t;
            last = t;
            ++crossings;
        }
        double programme = -1;
        if (loud > 100 && crossings > 4 && last > first) {
            const double hz = (crossings - 1) / 2.0 / ((last - first) / 8000.0);
            programme = (hz - kSweepHz) / kSweepHzPerSecond;
        }
        out.push_back({(static_cast<double>(w) + 0.5) * kWindow / 8000.0, programme});
    }
    return out;
}

// The programme time at the start of a recording and at its end: the sweep read a little
// inside (past the decoder's first frames), carried to the ends at the programme's pace.
inline double programmeAtStart(const std::vector<moment> &m) {
    for (const moment &x : m)
        if (x.at > 0.3 && x.programme >= 0) return x.programme - x.at;
    return -1;
}
inline double programmeAtEnd(const std::vector<moment> &m) {
    if (m.empty()) return -1;
    const double end = m.back().at + 0.05;
    for (auto i = m.rbegin(); i != m.rend(); ++i)
        if (i->at < end - 0.3 && i->programme >= 0) return i->programme + (end - i->at);
    return -1;
}

// Where the second song, the higher tone (well above 1000 Hz, after one well below it),
// begins in a recorded stream: seconds of what ffmpeg decodes, the first 50 ms with the
// tone's zero crossings; -1 when it is not there.
inline double secondSongAt(const std::string &stream) {
    const std::string raw =
        testSupport::commandOutput("ffmpeg -nostdin -v error -i " + stream + " -ac 1 -ar 8000 -f s16le -");
    const auto *pcm = reinterpret_cast<const int16_t *>(raw.data());
    const size_t samples = raw.size() / 2;
    for (size_t w = 0; (w + 1) * 400 <= samples; ++w) {
        int crossings = 0;
        for (size_t i = w * 400 + 1; i < (w + 1) * 400; ++i) crossings += (pcm[i - 1] < 0) != (pcm[i] < 0);
        if (crossings > 2 * 1000 * 400 / 8000) return static_cast<double>(w) * 0.05;
    }
    return -1;
}

// A test server of an output, by its protocol.
class server {
public:
    server(protocol via, const std::vector<std::string> &args) {
        if (via == protocol::beacon) m_beacon = std::make_unique<beaconPeer>(args);
        else m_vesper = std::make_unique<vesperPeer>(args);
    }
    // What the broadcaster is given: the Beacon title port (its stream goes to the port
    // after it) or the Vesper port.
    int port() const { return m_beacon ? m_beacon->titlePort() : m_vesper->port(); }
    // The port it listens on for the stream, to come back on.
    int streamPort() const { return m_beacon ? m_beacon->sourcePort() : m_vesper->port(); }
    std::vector<std::string> next(const std::string &kind, int ms) {
        return m_beacon ? m_beacon->next(kind, ms) : m_vesper->next(kind, ms);
    }
    // Once the stream is on: the Beacon header block, or the Vesper STANDBY request.
    bool streams(int ms) {
        if (m_beacon) return next("header", ms).size() == 3;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            const auto f = next("frame", static_cast<int>(left.count()));
            if (f.size() < 3) return false;
            if (f[2] == std::to_string(vespType::STANDBY)) return true;
        }
    }
    beaconPeer *beacon() { return m_beacon.get(); }

private:
    std::unique_ptr<beaconPeer> m_beacon;
    std::unique_ptr<vesperPeer> m_vesper;
};

class rig : public ::testing::Test {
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
        sourceAndEndpointManager::shutdown(); // what a test started through the manager
        sourceAndEndpointManager::setEndpointFactoryForTesting(nullptr);
        for (auto &s : m_threads) s->join();
        for (auto &e : m_encoders) e->join();
        m_threads.clear();
        m_broadcasters.clear();
        m_encoders.clear();
        m_servers.clear();
        delete gDecodedDataHub;
        gDecodedDataHub = nullptr;
        delete gBroadcastStallManager;
        gBroadcastStallManager = nullptr;
        gBroadcasterWaitStepMs = 1000;
        gTimeMultiplier = 1;
        gConfig.resetOptions();
        setStopFlag(false);
    }

    // Where output i's server keeps what it got: Beacon servers record every connection
    // to recordOf(i) and connection N to connectionOf(i, N); a Vesper server appends all
    // audio to recordOf(i). `round` tells apart the servers an output has over a test.
    std::string recordOf(size_t i, int round = 0) const {
        return m_dir / ("out" + std::to_string(i) + "r" + std::to_string(round) + ".rec");
    }
    std::string connectionOf(size_t i, int round, int n) const {
        return m_dir / ("out" + std::to_string(i) + "r" + std::to_string(round) + ".conn." + std::to_string(n));
    }
    // A working test server for output i, streams to `port` (0: free ports below the
    // ephemeral range, so that no outgoing connection takes the port while the server
    // is away), with extra options.
    std::unique_ptr<server> serverFor(size_t i, protocol via, int port, int round = 0,
                                      std::vector<std::string> extra = {}) {
        if (port == 0) port = testSupport::freePorts(2) + 1; // a Beacon title port below it
        std::vector<std::string> args;
        if (via == protocol::beacon) {
            args = {"--mode", "ok2", "--port", std::to_string(port), "--record", recordOf(i, round), "--audio-out",
                    m_dir / ("out" + std::to_string(i) + "r" + std::to_string(round) + ".conn")};
        } else {
            args = {"--mode", "ok", "--port", std::to_string(port), "--audio", recordOf(i, round)};
        }
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<server>(via, args);
    }

    // Output i: its encoder at the hub and its broadcaster towards `port`, as the
    // endpoint manager makes them.
    void startOutput(const output &o, int port) {
        m_outputs.push_back(o);
        endpointRecord ep;
        ep.m_encoder = o.encoder;
        ep.m_bitrate = o.bitrate;
        ep.m_samplerate = o.samplerate;
        ep.m_channels = 2;
        m_encoders.emplace_back(makeEncoderThread(ep));
        ASSERT_TRUE(m_encoders.back());
        m_encoders.back()->start();
        encoderOutputBuffer *ring = m_encoders.back()->outputBuffer();
        if (o.via == protocol::beacon) {
            auto t = std::make_unique<outputThreadOf<beaconStream>>(uniString::utf8("127.0.0.1"), port,
                                                                    uniString::utf8("pw"), o.bitrate,
                                                                    uniString::utf8(o.encoder), ring);
            m_broadcasters.push_back(&t->body());
            m_threads.push_back(std::move(t));
        } else {
            auto t = std::make_unique<outputThreadOf<vesp2Broadcaster>>(
                uniString::utf8("127.0.0.1"), port, 1, uniString::utf8("u"), uniString::utf8("a"),
                uniString::utf8(o.encoder), o.bitrate, false, false, ring, o.via == protocol::vesper21);
            m_broadcasters.push_back(&t->body());
            m_threads.push_back(std::move(t));
        }
        m_threads.back()->start();
    }
    // The configuration of Beacon endpoints, one for each output, to m_servers.
    std::string beaconEndpoints(const std::vector<output> &outputs) const {
        std::string conf;
        for (size_t i = 0; i < outputs.size(); ++i) {
            const std::string n = std::to_string(i);
            conf += "outprotocol_" + n + "=1\nencoder_" + n + "=" + outputs[i].encoder + "\nbitrate_" + n + "=" +
                    std::to_string(outputs[i].bitrate) + "\nsamplerate_" + n + "=" +
                    std::to_string(outputs[i].samplerate) + "\nchannels_" + n + "=2\nserverip_" + n +
                    "=127.0.0.1\nserverport_" + n + "=" + std::to_string(m_servers[i]->port()) + "\npassword_" + n +
                    "=pw\n";
        }
        return conf;
    }
    // A working server and its output, for each.
    void startOutputs(const std::vector<output> &outputs) {
        for (size_t i = 0; i < outputs.size(); ++i) {
            m_servers.push_back(serverFor(i, outputs[i].via, 0));
            ASSERT_GT(m_servers.back()->port(), 0);
            startOutput(outputs[i], m_servers.back()->port());
        }
    }

    // The decode thread's part: block after block, each once every encoder has taken
    // the one before. atBlock(n) runs before block n is delivered. The tone is the sweep,
    // or with sweep false m_frequency.
    void startFeeding(std::function<void(uint64_t)> atBlock = nullptr, bool sweep = true) {
        m_feeder = std::thread([this, atBlock, sweep] {
            std::vector<int16_t> block(1152 * 2);
            uint64_t frame = 0;
            double phase = 0;
            for (uint64_t n = 0; !getStopFlag(); ++n) {
                if (atBlock) atBlock(n);
                for (size_t i = 0; i < 1152; ++i, ++frame) {
                    const double t = static_cast<double>(frame) / 44100.0;
                    const double f = sweep ? kSweepHz + kSweepHzPerSecond * t : m_frequency.load();
                    phase += 2 * M_PI * f / 44100.0;
                    if (phase > 2 * M_PI) phase -= 2 * M_PI;
                    block[2 * i] = block[2 * i + 1] = static_cast<int16_t>(8000.0 * std::sin(phase));
                }
                gDecodedDataHub->setDecodedData(44100, 2, block.data(), static_cast<uint32_t>(block.size() * 2));
                m_fed = frame; // the decoder's position: what the hub has, pending or gathered
                gDecodedDataHub->waitUntilConsumed();
            }
        });
    }

    double byteRate(size_t i) const { return m_outputs[i].bitrate / 8.0; }
    double decodedSeconds() const { return static_cast<double>(m_fed.load()) / 44100.0; }
    uint64_t recorded(size_t i, int round = 0) const { return testSupport::readFile(recordOf(i, round)).size(); }
    // What output i's broadcaster has put on its connection: on loopback the server's
    // socket has it at once, however late a loaded machine lets the test server read it.
    uint64_t sent(size_t i) const { return m_broadcasters[i]->bytesSent(); }
    // Seconds of audio output i is ahead of what its server got: its ring, and what the
    // broadcaster took from it that the server does not have yet.
    double leadSeconds(size_t i) const {
        const double held = static_cast<double>(m_encoders[i]->outputBuffer()->lockedFill()) +
                            static_cast<double>(m_broadcasters[i]->heldBeyondRing());
        return held / byteRate(i);
    }

    // Samples f every 10 ms for `ms` milliseconds.
    template <class F>
    static void watch(int ms, F f) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            f();
            std::this_thread::sleep_for(10ms);
        }
    }

    testSupport::TempDir m_dir;
    std::vector<output> m_outputs;
    std::vector<std::unique_ptr<server>> m_servers;
    std::vector<std::unique_ptr<abstractEncoder>> m_encoders;
    std::vector<std::unique_ptr<outputThread>> m_threads;
    std::vector<baseBroadcaster *> m_broadcasters;
    std::thread m_feeder;
    std::atomic<uint64_t> m_fed{0};
    std::atomic<double> m_frequency{440.0};
};

} // namespace liveEdge
