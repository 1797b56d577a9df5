// The decode thread's live steps in a whole run: a DJ (the DJ manager's calls, a
// lame-made MP3 in the DJ ring), a relayed stream from the loopback stream source and
// the sound card through a seam device interrupt a playlist file, which then goes on
// where it stopped; titles reach a recording sink; the DJ transition gate holds a
// second DJ until the first is drained; failing live inputs neither spin nor flood the
// log; the crossfade rule between files.
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/decoded_data_hub.h"
#include "audio/input_rings.h"
#include "config/config.h"
#include "foundation/threading.h"
#include "metadata/metadata_item.h"
#include "metadata/source_id.h"
#include "outputs/broadcaster.h"
#include "outputs/source_and_endpoint_manager.h"
#include "sources/capture.h"
#include "sources/decode.h"
#include "sources/dj/dj_manager.h"
#include "sources/dj/dj_protocol.h"
#include "sources/relay/source_relay.h"
#include "tests/sources/capture_test_support.h"
#include "tests/sources/decode_test_support.h"
#include "tests/sources/relay/relay_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

using decodeTest::q;
using decodeTest::recordingEncoder;
using decodeTest::sh;
using decodeTest::waitFor;
using testSupport::logCapture;

// The wall clock of due times: 100 s further on every title, so that a title's due time
// modulo 100 is the crossfade seconds it was handed out with.
std::atomic<time_t> sClock{2000000000};
time_t steppingClock() { return sClock += 100; }

// The rest of a run (the file after the live part) under a sanitizer build on a loaded
// machine: only a bound for a hang, the wait ends as soon as the run stops.
constexpr int kRunEndMs = 20000;

int count(const std::vector<std::string> &lines, const std::string &line) {
    int n = 0;
    for (const auto &l : lines) n += l == line;
    return n;
}

// Names the source of every recorded block: each block must go on with one of the
// given PCM streams exactly where that stream's earlier blocks ended. One letter per
// run of blocks ("faf": the file, the live input, the file again), '?' for a block that
// goes on with none; played gets the bytes taken from each stream.
std::string runsOf(const std::string &pcm, const std::vector<size_t> &blocks,
                   const std::map<char, const std::string *> &streams, std::map<char, size_t> *played = nullptr) {
    std::map<char, size_t> at;
    std::string runs;
    size_t offset = 0;
    for (size_t n : blocks) {
        char which = '?';
        for (const auto &s : streams)
            if (s.second->compare(at[s.first], n, pcm, offset, n) == 0 && at[s.first] + n <= s.second->size()) {
                which = s.first;
                at[s.first] += n;
                break;
            }
        if (runs.empty() || runs.back() != which) runs += which;
        offset += n;
    }
    if (played) *played = at;
    return runs;
}

class DecodeLive : public decodeTest::DecodeRun {
protected:
    std::map<std::string, std::string> options() override {
        return {{"outprotocol_0", "2"}, {"encoder_0", "mp3"}, {"bitrate_0", "128000"}};
    }
    void SetUp() override {
        DecodeRun::SetUp();
        gBroadcastStallManager = new broadcastStallManager;
        sourceAndEndpointManager::setEndpointFactoryForTesting(&m_factory);
        sourceAndEndpointManager::setClockForTesting(steppingClock);
        sourceAndEndpointManager::startup();
        gDjManager = &m_dj;
        setCaptureDeviceForTesting(&m_device);
        gCapturePollMs = 20;
        gCapture = &m_capture;
    }
    void TearDown() override {
        setStopFlag(true);
        m_thread.reset();
        m_capture.stop();
        gCapture = nullptr;
        gSourceRelay.stop();
        sourceRelay::setTimingsForTesting(15000, 1000);
        sourceAndEndpointManager::shutdown();
        m_factory.m_broadcaster.reset();
        for (const sourceID &s : {sourceID::playlist(), sourceID::dj("dj"), sourceID::dj("a"), sourceID::dj("b"),
                                  sourceID::capture(), sourceID::relay()})
            sourceAndEndpointManager::forgetSource(s);
        sourceAndEndpointManager::setEndpointFactoryForTesting(nullptr);
        sourceAndEndpointManager::setClockForTesting(nullptr);
        gDjManager = nullptr;
        delete gBroadcastStallManager;
        gBroadcastStallManager = nullptr;
        setCaptureDeviceForTesting(nullptr);
        gCapturePollMs = 100;
        gDjSetupDeadlineMs = kDjSetupDeadlineMs;
        DecodeRun::TearDown();
    }

