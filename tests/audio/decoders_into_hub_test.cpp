// Every decoder's blocks, at every source format, reach every output format whole:
// seven rates x mono and stereo x MP3, FLAC, Ogg and WAV files, decoded by our
// decoders into the hub with four encoders registered (22.05 kHz mono, 44.1, 48 and
// 96 kHz stereo), crossfading off and on. Each fixture is a sequence of five tones,
// made by sox and encoded by lame, flac (one block per file: the largest block FLAC
// allows) and oggenc. The hub's output is counted sample by sample against what the
// decoder delivered and the fixture's nominal length, and sox measures its tones
// window by window: all five, in order, each as long as it was made.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/decoded_data_hub.h"
#include "audio/decoders/abstract_decoder.h"
#include "config/config.h"
#include "metadata/metadata.h"
#include "support/temp_files.h"
#include "tests/audio/decoders/decoder_test_support.h"

namespace {

using decoderTest::q;
using decoderTest::run;
using decoderTest::sh;
using testSupport::TempDir;

constexpr int kTones[] = {300, 500, 800, 1200, 1800};
constexpr int kToneCount = 5;
// 7 s in all: an 8 kHz mono MP3 of this length comes out of its decoder as one block
// of 112,000 bytes, more than the crossfade scratch can take once made 44.1 kHz stereo.
constexpr double kToneSeconds = 1.4;
constexpr double kWindowSeconds = 0.25;
// Files played at once (each with a hub of its own): the table has 112 passes.
constexpr int kWorkers = 4;

struct format {
    int rate;
    int channels;
};
const format kOutputs[] = {{22050, 1}, {44100, 2}, {48000, 2}, {96000, 2}};
const int kSourceRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000};
const char *const kCodecs[] = {"mp3", "flac", "ogg", "wav"};

// lame's name for a rate, in kHz.
std::string kiloHertz(int rate) {
    char b[16];
    std::snprintf(b, sizeof b, "%g", rate / 1000.0);
    return b;
}

void setXfade(unsigned seconds) {
    TempDir d;
    testSupport::writeFile(d / "x.conf", "xfade=" + std::to_string(seconds) + "\n");
    gConfig.loadConfigFile(d / "x.conf");
}

// The decoder's sink: this thread's hub, counting what was delivered.
thread_local decodedDataHub *tHub = nullptr;
thread_local uint64_t tDeliveredBytes = 0;
void hubSink(int rate, int channels, const int16_t *samples, uint32_t bytes) {
    tDeliveredBytes += bytes;
    tHub->setDecodedData(rate, channels, samples, bytes);
}

// Encoders are only identities to the hub.
struct standIn {
    char c = 0;
    encoderBase *id() { return reinterpret_cast<encoderBase *>(this); }
};

// Takes everything pending for each encoder, as the encoder threads would.
void drain(decodedDataHub &hub, standIn (&encoders)[4], std::vector<int16_t> (&outputs)[4]) {
    for (int k = 0; k < 4; ++k) {
        const uint32_t n = hub.encoderDataAvailable(encoders[k].id());
        if (!n) continue;
        const int16_t *p = hub.encoderDataPtr(encoders[k].id());
        outputs[k].insert(outputs[k].end(), p, p + n / 2);
        hub.encoderDataConsumed(encoders[k].id(), n);
    }
}

// sox's rough frequency of every window of the first channel.
std::vector<double> windowFrequencies(const std::string &report, const std::vector<int16_t> &pcm, const format &f) {
    const std::string cmd = "sox -t raw -e signed -b 16 -c " + std::to_string(f.channels) + " -r " +
                            std::to_string(f.rate) + " - -n remix 1 trim 0 " + std::to_string(kWindowSeconds) +
                            " stat : newfile : restart 2>" + q(report);
    FILE *p = popen(cmd.c_str(), "w");
    if (!p) return {};
    fwrite(pcm.data(), 2, pcm.size(), p);
    pclose(p);
    std::vector<double> out;
    const std::string text = testSupport::readFile(report);
    for (size_t at = text.find("Rough   frequency:"); at != std::string::npos;
         at = text.find("Rough   frequency:", at + 1))
        out.push_back(std::atof(text.c_str() + at + 18));
    return out;
}

// The tones heard, one entry per run of windows: which tone and how many windows.
// A window that is no tone (a boundary between two, silence) is passed over.
std::vector<std::pair<int, int>> toneRuns(const std::vector<double> &frequencies) {
    std::vector<std::pair<int, int>> runs;
    for (double hz : frequencies) {
        int tone = -1;
        for (int t = 0; t < kToneCount; ++t)
            if (std::fabs(hz / kTones[t] - 1.0) < 0.15) tone = t;
        if (tone < 0) continue;
        if (!runs.empty() && runs.back().first == tone) ++runs.back().second;
        else runs.push_back({tone, 1});
    }
    return runs;
}

struct fixture {
    std::string codec;
    format source;
    std::string path;
};

std::vector<fixture> makeFixtures(const TempDir &dir) {
    std::vector<fixture> all;
    std::string script;
    for (int rate : kSourceRates)
        for (int channels : {1, 2}) {
            const std::string base = dir / ("t" + std::to_string(rate) + "_" + std::to_string(channels));
            std::string tones = "sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
                                " -b 16 " + q(base + ".wav");
            for (int t = 0; t < kToneCount; ++t)
                tones += std::string(t ? " :" : "") + " synth " + std::to_string(kToneSeconds) + " sine " +
                         std::to_string(kTones[t]) + " vol 0.5";
            const std::string wav = q(base + ".wav");
            script += tones + " && { lame --quiet -b 64 --resample " + kiloHertz(rate) + " " + wav + " " +
                      q(base + ".mp3") + " & flac --silent --lax -b 65535 -o " + q(base + ".flac") + " " + wav +
                      " & oggenc -Q -q 4 -o " + q(base + ".ogg") + " " + wav + " & wait; } &\n";
            for (const char *codec : kCodecs) all.push_back({codec, {rate, channels}, base + "." + codec});
        }
    testSupport::writeFile(dir / "make.sh", script + "wait\n");
    EXPECT_TRUE(sh("sh " + q(dir / "make.sh")));
    return all;
}

