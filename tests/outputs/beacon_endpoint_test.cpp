// One Beacon endpoint end to end through the real parts: the manager starts the MP3
// encoder at the PCM hub and the two Beacon threads; a feeder plays a tone into the
// hub; the peer gets the login, an MP3 stream the tools read, and the title when its
// audio is due.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/decoded_data_hub.h"
#include "config/config.h"
#include "outputs/broadcaster.h"
#include "outputs/source_and_endpoint_manager.h"
#include "support/temp_files.h"
#include "tests/outputs/beacon_peer_process.h"

namespace {

std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

void loadConfigText(const std::string &text) {
    char path[] = "/tmp/wavehub-endpoint-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(path, std::ios::binary) << text;
    gConfig.loadConfig({path});
    unlink(path);
}

// Runs one MP3 endpoint with these settings to the peer: the header block, a title due
// after its audio, and audio past minBytes, which the tools read as MP3.
struct endpointRun {
    std::string header;     // the header block the peer got
    std::string probe;      // ffprobe's codec_name,sample_rate,channels of the audio
    double seconds = 0;     // of the connection when minBytes had come
    double audioSeconds = 0; // of audio in what had come by then (ffprobe)
};

endpointRun runMp3Endpoint(const std::string &settings, unsigned long minBytes) {
    endpointRun out;
    testSupport::TempDir dir;
    setStopFlag(false);
    gBroadcasterWaitStepMs = 100;
    gBroadcastStallManager = new broadcastStallManager;
    gDecodedDataHub = new decodedDataHub;
    beaconPeer peer({"--mode", "ok2", "--title-mode", "200crlf", "--audio-out", dir / "audio"});
    EXPECT_GT(peer.sourcePort(), 0);
    loadConfigText("outprotocol_0=1\nencoder_0=mp3\n" + settings + "samplerate_0=44100\nchannels_0=2\n"
                   "serverip_0=127.0.0.1\nserverport_0=" +
                   std::to_string(peer.titlePort()) + "\npassword_0=pw\n");
    sourceAndEndpointManager::startup();
    EXPECT_EQ(sourceAndEndpointManager::broadcasterCount(), 1);

    std::atomic<bool> done{false};
    std::thread feeder([&] {
        // At the pace of real time, as the decode thread plays a file, so that the ring
        // holds little and the title comes due within seconds.
        std::vector<int16_t> block(1152 * 2);
        uint64_t frame = 0;
        const auto start = std::chrono::steady_clock::now();
        while (!done && !getStopFlag()) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(frame * 1000000 / 44100));
            for (size_t i = 0; i < 1152; ++i, ++frame) {
                const int16_t v = static_cast<int16_t>(8000.0 * std::sin(2 * M_PI * 440.0 * frame / 44100.0));
                block[2 * i] = block[2 * i + 1] = v;
            }
            gDecodedDataHub->setDecodedData(44100, 2, block.data(), static_cast<uint32_t>(block.size() * 2));
            gDecodedDataHub->waitUntilConsumed();
        }
    });

    [&] {
        const auto header = peer.next("header", 10000);
        ASSERT_EQ(header.size(), 3u);
        out.header = beaconPeer::unhex(header[2]);
        ASSERT_EQ(peer.next("audio", 10000).size(), 4u);
        metadataItem song(uniString::utf8("/music/Artist - Song.mp3"), metadata(), 0);
        const time_t handedOut = time(nullptr);
        sourceAndEndpointManager::setSourceMetadata(song, sourceID::playlist(), false);
        auto title = peer.next("title", 30000);
        ASSERT_EQ(title.size(), 4u);
        const std::string request = beaconPeer::unhex(title[1]);
        EXPECT_EQ(request.substr(0, request.find(" HTTP/1.0")),
                  "GET /admin.cgi?pass=pw&mode=updinfo&song=Artist%20-%20Song");
        // Due once the ring's bytes have gone out: not before it was handed out.
        EXPECT_GE(std::stod(title[2]), static_cast<double>(handedOut));
        for (;;) {
            auto audio = peer.next("audio", 10000);
            ASSERT_EQ(audio.size(), 4u);
            if (std::stoul(audio[2]) > minBytes) {
                out.seconds = std::stod(audio[3]);
                break;
            }
        }
        EXPECT_EQ(sourceAndEndpointManager::broadcaster(0)->status().hideAsString(), "OK");
        EXPECT_FALSE(getStopFlag());
    }();

    setStopFlag(true);
    done = true;
    feeder.join();
    sourceAndEndpointManager::shutdown();
    peer.stop();
    const std::string probe = run("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 " +
                                  dir / "audio.1");
    out.probe = probe.substr(0, probe.find('\n'));
    const std::string duration = run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + dir / "audio.1");
    out.audioSeconds = duration.empty() ? 0.0 : std::stod(duration);
    delete gDecodedDataHub;
    gDecodedDataHub = nullptr;
    delete gBroadcastStallManager;
    gBroadcastStallManager = nullptr;
    gBroadcasterWaitStepMs = 1000;
    setStopFlag(false);
    gConfig.resetOptions();
    return out;
}

} // namespace

TEST(BeaconEndpoint, EncoderHubStreamAndTitle) {
    const endpointRun r = runMp3Endpoint("bitrate_0=128000\n", 40000);
    EXPECT_NE(r.header.find("icy-br:128\r\n"), std::string::npos) << r.header;
    EXPECT_EQ(r.probe, "mp3,44100,2");
}

// A VBR endpoint given no bit rate is paced at its level's nominal rate until the
// encoder has measured its own: it announces that rate and its audio flows in real time.
TEST(BeaconEndpoint, VbrWithoutABitRateStreams) {
    // A steady tone needs few bits: 12000 bytes are some seconds of it.
    const endpointRun r = runMp3Endpoint("bitrate_0=0\nmp3mode_0=3\n", 12000);
    EXPECT_NE(r.header.find("icy-br:165\r\n"), std::string::npos) << r.header;
    EXPECT_NE(r.header.find("icy-prebuffer:82500\r\n"), std::string::npos) << r.header;
    EXPECT_EQ(r.probe, "mp3,44100,2");
    // What came is about as much audio as time went by (a stream paced at a bit rate
    // of 0 would send nothing at all). The stop cuts the audio a little after.
    EXPECT_GT(r.audioSeconds, r.seconds - 1.5);
    EXPECT_LT(r.audioSeconds, r.seconds + 3.0);
}