    void addDj(const std::string &login, int priority = 1) {
        m_dj.addDJ(login, "pw", priority);
        m_dj.enableDJ(login, false);
    }
    // What a DJ connection does after its login and headers: asks for permission, and
    // once granted puts its stream into the DJ ring and reports its type. The answer.
    // The decode thread closes the DJ gate for a moment in every cycle: while no DJ is on
    // air, a "not yet" is asked again for up to 2 s, as a connection does.
    int djStarts(const std::string &login, const std::string &bytes, const std::string &type = "mpeg") {
        uint8_t archive = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        int r;
        while ((r = m_dj.requestRunPermission(login, "pw", "127.0.0.1", 5000, archive)) == djManager::kNotYet &&
               !djOnAir() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (r != djManager::kGranted) return r;
        EXPECT_EQ(gDjStreamBuffer->write(bytes.data(), uint32_t(bytes.size())), bytes.size());
        EXPECT_EQ(m_dj.requestContinuePermission(login, "pw", type), djManager::kGranted);
        return r;
    }
    bool djOnAir() {
        DJInfo dj;
        std::string type, address;
        unsigned port = 0;
        return m_dj.getActiveDJ(dj, type, address, port);
    }
    std::string mp3(const std::string &name, double seconds, int freq) {
        const std::string path = m_dir / name;
        EXPECT_TRUE(sh("sox -D -n -r 44100 -c 2 -b 16 " + q(path + ".wav") + " synth " + std::to_string(seconds) +
                       " sine " + std::to_string(freq) + " vol 0.5 && lame --quiet -b 128 " + q(path + ".wav") + " " +
                       q(path)));
        return path;
    }
    static std::string mp3Pcm(const std::string &path) { return toolPcm("mpg123 -q -s " + q(path)); }

    // The titles handed out so far: file name and crossfade seconds (due time mod 100).
    std::vector<std::pair<std::string, int>> titles() {
        metadataItem item;
        while (m_factory.recorder->next(item, 0))
            m_titles.push_back({item.m_fileName.hideAsString(), int(item.m_dueTime % 100)});
        return m_titles;
    }
    std::vector<std::string> titleNames() {
        std::vector<std::string> names;
        for (const auto &t : titles()) names.push_back(t.first);
        return names;
    }

    djManager m_dj;
    relayTest::recorderFactory m_factory;
    captureTest::pipeDevice m_device;
    capture m_capture;
    std::vector<std::pair<std::string, int>> m_titles;
};

// A playlist file of 3 s interrupted after its first block by a live input whose PCM is
// live; afterwards the file goes on. got must be the file's first block, the live PCM,
// then the rest of the file.
void expectInterrupted(const std::string &got, const std::string &file, size_t firstBlock, const std::string &live) {
    ASSERT_GT(firstBlock, 0u);
    ASSERT_LT(firstBlock, file.size());
    ASSERT_EQ(got.size(), file.size() + live.size());
    EXPECT_TRUE(got.compare(0, firstBlock, file, 0, firstBlock) == 0) << "the file's first part differs";
    EXPECT_TRUE(got.compare(firstBlock, live.size(), live) == 0) << "the live part differs from mpg123's PCM";
    EXPECT_TRUE(got.compare(firstBlock + live.size(), std::string::npos, file, firstBlock, std::string::npos) == 0)
        << "the file does not go on where it stopped";
}

TEST_F(DecodeLive, DjInterruptsAFileWhichThenGoesOnWithItsTitleAgain) {
    const std::string a = wav("a.wav", 3.0, 440);
    const std::string file = toolPcm("sox " + q(a) + " -t raw -");
    const std::string show = mp3("show.mp3", 1.0, 660);
    const std::string live = mp3Pcm(show);
    const std::string stream = testSupport::readFile(show);
    ASSERT_GT(live.size(), 100000u);
    addDj("dj");
    // The DJ's title, as a title update stores it before the DJ is on air.
    sourceAndEndpointManager::setSourceMetadata(metadataItem("DJ show", metadata(), 0), sourceID::dj("dj"), false);
    playlist({a});
    recordingEncoder rec;
    std::atomic<size_t> firstBlock{0};
    rec.onBlock = [&](const std::string &pcm) {
        if (firstBlock == 0) {
            // Published only once the stream is in the ring: the test thread takes an
            // empty ring after it as the decoder having read everything.
            const size_t first = pcm.size();
            EXPECT_EQ(djStarts("dj", stream), djManager::kGranted);
            firstBlock = first;
        }
        if (pcm.size() >= file.size() + live.size()) setStopFlag(true);
    };
    logCapture log;
    startThread();
    // The DJ leaves once the decoder has read the whole stream.
    ASSERT_TRUE(waitFor([&] { return firstBlock != 0 && gDjStreamBuffer->lockedFill() == 0; }, 5000));
    m_dj.djDone("dj");
    ASSERT_TRUE(waitFor([] { return getStopFlag(); }, kRunEndMs));
    joinThread();
    expectInterrupted(rec.pcm(), file, firstBlock, live);
    EXPECT_EQ(titleNames(), (std::vector<std::string>{a, "DJ show", a}));
    EXPECT_TRUE(log.has("I:[BROADCASTSTALLMANAGER] timed content set to TRUE"));
    EXPECT_TRUE(log.has("I:[BROADCASTSTALLMANAGER] timed content set to FALSE"));
    // The gate is open again: a DJ can go on air.
    addDj("b");
    uint8_t archive = 0;
    EXPECT_EQ(m_dj.requestRunPermission("b", "pw", "127.0.0.1", 1, archive), djManager::kGranted);
}

TEST_F(DecodeLive, RelayInterruptsAFileWhichThenGoesOnWithItsTitleAgain) {
    const std::string a = wav("a.wav", 3.0, 440);
    const std::string file = toolPcm("sox " + q(a) + " -t raw -");
    const std::string remote = mp3("remote.mp3", 1.0, 550);
    const std::string live = mp3Pcm(remote);
    relayTest::sourceServer server(
        R"({"connections": [{"headers": [["content-type", "audio/mpeg"], ["icy-metaint", "8192"]], "icy": {"file": )" +
        relayTest::jsonText(remote) + R"(, "metaint": 8192, "blocks": [{"text": "StreamTitle='Relayed';"}]}, "end": "hold"}]})");
    ASSERT_GT(server.port(), 0);
    sourceRelay::setTimingsForTesting(relayTest::kWaitMs, relayTest::kPauseMs);
    gSourceRelay.start();
    playlist({a});
    recordingEncoder rec;
    std::atomic<size_t> firstBlock{0};
    rec.onBlock = [&](const std::string &pcm) {
        if (firstBlock == 0) {
            // The relay connects and becomes active while the playlist plays.
            gSourceRelay.enableRelayEvent(server.url(), 1);
            EXPECT_TRUE(waitFor([] { return gSourceRelay.isRelayActive(); }, 5000));
            firstBlock = pcm.size();
        }
        if (pcm.size() >= file.size() + live.size()) setStopFlag(true);
    };
    startThread();
    ASSERT_TRUE(waitFor([&] { return firstBlock != 0 && rec.pcm().size() >= firstBlock + live.size(); }, 5000));
    gSourceRelay.disableRelayEvent(server.url(), 1);
    ASSERT_TRUE(waitFor([] { return getStopFlag(); }, kRunEndMs));
    joinThread();
    expectInterrupted(rec.pcm(), file, firstBlock, live);
    const auto names = titleNames();
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], a);
    EXPECT_NE(names[1].find("Relayed"), std::string::npos) << names[1];
    EXPECT_EQ(names[2], a);
}

