// The DJ manager: who may go on air, the stop handshake, the transition gate, bans and
// the account operations with their exact texts and log lines.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <ctime>
#include <thread>
#include <vector>

#include "audio/input_rings.h"
#include "config/config.h"
#include "sources/dj/dj_manager.h"
#include "sources/source_answers.h"
#include "support/log_capture.h"

namespace {

// Each test plays the callers of one in-memory djManager, with no socket or audio thread involved.
// A connection asks for the air with requestRunPermission, repeats requestContinuePermission while
// it streams and ends with djDone; the decode thread's side is disallowTransition, allowTransition
// and dropActiveDJ. A stop is cooperative: a rival's request or an operator's action only marks
// the DJ on air, which learns of it from its next continue request, and the place is free after
// its djDone. The tests check the answers together with the log, so the exact text and the order
// of calls both count.
const int kGranted = djManager::kGranted;
const int kNotYet = djManager::kNotYet;
const int kDenied = djManager::kDenied;

class DjManager : public ::testing::Test {
protected:
    // The debug option lives in the global gConfig, so without this reset a test that calls
    // debugOn would leave the debug lines on for the next one and upset its exact log comparison.
    void TearDown() override { gConfig.resetOptions(); }

    static void debugOn() { gConfig.setOptionList({{"djdebug", "1"}}); }

    // An enabled account.
    void add(const std::string &login, const std::string &password, int priority, bool archive = false) {
        // addDJ alone leaves the account disabled, and such a login is refused. enableDJ opens it
        // and sets the archive flag in the same call. A failed assertion here returns from this
        // helper only, not from the calling test.
        m.addDJ(login, password, priority);
        ASSERT_TRUE(m.enableDJ(login, archive));
    }
    // The archive answer is dropped here; tests that check it call requestRunPermission
    // themselves. The fixed port 4321 is what the adapter test later expects back.
    int ask(const std::string &login, const std::string &password) {
        uint8_t archive = 9;
        return m.requestRunPermission(login, password, "10.0.0.7", 4321, archive);
    }
    // An empty result stands for nobody on air, which also covers a dropped DJ whose connection
    // has not yet called djDone.
    std::string onAir() {
        DJInfo d;
        std::string type, address;
        unsigned port = 0;
        return m.getActiveDJ(d, type, address, port) ? d.m_login : std::string();
    }

    djManager m;
};

TEST_F(DjManager, RefusalsAnswerTwoWithTheirDebugLineAndNeverThePassword) {
    // The expected archive value is the account's own flag, 0 or 1, wherever the login is known.
    // Only the unknown login leaves the caller's 9 as it was.
    struct refusal {
        const char *what;
        std::string login, password;
        int expectedArchive; // 9: untouched
        std::string line;
    };
    m.addDJ("off", "pw-off", 5); // in the configuration, no calendar event: not enabled
    add("banned", "pw-banned", 5, true);
    // The ban has to follow the add: banning a login that is not in the table only logs a warning.
    m.banDJLocked("banned", 3600);
    add("right", "pw-right", 5, true);
    // With priority 3 on air, a newcomer needs at least 4. The accounts with 3 and 2 below are
    // therefore both refused, which shows that the comparison is strict.
    add("onair", "pw-onair", 3);
    ASSERT_EQ(ask("onair", "pw-onair"), kGranted);
    add("equal", "pw-equal", 3);
    add("lower", "pw-lower", 2);
    // The prefix case gives all but the last letter of the right password, so a comparison that
    // stopped at the end of the shorter text would let it in. The two spaces after "bad password."
    // belong to the expected line.
    const std::vector<refusal> cases = {
        {"unknown", "nobody", "x", 9, "D:[DJMGR] DJ nobody not found. Run permission denied."},
        {"not enabled", "off", "pw-off", 0, "D:[DJMGR] DJ off not enabled. Run permission denied."},
        {"banned", "banned", "pw-banned", 1, "D:[DJMGR] DJ banned is banned. Run permission denied."},
        {"wrong password", "right", "pw-wrong", 1, "D:[DJMGR] DJ right bad password.  Run permission denied."},
        {"password prefix", "right", "pw-righ", 1, "D:[DJMGR] DJ right bad password.  Run permission denied."},
        {"equal priority", "equal", "pw-equal", 0,
         "D:[DJMGR] DJ equal does not have greater priority than onair. Run permission denied."},
        {"lower priority", "lower", "pw-lower", 0,
         "D:[DJMGR] DJ lower does not have greater priority than onair. Run permission denied."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case keeps the lines of earlier refusals out of this one's list.
        testSupport::logCapture log;
        debugOn();
        uint8_t archive = 9;
        EXPECT_EQ(m.requestRunPermission(c.login, c.password, "10.0.0.8", 1, archive), kDenied);
        EXPECT_EQ(archive, c.expectedArchive);
        const auto &lines = log.lines();
        // This must stop the test when there are fewer than two lines, because size() - 2 is
        // unsigned and would wrap to a huge index.
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], "D:[DJMGR] DJ " + c.login + " requesting run permission");
        EXPECT_EQ(lines.back(), c.line);
        // Every account password in this test starts with "pw-" and no login contains it, so this
        // one search catches the stored password as well as the one the caller gave.
        for (const auto &l : lines) EXPECT_EQ(l.find("pw-"), std::string::npos) << l;
    }
    EXPECT_EQ(onAir(), "onair");
}

