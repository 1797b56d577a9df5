// The registry and the queue of active playlists: activation and its failure, priority
// order, reloads, deactivation, deletion (with the file-deletion guard), listing and
// status.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "sources/playlist/playlist_fixtures.h"
#include "sources/playlist/playlist_manager.h"
#include "support/log_capture.h"
#include "support/temp_files.h"

namespace {

using testSupport::TempDir;
using testSupport::writeFile;

// The names in the queue, in order.
std::vector<std::string> queueNames(playlistManager &m) {
    // Reads the names back out of the printed queue, one playlist a line. In " name:main
    // priority:0" the label is six characters long, so the name starts at 6, the next label is
    // found at 10, and the four characters between are "main". A name must not contain "
    // priority:" itself.
    std::vector<std::string> names;
    std::istringstream in(m.queueDescription());
    for (std::string line; std::getline(in, line);) {
        size_t b = line.find(" name:") + 6, e = line.find(" priority:");
        names.push_back(line.substr(b, e - b));
    }
    return names;
}

class PlaylistQueue : public ::testing::Test {
protected:
    // The main playlist is registered and activated by init, while "five" and "zero" are only
    // registered and stay out of the queue until a test activates them. Both names share one file,
    // so tests tell them apart by name and not by content.
    void SetUp() override {
        playlistTest::setOptions({{"shuffle", "0"}});
        for (const char *f : {"a.wav", "b.wav", "c.wav"}) writeFile(dir / f, "x");
        writeFile(dir / "main.lst", "a.wav\nb.wav\n");
        writeFile(dir / "other.lst", "c.wav\n");
        m.init(dir / "main.lst", dir / "drop", dir / "archive");
        mkdir((dir / "archive").c_str(), 0755);
        m.registerPlaylists({{"five", dir / "other.lst"}, {"zero", dir / "other.lst"}});
    }
    void TearDown() override { gConfig.resetOptions(); }
    TempDir dir;
    playlistManager m;
};

TEST_F(PlaylistQueue, InitRegistersAndActivatesTheMainPlaylist) {
    EXPECT_EQ(m.getRegistry().at("main"), dir / "main.lst");
    // The main playlist carries the calendar id -1 and the stop time 0, which sets it apart from
    // the activations with ids and times in the other tests.
    EXPECT_EQ(m.queueDescription(), " name:main priority:0 loop:1 shuffle:0 id:-1 stop:0\n");
    std::list<std::pair<std::string, std::string>> pairs;
    std::string current, mainName;
    m.listPlaylists(pairs, current, mainName);
    EXPECT_EQ(pairs.size(), 3u);
    EXPECT_EQ(current, "main");
    EXPECT_EQ(mainName, "main");
}

TEST_F(PlaylistQueue, UnregisteredActivationFailsAndLeavesTheQueue) {
    testSupport::logCapture log;
    // The failure is a false return and a log line, not an exception, and the queue stays as it
    // was.
    EXPECT_FALSE(m.activatePlaylist(7, "nope", true, 3, false, 0, 0));
    EXPECT_TRUE(log.has("E:[PLAYLISTMGR] Could not activate playlist `nope' because not registered (make sure to use "
                        "the symbolic name for the playlist (playlistfilename_XX for the playlist)"));
    EXPECT_EQ(queueNames(m), std::vector<std::string>{"main"});
}

TEST_F(PlaylistQueue, UnreadableFileFailsActivation) {
    // Without the calculate flag the file is not read at registration, so a missing one is noticed
    // only at activation.
    m.registerPlaylist("gone", dir / "gone.lst", false);
    testSupport::logCapture log;
    EXPECT_FALSE(m.activatePlaylist(7, "gone", true, 3, false, 0, 0));
    EXPECT_TRUE(log.has("E:[PLAYLISTMGR] Could not activate playlist `gone' because no playlist file found " +
                        dir / "gone.lst"));
}

TEST_F(PlaylistQueue, PriorityOrderNewestFirstAmongEquals) {
    EXPECT_TRUE(m.activatePlaylist(5, "five", true, 5, false, 0, 0));
    EXPECT_TRUE(m.activatePlaylist(6, "zero", true, 0, false, 100, 50));
    // "five" leads through its higher priority. "zero" and "main" both have 0, and "zero" was
    // activated later, so it stands first.
    EXPECT_EQ(queueNames(m), (std::vector<std::string>{"five", "zero", "main"}));
    // The stop time is the sum of the last two arguments, 100 + 50 = 150.
    EXPECT_NE(m.queueDescription().find(" name:zero priority:0 loop:1 shuffle:0 id:6 stop:150\n"), std::string::npos);

    // A reload replaces only the main playlist; being the newest, it now goes ahead of zero.
    gReloadPlaylistRequest = 1;
    m.getNextEntry();
    EXPECT_EQ(queueNames(m), (std::vector<std::string>{"five", "main", "zero"}));

    // Removal goes by the id given at activation, here the 5 of "five"; a second call with the
    // same id finds nothing and only logs it.
    m.deactivateByCalendarID(5);
    EXPECT_EQ(queueNames(m), (std::vector<std::string>{"main", "zero"}));
    testSupport::logCapture log;
    m.deactivateByCalendarID(5);
    EXPECT_TRUE(log.has("I:[PLAYLISTMGR] Could not deactivate playlist with calendar id 5. It was not found."));
}

// A single registration replaces an earlier path under the same name, while the bulk call keeps
// what is already there. So "twice" goes from a.lst to b.lst and then stays, although c.lst is
// offered. None of these files exists, which is fine as long as the flag is off.
TEST_F(PlaylistQueue, RegistrationRules) {
    m.registerPlaylist("twice", dir / "a.lst", false);
    m.registerPlaylist("twice", dir / "b.lst", false);
    EXPECT_EQ(m.getRegistry().at("twice"), dir / "b.lst");
    m.registerPlaylists({{"twice", dir / "c.lst"}});
    EXPECT_EQ(m.getRegistry().at("twice"), dir / "b.lst");
    // With the calculate flag the file is read; a missing one refuses the registration.
    EXPECT_THROW(m.registerPlaylist("bad", dir / "missing.lst", true), std::runtime_error);
    // The refused name must not stay behind in the registry.
    EXPECT_EQ(m.getRegistry().count("bad"), 0u);
}

TEST_F(PlaylistQueue, DeletionKeepsActivePlaylistsPlaying) {
    try {
        // The main playlist is protected even when its file would be kept.
        m.deletePlaylist("main", false);
        ADD_FAILURE();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "You cannot delete the main playlist");
    }
    try {
        m.deletePlaylist("ghost", false);
        ADD_FAILURE();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "ghost not found");
    }
    // Must be active before the deletion: that removes the registry entry, while the queue goes on
    // with the playlist and still delivers c.wav.
    ASSERT_TRUE(m.activatePlaylist(5, "five", true, 5, false, 0, 0));
    m.deletePlaylist("five", false);
    EXPECT_EQ(m.getRegistry().count("five"), 0u);
    EXPECT_EQ(queueNames(m).front(), "five");
    EXPECT_EQ(m.getNextEntry().m_current.m_path, dir / "c.wav");
    EXPECT_TRUE(testSupport::readFile(dir / "other.lst").size() > 0); // the file stays
}

