// Playlist files: the reader over a table of small fixtures (line ends, byte-order
// marks, the end mark, comments, PLS, remote-application lines, patterns, long lines),
// the main-playlist cache and its reload, and the list-file writer.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <string>
#include <vector>

#include "sources/playlist/playlist_fixtures.h"
#include "sources/playlist/playlist_manager.h"
#include "support/log_capture.h"
#include "support/temp_files.h"

namespace {

using playlistTest::paths;
using testSupport::readFile;
using testSupport::TempDir;
using testSupport::writeFile;

// "@" stands for the fixture's directory.
std::string expand(std::string s, const std::string &dir) {
    // The search starts from the front again after each replacement, so dir itself must not
    // contain '@' or the loop would not end.
    for (size_t p; (p = s.find('@')) != std::string::npos;) s.replace(p, 1, dir);
    return s;
}

// Keeps the warnings in logged order and cuts the two-character level mark, so a case can list its
// messages without it. Lines of other levels are dropped and may change without breaking the
// table.
std::vector<std::string> warnings(const std::vector<std::string> &lines) {
    std::vector<std::string> w;
    for (const auto &l : lines)
        if (l.rfind("W:", 0) == 0) w.push_back(l.substr(2));
    return w;
}

TEST(PlaylistReader, Cases) {
    // The two pieces are 2 + 1021 = 1023 and 2 + 475 = 477 bytes, 1500 together. The reader is
    // expected to split after 1023 bytes. The second piece also begins with "#!", so it comes back
    // as an entry of its own and is not skipped as a comment.
    const std::string long1 = "#!" + std::string(1021, 'x');
    const std::string long2 = "#!" + std::string(475, 'y');
    struct {
        const char *what;
        std::string text;
        std::vector<std::string> expected; // "@" is the directory
        std::vector<std::string> warnings;
    } cases[] = {
        {"CRLF, BOM, no final line end", "\xEF\xBB\xBF" "a.wav\r\nb.wav\r\n@/m/c.wav", {"@/a.wav", "@/b.wav", "@/m/c.wav"}, {}},
        {"BOM on line 2 stays", "a.wav\n\xEF\xBB\xBF" "b.wav\n", {"@/a.wav"},
         {"[PLAYLISTMGR] The playlist entry @/\xEF\xBB\xBF" "b.wav generated no entries"}},
        {"end mark", "a.wav\n###!EOF\nb.wav\n", {"@/a.wav"}, {}},
        // With a trailing blank it is a comment, with a leading one a relative path.
        {"end mark with blanks does not end", "###!EOF \n ###!EOF\nb.wav\n", {"@/b.wav"},
         {"[PLAYLISTMGR] The playlist entry @/ ###!EOF generated no entries"}},
        {"comments and a remote application", "# note\n#\n##!x\n#!cmd arg\n\n\r\na.wav\n", {"#!cmd arg", "@/a.wav"}, {}},
        {"PLS", "[playlist]\nNumberOfEntries=3\nFile1=a.wav\nTitle1=A\nFile3=@/m/b.wav\nFile4=c.wav\nVersion=2\n",
         {"@/a.wav", "@/m/b.wav", "@/c.wav"},
         {"[PLAYLISTMGR] Inconsistency parsing playlist file. Expected file index 2 but found 3"}},
        {"PLS remote application", "[playlist]\nFile1=a.wav\nFile2=#!cmd x\n", {"@/a.wav", "#!cmd x"}, {}},
        {"plain before PLS", "a.wav\n[playlist]\nb.wav\nFile1=c.wav\n", {"@/a.wav", "@/c.wav"}, {}},
        // An index that overflows int, its negative and one just past the bound are
        // refused (the count goes on from the last one taken); the bound itself is taken.
        {"PLS index out of range",
         "[playlist]\nFile1=a.wav\nFile2147483647=b.wav\nFile-99999999999=b.wav\nFile1000001=b.wav\n"
         "File2=c.wav\nFile1000000=m/b.wav\n",
         {"@/a.wav", "@/c.wav", "@/m/b.wav"},
         {"[PLAYLISTMGR] Playlist file index out of range in line 3 of @/list.m3u, line skipped: File2147483647=b.wav",
          "[PLAYLISTMGR] Playlist file index out of range in line 4 of @/list.m3u, line skipped: File-99999999999=b.wav",
          "[PLAYLISTMGR] Playlist file index out of range in line 5 of @/list.m3u, line skipped: File1000001=b.wav",
          "[PLAYLISTMGR] Inconsistency parsing playlist file. Expected file index 3 but found 1000000"}},
        {"missing file", "a.wav\nmissing.wav\n", {"@/a.wav"},
         {"[PLAYLISTMGR] The playlist entry @/missing.wav generated no entries"}},
        {"1500-byte line in two pieces", long1 + long2 + "\n", {long1, long2}, {}},
        {"nothing playable", "# only\n\n", {}, {}},
    };
    // Each case gets its own directory and manager, so neither files nor a remembered index can
    // carry over to the next one.
    for (const auto &c : cases) {
        TempDir dir;
        mkdir((dir / "m").c_str(), 0755);
        // These must exist before the load, because an entry whose file is missing yields a
        // warning and no entry.
        for (const char *f : {"a.wav", "b.wav", "c.wav", "m/b.wav", "m/c.wav"}) writeFile(dir / f, "x");
        writeFile(dir / "list.m3u", expand(c.text, dir.path()));
        playlistManager m;
        songEntryList entries;
        testSupport::logCapture log;
        // For PLS text the index is checked against the last one taken. In the "PLS" case File1 is
        // followed by File3, which warns that 2 was expected but is still taken; File4 then fits
        // without a warning, because the count goes on from 3.
        m.loadPlaylist(dir / "list.m3u", entries);
        std::vector<std::string> expected, expectedWarnings;
        for (const auto &e : c.expected) expected.push_back(expand(e, dir.path()));
        for (const auto &w : c.warnings) expectedWarnings.push_back(expand(w, dir.path()));
        EXPECT_EQ(paths(entries), expected) << c.what;
        // The full list is compared, so an unexpected extra warning fails a case just as a missing
        // one does.
        EXPECT_EQ(warnings(log.lines()), expectedWarnings) << c.what;
    }
}

// The expansion is expected in the order the directory is read, not sorted by name. The expected
// list therefore comes from reading the same directory, and is compared without sorting.
TEST(PlaylistReader, PatternsExpandInDirectoryOrder) {
    TempDir dir;
    for (const char *f : {"g1.wav", "g2.wav", "g3.wav", "h.wav"}) writeFile(dir / f, "x");
    writeFile(dir / "list", "g*.wav\n");
    playlistManager m;
    songEntryList entries;
    m.loadPlaylist(dir / "list", entries);
    std::vector<std::string> inDirectory;
    // Leaves out h.wav and the playlist file "list", which lie in the same directory but do not
    // match g*.wav.
    for (const auto &n : playlistTest::listDir(dir.path()))
        if (n[0] == 'g') inDirectory.push_back(dir / n);
    EXPECT_EQ(paths(entries), inDirectory);
}

// Song names often hold '[', '?' and '*'. A line that names an existing file is that
// file, exactly once, beside files its pattern reading would also match; only a line
// that names no file is expanded.
class LiteralNames : public ::testing::Test {
protected:
    // Every awkward name has neighbours that its pattern reading would match. "[2001]" stands for
    // one character out of 2, 0 and 1, so as a pattern "Live [2001].mp3" matches "Live 2.mp3" and
    // "Live 0.mp3" but not itself. "What?.mp3" matches itself and Whatx.mp3, and "a*b.mp3" also
    // matches aXb.mp3 and ab.mp3.
    void SetUp() override {
        mkdir((dir / "dir").c_str(), 0755);
        for (const char *f : {"Live [2001].mp3", "Live 2.mp3", "Live 0.mp3", "What?.mp3", "Whatx.mp3", "a*b.mp3",
                              "aXb.mp3", "ab.mp3", "dir/one.mp3", "dir/two.mp3"})
            writeFile(dir / f, "x");
    }
    TempDir dir;
};

TEST_F(LiteralNames, AnExistingNameIsThatFileOnlyAPatternExpands) {
    struct {
        std::string line;
        std::vector<std::string> expected; // in any order
    } cases[] = {
        {"Live [2001].mp3", {"Live [2001].mp3"}},
        {"What?.mp3", {"What?.mp3"}},
        {"a*b.mp3", {"a*b.mp3"}},
        {"@/What?.mp3", {"What?.mp3"}},
        {"dir/*.mp3", {"dir/one.mp3", "dir/two.mp3"}},
        // No file of that name: read as a pattern, as before.
        {"Live [2002].mp3", {"Live 2.mp3", "Live 0.mp3"}},
        {"Wha??.mp3", {"What?.mp3", "Whatx.mp3"}},
    };
    for (const auto &c : cases) {
        writeFile(dir / "list.m3u", expand(c.line, dir.path()) + "\n");
        playlistManager m;
        songEntryList entries;
        m.loadPlaylist(dir / "list.m3u", entries);
        std::vector<std::string> got = paths(entries), expected;
        for (const auto &e : c.expected) expected.push_back(dir / e);
        // Both sides are sorted because the order of an expansion depends on the directory, which
        // this test does not care about.
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected) << c.line;
    }
}

