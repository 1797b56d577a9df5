/*
 * Converts text between UTF-8, UTF-16, Latin-1 and a pivot of 32-bit code points, and escapes text
 * for XML. The public decoders and the utf32 constructors settle pointer and length, then hand
 * over to decodeUtf8 or decodeUtf16; the encoders start from the pivot. Conversions that replace a
 * destination build a local string and swap it in last, so an exception leaves the destination
 * untouched. No state is kept between calls.
 */
#include "foundation/unicode.h"

#include <sstream>

namespace uniString {

namespace {

// The stream stays in hex after the code, so the position is printed in hex too: offset 16 appears
// as 10.
[[noreturn]] void badCode(const char *kind, uint32_t code, size_t position) {
    std::ostringstream o;
    o << "Bad " << kind << " code (" << std::hex << code << ") at position " << position;
    throw badUnicodeData(o.str());
}

const char kUtf8Incomplete[] = "Bad UTF-8 data. Ending sequence is incomplete";
const char kUtf16Incomplete[] = "Bad UTF-16 data. Ending sequence is incomplete";

constexpr uint32_t kBom = 0xFEFF;
constexpr uint32_t kReplacement = 0xFFFD;

// Walks UTF-8 leniently; emit(value) receives each code point (U+FEFF included, the
// caller drops it). Returns normally at the end of the input, or early when partial
// allows a cut final sequence (after emitting what it gathered).
template <class Emit>
void walkUtf8(const unsigned char *p, size_t n, bool partial, Emit emit) {
    size_t pos = 0;
    while (pos < n) {
        unsigned char b = p[pos];
        if (b < 0x80) {
            emit(b);
            ++pos;
            continue;
        }
        // A byte of the form 10xxxxxx must be refused before the bit count below, which takes two
        // leading one bits for granted.
        if ((b & 0xC0) == 0x80) badCode("UTF-8", b, pos);
        // Count the continuation bytes from the leading one bits.
        unsigned test = 0xC0, payload = 0x3F;
        int more = 0;
        // Each round moves the mask one bit along and takes one bit off the payload. For E2 the
        // mask E0 matches and F0 does not, which leaves two continuation bytes and the payload
        // mask 0F.
        do {
            test = (test >> 1) | 0x80;
            payload >>= 1;
            ++more;
            // Without this test a byte FF would loop for ever, since the mask FF, shifted and
            // refilled, is FF again.
            if (test == 0xFF && (b & test) == test) badCode("UTF-8", b, pos);
        } while ((b & test) == test);
        uint32_t value = b & payload;
        for (int i = 0; i < more; ++i) {
            ++pos;
            if (pos >= n) {
                if (!partial) throw badUnicodeData(kUtf8Incomplete);
                // No room is shifted in for the absent bytes, so E2 82 at the end of the text
                // yields 82.
                emit(value);
                return;
            }
            unsigned char c = p[pos];
            if ((c & 0xC0) != 0x80) badCode("UTF-8", c, pos);
            // E2 82 AC starts as 2, becomes 82 after the second byte and 20AC after the third.
            value = (value << 6) | (c & 0x3F);
        }
        emit(value);
        ++pos;
    }
}

void decodeUtf8(const unsigned char *p, size_t n, utf32 &dest, bool partial) {
    utf32 r;
    // A null pointer skips the walk whatever n says, and dest ends up empty.
    if (p) walkUtf8(p, n, partial, [&r](uint32_t v) {
        if (v != kBom) r.push_back(v);
    });
    dest.swap(r);
}

inline uint16_t swap16(uint16_t u) { return static_cast<uint16_t>((u << 8) | (u >> 8)); }

// p may be null only when n is zero, which is the length unitLength gives for a null pointer.
void decodeUtf16(const uint16_t *p, size_t n, utf32 &dest, bool byteOrder, bool partial) {
    utf32 r;
    for (size_t pos = 0; pos < n; ++pos) {
        uint16_t u = p[pos];
        // Marks are compared as they lie in memory, before any swap, so they are recognised
        // whichever order is in force. The unit after a high surrogate does not get this test, and
        // a mark there is an error.
        if (u == 0xFEFF) {
            byteOrder = true;
            continue;
        }
        if (u == 0xFFFE) {
            byteOrder = false;
            continue;
        }
        uint16_t w = byteOrder ? u : swap16(u);
        if (w < 0xD800 || w > 0xDFFF) {
            r.push_back(w);
            continue;
        }
        if (w >= 0xDC00) badCode("UTF-16", w, pos);
        // With partial the loop is left, not the function, so the units decoded before the cut one
        // still reach dest.
        if (pos + 1 >= n) {
            if (!partial) throw badUnicodeData(kUtf16Incomplete);
            break;
        }
        ++pos;
        uint16_t w2 = byteOrder ? p[pos] : swap16(p[pos]);
        if (w2 < 0xDC00 || w2 > 0xDFFF) badCode("UTF-16", w2, pos);
        // Each half carries ten bits: D83D DE00 gives 3D and 200, joined to F600, and adding 10000
        // makes 1F600.
        r.push_back(0x10000 + (((w & 0x3FFu) << 10) | (w2 & 0x3FFu)));
    }
    dest.swap(r);
}

size_t unitLength(const uint16_t *p) {
    size_t n = 0;
    if (p)
        while (p[n]) ++n;
    return n;
}

const unsigned char *bytesOf(const char *p) { return reinterpret_cast<const unsigned char *>(p); }

size_t byteLength(const unsigned char *p) { return p ? std::strlen(reinterpret_cast<const char *>(p)) : 0; }

// Appends the UTF-8 form of v; values without one become U+FFFD.
template <class Out>
void encodeUtf8(uint32_t v, Out &out) {
    using U = typename Out::value_type;
    // After this step v fits in 21 bits, which is why the last branch can stop at four bytes.
    if ((v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) v = kReplacement;
    if (v <= 0x7F) {
        out.push_back(static_cast<U>(v));
    } else if (v <= 0x7FF) {
        out.push_back(static_cast<U>(0xC0 | (v >> 6)));
        out.push_back(static_cast<U>(0x80 | (v & 0x3F)));
    } else if (v <= 0xFFFF) {
        out.push_back(static_cast<U>(0xE0 | (v >> 12)));
        out.push_back(static_cast<U>(0x80 | ((v >> 6) & 0x3F)));
        out.push_back(static_cast<U>(0x80 | (v & 0x3F)));
    } else {
        out.push_back(static_cast<U>(0xF0 | (v >> 18)));
        out.push_back(static_cast<U>(0x80 | ((v >> 12) & 0x3F)));
        out.push_back(static_cast<U>(0x80 | ((v >> 6) & 0x3F)));
        out.push_back(static_cast<U>(0x80 | (v & 0x3F)));
    }
}

template <class Out>
void encodeAllUtf8(const utf32 &s, Out &out, bool bom) {
    Out r;
    // Enough for ASCII text and the three bytes of the mark; other text makes the string grow.
    r.reserve(s.size() + 3);
    if (bom) encodeUtf8(kBom, r);
    for (uint32_t v : s) encodeUtf8(v, r);
    out.swap(r);
}

// The five markup characters and their entities.
const char *entityOf(uint32_t c) {
    // Null means that the character has no entity, and the callers then go on to their other
    // tests.
    switch (c) {
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '&': return "&amp;";
    case '\'': return "&apos;";
    case '"': return "&quot;";
    default: return nullptr;
    }
}

// DEL and the controls from 80 to 9F are not caught, so escapeXML copies them.
bool isBadControl(uint32_t c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

template <class S>
void appendAscii(S &out, const char *text) {
    for (; *text; ++text) out.push_back(static_cast<typename S::value_type>(*text));
}

// Length of the well-formed UTF-8 sequence at p[0..n), or the length of its maximal
// ill-formed prefix (at least 1) with ok = false.
size_t utf8SequenceAt(const unsigned char *p, size_t n, bool &ok) {
    // n must be at least 1, since p[0] is read before any test.
    unsigned char b = p[0];
    ok = false;
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF; // allowed range of the first continuation byte
    // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        // After E0 a byte below A0 would make an overlong form, and after ED one above 9F would
        // make a surrogate.
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        // After F0 a byte below 90 would be overlong, and after F4 one above 8F would pass
        // U+10FFFF.
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    for (size_t i = 1; i <= need; ++i) {
        // The byte that breaks the sequence is not counted, so the caller looks at it afresh: E2
        // 82 41 returns 2, and 41 is then copied as a letter.
        if (i >= n) return i;
        unsigned char c = p[i];
        bool inRange = (i == 1) ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!inRange) return i;
    }
    // U+FFFE and U+FFFF are not characters XML allows.
    ok = !(b == 0xEF && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF));
    // The full length is returned even for U+FFFE and U+FFFF, so their three bytes become a single
    // U+FFFD.
    return need + 1;
}

} // namespace

// The decoder swaps its result into the still empty base string; if it throws, no object comes
// into being.
utf32::utf32(const uint16_t *units, size_t count, bool byteOrder, bool partial) {
    decodeUtf16(units, count, *this, byteOrder, partial);
}
utf32::utf32(const uint16_t *nulTerminated, bool byteOrder, bool partial) {
    decodeUtf16(nulTerminated, unitLength(nulTerminated), *this, byteOrder, partial);
}
utf32::utf32(const utf16 &s, bool byteOrder, bool partial) {
    decodeUtf16(s.data(), s.size(), *this, byteOrder, partial);
}
utf32::utf32(const unsigned char *bytes, size_t length, bool partial) { decodeUtf8(bytes, length, *this, partial); }
utf32::utf32(const char *bytes, size_t length, bool partial) { decodeUtf8(bytesOf(bytes), length, *this, partial); }
utf32::utf32(const unsigned char *nulTerminated, bool partial) {
    decodeUtf8(nulTerminated, byteLength(nulTerminated), *this, partial);
}
utf32::utf32(const char *nulTerminated, bool partial) {
    decodeUtf8(bytesOf(nulTerminated), byteLength(bytesOf(nulTerminated)), *this, partial);
}
utf32::utf32(const utf8 &s, bool partial) { decodeUtf8(s.data(), s.size(), *this, partial); }
// The length comes from size(), so a zero byte inside the string is decoded as U+0000 instead of
// ending the text.
utf32::utf32(const std::string &s, bool partial) { decodeUtf8(bytesOf(s.data()), s.size(), *this, partial); }

void latin1ToUtf32(const unsigned char *bytes, size_t length, utf32 &dest) {
    utf32 r;
    r.reserve(length);
    for (size_t i = 0; i < length; ++i) r.push_back(bytes[i]);
    dest.swap(r);
}

void latin1ToUtf32(const char *nulTerminated, utf32 &dest) {
    latin1ToUtf32(bytesOf(nulTerminated), byteLength(bytesOf(nulTerminated)), dest);
}

void latin1ToUtf32(const std::string &s, utf32 &dest) { latin1ToUtf32(bytesOf(s.data()), s.size(), dest); }

// Writes straight into dest, as its present content has to stay; a null pointer adds nothing.
void appendLatin1(const char *nulTerminated, utf32 &dest) {
    const unsigned char *p = bytesOf(nulTerminated);
    for (size_t i = 0, n = byteLength(p); i < n; ++i) dest.push_back(p[i]);
}

void utf16ToUtf32(const uint16_t *units, size_t count, utf32 &dest, bool byteOrder, bool partial) {
    decodeUtf16(units, count, dest, byteOrder, partial);
}
void utf16ToUtf32(const uint16_t *nulTerminated, utf32 &dest, bool byteOrder, bool partial) {
    decodeUtf16(nulTerminated, unitLength(nulTerminated), dest, byteOrder, partial);
}
void utf16ToUtf32(const utf16 &s, utf32 &dest, bool byteOrder, bool partial) {
    decodeUtf16(s.data(), s.size(), dest, byteOrder, partial);
}

void utf8ToUtf32(const unsigned char *bytes, size_t length, utf32 &dest, bool partial) {
    decodeUtf8(bytes, length, dest, partial);
}
void utf8ToUtf32(const char *bytes, size_t length, utf32 &dest, bool partial) {
    decodeUtf8(bytesOf(bytes), length, dest, partial);
}
void utf8ToUtf32(const unsigned char *nulTerminated, utf32 &dest, bool partial) {
    decodeUtf8(nulTerminated, byteLength(nulTerminated), dest, partial);
}
void utf8ToUtf32(const char *nulTerminated, utf32 &dest, bool partial) {
    decodeUtf8(bytesOf(nulTerminated), byteLength(bytesOf(nulTerminated)), dest, partial);
}
void utf8StringToUtf32(const utf8 &s, utf32 &dest, bool partial) { decodeUtf8(s.data(), s.size(), dest, partial); }
void utf8StringToUtf32(const std::string &s, utf32 &dest, bool partial) {
    decodeUtf8(bytesOf(s.data()), s.size(), dest, partial);
}

void checkUtf8(const utf8 &s, bool partial) {
    // The walk does its checking by itself, so an emitter that ignores the values is enough.
    walkUtf8(s.data(), s.size(), partial, [](uint32_t) {});
}

utf8 toUtf8(const utf32 &s, bool bom) {
    utf8 r;
    toUtf8(s, r, bom);
    return r;
}

void toUtf8(const utf32 &s, utf8 &dest, bool bom) { encodeAllUtf8(s, dest, bom); }

void toUtf8(const utf32 &s, std::string &dest, bool bom) { encodeAllUtf8(s, dest, bom); }

utf16 toUtf16(const utf32 &s, bool bom, bool byteOrder) {
    utf16 r;
    toUtf16(s, r, bom, byteOrder);
    return r;
}

void toUtf16(const utf32 &s, utf16 &dest, bool bom, bool byteOrder) {
    utf16 r;
    r.reserve(s.size() + 1);
    auto put = [&](uint32_t u) {
        uint16_t w = static_cast<uint16_t>(u);
        r.push_back(byteOrder ? w : swap16(w));
    };
    if (bom) put(kBom);
    for (uint32_t v : s) {
        // Values from D800 to DFFF also pass as single units here, whereas encodeUtf8 replaces
        // them.
        if (v <= 0xFFFF) {
            put(v);
        } else {
            // For 1F600, x is F600: its upper ten bits, 3D, give D83D and its lower ten, 200, give
            // DE00.
            uint32_t x = v - 0x10000;
            put(0xD800 | ((x >> 10) & 0x3FF));
            put(0xDC00 | (x & 0x3FF));
        }
    }
    dest.swap(r);
}

std::string toLatin1(const utf8 &s, bool keepHigh) {
    std::string r;
    try {
        // One error anywhere, a cut final sequence included, sends the whole text to the byte
        // loop. With keepHigh, C3 A9 becomes the single byte E9, but C3 A9 FF comes out as the
        // same three bytes.
        utf32 cps(s, false);
        for (uint32_t v : cps)
            if (keepHigh || v <= 0x7F) r.push_back(static_cast<char>(v & 0xFF));
    } catch (const badUnicodeData &) {
        r.clear();
        for (unsigned char b : s)
            if (keepHigh || b < 0x80) r.push_back(static_cast<char>(b));
    }
    return r;
}

// Existing entities are not recognised, so text must be escaped once: a second pass turns &lt;
// into &amp;lt;.
utf8 escapeXML(const utf8 &s) {
    utf8 r;
    r.reserve(s.size());
    const unsigned char *p = s.data();
    size_t n = s.size();
    for (size_t i = 0; i < n;) {
        unsigned char b = p[i];
        if (b < 0x80) {
            if (const char *e = entityOf(b)) {
                appendAscii(r, e);
            } else if (isBadControl(b)) {
                encodeUtf8(kReplacement, r);
            } else {
                r.push_back(b);
            }
            ++i;
            continue;
        }
        bool ok;
        // The length is at least 1 even for a bad byte, so the loop moves forward.
        size_t len = utf8SequenceAt(p + i, n - i, ok);
        if (ok) {
            r.append(p + i, len);
        } else {
            encodeUtf8(kReplacement, r);
        }
        i += len;
    }
    return r;
}

utf16 escapeXML(const utf16 &s) {
    utf16 r;
    r.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        uint16_t u = s[i];
        if (const char *e = entityOf(u)) {
            appendAscii(r, e);
        } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            // Copies both halves and steps over the low one. This branch has to precede the next,
            // whose surrogate test would replace each half.
            r.push_back(u);
            r.push_back(s[++i]);
        } else if (isBadControl(u) || (u >= 0xD800 && u <= 0xDFFF) || u >= 0xFFFE) {
            r.push_back(static_cast<uint16_t>(kReplacement));
        } else {
            r.push_back(u);
        }
    }
    return r;
}

utf32 escapeXML(const utf32 &s) {
    utf32 r;
    r.reserve(s.size());
    // Pairs mean nothing among code points, so D83D followed by DE00 gives two U+FFFD.
    for (uint32_t v : s) {
        if (const char *e = entityOf(v)) {
            appendAscii(r, e);
        } else if (isBadControl(v) || (v >= 0xD800 && v <= 0xDFFF) || v == 0xFFFE || v == 0xFFFF || v > 0x10FFFF) {
            r.push_back(kReplacement);
        } else {
            r.push_back(v);
        }
    }
    return r;
}

} // namespace uniString
