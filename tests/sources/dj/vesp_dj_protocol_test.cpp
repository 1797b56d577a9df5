// The Vesper DJ protocol object on one end of a socket pair: the credential cipher, the
// frame reader (whole, byte by byte, random splits), and every message state as a
// table of request → reply bytes and whether the connection stays.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "audio/input_rings.h"
#include "config/config.h"
#include "outputs/vesper_frame.h"
#include "sources/dj/dj_cipher.h"
#include "sources/dj/dj_manager.h"
#include "sources/dj/dj_protocol_vesp.h"
#include "support/log_capture.h"

namespace {

// What every line a peer causes ends with (unless it names the address itself).
const std::string kFromPeer = " (peer 127.0.0.1)";

std::vector<uint8_t> bytesOf(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::string frame(uint16_t type, const std::string &payload) { return vespFormMessage(type, payload); }
// A reply's text ends in a zero byte that counts as payload: "ACK" is a 4-byte payload and, with
// six header bytes and the terminator, an 11-byte frame. Requests built with frame() carry such a
// zero only where a test adds it.
std::string replyFrame(uint16_t type, const std::string &text) { return frame(type, text + std::string(1, '\0')); }

// Runs the cipher in the DJ's direction. Cases built with it only show that encoding and decoding
// undo each other; the fixed hex strings in the cipher test tie both to definite values.
std::string enc(const std::string &key, const std::string &text) { return vespEncodeCredential(bytesOf(key), text); }

TEST(VespCipher, VectorsAndForms) {
    // The published block vector under the key 00 01 ... 0f, deciphered.
    std::string keyText;
    // The key's first byte is zero, so it is collected in a std::string, which keeps its length;
    // read as a C string it would be empty.
    for (int i = 0; i < 16; ++i)
        keyText += static_cast<char>(i);
    EXPECT_EQ(decodeCredential("495c3b2f111c4b46", keyText), "ABCDEFGH");

    struct row {
        const char *what;
        std::string enciphered, key, plain;
    };
    // An 8-byte block is 16 hex digits, so a 2-character name takes as many digits as a
    // 5-character one, while the 15 characters of "longer password" need two blocks. The plain
    // text is compared as a std::string, so padding left at its end would fail the case.
    const std::vector<row> rows = {
        {"dj under the default", "f8086b51175d84c3", "quench", "dj"},
        {"five characters come back exactly", "495b4dd70c17d3eb", "quench", "tardy"},
        {"upper-case hex", "F8086B51175D84C3", "quench", "dj"},
        {"an empty key", "57a3bbac430a5019", "", "x"},
        {"a 20-byte key is its first 16", enc("0123456789abcdef", "pw"), "0123456789abcdefWXYZ", "pw"},
        {"two blocks", enc("quench", "longer password"), "quench", "longer password"},
        {"empty", "", "quench", ""},
    };
    for (const row &r : rows)
        EXPECT_EQ(decodeCredential(r.enciphered, r.key), r.plain) << r.what;
    // The encoder has to give the same hex that the decoder was given above. A mistake made alike
    // in both directions would cancel out in the two rows that use enc(), but not here.
    EXPECT_EQ(enc("quench", "dj"), "f8086b51175d84c3");
    EXPECT_EQ(enc("quench", "tardy"), "495b4dd70c17d3eb");
    EXPECT_EQ(enc("", "x"), "57a3bbac430a5019");

    // Ten characters are one block with six '0's after them.
    EXPECT_EQ(decodeCredential("123456789a", "quench"), decodeCredential("123456789a000000", "quench"));
    EXPECT_EQ(decodeCredential("123456789a", "quench"), decodeCredential("123456789A", "quench"));
    uint32_t k[4];
    vespKeyWords(reinterpret_cast<const uint8_t *>("quench"), 6, k);

    // A word 41 00 42 43 adds only the byte before its zero byte.
    uint32_t w[2] = {0x41004243, 0};
    // The block is enciphered directly, word by word, to put a zero byte between letters of one
    // word. After deciphering, 0x41 gives "A", the zero ends that word so that 0x42 and 0x43 are
    // dropped, and the second word, being 0, adds nothing.
    xteaEncipher(w, k, 32);
    char hex[17];
    // %08x keeps leading zeros, so the two words always fill 16 digits; the 17th byte of the
    // buffer is for the terminator.
    std::snprintf(hex, sizeof hex, "%08x%08x", w[0], w[1]);
    EXPECT_EQ(decodeCredential(hex, "quench"), "A");
    // A word that does not begin with a hex digit (after blanks) reads 0.
    EXPECT_EQ(decodeCredential("zzzzzzzz00000000", "quench"), decodeCredential("0000000000000000", "quench"));
    // The text is read in groups of eight characters. "  1zzzzz" skips the blanks, takes the 1 and
    // stops at the first z, which equals 00000001; the second group is 0 on both sides.
    EXPECT_EQ(decodeCredential("  1zzzzz00000000", "quench"), decodeCredential("0000000100000000", "quench"));
}

// One protocol object on one end of a socket pair, the DJ's end in the test's hands,
// with a DJ manager that knows dj/pw.
class VespDj : public ::testing::Test {
protected:
    void SetUp() override {
        // The rings and the global manager pointer are set before open() makes a protocol object,
        // because logins and audio go through them.
        createInputRings();
        gDjManager = &m_manager;
        m_manager.addDJ("dj", "pw", 1);
        m_manager.enableDJ("dj", false);
        open();
    }
    void TearDown() override {
        // The protocol object goes first, while the sockets, the manager pointer and the rings
        // still exist for anything its destructor does. The globals are then taken down in the
        // reverse order of SetUp.
        m_protocol.reset();
        closeSockets();
        gDjManager = nullptr;
        deleteInputRings();
        // The options are global; without the reset, the debug option one test sets would carry
        // over into the tests after it.
        gConfig.resetOptions();
    }
    void open() {
        // Tests call this again for a fresh connection per case. The manager is not renewed, so a
        // case that logs in after one that stayed connected passes only if destroying the old
        // object released the DJ.
        m_protocol.reset();
        closeSockets();
        // A failed ASSERT leaves only this helper, not the test that called it, which then goes on
        // with the failure recorded.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, m_fds), 0);
        ::fcntl(m_fds[0], F_SETFL, O_NONBLOCK);
        ::fcntl(m_fds[1], F_SETFL, O_NONBLOCK);
        // The address given here is the one in the log lines' peer suffix, and the manager hands
        // back both address and port for the active DJ.
        m_protocol = std::make_unique<djProtocolVesp>("127.0.0.1", 4000);
        m_done = false;
    }
    void closeSockets() {
        for (int &fd : m_fds) {
            if (fd != -1)
                ::close(fd);
            // Marking the slot as empty lets this run twice, or after a test has closed one end
            // itself, without closing a descriptor number that may meanwhile belong to something
            // else.
            fd = -1;
        }
    }
    // Steps until the object waits for bytes that are not there, or is done.
    void pump() {
        // The bound turns an object that never settles into a failed expectation instead of a
        // hanging test. Timeouts asked for by step() are ignored here, so tests about waiting do
        // their own stepping.
        for (int i = 0; i < 100000 && !m_done; ++i) {
            const stepResult r = m_protocol->step(m_fds[0]);
            if (r.m_done)
                m_done = true;
            // Wanting to read ends the loop only if nothing is there right now; poll() with
            // timeout 0 does not block. A closed peer also makes poll() report the socket, so the
            // object still gets the step in which it notices the close.
            if (r.m_waitRead) {
                pollfd p{m_fds[0], POLLIN, 0};
                if (::poll(&p, 1, 0) == 0)
                    return;
            }
        }
    }
    void send(const std::string &bytes) {
        size_t at = 0;
        // The socket is non-blocking and may take only part of the bytes, so the loop goes on from
        // where the last send stopped. It also ends once the object is done, since a connection
        // can be refused in the middle of what is being sent.
        for (int i = 0; at < bytes.size() && i < 100000 && !m_done; ++i) {
            const ssize_t n = ::send(m_fds[1], bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n > 0)
                at += static_cast<size_t>(n);
            else
                pump(); // full: let the object read
        }
        // Bytes left over are an error only while the object is still reading; after it has
        // finished, nobody would take them.
        if (!m_done) {
            ASSERT_EQ(at, bytes.size());
        }
    }
    // Sends in pieces, stepping after each.
    void feed(const std::string &bytes, const std::vector<size_t> &cuts) {
        // The cuts are lengths of pieces, not positions, and whatever remains goes out in one last
        // piece: cuts {1, 1} on ten bytes send 1, 1 and 8. Their sum must not exceed the size, or
        // substr() throws.
        size_t at = 0;
        for (size_t c : cuts) {
            send(bytes.substr(at, c));
            pump();
            at += c;
        }
        send(bytes.substr(at));
        pump();
    }
    // Takes what has arrived so far and returns at once, with an empty string if there is nothing.
    // Bytes read here are gone, so the next call sees only newer replies.
    std::string received() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(m_fds[1], buf, sizeof buf, 0)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }
    // Tells that step() reported the end of the connection; the descriptors themselves stay open
    // until closeSockets().
    bool closed() const { return m_done; }
    std::string exchange(const std::string &bytes) {
        send(bytes);
        pump();
        return received();
    }

    djManager m_manager;
    int m_fds[2] = {-1, -1};
    std::unique_ptr<djProtocolVesp> m_protocol;
    bool m_done = false;
};

// Ten bytes: the sync byte, a second byte, two of type, two of length, "2.1" and the terminator.
// The frame reader test relies on this layout when it changes back() and index 1 or cuts after the
// fourth byte.
const std::string kCipher = frame(vespType::CIPHER, "2.1");
const std::string kCipherAck = replyFrame(vespType::CIPHER, "ACK:quench");

TEST_F(VespDj, FrameReaderWholeBytewiseAndInRandomSplits) {
    std::string bigPayload(16377, 'b');
    std::string badTerminator = kCipher;
    badTerminator.back() = 1;
    std::string oddSecond = kCipher;
    oddSecond[1] = 0x77;
    // Keeps the sync byte, second byte and type, then declares a length of 0x3ffa, which is 16378,
    // one more than the largest payload of 16377.
    std::string tooBig = kCipher.substr(0, 4) + std::string("\x3f\xfa", 2);
    struct row {
        const char *what;
        std::string bytes;
        std::string reply;
        bool stays;
        std::string line; // an error line the case logs
    };
    // Where kCipher follows the odd bytes, its acknowledgement shows that the reader found the
    // start of the next frame. After the oversized length it follows too, but must stay
    // unanswered. Strings with zero bytes inside give their length explicitly.
    const std::vector<row> rows = {
        {"garbage before the sync byte", std::string("\x01\xff\x00\x5b hello", 10) + kCipher, kCipherAck, true, ""},
        {"any second byte", oddSecond, kCipherAck, true, ""},
        {"bad terminator, then a good frame", badTerminator + kCipher, kCipherAck, true,
         "E:[DJPROTOCOLVESP] Message had invalid terminator, tossing and retrying" + kFromPeer},
        {"file data is not taken", frame(0x1051, "xyz") + kCipher, kCipherAck, true,
         "E:[DJPROTOCOLVESP] No support for msg code 4177" + kFromPeer},
        {"an empty payload is a 7-byte frame", frame(vespType::CIPHER, ""),
         replyFrame(vespType::CIPHER, "NAK:2:Parse Error"), false, ""},
        {"the largest payload", frame(0x2000, bigPayload) + kCipher, kCipherAck, true,
         "E:[DJPROTOCOLVESP] No support for msg code 8192" + kFromPeer},
        {"one byte more ends the connection", tooBig + bigPayload + "x" + kCipher, "", false,
         "E:[DJPROTOCOLVESP] Payload is larger than allowed maximum" + kFromPeer},
    };
    // A fixed seed makes a split that fails come back on the next run.
    std::mt19937 rng(7);
    for (const row &r : rows) {
        for (const char *how : {"whole", "byte by byte", "random splits"}) {
            SCOPED_TRACE(std::string(r.what) + ", " + how);
            open();
            testSupport::logCapture capture;
            std::vector<size_t> cuts;
            const std::string how_ = how;
            // Only the first 300 bytes go singly; the rest of a long frame follows in one piece,
            // which keeps the 16 KB cases quick. Headers and the short cases are still fully
            // split.
            if (how_ == "byte by byte")
                cuts.assign(std::min<size_t>(r.bytes.size(), 300), 1);
            // Pieces are 1 to 60 bytes. A new one is added only while more than 60 bytes remain,
            // so the cuts never run past the end, and after 200 of them the rest goes whole.
            if (how_ == "random splits")
                for (size_t at = 0; at + 60 < r.bytes.size() && cuts.size() < 200;) {
                    cuts.push_back(1 + rng() % 60);
                    at += cuts.back();
                }
            feed(r.bytes, cuts);
            EXPECT_EQ(received(), r.reply);
            EXPECT_EQ(closed(), !r.stays);
            // An empty line means the case makes no statement about the log, not that the log must
            // be empty.
            if (!r.line.empty()) {
                EXPECT_TRUE(capture.has(r.line));
            }
        }
    }
}

TEST_F(VespDj, SyncSearchIsADebugLine) {
    // SetUp has already opened a connection without the option, so the option is set first and a
    // new object is opened under it.
    gConfig.setOptionList({{"djdebug", "1"}});
    open();
    testSupport::logCapture capture;
    EXPECT_EQ(exchange("ab" + kCipher), kCipherAck);
    const auto &lines = capture.lines();
    // One line for each byte skipped: "a" and "b" are not the sync byte.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "D:[DJPROTOCOLVESP] Searching for sync" + kFromPeer), 2);
    EXPECT_TRUE(capture.has("D:[DJPROTOCOLVESP] State EMPTY"));
}

// The version field comes first and is echoed in the answer, "2" or "2.1". It also decides later
// behaviour: only the 2.1 login needs a MIME type before standby.
const std::string kLogin20 = frame(vespType::AUTHENTICATIONREQUEST, "2:1:dj:pw");
const std::string kLogin21 = frame(vespType::AUTHENTICATIONREQUEST, "2.1:1:dj:pw");

TEST_F(VespDj, MessageStates) {
    using namespace vespType;
    struct row {
        const char *what;
        std::string before; // replies to these are not looked at
        std::string request;
        std::string reply;
        bool stays;
    };
    // Refusals echo the version that was read, or 2 if the payload was empty. The first payload
    // size agreed on stands, so 8192 is answered again to a later 16000, and 99999999999 is
    // brought down to 16377. The 1100 nines would be echoed into a refusal that does not fit, so
    // the connection ends without a reply, as it does for audio or set-up before a login.
    const std::vector<row> rows = {
        {"cipher 2.1", "", kCipher, kCipherAck, true},
        {"cipher 2.0", "", frame(CIPHER, "2.0"), replyFrame(CIPHER, "NAK:2.0:Version Error"), false},
        {"cipher 2.1:x", "", frame(CIPHER, "2.1:x"), replyFrame(CIPHER, "NAK:2.1:Parse Error"), false},
        {"cipher empty", "", frame(CIPHER, ""), replyFrame(CIPHER, "NAK:2:Parse Error"), false},
        {"login 2.1 in the clear", "", kLogin21, replyFrame(AUTHENTICATIONREQUEST, "ACK:2.1:Allow"), true},
        {"login 2", "", kLogin20, replyFrame(AUTHENTICATIONREQUEST, "ACK:2:Allow"), true},
        {"login with trailing zero bytes", "", frame(AUTHENTICATIONREQUEST, "2:1:dj:pw" + std::string(3, '\0')),
         replyFrame(AUTHENTICATIONREQUEST, "ACK:2:Allow"), true},
        {"login enciphered", kCipher,
         frame(AUTHENTICATIONREQUEST, "2.1:1:" + enc("quench", "dj") + ":" + enc("quench", "pw")),
         replyFrame(AUTHENTICATIONREQUEST, "ACK:2.1:Allow"), true},
        {"enciphered without cipher", "",
         frame(AUTHENTICATIONREQUEST, "2.1:1:" + enc("quench", "dj") + ":" + enc("quench", "pw")),
         replyFrame(AUTHENTICATIONREQUEST, "NAK:2.1:Deny"), false},
        {"wrong password", "", frame(AUTHENTICATIONREQUEST, "2.1:1:dj:nope"),
         replyFrame(AUTHENTICATIONREQUEST, "NAK:2.1:Deny"), false},
        {"an empty second field leaves three", "", frame(AUTHENTICATIONREQUEST, "2.1::dj:pw"),
         replyFrame(AUTHENTICATIONREQUEST, "NAK:2.1:ParseError"), false},
        {"a second login on air", kLogin21, kLogin21, replyFrame(AUTHENTICATIONREQUEST, "NAK:2.1:Deny"), false},
        {"broadcast setup", kLogin21, frame(BROADCASTSETUP, "128000:128000" + std::string(1, '\0')),
         replyFrame(BROADCASTSETUP, "ACK"), true},
        {"broadcast setup one field", kLogin21, frame(BROADCASTSETUP, "128000"),
         replyFrame(BROADCASTSETUP, "NAK:Parse error"), false},
        {"buffer size", kLogin21, frame(NEGOTIATEBUFFERSIZE, "65536:0"), replyFrame(NEGOTIATEBUFFERSIZE, "ACK:65536"),
         true},
        {"buffer size refused", kLogin21, frame(NEGOTIATEBUFFERSIZE, "65536"),
         replyFrame(NEGOTIATEBUFFERSIZE, "NAK:Parse error"), false},
        {"payload size", kLogin21, frame(MAX_PAYLOAD_SIZE, "8192:512"), replyFrame(MAX_PAYLOAD_SIZE, "ACK:8192"), true},
        {"payload size twice", kLogin21 + frame(MAX_PAYLOAD_SIZE, "8192:512"), frame(MAX_PAYLOAD_SIZE, "16000:1"),
         replyFrame(MAX_PAYLOAD_SIZE, "ACK:8192"), true},
        {"payload size saturates", kLogin21, frame(MAX_PAYLOAD_SIZE, "99999999999:-1"),
         replyFrame(MAX_PAYLOAD_SIZE, "ACK:16377"), true},
        {"payload size refused", kLogin21, frame(MAX_PAYLOAD_SIZE, "8192"),
         replyFrame(MAX_PAYLOAD_SIZE, "NAK:Parse error"), false},
        {"mime aac", kLogin21, frame(MSGMIMETYPE, "audio/aac" + std::string(1, '\0')),
         replyFrame(MSGMIMETYPE, "ACK:Ok"), true},
        {"mime capital A", kLogin21, frame(MSGMIMETYPE, "Audio/mpeg"),
         replyFrame(MSGMIMETYPE, "NAK:Unsupported mime type"), false},
        {"mime ogg", kLogin21, frame(MSGMIMETYPE, "audio/ogg"), replyFrame(MSGMIMETYPE, "NAK:Unsupported mime type"),
         false},
        {"mime one field", kLogin21, frame(MSGMIMETYPE, "audio"), replyFrame(MSGMIMETYPE, "NAK:Parse error"), false},
        {"standby 2.1 without mime", kLogin21, frame(STANDBY, ""), replyFrame(STANDBY, "NAK:Configuration Error"),
         false},
        {"standby 2.0 without mime", kLogin20, frame(STANDBY, ""), replyFrame(STANDBY, "ACK:Data transfer mode"), true},
        {"standby after mime", kLogin21 + frame(MSGMIMETYPE, "audio/mpeg"), frame(STANDBY, ""),
         replyFrame(STANDBY, "ACK:Data transfer mode"), true},
        {"flush", kLogin21, frame(FLUSHCACHEDMETADATA, ""), replyFrame(FLUSHCACHEDMETADATA, "ACK:Ok"), true},
        {"listener authentication", kLogin21, frame(LISTENERAUTHENTICATION, "x"),
         replyFrame(LISTENERAUTHENTICATION, "ACK:Ok"), true},
        {"terminate", kLogin21, frame(TERMINATE, ""), replyFrame(TERMINATE, "ACK:Ok"), false},
        {"icy name", kLogin21, frame(ICYNAME, "show"), replyFrame(ICYNAME, "ACK"), true},
        {"icy pub", kLogin21, frame(ICYPUB, std::string("1\0", 2)), replyFrame(ICYPUB, "ACK"), true},
        {"file transfer refused, connection stays", kLogin21, frame(FILETRANSFERBEGIN, "intro:10"),
         replyFrame(FILETRANSFERBEGIN, "NAK:DJs may not update intro/backup files"), true},
        {"file data after it is dropped", kLogin21 + frame(FILETRANSFERBEGIN, "intro:3") + frame(0x1051, "abc"),
         frame(ICYURL, "u"), replyFrame(ICYURL, "ACK"), true},
        {"audio before the login", "", frame(MP3_DATA, "abc"), "", false},
        {"set-up before the login", "", frame(BROADCASTSETUP, "1:1"), "", false},
        {"a reply too long for the send buffer", "", frame(CIPHER, std::string(1100, '9')), "", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        open();
        if (!r.before.empty()) {
            // exchange() also drains the replies to the preparation, so the comparison below sees
            // only the answer to the request itself.
            exchange(r.before);
            ASSERT_FALSE(closed());
        }
        EXPECT_EQ(exchange(r.request), r.reply);
        EXPECT_EQ(closed(), !r.stays);
        // The protocol object still exists at this point, so a refused or ended connection must
        // have given up the DJ by itself, not through its destructor.
        if (!r.stays) {
            EXPECT_FALSE(m_manager.isDJActive());
        }
    }
    // "ACK:Ok" travels as 14 bytes.
    EXPECT_EQ(replyFrame(vespType::FLUSHCACHEDMETADATA, "ACK:Ok").size(), 14u);
}

TEST_F(VespDj, WhatTheStatesKeep) {
    exchange(kLogin21 + frame(vespType::MAX_PAYLOAD_SIZE, "8192:512") + frame(vespType::MAX_PAYLOAD_SIZE, "16000:1"));
    EXPECT_EQ(m_protocol->maxPayloadSize(), 8192u);
    EXPECT_EQ(m_protocol->minPayloadSize(), 512u);
    // The type may be changed during a connection. The last entry matters: it leaves "aacp", which
    // the manager is expected to report further down.
    for (const auto &[mime, type] : std::vector<std::pair<std::string, std::string>>{
             {"audio/aac", "aacp"}, {"audio/mpeg", "mp3"}, {"audio/aacp", "aacp"}}) {
        exchange(frame(vespType::MSGMIMETYPE, mime));
        EXPECT_EQ(m_protocol->contentType(), type) << mime;
    }
    // Audio reaches the ring byte for byte; the manager keeps the DJ's content type.
    gDjStreamBuffer->clear();
    // Both message types add to the same ring, so "abc" and the three bytes of the second message
    // come out as six, with the zero byte kept. The content type set by MIME is not changed by the
    // MP3 message.
    exchange(frame(vespType::MP3_DATA, "abc") + frame(vespType::AACP_DATA, std::string("d\0e", 3)));
    char buf[16];
    const uint32_t n = gDjStreamBuffer->read(buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n), std::string("abcd\0e", 6));
    DJInfo dj;
    std::string type, address;
    unsigned port = 0;
    ASSERT_TRUE(m_manager.getActiveDJ(dj, type, address, port));
    EXPECT_EQ(type, "aacp");
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(port, 4000u);
}

// A peer that closes is named by what the connection waited for; only a login makes the
// connection one that is never closed to make room for others.
TEST_F(VespDj, ACloseIsNamedByWhatTheConnectionWaitedFor) {
    struct row {
        const char *what;
        std::string before; // what the DJ sends before it closes
        bool established;
        std::string line;
    };
    const std::vector<row> rows = {
        {"nothing", "", false, "E:[DJPROTOCOLVESP] Remote socket was closed while waiting for password" + kFromPeer},
        {"a cipher request", kCipher, false, "E:[DJPROTOCOLVESP] Remote socket was closed while waiting for password" + kFromPeer},
        {"a login and audio", kLogin21 + frame(vespType::MP3_DATA, "abc"), true,
         "E:[DJPROTOCOLVESP] Remote socket was closed by DJ dj" + kFromPeer},
    };
    for (const row &r : rows) {
        open();
        testSupport::logCapture log;
        // Even with nothing to send, this steps the object until it is waiting for bytes, so the
        // close below meets a connection that has started.
        exchange(r.before);
        EXPECT_EQ(m_protocol->established(), r.established) << r.what;
        ::close(m_fds[1]);
        m_fds[1] = -1;
        pump();
        EXPECT_TRUE(closed()) << r.what;
        // Only error lines are compared, and as a whole list: the close must cause exactly one,
        // whatever is logged at other levels.
        std::vector<std::string> errors;
        for (const auto &l : log.lines())
            if (l.rfind("E:", 0) == 0) errors.push_back(l);
        EXPECT_EQ(errors, std::vector<std::string>{r.line}) << r.what;
    }
}

// A 2.0 DJ may go to standby without a MIME message, so the type of its audio message supplies the
// content type. VLB audio keeps the connection but supplies none.
TEST_F(VespDj, A20DjNamesItsTypeByItsAudio) {
    for (const auto &[audio, type] : std::vector<std::pair<uint16_t, std::string>>{
             {vespType::MP3_DATA, "mp3"}, {vespType::AACP_DATA, "aacp"}, {vespType::VLB_DATA, ""}}) {
        open();
        exchange(kLogin20 + frame(vespType::STANDBY, "") + frame(audio, "x"));
        EXPECT_FALSE(closed());
        EXPECT_EQ(m_protocol->contentType(), type) << audio;
    }
    // A 2.1 DJ without a MIME type stays without one.
    open();
    exchange(kLogin21 + frame(vespType::MP3_DATA, "x"));
    EXPECT_EQ(m_protocol->contentType(), "");
}

TEST_F(VespDj, LoginWaitsForTheManagerEveryHalfSecond) {
    // The decode thread holds the gate: the manager answers "not yet".
    m_manager.disallowTransition();
    send(kLogin21);
    // Stepped by hand up to the login state, because pump() would spin through the waiting time
    // instead of showing the timeout each step asks for.
    for (int i = 0; i < 5 && m_protocol->currentState() != djProtocolVesp::AUTHENTICATIONREQUEST; ++i)
        m_protocol->step(m_fds[0]);
    // While the manager holds off, the object neither answers nor gives up; it asks to be called
    // again within one retry period.
    for (int i = 0; i < 3; ++i) {
        const stepResult r = m_protocol->step(m_fds[0]);
        EXPECT_GT(r.m_timeoutMicroseconds, 1);
        EXPECT_LE(r.m_timeoutMicroseconds, djProtocolVesp::kRetryMicroseconds);
    }
    EXPECT_EQ(received(), "");
    EXPECT_FALSE(closed());
    EXPECT_EQ(m_protocol->currentState(), djProtocolVesp::AUTHENTICATIONREQUEST);
    m_manager.allowTransition();
    // The next request goes out by the object's own clock, half a second after the first.
    const auto t0 = std::chrono::steady_clock::now();
    const auto until = t0 + std::chrono::seconds(3);
    std::string got;
    while (got.empty() && std::chrono::steady_clock::now() < until) {
        const stepResult r = m_protocol->step(m_fds[0]);
        // Sleeping for as long as the object asks tests that its timeout leads to the next request
        // in time; a timeout of 1 or less is stepped again at once.
        if (r.m_timeoutMicroseconds > 1)
            ::usleep(static_cast<useconds_t>(r.m_timeoutMicroseconds));
        got = received();
    }
    EXPECT_EQ(got, replyFrame(vespType::AUTHENTICATIONREQUEST, "ACK:2.1:Allow"));
    // 700 ms covers what is left of one half-second period plus some delay, but not a second
    // period, so the first retry has to succeed.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(700));
    EXPECT_TRUE(m_manager.isDJActive());
}

TEST_F(VespDj, MetadataFragmentChecksKeepTheConnection) {
    exchange(kLogin21);
    testSupport::logCapture capture;
    // Builds a fragment with three 16-bit numbers, high byte first, before the data: id, span and
    // index. A span of 33 is sent as the bytes 00 21 (hex).
    auto chunk = [](int id, int span, int index, const std::string &data) {
        std::string p(6, '\0');
        p[0] = static_cast<char>(id >> 8), p[1] = static_cast<char>(id);
        p[2] = static_cast<char>(span >> 8), p[3] = static_cast<char>(span);
        p[4] = static_cast<char>(index >> 8), p[5] = static_cast<char>(index);
        return frame(vespType::METADATAXML, p + data);
    };
    // Spans and indexes run from 1 to 32. Index 33 of span 2 breaks two rules but is reported as
    // out of range, so the range is checked before the comparison with the span. The first frame's
    // three bytes do not even fill the six-byte header; it too gets no reply and leaves the
    // connection open.
    EXPECT_EQ(exchange(frame(vespType::METADATAXML, "abc") + chunk(1, 0, 1, "x") + chunk(1, 33, 1, "x") +
                       chunk(1, 2, 33, "x") + chunk(1, 2, 3, "x") + chunk(1, 3, 0, "x")),
              "");
    EXPECT_FALSE(closed());
    const auto &lines = capture.lines();
    for (const char *l : {"E:[DJPROTOCOLVESP] DJ dj sent metadata with out of range span 0",
                          "E:[DJPROTOCOLVESP] DJ dj sent metadata with out of range span 33",
                          "E:[DJPROTOCOLVESP] DJ dj sent metadata with out of range index 33",
                          "E:[DJPROTOCOLVESP] DJ dj sent metadata index value greater than span 2/3",
                          "E:[DJPROTOCOLVESP] DJ dj sent metadata with out of range index 0"})
        EXPECT_TRUE(std::find(lines.begin(), lines.end(), l + kFromPeer) != lines.end()) << l;
}

TEST_F(VespDj, BadFramesLogAFewDozenLinesAndNoSecret) {
    testSupport::logCapture capture;
    exchange(kCipher);
    std::string bad = frame(0x1051, "zz");
    std::string flood;
    // Each refused frame is 9 bytes, 90000 in all, sent as pieces of 60000 and 30000. 60000 is not
    // a multiple of 9, so the first piece ends inside a frame.
    for (int i = 0; i < 10000; ++i)
        flood += bad;
    // In pieces the socket pair takes.
    for (size_t at = 0; at < flood.size(); at += 60000)
        exchange(flood.substr(at, 60000));
    exchange(frame(vespType::AUTHENTICATIONREQUEST, "2.1:1:" + enc("quench", "dj") + ":" + enc("quench", "pw")) +
             frame(vespType::AUTHENTICATIONREQUEST, "x:y:z"));
    // Destroyed before the lines are counted, so that whatever it logs on ending is part of the
    // check.
    m_protocol.reset();
    const auto &lines = capture.lines();
    // The limits ask for both: errors must still be visible, yet ten thousand refused frames may
    // not fill the log.
    EXPECT_GE(lines.size(), 10u);
    EXPECT_LE(lines.size(), 60u);
    bool sawSuppressed = false;
    for (const auto &l : lines) {
        if (l.find("lines of this connection were suppressed") != std::string::npos)
            sawSuppressed = true;
        // Each value is looked for with a colon before it, as it stands in requests and replies,
        // which would catch a logged payload; the bare two letters of the password could turn up
        // inside other words.
        for (const std::string &secret : {std::string("pw"), std::string("quench"), enc("quench", "pw")})
            EXPECT_EQ(l.find(":" + secret), std::string::npos) << l;
    }
    EXPECT_TRUE(sawSuppressed);
}

TEST_F(VespDj, FormMessageLimits) {
    std::vector<uint8_t> out;
    // A null pointer is accepted with length 0. The frame is then just sync byte, zero, type and
    // length with the high byte first, and the terminator.
    djProtocolVesp::formMessage(nullptr, 0, 0x1004, out);
    EXPECT_EQ(out, bytesOf(std::string("\x5a\x00\x10\x04\x00\x00\x00", 7)));
    std::vector<uint8_t> big(16378, 'x');
    // Caught by hand so that the message text can be compared as well; reaching the line after the
    // call means nothing was thrown.
    try {
        djProtocolVesp::formMessage(big.data(), 16378, 0x7000, out);
        ADD_FAILURE();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "formMessage message payload 16378 is too big");
    }
    djProtocolVesp::formMessage(big.data(), 16377, 0x7000, out);
    // formMessage appends: the 7 bytes of the first call are still in front of the new frame of
    // 16377 + 7 = 16384. The sum also shows that the refused call added nothing.
    EXPECT_EQ(out.size(), 7u + 16384u);
}

} // namespace