TEST_F(DecodeLive, CaptureTakesTheAirFromADjAtTheNextBlock) {
    const std::string show = mp3("show.mp3", 2.0, 660);
    const std::string dj = mp3Pcm(show);
    std::string card(44100 * 4 / 2, '\0');  // half a second of the seam device
    for (size_t i = 0; i < card.size(); ++i) card[i] = char((i * 7 + i / 509) & 0xff);
    addDj("dj");
    playlist({});
    gDecodeTimings.emptyPlaylistWaitMs = 60000;
    recordingEncoder rec;
    std::atomic<size_t> atCapture{0};
    rec.onBlock = [&](const std::string &pcm) {
        if (atCapture == 0 && pcm.size() > 20000) {
            EXPECT_TRUE(m_capture.start("/dev/dsp", "", 44100, 2));
            m_device.feed(card);
            atCapture = pcm.size();
        }
    };
    startThread();
    ASSERT_EQ(djStarts("dj", testSupport::readFile(show)), djManager::kGranted);
    size_t at = std::string::npos;
    ASSERT_TRUE(waitFor(
        [&] {
            const std::string got = rec.pcm();
            at = got.find(card.substr(0, 4096));
            return at != std::string::npos && got.size() >= at + card.size();
        },
        5000));
    const std::string got = rec.pcm();
    // The DJ's part, its drain included, is the start of its PCM; then the card's bytes.
    ASSERT_GE(at, size_t(atCapture));
    EXPECT_LT(at, dj.size());
    EXPECT_TRUE(got.compare(0, at, dj, 0, at) == 0) << "the DJ's part differs from mpg123's PCM";
    EXPECT_TRUE(got.compare(at, card.size(), card) == 0) << "the device's bytes did not arrive as they are";
    EXPECT_EQ(titleNames(), (std::vector<std::string>{"Live"}));
    m_capture.stop();
    m_dj.djDone("dj");
}

