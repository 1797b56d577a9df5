#include "foundation/url.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string str(const uniString::utf8 &u) { return u.hideAsString(); }

std::string toHex(const std::string &s) {
    static const char d[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h.push_back(d[c >> 4]);
        h.push_back(d[c & 15]);
    }
    return h;
}

std::string base64(const std::string &s) {
    std::string out;
    base64Encode(s.data(), s.size(), out);
    return out;
}

// Runs a shell command and returns its standard output.
std::string runCommand(const std::string &cmd) {
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) return std::string();
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) v.push_back(l);
    return v;
}

// Random texts rich in the characters that matter to percent coding.
std::vector<std::string> randomTexts(unsigned seed, size_t count) {
    std::mt19937 rng(seed);
    const std::string interesting = "%%%%++aF9gG0 &=/?~-_.";
    std::vector<std::string> v;
    for (size_t i = 0; i < count; ++i) {
        size_t len = rng() % 24;
        std::string s;
        for (size_t k = 0; k < len; ++k) {
            if (rng() % 3 == 0)
                s.push_back(static_cast<char>(rng() % 256));
            else
                s.push_back(interesting[rng() % interesting.size()]);
        }
        v.push_back(s);
    }
    return v;
}

struct tempDir {
    std::filesystem::path path;
    tempDir() {
        char tmpl[] = "/tmp/wh_url_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~tempDir() { std::filesystem::remove_all(path); }
};

} // namespace

