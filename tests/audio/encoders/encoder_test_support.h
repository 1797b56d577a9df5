// Helpers of the encoder tests: PCM fixtures made by sox, shell commands, and
// feeding an on-demand encoder in random whole-frame chunks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/decoded_data_hub.h"
#include "audio/encoders/encoder_base.h"
#include "config/config.h"
#include "support/temp_files.h"

namespace encoderTest {

// A hub of its own per test, installed as the global one; the stop flag clear.
class hubTest : public ::testing::Test {
protected:
    void SetUp() override {
        setStopFlag(false);
        m_hub = std::make_unique<decodedDataHub>();
        gDecodedDataHub = m_hub.get();
    }
    void TearDown() override {
        setStopFlag(false);
        gDecodedDataHub = nullptr;
        m_hub.reset();
        gConfig.resetOptions();
    }

    std::unique_ptr<decodedDataHub> m_hub;
};

// Runs a command by the shell; its exit status.
inline int sh(const std::string &cmd) { return std::system(cmd.c_str()); }

// Raw signed 16-bit little-endian PCM: a two-tone section, then pink noise (seconds each).
inline std::string makePcm(const testSupport::TempDir &dir, int rate, int channels, double seconds,
                           const std::string &name = "in.raw") {
    std::string fmt = " -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -b 16 -e signed -t raw ";
    std::string len = std::to_string(seconds);
    std::string tone = dir / (name + ".tone"), noise = dir / (name + ".noise"), out = dir / name;
    if (sh("sox -n" + fmt + tone + " synth " + len + " sine 440 sine 1250 vol 0.6 2>/dev/null") != 0 ||
        sh("sox -n" + fmt + noise + " synth " + len + " pinknoise vol 0.5 2>/dev/null") != 0 ||
        sh("cat " + tone + " " + noise + " > " + out) != 0)
        ADD_FAILURE() << "sox could not make the fixture";
    return out;
}

// A sine of freq Hz, raw signed 16-bit little-endian PCM.
inline std::string makeSine(const testSupport::TempDir &dir, int rate, int channels, double seconds, int freq,
                            const std::string &name = "sine.raw") {
    std::string out = dir / name;
    std::string cmd = "sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
                      " -b 16 -e signed -t raw " + out + " synth " + std::to_string(seconds) + " sine " +
                      std::to_string(freq) + " vol 0.5 2>/dev/null";
    if (sh(cmd) != 0) ADD_FAILURE() << "sox could not make the sine";
    return out;
}

// Feeds pcm to enc in random whole-frame chunks of up to maxChunk bytes with random
// output capacities from minCap on, then flushes; everything it wrote, in order.
inline std::string feedAll(encoderBase &enc, const std::string &pcm, int channels, unsigned seed,
                           unsigned maxChunk = 200000, unsigned minCap = 176400, unsigned maxCap = 176400) {
    std::mt19937 rng(seed);
    const unsigned frame = 2u * static_cast<unsigned>(channels);
    std::string out;
    std::vector<uint8_t> buf(maxCap);
    size_t pos = 0;
    while (pos < pcm.size()) {
        unsigned n = std::uniform_int_distribution<unsigned>(1, maxChunk / frame)(rng) * frame;
        n = static_cast<unsigned>(std::min<size_t>(n, pcm.size() - pos));
        unsigned cap = std::uniform_int_distribution<unsigned>(minCap, maxCap)(rng);
        unsigned got = enc.demand_process(reinterpret_cast<const int16_t *>(pcm.data() + pos), n, buf.data(), cap);
        EXPECT_LE(got, cap);
        out.append(reinterpret_cast<const char *>(buf.data()), got);
        pos += n;
    }
    buf.resize(176400);
    for (int i = 0; i < 1000; ++i) {
        unsigned got = enc.demand_process(nullptr, 0, buf.data(), 176400);
        out.append(reinterpret_cast<const char *>(buf.data()), got);
        if (got == 0) break;
    }
    return out;
}

// Plays a 44.1 kHz stereo signal into the hub on a thread of its own, block after
// block in lock-step as the decode thread does (over and over), until the stop flag is
// set: it blocks wherever an encoder that waits for room holds it. Going, it sets the
// stop flag and joins its thread.
class lockStepFeeder {
public:
    lockStepFeeder(decodedDataHub &hub, std::vector<int16_t> signal, size_t blockFrames = 1152)
        : m_hub(hub), m_signal(std::move(signal)), m_block(blockFrames * 2), m_thread([this] { loop(); }) {}
    ~lockStepFeeder() {
        setStopFlag(true);
        m_thread.join();
    }
    lockStepFeeder(const lockStepFeeder &) = delete;
    lockStepFeeder &operator=(const lockStepFeeder &) = delete;

private:
    void loop() {
        for (size_t at = 0; !getStopFlag(); at = (at + m_block) % (m_signal.size() - m_block + 1)) {
            m_hub.setDecodedData(44100, 2, m_signal.data() + at, static_cast<uint32_t>(m_block * 2));
            m_hub.waitUntilConsumed();
        }
    }
    decodedDataHub &m_hub;
    const std::vector<int16_t> m_signal;
    const size_t m_block;
    std::thread m_thread;
};

inline unsigned testSeed() {
    unsigned seed = std::random_device{}();
    if (const char *s = std::getenv("WAVEHUB_TEST_SEED")) seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
    return seed;
}

} // namespace encoderTest
