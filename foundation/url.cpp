/*
 * Escapes and decodes URL text byte by byte, splits and joins queries, builds URL texts from their
 * parts and encodes base64. The escaping functions share escapeBytes and differ in the character
 * set and in whether its members are kept or escaped. Queries are cut at their separators before
 * decoding and escaped before joining, so separators inside names and values are not mistaken for
 * real ones. urlToString puts together the results of the smaller text builders.
 */
#include "foundation/url.h"

#include <stdexcept>

namespace {

constexpr char cHexUpper[] = "0123456789ABCDEF";

// The user-info and path characters kept in URL texts besides the RFC 2396 unreserved.
constexpr urlCharSet cUserInfoKept = urlSets::unreserved2396 | urlCharSet(";:&=+$,");
// The slash is kept so that path segments survive, while "?" and "#" are escaped and cannot end
// the path early. "%" is escaped too, so paths must come in unescaped: "%20" would become "%2520".
constexpr urlCharSet cPathKept = urlSets::unreserved2396 | urlCharSet("/;:@&=+$,");

int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

template <class S>
std::string escapeBytes(const S &text, const urlCharSet &set, urlEscapeRule rule) {
    std::string out;
    out.reserve(text.size());
    for (auto ch : text) {
        // A plain char may be negative, and the set and the hex table are indexed by the value, so
        // it must be made unsigned first.
        unsigned char c = static_cast<unsigned char>(ch);
        bool member = set.contains(c);
        // The sets in urlSets hold ASCII characters, so with escapeMembers bytes above 7F are
        // copied, while with keepMembers they are escaped.
        bool keep = (rule == urlEscapeRule::keepMembers) ? member : !member;
        if (keep)
            out.push_back(static_cast<char>(c));
        else
            out += percentEscape(c);
    }
    return out;
}

} // namespace

std::string percentEscape(unsigned char c) {
    // The array has no terminating zero, hence the explicit length below. 2F gives the digits at 2
    // and 15, so "%2F".
    const char s[3] = {'%', cHexUpper[c >> 4], cHexUpper[c & 15]};
    return std::string(s, 3);
}

std::string urlEscape(const uniString::utf8 &text, const urlCharSet &set, urlEscapeRule rule) {
    return escapeBytes(text, set, rule);
}

std::string urlEscape(const std::string &text, const urlCharSet &set, urlEscapeRule rule) {
    return escapeBytes(text, set, rule);
}

std::string urlEncode(const uniString::utf8 &text) {
    // A space becomes "%20" here, not "+".
    return urlEscape(text, urlSets::unreserved3986, urlEscapeRule::keepMembers);
}

std::string urlEscapeReserved(const std::string &text) {
    return urlEscape(text, urlSets::excludedAndReserved, urlEscapeRule::escapeMembers);
}

std::string urlDecode(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    // State 0 is outside an escape, 1 is after "%", and 2 is after the first digit, which waits in
    // high.
    int state = 0;
    int high = 0;
    for (size_t pos = 0; pos < text.size(); ++pos) {
        unsigned char c = static_cast<unsigned char>(text[pos]);
        if (state == 0) {
            if (c == '+')
                out.push_back(' ');
            else if (c == '%')
                state = 1;
            else
                out.push_back(static_cast<char>(c));
            continue;
        }
        int v = hexValue(c);
        // Positions are decimal and count from zero: "%4G" fails at position 2.
        if (v < 0)
            throw std::runtime_error("Bad data encoding. Expected hex digit at position " + std::to_string(pos));
        if (state == 1) {
            high = v;
            state = 2;
        } else {
            // "%2F" gives 2 * 16 + 15 = 47, a slash. Decoded bytes are not looked at again, so
            // "%2B" stays a plus sign.
            out.push_back(static_cast<char>(high * 16 + v));
            state = 0;
        }
    }
    // The text ended inside an escape, as in "%" or "%4".
    if (state != 0)
        throw std::runtime_error("Bad data encoding. Incomplete escape sequence at position " +
                                 std::to_string(text.size()));
    return out;
}