TEST_F(DjManager, WithoutDjdebugOnlyTheGrantIsLogged) {
    add("a", "pa", 1);
    // Capturing starts after the account is made, since adding a DJ logs an I: line even without
    // djdebug and the comparison below is with the whole log.
    testSupport::logCapture log;
    ask("nobody", "x");
    EXPECT_EQ(ask("a", "pa"), kGranted);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"I:[DJMGR] No DJ currently active. Run permission granted for a"});
}

TEST_F(DjManager, TakeOverWaitsForDoneAndForTheOpenGate) {
    // The take-over is also checked on gDjStreamBuffer, so this test needs the input rings and
    // deletes them itself; the fixture does not make them.
    createInputRings();
    add("a", "pa", 1);
    add("b", "pb", 2);
    testSupport::logCapture log;
    debugOn();

    uint8_t archive = 0;
    ASSERT_EQ(m.requestRunPermission("a", "pa", "10.0.0.1", 1111, archive), kGranted);
    EXPECT_EQ(m.requestContinuePermission("a", "pa", "mpeg"), kGranted);
    DJInfo d;
    std::string type, address;
    unsigned port = 0;
    ASSERT_TRUE(m.getActiveDJ(d, type, address, port));
    EXPECT_EQ(d.m_login, "a");
    EXPECT_EQ(type, "mpeg");
    EXPECT_EQ(address, "10.0.0.1");
    EXPECT_EQ(port, 1111u);

    // A's unplayed bytes are in the ring when B takes over.
    gDjStreamBuffer->write("tail-of-a", 9);

    EXPECT_EQ(ask("b", "pb"), kNotYet); // marks A to stop
    EXPECT_EQ(ask("b", "pb"), kNotYet); // still A on air
    EXPECT_EQ(m.requestContinuePermission("a", "pa", "mpeg"), kNotYet);
    // Closing the gate before djDone separates the two conditions: B is first held back by A,
    // then, with nobody on air, by the gate alone.
    m.disallowTransition(); // the decode thread drains A
    m.djDone("a");
    EXPECT_FALSE(m.isDJActive());
    EXPECT_EQ(ask("b", "pb"), kNotYet);
    m.allowTransition();
    EXPECT_EQ(ask("b", "pb"), kGranted);
    // The 9 bytes A left must be gone once B is granted, or B's decoder would start with the end
    // of A's stream.
    EXPECT_EQ(gDjStreamBuffer->lockedFill(), 0u);
    ASSERT_TRUE(m.getActiveDJ(d, type, address, port));
    EXPECT_EQ(d.m_login, "b");
    EXPECT_EQ(type, ""); // until B's protocol has read its headers
    EXPECT_EQ(m.requestContinuePermission("b", "pb", "aacp"), kGranted); // the stop request went with A
    // A late request from A is answered as a stop and logged as an error, and does not disturb B.
    EXPECT_EQ(m.requestContinuePermission("a", "pa", "mpeg"), kNotYet);
    deleteInputRings();

    const auto &lines = log.lines();
    // Whole lines are matched, but their order and any other lines in between are left open.
    auto has = [&](const std::string &l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    EXPECT_TRUE(has("D:[DJMGR] DJ b has permission to run, but we must stop DJ a first."));
    EXPECT_TRUE(has("D:[DJMGR] DJ a is being told to stop."));
    EXPECT_TRUE(has("I:[DJMGR] DJ a is done."));
    EXPECT_TRUE(has("D:[DJMGR] No DJ currently active, but transitioning not yet allowed for b"));
    EXPECT_TRUE(has("I:[DJMGR] No DJ currently active. Run permission granted for b"));
    EXPECT_TRUE(has("E:[DJMGR] DJ a requested continue permission, but DJ b is the one registered as active."));
}

TEST_F(DjManager, TheSameLoginAgainStopsTheOldConnectionWhateverThePriority) {
    add("a", "pa", 7);
    ASSERT_EQ(ask("a", "pa"), kGranted);
    // For another login, 7 against 7 would be kDenied. The same login gets kNotYet instead and
    // marks the old connection to stop, so a DJ who reconnects can take over from a stale
    // connection.
    EXPECT_EQ(ask("a", "pa"), kNotYet);
    EXPECT_EQ(m.requestContinuePermission("a", "pa", "mpeg"), kNotYet);
    m.djDone("a");
    EXPECT_EQ(ask("a", "pa"), kGranted);
    EXPECT_EQ(m.requestContinuePermission("a", "pa", "mpeg"), kGranted);
}

// The decode thread drops a DJ whose stream gives no audio: it is off air at once, its
// connection is told to stop, and whoever logs in next (of any priority, the same login
// too) waits for that connection to be done. Dropping anyone else changes nothing.
TEST_F(DjManager, ADroppedDjIsOffAirAtOnceAndTheNextWaitsForItsConnection) {
    add("a", "pa", 5);
    add("low", "pl", 1);
    ASSERT_EQ(ask("a", "pa"), kGranted);
    ASSERT_EQ(m.requestContinuePermission("a", "pa", "mpeg"), kGranted);

    m.dropActiveDJ("low"); // not on air
    m.dropActiveDJ("");
    EXPECT_EQ(onAir(), "a");
    EXPECT_EQ(m.requestContinuePermission("a", "pa", "mpeg"), kGranted);

    // This gives a state of its own: nobody is on air, yet the place is not free until
    // djDone("a"). Code that only looks at isDJActive cannot tell it from an idle manager.
    m.dropActiveDJ("a");
    EXPECT_EQ(onAir(), "");
    EXPECT_FALSE(m.isDJActive());
    EXPECT_EQ(m.requestContinuePermission("a", "pa", "mpeg"), kNotYet);
    EXPECT_EQ(ask("low", "pl"), kNotYet) << "a lower priority is no reason to refuse while a leaves";
    EXPECT_EQ(ask("a", "pa"), kNotYet);
    m.djDone("a");
    // Waiting reserves nothing. "a" asked last and has the higher priority, but the first to ask
    // after djDone gets the air.
    EXPECT_EQ(ask("low", "pl"), kGranted);
    EXPECT_EQ(onAir(), "low");
    EXPECT_EQ(m.requestContinuePermission("low", "pl", "mpeg"), kGranted) << "the drop went with a";
}

TEST_F(DjManager, InconsistentCallsAreLoggedAndChangeNothing) {
    add("a", "pa", 1);
    {
        testSupport::logCapture log;
        EXPECT_EQ(m.requestContinuePermission("a", "pa", "mpeg"), kNotYet);
        m.djDone("a");
        EXPECT_EQ(log.lines(), (std::vector<std::string>{
                                   "E:[DJMGR] DJ a requested continue permission, but no DJ is registered as active.",
                                   "E:[DJMGR] DJ a said it was done, but no DJ is registered as active."}));
    }
    ASSERT_EQ(ask("a", "pa"), kGranted);
    testSupport::logCapture log;
    // A djDone with the wrong login must not free the place, or a late connection could take the
    // DJ on air off it.
    m.djDone("z");
    EXPECT_TRUE(log.has("E:[DJMGR] DJ z said it was done, but DJ a is the one registered as active."));
    EXPECT_EQ(onAir(), "a");
}

TEST_F(DjManager, GetActiveDjBeforeAnyGrantGivesFalseAndEmptyValues) {
    DJInfo d;
    d.m_login = "junk";
    std::string type = "x", address = "y";
    unsigned port = 9;
    EXPECT_FALSE(m.getActiveDJ(d, type, address, port));
    EXPECT_EQ(type, "");
    EXPECT_EQ(address, "");
    EXPECT_EQ(port, 0u);
    // The login is overwritten too, with "dj" and not with an empty text. Callers must go by the
    // return value to learn that nobody is on air.
    EXPECT_EQ(d.m_login, "dj");
}

// Removing the DJ on air ends it at its next continue request; the same operation after
// its djDone must leave no stop request behind for the next DJ.
TEST_F(DjManager, DeleteDisableAndBanOfTheDjOnAir) {
    // The operations capture nothing, so they convert to plain function pointers and can be
    // applied to either manager below.
    struct op {
        const char *name;
        void (*apply)(djManager &);
    };
    const std::vector<op> ops = {
        {"delete", [](djManager &m) { m.deleteDJ("a"); }},
        {"disable", [](djManager &m) { m.disableDJ("a"); }},
        {"ban", [](djManager &m) { m.banDJLocked("a", 60); }},
        {"ban active", [](djManager &m) { m.banActiveDJ(60); }},
    };
    for (const auto &o : ops) {
        SCOPED_TRACE(o.name);
        {
            // Each operation gets managers of its own, because a delete or a ban would spoil the
            // account for the next round.
            djManager fresh;
            fresh.addDJ("a", "pa", 1);
            fresh.enableDJ("a", false);
            uint8_t ar = 0;
            ASSERT_EQ(fresh.requestRunPermission("a", "pa", "", 0, ar), kGranted);
            o.apply(fresh);
            EXPECT_EQ(fresh.requestContinuePermission("a", "pa", "mpeg"), kNotYet);
            fresh.djDone("a"); // the on-air copy carries the login, even after a delete
            EXPECT_FALSE(fresh.isDJActive());
        }
        if (std::string(o.name) == "ban active") continue; // needs a DJ on air
        djManager after;
        after.addDJ("a", "pa", 1);
        after.enableDJ("a", false);
        after.addDJ("b", "pb", 1);
        after.enableDJ("b", false);
        uint8_t ar = 0;
        ASSERT_EQ(after.requestRunPermission("a", "pa", "", 0, ar), kGranted);
        after.djDone("a");
        // Here "a" has already left, so the operation may change the account but must not set a
        // stop mark. A mark left behind would make B's first continue request answer kNotYet.
        o.apply(after);
        ASSERT_EQ(after.requestRunPermission("b", "pb", "", 0, ar), kGranted);
        EXPECT_EQ(after.requestContinuePermission("b", "pb", "mpeg"), kGranted);
    }
}

TEST_F(DjManager, BansHoldUntilTheirTimeAndUnbanLiftsThem) {
    add("a", "pa", 1);
    add("b", "pb", 1);
    // The longest ban an i32 allows: now + seconds must not wrap into the past.
    m.banDJLocked("a", INT_MAX);
    EXPECT_EQ(ask("a", "pa"), kDenied);
    // At a clock of 1700000000 the ban ends at 3847483647. In 32 bits that sum would wrap to
    // -447483649, a time long past, and the ban would have no effect.
    EXPECT_GT(m.getDJInfo("a").m_banTime, static_cast<int64_t>(INT_MAX));
    m.unbanDJ("a");
    EXPECT_EQ(m.getDJInfo("a").m_banTime, 0);
    EXPECT_EQ(ask("a", "pa"), kGranted);
    m.djDone("a");

    // A ban that has passed shows as 0 in the list, is kept in the table until the next
    // run request clears it.
    DJInfo b = m.getDJInfo("b");
    // getDJInfo's result is changed and written back with setDJInfo, which gives a ban that has
    // already ended without waiting for one.
    b.m_banTime = static_cast<int64_t>(::time(nullptr)) - 5;
    m.setDJInfo("b", b);
    const auto list = m.listDJs();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].m_login, "b");
    EXPECT_EQ(list[1].m_banTime, 0);
    EXPECT_NE(m.getDJInfo("b").m_banTime, 0);
    EXPECT_EQ(ask("b", "pb"), kGranted);
    EXPECT_EQ(m.getDJInfo("b").m_banTime, 0);
    m.djDone("b");

    // A ban of 0 seconds: refused within its second, cleared once it has passed.
    m.banDJLocked("b", 0);
    // Ban times are whole seconds and the last one is included: a ban of 0 seconds set at second
    // 100 still refuses during 100 and lets the DJ in from 101.
    const time_t banned = ::time(nullptr);
    if (::time(nullptr) == banned) {
        EXPECT_EQ(ask("b", "pb"), kDenied);
    }
    while (::time(nullptr) <= banned) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ask("b", "pb"), kGranted);
}

