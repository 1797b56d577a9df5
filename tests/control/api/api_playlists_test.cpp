// The playlist operations of the admin API over a real playlist manager on a temporary
// tree: a 25-entry main playlist in a directory whose name holds '&', an archive
// directory for the list files the API writes, and the replies read through xmllint.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/config.h"
#include "sources/playlist/playlist_manager.h"
#include "support/log_capture.h"
#include "support/temp_files.h"
#include "tests/control/api/api_rig.h"
#include "tests/sources/playlist/playlist_fixtures.h"

namespace {

using apiRig::formValue;
using apiRig::postXml;
using apiRig::xpath;

// Numbers below 10 are padded to two digits, so song 3 is s03.wav and song 24 is s24.wav.
std::string songName(int i) { return "s" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".wav"; }

// The real playlist manager works on a small tree: the songs and main.lst in a&b, the archive
// directory where the API puts its list files, and a drop directory. The '&' is in the path of
// each song, so form encoding and XML escaping are exercised by most of the tests.
class ApiPlaylists : public ::testing::Test {
protected:
    void SetUp() override {
        gConfig.resetOptions();
        songs = dir / "a&b";
        archive = dir / "archive";
        // ASSERT ends SetUp at the first directory that cannot be made, so the manager is not
        // built on half a tree.
        ASSERT_EQ(mkdir(songs.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(archive.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir / "drop").c_str(), 0755), 0);
        std::string list;
        // The list holds bare file names while song() gives full paths. The tests expect full
        // paths back, so a relative entry has to be resolved against the directory of its list.
        // The song files are empty: they need to exist, not to play.
        for (int i = 0; i < 25; ++i) {
            testSupport::writeFile(songs + "/" + songName(i), "");
            list += songName(i) + "\n";
        }
        mainPath = songs + "/main.lst";
        testSupport::writeFile(mainPath, list);
        gPlaylistManager = new playlistManager;
        gPlaylistManager->init(mainPath, dir / "drop", archive);
        // The random numbers are fixed so that the name of a written list file can be foretold:
        // playlist api becomes api_7.lst.
        playlistTest::useRandomSequence({7});
    }
    void TearDown() override {
        // The manager goes before the random source is reset, so it does not outlive the source it
        // was set up with.
        delete gPlaylistManager;
        gPlaylistManager = nullptr;
        setPlaylistRandomSource(nullptr);
        gConfig.resetOptions();
    }

