// The API's calendar operations in-process: form bodies in, whole HTTP replies out;
// every reply checked by xmllint and read back through xmllint --xpath. Events switch
// recording fakes at a settable clock.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "control/api/api_request.h"
#include "tests/control/api/api_rig.h"
#include "control/calendar/calendar_manager.h"
#include "foundation/threading.h"
#include "support/log_capture.h"
#include "tests/control/calendar/calendar_support.h"

namespace {

using calendarTest::gFakeNow;
using calendarTest::utc;

// Some replies are compared whole, byte for byte, so the XML declaration and its line break are
// part of what those tests fix.
const std::string kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";

// Each test gets a newly built manager in the global pointer, so ids count from 1 again, and a
// clock that stands at 07:00 on 2024-05-06 until the test moves it. Time passes for the calendar
// when a test sets gFakeNow and then calls timeSlice().
class ApiCalendar : public ::testing::Test {
protected:
    // The options, the restart flag and the clock are globals that outlive a test, so they are put
    // into a known state first. The clock is set before the manager is built, so that the manager
    // starts its life at this test's time.
    void SetUp() override {
        gConfig.resetOptions();
        gRestartPending = false;
        gFakeNow = utc("2024-05-06 07:00");
        gCalendarManager = new calendarManager;
    }
    // m_scope is a member, so it is destroyed after TearDown has run; the recording fakes are thus
    // still there while the manager is deleted.
    void TearDown() override {
        delete gCalendarManager;
        gCalendarManager = nullptr;
        gRestartPending = false;
        gConfig.resetOptions();
    }
    static std::string call(const std::string &form) { return apiRig::postXml(form); }
    // string() turns a number or the first matching node into text, so count(...) comes back as
    // "4". A node that is absent and one that is empty both give "", which is why the tests use
    // count() where the difference matters.
    static std::string field(const std::string &body, const std::string &expr) {
        return apiRig::xpath(body, "string(" + expr + ")");
    }
    // A refused add has no data element, so the result is then "" and a comparison with an
    // expected id fails.
    static std::string add(const std::string &rest) { return field(call("op=addevent&seq=5&" + rest), "/response/data/id"); }
    static std::string error(const std::string &body) { return field(body, "/response/error"); }
    calendarTest::scope m_scope;
};

TEST_F(ApiCalendar, RefusedAddsAnswerTheErrorAndUseNoId) {
    struct row {
        const char *form;
        const char *error;
    };
    // Type names are matched with their case, so Playlist is refused where playlist is known. A
    // missing type leaves two spaces in the message because the empty name is still put into it.
    // The repeat values 128 and 129 both count as periodic, once with no start time and once with
    // a start time of zero. Control characters are refused after form decoding: %0A, %0D and also
    // %7F.
    const std::vector<row> rows = {
        {"type=relay", "Relay url cannot be empty"},
        {"type=relay&url=", "Relay url cannot be empty"},
        {"type=dj&archive=1", "DJ name cannot be empty"},
        {"type=playlist&shuffle=1", "Playlist name cannot be empty"},
        {"type=Playlist&name=morning", "Event type Playlist is not supported."},
        {"name=morning", "Event type  is not supported."},
        {"type=%3Cx%3E&name=a", "Event type <x> is not supported."},
        {"type=relay&url=http://h/&repeat=128", "Periodic event needs a start time (period) above 00:00:00"},
        {"type=dj&name=alice&repeat=129&starttime=00:00:00", "Periodic event needs a start time (period) above 00:00:00"},
        {"type=dj&name=ali%0Ace", "Event name cannot hold control characters"},
        {"type=playlist&name=morning%7F", "Event name cannot hold control characters"},
        {"type=relay&url=http://h/%0D%0AX:%20y", "Relay url cannot hold control characters"},
    };
    for (const row &r : rows) {
        // A valid seq comes first, so that each row fails for its own fault and not for a missing
        // seq.
        const std::string body = call(std::string("op=addevent&seq=9&") + r.form);
        EXPECT_EQ(error(body), r.error) << r.form;
        EXPECT_EQ(field(body, "/response/@seq"), "9");
        EXPECT_EQ(field(body, "count(/response/data)"), "0") << body;
    }
    // The manager is read directly here, so its lock is held for both checks. An id still at 1
    // shows that a refused add does not use up a number.
    stackLock sl(*gCalendarManager);
    EXPECT_TRUE(gCalendarManager->events().empty());
    EXPECT_EQ(gCalendarManager->nextId(), 1);
}

TEST_F(ApiCalendar, IdsListAndDelete) {
    // An empty calendar lists nothing between the two lines.
    EXPECT_EQ(call("op=listevents&seq=1"),
              kHead + "<response seq=\"1\">\n<data><eventlist>\n</eventlist></data>\n</response>\n");

    // The kinds take their own parameters; those of other kinds are ignored.
    EXPECT_EQ(add("type=relay&url=http://h:8000/a%26b&priority=3&name=ignored&archive=1&startdate=2024/5/6&"
                  "starttime=8:0:0&duration=100:00:00&repeat=0"),
              "1");
    EXPECT_EQ(add("type=dj&name=alice&archive=0&url=http://ignored/"), "2");
    // The name decodes to A&B <C>, so the listing has to escape it to stay well-formed. The
    // doubled slash in the end date is accepted and read as 2024/06/01.
    EXPECT_EQ(add("type=playlist&name=A%26B%20%3CC%3E&loopatend=1&shuffle=0&priority=7&repeat=62&"
                  "enddate=2024//06/01"),
              "3");

    // The same addevent reply, byte for byte.
    EXPECT_EQ(call("op=addevent&seq=x&type=relay&url=http://h/"),
              kHead + "<response seq=\"x\">\n<data><id>4</id></data></response>\n");

    std::string list = call("op=listevents&seq=2");
    EXPECT_EQ(field(list, "count(//eventlist/event)"), "4");
    // Dates and times are listed in padded form whatever was sent: 2024/5/6 becomes 2024/05/06 and
    // 8:0:0 becomes 08:00:00. A duration of 100 hours stays 100:00:00 and is not turned into days.
    // A repeat of 0 is left out of the listing, while 62 is shown.
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"//event[1]/@type", "relay"},
        {"//event[1]/relay/@url", "http://h:8000/a&b"},
        {"//event[1]/relay/@priority", "3"},
        {"//event[1]/calendar/@startdate", "2024/05/06"},
        {"//event[1]/calendar/@starttime", "08:00:00"},
        {"//event[1]/calendar/@duration", "100:00:00"},
        {"count(//event[1]/calendar/@repeat)", "0"},
        {"//event[2]/dj", "alice"},
        {"//event[2]/dj/@archive", "0"},
        {"//event[3]/playlist", "A&B <C>"},
        {"//event[3]/playlist/@loopatend", "1"},
        {"//event[3]/playlist/@shuffle", "0"},
        {"//event[3]/playlist/@priority", "7"},
        {"//event[3]/calendar/@enddate", "2024/06/01"},
        {"//event[3]/calendar/@repeat", "62"},
        {"//event[4]/id", "4"},
        {"//event[4]/active", "0"},
    };
    for (const auto &[expr, want] : fields) EXPECT_EQ(field(list, expr), want) << expr << "\n" << list;
    // The whole element of the last one, in the list's form.
    EXPECT_NE(list.find("<event type=\"relay\">\n<relay priority=\"1\" url=\"http://h/\" />\n<active>0</active>\n"
                        "<id>4</id>\n<calendar  starttime=\"00:00:00\" />\n</event>\n</eventlist></data>\n"
                        "</response>\n"),
              std::string::npos)
        << list;

    // Deleting: the id goes, and is not handed out again.
    EXPECT_EQ(call("op=deleteevent&seq=3&id=2"), kHead + "<response seq=\"3\">\n</response>\n");
    // The same id a second time is an error, which shows that the first call really removed the
    // event.
    EXPECT_EQ(error(call("op=deleteevent&seq=3&id=2")), "id not found");
    EXPECT_EQ(add("type=dj&name=alice"), "5");
    list = call("op=listevents&seq=2");
    EXPECT_EQ(field(list, "count(//eventlist/event)"), "4");
    // Positions close up after a delete while ids stay: the second event is now id 3 and the
    // fourth is id 5.
    EXPECT_EQ(field(list, "//event[2]/id"), "3");
    EXPECT_EQ(field(list, "//event[4]/id"), "5");

    struct row {
        const char *form;
        const char *error;
    };
    // 4294967297 is 2^32 + 1, so an id cut to 32 bits would become 1 and delete an event that
    // exists. A missing, empty, non-numeric or negative id is a range error; 99 is a valid number
    // that no event has. The count after the loop shows that none of these calls removed anything.
    for (const row &r : std::vector<row>{{"", "id value is out of range"},
                                         {"&id=", "id value is out of range"},
                                         {"&id=abc", "id value is out of range"},
                                         {"&id=-1", "id value is out of range"},
                                         {"&id=4294967297", "id value is out of range"},
                                         {"&id=99", "id not found"}})
        EXPECT_EQ(error(call(std::string("op=deleteevent&seq=4") + r.form)), r.error) << r.form;
    EXPECT_EQ(field(call("op=listevents&seq=2"), "count(//eventlist/event)"), "4");
}