// Takes two rounds from a looping list of three. If a name were also expanded as a pattern, extra
// files would appear and shift the rest, so the exact sequence of six shows that each entry plays
// once a round.
TEST_F(LiteralNames, APlaylistOfSuchNamesPlaysEachOnce) {
    // Without shuffle the entries come in file order, which the comparison relies on.
    playlistTest::setOptions({{"shuffle", "0"}});
    writeFile(dir / "main.lst", "Live [2001].mp3\nWhat?.mp3\na*b.mp3\n");
    playlistManager m;
    m.init(dir / "main.lst", "", "");
    std::vector<std::string> played;
    for (int i = 0; i < 6; ++i) played.push_back(m.getNextEntry().m_current.m_path);
    const std::vector<std::string> once = {dir / "Live [2001].mp3", dir / "What?.mp3", dir / "a*b.mp3"};
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(played, twice);
    gConfig.resetOptions();
}

TEST(PlaylistReader, MissingOrSpecialFileIsNotFound) {
    TempDir dir;
    // A plain open of a FIFO for reading blocks until a writer appears, and there is none here. A
    // reader that opened it without looking at its type first would hang this test.
    mkfifo((dir / "fifo").c_str(), 0644);
    for (const std::string &p : {dir / "none", dir / "fifo", dir.path()}) {
        playlistManager m;
        songEntryList entries;
        try {
            m.loadPlaylist(p, entries);
            // Reached only if the load did not throw; the test then goes on with the next path.
            ADD_FAILURE() << p;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), "no playlist file found " + p);
        }
    }
}

