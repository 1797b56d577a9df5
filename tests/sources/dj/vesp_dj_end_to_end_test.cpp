// Vesper DJs on the real listener: the Python Vesper DJ client in 2.1 (enciphered, MP3)
// and 2.0 (clear, ADTS AAC) played through the decode step's stand-in, the recording,
// titles reassembled for the outputs, idle DJs made way for, the login deadline, and our
// own Vesper broadcaster logging in as a DJ.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "audio/dsp/dsp_registry.h"
#include "audio/encoders/encoder_base.h"
#include "config/config.h"
#include "outputs/broadcaster.h"
#include "outputs/metadata_sink.h"
#include "outputs/output_thread.h"
#include "outputs/vesp2_broadcaster.h"
#include "sources/dj/dj_decode_stand_in.h"
#include "sources/dj/dj_test_support.h"
#include "sources/source_answers.h"
#include "support/recording_outputs.h"
#include "support/log_capture.h"
#include "support/temp_files.h"
#include "support/xmllint.h"

using namespace djTest;

namespace {

// What every line a peer causes ends with (unless it names the address itself).
const std::string kFromPeer = " (peer 127.0.0.1)";

bool hasLine(const std::vector<std::string> &lines, const std::string &l) {
    return std::find(lines.begin(), lines.end(), l) != lines.end();
}

std::string clientArgs(int port, const std::string &more) { return "--port " + std::to_string(port) + " " + more; }

std::string frameOf(uint16_t type, const std::string &payload) { return vespFormMessage(type, payload); }

class VespDjEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        setStopFlag(false);
        installSourceAnswers();
        gDecodedDataHub = new decodedDataHub;
        gDspRegistry = new dspRegistry;
        gDspRegistry->createDsps();
        gBroadcastStallManager = new broadcastStallManager;
    }
    void TearDown() override {
        delete gBroadcastStallManager;
        gBroadcastStallManager = nullptr;
        delete gDecodedDataHub;
        gDecodedDataHub = nullptr;
        delete gDspRegistry;
        gDspRegistry = nullptr;
        gConfig.resetOptions();
    }
    static bool sh(const std::string &command) { return std::system(command.c_str()) == 0; }
    testSupport::TempDir m_dir;
};

struct showCase {
    const char *what;
    std::string version, login, password, encoder, extension, clientMore, reference;
};

