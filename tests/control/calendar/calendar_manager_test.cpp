// The calendar manager: ids, the add refusals, removal, abort, the deferred
// deactivations of ended playlists, and that report racing the slices.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "calendar_support.h"
#include "control/calendar/calendar_manager.h"
#include "tests/support/log_capture.h"

using namespace calendarTest;

namespace {

// Drives a calendar manager through adds, removals, aborts and deactivation reports, and judges it
// by the ids it hands out, the messages it throws or logs, and the switch calls the fakes record.
// The shared gFakeNow is the clock, so it is set before a slice decides what is due. The plain add
// and remove forms run under a stackLock on the manager; the Locked forms, aborts, reports and
// slices run without one. Taking the fakes' calls empties their record, so tests drain it before
// the step they want to judge.
std::string errorOf(const std::function<void()> &f) {
    try {
        f();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    // Reached when f throws nothing, so a refusal that does not happen compares an empty string
    // with the expected message and fails the test.
    return "";
}

TEST(CalendarManager, IdsAndRefusedAdds) {
    scope s;
    calendarManager m;
    stackLock sl(m);
    EXPECT_EQ(m.addRelayEvent("", "", "", "", "", "", "http://a/", ""), 1);
    // Each refusal uses no id.
    const std::vector<std::pair<std::function<void()>, std::string>> refusals = {
        {[&] { m.addRelayEvent("", "", "", "", "", "", "", ""); }, "Relay url cannot be empty"},
        {[&] { m.addDjEvent("", "", "", "", "", "", "", "", ""); }, "DJ name cannot be empty"},
        {[&] { m.addPlaylistEvent("", "", "", "", "", "", "", "", "", ""); }, "Playlist name cannot be empty"},
        {[&] { m.addPlaylistEvent("", "", "", "", "", "128", "", "", "", "p"); },
         "Periodic event needs a start time (period) above 00:00:00"},
        {[&] { m.addRelayEvent("", "", "-1:00:00", "", "", "129", "http://a/", ""); },
         "Periodic event needs a start time (period) above 00:00:00"},
    };
    // Masks 128 and 129 meet the same refusal: adding a weekday bit to 128 does not lift the
    // demand for a period above zero.
    for (const auto &r : refusals) EXPECT_EQ(errorOf(r.first), r.second);
    EXPECT_EQ(m.addDjEvent("", "", "", "", "", "", "", "", "alice"), 2);
    EXPECT_EQ(m.addPlaylistEvent("", "", "", "", "", "", "", "", "", "p"), 3);
    // Takes away the highest id so far. Numbering from the largest id left would hand out 3 again.
    m.removeEvent(3);
    EXPECT_EQ(m.addRelayEvent("", "", "", "", "", "", "http://b/", ""), 4); // never reused
    EXPECT_EQ(m.nextId(), 5);
    EXPECT_EQ(errorOf([&] { m.removeEvent(0); }), "id value is out of range");
    // 3 was handed out once, so it passes the range check that stops 0 and fails at the lookup
    // instead.
    EXPECT_EQ(errorOf([&] { m.removeEvent(3); }), "id not found");
}

TEST(CalendarManager, TheApiFormsRefuseControlBytes) {
    scope s;
    calendarManager m;
    EXPECT_EQ(errorOf([&] { m.addRelayEventLocked("", "", "", "", "", "", "http://a/\r\nx", ""); }),
              "Relay url cannot hold control characters");
    EXPECT_EQ(errorOf([&] { m.addDjEventLocked("", "", "", "", "", "", "", "", "al\tice"); }),
              "Event name cannot hold control characters");
    // 0x7F lies above the printable ASCII range, so a check for bytes below 0x20 alone would let
    // it through.
    EXPECT_EQ(errorOf([&] { m.addPlaylistEventLocked("", "", "", "", "", "", "", "", "", "p\x7f"); }),
              "Event name cannot hold control characters");
    // Bytes above 0x7F, here a UTF-8 accented letter, have to pass. Id 1 shows that the three
    // refusals used none.
    EXPECT_EQ(m.addPlaylistEventLocked("", "", "", "", "", "", "", "", "", "caf\xc3\xa9"), 1);
}

TEST(CalendarManager, RemovingAbortingAndDeletingADjsEvents) {
    scope s;
    testSupport::logCapture log;
    calendarManager m;
    gFakeNow = utc("2024-05-06 08:00");
    {
        stackLock sl(m);
        m.addPlaylistEvent("", "", "08:00:00", "01:00:00", "", "", "", "", "", "morning"); // 1
        m.addRelayEvent("", "", "20:00:00", "", "", "", "http://r/", "2");                 // 2
        m.addDjEvent("", "", "08:00:00", "", "", "2", "0", "", "alice");                   // 3
        m.addDjEvent("", "", "20:00:00", "", "", "", "", "", "Alice");                     // 4
        m.addDjEvent("", "", "21:00:00", "", "", "", "", "", "alice");                     // 5
    }
    // Switches on events 1 and 3, as mask 2 is Monday. The others wait for the evening.
    m.timeSlice();
    s.fakes.take();
    ASSERT_TRUE(m.events().at(1)->isActive());

    // Removing an active playlist event switches it off first.
    m.removeEventLocked(1);
    EXPECT_EQ(s.fakes.take(), std::vector<std::string>{"playlist- 1"});

    // Aborting an inactive relay event still asks the relay to disable it.
    m.abortEvent(2);
    EXPECT_EQ(s.fakes.take(), std::vector<std::string>{"relay- http://r/ 2"});
    // Unlike a removal, an abort leaves the event in the map.
    EXPECT_EQ(m.events().count(2), 1u);
    EXPECT_EQ(errorOf([&] { m.abortEvent(0); }), "id value is out of range");
    EXPECT_EQ(errorOf([&] { m.abortEvent(42); }), "id not found");

    // An aborted weekly occurrence counts as run: not again today.
    m.abortEvent(3);
    s.fakes.take();
    // The clock still reads 08:00 on event 3's day, so without that mark this slice would switch
    // alice on again.
    m.timeSlice();
    EXPECT_EQ(s.fakes.take(), std::vector<std::string>{});

    // Only the exact name: "Alice" stays.
    m.removeDjEvents("alice");
    // Event 3 was aborted and event 5 is not due until 21:00, yet each removal still sends a
    // switch-off.
    EXPECT_EQ(s.fakes.take(), (std::vector<std::string>{"dj- alice", "dj- alice"}));
    std::vector<int> left;
    for (auto &kv : m.events()) left.push_back(kv.first);
    EXPECT_EQ(left, (std::vector<int>{2, 4}));

    int removing = 0;
    for (const std::string &l : log.lines())
        if (l.rfind("I:[CALENDARMGR] Removing event ", 0) == 0) ++removing;
    // Events 1, 3 and 5. The aborts of 2 and 3 log no such line.
    EXPECT_EQ(removing, 3);
}

TEST(CalendarManager, DeferredDeactivations) {
    scope s;
    testSupport::logCapture log;
    calendarManager m;
    gFakeNow = utc("2024-05-06 08:00");
    {
        stackLock sl(m);
        // Neither event has a duration or end date, so the schedule itself never switches them off
        // and the calls seen below come from the reports.
        m.addPlaylistEvent("", "", "08:00:00", "", "", "2", "", "", "", "morning"); // 1
        m.addPlaylistEvent("", "", "08:00:00", "", "", "2", "", "", "", "morning"); // 2
    }
    m.timeSlice();
    s.fakes.take();

    // Ids of zero and below are dropped before the queue, and id 0 leaves no log line either.
    m.deactivateByID(0);
    m.deactivateByID(-2);
    m.deactivateByID(7); // logged at once, not queued
    m.deactivateByID(1);
    m.deactivateByID(1);
    m.deactivateByID(2);
    m.removeEventLocked(2); // removed by the API before the slice
    s.fakes.take();
    // A report only queues its id. Duplicates stay, and so does an id whose event has gone since,
    // because the slice looks each one up again.
    EXPECT_EQ(m.m_deferredDeactivations, (std::vector<int>{1, 1, 2}));
    m.timeSlice();
    // The second report for id 1 finds the event already off and still sends its call; id 2 sends
    // none.
    EXPECT_EQ(s.fakes.take(), (std::vector<std::string>{"playlist- 1", "playlist- 1"}));
    EXPECT_FALSE(m.events().at(1)->isActive());
    EXPECT_TRUE(m.m_deferredDeactivations.empty());

    const auto &lines = log.lines();
    auto has = [&](const std::string &l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    EXPECT_TRUE(has("E:[CALENDARMGR] deactivateByID id 7 not found"));
    EXPECT_TRUE(has("E:[CALENDARMGR] timeSlice id 2 not found"));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "E:[CALENDARMGR] deactivateByID id 0 not found"), 0);
}

TEST(CalendarManager, DeactivateAllSwitchesOffOnlyActiveEvents) {
    scope s;
    calendarManager m;
    gFakeNow = utc("2024-05-06 08:00");
    {
        stackLock sl(m);
        m.addRelayEvent("", "", "08:00:00", "", "", "2", "http://a/", "");
        m.addRelayEvent("", "", "09:00:00", "", "", "2", "http://b/", "");
        // Its start is an hour past, but without a duration the 08:00 slice still joins it.
        m.addRelayEvent("", "", "07:00:00", "", "", "2", "http://c/", "");
    }
    m.timeSlice();
    s.fakes.take();
    m.deactivateAll();
    // The 09:00 event is not on and gets no call. The empty priority reaches the relay as 1.
    EXPECT_EQ(s.fakes.take(), (std::vector<std::string>{"relay- http://a/ 1", "relay- http://c/ 1"}));
    EXPECT_EQ(m.events().size(), 3u);
}

// A decode thread ends calendar playlists while the main thread runs slices that call
// back into the playlist manager: no deadlock, no lost or invented deactivation.
TEST(CalendarManager, EndedPlaylistReportsRaceTheSlices) {
    scope s;
    calendarManager m;
    gFakeNow = utc("2024-05-06 08:00");
    {
        stackLock sl(m);
        // Every day, no end: switched off by the reports, kept, not on again today.
        for (int i = 0; i < 8; ++i) m.addPlaylistEvent("", "", "", "", "", "127", "", "", "", "morning");
    }
    std::atomic<bool> done{false};
    std::atomic<int> reported{0};
    std::thread reporter([&] {
        for (int round = 0; round < 2000; ++round) {
            // The playlist manager reports with its own lock released.
            m.deactivateByID(1 + round % 8);
            ++reported;
            if (round % 16 == 0) std::this_thread::yield();
        }
        done = true;
    });
    int slices = 0;
    // Runs at least ten slices even if the reporter finishes first.
    while (!done || slices < 10) {
        m.timeSlice();
        ++slices;
    }
    reporter.join();
    // Reports queued after the loop's last slice are still waiting; without this one the count
    // could fall short.
    m.timeSlice();
    int offs = 0;
    for (const std::string &c : s.fakes.take())
        if (c.rfind("playlist- ", 0) == 0) ++offs;
    // Repeated reports for an event already off count too, so the two totals must match exactly.
    EXPECT_EQ(offs, reported.load());
}

} // namespace
