// Song entries: lazy loading through the decoder of the extension, the errors and what
// they leave behind, and the regular-file-only open that keeps FIFOs from hanging.
#include "sources/song_entry.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "sources/playlist/playlist_fixtures.h"
#include "support/temp_files.h"

namespace {

using testSupport::TempDir;
using testSupport::writeFile;

// Counts the entries of /proc/self/fd, which include ".", ".." and the descriptor opendir itself
// holds. The result is therefore higher than the real number, by the same amount on each call, so
// only compare two results with each other.
int openDescriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// Turns the outcome of load() into a string, so that a load that unexpectedly succeeds shows up as
// "(no error)" in a failed comparison. Exceptions not derived from std::runtime_error pass through
// to the test.
std::string loadError(songEntry &e) {
    try {
        e.load();
    } catch (const std::runtime_error &x) {
        return x.what();
    }
    return "(no error)";
}

TEST(SongEntry, LoadsOnceAndOnlyAgainAfterReset) {
    TempDir dir;
    const std::string path = dir / "a.wav";
    writeFile(path, playlistTest::wavBytes(4000));
    songEntry e(path);
    EXPECT_EQ(e.m_seconds, 0.0); // never loaded
    e.load();
    EXPECT_EQ(e.m_infoLoaded, 1u);
    // The fixture's 4000 samples last half a second, so it has 8000 a second; at two bytes each
    // they make the 8000 bytes below.
    EXPECT_DOUBLE_EQ(e.m_seconds, 0.5);
    EXPECT_EQ(e.m_bytes, 8000u);

    // Loaded: the file is not opened again, so its removal goes unnoticed.
    unlink(path.c_str());
    EXPECT_NO_THROW(e.load());
    EXPECT_DOUBLE_EQ(e.m_seconds, 0.5);

    e.resetInfo();
    EXPECT_EQ(e.m_path, path);
    EXPECT_EQ(e.m_infoLoaded, 0u);
    EXPECT_EQ(e.m_seconds, 0.0);
    EXPECT_EQ(e.m_bytes, 0u);
    // The path survived the reset but the file is still unlinked, so this error proves that load()
    // opens the file again.
    EXPECT_EQ(loadError(e), "could not open file " + path);
    EXPECT_EQ(e.m_infoLoaded, 0u);

    // A failed load tries again next time.
    writeFile(path, playlistTest::wavBytes(8000));
    e.load();
    EXPECT_DOUBLE_EQ(e.m_seconds, 1.0);

    e.clear();
    EXPECT_TRUE(e.m_path.empty());
    EXPECT_EQ(e.m_infoLoaded, 0u);
}

TEST(SongEntry, FailuresLeaveTheEntryUnloadedAndNoDescriptorOpen) {
    TempDir dir;
    writeFile(dir / "notes.txt", "text");
    // Four bytes of size follow RIFF, then JUNK stands where WAVE belongs, so this load fails only
    // after the file's content has been read.
    writeFile(dir / "broken.wav", "RIFF....JUNK");
    mkfifo((dir / "pipe.wav").c_str(), 0644);
    mkdir((dir / "folder.wav").c_str(), 0755);

    struct {
        std::string name, error;
    } cases[] = {
        {"missing.wav", "could not open file " + dir / "missing.wav"},
        {"pipe.wav", "could not open file " + dir / "pipe.wav"}, // no writer: would block a plain open
        {"folder.wav", "could not open file " + dir / "folder.wav"},
        {"notes.txt", "There is no decoder registered for " + dir / "notes.txt"},
        {"broken.wav", "BAD WAV File. RIFF CHUNK does not have WAVE designator"},
        {"#!echo x", "could not open file #!echo x"},
    };
    for (const auto &c : cases) {
        // The "#!" name goes in without the directory, since a prefix would hide its leading
        // characters.
        const std::string path = c.name[0] == '#' ? c.name : dir / c.name;
        songEntry e(path);
        // Taken after the entry is constructed, so a difference can only come from load().
        const int before = openDescriptors();
        EXPECT_EQ(loadError(e), c.error) << c.name;
        EXPECT_EQ(openDescriptors(), before) << c.name;
        EXPECT_EQ(e.m_infoLoaded, 0u) << c.name;
        EXPECT_EQ(e.m_path, path);
    }
}

TEST(SongEntry, SwapExchangesEveryField) {
    TempDir dir;
    writeFile(dir / "a.wav", playlistTest::wavBytes(800));
    // Only a gets loaded, so the two flags differ and the swap is visible; /other.wav is never
    // opened.
    songEntry a(dir / "a.wav"), b("/other.wav");
    a.load();
    swapEntries(a, b);
    EXPECT_EQ(a.m_path, "/other.wav");
    EXPECT_EQ(a.m_infoLoaded, 0u);
    EXPECT_EQ(b.m_path, dir / "a.wav");
    EXPECT_EQ(b.m_infoLoaded, 1u);
    EXPECT_DOUBLE_EQ(b.m_seconds, 0.1);
}

} // namespace