// What a live input gave before its data paused reaches the encoders while it stays on
// air, though it is less than a hand-off: 50 ms from the sound card, then nothing.
TEST_F(DecodeLive, WhatALiveInputGaveBeforeAPauseIsHandedOver) {
    playlist({});
    gDecodeTimings.emptyPlaylistWaitMs = 60000;
    std::string card(44100 * 4 / 20, '\0');
    for (size_t i = 0; i < card.size(); ++i) card[i] = char((i * 5 + i / 311) & 0xff);
    recordingEncoder rec;
    startThread();
    ASSERT_TRUE(m_capture.start("/dev/dsp", "", 44100, 2));
    m_device.feed(card);
    EXPECT_TRUE(waitFor([&] { return rec.pcm().size() >= card.size(); }, 3000)) << "held back: " << rec.pcm().size();
    EXPECT_TRUE(rec.pcm() == card);
    EXPECT_EQ(sourceAndEndpointManager::currentSource().type(), sourceID::typeCapture);
    m_capture.stop();
}

TEST_F(DecodeLive, ASecondDjWaitsUntilTheFirstIsDrained) {
    const std::string a = wav("a.wav", 3.0, 440);
    const std::string file = toolPcm("sox " + q(a) + " -t raw -");
    const std::string showA = mp3("a.mp3", 2.0, 660), showB = mp3("b.mp3", 0.5, 880);
    const std::string pcmA = mp3Pcm(showA), pcmB = mp3Pcm(showB);
    const std::map<char, const std::string *> streams = {{'f', &file}, {'a', &pcmA}, {'b', &pcmB}};
    addDj("a");
    addDj("b");
    playlist({a});
    recordingEncoder rec;
    std::atomic<int> blocks{0}, duringDrain{-1};
    rec.onBlock = [&](const std::string &pcm) {
        if (++blocks == 1) {
            EXPECT_EQ(djStarts("a", testSupport::readFile(showA)), djManager::kGranted);
        } else if (blocks == 2) {
            // A leaves mid-stream. The decode thread is still inside its DJ step, so B
            // must wait, although no DJ is on air.
            m_dj.djDone("a");
            uint8_t archive = 0;
            duringDrain = m_dj.requestRunPermission("b", "pw", "127.0.0.1", 1, archive);
        }
        std::map<char, size_t> played;
        if (runsOf(pcm, rec.blocks(), streams, &played) == "fafbf" && played['f'] == file.size()) setStopFlag(true);
    };
    startThread();
    ASSERT_TRUE(waitFor([&] { return duringDrain != -1; }, 5000));
    EXPECT_EQ(duringDrain.load(), djManager::kNotYet);
    // B asks again, as its connection does, until the gate opens.
    ASSERT_TRUE(waitFor([&] { return djStarts("b", testSupport::readFile(showB)) == djManager::kGranted; }, 5000));
    ASSERT_TRUE(waitFor([&] { return rec.pcm().find(pcmB) != std::string::npos; }, 5000));
    m_dj.djDone("b");
    ASSERT_TRUE(waitFor([] { return getStopFlag(); }, kRunEndMs));
    joinThread();
    // The file, A's part (a start of its PCM, its drain included), the file while B waits
    // for the gate, all of B, the rest of the file.
    std::map<char, size_t> played;
    EXPECT_EQ(runsOf(rec.pcm(), rec.blocks(), streams, &played), "fafbf");
    EXPECT_GT(played['a'], rec.blocks().at(1)) << "A was not drained";
    EXPECT_LT(played['a'], pcmA.size());
    EXPECT_EQ(played['b'], pcmB.size());
}