TEST_F(DjManager, BanLinesAndBanningSomeoneUnknown) {
    add("a", "pa", 1);
    testSupport::logCapture log;
    m.banActiveDJ(10);
    // The announcement is logged before the account is looked up, hence two lines for a login that
    // does not exist. Unlike unbanDJ, this does not throw.
    m.banDJLocked("ghost", 10);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "W:[DJMGR] No active DJ available to ban.",
                               "I:[DJMGR] Banning DJ ghost",
                               "W:[DJMGR] DJ ghost cannot be banned because (s)he's not in the system anymore."}));
}

TEST_F(DjManager, AccountOperationsThrowTheirTextsForMissingOrDuplicateLogins) {
    m.addDJ("a", "pa", 1);
    struct failing {
        void (*call)(djManager &);
        const char *text;
    };
    // All cases share one manager holding only "a", so the calls for "z" fail on a missing login
    // and the first one on a duplicate.
    const std::vector<failing> cases = {
        {[](djManager &m) { m.addDJ("a", "x", 1); }, "DJ a already exists"},
        {[](djManager &m) { m.modifyDJ("z", "x", 1); }, "DJ z could not be found"},
        {[](djManager &m) { m.deleteDJ("z"); }, "deleteDJ z does not exist."},
        {[](djManager &m) { m.unbanDJ("z"); }, "DJ z was not found"},
        {[](djManager &m) { m.setDJInfo("z", DJInfo()); }, "setDJInfo z does not exist."},
        {[](djManager &m) { (void)m.getDJInfo("z"); }, "getDJInfo z does not exist."},
    };
    for (const auto &c : cases) {
        try {
            c.call(m);
            ADD_FAILURE() << "no exception for " << c.text;
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    testSupport::logCapture log;
    // Enabling and disabling an unknown login log an error instead of throwing, and enableDJ also
    // returns false.
    EXPECT_FALSE(m.enableDJ("z", true));
    m.disableDJ("z");
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "E:[DJMGR] Enable request for DJ z failed because the DJ is not registered with the system.",
                  "E:[DJMGR] Disable request for DJ z failed because the DJ is not registered with the system."}));
    // The refused addDJ carried the password "x"; the first one must still be in place.
    EXPECT_EQ(m.getDJInfo("a").m_password, "pa");
}

