// Calendar events: parsing of the schedule texts, the kinds' switches and their
// debug text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calendar_support.h"
#include "config/config.h"
#include "control/calendar/calendar_entry.h"

using namespace calendarTest;

namespace {

TEST(CalendarEntry, ParsingTheTimeAndDateTexts) {
    struct row {
        const char *text;
        bool ok;
        int a, b, c;
    };
    const std::vector<row> times = {
        {"08:00:00", true, 8, 0, 0},     {"8:0:0", true, 8, 0, 0},      {"25:75:00", true, 25, 75, 0},
        {"::1:2::3:", true, 1, 2, 3},    {" 1:+2:3x", true, 1, 2, 3},   {"a:b:c", true, 0, 0, 0},
        {"08:00", false, 0, 0, 0},       {"1:2:3:4", false, 0, 0, 0},   {"", false, 0, 0, 0},
        {"2147483648:0:0", false, 0, 0, 0}, {"-1:00:00", true, -1, 0, 0},
    };
    for (const row &r : times) {
        struct tm t {};
        t.tm_hour = 99; // unchanged on failure
        EXPECT_EQ(parseCalendarTime(r.text, t), r.ok) << r.text;
        if (r.ok)
            EXPECT_EQ((std::vector<int>{t.tm_hour, t.tm_min, t.tm_sec}), (std::vector<int>{r.a, r.b, r.c})) << r.text;
        else
            EXPECT_EQ(t.tm_hour, 99) << r.text;
    }
    const std::vector<row> dates = {
        {"2024/5/1", true, 124, 4, 1},  {"2024//05/01", true, 124, 4, 1}, {"2024-05-01", false, 0, 0, 0},
        {"2024/05", false, 0, 0, 0},    {"99999999999/1/1", false, 0, 0, 0},
    };
    for (const row &r : dates) {
        struct tm t {};
        t.tm_hour = 7; // cleared in every case
        EXPECT_EQ(parseCalendarDate(r.text, t), r.ok) << r.text;
        EXPECT_EQ((std::vector<int>{t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_isdst}),
                  (std::vector<int>{r.a, r.b, r.c, 0, r.ok ? -1 : 0}))
            << r.text;
    }
}

TEST(CalendarEntry, ScheduleFieldsFromTheConstructorTexts) {
    scope s;
    gFakeNow = utc("2024-05-06 10:17:00");
    calendarEntry_relay a(4, "2024/5/1", "junk", "08:00", "1:30", "00:15:00", "abc", "u", 1);
    EXPECT_TRUE(a.m_hasStartDate);
    EXPECT_FALSE(a.m_hasEndDate);
    EXPECT_EQ(a.m_startDate.tm_hour, 0); // two pieces: midnight
    EXPECT_FALSE(a.m_hasDuration);
    EXPECT_EQ(a.m_duration, 0);
    EXPECT_TRUE(a.m_hasTimeOffset);
    EXPECT_EQ(a.m_repeat, 0);
    EXPECT_EQ(a.m_lastRunTm.tm_year, 0);
    EXPECT_FALSE(a.isActive());

    calendarEntry_relay b(5, "", "", "8:00:00", "00:00:00", "", "128", "u", 1);
    EXPECT_TRUE(b.m_hasDuration);
    EXPECT_EQ(b.m_duration, 0);
    EXPECT_EQ(b.m_startDate.tm_hour, 8);
    EXPECT_EQ(b.m_lastRunTm.tm_hour, 10); // a periodic event counts from its creation
    EXPECT_EQ(b.m_lastRunTm.tm_min, 17);

    calendarEntry_relay c(6, "", "", "", "100:00:00", "", "", "u", 1);
    EXPECT_EQ(c.m_duration, 360000);
    calendarEntry_relay d(7, "", "", "", "596524:00:00", "", "", "u", 1); // above INT_MAX seconds
    EXPECT_FALSE(d.m_hasDuration);
    EXPECT_EQ(d.m_duration, 0);
}

TEST(CalendarEntry, KindsSwitchTheirComponentsAndInheritOptionsWhenActivated) {
    scope s;
    struct tm nowTm {};
    const time_t now = utc("2024-05-06 08:00");
    gmtime_r(&now, &nowTm);

    // DJ archive: "1", "0", and inherit ("yes", "inherit") from djcapture at that moment.
    calendarEntry_dj one(1, "", "", "", "", "", "", "1", "alice");
    calendarEntry_dj zero(2, "", "", "", "", "", "", "0", "alice");
    calendarEntry_dj yes(3, "", "", "", "", "", "", "yes", "alice");
    EXPECT_EQ(yes.m_archive, 2);
    EXPECT_TRUE(one.activate(nowTm, now, now));
    EXPECT_TRUE(zero.activate(nowTm, now, now));
    gConfig.setOptionList({{"djcapture", "0"}});
    EXPECT_TRUE(yes.activate(nowTm, now, now));
    gConfig.setOptionList({{"djcapture", "1"}});
    yes.deactivate();
    EXPECT_TRUE(yes.activate(nowTm, now, now));
    EXPECT_EQ(yes.m_runCount, 2);

    // An unknown DJ: refused, nothing recorded as run.
    calendarEntry_dj bob(4, "", "", "", "", "", "", "inherit", "bob");
    EXPECT_FALSE(bob.activate(nowTm, now, now));
    EXPECT_FALSE(bob.isActive());
    EXPECT_EQ(bob.m_runCount, 0);
    EXPECT_EQ(bob.m_lastRunTime, 0);

    // Playlist shuffle inherit follows the shuffle option; priority texts.
    calendarEntry_playlist p(9, "", "", "", "00:30:00", "", "", "1", "inherit", "", "morning");
    EXPECT_EQ(p.m_priority, 1);
    EXPECT_EQ(calendarEntry_playlist(10, "", "", "", "", "", "", "", "", "abc", "x").m_priority, 0);
    gConfig.setOptionList({{"shuffle", "0"}});
    EXPECT_TRUE(p.activate(nowTm, now, now - 5));
    EXPECT_EQ(p.m_occurrenceStart, now - 5);
    gConfig.setOptionList({{"shuffle", "2"}});
    p.deactivate();
    EXPECT_TRUE(p.activate(nowTm, now, now));
    calendarEntry_playlist unknown(11, "", "", "", "", "", "", "", "1", "", "evening");
    EXPECT_FALSE(unknown.activate(nowTm, now, now));
    gConfig.resetOptions();

    // Switching off an inactive event still calls the component.
    calendarEntry_relay r(12, "", "", "", "", "", "", "http://h/s", 3);
    r.deactivate();
    EXPECT_FALSE(r.isActive());

    const std::string t = std::to_string(static_cast<long long>(now));
    EXPECT_EQ(s.fakes.take(), (std::vector<std::string>{
                                  "dj+ alice 1", "dj+ alice 0", "dj+ alice 0", "dj- alice", "dj+ alice 1", "dj+ bob 1",
                                  "playlist+ 9 morning 1 1 0 1800 " + t, "playlist- 9",
                                  "playlist+ 9 morning 1 1 1 1800 " + t, "playlist+ 11 evening 0 1 1 0 " + t,
                                  "relay- http://h/s 3"}));
}

TEST(CalendarEntry, DumpTextOfEachKind) {
    scope s;
    calendarEntry_relay r(3, "2024/5/1", "", "8:0:0", "00:01:00", "", "2", "http://user:secret@host:8000/s", 2);
    EXPECT_EQ(r.dump().hideAsString(),
              " m_url=http://(hidden)@host:8000/s  m_priority=2  m_id=3"
              " m_startDate=year:124,mon:4,mday:1,hour:8,min:0,sec:0,isdst:-1,wday:0,yday:0"
              " m_endDate=year:0,mon:0,mday:0,hour:0,min:0,sec:0,isdst:0,wday:0,yday:0 m_duration=60"
              " m_timeOffset=year:0,mon:0,mday:0,hour:0,min:0,sec:0,isdst:0,wday:0,yday:0"
              " m_hasStartDate=1 m_hasEndDate=0 m_hasDuration=1 m_hasTimeOffset=0 m_repeat=2");
    const std::string dj = calendarEntry_dj(4, "", "", "", "", "", "", "0", "alice").dump().hideAsString();
    EXPECT_EQ(dj.substr(0, dj.find(" m_startDate")), " m_djName=alice  m_archive=0  m_id=4");
    const std::string pl =
        calendarEntry_playlist(5, "", "", "", "", "", "", "1", "", "7", "morning").dump().hideAsString();
    EXPECT_EQ(pl.substr(0, pl.find(" m_startDate")),
              " m_playlist=morning m_loopAtEnd=1 m_priority=7 m_shuffle=2  m_id=5");

    EXPECT_EQ(calendarLoggedUrl("http://host/a@b"), "http://host/a@b");
    EXPECT_EQ(calendarLoggedUrl("host:80"), "host:80");
    EXPECT_EQ(calendarLoggedUrl("u@host/x"), "(hidden)@host/x");
}

} // namespace
