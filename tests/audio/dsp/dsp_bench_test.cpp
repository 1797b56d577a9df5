// Speed figures for scripts/bench: the converter, the crossfader and the gain over the
// PCM file named by WAVEHUB_BENCH_PCM (44.1 kHz stereo, signed 16-bit), in
// decoder-sized blocks, as multiples of real time (audio seconds per CPU second).
// Skipped without the variable, so the test suite does not run it.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "audio/dsp/crossfader.h"
#include "audio/dsp/dsp_gain.h"
#include "audio/dsp/resampler.h"
#include "support/temp_files.h"

namespace {

constexpr uint32_t kBlock = 4608;

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

template <class F>
void figure(const char *name, const std::string &pcm, F step) {
    std::vector<int16_t> out(1 << 20);
    const auto *in = reinterpret_cast<const int16_t *>(pcm.data());
    const size_t bytes = pcm.size() & ~size_t{3};
    const double t0 = cpuSeconds();
    uint64_t sink = 0;
    for (size_t pos = 0; pos < bytes; pos += kBlock) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(kBlock, bytes - pos));
        sink += step(in + pos / 2, n, out.data(), uint32_t(out.size() * 2), pos);
    }
    const double cpu = cpuSeconds() - t0;
    const double audio = bytes / 176400.0;
    std::printf("%s %.1f (%llu bytes out)\n", name, audio / cpu, static_cast<unsigned long long>(sink));
}

TEST(DspBench, Figures) {
    const char *path = std::getenv("WAVEHUB_BENCH_PCM");
    if (!path) GTEST_SKIP() << "WAVEHUB_BENCH_PCM not set";
    const std::string pcm = testSupport::readFile(path);
    ASSERT_FALSE(pcm.empty());

    resampler up(44100, 2, 48000, 2);
    figure("bench-resampler-48k-x-realtime", pcm,
           [&](const int16_t *in, uint32_t n, int16_t *out, uint32_t room, size_t) {
               return up.process(in, n, out, room);
           });
    resampler down(44100, 2, 22050, 1);
    figure("bench-resampler-22k-mono-x-realtime", pcm,
           [&](const int16_t *in, uint32_t n, int16_t *out, uint32_t room, size_t) {
               return down.process(in, n, out, room);
           });
    // A 1 s line with a fade every 10 s of audio.
    crossfader x(1, 44100, 2);
    figure("bench-crossfader-x-realtime", pcm,
           [&](const int16_t *in, uint32_t n, int16_t *out, uint32_t room, size_t pos) {
               if (pos % (10 * 176400) < kBlock) x.start();
               return x.process(in, n, out, room);
           });
    dsp_gain g;
    g.setGain(true, 6);
    figure("bench-gain-x-realtime", pcm, [&](const int16_t *in, uint32_t n, int16_t *out, uint32_t, size_t) {
        int r = 0, c = 0;
        uint32_t got = 0;
        return g.convert(44100, 2, in, n, &r, &c, out, &got);
    });
}

} // namespace
