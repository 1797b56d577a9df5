// Idle figure for scripts/bench: the process's CPU while the VU image front runs with
// images and no client, for WAVEHUB_BENCH_VU_SECONDS seconds. Skipped without it.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "audio/vu_meter.h"
#include "support/temp_files.h"

namespace {

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

TEST(VuBench, IdleCpu) {
    const char *s = std::getenv("WAVEHUB_BENCH_VU_SECONDS");
    if (!s) GTEST_SKIP() << "WAVEHUB_BENCH_VU_SECONDS not set";
    const int seconds = std::max(1, std::atoi(s));
    testSupport::TempDir d;
    for (int n = 0; n <= 102; ++n)
        testSupport::writeFile(d / ("vuimage_" + std::to_string(n) + ".png"), std::string(4000, char(n)));
    VUPush vu(d.path() + "/", "png", "image/png");
    const double c0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = cpuSeconds() - c0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("bench-vu-idle-percent %.4f\n", cpu / wall * 100.0);
}

} // namespace
