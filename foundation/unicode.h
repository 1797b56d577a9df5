// The program's three Unicode string types and the conversions between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace uniString {

// Character traits for plain unsigned integer units; the standard library only
// promises traits for its own character types.
template <class T>
struct unitTraits {
    using char_type = T;
    using int_type = uint64_t;
    using off_type = std::streamoff;
    using pos_type = std::streampos;
    using state_type = std::mbstate_t;

    static constexpr void assign(char_type &a, const char_type &b) noexcept { a = b; }
    static constexpr bool eq(char_type a, char_type b) noexcept { return a == b; }
    static constexpr bool lt(char_type a, char_type b) noexcept { return a < b; }
    static constexpr int compare(const char_type *a, const char_type *b, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (a[i] < b[i]) return -1;
            if (b[i] < a[i]) return 1;
        }
        return 0;
    }
    static constexpr size_t length(const char_type *s) {
        size_t n = 0;
        while (s[n] != char_type()) ++n;
        return n;
    }
    static constexpr const char_type *find(const char_type *s, size_t n, const char_type &c) {
        for (size_t i = 0; i < n; ++i)
            if (s[i] == c) return s + i;
        return nullptr;
    }
    static char_type *move(char_type *d, const char_type *s, size_t n) {
        if (n) std::memmove(d, s, n * sizeof(char_type));
        return d;
    }
    static char_type *copy(char_type *d, const char_type *s, size_t n) {
        if (n) std::memcpy(d, s, n * sizeof(char_type));
        return d;
    }
    static char_type *assign(char_type *d, size_t n, char_type c) {
        for (size_t i = 0; i < n; ++i) d[i] = c;
        return d;
    }
    static constexpr char_type to_char_type(int_type c) noexcept { return static_cast<char_type>(c); }
    static constexpr int_type to_int_type(char_type c) noexcept { return static_cast<int_type>(c); }
    static constexpr bool eq_int_type(int_type a, int_type b) noexcept { return a == b; }
    static constexpr int_type eof() noexcept { return ~int_type(0); }
    static constexpr int_type not_eof(int_type c) noexcept { return c == eof() ? 0 : c; }
};

using utf8_base = std::basic_string<unsigned char, unitTraits<unsigned char>>;
using utf16_base = std::basic_string<uint16_t, unitTraits<uint16_t>>;
using utf32_base = std::basic_string<uint32_t, unitTraits<uint32_t>>;

// UTF-8 text: a type of its own, never confused with std::string.
class utf8 : public utf8_base {
public:
    using utf8_base::utf8_base;
    utf8() = default;
    utf8(const utf8_base &s) : utf8_base(s) {}
    utf8(utf8_base &&s) : utf8_base(std::move(s)) {}
    explicit utf8(const std::string &s)
        : utf8_base(reinterpret_cast<const unsigned char *>(s.data()), s.size()) {}
    utf8(const char *s) : utf8_base(reinterpret_cast<const unsigned char *>(s), std::strlen(s)) {}

    // The bytes as a std::string.
    std::string hideAsString() const { return std::string(reinterpret_cast<const char *>(data()), size()); }
    const char *c_str_char() const { return reinterpret_cast<const char *>(c_str()); }
};

class utf16 : public utf16_base {
public:
    using utf16_base::utf16_base;
    utf16() = default;
    utf16(const utf16_base &s) : utf16_base(s) {}
    utf16(utf16_base &&s) : utf16_base(std::move(s)) {}
};

// Every decoding failure.
class badUnicodeData : public std::runtime_error {
public:
    explicit badUnicodeData(const std::string &msg) : std::runtime_error(msg) {}
};

// Code points, one per unit: the pivot of every conversion. The decoding constructors
// behave as the decoders of the same arguments below and throw badUnicodeData.
class utf32 : public utf32_base {
public:
    using utf32_base::utf32_base;
    utf32() = default;
    utf32(const utf32_base &s) : utf32_base(s) {}
    utf32(utf32_base &&s) : utf32_base(std::move(s)) {}

    // From UTF-16 (see utf16ToUtf32).
    utf32(const uint16_t *units, size_t count, bool byteOrder, bool partial);
    utf32(const uint16_t *nulTerminated, bool byteOrder, bool partial);
    utf32(const utf16 &s, bool byteOrder, bool partial);
    // From UTF-8 (see utf8ToUtf32, utf8StringToUtf32).
    utf32(const unsigned char *bytes, size_t length, bool partial);
    utf32(const char *bytes, size_t length, bool partial);
    utf32(const unsigned char *nulTerminated, bool partial);
    utf32(const char *nulTerminated, bool partial);
    utf32(const utf8 &s, bool partial);
    utf32(const std::string &s, bool partial);
};

