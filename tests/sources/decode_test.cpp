// The decode thread's cycle and playlist step: a playlist of files made by sox, flac
// and oggenc played through the hub into a recording stand-in encoder must give exactly
// the PCM the tools decode; next song, stop, unplayable entries, an empty playlist and
// truncated FLAC files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sys/stat.h>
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
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

using decoderTest::q;
using decoderTest::run;
using decoderTest::sh;
using testSupport::logCapture;

// Takes every block the hub hands to one encoder of 44100 Hz stereo. onBlock sees the
// record before the block is consumed, so what it does happens before the decode
// thread's next block.
class recordingEncoder {
public:
    recordingEncoder() {
        gDecodedDataHub->registerEncoder(id(), 44100, 2);
        m_thread = std::thread([this] { loop(); });
    }
    ~recordingEncoder() {
        m_quit = true;
        m_thread.join();
        gDecodedDataHub->unregisterEncoder(id());
    }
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
    encoderBase *id() { return reinterpret_cast<encoderBase *>(this); }
    void loop() {
        while (!m_quit) {
            const uint32_t n = gDecodedDataHub->waitForEncoderData(id(), 20);
            if (n == 0) {
                if (getStopFlag()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            const char *p = reinterpret_cast<const char *>(gDecodedDataHub->encoderDataPtr(id()));
            std::string copy;
            {
                std::lock_guard<std::mutex> l(m_lock);
                m_pcm.append(p, n);
                m_blocks.push_back(n);
                copy = m_pcm;
            }
            if (onBlock) onBlock(copy);
            gDecodedDataHub->encoderDataConsumed(id(), n);
        }
    }
    std::mutex m_lock;
    std::string m_pcm;
    std::vector<size_t> m_blocks;
    std::atomic<bool> m_quit{false};
    std::thread m_thread;
};

class Decode : public ::testing::Test {
protected:
    void SetUp() override {
        setStopFlag(false);
        gNextSongRequest = 0;
        gCaptureActive = false;
        playlistTest::setOptions({{"shuffle", "0"}, {"xfade", "0"}, {"replaygainrunahead", "0"}});
        installSourceAnswers();
        createInputRings();
        gDecodedDataHub = new decodedDataHub;
        gDecodedDataHub->setCrossfade(false);
        gDspRegistry = new dspRegistry;
        gDspRegistry->createDsps();
        gDecodeTimings = decodeTimings{};
        gDecodeTimings.emptyPlaylistWaitMs = 100;
        gDecodeTimings.emptyPlaylistSliceMs = 10;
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

// Stops the run once at least that much PCM has arrived.
void stopAfter(recordingEncoder &rec, size_t bytes) {
    rec.onBlock = [bytes](const std::string &pcm) {
        if (pcm.size() >= bytes) setStopFlag(true);
    };
}

TEST_F(Decode, PlaylistOfWavFlacAndOggGivesTheToolsPcm) {
    const std::string a = wav("a.wav", 0.7, 440);
    const std::string b = m_dir / "b.flac";
    ASSERT_TRUE(sh("flac -s -f -o " + q(b) + " " + q(wav("b-src.wav", 0.5, 660))));
    const std::string c = m_dir / "c.ogg";
    ASSERT_TRUE(sh("oggenc -Q -o " + q(c) + " " + q(wav("c-src.wav", 0.6, 880))));
    const std::string expected = toolPcm("sox " + q(a) + " -t raw -") +
                                 toolPcm("flac -s -d -c --force-raw-format --endian=little --sign=signed " + q(b)) +
                                 toolPcm("oggdec -Q -R -o - " + q(c));
    playlist({a, b, c});
    recordingEncoder rec;
    stopAfter(rec, expected.size());
    logCapture log;
    const int fds = decoderTest::openDescriptors();
    startThread();
    joinThread();
    const std::string got = rec.pcm();
    ASSERT_GE(got.size(), expected.size());
    EXPECT_TRUE(got.compare(0, expected.size(), expected) == 0) << "the played PCM differs from the tools'";
    EXPECT_EQ(decoderTest::openDescriptors(), fds);
    EXPECT_TRUE(log.has("I:[DECODE] Giving replay gain calculator a head start"));
    EXPECT_TRUE(log.has("I:[DECODE] Begin decoding"));
    EXPECT_TRUE(log.has("I:[DECODE] Next file is " + a));
    EXPECT_TRUE(log.has("I:[DECODE] a.wav::123480::0.7"));
    EXPECT_TRUE(log.has("I:[DECODE] Exiting decoder thread"));
}

TEST_F(Decode, NextSongDropsTheRestOfTheFile) {
    const std::string a = wav("a.wav", 1.0, 440);
    const std::string b = wav("b.wav", 0.3, 660);
    const std::string pcmA = toolPcm("sox " + q(a) + " -t raw -");
    const std::string pcmB = toolPcm("sox " + q(b) + " -t raw -");
    playlist({a, b});
    recordingEncoder rec;
    size_t firstBlock = 0;
    rec.onBlock = [&](const std::string &pcm) {
        if (firstBlock == 0) {
            firstBlock = pcm.size();
            gNextSongRequest = 1;  // before the block is consumed: no more of a plays
        }
        if (pcm.size() >= firstBlock + pcmB.size()) setStopFlag(true);
    };
    startThread();
    joinThread();
    const std::string got = rec.pcm();
    ASSERT_GT(firstBlock, 0u);
    ASSERT_LT(firstBlock, pcmA.size());
    ASSERT_GE(got.size(), firstBlock + pcmB.size());
    EXPECT_EQ(got.substr(0, firstBlock), pcmA.substr(0, firstBlock));
    EXPECT_TRUE(got.compare(firstBlock, pcmB.size(), pcmB) == 0) << "b must follow the first block of a";
    EXPECT_EQ(gNextSongRequest.load(), 0);
}

TEST_F(Decode, StopMidFileReleasesTheFileAndEnds) {
    const std::string a = wav("a.wav", 2.0, 440);
    const std::string f = m_dir / "f.flac";
    ASSERT_TRUE(sh("flac -s -f -o " + q(f) + " " + q(wav("f-src.wav", 2.0, 550))));
    for (const std::string &path : {a, f}) {
        SCOPED_TRACE(path);
        playlist({path});
        const int fds = decoderTest::openDescriptors();
        {
            recordingEncoder rec;
            rec.onBlock = [](const std::string &) { setStopFlag(true); };
            logCapture log;
            startThread();
            joinThread();
            EXPECT_TRUE(log.has("I:[DECODE] Exiting decoder thread"));
            EXPECT_LT(rec.pcm().size(), size_t(100000));
        }
        EXPECT_EQ(decoderTest::openDescriptors(), fds);
        delete gPlaylistManager;
        gPlaylistManager = nullptr;
        setStopFlag(false);
    }
}

TEST_F(Decode, UnplayableEntriesInARow) {
    const std::string good = wav("good.wav", 0.2, 440);
    const std::string pcm = toolPcm("sox " + q(good) + " -t raw -");
    testSupport::writeFile(m_dir / "text.xyz", "no decoder for this");
    testSupport::writeFile(m_dir / "junk.ogg", std::string(5000, 'x'));
    ASSERT_EQ(mkdir((m_dir / "dir.wav").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo((m_dir / "fifo.wav").c_str(), 0600), 0);
    struct row {
        int bad;
        bool bailsOut;
    } rows[] = {{99, false}, {100, true}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.bad);
        std::vector<std::string> lines;
        for (int i = 0; i < r.bad; ++i) {
            // entries that are no regular file, files without a decoder and files the
            // decoder refuses
            const char *names[] = {"dir.wav", "fifo.wav", "text.xyz", "junk.ogg"};
            lines.push_back(m_dir / names[i % 4]);
        }
        lines.push_back(good);
        playlist(lines);
        const int fds = decoderTest::openDescriptors();
        logCapture log;
        {
            recordingEncoder rec;
            stopAfter(rec, pcm.size());
            startThread();
            joinThread();
            // The good file plays either way; after the bail-out only once the rest is over.
            ASSERT_GE(rec.pcm().size(), pcm.size());
            EXPECT_EQ(rec.pcm().substr(0, pcm.size()), pcm);
        }
        EXPECT_EQ(decoderTest::openDescriptors(), fds);
        const auto &lines2 = log.lines();
        const bool bailed = std::find(lines2.begin(), lines2.end(),
                                      "E:[DECODE] Too many consecutive file errors, bailing out.") != lines2.end();
        EXPECT_EQ(bailed, r.bailsOut);
        EXPECT_TRUE(std::find(lines2.begin(), lines2.end(),
                              "E:[DECODE] Error opening " + m_dir / "fifo.wav" + ", skipped") != lines2.end());
        EXPECT_TRUE(std::find(lines2.begin(), lines2.end(),
                              "E:[DECODE] Error. No decoder for " + m_dir / "text.xyz" + ", skipped") != lines2.end());
        delete gPlaylistManager;
        gPlaylistManager = nullptr;
        setStopFlag(false);
    }
}

TEST_F(Decode, TruncatedFlacFilesAreClosedOnceAndSkipped) {
    const std::string whole = m_dir / "whole.flac";
    ASSERT_TRUE(sh("flac -s -f -o " + q(whole) + " " + q(wav("w.wav", 1.0, 440))));
    const std::string bytes = testSupport::readFile(whole);
    const std::string headerOnly = m_dir / "header.flac";
    testSupport::writeFile(headerOnly, bytes.substr(0, 20));
    const std::string cut = m_dir / "cut.flac";
    testSupport::writeFile(cut, bytes.substr(0, bytes.size() / 2));
    const std::string good = m_dir / "good.flac";
    ASSERT_TRUE(sh("flac -s -f -o " + q(good) + " " + q(wav("g.wav", 0.3, 660))));
    const std::string pcm = toolPcm("flac -s -d -c --force-raw-format --endian=little --sign=signed " + q(good));
    playlist({headerOnly, cut, good});
    const int fds = decoderTest::openDescriptors();
    {
        recordingEncoder rec;
        rec.onBlock = [&](const std::string &got) {
            if (got.size() >= pcm.size() && got.find(pcm) != std::string::npos) setStopFlag(true);
        };
        startThread();
        joinThread();
        EXPECT_NE(rec.pcm().find(pcm), std::string::npos) << "the good file must follow the truncated ones";
    }
    EXPECT_EQ(decoderTest::openDescriptors(), fds);
}

TEST_F(Decode, EmptyPlaylistWarnsAndTheStopFlagEndsTheWait) {
    playlist({});
    logCapture log;
    startThread();
    EXPECT_TRUE(log.waitFor("W:[DECODE] Playlist is empty", 5000));
    setStopFlag(true);
    joinThread();
    EXPECT_TRUE(log.has("E:[DECODE] Playlist has run dry"));
    EXPECT_TRUE(log.has("I:[DECODE] Exiting decoder thread"));
}

TEST_F(Decode, EmptyPlaylistWaitEndsWhenALiveInputTakesTheAir) {
    gDecodeTimings.emptyPlaylistWaitMs = 60000;
    playlist({});
    logCapture log;
    startThread();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gCaptureActive = true;
    // While the live input is on air the playlist step returns at once; the cycle
    // rests between looks instead of spinning. Give it time to leave the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The whole process's CPU time: the other threads here sleep.
    timespec before{}, after{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
    const int64_t cpuNs = (after.tv_sec - before.tv_sec) * 1000000000LL + (after.tv_nsec - before.tv_nsec);
    EXPECT_LT(cpuNs, 100000000LL) << "the cycle spins while a live input is on air";
    setStopFlag(true);
    joinThread();
    EXPECT_FALSE(log.has("W:[DECODE] Playlist is empty"));
}

TEST_F(Decode, WithoutEncodersTheFileTakesItsPlayingTime) {
    const std::string a = wav("a.wav", 0.5, 440);
    playlist({a});
    logCapture log;
    startThread();
    EXPECT_TRUE(log.waitFor("I:[DECODE] Next file is " + a, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    setStopFlag(true);
    joinThread();
    int opens = 0;
    for (const auto &l : log.lines())
        if (l == "I:[DECODE] Next file is " + a) ++opens;
    EXPECT_EQ(opens, 1) << "with no encoder the playlist must not race through its files";
}

}  // namespace