    std::string listReply() { return postXml("op=listplaylists&seq=1"); }
    std::vector<std::string> archiveFiles() {
        std::vector<std::string> names = playlistTest::listDir(archive);
        // The order in which a directory is read is not defined, so the names are sorted before
        // tests use them by position.
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string song(int i) { return songs + "/" + songName(i); }

    testSupport::TempDir dir;
    std::string songs, archive, mainPath;
};

TEST_F(ApiPlaylists, ListShowsRegistryCurrentAndMainWithEscapedPath) {
    const std::string other = dir / "x&y.pls";
    testSupport::writeFile(other, "");
    // formValue encodes the path, since a bare '&' in it would end the parameter and cut the file
    // name to "x".
    postXml("op=addplaylist&seq=1&name=B&format=file&filename=" + formValue(other));
    const std::string body = listReply();
    // The raw text carries the entity; xmllint reads it back as '&'.
    EXPECT_NE(body.find("<path>" + dir.path() + "/a&amp;b/main.lst</path>"), std::string::npos) << body;
    EXPECT_EQ(xpath(body, "string(/response/data/currentplaylist)"), "main");
    EXPECT_EQ(xpath(body, "string(/response/data/masterplaylist)"), "main");
    EXPECT_EQ(xpath(body, "count(//playlists/playlist)"), "2");
    // Name order, byte by byte ("B" before "main"); the registration did not activate B.
    EXPECT_EQ(xpath(body, "string(//playlist[1]/name)"), "B");
    EXPECT_EQ(xpath(body, "string(//playlist[1]/path)"), other);
    EXPECT_EQ(xpath(body, "string(//playlist[2]/path)"), mainPath);
    // The raw text is compared here because reading through XPath would not show the line breaks
    // and tabs between the elements.
    EXPECT_NE(body.find("<playlist>\n\t<name>B</name>\n\t<path>"), std::string::npos) << body;
}

TEST_F(ApiPlaylists, PlaylistDataWholeOrOnePage) {
    struct row {
        std::string query;
        // The range is half open and counts from 0, so end - first is the number of entries
        // expected, and the last one shown is end - 1.
        int first, end; // entries shown; first < 0: an error instead
        std::string error;
    };
    // Pages count from 0: page 2 of 10 starts at 20 and holds the last five entries. A page past
    // the end is empty and not an error, and so is a page size of 0. If the product in the
    // wrapping row did wrap, the page would start at entry 4 and show ten songs. max and page go
    // together; either one alone is refused.
    const std::vector<row> rows = {
        {"&name=main", 0, 25, ""},
        {"&name=main&max=10&page=0", 0, 10, ""},
        {"&name=main&max=10&page=2", 20, 25, ""},
        {"&name=main&max=10&page=3", 25, 25, ""},
        // 429496730 × 10 wraps to 4 in 32 bits.
        {"&name=main&max=10&page=429496730", 25, 25, ""},
        {"&name=main&max=4294967295&page=4294967295", 25, 25, ""},
        {"&name=main&max=0&page=0", 0, 0, ""},
        {"&name=main&max=10", -1, 0, "(main) Both max and page parameters must be provided"},
        {"&name=main&page=1", -1, 0, "(main) Both max and page parameters must be provided"},
        {"&max=10&page=1", -1, 0, "() Name parameter can not be empty"},
        {"&name=a%26b", -1, 0, "(a&b) a&b not found"},
    };
    for (const row &r : rows) {
        const std::string body = postXml("op=playlistdata&seq=1" + r.query);
        if (r.first < 0) {
            EXPECT_EQ(xpath(body, "string(/response/error)"), r.error) << r.query;
            EXPECT_EQ(xpath(body, "count(/response/data)"), "0") << r.query;
            continue;
        }
        EXPECT_EQ(xpath(body, "count(/response/error)"), "0") << r.query << body;
        // The total is that of the whole playlist, whatever page is shown, so a client can work
        // out the number of pages even from an empty one.
        EXPECT_EQ(xpath(body, "string(/response/data/playlist/@total)"), "25") << r.query;
        EXPECT_EQ(xpath(body, "count(//playlist/entry)"), std::to_string(r.end - r.first)) << r.query;
        // An empty page has no first or last entry to compare, so the count above is its whole
        // check.
        if (r.end > r.first) {
            EXPECT_EQ(xpath(body, "string(//playlist/entry[1])"), song(r.first)) << r.query;
            EXPECT_EQ(xpath(body, "string(//playlist/entry[last()])"), song(r.end - 1)) << r.query;
        }
    }
}

TEST_F(ApiPlaylists, AddedListFileHoldsTheEntriesUpToTheFirstGap) {
    // entry2 is missing, so reading stops after entry1 and entry3 is dropped without an error.
    const std::string body = postXml("op=addplaylist&seq=1&name=api&format=list&entry0=" + formValue(song(3)) +
                                     "&entry1=" + formValue(song(4)) + "&entry3=" + formValue(song(5)));
    EXPECT_EQ(xpath(body, "count(/response/*)"), "0") << body;
    const std::vector<std::string> files = archiveFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], "api_7.lst");
    const std::string expected = dir / "expected.lst";
    // The written file ends each line with CR LF, the last one included.
    testSupport::writeFile(expected, song(3) + "\r\n" + song(4) + "\r\n");
    // cmp -s prints nothing and exits with 0 only if both files hold the same bytes, so an extra
    // line or another line ending fails the test.
    EXPECT_EQ(std::system(("cmp -s '" + expected + "' '" + archive + "/" + files[0] + "'").c_str()), 0);

    const std::string list = listReply();
    // The playlist is registered under the path of the file just written, and adding it does not
    // make it the current one.
    EXPECT_EQ(xpath(list, "string(//playlist[name=\"api\"]/path)"), archive + "/api_7.lst");
    EXPECT_EQ(xpath(list, "string(/response/data/currentplaylist)"), "main");
    const std::string data = postXml("op=playlistdata&seq=1&name=api");
    EXPECT_EQ(xpath(data, "string(//playlist/@total)"), "2");
    EXPECT_EQ(xpath(data, "string(//playlist/entry[2])"), song(4));
}