// Both versions stream a file into the ring; the stand-in's PCM is the reference tool's,
// and the recording holds the audio payloads byte for byte.
TEST_F(VespDjEndToEnd, ShowsOfBothVersionsReachTheHubAndTheRecording) {
    const std::string wav = m_dir / "in.wav", mp3 = m_dir / "show.mp3", aac = m_dir / "show.aac";
    ASSERT_TRUE(sh("sox -D -n -r 44100 -c 2 -b 16 " + quoted(wav) + " synth 2 sine 440 sine 660 vol 0.5"));
    ASSERT_TRUE(sh("lame --quiet -b 128 " + quoted(wav) + " " + quoted(mp3)));
    ASSERT_TRUE(sh("ffmpeg -v error -y -i " + quoted(wav) + " -c:a aac -b:a 128k -f adts " + quoted(aac)));
    const std::vector<showCase> rows = {
        {"2.1 enciphered, MP3", "2.1", "vj", "pw:x", mp3, "mp3", "--mime audio/mpeg --audio-type 0x7000",
         "mpg123 -q -s " + quoted(mp3)},
        {"2.0 in the clear, ADTS AAC", "2.0", "vk", "pw", aac, "aac", "--audio-type 0x8003",
         "faad -q -f 2 -w " + quoted(aac) + " 2>/dev/null"},
    };
    for (const showCase &r : rows) {
        SCOPED_TRACE(r.what);
        testSupport::TempDir rec;
        const std::string audio = testSupport::readFile(r.encoder);
        const std::string reference = runCommand(r.reference);
        ASSERT_GT(reference.size(), 300000u);
        std::string pcm, output;
        {
            vespRig rig;
            gConfig.setOptionList({{"djbroadcasts", rec.path()}});
            rig.addDJ(r.login, r.password, 1, true);
            hubConsumer consumer;
            djStepStandIn decode(rig.manager());
            // Paced at twice the bit rate, so the decoder reads the ring while the DJ sends.
            pythonClient c(clientArgs(rig.port(), "--version " + r.version + " --login " + r.login + " --password " +
                                                      quoted(r.password) +
                                                      " --rate 32000 --payload 3000 --hold 1 "
                                                      "--file " +
                                                      quoted(r.encoder) + " " + r.clientMore),
                           "vesper_dj_client.py");
            output = c.output();
            EXPECT_TRUE(c.ok());
            EXPECT_TRUE(waitFor([&] { return decode.played() == 1; }, 10000));
            EXPECT_TRUE(decode.errors().empty());
            pcm = consumer.pcm();
        }
        EXPECT_NE(output.find("1001\tb'ACK:" + std::string(r.version == "2.0" ? "2" : "2.1") + ":Allow'"),
                  std::string::npos)
            << output;
        EXPECT_NE(output.find("1004\tb'ACK:Data transfer mode'"), std::string::npos) << output;
        EXPECT_EQ(pcm.size(), reference.size());
        EXPECT_TRUE(pcm == reference);
        const auto files = globFiles(rec.path() + "/" + r.login + "_*." + r.extension);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_TRUE(testSupport::readFile(files[0]) == audio);
        EXPECT_EQ(sh("cmp -s " + quoted(files[0]) + " " + quoted(r.encoder)), true);
        const std::string probed =
            runCommand("ffprobe -v error -show_entries format=format_name -of csv=p=0 " + quoted(files[0]));
        EXPECT_EQ(probed, r.extension == "mp3" ? "mp3\n" : "aac\n");
    }
}

TEST_F(VespDjEndToEnd, TitleFragmentsBecomeOneItemForTheOutputs) {
    const std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata><song><title>Night &amp; Day"
                            "</title><artist>The Quartet</artist></song></metadata>";
    testSupport::writeFile(m_dir / "doc.xml", doc);
    const size_t fragment = (doc.size() + 2) / 3;
    testSupport::recordingOutputs factory;
    sourceAndEndpointManager::setEndpointFactoryForTesting(&factory);
    testSupport::writeFile(m_dir / "e.conf", "outprotocol_0=2\nencoder_0=mp3\nbitrate_0=128000\n");
    gConfig.loadConfig({m_dir / "e.conf"});
    sourceAndEndpointManager::startup();
    ASSERT_NE(factory.last, nullptr);
    {
        vespRig rig;
        rig.addDJ("dj", "pw", 1);
        struct row {
            const char *what;
            std::string more;
            size_t items;
        };
        const std::vector<row> rows = {
            {"fragments 3, 1, 2 of the song form", "--order 3,1,2", 1},
            {"a new id in the middle discards", "--order 1,2,3 --switch-id-after 2", 0},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(r.what);
            const size_t before = factory.last->sink.items().size();
            pythonClient c(clientArgs(rig.port(), "--version 2.1 --login dj --password pw --metadata " +
                                                      quoted(m_dir / "doc.xml") + " --fragment " +
                                                      std::to_string(fragment) + " --terminate " + r.more),
                           "vesper_dj_client.py");
            EXPECT_TRUE(c.ok());
            EXPECT_NE(c.output().find("1005\tb'ACK:Ok'"), std::string::npos) << c.output();
            ASSERT_TRUE(waitFor([&] { return rig.onAir().empty(); }, 5000));
            const auto items = factory.last->sink.items();
            ASSERT_EQ(items.size() - before, r.items);
            if (r.items) {
                const metadataItem &item = items.back();
                EXPECT_EQ(item.m_xml.hideAsString(), doc);
                EXPECT_TRUE(item.fromMetadataXml());
                EXPECT_FALSE(item.fromMetadataXmlNew());
                EXPECT_EQ(testSupport::xmllintComplaints({item.m_xml.hideAsString()}), "");
            }
        }
    }
    setStopFlag(true);
    sourceAndEndpointManager::shutdown();
    setStopFlag(false);
    sourceAndEndpointManager::setEndpointFactoryForTesting(nullptr);
}