// What one file, crossfaded or not, gave each output.
struct pass {
    std::string failure; // why the file could not be played
    uint64_t deliveredFrames = 0;
    uint64_t outputFrames[4] = {};
    std::vector<std::pair<int, int>> tones[4];
};

pass play(const fixture &fx, unsigned xfade, const std::string &reportStem) {
    pass result;
    decodedDataHub hub;
    hub.setCrossfade(xfade != 0);
    standIn encoders[4];
    std::vector<int16_t> outputs[4];
    for (int k = 0; k < 4; ++k) hub.registerEncoder(encoders[k].id(), kOutputs[k].rate, kOutputs[k].channels);
    tHub = &hub;
    tDeliveredBytes = 0;
    std::unique_ptr<abstractDecoder> decoder(make(fx.codec));
    FILE *file = fopen(fx.path.c_str(), "rb");
    if (!decoder || !file) {
        result.failure = "no decoder or no file";
        if (file) fclose(file);
        return result;
    }
    try {
        metadata tags;
        decoder->getFileInfo(file, fx.path, tags, &hubSink);
        hub.startCrossfade(); // as the decode thread does at a new track
        while (decoder->diskDecode()) drain(hub, encoders, outputs);
        hub.handOverGathered(); // as the decode thread does at a file's end
        drain(hub, encoders, outputs);
    } catch (const std::exception &e) {
        result.failure = e.what();
    }
    const bool owns = decoder->ownsFile();
    decoder.reset();
    if (!owns) fclose(file);
    result.deliveredFrames = tDeliveredBytes / (2u * fx.source.channels);
    // A line's worth of silence pushes the end of the file out of the delay line.
    if (xfade) {
        std::vector<int16_t> silence(size_t(fx.source.rate) * fx.source.channels * xfade, 0);
        hub.setDecodedData(fx.source.rate, fx.source.channels, silence.data(), uint32_t(silence.size() * 2));
        hub.handOverGathered();
        drain(hub, encoders, outputs);
    }
    tHub = nullptr;
    for (int k = 0; k < 4; ++k) {
        hub.unregisterEncoder(encoders[k].id());
        result.outputFrames[k] = outputs[k].size() / kOutputs[k].channels;
        result.tones[k] = toneRuns(windowFrequencies(reportStem + std::to_string(k), outputs[k], kOutputs[k]));
    }
    return result;
}

class DecodersIntoHub : public ::testing::Test {
protected:
    void TearDown() override { gConfig.resetOptions(); }
};

TEST_F(DecodersIntoHub, EverySourceFormatReachesEveryOutputWhole) {
    for (const char *tool : {"sox", "lame", "flac", "oggenc"})
        if (!sh(std::string("command -v ") + tool)) GTEST_SKIP() << tool << " is missing";
    TempDir dir;
    const std::vector<fixture> fixtures = makeFixtures(dir);
    const double nominalSeconds = kToneCount * kToneSeconds;
    const int toneWindows = int(kToneSeconds / kWindowSeconds);

    for (unsigned xfade : {0u, 1u}) {
        // The line's length is read when an encoder registers.
        setXfade(xfade);
        // Files in parallel, a hub each: the table is large.
        std::vector<pass> passes(fixtures.size());
        std::atomic<size_t> next{0};
        std::vector<std::thread> workers;
        for (int w = 0; w < kWorkers; ++w)
            workers.emplace_back([&] {
                for (size_t i; (i = next++) < fixtures.size();)
                    passes[i] = play(fixtures[i], xfade, dir / ("stat" + std::to_string(i) + "_"));
            });
        for (auto &t : workers) t.join();

        for (size_t i = 0; i < fixtures.size(); ++i) {
            const fixture &fx = fixtures[i];
            const pass &p = passes[i];
            SCOPED_TRACE(fx.codec + " " + std::to_string(fx.source.rate) + "/" + std::to_string(fx.source.channels) +
                         " xfade " + std::to_string(xfade));
            ASSERT_EQ(p.failure, "");
            EXPECT_NEAR(double(p.deliveredFrames) / fx.source.rate, nominalSeconds, 0.1)
                << "frames " << p.deliveredFrames;
            for (int k = 0; k < 4; ++k) {
                const format &out = kOutputs[k];
                SCOPED_TRACE("into " + std::to_string(out.rate) + "/" + std::to_string(out.channels));
                // Every delivered frame converted, none dropped: the output's frames are
                // the delivered ones at the output rate, within the converter's one frame.
                EXPECT_NEAR(double(p.outputFrames[k]), double(p.deliveredFrames) * out.rate / fx.source.rate, 2.0);
                std::vector<int> order;
                for (const auto &r : p.tones[k]) order.push_back(r.first);
                EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
                for (const auto &r : p.tones[k]) {
                    EXPECT_GE(r.second, toneWindows - 2) << "tone " << kTones[r.first];
                    EXPECT_LE(r.second, toneWindows + 2) << "tone " << kTones[r.first];
                }
            }
        }
    }
}

} // namespace