TEST(PlaylistReader, MainPlaylistIsCachedUntilReload) {
    TempDir dir;
    writeFile(dir / "a.wav", "x");
    writeFile(dir / "b.wav", "x");
    writeFile(dir / "main.lst", "a.wav\n");
    playlistTest::setOptions({{"shuffle", "0"}});
    playlistManager m;
    m.init(dir / "main.lst", "", "");
    // The file now names b.wav while the manager still holds the list read by init, so the result
    // of the next load tells which of the two was used.
    writeFile(dir / "main.lst", "b.wav\n");
    {
        testSupport::logCapture log;
        songEntryList entries;
        m.loadPlaylist(dir / "main.lst", entries);
        EXPECT_EQ(paths(entries), std::vector<std::string>{dir / "a.wav"});
        EXPECT_TRUE(log.has("I:[PLAYLISTMGR] Loading playlist from cache"));
    }
    // The first selection after a reload request reads the file again.
    gReloadPlaylistRequest = 1;
    // The selection itself takes the request: it sets the flag back to 0, reads the file and
    // already returns an entry of the new list.
    songEntrySet set = m.getNextEntry();
    EXPECT_EQ(gReloadPlaylistRequest.load(), 0);
    EXPECT_EQ(set.m_current.m_path, dir / "b.wav");
    songEntryList entries;
    // A load after the reload also gives b.wav, so the old cached list is no longer served.
    m.loadPlaylist(dir / "main.lst", entries);
    EXPECT_EQ(paths(entries), std::vector<std::string>{dir / "b.wav"});
    gConfig.resetOptions();
}