TEST_F(DecodeLive, NextSongAskedDuringADjDropsTheInterruptedFile) {
    const std::string a = wav("a.wav", 3.0, 440), b = wav("b.wav", 0.3, 880);
    const std::string fileA = toolPcm("sox " + q(a) + " -t raw -"), fileB = toolPcm("sox " + q(b) + " -t raw -");
    const std::string show = mp3("show.mp3", 0.5, 660);
    const std::string live = mp3Pcm(show);
    const std::map<char, const std::string *> streams = {{'a', &fileA}, {'d', &live}, {'b', &fileB}};
    addDj("dj");
    playlist({a, b});
    recordingEncoder rec;
    std::atomic<int> blocks{0};
    rec.onBlock = [&](const std::string &pcm) {
        if (++blocks == 1) {
            EXPECT_EQ(djStarts("dj", testSupport::readFile(show)), djManager::kGranted);
        }
        std::map<char, size_t> played;
        if (runsOf(pcm, rec.blocks(), streams, &played) == "adb" && played['b'] == fileB.size()) setStopFlag(true);
    };
    startThread();
    ASSERT_TRUE(waitFor([&] { return rec.pcm().find(live) != std::string::npos; }, 5000));
    gNextSongRequest = 1;  // while the DJ is on air: acted on when the playlist is back
    m_dj.djDone("dj");
    ASSERT_TRUE(waitFor([] { return getStopFlag(); }, kRunEndMs));
    joinThread();
    std::map<char, size_t> played;
    EXPECT_EQ(runsOf(rec.pcm(), rec.blocks(), streams, &played), "adb");
    EXPECT_EQ(played['a'], rec.blocks().at(0)) << "more of the interrupted file was played";
    EXPECT_EQ(played['d'], live.size());
    EXPECT_EQ(gNextSongRequest.load(), 0);
    // The DJ had no title of its own, so the playlist's was never replaced.
    EXPECT_EQ(titleNames(), (std::vector<std::string>{a, b}));
}

TEST_F(DecodeLive, CrossfadeRuleBetweenFiles) {
    struct row {
        const char *xfade, *threshold;
        std::vector<double> seconds;
        std::vector<int> fade;  // crossfade seconds each file's title went out with
    } rows[] = {
        {"2", "1", {1.5, 1.5, 1.5}, {0, 2, 2}},  // the first file of a run is never faded into
        {"2", "1", {1.5, 0.5, 1.5}, {0, 0, 0}},  // a file shorter than the threshold: neither into nor out of
        {"2", "1.5", {1.5, 1.5, 1.5}, {0, 2, 2}},  // the threshold itself is long enough
        {"0", "1", {1.5, 1.5, 1.5}, {0, 0, 0}},  // crossfading off
        {"2", "0", {1.5, 1.5, 1.5}, {2, 2, 2}},  // threshold 0: the first file too
    };
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(std::string("xfade ") + r.xfade + " threshold " + r.threshold + " row " + std::to_string(n));
        playlistTest::setOptions({{"shuffle", "0"}, {"replaygainrunahead", "0"}, {"xfade", r.xfade},
                                  {"xfadethreshold", r.threshold}});
        gDecodedDataHub->setCrossfade(std::string(r.xfade) != "0");
        std::vector<std::string> files;
        for (size_t i = 0; i < r.seconds.size(); ++i) {
            std::string name = std::to_string(n);
            name += '-';
            name += std::to_string(i);
            name += ".wav";
            files.push_back(wav(name, r.seconds[i], 440 + 110 * int(i)));
        }
        ++n;
        delete gPlaylistManager;
        playlist(files);
        titles();
        m_titles.clear();
        {
            recordingEncoder rec;
            startThread();
            EXPECT_TRUE(waitFor([&] { return titles().size() >= files.size(); }, 5000));
            setStopFlag(true);
            joinThread();
        }
        setStopFlag(false);
        const auto got = titles();
        ASSERT_GE(got.size(), files.size());
        for (size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(got[i].first, files[i]);
            EXPECT_EQ(got[i].second, r.fade[i]) << "file " << i;
        }
    }
}