TEST_F(ApiCalendar, AbortSwitchesOffAndKeeps) {
    // Two events run from 08:00 to 10:00 and the third starts at 12:00, so one slice at 08:00
    // leaves both running and idle events to abort.
    add("type=dj&name=alice&starttime=08:00:00&duration=02:00:00");
    add("type=relay&url=http://h/&starttime=08:00:00&duration=02:00:00&priority=2");
    add("type=playlist&name=morning&starttime=12:00:00&duration=01:00:00");
    gFakeNow = utc("2024-05-06 08:00");
    gCalendarManager->timeSlice();
    // take() hands over the recorded switches and empties the record, so each later check sees
    // just what happened since the one before.
    EXPECT_EQ(m_scope.fakes.take(), (std::vector<std::string>{"dj+ alice 1", "relay+ http://h/ 2"}));
    std::string list = call("op=listevents&seq=1");
    // The three flags are joined into one text: 110 means that the first two events are active and
    // the third is not.
    EXPECT_EQ(field(list, "//event[1]/active") + field(list, "//event[2]/active") + field(list, "//event[3]/active"),
              "110");

    // An id that is empty or no number is out of range: nothing is aborted.
    for (const char *id : {"", "x"}) {
        // An empty id must not be read as a missing one: that would switch off both running events
        // instead of answering an error.
        EXPECT_EQ(error(call(std::string("op=abortevent&seq=2&id=") + id)), "id value is out of range");
    }
    EXPECT_EQ(error(call("op=abortevent&seq=2&id=9")), "id not found");
    EXPECT_TRUE(m_scope.fakes.take().empty());

    // No id: every active event is switched off, the inactive one is not touched.
    EXPECT_EQ(call("op=abortevent&seq=3"), kHead + "<response seq=\"3\">\n</response>\n");
    EXPECT_EQ(m_scope.fakes.take(), (std::vector<std::string>{"dj- alice", "relay- http://h/ 2"}));
    list = call("op=listevents&seq=1");
    // Unlike deleteevent, abortevent leaves the events in the list; they just stop being active.
    EXPECT_EQ(field(list, "count(//eventlist/event)"), "3");
    EXPECT_EQ(field(list, "count(//event[active=\"1\"])"), "0");

    // One id: switched off even when inactive, and kept; its run counts, so the
    // one-shot event goes at the next slice and is not switched on again.
    EXPECT_EQ(call("op=abortevent&seq=4&id=3"), kHead + "<response seq=\"4\">\n</response>\n");
    EXPECT_EQ(m_scope.fakes.take(), std::vector<std::string>{"playlist- 3"});
    // 08:30 still lies inside the 08:00 to 10:00 window of the first two events, so a slice that
    // forgot the abort would switch them on again here.
    gFakeNow = utc("2024-05-06 08:30");
    gCalendarManager->timeSlice();
    EXPECT_TRUE(m_scope.fakes.take().empty());
    EXPECT_EQ(field(call("op=listevents&seq=1"), "count(//eventlist/event)"), "1"); // the playlist's, not yet run
}

