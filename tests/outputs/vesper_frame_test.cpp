/*
 * Checks the Vesper wire code from both ends: frames built by the writer, or spoiled by hand, go
 * through the strict reader or the reply parser, and documents cut into chunks are put back
 * together by the assembler. Refusals are compared by their exact text, so a change of wording
 * breaks a test too. The cipher part needs no frames and compares against fixed results. The tests
 * share no state and can run in any order.
 */
#include "outputs/vesper_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Lets a table compare refusals as plain text. An exception that is not a runtime_error is not
// caught here and fails the test.
std::string errorOf(const std::function<void()> &f) {
    try {
        f();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "(no error)";
}

const uint8_t *bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

std::string hexOf(const std::string &s) {
    static const char *digits = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

// Feeds the strict reader as a socket would, never giving more than it asks for.
// Returns the bytes it took before the frame completed, or the refusal text.
std::string readStrictly(const std::string &wire, uint32_t *taken) {
    // The buffer holds one maximal frame, so a reader that asks for more than a frame can hold
    // shows up as an error text below instead of an overrun.
    std::vector<uint8_t> buf(kVespMaxFrame);
    uint32_t held = 0;
    try {
        for (;;) {
            const uint32_t want = vespStrictBytesWanted(buf.data(), held);
            if (want == 0) break;
            if (held + want > buf.size()) return "asked beyond the frame buffer";
            // Without this a truncated wire would give n = 0 and loop forever, as want would stay
            // above 0.
            if (held >= wire.size()) return "(ran out)";
            const uint32_t n = std::min<uint32_t>(want, static_cast<uint32_t>(wire.size() - held));
            std::memcpy(buf.data() + held, wire.data() + held, n);
            held += n;
        }
    } catch (const std::runtime_error &e) {
        *taken = held;
        return e.what();
    }
    *taken = held;
    return "complete";
}

// Six header bytes alone, without payload or terminator, so a test can announce a length it never
// backs up. Type and length go high byte first: 16378 is 0x3FFA and becomes 3F FA. Byte 1 stays 0.
std::string header(uint8_t sync, vespMessageType type, uint16_t length) {
    std::string h(6, '\0');
    h[0] = static_cast<char>(sync);
    h[2] = static_cast<char>(type >> 8);
    h[3] = static_cast<char>(type & 0xFF);
    h[4] = static_cast<char>(length >> 8);
    h[5] = static_cast<char>(length & 0xFF);
    return h;
}

TEST(VesperFrame, WriterLayoutAndLimit) {
    EXPECT_EQ(hexOf(vespFormMessage(vespType::STANDBY, "")), "5a001004000000");
    const std::string f = vespFormMessage(vespType::ICYNAME, "abc");
    EXPECT_EQ(hexOf(f), "5a0011000003616263" "00");

    const std::string big(kVespMaxPayload, 'x');
    // 6 header bytes + 16377 payload bytes + 1 closing NUL = 16384. One payload byte more is
    // refused below.
    EXPECT_EQ(vespFormMessage(vespType::MP3_DATA, big).size(), 16384u);
    EXPECT_EQ(errorOf([] { vespFormMessage(vespType::MP3_DATA, std::string(16378, 'x')); }),
              "formMessage message payload 16378 is too big");
}

TEST(VesperFrame, StrictReaderTable) {
    struct row {
        const char *what;
        std::string wire;
        std::string result;
        uint32_t taken;
    };
    const std::string full = vespFormMessage(vespType::MP3_DATA, std::string(kVespMaxPayload, 'a'));
    std::string unterminated = vespFormMessage(vespType::ICYPUB, "1");
    unterminated.back() = 'x';
    // The last column shows when the reader decides. A bad sync byte or length stops it at the 6
    // header bytes, while a missing terminator is found after the whole frame: 6 + 1 + 1 = 8.
    const std::vector<row> rows = {
        {"empty payload", vespFormMessage(vespType::STANDBY, ""), "complete", 7},
        {"largest payload", full, "complete", 16384},
        // Refused from the header: the payload is never asked for.
        {"announces 16378", header(0x5A, vespType::MP3_DATA, 16378) + std::string(16379, 'a'),
         "Payload is larger than allowed maximum", 6},
        {"announces 65535", header(0x5A, vespType::MP3_DATA, 0xFFFF), "Payload is larger than allowed maximum", 6},
        {"no sync", header(0x5B, vespType::STANDBY, 0) + std::string(1, '\0'), "Bad packet. no sync byte", 6},
        {"no terminator", unterminated, "Packet is not null terminated", 8},
    };
    for (const row &r : rows) {
        uint32_t taken = 0;
        EXPECT_EQ(readStrictly(r.wire, &taken), r.result) << r.what;
        EXPECT_EQ(taken, r.taken) << r.what;
    }
    // Two frames back to back: the reader stops at the end of the first.
    uint32_t taken = 0;
    EXPECT_EQ(readStrictly(vespFormMessage(vespType::ICYURL, "u") + vespFormMessage(vespType::STANDBY, ""), &taken),
              "complete");
    EXPECT_EQ(taken, 8u);
}

TEST(VesperFrame, ReplyChecksAndFieldCounts) {
    struct row {
        std::string frame;
        std::string error;
        size_t fields;
    };
    const std::string ack = vespFormMessage(vespType::BROADCASTSETUP, "ACK");
    std::string unterminated = ack;
    unterminated.back() = 1;
    // A text that is not empty ends with an extra empty field, but a closing colon adds no second
    // one: "ACK" gives ACK and "", and "NAK:" gives NAK and "". An empty text gives one empty
    // field. The length 28 covers the literal's 27 characters, inner NUL included, and its own
    // final NUL.
    const std::vector<row> rows = {
        {ack, "", 2},
        {vespFormMessage(vespType::BROADCASTSETUP, "NAK:Parse error"), "", 3},
        {vespFormMessage(vespType::BROADCASTSETUP, ""), "", 1},
        {vespFormMessage(vespType::BROADCASTSETUP, "NAK:"), "", 2},
        {vespFormMessage(vespType::AUTHENTICATIONREQUEST, "ACK:2.1:Allow"), "", 4},
        // A NUL ends the text; what follows it is not read.
        {vespFormMessage(vespType::STANDBY, std::string("ACK:Data transfer mode\0:x:y", 28)), "", 3},
        {ack.substr(0, 5), "Vesper response message is too short", 0},
        {ack.substr(0, ack.size() - 1), "Vesper response message is shorter than header indicates", 0},
        {unterminated, "Vesper response message is not null terminated", 0},
    };
    for (const row &r : rows) {
        vespReply reply;
        const std::string err = errorOf([&] { reply = vespParseReply(bytes(r.frame), r.frame.size()); });
        if (!r.error.empty()) {
            EXPECT_EQ(err, r.error) << hexOf(r.frame);
            continue;
        }
        EXPECT_EQ(err, "(no error)") << hexOf(r.frame);
        EXPECT_EQ(reply.fields.size(), r.fields) << hexOf(r.frame);
        EXPECT_EQ(reply.type, vespHeaderType(bytes(r.frame)));
    }
    EXPECT_EQ(vespSplitFields("ACK:Ok"), (std::vector<std::string>{"ACK", "Ok", ""}));
    EXPECT_EQ(vespSplitFields("ACK::x:"), (std::vector<std::string>{"ACK", "", "x", ""}));
}

TEST(VesperFrame, ChunkSplittingAtTheBounds) {
    struct row {
        uint32_t maxPayload;
        size_t docSize;
        size_t chunks;
        size_t lastData;
    };
    // A chunk spends 6 payload bytes on its header, so 8000 leaves 7994 for data: 7994 bytes fit
    // one chunk and 7995 need a second with 1 byte. A document that needs more than 32 chunks
    // yields none at all, as 33 bytes at 1 byte a chunk show. So does a payload limit of 6 or
    // less, which leaves no room for data.
    const std::vector<row> rows = {
        {8000, 7994, 1, 7994},        {8000, 7995, 2, 1},           {8000, 32 * 7994, 32, 7994},
        {8000, 32 * 7994 + 1, 0, 0},  {16377, 1, 1, 1},             {16377, 32 * 16371, 32, 16371},
        {7, 32, 32, 1},               {7, 33, 0, 0},                {6, 1, 0, 0},
        {0, 1, 0, 0},                 {8000, 0, 0, 0},
    };
    for (const row &r : rows) {
        std::string doc(r.docSize, 'd');
        // Changing letters reveal swapped neighbours, as 7994 is no multiple of 26. None is a NUL,
        // which the assembler would trim from the end of a chunk.
        for (size_t i = 0; i < doc.size(); ++i) doc[i] = static_cast<char>('a' + i % 26);
        const auto chunks = vespMetadataChunks(doc, r.maxPayload);
        ASSERT_EQ(chunks.size(), r.chunks) << r.maxPayload << " " << r.docSize;
        if (chunks.empty()) continue;
        EXPECT_EQ(chunks.back().size() - 6, r.lastData);
        // Every chunk fits the payload, carries id 1, the span and its index, and a
        // reader puts the document back together.
        vespChunkAssembler a;
        for (size_t i = 0; i < chunks.size(); ++i) {
            const std::string &c = chunks[i];
            EXPECT_LE(c.size(), r.maxPayload);
            EXPECT_EQ(hexOf(c.substr(0, 6)).substr(0, 4), "0001");
            EXPECT_EQ(static_cast<size_t>((uint8_t(c[2]) << 8) | uint8_t(c[3])), chunks.size());
            EXPECT_EQ(static_cast<size_t>((uint8_t(c[4]) << 8) | uint8_t(c[5])), i + 1);
            EXPECT_EQ(a.add(bytes(c), c.size()), i + 1 == chunks.size());
        }
        EXPECT_EQ(a.document(), doc);
    }
}

std::string chunk(uint16_t id, uint16_t span, uint16_t index, const std::string &data) {
    std::string c(6, '\0');
    uint8_t h[6];
    vespWriteChunkHeader(h, {id, span, index});
    c.assign(reinterpret_cast<const char *>(h), 6);
    return c + data;
}

TEST(VesperFrame, ChunkAssemblerRefusals) {
    struct row {
        std::string payload;
        std::string error;
    };
    // The messages show the order of the checks: size, then span 1 to 32, then index 1 to 32, then
    // index against span. Index 33 with span 32 is thus out of range, while index 4 with span 3 is
    // in range but greater than the span.
    const std::vector<row> rows = {
        {std::string(5, '\0'), "Metadata packet size is too small"},
        {chunk(1, 0, 1, "x"), "Metadata has out of range span 0"},
        {chunk(1, 33, 1, "x"), "Metadata has out of range span 33"},
        {chunk(1, 3, 0, "x"), "Metadata index is out of range 0"},
        {chunk(1, 32, 33, "x"), "Metadata index is out of range 33"},
        {chunk(1, 3, 4, "x"), "Metadata index is greater than span 4"},
    };
    vespChunkAssembler a;
    ASSERT_FALSE(a.add(bytes(chunk(7, 2, 1, "first ")), 12));
    // The bad chunks that have a full header carry id 1, so an assembler that took over the id
    // before checking would drop the half held for id 7.
    for (const row &r : rows)
        EXPECT_EQ(errorOf([&] { a.add(bytes(r.payload), r.payload.size()); }), r.error);
    // A refused chunk costs nothing of what was held.
    const std::string second = chunk(7, 2, 2, "half");
    EXPECT_TRUE(a.add(bytes(second), second.size()));
    EXPECT_EQ(a.document(), "first half");
}

TEST(VesperFrame, ChunkAssemblerRestartsTrimsAndCompletes) {
    vespChunkAssembler a;
    auto feed = [&](const std::string &c) { return a.add(bytes(c), c.size()); };
    // Chunks may come in any order; NULs at the end of a chunk's data are dropped.
    EXPECT_FALSE(feed(chunk(1, 3, 3, std::string("c\0\0", 3))));
    EXPECT_FALSE(feed(chunk(1, 3, 1, "a")));
    // A repeated index replaces the earlier chunk and does not count twice.
    EXPECT_FALSE(feed(chunk(1, 3, 1, "A")));
    EXPECT_TRUE(feed(chunk(1, 3, 2, "b")));
    EXPECT_EQ(a.document(), "Abc");

    // A new id or a new span throws the partial document away.
    EXPECT_FALSE(feed(chunk(1, 2, 1, "old")));
    // Had "old" been kept as index 1, this index 2 would complete the span of 2 and the result
    // would be true.
    EXPECT_FALSE(feed(chunk(2, 2, 2, "new2")));
    EXPECT_TRUE(feed(chunk(2, 2, 1, "new1")));
    EXPECT_EQ(a.document(), "new1new2");
    EXPECT_FALSE(feed(chunk(2, 2, 1, "x")));
    EXPECT_FALSE(feed(chunk(2, 3, 2, "y")));
    EXPECT_FALSE(feed(chunk(2, 3, 1, "z")));
    // A chunk without data still counts towards the span, so it completes the document and adds
    // nothing to the text.
    EXPECT_TRUE(feed(chunk(2, 3, 3, "")));
    EXPECT_EQ(a.document(), "zy");

    // After a completed document the same id and span begin a new one.
    EXPECT_TRUE(feed(chunk(5, 1, 1, "one")));
    EXPECT_FALSE(feed(chunk(5, 2, 1, "p")));
    // document() keeps giving the last complete text while a new one is being gathered.
    EXPECT_EQ(a.document(), "one");
}

TEST(VesperFrame, EncoderMapsAndFileTransferPayloads) {
    struct row {
        const char *encoder;
        uint16_t type;
        const char *mime;
    };
    // aacp and aac share a type but not a MIME type, so the MIME type has to be looked up by
    // encoder name.
    for (const row &r : {row{"mp3", 0x7000, "audio/mpeg"}, row{"mpeg", 0x7000, "audio/mpeg"},
                         row{"aacp", 0x8003, "audio/aacp"}, row{"aac", 0x8003, "audio/aac"},
                         row{"vlb", 0x8000, "audio/vlb"}}) {
        EXPECT_EQ(vespAudioTypeByEncoder().at(r.encoder), r.type) << r.encoder;
        EXPECT_EQ(vespMimeTypeByEncoder().at(r.encoder), r.mime) << r.encoder;
        EXPECT_TRUE(vespIsAudioType(r.type));
    }
    EXPECT_EQ(vespAudioTypeByEncoder().count("ogg"), 0u);
    EXPECT_EQ(vespMimeTypeByEncoder().count("MP3"), 0u);
    EXPECT_FALSE(vespIsAudioType(vespType::METADATAXMLNEW));
    EXPECT_STREQ(vespMessageTypeName(vespType::MAX_PAYLOAD_SIZE), "MAX_PAYLOAD_SIZE");
    // An unknown type gives an empty string, not a null pointer, so the result can be printed
    // directly.
    EXPECT_STREQ(vespMessageTypeName(0x1234), "");

    EXPECT_EQ(vespFileTransferBeginPayload(1, 12345), "intro:12345");
    EXPECT_EQ(vespFileTransferBeginPayload(0, 0), "backup:0");
}

std::vector<uint8_t> keyOf(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(VesperCipher, XteaKnownBlockAndCredentials) {
    const uint32_t key[4] = {0x00010203, 0x04050607, 0x08090a0b, 0x0c0d0e0f};
    uint32_t v[2] = {0x41424344, 0x45464748};
    // A published XTEA test block, enciphered in place. Deciphering must use the same 32 rounds to
    // get it back.
    xteaEncipher(v, key, 32);
    EXPECT_EQ(v[0], 0x497df3d0u);
    EXPECT_EQ(v[1], 0x72612cb5u);
    xteaDecipher(v, key, 32);
    EXPECT_EQ(v[0], 0x41424344u);
    EXPECT_EQ(v[1], 0x45464748u);

    std::vector<uint8_t> rawKey;
    for (int i = 0; i < 16; ++i) rawKey.push_back(static_cast<uint8_t>(i));
    // The same key and block as above, now given as bytes: the text is read as two big-endian
    // words, ABCD being 0x41424344, and the result is printed as hex in that order.
    EXPECT_EQ(vespEncodeCredential(rawKey, "ABCDEFGH"), "495c3b2f111c4b46");
    // Only the first 16 key bytes count.
    rawKey.push_back(0xFF);
    EXPECT_EQ(vespEncodeCredential(rawKey, "ABCDEFGH"), "495c3b2f111c4b46");

    EXPECT_EQ(vespEncodeCredential(keyOf("quench"), "dj"), "f8a8275e89499f53");
    EXPECT_EQ(vespEncodeCredential(keyOf(""), "x"), "57868fb932314798");
    EXPECT_EQ(vespEncodeCredential(keyOf("quench"), ""), "");
    EXPECT_EQ(vespEncodeCredential(keyOf("quench"), "12345678").size(), 16u);
    // The result grows by whole blocks: 8 characters make 16 digits, and the ninth opens a second
    // block for 32.
    const std::string nine = vespEncodeCredential(keyOf("quench"), "123456789");
    ASSERT_EQ(nine.size(), 32u);
    // Blocks are enciphered on their own: the first block does not depend on the rest.
    EXPECT_EQ(nine.substr(0, 16), vespEncodeCredential(keyOf("quench"), "12345678"));
    EXPECT_EQ(nine.find_first_not_of("0123456789abcdef"), std::string::npos);
}

} // namespace
