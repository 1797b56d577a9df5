// The encoder threads' CPU for scripts/bench: runs when WAVEHUB_BENCH_PCM names a file
// of 44.1 kHz stereo 16-bit PCM (WAVEHUB_BENCH_ENCODER "mp3" or "aacp"), otherwise it
// is skipped. Prints the encoder thread's CPU time per second of audio.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "audio/decoded_data_hub.h"
#include "audio/encoders/encoder_base.h"
#include "config/endpoint_record.h"
#include "support/temp_files.h"

namespace {

// CPU nanoseconds of every thread of this process but the calling one.
uint64_t otherThreadsCpuNs() {
    uint64_t total = 0;
    const std::string self = std::to_string(gettid());
    DIR *d = opendir("/proc/self/task");
    if (!d) return 0;
    while (dirent *e = readdir(d)) {
        std::string tid = e->d_name;
        if (tid == "." || tid == ".." || tid == self) continue;
        std::ifstream in("/proc/self/task/" + tid + "/schedstat");
        uint64_t ns = 0;
        if (in >> ns) total += ns;
    }
    closedir(d);
    return total;
}

} // namespace

TEST(EncoderBench, ThreadCpuPerAudioSecond) {
    const char *path = std::getenv("WAVEHUB_BENCH_PCM");
    if (!path) GTEST_SKIP() << "scripts/bench runs this";
    const char *kind = std::getenv("WAVEHUB_BENCH_ENCODER");
    const std::string pcm = testSupport::readFile(path);
    ASSERT_GT(pcm.size(), 176400u);

    setStopFlag(false);
    decodedDataHub hub;
    gDecodedDataHub = &hub;
    endpointRecord ep;
    ep.m_encoder = kind ? kind : "mp3";
    ep.m_samplerate = 44100;
    ep.m_channels = 2;
    ep.m_bitrate = 128000;
    std::unique_ptr<abstractEncoder> enc(makeEncoderThread(ep));
    ASSERT_TRUE(enc);
    encoderOutputBuffer *ring = enc->outputBuffer();
    std::unique_ptr<char[]> drain(new char[262144]);
    uint64_t out = 0;
    enc->start();
    for (size_t pos = 0; pos < pcm.size(); pos += 4608) {
        size_t n = std::min<size_t>(4608, pcm.size() - pos);
        hub.setDecodedData(44100, 2, reinterpret_cast<const int16_t *>(pcm.data() + pos), static_cast<uint32_t>(n));
        hub.waitUntilConsumed();
        out += ring->read(drain.get(), 262144);
    }
    usleep(200000);
    out += ring->read(drain.get(), 262144);
    // Sampled while the encoder thread still exists: it is the only other thread.
    const uint64_t ns = otherThreadsCpuNs();
    setStopFlag(true);
    enc->join();
    enc.reset();
    gDecodedDataHub = nullptr;
    setStopFlag(false);
    const double seconds = pcm.size() / 176400.0;
    std::printf("bench-encoder-cpu-ms-per-audio-second %.3f\n", ns / 1e6 / seconds);
    std::printf("bench-encoder-bytes %llu\n", static_cast<unsigned long long>(out));
}
