/*
 * Pins the option table row by row against a fixture file, then the index rules of its rows and
 * the conversions from text to numbers. Apart from m_onChange, a row's functions are config
 * members, so they are called on a config object. readFixture supplies the expected columns as
 * text, probeKind works out a row's kind from its answers to probe texts, and pushedCodes records
 * what a row's callback pushes. Table and fixture are walked in step, so a new option needs its
 * fixture line at the right place and both row counts raised.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config/config.h"
#include "foundation/message_queue.h"

namespace {

struct fixtureRow {
    std::string key, type, def, scope, deferred, multi, codes, range;
};

std::vector<fixtureRow> readFixture() {
    std::ifstream in(std::string(WAVEHUB_FIXTURES) + "/config/option_table.txt");
    // A fatal assertion needs a void function, so a missing file is reported here and then stops
    // the test at its row count.
    EXPECT_TRUE(in.good());
    std::vector<fixtureRow> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        size_t b = 0;
        for (;;) {
            // Empty columns are kept: a||b splits into a, an empty text and b, and the last column
            // runs to the end of the line.
            size_t e = line.find('|', b);
            f.push_back(line.substr(b, e == std::string::npos ? std::string::npos : e - b));
            if (e == std::string::npos) break;
            b = e + 1;
        }
        EXPECT_EQ(f.size(), 8u) << line;
        if (f.size() == 8) rows.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]});
    }
    return rows;
}

// The three passwords come from functions, so the fixture names them by markers instead of fixed
// text.
std::string resolveDefault(const std::string &d) {
    if (d == "@adminpassword@") return installAdminPassword();
    if (d == "@sourcepassword@") return installSourcePassword();
    if (d == "@djpassword@") return installDjPassword();
    return d;
}

// The kind of a row and the range it takes, found from how it reads probe texts
// (protocol numbers behave as ints).
std::pair<std::string, std::string> probeKind(const optionEntry &e) {
    config c;
    // Probing goes through m_check, which judges a text and gives its canonical form; an empty
    // answer means accepted.
    auto takes = [&](const std::string &text) {
        std::string canonical;
        return (c.*e.m_check)(text, canonical).empty();
    };
    auto shown = [&](const std::string &text) {
        std::string canonical;
        (c.*e.m_check)(text, canonical);
        return canonical;
    };
    // The order of these tests matters: a string row would also take 1.5, so it is ruled out
    // first. Number rows must refuse 12abc here even though textToInt reads it as 12.
    if (takes("12abc")) return {"string", "-"};
    if (takes("1.5")) return {"double", takes("-0.5") ? "-" : ">=0"};
    // A bool row writes 7 back as 1, where an int row keeps it.
    if (shown("7") == "1") return {"bool", "-"};
    std::string kind = "int";
    if (!takes("-1") && shown("40000") == "40000" && takes("65535") && !takes("65536") && !takes("0")) kind = "port";
    if (!takes("-1") && !takes("61") && takes("60")) kind = "uint";
    // Both lists run from the widest bound to the narrowest, and the first one accepted wins. A
    // row for 0 to 60 refuses -2147483648 and takes 0, then refuses 2147483647, 65535 and 65534
    // and takes 60, giving 0-60. A limit not listed here has to be added before a row can use it.
    const char *lows[] = {"-2147483648", "0", "1"};
    const char *highs[] = {"2147483647", "65535", "65534", "60"};
    std::string lo, hi;
    for (const char *l : lows)
        if (lo.empty() && takes(l)) lo = l;
    for (const char *h : highs)
        if (hi.empty() && takes(h)) hi = h;
    if (lo == "-2147483648" && hi == "2147483647") return {kind, "-"};
    if (hi == "2147483647") return {kind, ">=" + lo};
    return {kind, lo + "-" + hi};
}

// Runs one callback against a queue of its own and restores the global before draining. Code 0
// marks the end, and the codes are joined by spaces to match the fixture column.
std::string pushedCodes(void (*cb)()) {
    mainMessageQueue q;
    mainMessageQueue *saved = gMainMessageQueue;
    gMainMessageQueue = &q;
    cb();
    gMainMessageQueue = saved;
    std::string r;
    for (int c; (c = q.pop().code()) != 0;) {
        if (!r.empty()) r += ' ';
        r += std::to_string(c);
    }
    return r.empty() ? "-" : r;
}

} // namespace

TEST(OptionTable, EveryRowMatchesTheFixture) {
    config c;
    const auto rows = readFixture();
    ASSERT_EQ(rows.size(), 96u);
    ASSERT_EQ(c.table().size(), 96u);

    auto it = c.table().begin();
    for (const auto &r : rows) {
        ASSERT_NE(it, c.table().end());
        // Fixture and table both in byte order of the key.
        EXPECT_EQ(it->first, r.key);
        const optionEntry &e = it->second;
        ++it;
        SCOPED_TRACE(r.key);
        ASSERT_TRUE(e.m_assign && e.m_check && e.m_valueString && e.m_count && e.m_isMulti && e.m_defaultString &&
                    e.m_reset && e.m_onChange);

        std::string want = r.type == "protocol" ? "int" : r.type;
        EXPECT_EQ(probeKind(e), std::make_pair(want, r.range));
        EXPECT_EQ((c.*e.m_defaultString)(), resolveDefault(r.def));
        EXPECT_EQ((c.*e.m_valueString)(0), resolveDefault(r.def));
        EXPECT_EQ(std::to_string(e.m_scope), r.scope);
        EXPECT_EQ(e.m_deferred ? "yes" : "no", r.deferred);
        EXPECT_EQ((c.*e.m_isMulti)() ? "yes" : "no", r.multi);
        // A fresh multi row holds nothing yet still answers its default at index 0.
        EXPECT_EQ((c.*e.m_count)(), r.multi == "yes" ? 0u : 1u);
        EXPECT_EQ(pushedCodes(e.m_onChange), r.codes);
    }
}

TEST(OptionTable, IndexHandlingOfSingleAndMultiRows) {
    config c;
    const auto &t = c.table();
    const optionEntry &genre = t.at("genre");
    const optionEntry &bitrate = t.at("bitrate");
    const optionEntry &djlogin = t.at("djlogin");

    // A single-valued row ignores the index both ways.
    EXPECT_EQ((c.*genre.m_valueString)(7), "N/A");
    // An empty return means the text was taken; otherwise it is the reason for refusal.
    EXPECT_EQ((c.*genre.m_assign)(3, "Rock"), "");
    EXPECT_EQ((c.*genre.m_valueString)(0), "Rock");
    EXPECT_EQ((c.*genre.m_valueString)(7), "Rock");
    EXPECT_EQ((c.*genre.m_count)(), 1u);

    // A multi row answers its default past its values and counts what it holds.
    EXPECT_EQ((c.*djlogin.m_count)(), 0u);
    EXPECT_EQ((c.*djlogin.m_valueString)(0), "dj");
    (c.*bitrate.m_assign)(0, "128000");
    (c.*bitrate.m_assign)(1, "64000");
    EXPECT_EQ((c.*bitrate.m_valueString)(2), "96000");
    EXPECT_EQ((c.*bitrate.m_count)(), 2u);

    // Gaps below a high index hold the default.
    config d;
    (d.*bitrate.m_assign)(3, "7");
    EXPECT_EQ((d.*bitrate.m_count)(), 4u);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ((d.*bitrate.m_valueString)(i), "96000");
    EXPECT_EQ((d.*bitrate.m_valueString)(3), "7");

    // capture, playlistfile and timemultiplier are list-scope rows with one value.
    for (const char *k : {"capture", "playlistfile", "timemultiplier"}) {
        const optionEntry &e = t.at(k);
        EXPECT_FALSE((c.*e.m_isMulti)()) << k;
        (c.*e.m_assign)(2, "1");
        EXPECT_EQ((c.*e.m_valueString)(0), "1") << k;
        EXPECT_EQ((c.*e.m_count)(), 1u) << k;
    }

    // Reset brings the defaults back.
    (c.*genre.m_reset)();
    (c.*bitrate.m_reset)();
    EXPECT_EQ((c.*genre.m_valueString)(0), "N/A");
    EXPECT_EQ((c.*bitrate.m_count)(), 0u);
    EXPECT_EQ((c.*bitrate.m_valueString)(0), "96000");
}

TEST(OptionTable, ServerPortIsAnUnsignedPortNumber) {
    config c;
    const optionEntry &port = c.table().at("serverport");
    EXPECT_EQ((c.*port.m_assign)(0, "40000"), "");
    EXPECT_EQ((c.*port.m_valueString)(0), "40000");
    EXPECT_EQ((c.*port.m_assign)(1, "65535"), "");
    EXPECT_EQ((c.*port.m_valueString)(1), "65535");
    for (const char *bad : {"0", "65536", "-1", "abc", ""}) {
        EXPECT_NE((c.*port.m_assign)(0, bad), "") << bad;
        EXPECT_EQ((c.*port.m_valueString)(0), "40000") << bad;
    }
    // A refused text does not grow the list either.
    EXPECT_EQ((c.*port.m_assign)(5, "0"), "outside 1 to 65535");
    // Had the text been accepted, index 5 would have grown the list to six.
    EXPECT_EQ((c.*port.m_count)(), 2u);
}

TEST(TextConversion, IntegerBoolShortAndDoubleRules) {
    struct intCase {
        const char *text;
        // Leading blanks and a sign are accepted, reading stops at the first character that is not
        // a digit, no digits give 0, and numbers too large for an int are clamped to its limits.
        int asInt;
        // Follows the int value: -1 becomes 4294967295, and 99999999999 stops at 2147483647.
        unsigned asUInt;
        // The low 16 bits of the int: 70000 - 65536 = 4464, and the clamped 2147483647 ends in
        // sixteen set bits, giving -1.
        short asShort;
        // True for a nonzero int, so the word true, which has no digits, reads as false.
        bool asBool;
    } cases[] = {
        {"8010", 8010, 8010u, 8010, true},
        {"-1", -1, 4294967295u, -1, true},
        {"12abc", 12, 12u, 12, true},
        {"abc", 0, 0u, 0, false},
        {"", 0, 0u, 0, false},
        {"  \t+42", 42, 42u, 42, true},
        {"70000", 70000, 70000u, 4464, true},
        {"40000", 40000, 40000u, -25536, true},
        {"99999999999", 2147483647, 2147483647u, -1, true},
        {"-99999999999", -2147483647 - 1, 2147483648u, 0, true},
        {"true", 0, 0u, 0, false},
        {"yes", 0, 0u, 0, false},
        {"2", 2, 2u, 2, true},
        {"0x10", 0, 0u, 0, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.text);
        int i;
        unsigned u;
        short s;
        bool b;
        textToInt(k.text, i);
        textToUInt(k.text, u);
        textToShort(k.text, s);
        textToBool(k.text, b);
        EXPECT_EQ(i, k.asInt);
        EXPECT_EQ(u, k.asUInt);
        EXPECT_EQ(s, k.asShort);
        EXPECT_EQ(b, k.asBool);
    }

    // The longest leading number counts: -2.25e2x is -2.25 times 100, with the x ignored.
    struct dblCase {
        const char *text;
        double v;
    } dcases[] = {{"1.5", 1.5}, {" -2.25e2x", -225.0}, {"abc", 0.0}, {"", 0.0}, {"6", 6.0}, {".5", 0.5}};
    for (const auto &k : dcases) {
        double d;
        textToDouble(k.text, d);
        EXPECT_DOUBLE_EQ(d, k.v) << k.text;
    }

    std::map<std::string, std::string> params{{"period", "250"}, {"bad", "x"}};
    EXPECT_EQ(paramAsInt(params, "period", 100), 250);
    // An unreadable value gives 0; the fallback of 100 is for a missing key.
    EXPECT_EQ(paramAsInt(params, "bad", 100), 0);
    EXPECT_EQ(paramAsInt(params, "missing", 100), 100);
}

TEST(OptionTable, DoublesAreWrittenWithSixSignificantDigits) {
    config c;
    const optionEntry &e = c.table().at("defaultreplaygain");
    // 1234567 is rounded to 1.23457e+06, which reads back as 1234570, so the written text need not
    // keep the exact number.
    struct {
        const char *in, *out;
    } cases[] = {{"10.0", "10"}, {"1.23456789", "1.23457"}, {"1234567", "1.23457e+06"}, {"-0.5", "-0.5"}};
    for (const auto &k : cases) {
        (c.*e.m_assign)(0, k.in);
        EXPECT_EQ((c.*e.m_valueString)(0), k.out) << k.in;
    }
}