// A DJ on air that sends nothing still makes way within a listener pass.
TEST_F(VespDjEndToEnd, AnIdleDjMakesWayForABanAndAStrongerBeaconDj) {
    vespRig rig;
    rig.addDJ("low", "pl", 1);
    rig.addDJ("high", "ph", 2);
    auto loginIdle = [&](peer &p) {
        p.send(frameOf(vespType::AUTHENTICATIONREQUEST, "2:1:low:pl"));
        const std::string ack = vespFormMessage(vespType::AUTHENTICATIONREQUEST, std::string("ACK:2:Allow\0", 12));
        return p.receive(5000, ack.size()) == ack;
    };
    {
        peer p(rig.port());
        ASSERT_TRUE(loginIdle(p));
        ASSERT_EQ(rig.onAir(), "low");
        const auto t0 = Clock::now();
        rig.manager().banActiveDJ(60);
        EXPECT_TRUE(p.closedWithin(2500));
        EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2500));
        EXPECT_TRUE(waitFor([&] { return rig.onAir().empty(); }, 2000));
        rig.manager().unbanDJ("low");
    }
    {
        int beaconPort = 0;
        const auto beacon = listenOnFreePort<beaconListener>(beaconPort);
        beacon->start();
        peer p(rig.port());
        ASSERT_TRUE(loginIdle(p));
        peer b(beaconPort);
        // At worst a listener pass (1 s) for the idle DJ and a half-second retry for the
        // stronger one: 1.5 s, and the bounds leave a second for a loaded machine. Without
        // the kick the idle DJ would stay until the 30 s idle time-out.
        const auto t0 = Clock::now();
        b.send("high:ph\r\n");
        EXPECT_EQ(b.receive(5000, kOk.size()), kOk);
        EXPECT_TRUE(p.closedWithin(2500));
        EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2500));
        EXPECT_EQ(rig.onAir(), "high");
        b.close();
        beacon->stop();
        beacon->join();
    }
}

TEST_F(VespDjEndToEnd, APeerThatNeverLogsInIsClosedAtTheDeadline) {
    vespRig rig;
    gConfig.setOptionList({{"autodumpsourcetime", "1"}});
    testSupport::logCapture capture;
    peer p(rig.port());
    const auto t0 = Clock::now();
    bool closed = false;
    // Garbage and CIPHER requests every 100 ms: activity that does not count as a login.
    for (int i = 0; i < 40 && !closed; ++i) {
        p.send("\x01\x02garbage" + frameOf(vespType::CIPHER, "2.1"));
        p.receive(100, SIZE_MAX, &closed);
    }
    const auto elapsed = Clock::now() - t0;
    EXPECT_TRUE(closed);
    EXPECT_GT(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::milliseconds(3500));
    rig.stop();
    EXPECT_TRUE(hasLine(capture.lines(), "E:[DJPROTOCOLVESP] Timeout while waiting for authentication" + kFromPeer));
}

