/*
 * Checks an HTTP date parser and formatter, together with the helpers for zone offsets, month
 * names, token steps and field ranges. The parse and format tests run once per zone listed in the
 * instantiation: the fixture switches the process's TZ variable, the body works through a shared
 * table or a round trip, and the fixture puts the old value back. A failed parse shows itself as a
 * result of 0 plus a message on standard output, so the table test captures the output of each
 * call. The helper tests use no fixture.
 */
#include "foundation/net/http_date.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char *const invalid = "Invalid Date format!\n";
// Goes with a successful parse: text after the zone is reported, yet the time is still returned.
const char *const fifthToken = "Parsing error converting Date !\n";

// A result of 0 is also the correct time for the epoch, so the expected output is needed to tell a
// failure from a success. An empty string means that nothing may be printed.
struct parseCase {
    const char *text;
    time_t expected;
    std::string printed;
};

// 1994-11-06 08:49:37 UTC and 2014-07-06 08:49:37 UTC (summer time in New York).
constexpr time_t nov1994 = 784111777;
constexpr time_t jul2014 = 1404636577;

// A zone's offset is subtracted to reach UTC: 08:49:37 EST is 13:49:37 UTC, hence plus 5 * 3600,
// while +0130 lies ahead of UTC, hence minus 5400.
const std::vector<parseCase> parseCases = {
    {"Sun, 06 Nov 1994 08:49:37 GMT", nov1994, ""},
    {"06 Nov 1994 08:49:37 GMT", nov1994, ""},
    {"Sun, 06 Nov 1994 08:49:37 +0000", nov1994, ""},
    {"Sun, 06 Nov 1994 08:49:37 UTC", nov1994, ""},
    {"Sun, 06 Nov 1994 08:49:37 EST", nov1994 + 5 * 3600, ""},
    {"Sun, 06 Nov 1994 08:49:37 PDT", nov1994 + 7 * 3600, ""},
    {"Sun, 06 Nov 1994 08:49:37 +0130", nov1994 - 5400, ""},
    {"Sun, 06 Nov 1994 08:49:37 -0800", nov1994 + 8 * 3600, ""},
    {"Sun,   06  Nov\t1994 08:49:37   GMT", nov1994, ""},
    {"Sun, 06 Jul 2014 08:49:37 GMT", jul2014, ""},
    {"Tue, 29 Feb 2000 23:59:59 GMT", 951868799, ""},
    {"Sun, 06 Nov 1994 08:49:37 GMT trailing", nov1994, fifthToken},
    // RFC 850 and asctime forms are not read.
    {"Sunday, 06-Nov-94 08:49:37 GMT", 0, invalid},
    {"Sun Nov  6 08:49:37 1994", 0, invalid},
    // Unknown or missing zone.
    {"Sun, 06 Nov 1994 08:49:37 CET", 0, invalid},
    {"Sun, 06 Nov 1994 08:49:37 XYZ", 0, invalid},
    {"Sun, 06 Nov 1994 08:49:37", 0, invalid},
    // Fields out of range or missing.
    {"Sun, 32 Nov 1994 08:49:37 GMT", 0, invalid},
    {"Sun, 00 Nov 1994 08:49:37 GMT", 0, invalid},
    {"Sun, 06 nov 1994 08:49:37 GMT", 0, invalid},
    {"Sun, 06 Nov 1994 08:49:60 GMT", 0, invalid},
    {"Sun, 06 Nov 1994 24:00:00 GMT", 0, invalid},
    {"Sun, 06 Nov 1899 08:49:37 GMT", 0, invalid},
    {"Sun, 06 Nov 94 08:49:37 GMT", 0, invalid},
    {"Sun, 06 Nov 1994 08:49 GMT", 0, invalid},
    {"Sun, 06 Nov 1994 08 GMT", 0, invalid},
    {"Sun, 06 Nov 1994 08:49:37:12 GMT", nov1994, ""},
    {"Sun, 99999999999999999999 Nov 1994 08:49:37 GMT", 0, invalid},
    {"", 0, invalid},
    {"no digits here", 0, invalid},
};

