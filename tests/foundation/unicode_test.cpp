#include "foundation/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace uniString;

namespace {

utf8 bytes(std::initializer_list<int> b) {
    utf8 r;
    for (int x : b) r.push_back(static_cast<unsigned char>(x));
    return r;
}

utf32 cps(std::initializer_list<uint32_t> v) { return utf32(v.begin(), v.end()); }

utf16 units(std::initializer_list<uint16_t> v) { return utf16(v.begin(), v.end()); }

std::string decodeError(const utf8 &in, bool partial) {
    try {
        utf32 r(in, partial);
    } catch (const badUnicodeData &e) {
        return e.what();
    }
    return "";
}

TEST(Unicode, Utf8DecodingIsLenient) {
    struct Case {
        const char *name;
        utf8 in;
        utf32 out;
    } cases[] = {
        {"empty", bytes({}), cps({})},
        {"ascii", bytes({0x41, 0x7F}), cps({0x41, 0x7F})},
        {"leading mark dropped", bytes({0xEF, 0xBB, 0xBF, 0x41}), cps({0x41})},
        {"inner mark dropped", bytes({0x41, 0xEF, 0xBB, 0xBF, 0x42}), cps({0x41, 0x42})},
        {"two bytes", bytes({0xC3, 0xA9}), cps({0xE9})},
        {"four bytes", bytes({0xF0, 0x9F, 0x98, 0x80}), cps({0x1F600})},
        {"overlong NUL", bytes({0xC0, 0x80}), cps({0})},
        {"surrogate", bytes({0xED, 0xA0, 0x80}), cps({0xD800})},
        {"above U+10FFFF", bytes({0xF4, 0x90, 0x80, 0x80}), cps({0x110000})},
        {"five bytes", bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), cps({0x200000})},
        {"six bytes", bytes({0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}), cps({0x4000000})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf32(c.in, false), c.out);
        utf32 viaPtr;
        utf8ToUtf32(c.in.data(), c.in.size(), viaPtr, false);
        EXPECT_EQ(viaPtr, c.out);
        utf32 viaString;
        utf8StringToUtf32(c.in.hideAsString(), viaString, false);
        EXPECT_EQ(viaString, c.out);
        EXPECT_NO_THROW(checkUtf8(c.in, false));
    }
    utf32 fromNull(cps({1}));
    utf8ToUtf32(static_cast<const char *>(nullptr), fromNull, false);
    EXPECT_TRUE(fromNull.empty());
    EXPECT_EQ(utf32("caf\xC3\xA9", false), cps({'c', 'a', 'f', 0xE9}));
}