TEST_F(ApiCalendar, RestartFlagDebugLinesAndSeq) {
    gConfig.setOptionList({{"apidebug", "1"}});
    gRestartPending = true;
    testSupport::logCapture log;
    // The order of the operations matters: addevent creates id 1, deleteevent removes it, and
    // abortevent then finds no such event. The reply's opening lines are the same either way, so
    // just those are compared. All four get the same form and ignore the parameters they have no
    // use for.
    for (const char *op : {"listevents", "addevent", "deleteevent", "abortevent"}) {
        const std::string body = call(std::string("op=") + op + "&seq=7&type=dj&name=bob&id=1");
        // rfind with position 0 can match at the very start and nowhere else, which makes it a
        // starts-with test.
        EXPECT_EQ(body.rfind(kHead + "<response seq=\"7\">\n<restart>1</restart>\n", 0), 0u) << body;
        EXPECT_TRUE(log.waitFor(std::string("D:[API] API_") + op + " called", 2000)) << op;
        // Without seq: the badsyntax reply, nothing done.
        const std::string bad = call(std::string("op=") + op + "&type=dj&name=carol&id=1");
        EXPECT_EQ(field(bad, "count(/response/data/id)"), "0") << bad;
    }
    EXPECT_TRUE(gRestartPending); // calendar changes take effect at once
    // Only the one add with seq happened, and its delete with it.
    stackLock sl(*gCalendarManager);
    EXPECT_TRUE(gCalendarManager->events().empty());
    // One id was used, for bob. Had a call without seq added carol, the next id would be higher.
    EXPECT_EQ(gCalendarManager->nextId(), 2);
}

} // namespace
