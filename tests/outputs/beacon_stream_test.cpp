#include "outputs/beacon_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "foundation/net/log_capture.h"
#include "foundation/net/socket_ops.h"
#include "outputs/output_thread.h"
#include "outputs/stream_pacing.h"
#include "support/temp_files.h"
#include "tests/outputs/beacon_peer_process.h"

namespace {

using streamThread = outputThreadOf<beaconStream>;

std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

bool anyLineHas(const std::vector<std::string> &lines, const std::string &text) {
    for (const auto &l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

const std::string kMp3Header = "icy-name:N/A\r\nicy-genre:N/A\r\nicy-url:http://www.example.com/\r\nicy-irc:N/A\r\n"
                               "icy-icq:N/A\r\nicy-quill:N/A\r\nicy-pub:0\r\ncontent-type:audio/mpeg\r\n"
                               "icy-prebuffer:64000\r\nicy-br:128\r\n\r\n";

class BeaconStream : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sDir = new testSupport::TempDir;
        const std::string src = " -nostdin -loglevel error -f lavfi -i sine=frequency=440:sample_rate=44100:duration=8 -ac 2 ";
        run("ffmpeg" + src + "-c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0 " + *sDir / "tone.mp3");
        run("ffmpeg" + src + "-c:a aac -b:a 128k -f adts " + *sDir / "tone.aac");
        sMp3 = testSupport::readFile(*sDir / "tone.mp3");
        sAac = testSupport::readFile(*sDir / "tone.aac");
    }
    static void TearDownTestSuite() {
        delete sDir;
        sDir = nullptr;
    }
    void SetUp() override {
        ASSERT_GT(sMp3.size(), 10000u);
        ASSERT_GT(sAac.size(), 10000u);
        setStopFlag(false);
        gBroadcastStallManager = new broadcastStallManager;
        gBroadcasterWaitStepMs = 50; // a lost connection waits 0.5 s, a refused one 3 s
        beaconStreamLimits::replyTimeoutMs = 1000;
        beaconStreamLimits::sendStallMs = 1000;
    }
    void TearDown() override {
        setStopFlag(false);
        gTimeMultiplier = 1;
        gBroadcasterWaitStepMs = 1000;
        beaconStreamLimits::replyTimeoutMs = 30000;
        beaconStreamLimits::sendStallMs = 30000;
        delete gBroadcastStallManager;
        gBroadcastStallManager = nullptr;
        gConfig.resetOptions();
    }
    static void stopAndJoin(streamThread &t) {
        setStopFlag(true);
        t.join();
    }

    static testSupport::TempDir *sDir;
    static std::string sMp3, sAac;
};
testSupport::TempDir *BeaconStream::sDir = nullptr;
std::string BeaconStream::sMp3, BeaconStream::sAac;

} // namespace

TEST(BeaconPacing, CreditTable) {
    struct row {
        const char *what;
        int64_t now, start;
        uint64_t loaded;
        double measured;
        int configured;
        int64_t credit;
        bool skew;
        int64_t minimum; // a third of a second at the rate paced by
    };
    const row rows[] = {
        {"nothing due at the start", 1000, 1000, 0, -1.0, 128000, 0, false, 5333},
        {"below a third of a second", 1332, 1000, 0, -1.0, 128000, 0, false, 5333},
        {"a third of a second: the minimum portion", 1334, 1000, 0, -1.0, 128000, 5344, false, 5333},
        {"one second of the configured rate", 2000, 1000, 0, -1.0, 128000, 16000, false, 5333},
        {"one second of the measured rate", 2000, 1000, 0, 64000.0, 128000, 8000, false, 2666},
        // A VBR endpoint paced at its level's nominal rate measures a third of it: its
        // portions are a third of a second of what it really makes, not a second.
        {"a third of a second of the measured rate", 1334, 1000, 0, 51000.0, 165000, 2129, false, 2125},
        {"what was loaded is taken off", 3000, 1000, 16000, -1.0, 128000, 16000, false, 5333},
        {"more loaded than due", 3000, 1000, 40000, -1.0, 128000, 0, false, 5333},
        {"the clock went back: the minimum once", 500, 1000, 0, -1.0, 128000, 5333, true, 5333},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const pacingCredit p = computePacingCredit(r.now, r.start, r.loaded, r.measured, r.configured);
        EXPECT_EQ(p.credit, r.credit);
        EXPECT_EQ(p.skew, r.skew);
        EXPECT_EQ(p.minimum, r.minimum);
        const int64_t wait = pacingWaitMs(r.now, r.start, r.loaded, r.measured, r.configured);
        if (!r.skew) {
            EXPECT_EQ(wait > 0, r.credit == 0);
        }
    }
    EXPECT_EQ(pacedBytesPerSecond(-1.0, 128000), 16000);
    EXPECT_EQ(pacedBytesPerSecond(51000.0, 165000), 6375);
    // After the skew the pacing restarts: nothing more until a third of a second passed.
    EXPECT_EQ(computePacingCredit(500, 500, 0, -1.0, 128000).credit, 0);
    EXPECT_EQ(pacingWaitMs(500, 500, 0, -1.0, 128000), 334);
}

