// The DJ operations of the admin API over a real DJ manager and calendar: the listing
// with masked passwords and ban ends in a fixed time zone, the checks of the changing
// operations, the calendar events that go with a deleted DJ, and kick lengths.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "config/config.h"
#include "control/calendar/calendar_components.h"
#include "control/calendar/calendar_manager.h"
#include "sources/dj/dj_manager.h"
#include "support/log_capture.h"
#include "support/temp_files.h"
#include "tests/control/api/api_rig.h"

namespace {

using apiRig::formValue;
using apiRig::postXml;
using apiRig::xpath;

// Every line the capture took, one after another.
std::string logText(testSupport::logCapture &log) {
    std::string out;
    for (const std::string &l : log.lines()) out += l + "\n";
    return out;
}

// What the run's components do for a DJ event that is switched off, recording whether
// the account still existed then.
class djComponents : public calendarComponents {
public:
    // The relay and playlist switches do nothing, because these tests put only DJ events into the
    // calendar.
    void enableRelayEvent(const std::string &, int) override {}
    void disableRelayEvent(const std::string &, int) override {}
    // DJ switches go on to the real DJ manager, so a calendar event has its true effect on the
    // account.
    bool enableDJ(const uniString::utf8 &name, bool archive) override {
        return gDjManager->enableDJ(name.hideAsString(), archive);
    }
    void disableDJ(const uniString::utf8 &name) override {
        // The account is looked up before it is switched off, so the record tells in which order
        // the API worked: a login whose account was no longer there, or had not been there at all,
        // is marked with " (gone)".
        disabled.push_back(name.hideAsString() + (gDjManager->djExists(name.hideAsString()) ? "" : " (gone)"));
        gDjManager->disableDJ(name.hideAsString());
    }
    bool activatePlaylist(int, const uniString::utf8 &, bool, int, bool, int, time_t) override { return false; }
    void deactivateByCalendarID(int) override {}
    std::vector<std::string> disabled;
};

// 2100-01-01 01:01:01 UTC.
constexpr int64_t kBanEnd = 4102448461;

// The DJ manager and the calendar are the real ones, joined by djComponents, so deleting a DJ can
// be followed from the API through the calendar's events back to the account. Three accounts are
// set up: alice is plain, Zed<1> needs XML escaping in both login and password, and bob alone is
// enabled and banned.
class ApiDjs : public ::testing::Test {
protected:
    void SetUp() override {
        // The old value is copied into a string, because the pointer from getenv may no longer be
        // valid once setenv has changed the variable. hadTz keeps an unset TZ apart from an empty
        // one, so that TearDown can restore either.
        const char *tz = std::getenv("TZ");
        if (tz) oldTz = tz;
        hadTz = tz != nullptr;
        // Three hours east of UTC, no summer time.
        setenv("TZ", "XYZ-3", 1);
        // The C library takes over a changed TZ for certain only after tzset; without it the ban
        // end could be shown in the zone used before.
        tzset();
        gConfig.resetOptions();
        gDjManager = new djManager;
        gCalendarManager = new calendarManager;
        setCalendarComponents(&components);
        djManager::djTable table;
        // The arguments are priority, login and password; the table key repeats the login.
        table["alice"] = DJInfo(5, "alice", "secret1");
        table["Zed<1>"] = DJInfo(2, "Zed<1>", "pw&2");
        table["bob"] = DJInfo(1, "bob", "pw3");
        // The enabled flag and the ban end are set on bob alone, so the listing test can tell
        // accounts with them from accounts without.
        table["bob"].m_banTime = kBanEnd;
        table["bob"].m_enabled = true;
        gDjManager->setDJTable(table);
    }
    void TearDown() override {
        // The calendar goes first, while the components and the DJ manager its events call still
        // exist. In the other order, an event switched off late would reach a deleted manager
        // through gDjManager.
        delete gCalendarManager;
        gCalendarManager = nullptr;
        setCalendarComponents(nullptr);
        delete gDjManager;
        gDjManager = nullptr;
        gConfig.resetOptions();
        if (hadTz)
            setenv("TZ", oldTz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    // An empty result stands for a reply without an error, so comparing with "" is how the tests
    // check that a call succeeded.
    std::string error(const std::string &query) { return xpath(postXml(query), "string(/response/error)"); }
    int64_t banOf(const std::string &login) { return gDjManager->getDJInfo(login).m_banTime; }
    // The logins of the calendar's DJ events, in id order.
    std::vector<std::string> eventDjs() {
        std::vector<std::string> out;
        // The calendar's lock is held for the whole walk, so the events cannot be changed or
        // deleted while their names are read.
        stackLock sl(*gCalendarManager);
        for (const auto &[id, e] : gCalendarManager->events())
            if (auto *dj = dynamic_cast<calendarEntry_dj *>(e)) out.push_back(dj->djName().hideAsString());
        return out;
    }

    djComponents components;
    std::string oldTz;
    bool hadTz = false;
};

TEST_F(ApiDjs, ListShowsEveryAccountMaskedWithBanEndInLocalTime) {
    testSupport::logCapture log;
    // Debug lines are switched on so that the operation writes to the log; without them the search
    // for passwords in the log would prove little.
    gConfig.setOptionList({{"apidebug", "1"}});
    const std::string body = postXml("op=listdjs&seq=1");
    EXPECT_EQ(xpath(body, "count(//djlist/dj)"), "3");
    // Byte order of the login: upper case before lower case.
    EXPECT_EQ(xpath(body, "string(//dj[1]/name)"), "Zed<1>");
    EXPECT_EQ(xpath(body, "string(//dj[2]/name)"), "alice");
    EXPECT_EQ(xpath(body, "string(//dj[3]/name)"), "bob");
    // The count equals the number of accounts, so no password is shown, whatever its length or
    // content.
    EXPECT_EQ(xpath(body, "count(//dj/password[.=\"********\"])"), "3");
    EXPECT_EQ(xpath(body, "string(//dj[2]/priority)"), "5");
    EXPECT_EQ(xpath(body, "string(//dj[2]/enabled)"), "0");
    EXPECT_EQ(xpath(body, "string(//dj[3]/enabled)"), "1");
    EXPECT_EQ(xpath(body, "count(//dj[banned])"), "1");
    // The ban ends at 01:01:01 UTC, which is 04:01:01 three hours further east. The parts are
    // written without leading zeros, and the raw text is compared to fix their order.
    EXPECT_NE(body.find("<banned>\n<year>2100</year>\n<month>1</month>\n<day>1</day>\n<hour>4</hour>\n"
                        "<minute>1</minute>\n<second>1</second>\n</banned>\n</dj>\n"),
              std::string::npos)
        << body;
    const std::string logged = logText(log);
    EXPECT_NE(logged.find("D:[API] API_listdjs called"), std::string::npos) << logged;
    // The passwords may appear in neither the reply nor the log, while the mask belongs in the
    // reply and is looked for in the log alone. pw&2 is searched for in its escaped form too,
    // because that is how it would stand in the XML.
    for (const std::string secret : {"secret1", "pw&2", "pw&amp;2", "pw3", "********"}) {
        if (secret != "********") {
            EXPECT_EQ(body.find(secret), std::string::npos) << secret;
        }
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
    }

    const std::string one = postXml("op=listdjs&seq=1&name=alice");
    EXPECT_EQ(xpath(one, "count(//djlist/dj)"), "1");
    EXPECT_EQ(xpath(one, "string(//dj/name)"), "alice");
    const std::string none = postXml("op=listdjs&seq=1&name=carol");
    EXPECT_NE(none.find("<djlist>\n</djlist>\n"), std::string::npos) << none;
}

TEST_F(ApiDjs, AddAndModifyChecksInOrderAndChangeNothingWhenRefused) {
    // Each row is complete up to the fault it tests, so together they fix the order of the checks:
    // name, password, priority, then whether the login exists. A new account has no password to
    // keep, so the mask counts as missing for adddj. Accounts are stored in the configuration as
    // key=value lines, so a line break inside a value would begin a line of its own there.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"op=adddj", "Name is missing"},
        {"op=adddj&name=carol&password=", "Password is missing"},
        {"op=adddj&name=carol&password=********&priority=1", "Password is missing"},
        {"op=adddj&name=carol&password=x", "Priority is missing"},
        {"op=adddj&name=alice&password=x&priority=1", "DJ alice already exists"},
        {"op=adddj&name=ca%0Arol&password=x&priority=1", "Name cannot hold a line break or NUL"},
        {"op=adddj&name=ca%00rol&password=x&priority=1", "Name cannot hold a line break or NUL"},
        {"op=adddj&name=carol&password=x%0Ddjlogin_9%3Devil&priority=1", "Password cannot hold a line break or NUL"},
        {"op=modifydj&password=x&priority=1", "Name is missing"},
        {"op=modifydj&name=alice&priority=1", "Password is missing"},
        {"op=modifydj&name=alice&password=x", "Priority is missing"},
        {"op=modifydj&name=carol&password=x&priority=1", "DJ carol could not be found"},
        {"op=modifydj&name=carol&password=********&priority=1", "DJ carol could not be found"},
        {"op=modifydj&name=alice&password=a%0Ab&priority=1", "Password cannot hold a line break or NUL"},
        {"op=deletedj", "Name is missing"},
        {"op=unkickdj", "No name provided"},
        {"op=unkickdj&name=carol", "DJ carol was not found"},
    };
    const std::string before = postXml("op=listdjs&seq=1");
    for (const auto &[query, want] : rows) {
        EXPECT_EQ(error(query + "&seq=1"), want) << query;
        // The whole listing is compared after each refused call, so a change to any account shown
        // in it would be noticed.
        EXPECT_EQ(postXml("op=listdjs&seq=1"), before) << query;
    }
    // The listing masks passwords and could not show a changed one, so the password is read from
    // the manager itself.
    EXPECT_EQ(gDjManager->getDJInfo("alice").m_password, "secret1");

    // Priority text that is not a number is 0; a new account waits for the calendar.
    const std::string added = postXml("op=adddj&seq=1&name=carol&password=pw4&priority=high");
    // A successful change answers with an empty response element: neither data nor error.
    EXPECT_EQ(xpath(added, "count(/response/*)"), "0") << added;
    const std::string carol = postXml("op=listdjs&seq=1&name=carol");
    EXPECT_EQ(xpath(carol, "string(//dj/priority)"), "0");
    EXPECT_EQ(xpath(carol, "string(//dj/enabled)"), "0");
    uint8_t archive = 0;
    // The password is right, so the refusal comes from the account not being enabled.
    EXPECT_EQ(gDjManager->requestRunPermission("carol", "pw4", "127.0.0.1", 1, archive), djManager::kDenied);
    // The priority is larger than an int can hold; it is clamped to INT_MAX and neither wraps
    // round nor is refused.
    EXPECT_EQ(error("op=modifydj&seq=1&name=carol&password=pw5&priority=99999999999"), "");
    EXPECT_EQ(gDjManager->getDJInfo("carol").m_password, "pw5");
    EXPECT_EQ(gDjManager->getDJInfo("carol").m_priority, INT_MAX);
}

TEST_F(ApiDjs, MaskSentBackKeepsThePasswordInTheWrittenConfiguration) {
    testSupport::TempDir dir;
    const std::string file = dir / "wavehub.conf";
    testSupport::writeFile(file, "djlogin=alice\ndjpassword=secret1\ndjpriority=5\n");
    gConfig.loadConfigFile(file);
    // The table read from the file replaces the three accounts of SetUp, so alice is the single
    // account and gets index 0 in the written file.
    gDjManager->setDJTable(gConfig.djTableFromConfig());

    // The mask is what listdjs shows in place of a password, so a client that sends a listed
    // account back with a new priority sends the stars too. They mean "keep the password": the
    // priority becomes 7 and secret1 stays.
    EXPECT_EQ(error("op=modifydj&seq=1&name=alice&password=********&priority=7"), "");
    gConfig.writeConfig(gConfig.playlistTableFromConfig(), gDjManager->getDJTable());
    std::string written = testSupport::readFile(file);
    EXPECT_NE(written.find("djpassword_0=secret1\n"), std::string::npos) << written;
    EXPECT_NE(written.find("djpriority_0=7\n"), std::string::npos) << written;
    // Had the mask been stored as an ordinary password, the stars would stand in the file and the
    // DJ's real password would be lost.
    EXPECT_EQ(written.find("********"), std::string::npos) << written;

    EXPECT_EQ(error("op=modifydj&seq=1&name=alice&password=fresh&priority=7"), "");
    gConfig.writeConfig(gConfig.playlistTableFromConfig(), gDjManager->getDJTable());
    written = testSupport::readFile(file);
    EXPECT_NE(written.find("djpassword_0=fresh\n"), std::string::npos) << written;
}

TEST_F(ApiDjs, DeleteRemovesTheDjsCalendarEventsFirst) {
    {
        // The inner block ends the lock before the API is called, so the operation finds the
        // calendar unlocked.
        stackLock sl(*gCalendarManager);
        // Events may name logins that have no account, such as ghost. Alice differs from alice in
        // case alone and must survive the delete.
        for (const char *name : {"alice", "bob", "alice", "ghost", "Alice"})
            gCalendarManager->addDjEvent("", "", "", "", "", "", "", "", name);
    }
    EXPECT_EQ(error("op=deletedj&seq=1&name=alice"), "");
    EXPECT_FALSE(gDjManager->djExists("alice"));
    EXPECT_EQ(eventDjs(), (std::vector<std::string>{"bob", "ghost", "Alice"}));
    // Each event was switched off while the account was still there.
    EXPECT_EQ(components.disabled, (std::vector<std::string>{"alice", "alice"}));
    // A login the table lacks still loses its events before the error.
    EXPECT_EQ(error("op=deletedj&seq=1&name=ghost"), "deleteDJ ghost does not exist.");
    // The calendar part is not undone when the account turns out to be missing: the error is
    // answered and the events are gone all the same.
    EXPECT_EQ(eventDjs(), (std::vector<std::string>{"bob", "Alice"}));
    EXPECT_EQ(components.disabled.back(), "ghost (gone)");
    EXPECT_EQ(xpath(postXml("op=listdjs&seq=1"), "count(//dj)"), "2");
}

TEST_F(ApiDjs, KickBansForTheDurationClampedToTheBansRange) {
    struct row {
        std::string duration;
        int64_t seconds;
    };
    // The first field is hours, then minutes, then seconds, and missing fields are zero: "2" is
    // 7200 seconds and "1:30" is 3600 + 1800 = 5400. Without a duration the ban lasts 900 seconds.
    // Text that is no number and negative hours give 0. The last two rows are far beyond an int
    // and are clamped to INT_MAX instead of wrapping.
    const std::vector<row> rows = {
        {"", 900},
        {"2", 7200},
        {"0:0:30", 30},
        {"1:30", 5400},
        {"00:15:00", 900},
        {"x", 0},
        {"-5:0:0", 0},
        {"99999999999:0:0", INT_MAX},
        {"2147483647:2147483647:2147483647", INT_MAX},
    };
    for (const row &r : rows) {
        const int64_t before = std::time(nullptr);
        // The empty row leaves the parameter out altogether, so it tests the default and not an
        // empty value.
        const std::string q = r.duration.empty() ? "" : "&duration=" + formValue(r.duration);
        EXPECT_EQ(error("op=kickdj&seq=1&name=alice" + q), "") << r.duration;
        const int64_t after = std::time(nullptr);
        // The clock may move on during the call, so the ban's end is checked against the times
        // before and after it. Each row kicks the same DJ again, and the upper bound shows that a
        // new ban replaces the old one even when it is shorter, as with 900 after 5400.
        EXPECT_GE(banOf("alice"), before + r.seconds) << r.duration;
        EXPECT_LE(banOf("alice"), after + r.seconds) << r.duration;
    }
    // The longest ban ends in the future and is listed so.
    const std::string body = postXml("op=listdjs&seq=1&name=alice");
    // The last row left a ban of INT_MAX seconds, about 68 years. An end time cut to 32 bits would
    // wrap and show a year in the past.
    EXPECT_GT(std::stoi(xpath(body, "string(//dj/banned/year)")), 2090);

    EXPECT_EQ(error("op=unkickdj&seq=1&name=alice"), "");
    // A ban end of 0 stands for no ban, and the listing then leaves out the banned element.
    EXPECT_EQ(banOf("alice"), 0);
    EXPECT_EQ(xpath(postXml("op=listdjs&seq=1&name=alice"), "count(//banned)"), "0");
    // A login the table lacks is only logged.
    EXPECT_EQ(error("op=kickdj&seq=1&name=carol"), "");
}

TEST_F(ApiDjs, KickWithoutNameStopsTheDjOnAir) {
    testSupport::logCapture log;
    // With nobody on air there is no one to ban, which is a log line and not an error in the
    // reply.
    EXPECT_EQ(error("op=kickdj&seq=1"), "");
    EXPECT_NE(logText(log).find("[DJMGR] No active DJ available to ban."), std::string::npos);

    // alice is put on air in the order the manager needs: the account is enabled, then the run
    // permission is granted, then the permission to continue. ASSERT is used because without a DJ
    // on air the kick below would have nothing to act on.
    ASSERT_TRUE(gDjManager->enableDJ("alice", false));
    uint8_t archive = 0;
    ASSERT_EQ(gDjManager->requestRunPermission("alice", "secret1", "127.0.0.1", 1, archive), djManager::kGranted);
    ASSERT_EQ(gDjManager->requestContinuePermission("alice", "secret1", "audio/mpeg"), djManager::kGranted);
    const int64_t before = std::time(nullptr);
    EXPECT_EQ(error("op=kickdj&seq=1"), "");
    // A kick without a name uses the same default of 900 seconds as one with a name.
    EXPECT_GE(banOf("alice"), before + 900);
    EXPECT_LE(banOf("alice"), std::time(nullptr) + 900);
    // The same login and password were granted just before, so the changed answer comes from the
    // kick.
    EXPECT_EQ(gDjManager->requestContinuePermission("alice", "secret1", "audio/mpeg"), djManager::kNotYet);
}

TEST_F(ApiDjs, DeletingTheDjOnAirStopsItsBroadcast) {
    ASSERT_TRUE(gDjManager->enableDJ("alice", false));
    uint8_t archive = 0;
    ASSERT_EQ(gDjManager->requestRunPermission("alice", "secret1", "127.0.0.1", 1, archive), djManager::kGranted);
    EXPECT_EQ(error("op=deletedj&seq=1&name=alice"), "");
    // Deleting the account must also end the permission already granted. Otherwise a source that
    // is connected could go on under a login that no longer exists.
    EXPECT_EQ(gDjManager->requestContinuePermission("alice", "secret1", "audio/mpeg"), djManager::kNotYet);
}

TEST_F(ApiDjs, EveryOperationWantsSeq) {
    for (const char *op : {"listdjs", "adddj", "modifydj", "deletedj", "kickdj", "unkickdj"}) {
        // The other parameters are all valid, so the missing seq is the one thing wrong with each
        // call.
        const std::string body = postXml(std::string("op=") + op + "&name=alice&password=x&priority=1");
        EXPECT_EQ(xpath(body, "string(/response/@badsyntax)"), "1") << op;
        EXPECT_EQ(xpath(body, "string(/response/error)"), "Missing seq parameter") << op;
    }
    // deletedj and kickdj were among the calls, so an account that still exists and has no ban
    // shows that nothing was done before the seq check.
    EXPECT_TRUE(gDjManager->djExists("alice"));
    EXPECT_EQ(banOf("alice"), 0);
}

} // namespace
