// The replay-gain work list and the head start: which file comes next, when the head
// start is given for several run-ahead settings, removal with deletion, and waiting
// (bounded by the head-start limit).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sources/playlist/playlist_fixtures.h"
#include "sources/playlist/playlist_manager.h"
#include "sources/source_answers.h"
#include "support/log_capture.h"
#include "support/temp_files.h"

namespace {

using testSupport::TempDir;
using testSupport::writeFile;

// Each test drives a real playlistManager over one-byte files, since only the names handed out
// matter here and no audio is decoded. Registering a playlist with its calculate flag adds its
// files as work, and getNextReplayGainFile both hands out the next file and decides whether the
// head start is now given. Waiting threads reach the manager directly or through askSources(),
// which goes by the global gPlaylistManager. That pointer, the options, the stop flag and the
// limit outlive a test, so whatever a test changes must be put back before its local manager goes
// away.
class GainWork : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *f : {"f1.wav", "f2.wav", "f3.wav", "f4.wav", "f5.wav"}) writeFile(dir / f, "x");
        writeFile(dir / "five.lst", "f1.wav\nf2.wav\nf3.wav\nf4.wav\nf5.wav\n");
        writeFile(dir / "two.lst", "f4.wav\nf5.wav\n");
    }
    void TearDown() override { gConfig.resetOptions(); }
    std::string name(const songEntry &e) { return e.m_path.empty() ? "-" : e.m_path.substr(e.m_path.rfind('/') + 1); }
    TempDir dir;
};

// The head start comes with the request that follows the run-ahead count. With "2", the requests
// for f1 and f2 leave it off and the one for f3 gives it; with "0" the first request does. With
// "100" the five files run out first, and the request that finds nothing gives it.
TEST_F(GainWork, HeadStartByRunAhead) {
    struct {
        const char *runAhead;
        // After each call: the file handed out and whether the head start was given.
        std::vector<std::pair<std::string, bool>> calls;
    } cases[] = {
        {"2", {{"f1.wav", false}, {"f2.wav", false}, {"f3.wav", true}, {"f4.wav", true}, {"f5.wav", true}, {"-", true}}},
        {"0", {{"f1.wav", true}}},
        {"100", {{"f1.wav", false}, {"f2.wav", false}, {"f3.wav", false}, {"f4.wav", false}, {"f5.wav", false}, {"-", true}}},
    };
    for (const auto &c : cases) {
        playlistTest::setOptions({{"replaygainrunahead", c.runAhead}});
        // A new manager for each case, because a head start once given stays given and would hide
        // the next case's false values.
        playlistManager m;
        m.registerPlaylist("five", dir / "five.lst", true);
        testSupport::logCapture log;
        for (const auto &call : c.calls) {
            EXPECT_EQ(name(m.getNextReplayGainFile()), call.first) << c.runAhead;
            EXPECT_EQ(m.headStartGiven(), call.second) << c.runAhead << " " << call.first;
        }
        // Only the cases that ask until the list is empty see the playlist leave the work list;
        // the "0" case stops after f1 with four files still waiting.
        if (c.calls.back().first == "-") {
            EXPECT_TRUE(log.has("I:[PLAYLISTMGR] Deactivating playlist for replay gain five"));
        }
    }
}

TEST_F(GainWork, NewestPlaylistFirstAndDeletionRemovesItsWork) {
    playlistManager m;
    m.registerPlaylist("five", dir / "five.lst", true);
    EXPECT_EQ(name(m.getNextReplayGainFile()), "f1.wav");
    m.registerPlaylist("two", dir / "two.lst", true);
    EXPECT_EQ(name(m.getNextReplayGainFile()), "f4.wav");
    EXPECT_EQ(name(m.getNextReplayGainFile()), "f5.wav");
    // The older playlist goes on where it was interrupted, at f2, instead of starting again at f1.
    EXPECT_EQ(name(m.getNextReplayGainFile()), "f2.wav");

    testSupport::logCapture log;
    // "five" still has work here and is deactivated, while "two" was used up by f4 and f5, so its
    // deletion only logs that there was nothing to remove.
    m.deletePlaylist("five", false);
    m.deletePlaylist("two", false);
    EXPECT_TRUE(log.has("I:[PLAYLISTMGR] Deactivating playlist for replay gain five"));
    EXPECT_TRUE(log.has("I:[PLAYLISTMGR] Could not deactivate playlist for replay gain with name two. It was not found."));
    EXPECT_EQ(name(m.getNextReplayGainFile()), "-");
}