uniString::utf8 urlDecodeLenient(const std::string &text) {
    uniString::utf8 out;
    out.reserve(text.size());
    std::string escape; // "%" and the digits gathered so far; empty outside an escape
    auto append = [&out](const std::string &s) {
        out.append(reinterpret_cast<const unsigned char *>(s.data()), s.size());
    };
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (escape.empty()) {
            if (c == '%')
                escape.push_back('%');
            else
                out.push_back(c);
            continue;
        }
        // For "%%41" the second "%" breaks the first escape and both are copied, so the text comes
        // out unchanged.
        if (hexValue(c) < 0) {
            // The breaking character ends the escape and never starts a new one.
            append(escape);
            out.push_back(c);
            escape.clear();
            continue;
        }
        escape.push_back(static_cast<char>(c));
        if (escape.size() == 3) {
            out.push_back(static_cast<unsigned char>(hexValue(escape[1]) * 16 + hexValue(escape[2])));
            escape.clear();
        }
    }
    // Copies an escape cut off by the end of the text; outside an escape this adds nothing.
    append(escape);
    return out;
}

queryPair splitQueryPair(const std::string &piece) {
    size_t eq = piece.find('=');
    if (eq == std::string::npos) return queryPair(urlDecodeLenient(piece), uniString::utf8());
    // The first "=" divides the piece, so "a=b=c" gives the value "b=c". Cutting before decoding
    // keeps "%3D" in a name from acting as the divider.
    return queryPair(urlDecodeLenient(piece.substr(0, eq)), urlDecodeLenient(piece.substr(eq + 1)));
}

void splitQuery(const std::string &query, queryPairs &pairs) {
    pairs.clear();
    size_t start = 0;
    while (start < query.size()) {
        size_t amp = query.find('&', start);
        if (amp == std::string::npos) {
            pairs.push_back(splitQueryPair(query.substr(start)));
            break;
        }
        // Two separators in a row give a pair with empty name and value, but one at the very end
        // adds nothing.
        pairs.push_back(splitQueryPair(query.substr(start, amp - start)));
        start = amp + 1;
    }
}

std::string queryParamToString(const queryPair &p) {
    std::string s = urlEscape(p.first, urlSets::excludedAndReserved, urlEscapeRule::escapeMembers);
    // An empty value is written without "=", so "a=" comes back as "a" after splitting and
    // joining.
    if (!p.second.empty()) {
        s.push_back('=');
        s += urlEscape(p.second, urlSets::excludedAndReserved, urlEscapeRule::escapeMembers);
    }
    return s;
}

std::string queryToString(const queryPairs &q) {
    std::string s;
    for (size_t i = 0; i < q.size(); ++i) {
        if (i) s += "&";
        s += queryParamToString(q[i]);
    }
    return s;
}

std::string authorityToString(const urlAuthority &a) {
    std::string s;
    if (!a.m_userInfo.empty()) {
        // ":" is kept to divide name and password, while "@" is escaped because it ends the user
        // info.
        s = urlEscape(a.m_userInfo, cUserInfoKept, urlEscapeRule::keepMembers);
        s.push_back('@');
    }
    s += a.m_host;
    if (!a.m_port.empty()) {
        s.push_back(':');
        s += a.m_port;
    }
    return s;
}

std::string pathAndQueryToString(const urlParts &u) {
    std::string s = urlEscape(u.m_path, cPathKept, urlEscapeRule::keepMembers);
    if (!u.m_query.empty()) {
        s.push_back('?');
        s += queryToString(u.m_query);
    }
    return s;
}

std::string urlToString(const urlParts &u) {
    // No slash is put between host and path, so a path that is not empty must bring its own.
    return u.m_scheme + "://" + authorityToString(u.m_authority) + pathAndQueryToString(u);
}

void base64Encode(const void *data, size_t length, std::string &out) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const unsigned char *p = static_cast<const unsigned char *>(data);
    // Each group of three bytes, the last one possibly short, takes four characters: 4 bytes need
    // 6 / 3 * 4 = 8.
    out.reserve(out.size() + (length + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        // Three bytes form 24 bits, read as four indexes of six bits: "Man" gives 19, 22, 5 and
        // 46, which is "TWFu".
        uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    size_t rest = length - i;
    // One byte left fills two characters, with zero bits at the end: "M" gives "TQ==". Because
    // padding closes each call, data encoded in pieces needs lengths divisible by three in all but
    // the last piece.
    if (rest == 1) {
        uint32_t v = uint32_t(p[i]) << 16;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out += "==";
    } else if (rest == 2) {
        uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out += "=";
    }
}
