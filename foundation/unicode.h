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

class utf32;

// Every decoding failure.
class badUnicodeData : public std::runtime_error {
public:
    explicit badUnicodeData(const std::string &msg) : std::runtime_error(msg) {}
};

} // namespace uniString
