// WAVEHUB_BENCH_FILE names a FLAC file. Prints how fast it is measured: decoding and
// analysis at full speed (audio seconds per CPU second), and the calculator's own pace
// with its 1 ms pause after every block (audio seconds per wall-clock second). Skipped
// without the variable; scripts/bench runs it.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/decoders/abstract_decoder.h"
#include "config/config.h"
#include "sources/gain_analysis.h"
#include "sources/playlist/playlist_fixtures.h"
#include "sources/replay_gain_calculator.h"
#include "support/temp_files.h"

namespace {

gainAnalysis *gBench = nullptr;
std::vector<float> gFloats;
double gFrames = 0, gRate = 0;

void benchSink(int rate, int channels, const int16_t *samples, uint32_t bytes) {
    if (!gBench) gBench = createGainAnalysis(static_cast<uint32_t>(rate));
    gRate = rate;
    gFloats.assign(samples, samples + bytes / 2);
    const uint32_t frames = bytes / 2 / static_cast<uint32_t>(channels);
    gFrames += frames;
    analyzeSamples(gBench, gFloats.data(), static_cast<uint32_t>(channels), frames);
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST(GainBench, AnalysisSpeedAndCalculatorPace) {
    const char *path = std::getenv("WAVEHUB_BENCH_FILE");
    if (!path || !*path) GTEST_SKIP() << "WAVEHUB_BENCH_FILE not set";

    const double cpu0 = cpuSeconds();
    abstractDecoder *d = make("flac");
    ASSERT_NE(d, nullptr);
    FILE *f = fopen(path, "rb");
    ASSERT_NE(f, nullptr);
    metadata tags;
    d->getFileInfo(f, path, tags, benchSink);
    while (d->diskDecode()) {
    }
    delete d; // the FLAC decoder owns the FILE
    const double gain = finishGainAnalysis(gBench);
    const double cpu = cpuSeconds() - cpu0;
    const double audio = gFrames / gRate;

    testSupport::TempDir dir;
    playlistTest::setOptions({{"replaygaindontwrite", "1"}});
    const auto t0 = std::chrono::steady_clock::now();
    replayGainCalculator calc;
    calc.analyzeFile(path, "flac");
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    gConfig.resetOptions();

    printf("bench-gain-audio-seconds %.3f\nbench-gain-cpu-seconds %.6f\nbench-gain-pace-seconds %.6f\n"
           "bench-gain-db %.2f\n",
           audio, cpu, wall, gain);
}

} // namespace