// Song names holding '[', '?' or '*', given in an added list or in a registered file:
// each is that one file, beside files its pattern reading would also match.
TEST_F(ApiPlaylists, AddedNamesThatLookLikePatternsAreThoseFiles) {
    const std::vector<std::string> names = {songs + "/Live [2001].wav", songs + "/What?.wav", songs + "/a*b.wav"};
    for (const std::string &n : names) testSupport::writeFile(n, "");
    // Each of these would match one of the names read as a pattern: [2001] stands for one of its
    // characters and so fits "Live 2.wav", the question mark fits the x, and the star fits nothing
    // at all, as in "ab.wav".
    for (const char *other : {"/Live 2.wav", "/Whatx.wav", "/ab.wav"}) testSupport::writeFile(songs + other, "");
    const std::string file = dir / "odd.lst";
    testSupport::writeFile(file, names[0] + "\n" + names[1] + "\n" + names[2] + "\n");
    std::string list = "op=addplaylist&seq=1&name=list&format=list";
    for (size_t i = 0; i < names.size(); ++i) list += "&entry" + std::to_string(i) + "=" + formValue(names[i]);
    // The same three names go in by both routes, once as entries in the request and once through a
    // list file that is registered, and both must read them alike.
    for (const std::string &add : {list, "op=addplaylist&seq=1&name=file&format=file&filename=" +
                                             formValue(file)}) {
        const std::string body = postXml(add);
        ASSERT_EQ(xpath(body, "count(/response/error)"), "0") << body;
    }
    for (const char *name : {"list", "file"}) {
        const std::string data = postXml(std::string("op=playlistdata&seq=1&name=") + name);
        // A pattern reading would spoil this total or the names below: "What?.wav" would give two
        // files, and "Live [2001].wav" would give "Live 2.wav" but not itself.
        ASSERT_EQ(xpath(data, "string(//playlist/@total)"), "3") << name << data;
        for (size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(xpath(data, "string(//playlist/entry[" + std::to_string(i + 1) + "])"), names[i]) << name;
    }
}

TEST_F(ApiPlaylists, FileFormatReadsTheFileOnlyForGain) {
    const std::string missing = dir / "missing.lst";
    // "yes" is not "1": the file is not read, so a missing one is registered.
    std::string body =
        postXml("op=addplaylist&seq=1&name=later&format=file&calcrg=yes&filename=" + formValue(missing));
    EXPECT_EQ(xpath(body, "count(/response/error)"), "0") << body;
    body = postXml("op=addplaylist&seq=1&name=gain&format=file&calcrg=1&filename=" + formValue(missing));
    // With calcrg=1 the file is needed at once, so a missing one is an error, and the name is not
    // registered.
    EXPECT_EQ(xpath(body, "string(/response/error)"), "no playlist file found " + missing);
    const std::string list = listReply();
    EXPECT_EQ(xpath(list, "string(//playlist[name=\"later\"]/path)"), missing);
    EXPECT_EQ(xpath(list, "count(//playlist[name=\"gain\"])"), "0");
}

// A file that does not read as a playlist is refused with a count, and none of its
// lines reaches the log, the registry or a reply.
TEST_F(ApiPlaylists, AFileThatIsNoPlaylistIsRefusedUnread) {
    // The four files stand on both sides of the check. All three lines of the first name no file,
    // and two of three in half.lst, so both are refused. One missing song among three is accepted,
    // and so is a file with just a comment and a blank line, since it has no entry that could be
    // wrong.
    const std::string secrets = dir / "shadow", mixed = dir / "mixed.lst", comments = dir / "comments.lst";
    testSupport::writeFile(secrets, "root:$6$abcdef:19000:0:99999:7:::\nop:$6$ghijkl:19000:0:99999:7:::\n"
                                    "adminpassword=hunter2\n");
    // Two songs and a missing one: a playlist with a gap, not a foreign file.
    testSupport::writeFile(mixed, song(1) + "\n" + song(2) + "\n" + dir / "gone.wav" + "\n");
    testSupport::writeFile(comments, "# nothing yet\n\n");
    const std::string wrongFormat = dir / "half.lst";
    testSupport::writeFile(wrongFormat, song(1) + "\nkey=value\nother=value\n");
    struct row {
        std::string file, error;
    };
    const std::vector<row> rows = {
        {secrets, "File " + secrets + " is not a playlist: 3 of its 3 lines name no file"},
        {wrongFormat, "File " + wrongFormat + " is not a playlist: 2 of its 3 lines name no file"},
        {mixed, ""},
        {comments, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.file);
        std::vector<std::string> lines;
        std::string body;
        {
            // The capture covers the add alone, and its lines are copied out before the block
            // ends, so that they can still be searched afterwards.
            testSupport::logCapture log;
            body = postXml("op=addplaylist&seq=1&name=p&format=file&filename=" + formValue(r.file));
            lines = log.lines();
        }
        EXPECT_EQ(xpath(body, "string(/response/error)"), r.error);
        EXPECT_EQ(xpath(listReply(), "count(//playlist[name=\"p\"])"), r.error.empty() ? "1" : "0");
        // The words searched for come from the files themselves: the first two from shadow,
        // "value" from half.lst. "gone.wav" comes from a list that is accepted, so a missing entry
        // must not be quoted in the log either.
        for (const std::string &l : lines) {
            EXPECT_EQ(l.find("$6$"), std::string::npos) << l;
            EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
            EXPECT_EQ(l.find("value"), std::string::npos) << l;
            EXPECT_EQ(l.find("gone.wav"), std::string::npos) << l;
        }
        // This frees the name p for the next row. After a refused add there is nothing to delete,
        // and the error reply is ignored.
        postXml("op=deleteplaylist&seq=1&name=p");
    }
}

TEST_F(ApiPlaylists, RefusedAdditionsChangeNothing) {
    // These are valid parts for the rows below, so that a row fails for its own fault and not for
    // a missing entry or file name.
    const std::string ok = "&entry0=" + formValue(song(1));
    const std::string file = "&filename=" + formValue(song(1));
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"&format=list" + ok, "Name is missing"},
        {"&name=a%0Ab&format=list" + ok, "Name cannot hold a line break or NUL"},
        {"&name=a%0Db&format=file" + file, "Name cannot hold a line break or NUL"},
        {"&name=a%00b&format=list" + ok, "Name cannot hold a line break or NUL"},
        {"&name=x&format=file&filename=%2Fa%0Ab", "Filename cannot hold a line break or NUL"},
        {"&name=x&format=file&filename=%2Fa%00b", "Filename cannot hold a line break or NUL"},
        {"&name=x&format=file", "Missing filename"},
        {"&name=x&format=list&entry1=" + formValue(song(1)), "Entry list is empty"},
        {"&name=x" + ok, "Unknown format type "},
        {"&name=x&format=List" + ok, "Unknown format type List"},
        {"&name=a%2Fb&format=list" + ok, "Playlist name a/b may not contain '/' or NUL"},
        {"&name=x&format=list&entry0=a%0D%0Ab", "Playlist line 1 holds a line break or NUL"},
        {"&name=x&format=list" + ok + "&entry1=%23!touch%20%2Ftmp%2Fpwned",
         "Playlist line 2 would run a program; remote applications come only from playlist files on disk"},
        {"&name=x&format=list&entry0=title%3D%23!id", "Playlist line 1 would run a program; remote applications "
                                                       "come only from playlist files on disk"},
    };
    const std::string before = listReply();
    for (const auto &[query, error] : rows) {
        const std::string body = postXml("op=addplaylist&seq=1" + query);
        EXPECT_EQ(xpath(body, "string(/response/error)"), error) << query;
        // The archive directory must stay empty: a refused list may not leave a written file
        // behind that no playlist points to.
        EXPECT_TRUE(archiveFiles().empty()) << query;
        EXPECT_EQ(listReply(), before) << query;
    }
}