// Back from a stall, a connection keeps the credit it gathered only up to what its ring
// holds (at least the head start), so the programme never runs ahead to pay off the
// time away.
TEST(BeaconPacing, CreditAfterAStallIsCappedByTheRing) {
    struct row {
        const char *what;
        int64_t now, start;
        uint64_t loaded;
        uint32_t ringFill;
        int64_t creditAfter;
    };
    const row rows[] = {
        {"a short stall: all of it kept", 2000, 1000, 0, 32000, 16000},
        {"40 s away, 2 s in the ring: 2 s of it", 41000, 1000, 0, 32000, 32000},
        {"40 s away, nothing in the ring: the head start", 41000, 1000, 0, 0, 5344},
        {"nothing owed: unchanged", 2000, 1000, 16000, 32000, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const int64_t start = pacingStartAfterStall(r.now, r.start, r.loaded, -1.0, 128000, r.ringFill);
        EXPECT_GE(start, r.start);
        const int64_t raw = 16 * (r.now - start); // 16 bytes a millisecond
        EXPECT_NEAR(raw - static_cast<int64_t>(r.loaded), r.creditAfter, 16);
    }
}

TEST_F(BeaconStream, HeaderBlockAndSpecialFiles) {
    encoderOutputBuffer ring(262144);
    beaconStream mp3("127.0.0.1", 8000, "pw", 128000, "mp3", &ring);
    EXPECT_EQ(mp3.headerBlock(), kMp3Header);
    beaconStream aac("127.0.0.1", 8000, "pw", 96000, "aacp", &ring);
    const std::string h = aac.headerBlock();
    EXPECT_NE(h.find("\r\ncontent-type:audio/aacp\r\nicy-prebuffer:48000\r\nicy-br:96\r\n\r\n"), std::string::npos);
    EXPECT_EQ(mp3.status().hideAsString(), "Disconnected");
    EXPECT_EQ(mp3.protocolName().hideAsString(), "Beacon 1.0");
    try {
        mp3.relaySpecialFile(nullptr, "intro.mp3", 1);
        ADD_FAILURE();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Internal error. Beacon 1.0 does not support special file relays");
    }
}

// Each reply mode and what the stream must make of it. Every row runs with debug lines
// on, and none of them may carry the password.
TEST_F(BeaconStream, LoginTable) {
    const std::vector<std::string> opts = {"beacondebug", "1"};
    gConfig.setOptionList({{"beacondebug", "1"}});
    struct row {
        const char *mode;
        bool streams;        // header block and audio follow
        const char *logLine; // must be logged (empty: none in particular)
    };
    const row rows[] = {
        {"ok2", true, " Host server gave success (OK2)"},
        {"ok", true, " Host server gave success (OK)"},
        {"badpass", false, " Got response from server[invalid password]"},
        {"close", false, " Disconnecting from stream host [waiting 10s]"},
        {"hangup", false,
         " Server closed the connection after the password line, without a reply (likely a wrong password)"},
        {"longline", false, " Reply line from server longer than 4096 bytes"},
        {"silent", false, " No complete reply from server within 1s"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.mode);
        setStopFlag(false);
        logCapture capture;
        beaconPeer peer({"--mode", r.mode, "--audio-out", *sDir / (std::string("login-") + r.mode)});
        ASSERT_GT(peer.sourcePort(), 0);
        encoderOutputBuffer ring(262144);
        ringWriter writer(ring, sMp3);
        streamThread t("127.0.0.1", peer.titlePort(), "s3cr3t-pw", 128000, "mp3", &ring);
        t.start();
        auto login = peer.next("login", 5000);
        ASSERT_EQ(login.size(), 3u);
        EXPECT_EQ(beaconPeer::unhex(login[2]), "s3cr3t-pw");
        if (r.streams) {
            auto header = peer.next("header", 5000);
            ASSERT_EQ(header.size(), 3u);
            EXPECT_EQ(beaconPeer::unhex(header[2]), kMp3Header);
            auto audio = peer.next("audio", 5000);
            ASSERT_EQ(audio.size(), 4u);
            EXPECT_GT(std::stoul(audio[2]), 0u);
            EXPECT_EQ(t.body().status().hideAsString(), "OK");
        } else {
            // A new login after the wait of a lost connection.
            auto again = peer.next("login", 8000);
            ASSERT_EQ(again.size(), 3u);
            EXPECT_EQ(again[1], "2");
        }
        EXPECT_FALSE(getStopFlag());
        stopAndJoin(t);
        writer.stop();
        const auto &lines = capture.finish();
        EXPECT_TRUE(anyLineHas(lines, r.logLine)) << r.logLine;
        // Only a server that closed without a word is taken for one refusing the password.
        EXPECT_EQ(anyLineHas(lines, "likely a wrong password"), std::string(r.mode) == "hangup");
        EXPECT_TRUE(anyLineHas(lines, " State Transition SENDPASS"));
        EXPECT_FALSE(anyLineHas(lines, "s3cr3t-pw"));
    }
}

// The bytes that arrive are the ring's, in order, and the tools read them.
TEST_F(BeaconStream, AudioArrivesAsWrittenForBothEncoders) {
    struct row {
        const char *encoder;
        const std::string *file;
        const char *contentType, *codec;
    };
    const row rows[] = {{"mp3", &sMp3, "content-type:audio/mpeg\r\n", "mp3"},
                        {"aacp", &sAac, "content-type:audio/aacp\r\n", "aac"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.encoder);
        setStopFlag(false);
        gTimeMultiplier = 10; // the pacing clock runs ten times faster
        const std::string out = *sDir / (std::string("audio-") + r.encoder);
        beaconPeer peer({"--mode", "ok2", "--audio-out", out});
        encoderOutputBuffer ring(262144);
        ringWriter writer(ring, *r.file);
        streamThread t("127.0.0.1", peer.titlePort(), "pw", 128000, r.encoder, &ring);
        t.start();
        auto header = peer.next("header", 5000);
        ASSERT_EQ(header.size(), 3u);
        EXPECT_NE(beaconPeer::unhex(header[2]).find(r.contentType), std::string::npos);
        // Until more than the whole ring has gone out.
        for (;;) {
            auto audio = peer.next("audio", 10000);
            ASSERT_EQ(audio.size(), 4u);
            if (std::stoul(audio[2]) > 300000) break;
        }
        stopAndJoin(t);
        writer.stop();
        peer.stop();
        const std::string got = testSupport::readFile(out + ".1");
        const std::string written = writer.written();
        ASSERT_GE(written.size(), got.size());
        testSupport::writeFile(out + ".expected", written.substr(0, got.size()));
        EXPECT_EQ(run("cmp " + out + ".1 " + out + ".expected && echo same"), "same\n");
        EXPECT_EQ(t.body().bytesSent(), got.size());
        const std::string probe =
            run("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 " + out + ".1");
        EXPECT_EQ(probe.substr(0, probe.find('\n')), std::string(r.codec) + ",44100,2");
    }
}

// 20 seconds of the stream's own clock, run four times faster: at the configured rate
// and at a measured one, side by side.
TEST_F(BeaconStream, PacingFollowsTheRate) {
    gTimeMultiplier = 4;
    beaconPeer configured({"--mode", "ok2"});
    beaconPeer measured({"--mode", "ok2"});
    encoderOutputBuffer ringA(262144), ringB(262144);
    ringB.setBitrate(64000.0);
    ringWriter wa(ringA, sMp3), wb(ringB, sMp3);
    streamThread a("127.0.0.1", configured.titlePort(), "pw", 128000, "mp3", &ringA);
    streamThread b("127.0.0.1", measured.titlePort(), "pw", 128000, "mp3", &ringB);
    a.start();
    b.start();
    // The rate between the first report after one second and the last one.
    auto rateOf = [](beaconPeer &p) {
        double t0 = -1, b0 = 0, t1 = 0, b1 = 0;
        for (;;) {
            auto e = p.next("audio", 5000);
            if (e.size() != 4) return -1.0;
            const double t = std::stod(e[3]);
            const double bytes = std::stod(e[2]);
            if (t0 < 0 && t >= 1.0) {
                t0 = t;
                b0 = bytes;
            }
            t1 = t;
            b1 = bytes;
            if (t1 >= 5.0) break;
        }
        return (b1 - b0) / (t1 - t0) / 4.0; // per second of the stream's clock
    };
    double rateA = 0, rateB = 0;
    std::thread ta([&] { rateA = rateOf(configured); });
    rateB = rateOf(measured);
    ta.join();
    stopAndJoin(a);
    stopAndJoin(b);
    EXPECT_NEAR(rateA, 16000.0, 800.0);
    EXPECT_NEAR(rateB, 8000.0, 400.0);
}

// Option values longer than any message buffer still go out as one whole block.
TEST_F(BeaconStream, LongHeaderBlockIsSentWhole) {
    testSupport::TempDir dir;
    testSupport::writeFile(dir / "w.conf", "streamtitle=" + std::string(6000, 'n') + "\ngenre=" +
                                               std::string(3000, 'g') + "\n");
    gConfig.loadConfig({dir / "w.conf"});
    beaconPeer peer({"--mode", "ok2"});
    encoderOutputBuffer ring(262144);
    ringWriter writer(ring, sMp3);
    streamThread t("127.0.0.1", peer.titlePort(), "pw", 128000, "mp3", &ring);
    t.start();
    auto header = peer.next("header", 5000);
    ASSERT_EQ(header.size(), 3u);
    const std::string block = beaconPeer::unhex(header[2]);
    EXPECT_EQ(block, t.body().headerBlock());
    EXPECT_EQ(block.rfind("icy-name:" + std::string(6000, 'n') + "\r\nicy-genre:" + std::string(3000, 'g'), 0), 0u);
    EXPECT_EQ(peer.next("audio", 5000).size(), 4u);
    stopAndJoin(t);
}

TEST_F(BeaconStream, ReconnectsAfterThePeerComesBack) {
    const std::string out = *sDir / "restart";
    auto peer = std::make_unique<beaconPeer>(std::vector<std::string>{"--mode", "ok2", "--audio-out", out});
    const int source = peer->sourcePort();
    encoderOutputBuffer ring(262144);
    ringWriter writer(ring, sMp3);
    streamThread t("127.0.0.1", peer->titlePort(), "pw", 128000, "mp3", &ring);
    t.start();
    ASSERT_EQ(peer->next("audio", 5000).size(), 4u);
    peer.reset(); // killed
    peer = std::make_unique<beaconPeer>(
        std::vector<std::string>{"--mode", "ok2", "--port", std::to_string(source), "--audio-out", out});
    ASSERT_EQ(peer->sourcePort(), source);
    auto login = peer->next("login", 10000);
    ASSERT_EQ(login.size(), 3u);
    ASSERT_EQ(peer->next("audio", 5000).size(), 4u);
    EXPECT_EQ(t.body().status().hideAsString(), "OK");
    EXPECT_FALSE(getStopFlag());
    stopAndJoin(t);
}

// A stream that connects with more than its lead bound buffered (what a stalled output
// may hold) starts on the live edge: the server gets the newest bytes, from a frame
// start, and the tools read them.
TEST_F(BeaconStream, ComesBackOnTheLiveEdge) {
    struct row {
        const char *encoder;
        const std::string *file;
        const char *codec;
    };
    const row rows[] = {{"mp3", &sMp3, "mp3"}, {"aacp", &sAac, "aac"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.encoder);
        setStopFlag(false);
        logCapture capture;
        const std::string out = *sDir / (std::string("live-edge-") + r.encoder);
        beaconPeer peer({"--mode", "ok2", "--audio-out", out});
        encoderOutputBuffer ring(262144);
        const uint32_t held = 100000, bound = 32000; // about 6 s and 2 s at 128 kbit/s
        ASSERT_GE(r.file->size(), held);
        ASSERT_EQ(ring.write(r.file->data(), held), held);
        ring.setFillLimit(bound);
        streamThread t("127.0.0.1", peer.titlePort(), "pw", 128000, r.encoder, &ring);
        t.start();
        ASSERT_EQ(peer.next("header", 5000).size(), 3u);
        auto first = peer.next("audio", 5000);
        ASSERT_EQ(first.size(), 4u);
        stopAndJoin(t);
        peer.stop();
        const std::string got = testSupport::readFile(out + ".1");
        ASSERT_FALSE(got.empty());
        ASSERT_LE(got.size(), bound) << "no more than the bound was left to send";
        const size_t at = r.file->find(got.substr(0, 64));
        ASSERT_NE(at, std::string::npos);
        EXPECT_GE(at, held - bound) << "the oldest bytes go";
        EXPECT_LT(at, held - bound + 2000) << "no more than a frame beyond them";
        EXPECT_TRUE(got == r.file->substr(at, got.size()));
        // From a frame start: the tool finds its first frame at byte 0.
        const std::string firstPacket =
            run("ffprobe -v error -show_entries packet=pos -read_intervals %+#1 -of csv=p=0 " + out + ".1");
        EXPECT_EQ(firstPacket.substr(0, firstPacket.find('\n')), "0") << firstPacket;
        const std::string probe =
            run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + out + ".1 2>&1");
        EXPECT_EQ(probe, std::string(r.codec) + "\n");
        EXPECT_TRUE(anyLineHas(capture.finish(),
                               t.body().logPrefix() + " Dropped " + std::to_string(at) +
                                   " bytes of audio held while disconnected, to go on air live"));
    }
}

