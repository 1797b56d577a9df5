// The calendar file: the byte-exact writer, reading back, bad entries, and files that
// must survive a failed load or a failed write.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "calendar_support.h"
#include "control/calendar/calendar_manager.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"
#include "tests/support/xmllint.h"

using namespace calendarTest;
using testSupport::readFile;
using testSupport::TempDir;
using testSupport::writeFile;

namespace {

const std::string kFixtures = std::string(WAVEHUB_FIXTURES) + "/calendar/";
const std::string kEmpty = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<eventlist>\n</eventlist>\n";

std::vector<std::string> errors(testSupport::logCapture &log) {
    std::vector<std::string> out;
    for (const std::string &l : log.lines())
        if (l.rfind("E:", 0) == 0) out.push_back(l.substr(2));
    return out;
}

std::vector<std::string> dirNames(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(CalendarFile, WriterIsByteExactAndReadsBackToTheSameFile) {
    scope s;
    TempDir dir;
    calendarManager m;
    {
        stackLock sl(m);
        m.addRelayEvent("2024/5/1", "", "8:0:0", "100:00:00", "", "", "http://h/s?a=1&b=\"2\"", "2");
        m.addDjEvent("2024/5/1", "2024/12/31", "20:30:00", "00:00:00", "", "62", "1", "5", "A&B <C>");
        m.addPlaylistEvent("", "", "01:00:00", "", "00:15:00", "128", "", "", "", "Rock 'n' \"Roll\"");
        m.addDjEvent("", "", "", "", "", "", "", "", "alice");
    }
    const std::string first = dir / "first.xml", second = dir / "second.xml";
    ASSERT_TRUE(m.save(first));
    const std::string fixture = readFile(kFixtures + "written.xml");
    EXPECT_EQ(readFile(first), fixture);

    calendarManager again;
    ASSERT_TRUE(again.load(first));
    ASSERT_TRUE(again.save(second));
    EXPECT_EQ(readFile(second), fixture);
    {
        stackLock sl(again);
        auto *dj = dynamic_cast<calendarEntry_dj *>(again.events().at(2));
        ASSERT_NE(dj, nullptr);
        EXPECT_EQ(dj->djName().hideAsString(), "A&B <C>");
    }

    const std::string list = again.listEvents().hideAsString();
    EXPECT_NE(list.find("<dj archive=\"1\">A&amp;B &lt;C&gt;</dj>\n<active>0</active>\n<id>2</id>\n<calendar  "),
              std::string::npos);
    EXPECT_EQ(testSupport::xmllintComplaints({readFile(first), kEmpty, "<eventlist>" + list + "</eventlist>"}), "");
}

TEST(CalendarFile, BadEntriesAreLoggedAndSkipped) {
    scope s;
    testSupport::logCapture log;
    calendarManager m;
    EXPECT_TRUE(m.load(kFixtures + "bad_entries.xml"));
    EXPECT_EQ(errors(log), (std::vector<std::string>{
                               "[CALENDARMGR] Bad entry. missing calendar node. Entry number 1",
                               "[CALENDARMGR] Bad entry type () for entry number 2",
                               "[CALENDARMGR] Bad entry type (Relay) for entry number 3",
                               "[CALENDARMGR] Bad entry. Missing playlist subtag for entry number 4",
                               "[CALENDARMGR] Bad entry. playlist is empty. Entry number 5",
                               "[CALENDARMGR] Bad entry. Missing relay subtag for entry number 6",
                               "[CALENDARMGR] Relay url cannot be empty",
                               "[CALENDARMGR] Bad entry. dj name is empty for entry number 8",
                               "[CALENDARMGR] Periodic event needs a start time (period) above 00:00:00",
                           }));
    stackLock sl(m);
    std::vector<int> ids;
    for (auto &kv : m.events()) ids.push_back(kv.first);
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(dynamic_cast<calendarEntry_relay *>(m.events().at(1))->m_url, "http://good/1");
    EXPECT_EQ(dynamic_cast<calendarEntry_dj *>(m.events().at(2))->m_archive, 1);
    EXPECT_EQ(dynamic_cast<calendarEntry_playlist *>(m.events().at(3))->m_shuffle, 0);
}

TEST(CalendarFile, AFileThatFailedToLoadIsNeverOverwritten) {
    scope s;
    TempDir dir;
    struct row {
        const char *name;
        std::string content;
        std::string error; // the end of the load's error line
    };
    const std::vector<row> rows = {
        {"malformed.xml", "<eventlist><event type=\"dj\">", "XML parser error: "},
        {"empty.xml", "", "XML parser error: "},
    };
    for (const row &r : rows) {
        const std::string f = dir / r.name;
        writeFile(f, r.content);
        testSupport::logCapture log;
        calendarManager m;
        EXPECT_FALSE(m.load(f));
        EXPECT_FALSE(m.save(f));
        {
            stackLock sl(m);
            m.addRelayEvent("", "", "", "", "", "", "http://a/", "");
        }
        EXPECT_FALSE(m.save(f)); // also after changes (the "/writeconfig" path)
        EXPECT_EQ(readFile(f), r.content) << r.name;
        const auto e = errors(log);
        ASSERT_EQ(e.size(), 3u) << r.name;
        EXPECT_EQ(e[0].rfind("[CALENDARMGR] Could not load calendar file (" + f + ") " + r.error, 0), 0u) << e[0];
        EXPECT_EQ(e[1], "[CALENDARMGR] Calendar file (" + f + ") was not loaded; it is not overwritten");
        // Another name is written as usual.
        EXPECT_TRUE(m.save(dir / "other.xml"));
    }

    // Too large: refused before anything is read, and kept.
    const std::string big = dir / "big.xml";
    writeFile(big, "");
    ASSERT_EQ(truncate(big.c_str(), calendarManager::maxFileSize + 1), 0);
    testSupport::logCapture log;
    calendarManager m;
    EXPECT_FALSE(m.load(big));
    EXPECT_FALSE(m.save(big));
    struct stat st;
    ASSERT_EQ(stat(big.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, calendarManager::maxFileSize + 1);
    EXPECT_EQ(errors(log).at(0), "[CALENDARMGR] Could not load calendar file (" + big + ") file is too large.");
}

TEST(CalendarFile, AMissingFileIsCreatedEmptyAndModesAreKept) {
    scope s;
    TempDir dir;
    const std::string f = dir / "calendar.xml";
    testSupport::logCapture log;
    calendarManager m;
    EXPECT_FALSE(m.load(f));
    EXPECT_TRUE(m.save(f));
    EXPECT_EQ(readFile(f), kEmpty);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(errors(log), std::vector<std::string>{"[CALENDARMGR] Could not load calendar file (" + f +
                                                    ") could not open file."});

    // An existing file keeps its mode.
    ASSERT_EQ(chmod(f.c_str(), 0600), 0);
    {
        stackLock sl(m);
        m.addRelayEvent("", "", "", "", "", "", "http://a/", "");
    }
    EXPECT_TRUE(m.save(f));
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(readFile(f).find("http://a/"), std::string::npos);
    EXPECT_EQ(dirNames(dir.path()), (std::vector<std::string>{"calendar.xml"}));
}

// Only an absent file, an empty one or a calendar is replaced; anything else is left
// as it is. A symbolic link is followed to what it leads to, which is replaced under the
// same rule, and the link stays.
TEST(CalendarFile, OnlyACalendarIsOverwritten) {
    scope s;
    TempDir dir;
    const std::string text = "root:$6$secret:19000:0:99999:7:::\n";
    writeFile(dir / "target.txt", text);
    ASSERT_EQ(mkdir((dir / "keep").c_str(), 0700), 0);
    writeFile(dir / "keep/old.xml", kEmpty);
    ASSERT_EQ(mkfifo((dir / "fifo.xml").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir / "dir.xml").c_str(), 0700), 0);
    writeFile(dir / "other.xml", "<?xml version=\"1.0\"?><config><adminpassword>x</adminpassword></config>");
    writeFile(dir / "bare.xml", "<eventlist/>");
    writeFile(dir / "empty.xml", "");
    const std::pair<const char *, const char *> links[] = {
        {"link.xml", "target.txt"},          {"tocalendar.xml", "keep/old.xml"}, {"chain.xml", "tocalendar.xml"},
        {"dangling.xml", "keep/new.xml"},    {"tofifo.xml", "fifo.xml"},         {"todir.xml", "dir.xml"},
        {"loop1.xml", "loop2.xml"},          {"loop2.xml", "loop1.xml"},         {"toother.xml", "other.xml"},
        {"nofolder.xml", "none/new.xml"},
    };
    for (const auto &[name, to] : links) ASSERT_EQ(symlink(to, (dir / name).c_str()), 0) << name;
    struct row {
        const char *name;
        std::string refusal; // "" when the calendar is written
        const char *written; // the file that then holds it
    };
    const std::string linkTo = "it is a symbolic link to " + dir.path() + "/";
    const std::vector<row> rows = {
        {"absent.xml", "", "absent.xml"},
        {"empty.xml", "", "empty.xml"},
        {"bare.xml", "", "bare.xml"},
        {"target.txt", "it is not a calendar document (XML parser error: ", nullptr},
        {"other.xml", "it is not a calendar document", nullptr},
        {"fifo.xml", "it is not a regular file", nullptr},
        {"dir.xml", "it is not a regular file", nullptr},
        {"link.xml", linkTo + "target.txt and it is not a calendar document (XML parser error: ", nullptr},
        {"toother.xml", linkTo + "other.xml and it is not a calendar document", nullptr},
        {"tofifo.xml", linkTo + "fifo.xml and it is not a regular file", nullptr},
        {"todir.xml", linkTo + "dir.xml and it is not a regular file", nullptr},
        {"loop1.xml", "it is a symbolic link that leads through too many links", nullptr},
        {"tocalendar.xml", "", "keep/old.xml"},
        {"chain.xml", "", "keep/old.xml"},
        {"dangling.xml", "", "keep/new.xml"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string f = dir / r.name;
        std::string target;
        const std::string why = calendarFileRefusal(f, nullptr, &target);
        EXPECT_EQ(why.substr(0, r.refusal.size()), r.refusal);
        EXPECT_EQ(why.empty(), r.refusal.empty()) << why;
        struct stat before {};
        const bool existed = lstat(f.c_str(), &before) == 0;
        testSupport::logCapture log;
        calendarManager m;
        {
            stackLock sl(m);
            m.addRelayEvent("", "", "", "", "", "", std::string("http://a/") + r.name, "");
        }
        EXPECT_EQ(m.save(f), r.refusal.empty());
        struct stat after {};
        if (r.refusal.empty()) {
            EXPECT_EQ(target, dir / r.written);
            EXPECT_NE(readFile(dir / r.written).find(std::string("http://a/") + r.name), std::string::npos);
            EXPECT_TRUE(errors(log).empty());
            ASSERT_EQ(lstat(f.c_str(), &after), 0);
            EXPECT_EQ(S_ISLNK(after.st_mode), existed && S_ISLNK(before.st_mode)); // a link stays a link
        } else {
            ASSERT_EQ(lstat(f.c_str(), &after), 0);
            EXPECT_TRUE(existed);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(errors(log), std::vector<std::string>{"[CALENDARMGR] Calendar file (" + f +
                                                            ") is not overwritten: " + why});
        }
    }
    EXPECT_EQ(readFile(dir / "target.txt"), text);
    // Nothing but the calendars written is left beside them.
    EXPECT_EQ(dirNames(dir / "keep"), (std::vector<std::string>{"new.xml", "old.xml"}));
    // A link into a folder that does not exist: refused by nothing, failing to write.
    calendarManager m;
    EXPECT_FALSE(m.save(dir / "nofolder.xml"));
}

// Loading reads a calendar through a link; a link that saving would refuse is refused
// at load already, with its reason, and never written; a FIFO does not hang the load.
TEST(CalendarFile, LoadFollowsLinksToCalendarsOnly) {
    scope s;
    TempDir dir;
    writeFile(dir / "real.xml", readFile(kFixtures + "written.xml"));
    writeFile(dir / "notes.txt", "milk\n");
    ASSERT_EQ(symlink("real.xml", (dir / "cal.xml").c_str()), 0);
    ASSERT_EQ(symlink("notes.txt", (dir / "bad.xml").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo.xml").c_str(), 0600), 0);

    calendarManager m;
    ASSERT_TRUE(m.load(dir / "cal.xml"));
    {
        stackLock sl(m);
        EXPECT_EQ(m.events().size(), 4u);
    }
    EXPECT_TRUE(m.save(dir / "cal.xml"));
    EXPECT_EQ(readFile(dir / "real.xml"), readFile(kFixtures + "written.xml"));

    const std::pair<std::string, std::string> refused[] = {
        {"bad.xml", "is refused: it is a symbolic link to " + dir.path() +
                        "/notes.txt and it is not a calendar document (XML parser error: syntax error at line 1)."},
        {"fifo.xml", "it is not a regular file."},
    };
    for (const auto &[name, why] : refused) {
        SCOPED_TRACE(name);
        testSupport::logCapture log;
        calendarManager b;
        EXPECT_FALSE(b.load(dir / name));
        EXPECT_FALSE(b.save(dir / name));
        EXPECT_EQ(errors(log), (std::vector<std::string>{
                                   "[CALENDARMGR] Could not load calendar file (" + (dir / name) + ") " + why,
                                   "[CALENDARMGR] Calendar file (" + (dir / name) +
                                       ") was not loaded; it is not overwritten"}));
    }
    EXPECT_EQ(readFile(dir / "notes.txt"), "milk\n");
}

TEST(CalendarFile, AWriteFailingPartWayLeavesTheOldFileAndNoTemporary) {
    scope s;
    TempDir dir;
    const std::string f = dir / "calendar.xml";
    writeFile(f, kEmpty);
    calendarManager m;
    ASSERT_TRUE(m.load(f));
    {
        stackLock sl(m);
        for (int i = 0; i < 50; ++i) m.addRelayEvent("", "", "", "", "", "", "http://host/stream", "");
    }
    testSupport::logCapture log;
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ign {}, old {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ign, &old);
    struct rlimit small = saved;
    small.rlim_cur = 512;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool ok = m.save(f);
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_FALSE(ok);
    EXPECT_EQ(readFile(f), kEmpty);
    EXPECT_EQ(dirNames(dir.path()), std::vector<std::string>{"calendar.xml"});
    EXPECT_EQ(errors(log), std::vector<std::string>{"[CALENDARMGR] I/O error writing to file"});

    // A directory that cannot take the temporary.
    EXPECT_FALSE(m.save(dir / "no/such/dir/calendar.xml"));
}

} // namespace

namespace {

TEST(CalendarFile, NamesAndUrlsReadBackUnchanged) {
    scope s;
    TempDir dir;
    // (The reader trims the blanks around an element's text, so names keep only inner ones.)
    const std::vector<std::string> texts = {"A&B <C> \"D\" 'E'", "tab\there", "cr\rlf\ncrlf\r\nend",
                                            "caf\xc3\xa9 \xe2\x82\xac", "&amp;"};
    calendarManager m;
    {
        stackLock sl(m);
        for (const std::string &t : texts) {
            m.addRelayEvent("", "", "", "", "", "", "http://h/" + t, "");
            m.addDjEvent("", "", "", "", "", "", "", "", uniString::utf8(t));
            m.addPlaylistEvent("", "", "", "", "", "", "", "", "", uniString::utf8(t));
        }
    }
    const std::string f = dir / "c.xml";
    ASSERT_TRUE(m.save(f));
    calendarManager back;
    ASSERT_TRUE(back.load(f));
    stackLock sl(back);
    ASSERT_EQ(back.events().size(), texts.size() * 3);
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(dynamic_cast<calendarEntry_relay *>(back.events().at(int(3 * i + 1)))->m_url, "http://h/" + texts[i]);
        EXPECT_EQ(dynamic_cast<calendarEntry_dj *>(back.events().at(int(3 * i + 2)))->djName().hideAsString(), texts[i]);
        EXPECT_EQ(dynamic_cast<calendarEntry_playlist *>(back.events().at(int(3 * i + 3)))->m_playlist.hideAsString(),
                  texts[i]);
    }
    EXPECT_EQ(testSupport::xmllintComplaints({readFile(f)}), "");
}

} // namespace