TEST_F(DjManager, AddModifyAndEnableLinesWithoutPasswords) {
    testSupport::logCapture log;
    debugOn();
    m.addDJ("a", "secret-1", 3);
    m.modifyDJ("a", "secret-2", 4);
    m.enableDJ("a", true);
    m.disableDJ("a");
    m.unbanDJ("a");
    m.deleteDJ("a");
    EXPECT_FALSE(m.djExists("a"));
    // Comparing the complete log also proves that neither password appears in it. Lifting a ban
    // that was never set is logged like a real one.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"I:[DJMGR] Adding DJ a(3)", "I:[DJMGR] Modifying DJ a(4)",
                                                     "D:[DJMGR] DJ a enabled. Archive flag is true",
                                                     "D:[DJMGR] DJ a disabled", "I:[DJMGR] Unbanning a",
                                                     "I:[DJMGR] Deleting DJ a"}));
}

TEST_F(DjManager, ModifyingTheDjOnAirLeavesItsPriorityAgainstNewcomersAlone) {
    add("a", "pa", 1);
    add("b", "pb", 2);
    ASSERT_EQ(ask("a", "pa"), kGranted);
    m.modifyDJ("a", "pa2", 5);
    // The DJ on air is a copy taken at the grant. Against its priority 1, B's 2 wins and has to
    // wait; against the new 5 the answer would have been kDenied.
    EXPECT_EQ(ask("b", "pb"), kNotYet); // still against priority 1
    m.djDone("a");
    EXPECT_EQ(ask("b", "pb"), kGranted);
    EXPECT_EQ(ask("a", "pa2"), kNotYet); // now 5 against 2
}

