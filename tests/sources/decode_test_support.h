// Shared by the decode thread's tests: a stand-in encoder at the PCM hub that records
// every block, and a run's worth of what the decode thread plays into (options, input
// rings, hub, gain chains, the playlist manager) with the thread itself.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/decoded_data_hub.h"
#include "audio/dsp/dsp_registry.h"
#include "audio/input_rings.h"
#include "config/config.h"
#include "foundation/threading.h"
#include "sources/capture.h"
#include "sources/decode.h"
#include "sources/playlist/playlist_manager.h"
#include "sources/source_answers.h"
#include "tests/audio/decoders/decoder_test_support.h"
#include "tests/sources/playlist/playlist_fixtures.h"
#include "tests/support/temp_files.h"

namespace decodeTest {

using decoderTest::q;
using decoderTest::run;
using decoderTest::sh;

// An encoder of 44100 Hz stereo at the hub on a thread of its own: take sees every
// block before it is consumed, so what it does happens before the decode thread's next
// block.
class hubEncoder {
public:
    using taker = std::function<void(const int16_t *samples, uint32_t bytes)>;
    explicit hubEncoder(taker take) : m_take(std::move(take)) {
        gDecodedDataHub->registerEncoder(id(), 44100, 2);
        m_thread = std::thread([this] { loop(); });
    }
    ~hubEncoder() {
        m_quit = true;
        m_thread.join();
        gDecodedDataHub->unregisterEncoder(id());
    }

private:
    encoderBase *id() { return reinterpret_cast<encoderBase *>(this); }
    void loop() {
        while (!m_quit) {
            const uint32_t n = gDecodedDataHub->waitForEncoderData(id(), 20);
            if (n == 0) {
                if (getStopFlag()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            m_take(gDecodedDataHub->encoderDataPtr(id()), n);
            gDecodedDataHub->encoderDataConsumed(id(), n);
        }
    }
    taker m_take;
    std::atomic<bool> m_quit{false};
    std::thread m_thread;
};

// Records every block the hub hands to one encoder of 44100 Hz stereo. onBlock sees the
// record before the block is consumed.
class recordingEncoder {
public:
    std::function<void(const std::string &pcm)> onBlock;

    std::string pcm() {
        std::lock_guard<std::mutex> l(m_lock);
        return m_pcm;
    }
    std::vector<size_t> blocks() {
        std::lock_guard<std::mutex> l(m_lock);
        return m_blocks;
    }

private:
    void take(const int16_t *samples, uint32_t n) {
        std::string copy;
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_pcm.append(reinterpret_cast<const char *>(samples), n);
            m_blocks.push_back(n);
            copy = m_pcm;
        }
        if (onBlock) onBlock(copy);
    }
    std::mutex m_lock;
    std::string m_pcm;
    std::vector<size_t> m_blocks;
    hubEncoder m_encoder{[this](const int16_t *samples, uint32_t n) { take(samples, n); }};
};

class DecodeRun : public ::testing::Test {
protected:
    void SetUp() override {
        setStopFlag(false);
        gNextSongRequest = 0;
        gCaptureActive = false;
        std::map<std::string, std::string> o = {{"shuffle", "0"}, {"xfade", "0"}, {"replaygainrunahead", "0"}};
        for (const auto &extra : options()) o[extra.first] = extra.second;
        playlistTest::setOptions(o);
        installSourceAnswers();
        createInputRings();
        gDecodedDataHub = new decodedDataHub;
        gDecodedDataHub->setCrossfade(gConfig.xfade() != 0);
        gDspRegistry = new dspRegistry;
        gDspRegistry->createDsps();
        gDecodeTimings = decodeTimings{};
        gDecodeTimings.emptyPlaylistWaitMs = 100;
        gDecodeTimings.failureBackoffMs = 300;
    }
    void TearDown() override {
        setStopFlag(true);
        m_thread.reset();
        delete gPlaylistManager;
        gPlaylistManager = nullptr;
        delete gDspRegistry;
        gDspRegistry = nullptr;
        delete gDecodedDataHub;
        gDecodedDataHub = nullptr;
        deleteInputRings();
        gConfig.resetOptions();
        gDecodeTimings = decodeTimings{};
        gCaptureActive = false;
        setStopFlag(false);
    }
    // Options beside the defaults of these tests (no shuffle, no crossfade, no
    // replay-gain run-ahead); read before the hub is made.
    virtual std::map<std::string, std::string> options() { return {}; }

    // Makes the main playlist of those lines and gives the head start.
    void playlist(const std::vector<std::string> &lines) {
        std::string text;
        for (const auto &l : lines) text += l + "\n";
        testSupport::writeFile(m_dir / "main.lst", text);
        gPlaylistManager = new playlistManager;
        gPlaylistManager->init(m_dir / "main.lst", m_dir / "drop", m_dir / "archive");
        gPlaylistManager->setHeadStart();
    }
    void startThread() {
        m_thread.reset(new decodeThread);
        m_thread->start();
    }
    void joinThread() {
        m_thread->join();
        m_thread.reset();
    }

    // A 44100 Hz stereo sine file of that many seconds, made by sox, and its PCM.
    std::string wav(const std::string &name, double seconds, int freq) {
        const std::string path = m_dir / name;
        EXPECT_TRUE(sh("sox -n -r 44100 -c 2 -b 16 " + q(path) + " synth " + std::to_string(seconds) + " sine " +
                       std::to_string(freq) + " vol 0.5"));
        return path;
    }
    static std::string toolPcm(const std::string &command) {
        bool ok = false;
        std::string out = run(command + " 2>/dev/null", &ok);
        EXPECT_TRUE(ok) << command;
        return out;
    }

    testSupport::TempDir m_dir;
    std::unique_ptr<decodeThread> m_thread;
};

// Polls done every 2 ms for at most ms milliseconds; its last answer.
inline bool waitFor(const std::function<bool()> &done, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Stops the run once at least that much PCM has arrived.
inline void stopAfter(recordingEncoder &rec, size_t bytes) {
    rec.onBlock = [bytes](const std::string &pcm) {
        if (pcm.size() >= bytes) setStopFlag(true);
    };
}

}  // namespace decodeTest