// Decoders. Each replaces the whole content of dest, and only when it succeeds: a
// failure leaves dest as it was.
//
// Flags: byteOrder true means 16-bit units in host order, false means each unit's
// bytes are swapped (on a little-endian host: true UTF-16LE, false UTF-16BE).
// partial true tolerates an incomplete sequence at the very end of the input.

// Each byte becomes the code point of the same value.
void latin1ToUtf32(const unsigned char *bytes, size_t length, utf32 &dest);
void latin1ToUtf32(const char *nulTerminated, utf32 &dest);
void latin1ToUtf32(const std::string &s, utf32 &dest);
// Appends to dest without clearing it.
void appendLatin1(const char *nulTerminated, utf32 &dest);

// UTF-16: a unit FEFF switches to host order and FFFE to swapped order, wherever it
// stands; both are dropped. Errors: "Bad UTF-16 code (u) at position p" for a lone or
// badly followed surrogate, "Bad UTF-16 data. Ending sequence is incomplete" for a
// final high surrogate without partial (with partial it is dropped).
void utf16ToUtf32(const uint16_t *units, size_t count, utf32 &dest, bool byteOrder, bool partial);
void utf16ToUtf32(const uint16_t *nulTerminated, utf32 &dest, bool byteOrder, bool partial);
void utf16ToUtf32(const utf16 &s, utf32 &dest, bool byteOrder, bool partial);

// UTF-8, leniently: overlong forms, surrogates, values above U+10FFFF and the 5- to
// 7-byte forms are taken as they come, since tags in the wild carry them. Every
// U+FEFF is dropped. Errors: "Bad UTF-8 code (b) at position p" for a byte that cannot
// start a sequence or a bad continuation byte, "Bad UTF-8 data. Ending sequence is
// incomplete" for a cut final sequence without partial (with partial the value
// gathered so far ends the text). Byte and position are lower-case hex.
// A null pointer counts as an empty text.
void utf8ToUtf32(const unsigned char *bytes, size_t length, utf32 &dest, bool partial);
void utf8ToUtf32(const char *bytes, size_t length, utf32 &dest, bool partial);
void utf8ToUtf32(const unsigned char *nulTerminated, utf32 &dest, bool partial);
void utf8ToUtf32(const char *nulTerminated, utf32 &dest, bool partial);
void utf8StringToUtf32(const utf8 &s, utf32 &dest, bool partial);
void utf8StringToUtf32(const std::string &s, utf32 &dest, bool partial);

// Throws as utf8ToUtf32 would, without building anything.
void checkUtf8(const utf8 &s, bool partial);

// Encoders. toUtf8 writes valid UTF-8 only: a value that has no UTF-8 form (a
// surrogate, or above U+10FFFF, as the lenient decoders let through) is written as
// U+FFFD. bom writes U+FEFF first.
utf8 toUtf8(const utf32 &s, bool bom);
void toUtf8(const utf32 &s, utf8 &dest, bool bom);
void toUtf8(const utf32 &s, std::string &dest, bool bom);

// Values up to FFFF are one unit, larger ones a surrogate pair (of the low 20 bits of
// v - 0x10000). byteOrder false swaps every unit, the mark included.
utf16 toUtf16(const utf32 &s, bool bom, bool byteOrder);
void toUtf16(const utf32 &s, utf16 &dest, bool bom, bool byteOrder);

// 8-bit text out of UTF-8: keepHigh keeps the low 8 bits of code points above 127,
// otherwise they are dropped. Text that is not UTF-8 is taken byte by byte the same way.
std::string toLatin1(const utf8 &s, bool keepHigh);

// For text placed in XML element content or attribute values: < > & ' " become
// entities. So that the document stays well-formed whatever the text holds, control
// characters other than TAB, LF and CR, code units that are not valid Unicode text (for
// UTF-8: each maximal ill-formed subsequence) and the non-characters FFFE and FFFF
// become U+FFFD. Everything else, valid non-ASCII text included, is copied unchanged.
utf8 escapeXML(const utf8 &s);
utf16 escapeXML(const utf16 &s);
utf32 escapeXML(const utf32 &s);

} // namespace uniString