TEST_F(DjManager, ArchiveFlagComesWithEveryAnswerForAKnownDj) {
    add("a", "pa", 1, true);
    uint8_t archive = 0;
    // The flag is filled in even when the password is wrong, so callers must not read it as a sign
    // of success.
    EXPECT_EQ(m.requestRunPermission("a", "wrong", "", 0, archive), kDenied);
    EXPECT_EQ(archive, 1);
    m.enableDJ("a", false); // the value in force at the request decides
    EXPECT_EQ(m.requestRunPermission("a", "pa", "", 0, archive), kGranted);
    EXPECT_EQ(archive, 0);
}

TEST_F(DjManager, SetDjTableReplacesTheTableAndDumpsItUnderDjdebug) {
    djManager::djTable t;
    // "b" goes in before "a", while the dump expects "a" first: the table is listed by login, not
    // by insertion.
    t["b"] = DJInfo(2, "b", "hidden-b");
    t["a"] = DJInfo(1, "a", "hidden-a");
    // This ban time does not fit in 32 bits, so a dump that narrowed it would print another
    // number.
    t["a"].m_banTime = 1234567890123LL;
    t["a"].m_enabled = true;
    {
        testSupport::logCapture log;
        m.setDJTable(t); // no debug: no dump
        EXPECT_TRUE(log.lines().empty());
    }
    testSupport::logCapture log;
    debugOn();
    m.setDJTable(t);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"D:[DJMGR] DJ Information",
                                                     "D:[DJMGR] a - L:a R:1 B:1234567890123 E:1 C:0",
                                                     "D:[DJMGR] b - L:b R:2 B:0 E:0 C:0"}));
    EXPECT_EQ(m.getDJTable().size(), 2u);
    EXPECT_TRUE(m.djExists("b"));
}