// A granted DJ holds the air, so its negotiation (up to STANDBY or its first audio) is
// due within the set-up deadline of the grant however slowly its frames come; once it
// is done the stream goes on past the deadline.
TEST_F(VespDjEndToEnd, TheNegotiationIsDueWithinTheSetUpDeadline) {
    struct row {
        const char *what;
        std::string then; // sent at once after the login
        uint16_t trickled; // one frame of this type every 200 ms
        bool closes;
    } rows[] = {
        {"set-up messages only", "", vespType::ICYGENRE, true},
        {"STANDBY, then audio", frameOf(vespType::STANDBY, ""), vespType::MP3_DATA, false},
        {"audio at once", "", vespType::MP3_DATA, false},
    };
    gDjSetupDeadlineMs = 1000;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        vespRig rig;
        rig.addDJ("dj", "pw", 1);
        testSupport::logCapture capture;
        peer p(rig.port());
        // Before the login is sent, so before the grant the deadline counts from.
        const auto t0 = Clock::now();
        p.send(frameOf(vespType::AUTHENTICATIONREQUEST, "2:1:dj:pw") + r.then);
        const std::string ack = vespFormMessage(vespType::AUTHENTICATIONREQUEST, std::string("ACK:2:Allow\0", 12));
        // The answer to what was sent with the login may come in the same read.
        ASSERT_EQ(p.receive(5000, ack.size()).substr(0, ack.size()), ack);
        std::string frames;
        for (int i = 0; i < 15; ++i) frames += frameOf(r.trickled, "x");
        // Byte by byte, a frame in 200 ms: the connection is never idle.
        trickler slow(p, frames, 200 / int(frameOf(r.trickled, "x").size()));
        bool closed = false;
        p.receive(2600, SIZE_MAX, &closed);
        EXPECT_EQ(closed, r.closes);
        if (r.closes) {
            EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(1000));
        }
        EXPECT_EQ(rig.onAir(), r.closes ? "" : "dj");
        rig.stop();
        EXPECT_EQ(hasLine(capture.lines(), "E:[DJPROTOCOLVESP] Timeout while waiting to receive packet: the stream "
                                           "set-up was not complete within 1 s of the login" + kFromPeer),
                  r.closes);
    }
    gDjSetupDeadlineMs = kDjSetupDeadlineMs;
}

struct broadcasterCase {
    const char *what;
    bool is21;
};

// Our own Vesper output, given a DJ's login and password, is a DJ on our listener.
TEST_F(VespDjEndToEnd, OurBroadcasterOfBothVersionsReachesOk) {
    gBroadcasterWaitStepMs = 5;
    for (const broadcasterCase &r : {broadcasterCase{"2.0", false}, broadcasterCase{"2.1", true}}) {
        SCOPED_TRACE(r.what);
        vespRig rig;
        rig.addDJ("caster", "secret-pw", 1);
        testSupport::logCapture capture;
        encoderOutputBuffer ring(65536);
        std::string audio;
        for (int i = 0; i < 6000; ++i)
            audio += static_cast<char>((i * 13) & 0xff);
        outputThreadOf<vesp2Broadcaster> t(uniString::utf8("127.0.0.1"), rig.port(), 1, uniString::utf8("caster"),
                                           uniString::utf8("secret-pw"), uniString::utf8("mp3"), 128000, false, false,
                                           &ring, r.is21);
        t.start();
        const bool ok = waitFor([&] { return t.body().status().hideAsString() == "OK"; }, 10000);
        EXPECT_TRUE(ok) << t.body().status().hideAsString();
        EXPECT_EQ(rig.onAir(), "caster");
        EXPECT_EQ(rig.contentType(), r.is21 ? "mp3" : "");
        ring.write(reinterpret_cast<const uint8_t *>(audio.data()), static_cast<uint32_t>(audio.size()));
        std::string got;
        waitFor(
            [&] {
                got += rig.drainRing();
                return got.size() >= audio.size();
            },
            10000);
        EXPECT_TRUE(got == audio) << got.size();
        EXPECT_EQ(rig.contentType(), "mp3");
        setStopFlag(true);
        t.join();
        setStopFlag(false);
        rig.stop();
        for (const auto &l : capture.lines()) {
            EXPECT_EQ(l.find("secret-pw"), std::string::npos) << l;
            EXPECT_EQ(l.find(vespEncodeCredential(std::vector<uint8_t>{'q', 'u', 'e', 'n', 'c', 'h'}, "secret-pw")),
                      std::string::npos)
                << l;
        }
    }
    gBroadcasterWaitStepMs = 1000;
}

} // namespace