TEST_F(DecodeLive, WithAnEmptyPlaylistADjGrantedMeanwhileIsHeard) {
    gDecodeTimings.emptyPlaylistWaitMs = 60000;
    const std::string show = mp3("show.mp3", 0.5, 660);
    const std::string live = mp3Pcm(show);
    addDj("dj");
    playlist({});
    recordingEncoder rec;
    logCapture log;
    startThread();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the playlist step waits for an entry
    ASSERT_EQ(djStarts("dj", testSupport::readFile(show)), djManager::kGranted);
    ASSERT_TRUE(waitFor([&] { return rec.pcm().size() >= live.size(); }, 5000));
    // The wait for an entry ended when the DJ took the air (the stop below may log the
    // warning, as a stop during that wait does).
    EXPECT_FALSE(log.has("W:[DECODE] Playlist is empty"));
    m_dj.djDone("dj");
    setStopFlag(true);
    joinThread();
    EXPECT_TRUE(rec.pcm() == live);
}

TEST_F(DecodeLive, DuringTheRestAfterAHundredBadEntriesADjIsHeard) {
    gDecodeTimings.failureBackoffMs = 1500;
    const std::string good = wav("good.wav", 0.3, 440);
    const std::string goodPcm = toolPcm("sox " + q(good) + " -t raw -");
    const std::string show = mp3("show.mp3", 0.5, 660);
    const std::string live = mp3Pcm(show);
    testSupport::writeFile(m_dir / "text.xyz", "no decoder for this");
    std::vector<std::string> lines(100, m_dir / "text.xyz");
    lines.push_back(good);
    addDj("dj");
    playlist(lines);
    recordingEncoder rec;
    decodeTest::stopAfter(rec, live.size() + goodPcm.size());
    logCapture log;
    startThread();
    ASSERT_TRUE(log.waitFor("E:[DECODE] Too many consecutive file errors, bailing out.", 5000));
    const auto restStart = std::chrono::steady_clock::now();
    // Asked again while the DJ step happens to hold the gate, as a DJ connection does.
    ASSERT_TRUE(waitFor([&] { return djStarts("dj", testSupport::readFile(show)) == djManager::kGranted; }, 1000));
    ASSERT_TRUE(waitFor([&] { return rec.pcm().size() >= live.size(); }, 5000));
    EXPECT_LT(std::chrono::steady_clock::now() - restStart, std::chrono::milliseconds(1200)) << "not during the rest";
    EXPECT_FALSE(getStopFlag());
    m_dj.djDone("dj");
    ASSERT_TRUE(waitFor([] { return getStopFlag(); }, kRunEndMs));
    joinThread();
    EXPECT_TRUE(rec.pcm() == live + goodPcm);
}

// A live input that no decoder can play stays on air for 2 s: the decode thread tries
// again once a second without spinning and logs the failure once.
TEST_F(DecodeLive, AnUnplayableLiveInputNeitherSpinsNorFloodsTheLog) {
    struct row {
        const char *name;
        std::function<void()> onAir, offAir;
        std::string line;
    } rows[] = {
        {"DJ of type flac", [&] { ASSERT_EQ(djStarts("dj", "not audio", "flac"), djManager::kGranted); },
         [&] { m_dj.djDone("dj"); }, "E:[DECODE] FLAC decoder cannot be used for a DJ source"},
        {"DJ of an unknown type", [&] { ASSERT_EQ(djStarts("dj", "not audio", "xyz"), djManager::kGranted); },
         [&] { m_dj.djDone("dj"); }, "E:[DECODE] No DJ decoder for type xyz"},
        {"capture in three channels",
         [] {
             gConfig.setOptionList({{"capturechannels", "3"}});
             gCaptureActive = true;
         },
         [] {
             gCaptureActive = false;
             gConfig.setOptionList({{"capturechannels", "2"}});
         },
         "E:[DECODE] Bad capture format 44100/3"},
    };
    addDj("dj");
    playlist({wav("a.wav", 1.0, 440)});
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        logCapture log;
        r.onAir();
        decode d;
        std::thread t([&d] { d.run(); });
        clockid_t cpuClock;
        ASSERT_EQ(pthread_getcpuclockid(t.native_handle(), &cpuClock), 0);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        timespec cpu{};
        clock_gettime(cpuClock, &cpu);
        const int64_t cpuNs = cpu.tv_sec * 1000000000LL + cpu.tv_nsec;
        r.offAir();
        setStopFlag(true);
        t.join();
        setStopFlag(false);
        EXPECT_LT(cpuNs, 50000000LL) << "the decode thread spins";
        EXPECT_EQ(count(log.lines(), r.line), 1);
    }
}