TEST_F(DjManager, TheOutputsLearnTheDjOnAirThroughTheAdapter) {
    sourceAnswers q;
    DJInfo d;
    d.m_login = "untouched";
    std::string type, address;
    unsigned port = 0;
    EXPECT_FALSE(q.getActiveDJ(d, type, address, port)); // no manager
    gDjManager = &m;
    EXPECT_FALSE(q.getActiveDJ(d, type, address, port));
    // Through the adapter a false answer leaves the caller's DJInfo alone, whereas the manager's
    // own getActiveDJ overwrites it.
    EXPECT_EQ(d.m_login, "untouched");
    add("a", "pa", 1);
    ask("a", "pa");
    m.requestContinuePermission("a", "pa", "mpeg");
    EXPECT_TRUE(q.getActiveDJ(d, type, address, port));
    EXPECT_EQ(d.m_login, "a");
    EXPECT_EQ(type, "mpeg");
    EXPECT_EQ(port, 4321u);
    // The global points at this fixture's member, which is destroyed with the test, so it has to
    // be cleared here.
    gDjManager = nullptr;
}

// Two DJ connections, the decode thread's gate and an operator banning, all at once:
// never two DJs on air, and every grant is to a DJ that is not on air.
TEST_F(DjManager, FourThreadsNeverPutTwoDjsOnAir) {
    add("a", "pa", 1);
    add("b", "pb", 2);
    std::atomic<bool> stop{false};
    std::atomic<int> onAirCount{0};
    std::atomic<int> grants{0};
    std::atomic<bool> broken{false};
    // A refused thread simply asks again. "b" can push "a" out, but "a" must wait until "b" leaves
    // or is stopped.
    auto dj = [&](const std::string &login, const std::string &pw) {
        while (!stop) {
            uint8_t ar = 0;
            if (m.requestRunPermission(login, pw, "", 0, ar) != kGranted) continue;
            // The counter goes up after the grant and down before djDone, so it only covers time
            // that is surely on air. Were it lowered after djDone, the other DJ could be granted
            // in between and raise it to 2 without any overlap.
            if (++onAirCount != 1) broken = true;
            ++grants;
            // After at most 50 continued grants the DJ leaves by itself, so both threads get turns
            // even when nobody tells them to stop.
            for (int i = 0; i < 50 && m.requestContinuePermission(login, pw, "mpeg") == kGranted; ++i) {
            }
            --onAirCount;
            m.djDone(login);
        }
    };
    std::thread t1(dj, "a", "pa"), t2(dj, "b", "pb");
    std::thread gate([&] {
        while (!stop) {
            m.disallowTransition();
            m.allowTransition();
        }
    });
    std::thread op([&] {
        for (int i = 0; !stop; ++i) {
            // A ban of 0 seconds stops the DJ on air but runs out within about a second. The unban
            // on every 16th round lifts it sooner, so that the 200 grants are reached quickly.
            m.banActiveDJ(0);
            if (i % 16 == 0) {
                m.unbanDJ("a");
                m.unbanDJ("b");
            }
        }
    });
    while (grants < 200) std::this_thread::yield();
    stop = true;
    t1.join();
    t2.join();
    gate.join();
    op.join();
    // The threads only write to atomics, and the verdict is read here, after all four have been
    // joined.
    EXPECT_FALSE(broken);
}

} // namespace