TEST_F(ApiPlaylists, DeleteRemovesOnlyTheManagersOwnListFiles) {
    postXml("op=addplaylist&seq=1&name=api&format=list&entry0=" + formValue(song(1)));
    postXml("op=addplaylist&seq=1&name=keep&format=list&entry0=" + formValue(song(2)));
    ASSERT_EQ(archiveFiles().size(), 2u);
    // The path is taken from the listing before the deletes, because the name is no longer
    // registered when the file is read at the end.
    const std::string keepPath = xpath(listReply(), "string(//playlist[name=\"keep\"]/path)");
    const std::string operatorFile = dir / "operator.lst";
    testSupport::writeFile(operatorFile, song(1) + "\n");
    postXml("op=addplaylist&seq=1&name=op&format=file&filename=" + formValue(operatorFile));
    const std::string dirList = archive + "/dir.lst";
    // A directory stands where a list file would, inside the archive and with a fitting name, so
    // the delete passes the location check and fails in the file system.
    ASSERT_EQ(mkdir(dirList.c_str(), 0755), 0);
    postXml("op=addplaylist&seq=1&name=dir&format=file&filename=" + formValue(dirList));

    struct row {
        std::string query, error;
        bool listed; // the name is still registered afterwards
    };
    // If the file was asked for and cannot be deleted, the playlist stays registered, as with op
    // and dir. Only the value 1 asks for the file: "true" removes keep from the registry and
    // leaves its file. nope is unlisted afterwards because it was not registered to begin with.
    const std::vector<row> rows = {
        {"&deletefile=1", "Name is missing", true},
        {"&name=main&deletefile=1", "You cannot delete the main playlist", true},
        {"&name=nope", "nope not found", false},
        {"&name=op&deletefile=1",
         "The file of playlist op (" + operatorFile + ") is not a list file in the archive directory; it was not deleted",
         true},
        {"&name=dir&deletefile=1", "Could not delete " + dirList + " because Is a directory", true},
        {"&name=api&deletefile=1", "", false},
        {"&name=keep&deletefile=true", "", false},
    };
    for (const row &r : rows) {
        const std::string body = postXml("op=deleteplaylist&seq=1" + r.query);
        EXPECT_EQ(xpath(body, "string(/response/error)"), r.error) << r.query;
        const size_t at = r.query.find("name=");
        if (at == std::string::npos) continue;
        // The name is cut out of the query: at + 5 skips "name=", and the text runs up to the next
        // '&'. If none follows, find gives npos, the length is then far too large, and substr
        // stops at the end of the text, as for "&name=nope".
        const std::string name = r.query.substr(at + 5, r.query.find('&', at) - at - 5);
        EXPECT_EQ(xpath(listReply(), "count(//playlist[name=\"" + name + "\"])"), r.listed ? "1" : "0") << r.query;
    }
    // The API's own file went; the one deleted without "1" and every refused one stayed.
    const std::vector<std::string> left = archiveFiles();
    // The two left are the file of keep and the directory dir.lst; api's own list file is the one
    // that went.
    EXPECT_EQ(left.size(), 2u);
    EXPECT_TRUE(std::count(left.begin(), left.end(), "dir.lst"));
    EXPECT_EQ(testSupport::readFile(keepPath), song(2) + "\r\n");
    // The operator's file lies outside the archive directory, and its content must be untouched
    // after the refused delete.
    EXPECT_EQ(testSupport::readFile(operatorFile), song(1) + "\n");
}

TEST_F(ApiPlaylists, EveryOperationWantsSeq) {
    for (const char *op : {"listplaylists", "playlistdata", "addplaylist", "deleteplaylist"}) {
        // One form serves all four operations, and each ignores what it does not use; the missing
        // seq is answered before any of them looks at its own parameters.
        const std::string body = postXml(std::string("op=") + op + "&name=main&format=list&entry0=x");
        EXPECT_EQ(xpath(body, "string(/response/@badsyntax)"), "1") << op;
        EXPECT_EQ(xpath(body, "string(/response/error)"), "Missing seq parameter") << op;
    }
    // addplaylist was among the calls, so an empty archive shows that no list file was written
    // before the seq check.
    EXPECT_TRUE(archiveFiles().empty());
}

} // namespace