// A DJ or relay on air that delivers no audio for the silence bound (a DJ whose stream
// is not set up: for the set-up deadline) leaves the air with a line naming it and the
// reason, and the playlist plays: whether its stream was never set up, no decoder takes
// its type, its bytes decode to nothing, or it played and then stopped sending. The DJ
// is off air at once and its connection told to stop; the relay's connection fails and
// is tried again.
TEST_F(DecodeLive, ALiveInputSilentTooLongLeavesTheAir) {
    gDecodeTimings.liveSilenceMs = 600;
    gDjSetupDeadlineMs = 700;
    sourceRelay::setTimingsForTesting(relayTest::kWaitMs, relayTest::kPauseMs);
    const std::string a = wav("a.wav", 1.0, 440);
    const std::string file = toolPcm("sox " + q(a) + " -t raw -");
    const std::string show = mp3("show.mp3", 0.3, 660);
    const std::string live = mp3Pcm(show);
    const std::string junk = m_dir / "junk.bin";
    testSupport::writeFile(junk, std::string(300000, 'A'));
    std::unique_ptr<relayTest::sourceServer> server;
    // The relay thread of a row: the stop flag that ends a row's decode thread ends it too.
    const auto relayOf = [&](const std::string &type, const std::string &body) {
        server = std::make_unique<relayTest::sourceServer>(R"({"connections": [{"headers": [["content-type", )" +
                                                           relayTest::jsonText(type) + "]]" + body + "}]}");
        gSourceRelay.start();
        gSourceRelay.enableRelayEvent(server->url(), 1);
        // Only a bound for a hang: a loaded machine may take seconds to start the server.
        ASSERT_TRUE(waitFor([] { return gSourceRelay.isRelayActive(); }, kRunEndMs));
    };
    const auto djLine = [](const std::string &reason) { return "E:[DECODE] DJ dj leaves the air: " + reason; };
    const auto relayLine = [&](const std::string &reason) {
        return "E:[DECODE] Relay " + server->url() + " leaves the air: " + reason;
    };
    struct row {
        const char *name;
        std::function<void()> onAir;
        std::string played; // what the input played before it went silent
        std::function<std::string()> line;
    } rows[] = {
        {"DJ whose headers never end", [&] { ASSERT_EQ(djStarts("dj", "", ""), djManager::kGranted); }, "",
         [&] { return djLine("its stream was not set up within 0.7 s"); }},
        {"DJ of a type without a decoder", [&] { ASSERT_EQ(djStarts("dj", "\xff\xfb\x90\x00", "x-foo"), djManager::kGranted); },
         "", [&] { return djLine("no audio decoded from its data for 0.6 s"); }},
        {"DJ of a type no decoder plays", [&] { ASSERT_EQ(djStarts("dj", "fLaC....", "flac"), djManager::kGranted); },
         "", [&] { return djLine("no audio decoded from its data for 0.6 s"); }},
        {"DJ that stops sending", [&] { ASSERT_EQ(djStarts("dj", testSupport::readFile(show)), djManager::kGranted); },
         live, [&] { return djLine("no data for 0.6 s"); }},
        {"relay of bytes that decode to nothing",
         [&] { relayOf("audio/mpeg", R"(, "icy": {"file": )" + relayTest::jsonText(junk) + R"(}, "rate": 100000)"); },
         "", [&] { return relayLine("no audio decoded from its data for 0.6 s"); }},
        {"relay without a stream type", [&] { relayOf("audio/", ""); }, "",
         [&] { return relayLine("its stream was not set up within 0.6 s"); }},
        {"relay of a type without a decoder",
         [&] { relayOf("audio/x-foo", R"(, "icy": {"file": )" + relayTest::jsonText(show) + R"(}, "rate": 100000)"); }, "",
         [&] { return relayLine("no audio decoded from its data for 0.6 s"); }},
    };
    addDj("dj");
    playlist({a});
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        logCapture log;
        {
            recordingEncoder rec;
            r.onAir();
            startThread();
            // The input's audio, then the playlist's file whole; checked while the decode
            // thread still runs (the stop flag would end the relay thread as well).
            ASSERT_TRUE(waitFor([&] { return rec.pcm().size() >= r.played.size() + file.size(); }, kRunEndMs))
                << "the playlist did not come back";
            EXPECT_TRUE(rec.pcm().compare(0, r.played.size(), r.played) == 0) << "the input's audio was cut";
            EXPECT_TRUE(rec.pcm().compare(r.played.size(), file.size(), file) == 0) << "the playlist's file";
            ASSERT_TRUE(log.waitFor(r.line(), 1000)) << r.line();
            EXPECT_FALSE(djOnAir());
            if (server) {
                EXPECT_TRUE(log.waitForPrefix("E:[SOURCERELAY] No playable audio from ", 1, 2000));
                EXPECT_EQ(server->waitForRequests(2, 5000).size(), 2u) << "not tried again";
            } else {
                EXPECT_EQ(m_dj.requestContinuePermission("dj", "pw", "mpeg"), djManager::kNotYet) << "not told to stop";
                m_dj.djDone("dj");
            }
            setStopFlag(true);
            joinThread();
        }
        // After the decode thread, which asks the relay whether it is on air.
        gSourceRelay.stop();
        server.reset();
        setStopFlag(false);
    }
}

