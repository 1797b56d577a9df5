// Entry selection: look-ahead and refills, playlists that run out or expire, the
// shuffle, remote applications (their output, failures, limits and the clean state
// they start in), and the lock order between a selection and the calendar.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sources/playlist/playlist_fixtures.h"
#include "sources/playlist/playlist_manager.h"
#include "support/log_capture.h"
#include "support/temp_files.h"

namespace {

using playlistTest::paths;
using testSupport::TempDir;
using testSupport::writeFile;

using strings = std::vector<std::string>;

class Selection : public ::testing::Test {
protected:
    void SetUp() override {
        playlistTest::setOptions({{"shuffle", "0"}});
        for (const char *f : {"a.wav", "b.wav", "c.wav", "m1.wav", "m2.wav"}) writeFile(dir / f, "x");
        writeFile(dir / "main.lst", "m1.wav\nm2.wav\n");
    }
    void TearDown() override {
        gConfig.resetOptions();
        setPlaylistClockSource(nullptr);
        setPlaylistRandomSource(nullptr);
        gRemoteAppLimits = remoteAppLimits();
    }
    // A playlist file named name holding the lines; registered under name.
    void playlist(const std::string &name, const std::string &lines) {
        writeFile(dir / (name + ".lst"), lines);
        m.registerPlaylist(name, dir / (name + ".lst"), false);
    }
    std::string p(const std::string &f) { return dir / f; }
    // One selection as "current | look-ahead... | next".
    std::string select() {
        songEntrySet s = m.getNextEntry();
        std::string t = s.m_current.m_path + " |";
        for (const auto &e : s.m_lookAhead) t += " " + e.m_path;
        return t + " | " + s.m_next.m_path;
    }
    std::string rel(std::string s) {
        for (size_t at; (at = s.find(dir.path() + "/")) != std::string::npos;) s.erase(at, dir.path().size() + 1);
        return s;
    }
    TempDir dir;
    playlistManager m;
};

TEST_F(Selection, LoopingOneEntryPlaylist) {
    writeFile(dir / "one.lst", "a.wav\n");
    m.init(dir / "one.lst", "", "");
    EXPECT_EQ(rel(select()), "a.wav | a.wav a.wav | ");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rel(select()), "a.wav | a.wav a.wav a.wav | a.wav");
}

TEST_F(Selection, NonLoopingPlaylistEndsAndTheNextOneGivesInTheSameCall) {
    m.init(dir / "main.lst", "", "");
    playlist("ab", "a.wav\nb.wav\n");
    std::vector<int> ended;
    m.setEndedReporter([&](int id) { ended.push_back(id); });
    ASSERT_TRUE(m.activatePlaylist(4, "ab", false, 5, false, 0, 0));
    EXPECT_EQ(rel(select()), "a.wav | b.wav | ");
    EXPECT_EQ(rel(select()), "b.wav | | ");
    EXPECT_TRUE(ended.empty());
    testSupport::logCapture log;
    EXPECT_EQ(rel(select()), "m1.wav | m2.wav m1.wav m2.wav | m2.wav");
    EXPECT_EQ(ended, std::vector<int>{4});
    EXPECT_TRUE(log.has("I:[PLAYLISTMGR] Deactivating playlist=ab id=4"));
}

TEST_F(Selection, EndTimeIsInclusive) {
    playlistTest::fakeNow() = 110;
    setPlaylistClockSource(&playlistTest::fakeClock);
    m.init(dir / "main.lst", "", "");
    playlist("cal", "a.wav\n");
    std::vector<int> ended;
    m.setEndedReporter([&](int id) { ended.push_back(id); });
    ASSERT_TRUE(m.activatePlaylist(9, "cal", true, 5, false, 10, 100));
    EXPECT_EQ(m.getNextEntry().m_current.m_path, p("a.wav"));
    playlistTest::fakeNow() = 111;
    EXPECT_EQ(m.getNextEntry().m_current.m_path, p("m1.wav"));
    EXPECT_EQ(ended, std::vector<int>{9});
}

TEST_F(Selection, EmptyQueueGivesAnEmptySelection) {
    m.init(dir / "missing.lst", "", ""); // the main playlist cannot be activated
    songEntrySet s = m.getNextEntry();
    EXPECT_TRUE(s.m_current.m_path.empty());
    EXPECT_TRUE(s.m_lookAhead.empty());
    std::string name, path, current, next;
    m.getStatus(name, path, current, next);
    EXPECT_EQ(name + current, "");
}

