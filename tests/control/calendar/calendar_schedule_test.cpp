// The scheduling rules, judged slice by slice against a settable clock with recording
// fakes of the relay, DJ and playlist components.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calendar_support.h"
#include "config/config.h"
#include "control/calendar/calendar_manager.h"
#include "tests/support/log_capture.h"

using namespace calendarTest;

namespace {

// Builds one calendar event from each table row, moves a settable clock through the row's UTC
// instants, runs a slice at each and compares the trace of switch calls and removal with the
// expected string. The clock is the shared gFakeNow, which has to be set before the event is added
// as well as before each slice. Recorded calls come from the fakes held by the test's scope, which
// also sets the time zone. The later tests drive the manager directly for what a row cannot
// express: throwing switches, debug lines and the exact moment an end date takes effect.
struct scheduleRow {
    const char *name;
    const char *kind; // "relay", "dj" (name alice, known), "djx" (unknown DJ), "playlist"
    // Handed to the add call as written, where an empty string leaves the field unset. In repeat,
    // 1 is Sunday, 2 is Monday and 62 (2+4+8+16+32) is Monday to Friday. 128 makes the event
    // periodic, with startTime as its period, and 130 (128+2) limits that to Mondays.
    const char *startDate, *endDate, *startTime, *duration, *timeOffset, *repeat;
    const char *created;             // clock at creation (periodic events count from it)
    // Chosen on both sides of a boundary. An event at 08:00:00 for 02:00:00 is still on at
    // 10:00:00 and goes off at 10:00:01, so the end instant itself belongs to the occurrence.
    std::vector<const char *> slices; // instants of the slices, UTC
    // An empty string means that no slice switched anything and the event is still there at the
    // end. Instants appear exactly as spelled in slices.
    const char *expected;            // "INSTANT:on", "INSTANT:off", "INSTANT:removed" in order
};

// Runs the row: after each slice, what changed (the switch calls and the removal).
std::string runRow(const scheduleRow &row, fakeComponents &fakes) {
    // A fresh manager for each row holds just the one event, so an empty event map later on means
    // that this event was removed.
    calendarManager m;
    gFakeNow = utc(row.created);
    {
        stackLock sl(m);
        // Copied into a std::string so that the comparisons below look at the text; == on two
        // const char pointers would compare addresses.
        const std::string k = row.kind;
        if (k == "relay")
            m.addRelayEvent(row.startDate, row.endDate, row.startTime, row.duration, row.timeOffset, row.repeat,
                            "http://r.example/s", "1");
        else if (k == "dj" || k == "djx")
            m.addDjEvent(row.startDate, row.endDate, row.startTime, row.duration, row.timeOffset, row.repeat, "",
                         "", k == "dj" ? "alice" : "nobody");
        else
            m.addPlaylistEvent(row.startDate, row.endDate, row.startTime, row.duration, row.timeOffset, row.repeat,
                               "", "", "", "morning");
    }
    std::string out;
    // Cleared once the removal has been noted, so that later slices, which also find the map
    // empty, do not report it again.
    bool present = true;
    for (const char *instant : row.slices) {
        gFakeNow = utc(instant);
        m.timeSlice();
        // Taking the calls after every slice ties each one to its instant. One slice can give
        // several, as when an hourly event lasting 01:30:00 goes off at 11:30:01 and on again in
        // the same slice.
        for (const std::string &c : fakes.take()) {
            // The fakes write a switch-on as "relay+" and a switch-off as "relay-", and likewise
            // for the other kinds. No url or name used in runRow contains a plus sign, so
            // searching the whole call is enough.
            const bool on = c.find('+') != std::string::npos;
            out += std::string(out.empty() ? "" : " ") + instant + ":" + (on ? "on" : "off");
        }
        // Checked after the calls, so a slice that ends and drops an event reads "off" and then
        // "removed".
        if (present && m.events().empty()) {
            present = false;
            out += std::string(out.empty() ? "" : " ") + instant + ":removed";
        }
    }
    return out;
}

// 2024-05-06 is a Monday.
const std::vector<scheduleRow> kUtcRows = {
    {"one-shot today, on in its window and off after it, then removed", "relay", "2024/05/06", "", "08:00:00",
     "02:00:00", "", "0", "2024-05-06 07:00",
     {"2024-05-06 07:59:59", "2024-05-06 08:00", "2024-05-06 10:00", "2024-05-06 10:00:01", "2024-05-06 10:01"},
     "2024-05-06 08:00:on 2024-05-06 10:00:01:off 2024-05-06 10:00:01:removed"},
    {"joining late keeps the scheduled end", "relay", "", "", "08:00:00", "02:00:00", "", "0", "2024-05-06 09:00",
     {"2024-05-06 09:00", "2024-05-06 10:00", "2024-05-06 10:00:01"},
     "2024-05-06 09:00:on 2024-05-06 10:00:01:off 2024-05-06 10:00:01:removed"},
    {"end date passed: removed at once, never on", "relay", "", "2024/05/05", "08:00:00", "01:00:00", "", "62",
     "2024-05-06 07:00", {"2024-05-06 08:30"}, "2024-05-06 08:30:removed"},
    {"end date today still allows the day", "relay", "", "2024/05/06", "08:00:00", "01:00:00", "", "62",
     "2024-05-06 07:00", {"2024-05-06 08:30", "2024-05-06 09:00:01", "2024-05-07 00:00"},
     "2024-05-06 08:30:on 2024-05-06 09:00:01:off 2024-05-07 00:00:removed"},
    {"start date in the future waits for its day", "relay", "2024/05/07", "", "08:00:00", "01:00:00", "", "0",
     "2024-05-06 07:00", {"2024-05-06 08:00", "2024-05-07 08:00"}, "2024-05-07 08:00:on"},
    {"one-shot whose day passed without it never runs and stays", "relay", "2024/05/05", "", "08:00:00",
     "01:00:00", "", "0", "2024-05-06 07:00", {"2024-05-06 08:00", "2024-05-07 08:00"}, ""},
    {"one-shot with zero duration never activates", "relay", "", "", "08:00:00", "00:00:00", "", "0",
     "2024-05-06 07:00", {"2024-05-06 08:00", "2024-05-06 08:00:01"}, ""},
    {"periodic with zero duration is on for one slice", "relay", "", "", "01:00:00", "00:00:00", "", "128",
     "2024-05-06 07:30", {"2024-05-06 08:00", "2024-05-06 08:00:01"},
     "2024-05-06 08:00:on 2024-05-06 08:00:01:off"},
    {"no duration, no end date: stays on and does not start again next week", "relay", "", "", "08:00:00", "",
     "", "2", "2024-05-06 07:00", {"2024-05-06 08:00", "2024-05-13 08:00", "2024-05-13 09:00"},
     "2024-05-06 08:00:on"},
    {"weekly across midnight ends on the next day", "relay", "", "", "23:00:00", "02:00:00", "", "2",
     "2024-05-06 07:00", {"2024-05-06 23:00", "2024-05-07 01:00", "2024-05-07 01:00:01"},
     "2024-05-06 23:00:on 2024-05-07 01:00:01:off"},
    {"started after midnight: yesterday's occurrence is not joined", "relay", "", "", "23:00:00", "02:00:00", "",
     "2", "2024-05-07 00:30", {"2024-05-07 00:30", "2024-05-07 00:59"}, ""},
    {"weekly mask Monday to Friday skips the weekend", "relay", "", "", "08:00:00", "01:00:00", "", "62",
     "2024-05-11 07:00", {"2024-05-11 08:00", "2024-05-12 08:00", "2024-05-13 08:00"}, "2024-05-13 08:00:on"},
    {"weekly activates once a day", "relay", "", "", "08:00:00", "00:10:00", "", "2", "2024-05-06 07:00",
     {"2024-05-06 08:00", "2024-05-06 08:10:01", "2024-05-06 08:10:02", "2024-05-13 08:05"},
     "2024-05-06 08:00:on 2024-05-06 08:10:01:off 2024-05-13 08:05:on"},
    {"periodic with an offset", "relay", "", "", "01:00:00", "00:10:00", "00:15:00", "128", "2024-05-06 00:00",
     {"2024-05-06 00:14", "2024-05-06 00:15", "2024-05-06 00:25:01", "2024-05-06 01:14", "2024-05-06 01:15"},
     "2024-05-06 00:15:on 2024-05-06 00:25:01:off 2024-05-06 01:15:on"},
    {"periodic first runs at the next boundary after its creation", "relay", "", "", "01:00:00", "00:10:00", "",
     "128", "2024-05-06 10:17", {"2024-05-06 10:30", "2024-05-06 11:00"}, "2024-05-06 11:00:on"},
    {"five-hour series begins again at midnight", "relay", "", "", "05:00:00", "00:10:00", "", "128",
     "2024-05-05 21:00", {"2024-05-06 00:00", "2024-05-06 00:10:01", "2024-05-06 04:59", "2024-05-06 05:00"},
     "2024-05-06 00:00:on 2024-05-06 00:10:01:off 2024-05-06 05:00:on"},
    {"periodic occurrence longer than its period", "relay", "", "", "01:00:00", "01:30:00", "", "128",
     "2024-05-06 09:30", {"2024-05-06 10:00", "2024-05-06 11:00", "2024-05-06 11:30:01", "2024-05-06 12:30:01"},
     "2024-05-06 10:00:on 2024-05-06 11:30:01:off 2024-05-06 11:30:01:on 2024-05-06 12:30:01:off "
     "2024-05-06 12:30:01:on"},
    {"periodic 130 runs on Mondays only", "relay", "", "", "01:00:00", "00:10:00", "", "130", "2024-05-06 23:30",
     {"2024-05-07 00:00", "2024-05-07 05:00", "2024-05-13 00:00"}, "2024-05-13 00:00:on"},
    {"late periodic check still activates", "relay", "", "", "02:00:00", "00:10:00", "", "128", "2024-05-06 00:30",
     {"2024-05-06 02:15"}, "2024-05-06 02:15:on"},
    {"one-shot for an unknown DJ is removed when due", "djx", "", "", "08:00:00", "01:00:00", "", "0",
     "2024-05-06 07:00", {"2024-05-06 07:30", "2024-05-06 08:00"}, "2024-05-06 08:00:on 2024-05-06 08:00:removed"},
    {"weekly for an unknown DJ is removed when due", "djx", "", "", "08:00:00", "01:00:00", "", "2",
     "2024-05-06 07:00", {"2024-05-06 08:00"}, "2024-05-06 08:00:on 2024-05-06 08:00:removed"},
    {"periodic for an unknown DJ is tried at every slice", "djx", "", "", "01:00:00", "00:10:00", "", "128",
     "2024-05-06 07:30", {"2024-05-06 08:00", "2024-05-06 08:00:01"}, "2024-05-06 08:00:on 2024-05-06 08:00:01:on"},
    {"unparsed start date: runs on the day its time falls due", "relay", "2024-05-07", "", "08:00:00", "01:00:00",
     "", "0", "2024-05-06 07:00", {"2024-05-06 08:00"}, "2024-05-06 08:00:on"},
};

TEST(CalendarSchedule, TableOfRowsInUtc) {
    for (const scheduleRow &row : kUtcRows) {
        // Made anew for each row, so calls recorded for one row cannot show up in the trace of the
        // next.
        scope s("UTC0");
        EXPECT_EQ(runRow(row, s.fakes), row.expected) << row.name;
    }
}

// Daylight-saving change days in New York: every scheduled start is placed by the
// flag of its own instant, not by that of the moment it is judged at.
const std::vector<scheduleRow> kNewYorkRows = {
    {"Sunday 00:30 for 3 h joined at 02:00 EST on the autumn change day ends after 07:30Z", "relay", "", "",
     "00:30:00", "03:00:00", "", "1", "2024-11-03 06:30",
     {"2024-11-03 07:00", "2024-11-03 07:30", "2024-11-03 07:30:01"},
     "2024-11-03 07:00:on 2024-11-03 07:30:01:off"},
    {"Sunday 01:30 for 2 h joined at 03:15 EDT on the spring change day ends after 08:30Z", "relay", "", "",
     "01:30:00", "02:00:00", "", "1", "2024-03-10 07:00",
     {"2024-03-10 07:15", "2024-03-10 07:30:01", "2024-03-10 08:30", "2024-03-10 08:30:01"},
     "2024-03-10 07:15:on 2024-03-10 08:30:01:off"},
    {"five-hour series on the spring change day starts at 05:00Z and then 10:00Z", "relay", "", "", "05:00:00",
     "00:10:00", "", "128", "2024-03-10 04:00",
     {"2024-03-10 05:00", "2024-03-10 05:10:01", "2024-03-10 09:00", "2024-03-10 09:59", "2024-03-10 10:00"},
     "2024-03-10 05:00:on 2024-03-10 05:10:01:off 2024-03-10 10:00:on"},
};

TEST(CalendarSchedule, DaylightSavingChangeDaysInNewYork) {
    for (const scheduleRow &row : kNewYorkRows) {
        // Changes only how the events' own dates and times are read; the instants in the rows
        // remain UTC.
        scope s("America/New_York");
        // In the autumn row, 00:30 is still EDT, so it is 04:30Z and three hours end at 07:30Z;
        // using the EST in force at the joining slice would give 08:30Z. In the spring row, 01:30
        // EST is 06:30Z and ends at 08:30Z. The five-hour series counts elapsed time from local
        // midnight: 05:00Z plus five hours is 10:00Z, although clocks there already show 05:00 at
        // 09:00Z.
        EXPECT_EQ(runRow(row, s.fakes), row.expected) << row.name;
    }
}

TEST(CalendarSchedule, FailingSwitchesAndTheirConsequences) {
    scope s;
    testSupport::logCapture log;
    calendarManager m;
    gFakeNow = utc("2024-05-06 07:00");
    {
        stackLock sl(m);
        m.addRelayEvent("", "", "08:00:00", "01:00:00", "", "0", "http://a/", "1");
    }
    // A throwing activation removes the event.
    s.fakes.throwOnEnable = true;
    gFakeNow = utc("2024-05-06 08:00");
    m.timeSlice();
    // The slice catches the exception and drops the event, so a one-shot whose activation throws
    // gets no second try.
    EXPECT_TRUE(m.events().empty());
    s.fakes.throwOnEnable = false;

    // A throwing switch-off keeps the event on, and the next slice tries again.
    {
        stackLock sl(m);
        // The clock still stands at 08:00, so this event is due at the very next slice.
        m.addRelayEvent("", "", "08:00:00", "01:00:00", "", "0", "http://b/", "1");
    }
    m.timeSlice();
    ASSERT_EQ(m.events().size(), 1u);
    EXPECT_TRUE(m.events().begin()->second->isActive());
    s.fakes.throwOnDisable = true;
    // One second past the end, the first instant at which the duration counts as exceeded.
    gFakeNow = utc("2024-05-06 09:00:01");
    m.timeSlice();
    ASSERT_EQ(m.events().size(), 1u);
    // Still marked as on, which also keeps the concluded one-shot from being removed before its
    // switch-off has gone through.
    EXPECT_TRUE(m.events().begin()->second->isActive());
    s.fakes.throwOnDisable = false;
    // The clock has not moved. This slice repeats the switch-off, which now succeeds, and removes
    // the event as well.
    m.timeSlice();
    EXPECT_TRUE(m.events().empty());
    // The first take of this test, so it covers all the slices above. Neither throwing call is in
    // the list: the fakes record only switches that went through.
    EXPECT_EQ(s.fakes.take(), (std::vector<std::string>{"relay+ http://b/ 1", "relay- http://b/ 1"}));

    // The text of a caught exception is logged under the manager's tag, and the slice returns
    // normally.
    EXPECT_TRUE(log.has("E:[CALENDARMGR] relay refused"));
    EXPECT_TRUE(log.has("E:[CALENDARMGR] relay stuck"));
}

TEST(CalendarSchedule, DebugLinesOfOneShotActivationAndEnd) {
    scope s;
    // Has to be set before the slices run, since the lines compared below are debug output. It is
    // global, so it is reset before the final check.
    gConfig.setOptionList({{"calendardebug", "1"}});
    // Declared outside the block because the capture and the manager are gone by the time the
    // lines are compared.
    std::vector<std::string> lines;
    {
        testSupport::logCapture log;
        calendarManager m;
        gFakeNow = utc("2024-05-06 07:00");
        {
            stackLock sl(m);
            // The empty repeat mask makes this a one-shot, as the fifth expected line shows.
            m.addRelayEvent("2024/05/06", "", "08:00:00", "01:00:00", "", "", "http://a/", "");
        }
        gFakeNow = utc("2024-05-06 08:00");
        m.timeSlice();
        gFakeNow = utc("2024-05-06 09:00:01");
        m.timeSlice();
        // Other levels are left out and the two-character level mark is cut off, so the list below
        // holds only the debug text.
        for (const std::string &l : log.lines())
            if (l.rfind("D:", 0) == 0) lines.push_back(l.substr(2));
    }
    gConfig.resetOptions();
    // Two slices, each opening with its timeSlice line. The first checks the date range, then the
    // kind of event, then the day, then whether it has already run. The second deactivates first
    // and then, finding the event off, goes on to the removal check in the same pass.
    const std::vector<std::string> expected = {
        "[CALENDARMGR] timeSlice",
        "[CALENDARMGR] id=1 is not active. running activation check.",
        "[CALENDARMGR] id=1 start date range is ok",
        "[CALENDARMGR] id=1 end date range is ok",
        "[CALENDARMGR] id=1 is a non-repeating event",
        "[CALENDARMGR] id=1 start date is today",
        "[CALENDARMGR] id=1 has not yet run",
        "[CALENDARMGR] id=1 non-repeating event activating.",
        "[CALENDARMGR] timeSlice",
        "[CALENDARMGR] id=1 is active. running deactivation check",
        "[CALENDARMGR] id=1 Deactivating. duration exceeded",
        "[CALENDARMGR] id=1 is not active. Checking for removal",
        "[CALENDARMGR] id=1 non-repating event concluded. removing",
    };
    EXPECT_EQ(lines, expected);
}

TEST(CalendarSchedule, EndDateDeactivatesAnEventWithoutDuration) {
    scope s;
    calendarManager m;
    gFakeNow = utc("2024-05-06 07:00");
    {
        stackLock sl(m);
        // With no duration, the end date is the only thing in the schedule that can switch this
        // weekly event off.
        m.addRelayEvent("", "2024/05/06", "08:00:00", "", "", "2", "http://a/", "");
    }
    gFakeNow = utc("2024-05-06 08:00");
    m.timeSlice();
    // The last second of the end date. The event must still be there, as the date includes its
    // whole day.
    gFakeNow = utc("2024-05-06 23:59:59");
    m.timeSlice();
    EXPECT_EQ(m.events().size(), 1u);
    // Midnight is the first instant after the end date, and this one slice both switches the event
    // off and removes it.
    gFakeNow = utc("2024-05-07 00:00");
    m.timeSlice();
    EXPECT_TRUE(m.events().empty());
    // Exactly one call each way, so the slice at 23:59:59 neither switched the event off nor on
    // again.
    EXPECT_EQ(s.fakes.take(), (std::vector<std::string>{"relay+ http://a/ 1", "relay- http://a/ 1"}));
}

} // namespace
