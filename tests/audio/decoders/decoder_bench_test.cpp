// The measuring side of scripts/bench's decode figures: skipped unless
// WAVEHUB_BENCH_FILE names a file. Decodes it to the end with the decoder its
// extension selects, into a sink that only counts, and prints the process CPU time
// (libFLAC's thread included) and the audio seconds delivered.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "audio/decoders/abstract_decoder.h"

namespace {

double gAudioSeconds = 0.0;

void countingSink(int rate, int channels, const int16_t *, uint32_t bytes) {
    if (rate > 0 && channels > 0) gAudioSeconds += double(bytes) / (double(rate) * channels * 2);
}

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

TEST(DecoderBench, DecodeCpuPerAudioSecond) {
    const char *path = std::getenv("WAVEHUB_BENCH_FILE");
    if (!path || !*path) GTEST_SKIP() << "WAVEHUB_BENCH_FILE not set";
    const std::string p = path;
    std::unique_ptr<abstractDecoder> d(make(p.substr(p.rfind('.') + 1)));
    ASSERT_NE(d, nullptr);
    FILE *f = std::fopen(path, "rb");
    ASSERT_NE(f, nullptr);
    const bool owned = d->ownsFile();
    const double t0 = cpuSeconds();
    metadata tags;
    d->getFileInfo(f, p, tags, &countingSink);
    while (d->diskDecode()) {
    }
    d.reset();
    const double cpu = cpuSeconds() - t0;
    if (!owned) std::fclose(f);
    std::printf("bench-decode-cpu-seconds %.6f\nbench-decode-audio-seconds %.3f\n", cpu, gAudioSeconds);
}

} // namespace