TEST(Unicode, Utf8ErrorTextsAndPositions) {
    std::vector<int> long26(26, 0x41);
    utf8 badAt26;
    for (int b : long26) badAt26.push_back(static_cast<unsigned char>(b));
    badAt26.push_back(0x80);
    struct Case {
        const char *name;
        utf8 in;
        bool partial;
        std::string error;
    } cases[] = {
        {"lone continuation", bytes({0x80}), false, "Bad UTF-8 code (80) at position 0"},
        {"FF", bytes({0xFF}), false, "Bad UTF-8 code (ff) at position 0"},
        {"bad continuation", bytes({0x41, 0xC3, 0x41}), false, "Bad UTF-8 code (41) at position 2"},
        {"position in hex", badAt26, false, "Bad UTF-8 code (80) at position 1a"},
        {"bad continuation also when partial", bytes({0xE2, 0x82, 0x41}), true, "Bad UTF-8 code (41) at position 2"},
        {"cut sequence", bytes({0x41, 0xC3}), false, "Bad UTF-8 data. Ending sequence is incomplete"},
        {"cut four-byte sequence", bytes({0xF0, 0x9F, 0x98}), false, "Bad UTF-8 data. Ending sequence is incomplete"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeError(c.in, c.partial), c.error);
        try {
            checkUtf8(c.in, c.partial);
            ADD_FAILURE() << "checkUtf8 accepted it";
        } catch (const badUnicodeData &e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
    // With partial input allowed, a cut final sequence ends the text with its payload.
    EXPECT_EQ(utf32(bytes({0x41, 0xC3}), true), cps({0x41, 3}));
    EXPECT_NO_THROW(checkUtf8(bytes({0x41, 0xC3}), true));
}

TEST(Unicode, FailedReplacingDecodeKeepsTheDestination) {
    utf32 dest(cps({'o', 'l', 'd'}));
    EXPECT_THROW(utf8StringToUtf32(bytes({0x41, 0x80}), dest, false), badUnicodeData);
    EXPECT_EQ(dest, cps({'o', 'l', 'd'}));
    const uint16_t lone[] = {0xDC00};
    EXPECT_THROW(utf16ToUtf32(lone, 1, dest, true, false), badUnicodeData);
    EXPECT_EQ(dest, cps({'o', 'l', 'd'}));
}

TEST(Unicode, Utf16Decoding) {
    struct Case {
        const char *name;
        utf16 in;
        bool byteOrder, partial;
        utf32 out;
        std::string error;
    } cases[] = {
        {"pair", units({0xD83D, 0xDE00}), true, false, cps({0x1F600}), ""},
        {"swapped", units({0x4100}), false, false, cps({0x41}), ""},
        {"swapped pair", units({0x3DD8, 0x00DE}), false, false, cps({0x1F600}), ""},
        {"marks switch the order midway", units({0x41, 0xFFFE, 0x4200, 0xFEFF, 0x43}), true, false,
         cps({0x41, 0x42, 0x43}), ""},
        {"leading mark overrides the flag", units({0xFEFF, 0x41}), false, false, cps({0x41}), ""},
        {"lone low surrogate", units({0xDC00}), true, false, {}, "Bad UTF-16 code (dc00) at position 0"},
        {"high surrogate then letter", units({0xD800, 0x41}), true, false, {}, "Bad UTF-16 code (41) at position 1"},
        {"mark counts in the position", units({0xFEFF, 0x41, 0xDFFF}), true, false, {},
         "Bad UTF-16 code (dfff) at position 2"},
        {"final high surrogate", units({0x41, 0xD800}), true, false, {}, "Bad UTF-16 data. Ending sequence is incomplete"},
        {"final high surrogate, partial", units({0x41, 0xD800}), true, true, cps({0x41}), ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            utf32 r(c.in, c.byteOrder, c.partial);
            EXPECT_EQ(c.error, "");
            EXPECT_EQ(r, c.out);
        } catch (const badUnicodeData &e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
    const uint16_t z[] = {0x41, 0x42, 0, 0x43};
    EXPECT_EQ(utf32(z, true, false), cps({0x41, 0x42}));
}

TEST(Unicode, Latin1) {
    utf32 d(cps({9}));
    latin1ToUtf32("caf\xE9", d);
    EXPECT_EQ(d, cps({'c', 'a', 'f', 0xE9}));
    appendLatin1("\xFF!", d);
    EXPECT_EQ(d, cps({'c', 'a', 'f', 0xE9, 0xFF, '!'}));
    latin1ToUtf32(std::string("\0a", 2), d);
    EXPECT_EQ(d, cps({0, 'a'}));

    struct Case {
        const char *in;
        bool keepHigh;
        const char *out;
    } cases[] = {
        {"caf\xC3\xA9", false, "caf"},
        {"caf\xE9", false, "caf"},
        {"caf\xC3\xA9", true, "caf\xE9"},
        {"caf\xE9", true, "caf\xE9"},
        {"\xEF\xBB\xBFx", false, "x"},
        {"\xE2\x82\xAC", true, "\xAC"}, // the euro sign keeps its low 8 bits
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(toLatin1(c.in, c.keepHigh), c.out);
    }
}

TEST(Unicode, Utf8EncodingWritesOnlyValidUtf8) {
    struct Case {
        uint32_t in;
        utf8 out;
    } cases[] = {
        {0x41, bytes({0x41})},
        {0x7F, bytes({0x7F})},
        {0x80, bytes({0xC2, 0x80})},
        {0x7FF, bytes({0xDF, 0xBF})},
        {0x800, bytes({0xE0, 0xA0, 0x80})},
        {0xFFFF, bytes({0xEF, 0xBF, 0xBF})},
        {0x10000, bytes({0xF0, 0x90, 0x80, 0x80})},
        {0x10FFFF, bytes({0xF4, 0x8F, 0xBF, 0xBF})},
        // No UTF-8 form: U+FFFD instead.
        {0xD800, bytes({0xEF, 0xBF, 0xBD})},
        {0xDFFF, bytes({0xEF, 0xBF, 0xBD})},
        {0x110000, bytes({0xEF, 0xBF, 0xBD})},
        {0x7FFFFFFF, bytes({0xEF, 0xBF, 0xBD})},
        {0xFFFFFFFF, bytes({0xEF, 0xBF, 0xBD})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(toUtf8(cps({c.in}), false), c.out);
    }
    EXPECT_EQ(toUtf8(cps({0x41}), true), bytes({0xEF, 0xBB, 0xBF, 0x41}));
    utf8 dest("old");
    toUtf8(cps({0xE9}), dest, false);
    EXPECT_EQ(dest, bytes({0xC3, 0xA9}));
    std::string sdest("old");
    toUtf8(cps({0x1F600}), sdest, false);
    EXPECT_EQ(sdest, "\xF0\x9F\x98\x80");
    // What the lenient decoder lets through comes out as valid text.
    EXPECT_EQ(toUtf8(utf32(bytes({'a', 0xED, 0xA0, 0x80, 0xF8, 0x88, 0x80, 0x80, 0x80}), false), false),
              bytes({'a', 0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD}));
}

TEST(Unicode, Utf16Encoding) {
    EXPECT_EQ(toUtf16(cps({0x1F600}), false, true), units({0xD83D, 0xDE00}));
    EXPECT_EQ(toUtf16(cps({0x1F600}), false, false), units({0x3DD8, 0x00DE}));
    EXPECT_EQ(toUtf16(cps({0x41}), true, true), units({0xFEFF, 0x41}));
    EXPECT_EQ(toUtf16(cps({0x41}), true, false), units({0xFFFE, 0x4100}));
    utf16 dest(units({1, 2, 3}));
    toUtf16(cps({0xE9}), dest, false, true);
    EXPECT_EQ(dest, units({0xE9}));
    // Round trip through both encodings.
    utf32 text(cps({'x', 0xE9, 0x20AC, 0x1F600, 0x10FFFF}));
    EXPECT_EQ(utf32(toUtf16(text, true, false), true, false), text);
    EXPECT_EQ(utf32(toUtf8(text, true), false), text);
}

TEST(Unicode, EscapeXml) {
    struct Case {
        const char *name;
        utf8 in, out;
    } cases[] = {
        {"less-than", "a<b", "a&lt;b"},
        {"all five", "<>&'\"", "&lt;&gt;&amp;&apos;&quot;"},
        {"tab newline CR and non-ASCII pass", "\t\n\r\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\t\n\r\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"control characters", bytes({'a', 0x01, 0x1F, 0x7F}), bytes({'a', 0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD, 0x7F})},
        {"Latin-1 byte", "caf\xE9!", "caf\xEF\xBF\xBD!"},
        {"cut sequence is one replacement", "\xE2\x82<", "\xEF\xBF\xBD&lt;"},
        {"overlong and surrogate", "\xC0\x80\xED\xA0\x80",
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"non-character FFFF", "\xEF\xBF\xBF", "\xEF\xBF\xBD"},
        {"cut at the end", "x\xF0\x9F\x98", "x\xEF\xBF\xBD"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        utf8 got = escapeXML(c.in);
        EXPECT_EQ(got.hideAsString(), c.out.hideAsString());
        EXPECT_NO_THROW(checkUtf8(got, false));
    }
    EXPECT_EQ(escapeXML(cps({'<', 0xE9, 0x01, 0xD800, 0x110000, 0x1F600})),
              cps({'&', 'l', 't', ';', 0xE9, 0xFFFD, 0xFFFD, 0xFFFD, 0x1F600}));
    EXPECT_EQ(escapeXML(units({'&', 0xD83D, 0xDE00, 0xDC00, 0x09})),
              units({'&', 'a', 'm', 'p', ';', 0xD83D, 0xDE00, 0xFFFD, 0x09}));
}

} // namespace