// Deleting with the file flag needs a path that ends in .lst and really lies in the archive.
// "sneaky" begins with the archive path and ends in .lst but leads outside through "..", and
// "busy" has a fitting name but is a directory.
TEST_F(PlaylistQueue, FileDeletionOnlyForListFilesInTheArchive) {
    writeFile(dir / "archive/news_1.lst", "a.wav\n");
    writeFile(dir / "archive/keep.m3u", "a.wav\n");
    mkdir((dir / "archive/dir_2.lst").c_str(), 0755);
    // The file inside keeps the directory from being empty, so it could not be removed even by a
    // call that also deletes empty directories.
    writeFile(dir / "archive/dir_2.lst/inside", "x");
    m.registerPlaylists({{"news", dir / "archive/news_1.lst"},
                         {"m3u", dir / "archive/keep.m3u"},
                         {"elsewhere", dir / "other.lst"},
                         {"sneaky", dir / "archive/../other.lst"},
                         {"gone", dir / "archive/gone_3.lst"},
                         {"busy", dir / "archive/dir_2.lst"}});

    m.deletePlaylist("news", true);
    EXPECT_FALSE(fileExistsStd(dir / "archive/news_1.lst"));
    EXPECT_EQ(m.getRegistry().count("news"), 0u);
    m.deletePlaylist("gone", true); // already missing: fine
    EXPECT_EQ(m.getRegistry().count("gone"), 0u);

    for (const char *name : {"m3u", "elsewhere", "sneaky", "busy"}) {
        EXPECT_THROW(m.deletePlaylist(name, true), std::runtime_error) << name;
        // When the file may not or cannot be deleted, the playlist stays registered, so a refused
        // deletion changes nothing.
        EXPECT_EQ(m.getRegistry().count(name), 1u) << name;
    }
    EXPECT_TRUE(fileExistsStd(dir / "archive/keep.m3u"));
    EXPECT_TRUE(fileExistsStd(dir / "other.lst"));
}

TEST_F(PlaylistQueue, StatusAndEntries) {
    std::string name, path, current, next;
    // One selection is needed first, so that a.wav is the current entry and b.wav the next.
    m.getNextEntry();
    m.getStatus(name, path, current, next);
    EXPECT_EQ(name, "main");
    EXPECT_EQ(path, dir / "main.lst");
    EXPECT_EQ(current, dir / "a.wav");
    EXPECT_EQ(next, dir / "b.wav");

    songEntryList entries;
    // "five" was never activated; its entries can be listed from the registration alone.
    m.getPlaylistEntries("five", entries);
    EXPECT_EQ(playlistTest::paths(entries), std::vector<std::string>{dir / "c.wav"});
    EXPECT_THROW(m.getPlaylistEntries("ghost", entries), std::runtime_error);

    playlistManager empty;
    // The four strings still hold the values from the first call, so they end up empty only if
    // getStatus clears them for a manager without playlists.
    empty.getStatus(name, path, current, next);
    EXPECT_EQ(name + path + current + next, "");
}

} // namespace
