// The figure of scripts/bench: CPU of one 128 kbit/s Beacon output (its source stream
// thread) sending a full ring to a peer for WAVEHUB_BENCH_SECONDS seconds. Skipped
// unless WAVEHUB_BENCH_AUDIO names the audio to send.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "outputs/beacon_stream.h"
#include "outputs/output_thread.h"
#include "support/temp_files.h"
#include "tests/outputs/beacon_peer_process.h"

namespace {

// User plus system time of all threads in this process, in nanoseconds. For example, 1 s and
// 500000 µs give 1500000000.
int64_t processCpuNs() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (static_cast<int64_t>(u.ru_utime.tv_sec) + u.ru_stime.tv_sec) * 1000000000LL +
           (static_cast<int64_t>(u.ru_utime.tv_usec) + u.ru_stime.tv_usec) * 1000LL;
}

// Counts the calling thread alone, so the writer has to call it itself before it ends.
int64_t threadCpuNs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

} // namespace

TEST(BeaconBench, Figures) {
    const char *audio = std::getenv("WAVEHUB_BENCH_AUDIO");
    if (!audio) GTEST_SKIP() << "WAVEHUB_BENCH_AUDIO not set";
    const char *secondsText = std::getenv("WAVEHUB_BENCH_SECONDS");
    const int seconds = secondsText ? std::atoi(secondsText) : 20;
    const std::string bytes = testSupport::readFile(audio);
    ASSERT_FALSE(bytes.empty());

    // Set before the stream starts and deleted only after it has been joined.
    gBroadcastStallManager = new broadcastStallManager;
    beaconPeer peer({"--mode", "ok2"});
    ASSERT_GT(peer.sourcePort(), 0);
    encoderOutputBuffer ring(262144);
    // The writer keeps the ring full and measures its own CPU, which is not the output's.
    std::atomic<bool> done{false};
    std::atomic<int64_t> writerNs{0};
    std::thread writer([&] {
        size_t pos = 0;
        while (!done) {
            uint32_t space = ring.lockedSpace();
            while (space > 0) {
                // Stops at the end of the audio, then wraps. With 1000 bytes, position 900 and
                // space 300, it writes 100, returns to 0 and writes 200.
                const uint32_t n = static_cast<uint32_t>(std::min<size_t>(space, bytes.size() - pos));
                const uint32_t w = ring.write(bytes.data() + pos, n);
                pos = (pos + w) % bytes.size();
                space -= w;
                // Without this, a ring that accepts nothing would keep the loop spinning.
                if (w == 0) break;
            }
            // At 128 kbit/s about 320 bytes leave the ring in 20 ms, little against its 262144.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        writerNs = threadCpuNs();
    });
    outputThreadOf<beaconStream> stream("127.0.0.1", peer.titlePort(), "pw", 128000, "mp3", &ring);
    const int64_t before = processCpuNs();
    stream.start();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // The stream is stopped and joined first, so the ring is still being filled while it runs.
    setStopFlag(true);
    stream.join();
    done = true;
    writer.join();
    // Valid only after the writer has been joined, since it stores its time as its last step.
    const int64_t used = processCpuNs() - before - writerNs.load();
    const uint64_t sent = stream.body().bytesSent();
    printf("bench-beacon-cpu-ns %lld\n", static_cast<long long>(used));
    printf("bench-beacon-bytes %llu\n", static_cast<unsigned long long>(sent));
    // The flag is global, so it is reset for later tests in the same process.
    setStopFlag(false);
    delete gBroadcastStallManager;
    gBroadcastStallManager = nullptr;
}
