// The figure of scripts/bench: CPU of one 128 kbit/s Vesper 2.1 output (its broadcaster
// thread) streaming a full ring to the Vesper test peer for WAVEHUB_BENCH_SECONDS
// seconds, and the audio bytes it sent per second. Skipped unless WAVEHUB_BENCH_AUDIO
// names the audio to send.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "outputs/output_thread.h"
#include "outputs/vesp2_broadcaster.h"
#include "support/cpu_time.h"
#include "support/temp_files.h"
#include "tests/outputs/vesper_peer_process.h"

using testSupport::processCpuNs;
using testSupport::threadCpuNs;

TEST(VesperBench, Figures) {
    const char *audio = std::getenv("WAVEHUB_BENCH_AUDIO");
    if (!audio) GTEST_SKIP() << "WAVEHUB_BENCH_AUDIO not set";
    const char *secondsText = std::getenv("WAVEHUB_BENCH_SECONDS");
    const int seconds = secondsText ? std::atoi(secondsText) : 20;
    const std::string bytes = testSupport::readFile(audio);
    ASSERT_FALSE(bytes.empty());

    gBroadcastStallManager = new broadcastStallManager;
    vesperPeer peer({"--audio", "/dev/null"});
    ASSERT_GT(peer.port(), 0);
    encoderOutputBuffer ring(262144);
    // The writer keeps the ring full and measures its own CPU, which is not the output's.
    std::atomic<bool> done{false};
    std::atomic<int64_t> writerNs{0};
    std::thread writer([&] {
        size_t pos = 0;
        while (!done) {
            uint32_t space = ring.lockedSpace();
            while (space > 0) {
                const uint32_t n = static_cast<uint32_t>(std::min<size_t>(space, bytes.size() - pos));
                const uint32_t w = ring.write(bytes.data() + pos, n);
                pos = (pos + w) % bytes.size();
                space -= w;
                if (w == 0) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        writerNs = threadCpuNs();
    });
    outputThreadOf<vesp2Broadcaster> out(uniString::utf8("127.0.0.1"), peer.port(), 1, uniString::utf8("bench"),
                                         uniString::utf8("bench"), uniString::utf8("mp3"), 128000, false, false,
                                         &ring, true);
    out.start();
    // Measured from the first audio frame on: the connection's set-up is not streaming.
    ASSERT_FALSE(peer.next("audio", 10000).empty());
    const int64_t before = processCpuNs();
    const uint64_t sentBefore = out.body().bytesSent();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const uint64_t sent = out.body().bytesSent() - sentBefore;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    setStopFlag(true);
    out.join();
    done = true;
    writer.join();
    const int64_t used = processCpuNs() - before - writerNs.load();
    printf("bench-vesper-cpu-ns %lld\n", static_cast<long long>(used));
    printf("bench-vesper-bytes %llu\n", static_cast<unsigned long long>(sent));
    printf("bench-vesper-bytes-per-second %.1f\n", static_cast<double>(sent) / elapsed);
    setStopFlag(false);
    delete gBroadcastStallManager;
    gBroadcastStallManager = nullptr;
}
