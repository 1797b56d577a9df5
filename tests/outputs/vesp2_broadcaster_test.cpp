/*
 * Drives Vesper 2 broadcasters over loopback against a scripted peer process, which reports
 * connections, frames, audio, documents and files as events. A peer is started first to get its
 * port, then an output thread; the test waits for a status text or a peer event and compares what
 * arrived. The fixture shortens the process-wide waits and timeouts and restores them afterwards.
 * All broadcasters share one stop flag, so it is raised to end threads and lowered only after they
 * are joined. The tests go from handshake and reconnects to paced audio, titles and special file
 * uploads.
 */
#include "outputs/vesp2_broadcaster.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/decoded_data_hub.h"
#include "config/config.h"
#include "outputs/output_thread.h"
#include "outputs/source_and_endpoint_manager.h"
#include "support/command_output.h"
#include "support/log_capture.h"
#include "support/temp_files.h"
#include "support/xmllint.h"
#include "tests/outputs/vesper_peer_process.h"

namespace {

struct endpointArgs {
    // Version 2.1 adds two steps to the handshake, the cipher request 0x1009 and the mime type
    // 0x1040.
    bool is21 = false;
    std::string user = "dj";
    std::string auth = "secret-auth";
    std::string encoder = "mp3";
    int bitrate = 128000;
};

class Vesp2Broadcaster : public ::testing::Test {
protected:
    void SetUp() override {
        setStopFlag(false);
        gBroadcastStallManager = new broadcastStallManager;
        // A wait is made of steps that normally last 1000 ms; 60 steps of 5 ms make the 300 ms.
        gBroadcasterWaitStepMs = 5; // a dropped connection waits 0.3 s
        // Long enough for the peer's answer on loopback, short enough for the row with a silent
        // peer to run out quickly.
        vesp2Limits::replyTimeoutMs = 400;
        vesp2Limits::sendStallMs = 400;
        vesp2Limits::connectTimeoutMs = 5000;
    }
    void TearDown() override {
        setStopFlag(false);
        // The limits are globals, so a test may change them freely and leave the restoring to
        // these lines.
        gBroadcasterWaitStepMs = 1000;
        vesp2Limits::replyTimeoutMs = 30000;
        vesp2Limits::sendStallMs = 30000;
        vesp2Limits::connectTimeoutMs = 30000;
        delete gBroadcastStallManager;
        gBroadcastStallManager = nullptr;
        gConfig.resetOptions();
    }

    std::unique_ptr<outputThreadOf<vesp2Broadcaster>> start(int port, const endpointArgs &a) {
        // Stream id 7 comes back in the expected authentication text, as in 2:7:dj:secret-auth.
        auto t = std::make_unique<outputThreadOf<vesp2Broadcaster>>(
            uniString::utf8("127.0.0.1"), port, 7, uniString::utf8(a.user), uniString::utf8(a.auth),
            uniString::utf8(a.encoder), a.bitrate, false, true, &m_ring, a.is21);
        t->start();
        return t;
    }

    // Stops the thread without the stop flag's help for the others: set, join, clear.
    static void finish(std::unique_ptr<outputThreadOf<vesp2Broadcaster>> &t) {
        setStopFlag(true);
        t->join();
        // t is the caller's pointer and is null from here on, so anything needed from body() must
        // be read before finish().
        t.reset();
        setStopFlag(false);
    }