TEST(ActivePlaylist, ShuffleWithRandZero) {
    playlistTest::useRandomSequence({0});
    activePlaylist p("x", 0, false, true, 3, 0, {songEntry("A"), songEntry("B"), songEntry("C")});
    EXPECT_EQ(paths(p.m_playOrder), (strings{"C", "A", "B"}));
    p.refill();
    EXPECT_EQ(paths(p.m_playOrder), (strings{"C", "A", "B", "C", "A", "B"}));
    setPlaylistRandomSource(nullptr);
    EXPECT_EQ(p.debugInfo(), " name:x priority:0 loop:0 shuffle:1 id:3 stop:0");
}

TEST(SongEntrySet, LookAheadAndOverflowGuard) {
    songEntrySet s;
    for (const char *e : {"1", "2", "3"}) playlistManager::addNext(s, songEntry(e));
    EXPECT_EQ(s.lookAheadAt(2).m_path, "3");
    EXPECT_TRUE(s.lookAheadAt(3).m_path.empty());
    try {
        playlistManager::addNext(s, songEntry("4"));
        ADD_FAILURE();
    } catch (const std::logic_error &e) {
        EXPECT_STREQ(e.what(), "addNext look ahead list too large adding 4");
    }
    s.clear();
    EXPECT_TRUE(s.m_lookAhead.empty());
}

TEST_F(Selection, RemoteApplicationOutputs) {
    writeFile(dir / "print.sh", "for l in \"$@\"; do printf '%s\\n' \"$l\"; done\n");
    struct {
        const char *what;
        std::string line;
        std::string expected; // "%" stands for the remote line itself
    } cases[] = {
        // The appended "3" is the script's last argument; four lines fill the look-ahead.
        {"four lines", "#!sh @/print.sh /x/1 ' /x/2 ' /x/3", "/x/1 | /x/2 /x/3 3 | /x/2"},
        {"two lines", "#!sh @/print.sh /x/1", "/x/1 | b.wav c.wav | "},
        {"five lines", "#!sh @/print.sh /x/1 /x/2 /x/3 /x/4", "/x/1 | b.wav c.wav | "},
        {"blank output tries the next entry", "#!printf '\\n  \\n\\t\\n'", "b.wav | c.wav | "},
        {"no output tries the next entry", "#!true", "b.wav | c.wav | "},
    };
    for (const auto &c : cases) {
        playlistManager fresh;
        std::string line = c.line;
        for (size_t at; (at = line.find('@')) != std::string::npos;) line.replace(at, 1, dir.path());
        writeFile(dir / "remote.lst", line + "\nb.wav\nc.wav\n");
        fresh.registerPlaylist("remote", dir / "remote.lst", false);
        ASSERT_TRUE(fresh.activatePlaylist(3, "remote", false, 5, false, 0, 0));
        songEntrySet s = fresh.getNextEntry();
        std::string t = s.m_current.m_path + " |";
        for (const auto &e : s.m_lookAhead) t += " " + e.m_path;
        EXPECT_EQ(rel(t + " | " + s.m_next.m_path), c.expected) << c.what;
    }
}

TEST_F(Selection, LookAheadShowsRemoteLinesAsWritten) {
    writeFile(dir / "remote.lst", "a.wav\n#!true\n");
    m.init(dir / "remote.lst", "", "");
    EXPECT_EQ(rel(select()), "a.wav | #!true a.wav #!true | #!true");
}

TEST_F(Selection, FailingRemoteApplicationEndsThePlaylist) {
    m.init(dir / "main.lst", "", "");
    writeFile(dir / "fail.sh", "echo /x/1\nexit 2\n");
    playlist("remote", "#!sh " + p("fail.sh") + "\na.wav\n");
    std::vector<int> ended;
    m.setEndedReporter([&](int id) { ended.push_back(id); });
    ASSERT_TRUE(m.activatePlaylist(12, "remote", true, 5, false, 0, 0));
    testSupport::logCapture log;
    EXPECT_EQ(m.getNextEntry().m_current.m_path, p("m1.wav"));
    EXPECT_TRUE(log.has("E:[PLAYLISTMGR] runRemoteApp WEXITSTATUS() == 2 [sh " + p("fail.sh") + " 3]"));
    EXPECT_EQ(ended, std::vector<int>{12});
}