class PlaylistWriter : public ::testing::Test {
protected:
    // The main playlist is left empty because these tests only write lists. The third argument is
    // the directory where addPlaylist puts its files, and the fixed random number makes the file
    // name predictable: "news" becomes news_7.lst.
    void SetUp() override {
        m.init("", dir / "drop", dir.path());
        playlistTest::useRandomSequence({7});
    }
    // The random source is global, so it is taken out again before other tests run.
    void TearDown() override { setPlaylistRandomSource(nullptr); }
    TempDir dir;
    playlistManager m;
};

TEST_F(PlaylistWriter, WritesCrLfLinesAndRegisters) {
    m.addPlaylist("news", {"a", "b", "c"}, false);
    EXPECT_EQ(readFile(dir / "news_7.lst"), "a\r\nb\r\nc\r\n");
    struct stat st;
    ASSERT_EQ(stat((dir / "news_7.lst").c_str(), &st), 0);
    // The write bits of group and others are masked out on both sides, so 0644 and 0664 both pass,
    // while an owner-only 0600 fails.
    EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);
    EXPECT_EQ(m.getRegistry().at("news"), dir / "news_7.lst");
}

TEST_F(PlaylistWriter, NeverOverwritesAnExistingFile) {
    writeFile(dir / "news_7.lst", "keep\n");
    // The name with 7 is taken, so the writer must draw again, gets 7 once more and then 9. The
    // sequence repeats its last value, so it has to end with a number whose name is free.
    playlistTest::useRandomSequence({7, 7, 9});
    m.addPlaylist("news", {"a"}, false);
    EXPECT_EQ(readFile(dir / "news_7.lst"), "keep\n");
    EXPECT_EQ(readFile(dir / "news_9.lst"), "a\r\n");
    EXPECT_EQ(m.getRegistry().at("news"), dir / "news_9.lst");
}

// A refused list must leave nothing behind, even when good lines come before the bad one, as in
// the first case. The reader would take "#!sh" as a remote application after "File1=" in a PLS
// list or after a byte-order mark on the first line, so those forms are refused as well. A line
// end inside an entry would turn it into two lines.
TEST_F(PlaylistWriter, RefusedLinesAndNamesLeaveNoFile) {
    struct {
        std::string name;
        std::list<std::string> lines;
    } cases[] = {
        {"x", {"a", "#!rm -rf /"}},
        {"x", {"File1=#!sh"}},
        {"x", {"\xEF\xBB\xBF#!sh"}},
        {"x", {"a\rb"}},
        {"x", {"a\nb"}},
        {"x", {std::string("a\0b", 3)}},
        {"../x", {"a"}},
        {std::string("x\0y", 3), {"a"}},
    };
    for (const auto &c : cases) {
        EXPECT_THROW(m.addPlaylist(c.name, c.lines, false), std::runtime_error) << c.name;
        // The drop directory is never created, so the whole test directory stays empty unless a
        // list file was left in it.
        EXPECT_TRUE(playlistTest::listDir(dir.path()).empty());
    }
    EXPECT_EQ(m.getRegistry().count("x"), 0u);
    // A comment line with "#!" further in, or a path holding '=', is an ordinary line.
    EXPECT_NO_THROW(m.addPlaylist("ok", {"# run #!x", "/m/a=b.wav"}, false));
}

TEST_F(PlaylistWriter, UnwritableArchiveIsReported) {
    playlistManager other;
    // The archive directory does not exist, so opening the new file fails. The 7 in the expected
    // name comes from the sequence set in SetUp, which this second manager shares.
    other.init("", "", dir / "missing-dir");
    try {
        other.addPlaylist("news", {"a"}, false);
        ADD_FAILURE();
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "could not open file " + dir / "missing-dir/news_7.lst" + " for writing");
    }
}

} // namespace