// The parse and the local-time format must not depend on the zone the process runs in.
class httpDateInZone : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override {
        const char *old = std::getenv("TZ");
        m_hadTz = old != nullptr;
        // Copied before setenv runs, because the pointer from getenv may not survive a change to
        // the variable.
        if (old) m_oldTz = old;
        setenv("TZ", GetParam(), 1);
        tzset();
    }
    void TearDown() override {
        // An unset TZ and an empty one mean different things to the C library, so the flag decides
        // between restoring and removing.
        if (m_hadTz)
            setenv("TZ", m_oldTz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool m_hadTz = false;
    std::string m_oldTz;
};

TEST_P(httpDateInZone, ParseTable) {
    for (const parseCase &c : parseCases) {
        // Each call gets its own capture, ended before the checks so that their failure messages
        // reach the real output.
        testing::internal::CaptureStdout();
        const time_t got = httpDateParse(c.text);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(got, c.expected) << "text: \"" << c.text << "\"";
        EXPECT_EQ(printed, c.printed) << "text: \"" << c.text << "\"";
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(httpDateParse(nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), invalid);
}

TEST_P(httpDateInZone, FormatGmtRoundTrips) {
    char text[httpDateTextSize];
    EXPECT_STREQ(httpDateFormat(0, text, true), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_STREQ(httpDateFormat(nov1994, text, true), "Sun, 06 Nov 1994 08:49:37 GMT");
    // The last value is 2100-01-01 00:00:00 UTC, beyond the range of a signed 32-bit time.
    for (time_t t : {time_t(0), nov1994, jul2014, time_t(951868799), time_t(4102444800)}) {
        httpDateFormat(t, text, true);
        EXPECT_EQ(httpDateParse(text), t) << text;
    }
}

TEST_P(httpDateInZone, FormatLocal) {
    char text[httpDateTextSize];
    const std::string zone = GetParam();
    if (zone == "UTC") {
        EXPECT_STREQ(httpDateFormat(0, text, false), "Thu, 01 Jan 1970 00:00:00 UTC");
        EXPECT_STREQ(httpDateFormat(jul2014, text, false), "Sun, 06 Jul 2014 08:49:37 UTC");
    } else {
        // New York is five hours behind UTC in winter and four in summer: the epoch falls on the
        // evening before, and 08:49:37 in July becomes 04:49:37 EDT.
        EXPECT_STREQ(httpDateFormat(0, text, false), "Wed, 31 Dec 1969 19:00:00 EST");
        EXPECT_STREQ(httpDateFormat(jul2014, text, false), "Sun, 06 Jul 2014 04:49:37 EDT");
        // The local text carries its zone, so it reads back as the same moment.
        EXPECT_EQ(httpDateParse(text), jul2014);
    }
}

INSTANTIATE_TEST_SUITE_P(Zones, httpDateInZone, ::testing::Values("UTC", "America/New_York"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // slash in the zone name has to go.
                             return std::string(info.param) == "UTC" ? std::string("UTC")
                                                                     : std::string("NewYork");
                         });

// Offsets are in seconds, so -0800 is -8 * 3600 = -28800. The value 1 marks a zone that can't be
// read; it can't be mistaken for a zone given in whole minutes.
TEST(httpDate, ZoneOffsetTable) {
    const struct {
        const char *text;
        int offset;
    } cases[] = {
        {"UT", 0},          {"UTC", 0},        {"GMT", 0},         {"EDT", -14400},   {"EST", -18000},
        {"CDT", -18000},    {"CST", -21600},   {"MDT", -21600},    {"MST", -25200},   {"PDT", -25200},
        {"PST", -28800},    {"+0000", 0},      {"+0130", 5400},    {"-0800", -28800}, {"-0000", 0},
        {"gmt", 1},         {"X", 1},          {"CET", 1},         {"+013", 1},       {"0130", 1},
        {"", 1},            {nullptr, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(httpZoneOffset(c.text), c.offset) << (c.text ? c.text : "(null)");
}

TEST(httpDate, MonthIndex) {
    const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(httpMonthIndex(months[i]), i);
    // Only the first three characters count, so a pointer into the middle of a date works. The
    // index is zero-based, as in tm_mon.
    EXPECT_EQ(httpMonthIndex("Nov 1994"), 10);
    EXPECT_EQ(httpMonthIndex("nov"), -1);
    EXPECT_EQ(httpMonthIndex("No"), -1);
    EXPECT_EQ(httpMonthIndex(""), -1);
    EXPECT_EQ(httpMonthIndex(nullptr), -1);
}

// The result is the rest of the text from the next token on. A run of spaces and tabs is one
// separator, and trailing blanks give null, not an empty token.
TEST(httpDate, NextToken) {
    const char *text = "ab  \tcd e";
    const char *t = httpNextToken(text);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "cd e");
    t = httpNextToken(t);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "e");
    EXPECT_EQ(httpNextToken(t), nullptr);
    EXPECT_EQ(httpNextToken("last   "), nullptr);
    EXPECT_EQ(httpNextToken(""), nullptr);
    EXPECT_EQ(httpNextToken(nullptr), nullptr);
}

TEST(httpDate, ValidBounds) {
    struct tm f = {};
    f.tm_mday = 1;
    f.tm_mon = 0;
    f.tm_year = 0;
    EXPECT_TRUE(httpDateValid(f, 0));
    // An offset of 1 is the unreadable-zone mark of httpZoneOffset and makes otherwise valid
    // fields fail.
    EXPECT_FALSE(httpDateValid(f, 1));
    // tm_year counts from 1900, so the accepted years run from 1900 (0) to 3900 (2000), and 2001
    // is refused.
    f.tm_year = 2000; // 3900
    f.tm_mday = 31;
    f.tm_mon = 11;
    f.tm_hour = 23;
    f.tm_min = 59;
    f.tm_sec = 59;
    EXPECT_TRUE(httpDateValid(f, -18000));
    f.tm_year = 2001;
    EXPECT_FALSE(httpDateValid(f, 0));
}

} // namespace
