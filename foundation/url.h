// Percent-coding of URL parts and form data, query splitting and joining, URL texts
// from their parts, and base64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foundation/unicode.h"

// A set of 8-bit characters. Built at compile time, so every set is ready before any
// static initialiser of another file can use it.
class urlCharSet {
public:
    constexpr urlCharSet() = default;
    constexpr explicit urlCharSet(const char *members) {
        for (; *members; ++members) add(static_cast<unsigned char>(*members));
    }
    constexpr bool contains(unsigned char c) const { return (m_bits[c >> 6] >> (c & 63)) & 1u; }
    constexpr urlCharSet operator|(const urlCharSet &o) const {
        urlCharSet r;
        for (int i = 0; i < 4; ++i) r.m_bits[i] = m_bits[i] | o.m_bits[i];
        return r;
    }

private:
    constexpr void add(unsigned char c) { m_bits[c >> 6] |= uint64_t(1) << (c & 63); }
    uint64_t m_bits[4] = {0, 0, 0, 0};
};

namespace urlSets {
// RFC 2396: space, the delimiters and the unwise characters; always escaped there.
inline constexpr urlCharSet excluded{" <>#%\"{}|\\^[]`"};
inline constexpr urlCharSet reserved2396{";/?:@&=+$,"};
inline constexpr urlCharSet excludedAndReserved = excluded | reserved2396;
inline constexpr urlCharSet mark{"-_.!~*'()"};
inline constexpr urlCharSet lowerCaseLetters{"abcdefghijklmnopqrstuvwxyz"};
inline constexpr urlCharSet upperCaseLetters{"ABCDEFGHIJKLMNOPQRSTUVWXYZ"};
inline constexpr urlCharSet digits{"0123456789"};
inline constexpr urlCharSet letters = lowerCaseLetters | upperCaseLetters;
inline constexpr urlCharSet lettersAndDigits = letters | digits;
inline constexpr urlCharSet unreserved2396 = lettersAndDigits | mark;
inline constexpr urlCharSet unreserved3986{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~"};
inline constexpr urlCharSet reserved3986{"!*'();:@&=+$,/?%#[]"};
} // namespace urlSets

enum class urlEscapeRule {
    keepMembers,   // members copied, every other byte escaped
    escapeMembers, // members escaped, every other byte copied
};

using queryPair = std::pair<uniString::utf8, uniString::utf8>;
using queryPairs = std::vector<queryPair>;

struct urlAuthority {
    std::string m_host;
    std::string m_port; // decimal text, empty for the scheme's default
    std::string m_userInfo;
};

// A URL taken apart.
struct urlParts {
    std::string m_scheme;
    urlAuthority m_authority;
    std::string m_path;
    queryPairs m_query;

    urlParts() : urlParts(std::string(), std::string(), std::string()) {}
    // Scheme "http", no user info, no query.
    urlParts(const std::string &host, const std::string &port, const std::string &path)
        : m_scheme("http"), m_authority{host, port, std::string()}, m_path(path) {}
};

// "%" and two upper-case hex digits.
std::string percentEscape(unsigned char c);

std::string urlEscape(const uniString::utf8 &text, const urlCharSet &set, urlEscapeRule rule);
std::string urlEscape(const std::string &text, const urlCharSet &set, urlEscapeRule rule);

// Every byte outside the RFC 3986 unreserved set is escaped.
std::string urlEncode(const uniString::utf8 &text);
std::string urlEscapeReserved(const std::string &text);

// Strict: "+" is a space, and a broken escape throws "Bad data encoding. ..." with
// the position of the fault.
std::string urlDecode(const std::string &text);
// Never fails: broken escapes and "+" are copied unchanged.
uniString::utf8 urlDecodeLenient(const std::string &text);

queryPair splitQueryPair(const std::string &piece);
void splitQuery(const std::string &query, queryPairs &pairs);

std::string queryParamToString(const queryPair &p);
std::string queryToString(const queryPairs &q);
std::string authorityToString(const urlAuthority &a);
std::string pathAndQueryToString(const urlParts &u);
std::string urlToString(const urlParts &u);

// Appends the RFC 4648 encoding (with "=" padding, no line breaks) to out.
void base64Encode(const void *data, size_t length, std::string &out);
