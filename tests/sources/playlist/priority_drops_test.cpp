// The priority drop directory: list files dropped by an operator play once ahead of
// everything, one at a time, move into the archive whole (also across file systems),
// and a drop that cannot be moved plays once and never blocks the ones after it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "sources/playlist/playlist_fixtures.h"
#include "sources/playlist/playlist_manager.h"
#include "support/log_capture.h"
#include "support/temp_files.h"

namespace {

using testSupport::readFile;
using testSupport::TempDir;
using testSupport::writeFile;
using strings = std::vector<std::string>;

int refuseRename(const char *, const char *) {
    errno = EACCES;
    return -1;
}
int crossDeviceRename(const char *from, const char *to) {
    // The copy's own rename inside the archive works; the move out of the drop does not.
    if (std::string(from).find("/drop/") != std::string::npos) {
        errno = EXDEV;
        return -1;
    }
    return ::rename(from, to);
}
int refuseUnlink(const char *) {
    errno = EPERM;
    return -1;
}

class PriorityDrops : public ::testing::Test {
protected:
    void SetUp() override {
        playlistTest::setOptions({{"shuffle", "0"}});
        for (const char *f : {"m1.wav", "m2.wav", "m3.wav", "p1.wav", "p2.wav", "p3.wav", "q.wav"})
            writeFile(dir / f, "x");
        writeFile(dir / "main.lst", "m1.wav\nm2.wav\nm3.wav\n");
        mkdir((dir / "drop").c_str(), 0755);
        mkdir((dir / "archive").c_str(), 0755);
        playlistTest::useRandomSequence({42});
    }
    void TearDown() override {
        gConfig.resetOptions();
        setPlaylistRandomSource(nullptr);
        gDropFileOps = dropFileOps();
    }
    void start(const std::string &dropDir) { m.init(dir / "main.lst", dropDir, dir / "archive"); }
    std::string next() {
        std::string path = m.getNextEntry().m_current.m_path;
        return path.substr(path.rfind('/') + 1);
    }
    TempDir dir;
    playlistManager m;
};

TEST_F(PriorityDrops, PlaysOnceAheadOfMainThenLeavesQueueAndRegistry) {
    start(dir / "drop");
    EXPECT_EQ(next(), "m1.wav");
    writeFile(dir / "drop/news.lst", dir / "p1.wav\n" + dir / "p2.wav\n" + dir / "p3.wav\n");
    EXPECT_EQ(next(), "p1.wav");
    EXPECT_EQ(m.getRegistry().at("news_42"), dir / "archive/news.lst");
    EXPECT_FALSE(fileExistsStd(dir / "drop/news.lst"));
    EXPECT_EQ(next(), "p2.wav");
    EXPECT_EQ(next(), "p3.wav");
    EXPECT_EQ(next(), "m2.wav"); // the main playlist resumes where it stopped
    EXPECT_EQ(m.getRegistry().count("news_42"), 0u);
    EXPECT_TRUE(fileExistsStd(dir / "archive/news.lst"));
}

TEST_F(PriorityDrops, OneAtATimeAndOnlyRegularListFiles) {
    start(dir / "drop");
    writeFile(dir / "drop/one.lst", dir / "p1.wav\n" + dir / "p2.wav\n");
    writeFile(dir / "drop/notes.txt", dir / "q.wav\n");
    mkfifo((dir / "drop/fifo.lst").c_str(), 0644);
    mkdir((dir / "drop/folder.lst").c_str(), 0755);
    EXPECT_EQ(next(), "p1.wav");
    // A second drop waits while the first still has entries to give.
    writeFile(dir / "drop/two.lst.bak", dir / "q.wav\n");
    EXPECT_EQ(next(), "p2.wav");
    EXPECT_TRUE(fileExistsStd(dir / "drop/two.lst.bak"));
    EXPECT_EQ(next(), "q.wav"); // "contains .lst" is enough
    EXPECT_EQ(next(), "m1.wav");
    EXPECT_TRUE(fileExistsStd(dir / "drop/notes.txt"));
    EXPECT_TRUE(fileExistsStd(dir / "drop/fifo.lst"));
}

TEST_F(PriorityDrops, MovesAcrossFileSystems) {
    struct stat a, b;
    std::string dropDir;
    if (stat("/dev/shm", &a) == 0 && stat(dir.path().c_str(), &b) == 0 && a.st_dev != b.st_dev &&
        access("/dev/shm", W_OK) == 0) {
        char tmpl[] = "/dev/shm/wh_drop_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dropDir = tmpl;
    } else {
        gDropFileOps.rename = &crossDeviceRename; // the same path through a refused rename
        dropDir = dir / "drop";
    }
    start(dropDir);
    const std::string list = dir / "p1.wav\n";
    writeFile(dropDir + "/news.lst", list);
    EXPECT_EQ(next(), "p1.wav");
    EXPECT_EQ(readFile(dir / "archive/news.lst"), list);
    EXPECT_FALSE(fileExistsStd(dropDir + "/news.lst"));
    EXPECT_EQ(playlistTest::listDir(dir / "archive"), strings{"news.lst"}); // no temporary left
    if (dropDir.rfind("/dev/shm/", 0) == 0) rmdir(dropDir.c_str());
}

TEST_F(PriorityDrops, UnmovableDropPlaysOnceAndDoesNotBlockOthers) {
    struct {
        const char *what;
        int (*rename)(const char *, const char *);
        int (*unlink)(const char *);
    } cases[] = {
        {"rename refused", &refuseRename, ::unlink},
        {"copied but undeletable", &crossDeviceRename, &refuseUnlink},
    };
    for (const auto &c : cases) {
        playlistManager fresh;
        gDropFileOps.rename = c.rename;
        gDropFileOps.unlink = c.unlink;
        fresh.init(dir / "main.lst", dir / "drop", dir / "archive");
        writeFile(dir / "drop/stuck.lst", dir / "p1.wav\n");
        auto nextOf = [&] {
            std::string path = fresh.getNextEntry().m_current.m_path;
            return path.substr(path.rfind('/') + 1);
        };
        testSupport::logCapture log;
        EXPECT_EQ(nextOf(), "p1.wav") << c.what;
        EXPECT_EQ(nextOf(), "m1.wav") << c.what;
        EXPECT_EQ(nextOf(), "m2.wav") << c.what;
        gDropFileOps = dropFileOps();
        writeFile(dir / "drop/later.lst", dir / "q.wav\n");
        EXPECT_EQ(nextOf(), "q.wav") << c.what;
        EXPECT_EQ(nextOf(), "m3.wav") << c.what;
        int errors = 0;
        for (const auto &l : log.lines()) errors += l.rfind("E:[PLAYLISTMGR] Could not move priority playlist", 0) == 0;
        EXPECT_EQ(errors, 1) << c.what;
        EXPECT_FALSE(fileExistsStd(dir / "archive/stuck.lst")) << c.what; // no half-moved copy
        unlink((dir / "drop/stuck.lst").c_str());
    }
}

TEST_F(PriorityDrops, MissingDropDirectoryIsHarmless) {
    start(dir / "nowhere");
    EXPECT_EQ(next(), "m1.wav");
}

} // namespace