TEST(Url, Escaping) {
    struct escapeCase {
        std::string in;
        std::string encoded;  // urlEncode
        std::string reserved; // urlEscapeReserved
    };
    const std::vector<escapeCase> cases = {
        {"a b/\xC3\xA9", "a%20b%2F%C3%A9", "a%20b%2F\xC3\xA9"},
        {"-_.~AZaz09", "-_.~AZaz09", "-_.~AZaz09"},
        {"!*'()", "%21%2A%27%28%29", "!*'()"},
        {std::string("\0\x01\x7F", 3), "%00%01%7F", std::string("\0\x01\x7F", 3)},
        {"<>#%\"{}|\\^[]`", "%3C%3E%23%25%22%7B%7D%7C%5C%5E%5B%5D%60", "%3C%3E%23%25%22%7B%7D%7C%5C%5E%5B%5D%60"},
        {";/?:@&=+$,", "%3B%2F%3F%3A%40%26%3D%2B%24%2C", "%3B%2F%3F%3A%40%26%3D%2B%24%2C"},
        {"", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(urlEncode(uniString::utf8(c.in)), c.encoded);
        EXPECT_EQ(urlEscapeReserved(c.in), c.reserved);
    }
    EXPECT_EQ(percentEscape(0xAB), "%AB");
    EXPECT_EQ(percentEscape(0), "%00");
    EXPECT_EQ(urlEscape(std::string("abc"), urlCharSet("b"), urlEscapeRule::escapeMembers), "a%62c");
    EXPECT_EQ(urlEscape(uniString::utf8("abc"), urlCharSet("b"), urlEscapeRule::keepMembers), "%61b%63");
}

TEST(Url, Decoding) {
    struct decodeCase {
        std::string in;
        std::string strict; // or the error text
        bool strictFails;
        std::string lenient;
    };
    const std::vector<decodeCase> cases = {
        {"a+b%41", "a bA", false, "a+bA"},
        {"%4", "Bad data encoding. Incomplete escape sequence at position 2", true, "%4"},
        {"%4G", "Bad data encoding. Expected hex digit at position 2", true, "%4G"},
        {"%", "Bad data encoding. Incomplete escape sequence at position 1", true, "%"},
        {"ab%G1", "Bad data encoding. Expected hex digit at position 3", true, "ab%G1"},
        {"%4G%41", "Bad data encoding. Expected hex digit at position 2", true, "%4GA"},
        {"100%", "Bad data encoding. Incomplete escape sequence at position 4", true, "100%"},
        {"%%41", "Bad data encoding. Expected hex digit at position 1", true, "%%41"},
        {"%c3%A9%00", std::string("\xC3\xA9\0", 3), false, std::string("\xC3\xA9\0", 3)},
        {"", "", false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        if (c.strictFails) {
            try {
                urlDecode(c.in);
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error &e) {
                EXPECT_EQ(std::string(e.what()), c.strict);
            }
        } else {
            EXPECT_EQ(urlDecode(c.in), c.strict);
        }
        EXPECT_EQ(str(urlDecodeLenient(c.in)), c.lenient);
    }
}

TEST(Url, QueriesAndUrlTexts) {
    struct splitCase {
        std::string query;
        std::vector<std::pair<std::string, std::string>> pairs;
    };
    const std::vector<splitCase> cases = {
        {"a=1&b=&c&a=2", {{"a", "1"}, {"b", ""}, {"c", ""}, {"a", "2"}}},
        {"x=1&&y=2", {{"x", "1"}, {"", ""}, {"y", "2"}}},
        {"a=1&", {{"a", "1"}}},
        {"", {}},
        {"k=v=w&n%41=%4G+", {{"k", "v=w"}, {"nA", "%4G+"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query);
        queryPairs got = {{uniString::utf8("stale"), uniString::utf8("x")}};
        splitQuery(c.query, got);
        ASSERT_EQ(got.size(), c.pairs.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(str(got[i].first), c.pairs[i].first);
            EXPECT_EQ(str(got[i].second), c.pairs[i].second);
        }
    }

    queryPairs q = {{uniString::utf8("a"), uniString::utf8("1")}, {uniString::utf8("b"), uniString::utf8("")}};
    EXPECT_EQ(queryToString(q), "a=1&b");
    EXPECT_EQ(queryParamToString({uniString::utf8("t&x"), uniString::utf8("a b\xC3")}), "t%26x=a%20b\xC3");
    EXPECT_EQ(queryToString({}), "");

    urlParts u("example.test", "8000", "/admin cgi/é");
    EXPECT_EQ(u.m_scheme, "http");
    EXPECT_TRUE(u.m_authority.m_userInfo.empty());
    EXPECT_TRUE(u.m_query.empty());
    EXPECT_EQ(urlToString(u), "http://example.test:8000/admin%20cgi/%C3%A9");
    u.m_authority.m_userInfo = "dj:p@ss w";
    u.m_authority.m_port = "";
    u.m_path = "/a;b=c";
    u.m_query = {{uniString::utf8("mode"), uniString::utf8("updinfo")}, {uniString::utf8("song"), uniString::utf8("a&b")}};
    EXPECT_EQ(authorityToString(u.m_authority), "dj:p%40ss%20w@example.test");
    EXPECT_EQ(pathAndQueryToString(u), "/a;b=c?mode=updinfo&song=a%26b");
    EXPECT_EQ(urlToString(u), "http://dj:p%40ss%20w@example.test/a;b=c?mode=updinfo&song=a%26b");
    EXPECT_EQ(pathAndQueryToString(urlParts("h", "", "")), "");
}

TEST(Url, Base64) {
    struct b64Case {
        std::string in;
        std::string out;
    };
    const std::vector<b64Case> cases = {
        {"abc", "YWJj"},
        {"\xFF\xFF", "//8="},
        {std::string(1, '\0'), "AA=="},
        {"", ""},
        {"admin:changeme", "YWRtaW46Y2hhbmdlbWU="},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(base64(c.in), c.out);
    }
    std::string out = "kept:";
    base64Encode("ab", 2, out);
    EXPECT_EQ(out, "kept:YWI=");
}

// Our coding against Python's urllib on random texts (fixed seeds, so a failure repeats).
TEST(UrlDifferential, AgainstPythonUrllib) {
    tempDir dir;
    std::vector<std::string> inputs = randomTexts(20240501, 3000);
    std::vector<std::string> modes;
    std::vector<std::string> used;
    std::ofstream req(dir.path / "requests");
    for (const auto &s : inputs) {
        req << "quote " << toHex(s) << "\n";
        req << "strict " << toHex(s) << "\n";
        // Python starts a new escape at a '%' that breaks an escape; ours copies it.
        // Compare only the texts where the two readings cannot differ.
        bool breakerIsPercent = false;
        for (size_t i = 0; i + 1 < s.size(); ++i) {
            if (s[i] != '%') continue;
            bool h1 = isxdigit(static_cast<unsigned char>(s[i + 1]));
            if (s[i + 1] == '%' || (h1 && i + 2 < s.size() && s[i + 2] == '%')) breakerIsPercent = true;
        }
        if (!breakerIsPercent) req << "lenient " << toHex(s) << "\n";
        modes.push_back(breakerIsPercent ? "" : "lenient");
    }
    req.close();
    std::string script = std::string(WAVEHUB_SOURCE_DIR) + "/tests/foundation/url_reference.py";
    std::vector<std::string> answers =
        lines(runCommand("python3 '" + script + "' < '" + (dir.path / "requests").string() + "'"));
    size_t k = 0;
    size_t lenientCompared = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const std::string &s = inputs[i];
        SCOPED_TRACE(toHex(s));
        ASSERT_LT(k + 1, answers.size()) << "python helper gave too few answers";
        EXPECT_EQ(toHex(urlEncode(uniString::utf8(s))), answers[k++]);
        std::string strict;
        try {
            strict = toHex(urlDecode(s));
        } catch (const std::runtime_error &) {
            strict = "ERR";
        }
        EXPECT_EQ(strict, answers[k++]);
        if (!modes[i].empty()) {
            ASSERT_LT(k, answers.size());
            EXPECT_EQ(toHex(str(urlDecodeLenient(s))), answers[k++]);
            ++lenientCompared;
        }
    }
    EXPECT_EQ(k, answers.size());
    EXPECT_GT(lenientCompared, inputs.size() / 2);
}

TEST(UrlDifferential, Base64AgainstCoreutils) {
    tempDir dir;
    std::mt19937 rng(7);
    std::vector<std::string> inputs;
    for (int i = 0; i < 300; ++i) {
        std::string s(static_cast<size_t>(i < 10 ? i : rng() % 200), '\0');
        for (auto &c : s) c = static_cast<char>(rng() % 256);
        char name[32];
        snprintf(name, sizeof name, "%05d", i);
        std::ofstream(dir.path / name, std::ios::binary) << s;
        inputs.push_back(s);
    }
    std::vector<std::string> answers =
        lines(runCommand("cd '" + dir.path.string() + "' && for f in *; do base64 -w0 \"$f\"; echo; done"));
    ASSERT_EQ(answers.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(base64(inputs[i]), answers[i]) << "input " << i;
}