// Audio goes out as soon as the encoder writes it: no third of a second of credit to
// gather first, no sleep while the ring is empty.
TEST_F(BeaconStream, FirstAudioGoesOutAtOnce) {
    const std::string record = *sDir / "first-audio.mp3";
    beaconPeer peer({"--mode", "ok2", "--record", record, "--audio-out", record + ".conn"});
    encoderOutputBuffer ring(262144);
    streamThread t("127.0.0.1", peer.titlePort(), "pw", 128000, "mp3", &ring);
    t.start();
    ASSERT_EQ(peer.next("header", 5000).size(), 3u);
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the stream waits for audio
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(ring.write(sMp3.data(), 4180), 4180u);
    while (testSupport::readFile(record).size() < 4180 &&
           std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(took, 0.2) << "the first bytes took " << took << " s";
    stopAndJoin(t);
}

TEST_F(BeaconStream, APeerThatStopsReadingIsLeft) {
    gTimeMultiplier = 100; // fills the socket buffers in moments
    logCapture capture;
    beaconPeer peer({"--mode", "noread"});
    encoderOutputBuffer ring(262144);
    ringWriter writer(ring, sMp3);
    streamThread t("127.0.0.1", peer.titlePort(), "pw", 128000, "mp3", &ring);
    t.start();
    ASSERT_EQ(peer.next("login", 5000).size(), 3u);
    ASSERT_EQ(peer.next("header", 5000).size(), 3u);
    auto again = peer.next("login", 20000);
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(again[1], "2");
    EXPECT_FALSE(getStopFlag());
    stopAndJoin(t);
    EXPECT_TRUE(anyLineHas(capture.finish(), " Stream host took nothing for 1s"));
}

TEST_F(BeaconStream, RefusedAndUnresolvableServersAreRetried) {
    logCapture capture;
    encoderOutputBuffer ringA(262144), ringB(262144);
    // A port bound and never listened on refuses every connection, and no other
    // program can take it while the test runs.
    int s = createBoundSocket();
    ASSERT_GE(s, 0);
    std::string addr;
    int port = 0;
    socketOps::localName(s, addr, port);
    streamThread refused("127.0.0.1", port - 1, "pw", 128000, "mp3", &ringA);
    streamThread unresolved("nonexistent.invalid", 8000, "pw", 128000, "mp3", &ringB);
    refused.start();
    unresolved.start();
    // The resolve wait is 30 steps (1.5 s), the connect wait 60 (3 s): both try again,
    // and neither more often than that.
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    EXPECT_EQ(refused.body().status().hideAsString(), "Error connecting to stream host");
    EXPECT_EQ(unresolved.body().status().hideAsString(), "Error resolving stream host");
    EXPECT_FALSE(getStopFlag());
    stopAndJoin(refused);
    unresolved.join();
    int refusedTries = 0, resolveTries = 0;
    for (const auto &l : capture.finish()) {
        if (l.find(refused.body().logPrefix() + " Error connecting to stream host [waiting 60s]") != std::string::npos)
            ++refusedTries;
        if (l.find(unresolved.body().logPrefix() + " Error resolving stream host [waiting 30s]") != std::string::npos)
            ++resolveTries;
    }
    closeSocket(s);
    EXPECT_EQ(refusedTries, 2);
    EXPECT_GE(resolveTries, 2);
    EXPECT_LE(resolveTries, 4);
}

TEST_F(BeaconStream, StopFlagEndsAStreamStuckInTheBacklog) {
    beaconPeer peer({"--mode", "noaccept"});
    encoderOutputBuffer ring(262144);
    streamThread t("127.0.0.1", peer.titlePort(), "pw", 128000, "mp3", &ring);
    t.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(t.body().status().hideAsString(), "Negotiating");
    const auto t0 = std::chrono::steady_clock::now();
    stopAndJoin(t);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);
}
