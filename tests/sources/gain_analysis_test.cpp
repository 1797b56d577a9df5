// The loudness analysis on its own: known signals, block splits, channel layouts,
// window lengths and rates; and beside metaflac's replay gain on sox-made FLAC files,
// decoded by our FLAC decoder.
#include "sources/gain_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "audio/decoders/abstract_decoder.h"
#include "audio/decoders/decoder_test_support.h"
#include "support/temp_files.h"

namespace {

using decoderTest::q;
using decoderTest::run;
using decoderTest::sh;

// Stereo noise, fixed seed, at a moderate level with a louder stretch, so that the
// histogram has more than one populated step.
std::vector<float> noise(uint32_t frames, uint32_t channels, uint32_t seed = 7) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(static_cast<size_t>(frames) * channels);
    for (uint32_t i = 0; i < frames; ++i) {
        const float level = (i / 10000) % 3 == 0 ? 12000.0f : 3000.0f;
        for (uint32_t c = 0; c < channels; ++c) v[static_cast<size_t>(i) * channels + c] = std::round(d(gen) * level);
    }
    return v;
}

double measure(uint32_t rate, const std::vector<float> &samples, uint32_t channels) {
    gainAnalysis *a = createGainAnalysis(rate);
    EXPECT_NE(a, nullptr);
    analyzeSamples(a, samples.data(), channels, static_cast<uint32_t>(samples.size() / channels));
    const double r = gainAnalysisResult(a);
    finishGainAnalysis(a);
    return r;
}

TEST(GainAnalysis, KnownResultsAndEquivalentInputs) {
    const uint32_t frames = 44100 * 3;
    const std::vector<float> stereo = noise(frames, 2);

    // Digital silence: every window at energy 1e-37, level step 0.
    EXPECT_DOUBLE_EQ(measure(44100, std::vector<float>(frames * 2, 0.0f), 2), 64.82);

    // Shorter than one window: no full window, no gain.
    EXPECT_DOUBLE_EQ(measure(44100, std::vector<float>(2204 * 2, 1000.0f), 2), 0.0);

    // Mono is the same signal on both channels.
    std::vector<float> mono(frames), doubled(frames * 2);
    for (uint32_t i = 0; i < frames; ++i) {
        mono[i] = stereo[i * 2];
        doubled[i * 2] = doubled[i * 2 + 1] = stereo[i * 2];
    }
    const double monoGain = measure(44100, mono, 1);
    EXPECT_EQ(monoGain, measure(44100, doubled, 2));
    EXPECT_NE(monoGain, 64.82);

    // Six channels count as their first two, whatever the others carry.
    const std::vector<float> junk = noise(frames, 4, 99);
    std::vector<float> six(frames * 6);
    for (uint32_t i = 0; i < frames; ++i) {
        six[i * 6] = stereo[i * 2];
        six[i * 6 + 1] = stereo[i * 2 + 1];
        for (int c = 0; c < 4; ++c) six[i * 6 + 2 + c] = junk[i * 4 + c] * 2.5f;
    }
    const double stereoGain = measure(44100, stereo, 2);
    EXPECT_EQ(measure(44100, six, 6), stereoGain);

    // Twice the amplitude is 6.02 dB louder: the gain drops by that much (to the step).
    std::vector<float> louder(stereo);
    for (float &s : louder) s *= 2.0f;
    EXPECT_NEAR(stereoGain - measure(44100, louder, 2), 20.0 * std::log10(2.0), 0.0101);
}

TEST(GainAnalysis, RandomBlockSplitsGiveTheSameResult) {
    const uint32_t frames = 48000 * 4;
    const std::vector<float> s = noise(frames, 2, 3);
    const double whole = measure(48000, s, 2);
    std::mt19937 gen(11);
    for (int round = 0; round < 5; ++round) {
        gainAnalysis *a = createGainAnalysis(48000);
        ASSERT_NE(a, nullptr);
        uint32_t at = 0;
        while (at < frames) {
            // Blocks from nothing to beyond a window, so some end inside one and some
            // span several.
            uint32_t n = std::uniform_int_distribution<uint32_t>(0, 5000)(gen);
            n = std::min(n, frames - at);
            analyzeSamples(a, s.data() + static_cast<size_t>(at) * 2, 2, n);
            at += n;
        }
        const double r = gainAnalysisResult(a);
        EXPECT_EQ(gainAnalysisResult(a), r) << "the result leaves the analysis unchanged";
        EXPECT_EQ(static_cast<double>(finishGainAnalysis(a)), static_cast<double>(static_cast<float>(r)));
        EXPECT_EQ(r, whole) << "round " << round;
    }
}

