// Calendar events switching the run's real relay, DJ manager and playlist manager
// through the run's adapter, judged slice by slice against a settable clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calendar_support.h"
#include "config/config.h"
#include "control/calendar/calendar_manager.h"
#include "control/calendar/calendar_run_components.h"
#include "foundation/threading.h"
#include "sources/dj/dj_manager.h"
#include "sources/playlist/playlist_manager.h"
#include "sources/relay/source_relay.h"
#include "support/log_capture.h"
#include "support/temp_files.h"

namespace {

using calendarTest::gFakeNow;
using calendarTest::utc;

// The run's managers and the adapter installed, as the service has them, with the
// calendar's clock and TZ of the test.
class CalendarRunComponents : public ::testing::Test {
protected:
    void SetUp() override {
        gConfig.resetOptions();
        setenv("TZ", "UTC0", 1);
        tzset();
        setCalendarClock(&calendarTest::fakeClock);
        gFakeNow = utc("2024-05-06 07:00");
        testSupport::writeFile(dir / "a.wav", "x");
        testSupport::writeFile(dir / "main.lst", "a.wav\n");
        testSupport::writeFile(dir / "news.lst", "a.wav\n");
        gPlaylistManager = new playlistManager;
        gPlaylistManager->init(dir / "main.lst", dir / "drop", dir / "archive");
        gPlaylistManager->registerPlaylists({{"news", dir / "news.lst"}});
        gDjManager = new djManager;
        gDjManager->addDJ("alice", "pw", 1);
        setCalendarComponents(&adapter);
    }
    void TearDown() override {
        setCalendarComponents(nullptr);
        setCalendarClock(nullptr);
        delete gDjManager;
        gDjManager = nullptr;
        delete gPlaylistManager;
        gPlaylistManager = nullptr;
        unsetenv("TZ");
        tzset();
    }
    static DJInfo account(const std::string &login) {
        for (const DJInfo &d : gDjManager->listDJs())
            if (d.m_login == login) return d;
        return DJInfo();
    }
    void slice(const char *instant) {
        gFakeNow = utc(instant);
        m.timeSlice();
    }
    testSupport::TempDir dir;
    calendarRunComponents adapter;
    calendarManager m;
};

TEST_F(CalendarRunComponents, DjEventsEnableAndDisableTheAccount) {
    testSupport::logCapture log;
    {
        stackLock sl(m);
        m.addDjEvent("", "", "08:00:00", "01:00:00", "", "", "1", "", "alice");
        m.addDjEvent("", "", "08:00:00", "01:00:00", "", "", "", "", "nobody");
    }
    EXPECT_FALSE(account("alice").m_enabled);
    slice("2024-05-06 08:00");
    EXPECT_TRUE(account("alice").m_enabled);
    EXPECT_TRUE(account("alice").m_archive);
    // The DJ manager refused the unknown name: that event is gone, never active.
    EXPECT_TRUE(log.has("E:[DJMGR] Enable request for DJ nobody failed because the DJ is not registered with the "
                        "system."));
    {
        stackLock sl(m);
        ASSERT_EQ(m.events().size(), 1u);
    }
    slice("2024-05-06 09:00:01");
    EXPECT_FALSE(account("alice").m_enabled);
    stackLock sl(m);
    EXPECT_TRUE(m.events().empty());
}

TEST_F(CalendarRunComponents, PlaylistEventsQueueAndEndTheirPlaylist) {
    int id = 0;
    {
        stackLock sl(m);
        id = m.addPlaylistEvent("", "", "08:00:00", "00:30:00", "", "", "1", "0", "7", "news");
        m.addPlaylistEvent("", "", "08:00:00", "00:30:00", "", "", "", "", "", "unregistered");
    }
    const std::string mainOnly = gPlaylistManager->queueDescription();
    slice("2024-05-06 08:00");
    // Queued with its calendar id, its options and the end the duration gives.
    EXPECT_EQ(gPlaylistManager->queueDescription(),
              " name:news priority:7 loop:1 shuffle:0 id:" + std::to_string(id) + " stop:" +
                  std::to_string(static_cast<long long>(utc("2024-05-06 08:30"))) + "\n" + mainOnly);
    {
        stackLock sl(m);
        EXPECT_EQ(m.events().size(), 1u); // the unregistered playlist's event went
    }
    // Removing the event takes its playlist out of the queue.
    m.removeEventLocked(id);
    EXPECT_EQ(gPlaylistManager->queueDescription(), mainOnly);
}

TEST_F(CalendarRunComponents, RelayEventsReachTheRelayWithTheirUrlAndPriority) {
    sourceRelay::setTimingsForTesting(200, 100);
    gSourceRelay.start();
    testSupport::logCapture log;
    int id = 0;
    {
        stackLock sl(m);
        // Port 1 on loopback: nothing listens, the relay only retries.
        id = m.addRelayEvent("", "", "08:00:00", "01:00:00", "", "", "http://127.0.0.1:1/live", "4");
    }
    slice("2024-05-06 08:00");
    slice("2024-05-06 09:00:01"); // switched off: the relay had it
    const std::string notThere = "W:[SOURCERELAY] Could not disable relay event http://127.0.0.1:1/live (4)";
    {
        stackLock sl(m);
        id = m.addRelayEvent("", "", "10:00:00", "", "", "", "http://127.0.0.1:1/live", "4");
    }
    // Aborting an event that never ran still asks the relay, which has no such source.
    m.abortEvent(id);
    EXPECT_TRUE(log.waitFor(notThere, 2000));
    // Lines keep their order: the switch-off at the end of the first found its source.
    EXPECT_EQ(log.countPrefix(notThere), 1u);
    gSourceRelay.stop();
    sourceRelay::setTimingsForTesting(15000, 1000);
}

} // namespace