    // Polls every 5 ms, so a status that lasts less can be missed. The text of a dropped
    // connection can be caught because it stays up while the broadcaster waits to reconnect.
    static bool waitStatus(vesp2Broadcaster &b, const std::string &want, int ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (b.status().hideAsString() == want) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // The broadcasters hold a pointer to this ring, so a test has to end its threads before the
    // fixture goes away.
    encoderOutputBuffer m_ring{65536};
};

// Some payloads end in a NUL that counts as part of the frame, and a string built from a literal
// would lose it.
std::string withNul(const std::string &s) { return s + std::string(1, '\0'); }

bool anyLineContains(const std::vector<std::string> &lines, const std::string &text) {
    for (const auto &l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

TEST_F(Vesp2Broadcaster, Version20ReachesOkWithClearCredentials) {
    vesperPeer peer({"--mode", "ok"});
    ASSERT_GT(peer.port(), 0);
    testSupport::logCapture capture;
    auto t = start(peer.port(), {});
    ASSERT_TRUE(waitStatus(t->body(), "OK", 10000)) << t->body().status().hideAsString();
    EXPECT_EQ(t->body().protocolName().hideAsString(), "Beacon 2.0/2.1");

    // Collects the frames in order of arrival up to the standby message 0x1004, the last step of
    // the handshake.
    const auto frames = peer.framesUntil(0x1004, 2000);
    // The buffer request 320 is twenty seconds of audio in KB: 128000 bit/s is 16 KB per second,
    // times 20. Without a configuration the name and genre go out as N/A.
    const std::vector<std::pair<int, std::string>> want = {
        {0x1001, "2:7:dj:secret-auth"},
        {0x1002, withNul("128000:128000")},
        {0x1003, withNul("320:0")},
        {0x1008, withNul("16377:0")},
        {0x1100, "N/A"},
        {0x1101, "N/A"},
        {0x1102, "http://www.example.com/"},
        {0x1103, withNul("0")},
        {0x1006, ""},
        {0x1004, ""},
    };
    EXPECT_EQ(frames, want);
    auto auth = peer.next("auth", 1000);
    // Fields 2 to 5 are the version, the stream id, the user and the credential as the peer read
    // them.
    ASSERT_EQ(auth.size(), 6u);
    EXPECT_EQ(auth[2], "2");
    EXPECT_EQ(auth[4], "dj");
    finish(t);
    const auto &lines = capture.lines();
    // Version 2.0 sends the credential in clear on the wire, but it must still stay out of the
    // log.
    EXPECT_FALSE(anyLineContains(lines, "secret-auth"));
    EXPECT_TRUE(anyLineContains(lines, "Sending Vesper2 authentication"));
    EXPECT_TRUE(anyLineContains(lines, "Negotiated buffer size is 320KB"));
    EXPECT_TRUE(anyLineContains(lines, "Streaming"));
}

TEST_F(Vesp2Broadcaster, Version21EnciphersAndSendsMimeType) {
    {
        // Read from the configuration when the step runs; the name is cut to 255 bytes.
        testSupport::TempDir dir;
        testSupport::writeFile(dir / "v.conf", "streamtitle=" + std::string(300, 'n') + "\npublic=1\n");
        // The file is deleted at the end of this block, before the broadcaster starts, so the
        // values have to come from the loaded configuration.
        gConfig.loadConfig({dir / "v.conf"});
    }
    vesperPeer peer({"--mode", "ok", "--key", "quench"});
    testSupport::logCapture capture;
    endpointArgs a;
    a.is21 = true;
    a.user = "";
    a.encoder = "aacp";
    a.bitrate = 64000;
    auto t = start(peer.port(), a);
    ASSERT_TRUE(waitStatus(t->body(), "OK", 10000)) << t->body().status().hideAsString();
    const auto frames = peer.framesUntil(0x1004, 2000);
    // The ten frames of version 2.0 plus the cipher request and the mime type.
    ASSERT_EQ(frames.size(), 12u);
    const std::vector<int> order = {0x1009, 0x1001, 0x1040, 0x1002, 0x1003, 0x1008,
                                    0x1100, 0x1101, 0x1102, 0x1103, 0x1006, 0x1004};
    for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(frames[i].first, order[i]) << i;
    EXPECT_EQ(frames[0].second, "2.1");
    // An empty user id leaves an empty field: two colons in a row.
    const std::string expectedAuth =
        "2.1:7::" + vespEncodeCredential(std::vector<uint8_t>{'q', 'u', 'e', 'n', 'c', 'h'}, "secret-auth");
    EXPECT_EQ(frames[1].second, expectedAuth);
    EXPECT_EQ(frames[2].second, withNul("audio/aacp"));
    // Half the bitrate of the 2.0 test, hence half its buffer: 8 KB per second × 20.
    EXPECT_EQ(frames[4].second, withNul("160:0"));
    EXPECT_EQ(frames[6].second, std::string(255, 'n'));
    EXPECT_EQ(frames[9].second, withNul("1"));
    // The peer's own XTEA reads the credentials back.
    auto auth = peer.next("auth", 1000);
    ASSERT_EQ(auth.size(), 6u);
    EXPECT_EQ(auth[2], "2.1");
    EXPECT_EQ(auth[3], "7");
    EXPECT_EQ(auth[4], "");
    EXPECT_EQ(auth[5], "secret-auth");
    finish(t);
    const auto &lines = capture.lines();
    EXPECT_TRUE(anyLineContains(lines, "Sending Vesper 2.1 authentication"));
    // "2.1:7::" is seven characters long, so substr(7) leaves just the enciphered credential;
    // neither it, the plain text nor the key may be logged.
    for (const std::string &secret : {std::string("secret-auth"), std::string("quench"), expectedAuth.substr(7)})
        EXPECT_FALSE(anyLineContains(lines, secret)) << secret;
}

// Gives two lower-case digits per byte, "NAK" becoming 4e414b. The loop variable is unsigned so
// that bytes from 0x80 up still index the digit table correctly.
std::string hexOf(const std::string &s) {
    static const char *d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

struct failureRow {
    bool is21;
    std::vector<std::string> peerArgs;
    std::string status; // after "Disconnected - "
};

// The peer answers message type `at` with this text. It serves for ACK and malformed replies as
// well as for NAK.
std::vector<std::string> nak(int at, const std::string &reply) {
    return {"--mode", "payload", "--at", std::to_string(at), "--hex", hexOf(reply)};
}
// The default 0x2000 is the 8192 seen in the status texts, and 0x1002 is 4098.
std::vector<std::string> wrongType(int at, int type = 0x2000) {
    return {"--mode", "wrongtype", "--at", std::to_string(at), "--type", std::to_string(type)};
}

// Every row: the connection ends with the text in the status, and after the wait a new
// connection comes; the stop flag stays clear throughout.
TEST_F(Vesp2Broadcaster, FailureTable) {
    // The reason is the field after the first colon, so "NAK:2.1:Version Error" gives 2.1, and it
    // is cut to 512 characters. Limits are tried one step outside: a key of 257 bytes, where 256
    // passes in AcceptedVariantsGoOn, and a payload of 16378, one more than the 16377 offered.
    // Replies such as abc, 0 and -5 end as too small.
    const std::vector<failureRow> rows = {
        {true, wrongType(0x1009), "Unexpected message type (8192) in cipher response."},
        {true, wrongType(0x1001, 0x1002), "Unexpected message type (4098) in authentication response."},
        {true, wrongType(0x1040), "Unexpected message type (8192) in mime type response."},
        {false, wrongType(0x1002), "Unexpected message type (8192) in broadcast setup response."},
        {false, wrongType(0x1003), "Unexpected message type (8192) in negotiate buffer size response."},
        {false, wrongType(0x1008), "Unexpected message type (8192) in payload negotiation response."},
        {false, wrongType(0x1100), "Unexpected message type (8192) in ICY-NAME response."},
        {false, wrongType(0x1101), "Unexpected message type (8192) in ICY-GENRE response."},
        {false, wrongType(0x1102), "Unexpected message type (8192) in ICY-URL response."},
        {false, wrongType(0x1103), "Unexpected message type (8192) in ICY-PUB response."},
        {false, wrongType(0x1006), "Unexpected message type (8192) in metadata response."},
        {false, wrongType(0x1004), "Unexpected message type (8192) in standby response."},
        {true, nak(0x1009, "NAK:2.1:Version Error"), "Cipher response failed because 2.1"},
        {false, nak(0x1001, "NAK:2:Deny"), "Authentication failed because 2"},
        {true, nak(0x1040, "NAK:Unsupported mime type"), "Mime type failed because Unsupported mime type"},
        {false, nak(0x1002, "NAK:Parse error"), "Broadcast setup failed because Parse error"},
        {false, nak(0x1003, "NAK:Parse error"), "Buffer negotiation failed because Parse error"},
        {false, nak(0x1008, "NAK:Parse error"), "Payload negotiation failed because Parse error"},
        {false, nak(0x1006, "NAK:No"), "Metadata failed because No"},
        {false, nak(0x1004, "NAK:Configuration Error"), "Standby failed because Configuration Error"},
        {false, nak(0x1002, "NAK:" + std::string(600, 'r')), "Broadcast setup failed because " + std::string(512, 'r')},
        {false, nak(0x1002, "WHAT"), "Unknown broadcast setup response [WHAT]"},
        {true, nak(0x1009, "ACK:" + std::string(257, 'k')), "Cipher key is too long"},
        {false, nak(0x1001, "ACK"), "Badly formed authentication response. Needs 3 fields, only 2 received"},
        {false, nak(0x1003, ""), "Badly formed negotiate buffer size response. Needs 2 fields, only 1 received"},
        {false, nak(0x1008, "ACK:16378"), "Negotiated payload size larger than internal maximum"},
        {false, nak(0x1008, "ACK:100"), "Negotiated payload size too small"},
        {false, nak(0x1008, "ACK:abc"), "Negotiated payload size too small"},
        {false, nak(0x1008, "ACK:0"), "Negotiated payload size too small"},
        {false, nak(0x1008, "ACK:-5"), "Negotiated payload size too small"},
        {false, {"--mode", "close", "--at", std::to_string(0x1003)}, "Server went away"},
        {false, {"--mode", "silent", "--at", std::to_string(0x1002)}, "Timed out waiting for server reply"},
        {false, {"--mode", "bighead", "--at", std::to_string(0x1001)}, "Payload is larger than allowed maximum"},
    };
    // A few rows at a time, each with its own peer and broadcaster.
    constexpr size_t kBatch = 6;
    // Each row has to sit through a reconnect wait, so a batch lets six of those waits overlap.
    for (size_t first = 0; first < rows.size(); first += kBatch) {
        const size_t last = std::min(rows.size(), first + kBatch);
        std::vector<std::unique_ptr<vesperPeer>> peers;
        std::vector<std::unique_ptr<outputThreadOf<vesp2Broadcaster>>> threads;
        for (size_t i = first; i < last; ++i) {
            peers.push_back(std::make_unique<vesperPeer>(rows[i].peerArgs));
            endpointArgs a;
            a.is21 = rows[i].is21;
            threads.push_back(start(peers.back()->port(), a));
        }
        for (size_t i = first; i < last; ++i) {
            // Rows are counted over the whole table but peers and threads within the batch, hence
            // the subtraction.
            auto &b = threads[i - first]->body();
            vesperPeer &p = *peers[i - first];
            const std::string want = "Disconnected - " + rows[i].status;
            EXPECT_TRUE(waitStatus(b, want, 10000)) << want << "\n got: " << b.status().hideAsString();
            // The first accept event belongs to the connection that failed; only a second one
            // shows that the broadcaster came back.
            EXPECT_FALSE(p.next("accept", 100).empty()) << want;
            EXPECT_FALSE(p.next("accept", 10000).empty()) << "no second connection: " << want;
            // A failing endpoint must not bring the others down through the shared flag.
            EXPECT_FALSE(getStopFlag());
        }
        // One raise ends the whole batch. The flag is lowered only after every join, because a
        // thread still running would otherwise go on reconnecting.
        setStopFlag(true);
        for (auto &t : threads) t->join();
        threads.clear();
        setStopFlag(false);
    }
}

TEST_F(Vesp2Broadcaster, AcceptedVariantsGoOn) {
    struct row {
        bool is21;
        std::vector<std::string> peerArgs;
        std::string encoder;
        std::string logLine; // contained in some line
    };
    // The longest key accepted; one byte more ends the connection in FailureTable.
    const std::string key256(256, 'k');
    // A refused ICY field is only logged and the handshake goes on, unlike a refusal of the setup
    // or standby step. "NAK" and "NAK:" both leave the reason empty.
    const std::vector<row> rows = {
        {true, {"--key", key256}, "mp3", "Streaming"},
        {false, nak(0x1008, "ACK:8000"), "mp3", "Negotiated payload size is 8000"},
        {false, nak(0x1101, "NAK:Nope"), "mp3", "ICY-GENRE failed because Nope"},
        {false, nak(0x1100, "NAK"), "mp3", "ICY-NAME failed because "},
        {false, nak(0x1103, "NAK:"), "mp3", "ICY-PUB failed because "},
    };
    for (const row &r : rows) {
        testSupport::logCapture capture;
        vesperPeer peer(r.peerArgs);
        endpointArgs a;
        a.is21 = r.is21;
        a.encoder = r.encoder;
        auto t = start(peer.port(), a);
        EXPECT_TRUE(waitStatus(t->body(), "OK", 10000)) << r.logLine << ": " << t->body().status().hideAsString();
        if (r.is21) {
            auto auth = peer.next("auth", 1000);
            ASSERT_EQ(auth.size(), 6u);
            // The peer deciphers with the full 256-byte key, so a key cut short on our side would
            // show up here.
            EXPECT_EQ(auth[5], "secret-auth");
        }
        finish(t);
        EXPECT_TRUE(anyLineContains(capture.lines(), r.logLine)) << r.logLine;
    }
}

// The missing mime type does not stop the handshake, which carries on to the broadcast setup. The
// connection ends over the audio type code for the encoder, and that is the text the status shows.
TEST_F(Vesp2Broadcaster, UnknownEncoderSendsBareNulAsMimeType) {
    testSupport::logCapture capture;
    vesperPeer peer({"--mode", "ok"});
    endpointArgs a;
    a.is21 = true;
    a.encoder = "ogg";
    auto t = start(peer.port(), a);
    EXPECT_TRUE(waitStatus(t->body(), "Disconnected - Could not find vesper type code for encoder type ogg", 10000))
        << t->body().status().hideAsString();
    const auto frames = peer.framesUntil(0x1004, 2000);
    ASSERT_GE(frames.size(), 4u);
    // Index 2 because the cipher request and the authentication come first.
    EXPECT_EQ(frames[2].first, 0x1040);
    EXPECT_EQ(frames[2].second, std::string(1, '\0'));
    EXPECT_EQ(frames[3].first, 0x1002);
    finish(t);
    EXPECT_TRUE(anyLineContains(capture.lines(), "No mime type for encoder ogg"));
}

TEST_F(Vesp2Broadcaster, ReconnectsToARestartedPeer) {
    auto peer = std::make_unique<vesperPeer>(std::vector<std::string>{"--mode", "ok"});
    const int port = peer->port();
    auto t = start(port, {});
    ASSERT_TRUE(waitStatus(t->body(), "OK", 10000));
    // Stops the peer under a running stream, so the broadcaster finds out from the closed
    // connection and not from a reply.
    peer->stop();
    EXPECT_TRUE(waitStatus(t->body(), "Disconnected - Server went away", 10000)) << t->body().status().hideAsString();
    // Takes the same port again, since the running broadcaster keeps the address it was built
    // with.
    peer = std::make_unique<vesperPeer>(std::vector<std::string>{"--mode", "ok", "--port", std::to_string(port)});
    ASSERT_EQ(peer->port(), port);
    EXPECT_TRUE(waitStatus(t->body(), "OK", 10000)) << t->body().status().hideAsString();
    EXPECT_FALSE(getStopFlag());
    finish(t);
}

TEST_F(Vesp2Broadcaster, RefusedAndUnresolvedHostsAreRetried) {
    testSupport::logCapture capture;
    // A port nobody listens on: the listener is closed before the broadcaster starts.
    int port;
    {
        vesperPeer peer({"--mode", "ok"});
        port = peer.port();
    }
    auto t = start(port, {});
    // The log names the nominal 60 s; with the shortened step the real wait is 0.3 s.
    EXPECT_TRUE(capture.waitFor("W:" + t->body().logPrefix() + "Error connecting to stream host [waiting 60s]", 5000));
    // No reason follows the word here, as there was no connection that could have failed.
    EXPECT_EQ(t->body().status().hideAsString(), "Disconnected");
    finish(t);
    // The .invalid domain is reserved and never resolves, so the lookup fails on any network.
    auto u = std::make_unique<outputThreadOf<vesp2Broadcaster>>(
        uniString::utf8("no-such-host.invalid"), 1, 1, uniString::utf8(""), uniString::utf8(""),
        uniString::utf8("mp3"), 128000, false, false, &m_ring, false);
    u->start();
    EXPECT_TRUE(capture.waitFor("W:" + u->body().logPrefix() + "Error resolving stream host [waiting 30s]", 10000));
    finish(u);
}

TEST_F(Vesp2Broadcaster, StopFlagEndsAHangingConnect) {
    // In this mode the connection attempt is left hanging, so the thread is still connecting when
    // the flag goes up.
    vesperPeer peer({"--mode", "noaccept"});
    ASSERT_GT(peer.port(), 0);
    testSupport::logCapture capture;
    auto t = start(peer.port(), {});
    ASSERT_TRUE(capture.waitFor("I:" + t->body().logPrefix() + "Connecting to stream host", 5000));
    // Gives the attempt time to be under way; the status must not have moved on to anything else.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(t->body().status().hideAsString(), "Disconnected");
    const auto before = std::chrono::steady_clock::now();
    setStopFlag(true);
    t->join();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before).count();
    // Far below the 5000 ms connect timeout of the fixture, so only the stop flag can have ended
    // the attempt this soon.
    EXPECT_LT(took, 1000);
    t.reset();
    setStopFlag(false);
}

} // namespace

namespace {

// The manager builds a Vesper 2.1 endpoint from the configuration, starts it with its
// encoder, and joins and deletes it at shutdown.
TEST(Vesp2Endpoint, ManagerStartsAndStopsAVesperEndpoint) {
    setStopFlag(false);
    gBroadcasterWaitStepMs = 100;
    gBroadcastStallManager = new broadcastStallManager;
    gDecodedDataHub = new decodedDataHub;
    vesperPeer peer({"--mode", "ok", "--key", "quench"});
    ASSERT_GT(peer.port(), 0);
    {
        testSupport::TempDir dir;
        // Protocol 3 selects Vesper 2.1; the stream id, user and credential are checked below as
        // the peer received them.
        testSupport::writeFile(dir / "v.conf",
                               "outprotocol_0=3\nencoder_0=mp3\nbitrate_0=96000\nsamplerate_0=44100\nchannels_0=2\n"
                               "serverip_0=127.0.0.1\nserverport_0=" +
                                   std::to_string(peer.port()) +
                                   "\nvespstreamid_0=3\nvespuserid_0=station\nvespauth_0=letmein\n");
        gConfig.loadConfig({dir / "v.conf"});
    }
    sourceAndEndpointManager::startup();
    ASSERT_EQ(sourceAndEndpointManager::broadcasterCount(), 1);
    const auto frames = peer.framesUntil(0x1004, 10000);
    ASSERT_FALSE(frames.empty());
    // The cipher request comes first only in version 2.1, so this shows that the protocol number
    // was honoured.
    EXPECT_EQ(frames.front().first, 0x1009);
    EXPECT_EQ(frames.back().first, 0x1004);
    auto auth = peer.next("auth", 1000);
    ASSERT_EQ(auth.size(), 6u);
    EXPECT_EQ(auth[3], "3");
    EXPECT_EQ(auth[4], "station");
    EXPECT_EQ(auth[5], "letmein");
    // Still owned by the manager, so the pointer must not be used after shutdown().
    baseBroadcaster *b = sourceAndEndpointManager::broadcaster(0);
    EXPECT_EQ(b->protocolName().hideAsString(), "Beacon 2.0/2.1");

    // Raised before shutdown(), which joins the output threads and would otherwise wait for one
    // that is still streaming.
    setStopFlag(true);
    sourceAndEndpointManager::shutdown();
    EXPECT_EQ(sourceAndEndpointManager::broadcasterCount(), 0);
    peer.stop();
    // Deleted only after shutdown() has joined the threads that may still use it.
    delete gDecodedDataHub;
    gDecodedDataHub = nullptr;
    delete gBroadcastStallManager;
    gBroadcastStallManager = nullptr;
    gBroadcasterWaitStepMs = 1000;
    setStopFlag(false);
    gConfig.resetOptions();
}

} // namespace

namespace {
// --- Streaming: paced audio and title documents ---

metadata titleTags(const std::string &title, const std::string &artist) {
    // TIT2 is the ID3v2 title frame and TPE1 the lead artist.
    metadata tags;
    tags.put(frameId_TIT2(), new metadata::metaValue<ID3V2::stringList>({uniString::utf8(title)}));
    tags.put(frameId_TPE1(), new metadata::metaValue<ID3V2::stringList>({uniString::utf8(artist)}));
    return tags;
}

// Both accessors return references, and songForm picks the one to set: it tells the builder
// whether the XML holds a song element or ID3 frame names.
metadataItem xmlItem(const std::string &xml, bool songForm, time_t due) {
    metadataItem item(uniString::utf8(""), metadata(), due);
    item.m_xml = uniString::utf8(xml);
    (songForm ? item.fromMetadataXml() : item.fromMetadataXmlNew()) = true;
    return item;
}

// A file that cannot be opened reads as empty, so a comparison fails on the content instead of
// crashing.
std::string readAll(const std::string &path) {
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

TEST(VespTitleTiming, LateEarlyAndStale) {
    const time_t now = 1000000;
    // A title up to 300 seconds late still goes and one at 301 is dropped, while one second ahead
    // is enough to wait. A due time of 0 is 1000000 seconds late here and is dropped like any
    // other.
    const std::vector<std::pair<time_t, vespTitleTiming>> rows = {
        {now, vespTitleTiming::send},       {now - 300, vespTitleTiming::send}, {now - 301, vespTitleTiming::drop},
        {now + 1, vespTitleTiming::wait},   {now + 10, vespTitleTiming::wait},  {0, vespTitleTiming::drop},
    };
    for (const auto &r : rows) EXPECT_EQ(vespTitleTimingAt(r.first, now), r.second) << now - r.first;
}

// Every row: both documents well-formed (or empty where conversion fails) and holding
// the title in their own form.
TEST(VespTitleDocuments, BuilderTableByWhatTheItemCarries) {
    testSupport::logCapture capture;
    struct row {
        std::string what;
        metadataItem item;
        std::string frameIdHas; // empty: the document is empty
        std::string songHas;
    };
    // With this flag the name is itself the title and not a path.
    metadataItem plain(uniString::utf8("Live%20Set"), metadata(), 0);
    plain.plainTitle() = true;
    // Tags without a title: the builder must fall back to the file name, stripped of directory and
    // extension, although the artist is there.
    metadataItem noTitleTags(uniString::utf8("/music/From The Name.mp3"), metadata(), 0);
    noTitleTags.m_tags.put(frameId_TPE1(), new metadata::metaValue<ID3V2::stringList>({uniString::utf8("x")}));
    // In the last row the XML is cut off. The frame-id form needs it parsed and comes out empty,
    // while the song form passes on the text as received.
    const std::vector<row> rows = {
        {"tags", metadataItem(uniString::utf8("/m/f.mp3"), titleTags("Tom & Jerry <1>", "Duo"), 0),
         "<TIT2>Tom &amp; Jerry &lt;1&gt;</TIT2>", "<name>Tom &amp; Jerry &lt;1&gt;</name>"},
        {"file name (no TIT2)", noTitleTags, "<TIT2>From The Name</TIT2>", "<name>From The Name</name>"},
        {"bare title, percent-decoded", plain, "<TIT2>Live Set</TIT2>", "<name>Live Set</name>"},
        {"song form", xmlItem("<metadata><song><name>Sung</name><artist>A</artist></song></metadata>", true, 0),
         "<TIT2>Sung</TIT2>", "<name>Sung</name>"},
        {"frame-id form", xmlItem("<metadata><TIT2>Framed</TIT2></metadata>", false, 0), "<TIT2>Framed</TIT2>",
         "<name>Framed</name>"},
        {"broken song form", xmlItem("<metadata><song><name>x</song>", true, 0), "", "<name>x</song>"},
    };
    std::vector<std::string> docs;
    for (const row &r : rows) {
        const vespTitleDocuments d = vespBuildTitleDocuments(r.item);
        if (r.frameIdHas.empty()) EXPECT_EQ(d.frameIdForm, "") << r.what;
        else {
            EXPECT_NE(d.frameIdForm.find(r.frameIdHas), std::string::npos) << r.what << ": " << d.frameIdForm;
            docs.push_back(d.frameIdForm);
        }
        EXPECT_NE(d.songForm.find(r.songHas), std::string::npos) << r.what << ": " << d.songForm;
        // The broken document is malformed on purpose and would make xmllint complain, so it is
        // left out.
        if (r.what.rfind("broken", 0) != 0) docs.push_back(d.songForm);
    }
    EXPECT_EQ(testSupport::xmllintComplaints(docs), "");
    EXPECT_TRUE(anyLineContains(capture.lines(), "[VESP2] Could not parse 3902 metadata "));
}

class Vesp2Streaming : public Vesp2Broadcaster {
protected:
    // Always version 2.0. With radio and fresh both false no titles are sent, as
    // NoSwitchSendsNoTitleButAudioFlows shows.
    std::unique_ptr<outputThreadOf<vesp2Broadcaster>> startWith(int port, int bitrate, bool radio, bool fresh) {
        auto t = std::make_unique<outputThreadOf<vesp2Broadcaster>>(
            uniString::utf8("127.0.0.1"), port, 7, uniString::utf8("dj"), uniString::utf8("a"),
            uniString::utf8("mp3"), bitrate, radio, fresh, &m_ring, false);
        t->start();
        return t;
    }
    std::vector<std::string> peerArgs(std::vector<std::string> more = {}) {
        // The peer writes the audio payloads to this file one after the other, so it can be
        // compared with what went into the ring.
        more.insert(more.end(), {"--audio", m_dir / "audio.bin"});
        return more;
    }
    // Waits for `count` bytes of audio at the peer; the frame lengths seen on the way.
    static std::vector<int> audioUntil(vesperPeer &peer, size_t count, int ms) {
        // Stops early when no audio comes within ms, so the lengths may add up to less than count
        // and the caller has to check the data itself.
        std::vector<int> lengths;
        size_t got = 0;
        while (got < count) {
            auto e = peer.next("audio", ms);
            if (e.size() < 4) break;
            lengths.push_back(std::stoi(e[3]));
            got += static_cast<size_t>(lengths.back());
        }
        return lengths;
    }
    // The next complete document: {type, text}.
    static std::pair<int, std::string> nextDocument(vesperPeer &peer, int ms) {
        auto e = peer.next("document", ms);
        // A type of 0 means that the wait ran out. An event with only three fields is a document
        // without text.
        if (e.size() < 3) return {0, ""};
        return {std::stoi(e[2]), vesperPeer::unhex(e.size() > 3 ? e[3] : "")};
    }
    testSupport::TempDir m_dir;
};

// Audio leaves as frames no larger than a second's worth and the payload size, in the
// ring's order and whole; the credit built up before data comes shows the caps.
TEST_F(Vesp2Streaming, AudioFramesArePacedCappedAndInOrder) {
    struct row {
        int bitrate;
        std::vector<std::string> peerExtra;
        // The smaller of a second of audio and the payload size: 96000 / 8 = 12000, while 320000 /
        // 8 = 40000 is cut to 16377, or to the 8000 that the peer asked for.
        int cap;
        size_t bytes;
    };
    const std::vector<row> rows = {
        {96000, {}, 12000, 30000},
        {320000, {}, 16377, 60000},
        {320000, nak(0x1008, "ACK:8000"), 8000, 40000},
    };
    for (const row &r : rows) {
        // The recording and the ring outlive a row, and leftovers would spoil the byte comparison
        // of the next one.
        std::remove((m_dir / "audio.bin").c_str());
        m_ring.clear();
        vesperPeer peer(peerArgs(r.peerExtra));
        auto t = startWith(peer.port(), r.bitrate, false, false);
        ASSERT_TRUE(waitStatus(t->body(), "OK", 10000)) << t->body().status().hideAsString();
        // Longer than a second: the credit exceeds every cap when the data arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        std::string data(r.bytes, '\0');
        // Generated bytes with a seed per row, so a lost, repeated or swapped frame changes the
        // result.
        uint32_t x = 12345u + static_cast<uint32_t>(r.bitrate);
        for (char &c : data) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 24);
        }
        ASSERT_EQ(m_ring.write(data.data(), static_cast<uint32_t>(data.size())), data.size());
        const auto lengths = audioUntil(peer, data.size(), 5000);
        ASSERT_FALSE(lengths.empty()) << r.bitrate;
        // The saved-up credit makes the very first frame a full one, which shows the cap exactly;
        // the loop after it checks the rest.
        EXPECT_EQ(lengths.front(), r.cap) << r.bitrate;
        for (int n : lengths) EXPECT_LE(n, r.cap) << r.bitrate;
        EXPECT_EQ(t->body().status().hideAsString(), "OK");
        finish(t);
        EXPECT_EQ(readAll(m_dir / "audio.bin"), data) << r.bitrate;
    }
}

// Streaming begins on the live edge: what the ring holds beyond its fill limit (bytes
// with no frame sync here, so exactly the excess) goes before the first audio frame.
TEST_F(Vesp2Streaming, StreamingStartsOnTheLiveEdge) {
    std::string data(50000, '\0');
    uint32_t x = 777u;
    for (char &c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>((x >> 24) & 0x7f); // never a sync byte
    }
    ASSERT_EQ(m_ring.write(data.data(), static_cast<uint32_t>(data.size())), data.size());
    // The ring is filled before any broadcaster runs, so the whole excess is still there when
    // streaming starts.
    m_ring.setFillLimit(16000);
    vesperPeer peer(peerArgs());
    auto t = startWith(peer.port(), 64000, false, false);
    ASSERT_TRUE(waitStatus(t->body(), "OK", 10000)) << t->body().status().hideAsString();
    audioUntil(peer, 16000, 5000);
    finish(t);
    // 50000 held less the limit of 16000 leaves 34000 to drop.
    EXPECT_EQ(readAll(m_dir / "audio.bin"), data.substr(34000));
}

TEST_F(Vesp2Streaming, TitlesGoAsFrameIdThenSongDocuments) {
    testSupport::logCapture capture;
    vesperPeer peer(peerArgs());
    auto t = startWith(peer.port(), 128000, true, true);
    ASSERT_TRUE(waitStatus(t->body(), "OK", 10000)) << t->body().status().hideAsString();
    // Titles are timed by the wall clock, so the due times are set relative to the present.
    const time_t now = ::time(nullptr);
    vesp2Broadcaster &b = t->body();
    // Due in 2 s: it holds back the one behind it, due now.
    b.pushMetadata(uniString::utf8("/m/a.mp3"), titleTags("Later", "X"), now + 2);
    b.pushMetadata(uniString::utf8("/m/b.mp3"), titleTags("Behind", "Y"), now);
    b.pushMetadata(uniString::utf8("/m/c.mp3"), titleTags("Stale", "Z"), now - 310);
    // Starts 290 seconds late and waits about two more behind the first title, which keeps it
    // inside the 300 second limit; the one before it, at 310, is already past it.
    b.pushMetadata(uniString::utf8("/m/d.mp3"), titleTags("Late", "W"), now - 290);
    std::vector<std::pair<int, std::string>> docs;
    // Three titles are sent, each as two documents. They are collected before checking so that a
    // failure shows the whole sequence.
    for (int i = 0; i < 6; ++i) docs.push_back(nextDocument(peer, 6000));
    const std::vector<std::pair<int, std::string>> want = {
        {0x3902, "<TIT2>Later</TIT2>"}, {0x3901, "<name>Later</name>"}, {0x3902, "<TIT2>Behind</TIT2>"},
        {0x3901, "<name>Behind</name>"}, {0x3902, "<TIT2>Late</TIT2>"}, {0x3901, "<name>Late</name>"},
    };
    std::vector<std::string> texts;
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(docs[i].first, want[i].first) << i;
        EXPECT_NE(docs[i].second.find(want[i].second), std::string::npos) << i << ": " << docs[i].second;
        texts.push_back(docs[i].second);
    }
    EXPECT_EQ(testSupport::xmllintComplaints(texts), "");
    // A short wait for a seventh document, which would mean that the stale title went out after
    // all.
    EXPECT_TRUE(nextDocument(peer, 300).second.empty());
    EXPECT_EQ(b.status().hideAsString(), "OK");
    finish(t);
    EXPECT_TRUE(anyLineContains(capture.lines(), "dropped stale metadata"));
    EXPECT_FALSE(anyLineContains(capture.lines(), "Stale"));
}

TEST_F(Vesp2Streaming, LargestDocumentsFitAndOneByteMoreSendsNeither) {
    testSupport::logCapture capture;
    vesperPeer peer(peerArgs());
    auto t = startWith(peer.port(), 128000, true, true);
    ASSERT_TRUE(waitStatus(t->body(), "OK", 10000)) << t->body().status().hideAsString();
    // 32 chunks of 16371 bytes, that is 523872: six bytes of each 16377-byte payload are not
    // document text.
    const size_t limit = 32 * (16377 - 6);
    // A frame-id document whose larger form is exactly `size` bytes.
    auto itemOfSize = [](size_t size, char fill) {
        auto make = [&](size_t n) {
            return xmlItem("<metadata><TIT2>" + std::string(n, fill) + "</TIT2></metadata>", false, 0);
        };
        auto larger = [](const metadataItem &item) {
            const vespTitleDocuments d = vespBuildTitleDocuments(item);
            return std::max(d.frameIdForm.size(), d.songForm.size());
        };
        // Measures the markup around a 1000-letter title and subtracts it: were the larger form
        // 1200 bytes, the overhead would be 200 and n would be size - 200. This holds because a
        // plain letter takes one byte and is not escaped.
        const size_t n = size - (larger(make(1000)) - 1000);
        metadataItem item = make(n);
        EXPECT_EQ(larger(item), size);
        return item;
    };
    metadataItem largest = itemOfSize(limit, 'a');
    metadataItem tooLarge = itemOfSize(limit + 1, 'b');
    // Built from the item itself before it is queued, so the bytes that arrive can be compared in
    // full.
    const vespTitleDocuments want = vespBuildTitleDocuments(largest);
    const time_t now = ::time(nullptr);
    // Due now, so neither waiting nor staleness interferes with the size check.
    largest.m_dueTime = tooLarge.m_dueTime = now;
    vesp2Broadcaster &b = t->body();
    b.pushMetadata(largest);
    b.pushMetadata(tooLarge);
    // Shows that the queue moves on: the oversized title must vanish in both forms and this one
    // follows directly.
    b.pushMetadata(uniString::utf8("/m/e.mp3"), titleTags("After", "V"), now);
    const auto first = nextDocument(peer, 10000);
    const auto second = nextDocument(peer, 10000);
    const auto third = nextDocument(peer, 10000);
    EXPECT_EQ(first.first, 0x3902);
    EXPECT_TRUE(first.second == want.frameIdForm) << first.second.size();
    EXPECT_EQ(second.first, 0x3901);
    EXPECT_TRUE(second.second == want.songForm) << second.second.size();
    EXPECT_EQ(third.first, 0x3902);
    EXPECT_NE(third.second.find("<TIT2>After</TIT2>"), std::string::npos) << third.second.size();
    int songChunks = 0;
    for (;;) {
        auto c = peer.next("chunk", 100);
        if (c.size() < 6) break;
        // Field 3 is the number of chunks in the document, so the short title's chunks are not
        // counted. Two forms of 32 chunks make 64.
        if (std::stoi(c[3]) == 32) ++songChunks;
    }
    // Both forms need all 32 chunks: more than half a megabyte in one flush.
    EXPECT_EQ(songChunks, 64);
    EXPECT_EQ(b.status().hideAsString(), "OK");
    finish(t);
    EXPECT_TRUE(anyLineContains(capture.lines(), "Metadata is too large ["));
    // The bound keeps a document of half a megabyte from being written to the log whole.
    for (const auto &l : capture.lines()) EXPECT_LT(l.size(), 1200u) << "a document logged uncut";
}

// Real encoded streams: the payloads of the endpoint's audio type, put together, are
// the ring's bytes in order and a stream the tools read.
TEST_F(Vesp2Streaming, EncodedAudioArrivesWholeInItsMessageType) {
    struct row {
        std::string encoder;
        std::string ffmpegArgs;
        // The message type of the audio frames depends on the encoder: 0x7000 for mp3 and 0x8003
        // for aacp.
        int type;
        std::string probed; // codec,rate,channels
    };
    const std::vector<row> rows = {
        {"mp3", "-c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0 -f mp3", 0x7000, "mp3,44100,2"},
        {"aacp", "-c:a aac -b:a 128k -f adts", 0x8003, "aac,44100,2"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.encoder);
        const std::string source = m_dir / ("source." + r.encoder);
        testSupport::commandOutput("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=2:sample_rate=44100 "
                                   "-ac 2 " + r.ffmpegArgs + " '" + source + "' 2>&1");
        const std::string data = readAll(source);
        ASSERT_GT(data.size(), 20000u);
        // The file goes into the 65536-byte ring in a single write, so it has to be smaller than
        // that. Two seconds at 128 kbit/s are about 32000 bytes.
        ASSERT_LT(data.size(), 65536u);
        std::remove((m_dir / "audio.bin").c_str());
        m_ring.clear();
        vesperPeer peer(peerArgs());
        // Built with 320000 bit/s although the files have 128000: the bitrate sets the pace, so
        // the data drains faster than real time.
        auto t = std::make_unique<outputThreadOf<vesp2Broadcaster>>(
            uniString::utf8("127.0.0.1"), peer.port(), 7, uniString::utf8("dj"), uniString::utf8("a"),
            uniString::utf8(r.encoder), 320000, false, false, &m_ring, true);
        t->start();
        ASSERT_TRUE(waitStatus(t->body(), "OK", 10000)) << t->body().status().hideAsString();
        ASSERT_EQ(m_ring.write(data.data(), static_cast<uint32_t>(data.size())), data.size());
        size_t got = 0;
        while (got < data.size()) {
            auto e = peer.next("audio", 5000);
            if (e.size() < 4) break;
            EXPECT_EQ(e[2], std::to_string(r.type));
            got += static_cast<size_t>(std::stoi(e[3]));
        }
        finish(t);
        EXPECT_TRUE(readAll(m_dir / "audio.bin") == data) << readAll(m_dir / "audio.bin").size();
        std::string probed = testSupport::commandOutput(
            "ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,channels "
            "-of csv=p=0 '" + m_dir / "audio.bin" + "' 2>&1");
        while (!probed.empty() && probed.back() == '\n') probed.pop_back();
        EXPECT_EQ(probed, r.probed);
    }
}

TEST_F(Vesp2Streaming, NoSwitchSendsNoTitleButAudioFlows) {
    vesperPeer peer(peerArgs());
    auto t = startWith(peer.port(), 128000, false, false);
    ASSERT_TRUE(waitStatus(t->body(), "OK", 10000)) << t->body().status().hideAsString();
    // Due now and well formed, so only the two switches can be what holds it back.
    t->body().pushMetadata(uniString::utf8("/m/a.mp3"), titleTags("Quiet", "X"), ::time(nullptr));
    std::string data(8000, 'z');
    ASSERT_EQ(m_ring.write(data.data(), 8000), 8000u);
    EXPECT_FALSE(audioUntil(peer, 8000, 5000).empty());
    // Any title would arrive as at least one chunk; by now the audio that was queued after it has
    // gone out.
    EXPECT_TRUE(peer.next("chunk", 300).empty());
    finish(t);
    EXPECT_EQ(readAll(m_dir / "audio.bin"), data);
}

} // namespace

namespace {
// --- Special files: intro and backup uploads (2.1) ---

class Vesp2SpecialFiles : public Vesp2Broadcaster {
protected:
    // The base set-up has to run first for the shortened limits; the directory must exist for the
    // peer's copies.
    void SetUp() override {
        Vesp2Broadcaster::SetUp();
        mkdir((m_dir / "server").c_str(), 0700);
    }
    // The high default bitrate gives 40000 bytes of credit per second, more than two full
    // payloads.
    std::unique_ptr<outputThreadOf<vesp2Broadcaster>> start21(int port, int bitrate = 320000) {
        auto t = std::make_unique<outputThreadOf<vesp2Broadcaster>>(
            uniString::utf8("127.0.0.1"), port, 7, uniString::utf8("dj"), uniString::utf8("a"),
            uniString::utf8("mp3"), bitrate, false, false, &m_ring, true);
        t->start();
        return t;
    }
    std::vector<std::string> peerArgs(std::vector<std::string> more = {}) {
        more.insert(more.end(), {"--audio", m_dir / "audio.bin", "--files", m_dir / "server"});
        return more;
    }
    // A temporary file as the converter hands it over: open, written, not rewound.
    FILE *tempFile(const std::string &name, const std::string &content) {
        const std::string path = m_dir / name;
        // An empty content still creates the file, which the zero length row depends on. The
        // stream is left at its end, so the sender has to go back to the start itself.
        FILE *f = fopen(path.c_str(), "w+b");
        if (f && !content.empty()) fwrite(content.data(), 1, content.size(), f);
        return f;
    }
    // The same seed gives the same bytes, and different seeds keep the files of one test apart.
    static std::string pattern(size_t n, uint32_t seed) {
        std::string d(n, '\0');
        for (char &c : d) {
            seed = seed * 1103515245u + 12345u;
            c = static_cast<char>(seed >> 24);
        }
        return d;
    }
    // The file is deleted on the broadcaster's thread, so its disappearance has to be waited for.
    static bool waitGone(const std::string &path, int ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (access(path.c_str(), F_OK) != 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    testSupport::TempDir m_dir;
};

TEST_F(Vesp2SpecialFiles, RefusedByVersion20AndNullOrEmptyIsOnlyWarned) {
    testSupport::logCapture capture;
    // Never started: the refusal must come from the call itself, in the caller's thread, without a
    // connection.
    vesp2Broadcaster v20(uniString::utf8("127.0.0.1"), 1, 1, uniString::utf8(""), uniString::utf8(""),
                         uniString::utf8("mp3"), 128000, false, false, &m_ring, false);
    FILE *f = tempFile("kept.mp3", "x");
    // The first pass relays and the second clears; both have to throw the same text.
    for (int clear = 0; clear < 2; ++clear) {
        try {
            if (clear) v20.clearSpecialFile(1);
            else v20.relaySpecialFile(f, uniString::utf8(m_dir / "kept.mp3"), 1);
            ADD_FAILURE() << "2.0 accepted a special file";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "Vesper 2.0 does not support special file relays");
        }
    }
    // Refused: the file stays the caller's, open and on disk.
    EXPECT_EQ(fclose(f), 0);
    EXPECT_EQ(access((m_dir / "kept.mp3").c_str(), F_OK), 0);
    vesp2Broadcaster v21(uniString::utf8("127.0.0.1"), 1, 1, uniString::utf8(""), uniString::utf8(""),
                         uniString::utf8("mp3"), 128000, false, false, &m_ring, true);
    // Version 2.1 does not throw on a null handle; it writes a warning and goes on.
    v21.relaySpecialFile(nullptr, uniString::utf8("/x"), 1);
    EXPECT_TRUE(capture.waitFor("W:" + v21.logPrefix() + "relaySpecialFile() got null file handle or empty name", 100));
    EXPECT_EQ(vespSpecialFileTypeName(0), "backup");
    EXPECT_EQ(vespSpecialFileTypeName(1), "intro");
    // Only 0 and 1 are known types, and any other number throws.
    EXPECT_THROW(vespSpecialFileTypeName(2), std::runtime_error);
}

// A file goes as its begin message, then data frames of the payload size with audio
// between; the server keeps it; a clear request removes it there and releases ours.
TEST_F(Vesp2SpecialFiles, FileGoesInPiecesWithAudioBetweenThenIsCleared) {
    testSupport::logCapture capture;
    // The begin message's reply comes late, so the audio is in the ring before it:
    // no audio goes while a reply is awaited.
    vesp2Limits::replyTimeoutMs = 5000;
    // Half a second is more than the fixture's reply timeout of 400 ms, so the limit had to be
    // raised above.
    vesperPeer peer(peerArgs({"--filereplydelay", "500"}));
    auto t = start21(peer.port());
    vesp2Broadcaster &b = t->body();
    ASSERT_TRUE(waitStatus(b, "OK", 10000)) << b.status().hideAsString();
    // Credit for three full audio frames waits when the reply comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const std::string content = pattern(40000, 7);
    const std::string tempName = m_dir / "sfc-intro";
    b.relaySpecialFile(tempFile("sfc-intro", content), uniString::utf8(tempName), 1);
    // The handshake frames are still in the list, so the begin message is looked for at its end.
    const auto frames = peer.framesUntil(0x1050, 5000);
    ASSERT_FALSE(frames.empty());
    ASSERT_EQ(frames.back().first, 0x1050);
    std::vector<std::string> seen = {"B:" + frames.back().second};
    const std::string audio = pattern(60000, 3);
    ASSERT_EQ(m_ring.write(audio.data(), static_cast<uint32_t>(audio.size())), audio.size());
    size_t audioBytes = 0;
    // "B:payload", "D:length", "A" for one or more audio frames
    while (std::count_if(seen.begin(), seen.end(), [](const std::string &s) { return s[0] == 'D'; }) < 3) {
        // Takes whichever of the three kinds comes next and so keeps their true order, which
        // separate waits would lose.
        auto e = peer.nextOf({"frame", "filedata", "audio"}, 5000);
        if (e.empty()) break;
        if (e[0] == "frame" && e.size() == 4 && std::stoi(e[2]) == 0x1050)
            seen.push_back("B:" + vesperPeer::unhex(e[3]));
        else if (e[0] == "filedata") seen.push_back("D:" + e[2]);
        else if (e[0] == "audio") {
            audioBytes += static_cast<size_t>(std::stoi(e[3]));
            // How many audio frames fit between two pieces depends on timing, so a run of them is
            // recorded as a single "A".
            if (seen.empty() || seen.back() != "A") seen.push_back("A");
        }
    }
    // 40000 bytes go as 16377 + 16377 + 7246. Audio gets its turn before each piece, so an upload
    // cannot starve the stream.
    const std::vector<std::string> want = {"B:intro:40000", "A", "D:16377", "A", "D:16377", "A", "D:7246"};
    EXPECT_EQ(seen, want);
    auto kept = peer.next("file", 5000);
    ASSERT_EQ(kept.size(), 4u);
    EXPECT_EQ(kept[2], "intro");
    EXPECT_TRUE(readAll(m_dir / "server/intro") == content);
    EXPECT_TRUE(capture.waitFor("I:" + b.logPrefix() + "Transfering intro file to server. Length=40000", 1000));
    EXPECT_TRUE(capture.waitFor("I:" + b.logPrefix() + "intro succesfully transfered to server", 1000));
    // Sent files stay on disk for the next connection.
    EXPECT_EQ(access(tempName.c_str(), F_OK), 0);

    b.clearSpecialFile(1);
    auto cleared = peer.next("cleared", 5000);
    ASSERT_EQ(cleared.size(), 3u);
    EXPECT_EQ(cleared[2], "intro");
    // Our temporary file goes only now, with the clear request; up to here it was kept for sending
    // again.
    EXPECT_TRUE(waitGone(tempName, 2000));
    EXPECT_NE(access((m_dir / "server/intro").c_str(), F_OK), 0);
    EXPECT_EQ(b.status().hideAsString(), "OK");
    // Waits for the remaining audio before the thread is stopped, so that the recording holds all
    // 60000 bytes.
    while (audioBytes < audio.size()) {
        auto e = peer.next("audio", 3000);
        if (e.size() < 4) break;
        audioBytes += static_cast<size_t>(std::stoi(e[3]));
    }
    finish(t);
    EXPECT_TRUE(readAll(m_dir / "audio.bin") == audio) << readAll(m_dir / "audio.bin").size();
}

// After a dropped connection the files sent before go again, backup first; a newer
// file of a type waiting at the drop replaces the older one, which is not sent again.
TEST_F(Vesp2SpecialFiles, DroppedConnectionSendsAgainNewestOfEachType) {
    struct row {
        std::string what;
        // The peer drops the connection after this many pieces. A file of 20000 bytes takes two,
        // 16377 + 3623.
        int dropAfter;                   // file data frames of the first connection
        bool newerIntro;                 // a second intro relayed after the first two are kept
        std::vector<std::string> second; // file events of the second connection
    };
    // Backup and intro make four pieces, so the first row drops when both are complete. The fifth
    // piece is the first of the newer intro, so the second row cuts that one off; it goes first
    // afterwards, then the backup, and the old intro not at all.
    const std::vector<row> rows = {
        {"both sent, then the drop", 4, false, {"backup", "intro"}},
        {"a newer intro cut off", 5, true, {"intro", "backup"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        vesperPeer peer(peerArgs({"--dropfile", std::to_string(r.dropAfter)}));
        auto t = start21(peer.port());
        vesp2Broadcaster &b = t->body();
        ASSERT_TRUE(waitStatus(b, "OK", 10000)) << b.status().hideAsString();
        const std::string backup = pattern(20000, 11), intro = pattern(20000, 12), newer = pattern(30000, 13);
        b.relaySpecialFile(tempFile("sfc-b", backup), uniString::utf8(m_dir / "sfc-b"), 0);
        b.relaySpecialFile(tempFile("sfc-i", intro), uniString::utf8(m_dir / "sfc-i"), 1);
        // Both files must be complete on connection 1 before a newer one is relayed. Field 1 of
        // the event is the connection number.
        for (int i = 0; i < 2; ++i) {
            auto e = peer.next("file", 5000);
            ASSERT_EQ(e.size(), 4u);
            EXPECT_EQ(e[1], "1");
        }
        if (r.newerIntro) b.relaySpecialFile(tempFile("sfc-n", newer), uniString::utf8(m_dir / "sfc-n"), 1);
        std::vector<std::string> second;
        while (second.size() < r.second.size()) {
            auto e = peer.next("file", 8000);
            if (e.size() < 4) break;
            // Counts only files of the second connection; field 2 is the type name.
            if (e[1] == "2") second.push_back(e[2]);
        }
        EXPECT_EQ(second, r.second);
        EXPECT_TRUE(peer.next("file", 500).empty());
        EXPECT_TRUE(readAll(m_dir / "server/backup") == backup);
        EXPECT_TRUE(readAll(m_dir / "server/intro") == (r.newerIntro ? newer : intro));
        if (r.newerIntro) {
            // Checked while the thread still runs, so it is the replacement that deletes the older
            // file and not the destructor.
            EXPECT_TRUE(waitGone(m_dir / "sfc-i", 1000));
        }
        finish(t);
        // The destructor releases what it held.
        for (const char *n : {"sfc-b", "sfc-i", "sfc-n"}) EXPECT_NE(access((m_dir / n).c_str(), F_OK), 0) << n;
    }
}

// Every failure gives up the front entry (its file deleted), logs its text and keeps
// the connection; the next file still goes.
TEST_F(Vesp2SpecialFiles, FailuresGiveUpTheFileAndStreamingGoesOn) {
    // The first three rows fail on the peer's reply to the begin message; the last two have an
    // ordinary peer and fail in the broadcaster's own check.
    struct row {
        std::string what;
        std::vector<std::string> peerExtra;
        std::string content;
        int fileType;
        std::string logged; // after "[VESP2] "
    };
    const std::string name = "sfc-bad";
    const std::string path = m_dir / name;
    const std::vector<row> rows = {
        {"refused", nak(0x1050, "NAK:No room"), "abc", 1, "File transfer failed because No room"},
        {"unknown reply", nak(0x1050, "MAYBE"), "abc", 0, "Unknown file transfer response [MAYBE]"},
        {"wrong reply type", wrongType(0x1050), "abc", 1, "Unexpected message type (8192) in file transfer response."},
        {"zero length", {}, "", 1, "specialFileCheck Length of file " + path + " is zero"},
        {"unknown type", {}, "abc", 5, "specialFileCheck Unknown special file type 5"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        testSupport::logCapture capture;
        vesperPeer peer(peerArgs(r.peerExtra));
        auto t = start21(peer.port());
        vesp2Broadcaster &b = t->body();
        ASSERT_TRUE(waitStatus(b, "OK", 10000)) << b.status().hideAsString();
        // The broadcaster owns the file from here on and has to delete it even though the transfer
        // fails.
        b.relaySpecialFile(tempFile(name, r.content), uniString::utf8(path), r.fileType);
        EXPECT_TRUE(capture.waitFor("E:[VESP2] " + r.logged, 5000));
        EXPECT_TRUE(waitGone(path, 2000));
        // No piece of the file may follow a failure, whichever side found it.
        EXPECT_TRUE(peer.next("filedata", 300).empty());
        // Streaming goes on: audio flows and the connection is the first one.
        const std::string audio(6000, 'q');
        m_ring.write(audio.data(), static_cast<uint32_t>(audio.size()));
        EXPECT_FALSE(peer.next("audio", 5000).empty());
        // Does not wait: the audio just received came after the failure, so a close before it
        // would already have been reported.
        EXPECT_TRUE(peer.next("closed", 0).empty());
        EXPECT_EQ(b.status().hideAsString(), "OK");
        finish(t);
        // Audio that was not sent must not run into the next row's stream.
        m_ring.clear();
    }
}

} // namespace