TEST(GainAnalysis, RatesAndWindowLengths) {
    struct rateCase {
        uint32_t rate;
        uint32_t window; // 0: not in the table
    };
    const rateCase cases[] = {{96000, 4800}, {88200, 4410}, {64000, 3200}, {48000, 2400}, {44100, 2205},
                              {32000, 1600}, {24000, 1200}, {22050, 1103}, {16000, 800},  {12000, 600},
                              {11025, 551},  {8000, 400},   {0, 0},        {44000, 0},    {192000, 0},
                              {22051, 0}};
    for (const rateCase &c : cases) {
        gainAnalysis *a = createGainAnalysis(c.rate);
        EXPECT_EQ(gainAnalysisWindowLength(c.rate), c.window) << c.rate;
        if (c.window == 0) {
            // Nothing allocated: LeakSanitizer would report it at exit.
            EXPECT_EQ(a, nullptr) << c.rate;
            continue;
        }
        ASSERT_NE(a, nullptr) << c.rate;
        // One frame short of a window counts nothing; the window's last frame counts it.
        const std::vector<float> silence(c.window * 2, 0.0f);
        analyzeSamples(a, silence.data(), 2, c.window - 1);
        EXPECT_EQ(gainAnalysisResult(a), 0.0) << c.rate;
        analyzeSamples(a, silence.data(), 2, 1);
        EXPECT_DOUBLE_EQ(gainAnalysisResult(a), 64.82) << c.rate;
        finishGainAnalysis(a);
    }
    EXPECT_EQ(finishGainAnalysis(nullptr), 0.0f);
}

TEST(GainAnalysis, CoefficientsOf44100AreTheReferenceValuesAsFloats) {
    gainAnalysis *a = createGainAnalysis(44100);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->yuleB[0], 0.054186564f);
    EXPECT_EQ(a->yuleA[0], -3.4784596f);
    EXPECT_EQ(a->butterB[0], 0.98500174f);
    EXPECT_EQ(a->butterB[1], -1.9700035f);
    EXPECT_EQ(a->butterB[2], 0.98500174f);
    EXPECT_EQ(a->butterA[0], -1.9697785f);
    EXPECT_EQ(a->butterA[1], 0.97022849f);
    finishGainAnalysis(a);
}

// ---- beside metaflac ----

gainAnalysis *gOracleAnalysis = nullptr;
std::vector<float> gOracleFloats;

void oracleSink(int rate, int channels, const int16_t *samples, uint32_t bytes) {
    if (!gOracleAnalysis) gOracleAnalysis = createGainAnalysis(static_cast<uint32_t>(rate));
    gOracleFloats.assign(samples, samples + bytes / 2);
    analyzeSamples(gOracleAnalysis, gOracleFloats.data(), static_cast<uint32_t>(channels),
                   static_cast<uint32_t>(bytes / 2 / channels));
}

// Our track gain of a FLAC file, decoded by our FLAC decoder.
double ourGain(const std::string &path) {
    abstractDecoder *d = make("flac");
    EXPECT_NE(d, nullptr);
    FILE *f = fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    metadata tags;
    d->getFileInfo(f, path, tags, oracleSink);
    while (d->diskDecode()) {
    }
    if (!d->ownsFile()) fclose(f);
    delete d;
    const double r = gainAnalysisResult(gOracleAnalysis);
    finishGainAnalysis(gOracleAnalysis);
    gOracleAnalysis = nullptr;
    return r;
}

double metaflacGain(const std::string &path) {
    bool ok = false;
    EXPECT_TRUE(sh("metaflac --add-replay-gain " + q(path)));
    const std::string out = run("metaflac --show-tag=REPLAYGAIN_TRACK_GAIN " + q(path), &ok);
    EXPECT_TRUE(ok);
    const auto eq = out.find('=');
    EXPECT_NE(eq, std::string::npos) << out;
    return std::atof(out.c_str() + eq + 1);
}

// A few minutes per track; the sanitizer builds, some thirty times slower here, check
// the same path on shorter tracks.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kTrackSeconds = 30;
#else
constexpr int kTrackSeconds = 150;
#endif

TEST(GainAnalysis, AgreesWithMetaflacOnSoxMadeTracks) {
    struct track {
        const char *name;
        const char *synth; // sox synth arguments after the length
        int rate;
        int channels;
        int silence; // seconds of silence before and after, each
    };
    const track tracks[] = {
        {"sine44m", "sine 1000 vol -20dB", 44100, 1, 0},
        {"sine48s", "sine 1000 vol -20dB", 48000, 2, 0},
        {"pink44s", "pinknoise vol -12dB", 44100, 2, 0},
        {"pink48m", "pinknoise vol -6dB", 48000, 1, 0},
        {"sweep44s", "sine 20-18000 vol -3dB", 44100, 2, kTrackSeconds / 5},
        {"sweep48m", "sine 30-20000 vol -9dB", 48000, 1, kTrackSeconds / 8},
    };
    testSupport::TempDir dir;
    // Made side by side: sox takes about a second per track.
    std::string make;
    for (const track &t : tracks)
        make += "sox -n -r " + std::to_string(t.rate) + " -c " + std::to_string(t.channels) + " -b 16 " +
                q(dir / (std::string(t.name) + ".flac")) + " synth " + std::to_string(kTrackSeconds - 2 * t.silence) +
                " " + t.synth + " pad " + std::to_string(t.silence) + " " + std::to_string(t.silence) + " & ";
    ASSERT_TRUE(sh(make + "wait"));
    for (const track &t : tracks) {
        const std::string path = dir / (std::string(t.name) + ".flac");
        ASSERT_TRUE(sh("flac -s -t " + q(path))) << t.name;
        const double ours = ourGain(path);
        const double theirs = metaflacGain(path);
        EXPECT_NEAR(ours, theirs, 0.0100001) << t.name << " ours " << ours << " metaflac " << theirs;
    }
}

} // namespace