TEST_F(GainWork, CalculationOffAddsNoWorkFromStartUp) {
    playlistTest::setOptions({{"calculatereplaygain", "0"}});
    playlistManager m;
    m.init(dir / "five.lst", dir / "drop", dir.path());
    m.addPlaylist("api", {"f1.wav"}, true); // an API registration with its flag still adds work
    EXPECT_EQ(name(m.getNextReplayGainFile()), "f1.wav");
    // This empty answer is the real proof: the main list also begins with f1.wav, so had start-up
    // added its work, f2.wav would follow.
    EXPECT_EQ(name(m.getNextReplayGainFile()), "-");

    playlistTest::setOptions({{"calculatereplaygain", "1"}});
    playlistManager on;
    on.init(dir / "five.lst", "", "");
    EXPECT_EQ(name(on.getNextReplayGainFile()), "f1.wav");

    // A missing main playlist is logged; the run goes on without its work.
    testSupport::logCapture log;
    playlistManager missing;
    EXPECT_NO_THROW(missing.init(dir / "gone.lst", "", ""));
    EXPECT_TRUE(log.has("E:[PLAYLISTMGR] no playlist file found " + dir / "gone.lst"));
    EXPECT_TRUE(log.has("E:[PLAYLISTMGR] Could not activate playlist `gone' because no playlist file found " +
                        dir / "gone.lst"));
    EXPECT_EQ(name(missing.getNextReplayGainFile()), "-");
}

TEST_F(GainWork, WaitersWakeAtTheHeadStartOrTheStopFlag) {
    playlistManager m;
    installSourceAnswers();
    // Set before the threads start, because the broadcaster's question finds the manager through
    // this pointer.
    gPlaylistManager = &m;
    std::atomic<int> done{0};
    std::thread decode([&] { m.waitHeadStart(); ++done; });
    std::thread broadcaster([&] { askSources().waitHeadStart(); ++done; });
    // Gives both threads time to reach the wait, so that a wait which returns at once shows up as
    // a count above 0.
    usleep(50000);
    EXPECT_EQ(done.load(), 0);
    m.getNextReplayGainFile(); // no work at all: the head start at once
    decode.join();
    broadcaster.join();
    EXPECT_EQ(done.load(), 2);
    m.waitHeadStart(); // stays given

    // A fresh manager whose head start is never given, so the stop flag is what can release this
    // waiter.
    playlistManager stopping;
    gPlaylistManager = &stopping;
    std::thread waiter([&] { askSources().waitHeadStart(); ++done; });
    setStopFlag(true);
    // Join before the flag is cleared, or the waiter could miss it and go on waiting.
    waiter.join();
    setStopFlag(false);
    EXPECT_FALSE(stopping.headStartGiven());
    gPlaylistManager = nullptr;
    askSources().waitHeadStart(); // no manager: nothing to wait for
    installSourceQuestions(nullptr);
}

// Whatever the calculator does, the waiters go on after the limit, and the head start
// is given then for everyone after them.
TEST_F(GainWork, HeadStartIsGivenAfterTheLimit) {
    playlistManager m;
    installSourceAnswers();
    gPlaylistManager = &m;
    gHeadStartLimitMs = 300;
    testSupport::logCapture log;
    const auto t0 = std::chrono::steady_clock::now();
    // The -1 start value fails the lower bound below if a thread never stores its time.
    std::atomic<int64_t> decodeMs{-1}, broadcasterMs{-1};
    auto since = [t0] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    };
    std::thread decode([&] { m.waitHeadStart(); decodeMs = since(); });
    std::thread broadcaster([&] { askSources().waitHeadStart(); broadcasterMs = since(); });
    decode.join();
    broadcaster.join();
    gHeadStartLimitMs = 5000;
    for (int64_t ms : {decodeMs.load(), broadcasterMs.load()}) {
        // The clock starts before the threads do, so neither can measure much less than 300 ms; 10
        // ms are left as slack. The upper bound is wide for busy machines but still under the 5000
        // ms limit used otherwise.
        EXPECT_GE(ms, 290);
        EXPECT_LT(ms, 3000);
    }
    // No file was ever requested from this manager, so the head start can only come from the
    // waiters running into the limit.
    EXPECT_TRUE(m.headStartGiven());
    EXPECT_TRUE(log.waitForPrefix("I:[PLAYLISTMGR] Head start given after 300 ms", 1, 3000)); // logged asynchronously
    gPlaylistManager = nullptr;
    installSourceQuestions(nullptr);
}

} // namespace