TEST_F(Selection, AllBlankLoopingListEndsWithAWarning) {
    writeFile(dir / "blank.lst", "#!true\n#!printf '\\n'\n");
    m.init(dir / "blank.lst", "", "");
    testSupport::logCapture log;
    EXPECT_TRUE(m.getNextEntry().m_current.m_path.empty());
    bool warned = false;
    for (const auto &l : log.lines()) warned |= l.rfind("W:[PLAYLISTMGR] Playlist blank gave nothing to play", 0) == 0;
    EXPECT_TRUE(warned);
    EXPECT_EQ(m.queueDescription(), "");
}

TEST(RemoteApplication, ErrorsAndLimits) {
    gRemoteAppLimits.maxMilliseconds = 300;
    gRemoteAppLimits.maxOutputBytes = 1000;
    struct {
        std::string command, error;
    } cases[] = {
        {"exit 3", "runRemoteApp WEXITSTATUS() == 3 [exit 3]"},
        {"kill -9 $$", "runRemoteApp WIFEXITED() indicated a failure [kill -9 $$]"},
        {"sleep 60", "runRemoteApp WIFEXITED() indicated a failure [sleep 60]"},
        {"sleep 60 & echo started", "runRemoteApp WIFEXITED() indicated a failure [sleep 60 & echo started]"},
        {"yes", "runRemoteApp WIFEXITED() indicated a failure [yes]"},
    };
    for (const auto &c : cases) {
        try {
            playlistManager::runRemoteApp(c.command);
            ADD_FAILURE() << c.command;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
    EXPECT_EQ(playlistManager::runRemoteApp("printf 'a\\nb'"), "a\nb");
    gRemoteAppLimits = remoteAppLimits();
}

TEST(RemoteApplication, StopFlagKillsTheChild) {
    std::thread stopper([] {
        usleep(100000);
        setStopFlag(true);
    });
    EXPECT_THROW(playlistManager::runRemoteApp("sleep 60"), std::runtime_error);
    stopper.join();
    setStopFlag(false);
}

TEST(RemoteApplication, StartsWithCleanSignalsAndDescriptors) {
    // What the daemon's threads have: every signal blocked, SIGPIPE ignored, sockets open.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    struct sigaction ign {}, oldPipe{};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &oldPipe);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0); // not close-on-exec
    const std::string out = playlistManager::runRemoteApp(
        "grep -E '^Sig(Blk|Ign)' /proc/self/status; test -e /proc/$$/fd/" + std::to_string(fds[0]) +
        " && echo inherited || echo closed");
    close(fds[0]);
    close(fds[1]);
    sigaction(SIGPIPE, &oldPipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // The C library keeps two real-time signals of its own (32 and 33) ignored in the
    // child until the new program starts; every ordinary signal must be at its default.
    ASSERT_EQ(out.substr(0, 25), "SigBlk:\t0000000000000000\n");
    ASSERT_EQ(out.substr(25, 8), "SigIgn:\t");
    EXPECT_EQ(std::stoull(out.substr(33, 16), nullptr, 16) & 0x7fffffffull, 0u) << out; // signals 1 to 31
    EXPECT_EQ(out.substr(50), "closed\n");
}

// The calendar holds its own lock while it activates playlists, and takes that lock to
// note the ids a selection reports: the two must never deadlock.
TEST_F(Selection, EndedReportsNeverDeadlockWithTheCalendar) {
    m.init(dir / "main.lst", "", "");
    playlist("cal", "a.wav\n");
    std::mutex calendarLock;
    int reported = 0;
    m.setEndedReporter([&](int id) {
        std::lock_guard<std::mutex> l(calendarLock);
        if (id > 0) ++reported;
    });
    constexpr int rounds = 10000;
    std::thread calendar([&] {
        for (int i = 0; i < rounds; ++i) {
            std::lock_guard<std::mutex> l(calendarLock);
            m.activatePlaylist(1 + i, "cal", false, 5, false, 0, 0);
        }
    });
    for (int i = 0; i < rounds; ++i) m.getNextEntry();
    calendar.join();
    while (m.getNextEntry().m_current.m_path != p("m1.wav") && m.getNextEntry().m_current.m_path != p("m2.wav")) {
    }
    std::lock_guard<std::mutex> l(calendarLock);
    EXPECT_GT(reported, 0);
}

} // namespace