// Encoders that take longer than the silence bound for a block (an output catching up)
// do not make a DJ that delivers audio silent.
TEST_F(DecodeLive, SlowEncodersDoNotMakeALiveInputSilent) {
    gDecodeTimings.liveSilenceMs = 300;
    const std::string show = mp3("show.mp3", 1.0, 660);
    const std::string live = mp3Pcm(show);
    addDj("dj");
    gDecodeTimings.emptyPlaylistWaitMs = 60000;
    playlist({});
    recordingEncoder rec;
    std::atomic<int> blocks{0};
    rec.onBlock = [&](const std::string &) {
        if (++blocks <= 2) std::this_thread::sleep_for(std::chrono::milliseconds(600));
    };
    logCapture log;
    ASSERT_EQ(djStarts("dj", testSupport::readFile(show)), djManager::kGranted);
    startThread();
    ASSERT_TRUE(waitFor([&] { return rec.pcm().size() >= live.size(); }, 10000));
    EXPECT_TRUE(djOnAir());
    m_dj.djDone("dj");
    setStopFlag(true);
    joinThread();
    EXPECT_TRUE(rec.pcm() == live);
    EXPECT_EQ(log.countPrefix("E:[DECODE] DJ dj leaves the air"), 0u);
}

// The stop flag set while a live input plays: its step leaves at the next block, the
// thread ends, the DJ gate is open again and nothing stays open.
TEST_F(DecodeLive, StopWhileALiveInputIsOnAir) {
    const std::string show = mp3("show.mp3", 2.0, 660);
    std::string card(44100 * 4, '\0');
    for (size_t i = 0; i < card.size(); ++i) card[i] = char(i * 13);
    struct row {
        const char *name;
        std::function<void()> onAir, offAir;
    } rows[] = {
        {"DJ", [&] { ASSERT_EQ(djStarts("dj", testSupport::readFile(show)), djManager::kGranted); },
         [&] { m_dj.djDone("dj"); }},
        {"capture",
         [&] {
             ASSERT_TRUE(m_capture.start("/dev/dsp", "", 44100, 2));
             m_device.feed(card);
         },
         [&] {
             m_capture.stop();
             m_device.hangUp();  // the test's end of the device
         }},
    };
    addDj("dj");
    addDj("next");
    gDecodeTimings.emptyPlaylistWaitMs = 60000;
    playlist({});
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const int fds = decoderTest::openDescriptors();
        logCapture log;
        {
            recordingEncoder rec;
            startThread();
            r.onAir();
            ASSERT_TRUE(waitFor([&] { return rec.pcm().size() > 100000; }, 5000));
            const auto stop = std::chrono::steady_clock::now();
            setStopFlag(true);
            joinThread();
            EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::milliseconds(1000));
            EXPECT_TRUE(log.has("I:[DECODE] Exiting decoder thread"));
            r.offAir();
        }
        setStopFlag(false);
        EXPECT_EQ(decoderTest::openDescriptors(), fds);
        uint8_t archive = 0;
        EXPECT_EQ(m_dj.requestRunPermission("next", "pw", "127.0.0.1", 1, archive), djManager::kGranted);
        m_dj.djDone("next");
    }
}

}  // namespace
