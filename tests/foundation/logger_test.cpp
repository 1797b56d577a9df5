/*
 * Checks the logger from the single formatted line up to the running thread, mostly with tables of
 * cases and exact expected text. Messages are built with the makers, then handed straight to one
 * element, to a logger's dispatch(), or to a loggerThread that writes them on its own thread.
 * Recording elements stand at the far end and keep what arrives in shared storage, so it can be
 * compared after the logger is gone. Tests with a thread send an empty message as end marker, then
 * join, then delete. The limiter for peers' lines is driven first with made-up times, then through
 * a real thread with a shortened window.
 */
#include "foundation/logger.h"
#include "support/temp_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <fstream>
#include <algorithm>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using Vantor_logger::message;

namespace {

using testSupport::TempDir;
using testSupport::readFile;
using testSupport::writeFile;

// The type letter must be one of the four that are written as lines; the rotate request and the
// end marker have types of their own and are not expected here.
const std::regex kLinePrefix(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\t[EIWD]\t)");

// The date and time take 19 characters (10 for the date, a space, 8 for the time), so the result
// starts at the first tab. A line shorter than that makes substr() throw.
std::string afterDate(const std::string &line) { return line.substr(19); }


// lstat() does not follow a symbolic link, so a link counts as existing even when its target is
// gone. Any error, not just a missing file, gives false.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}



TEST(LogLine, Format) {
    struct Case {
        const char *name;
        message::fields_t fields;
        std::string expected; // after the date
    };
    // Values with unusual bytes are given with a length: "a\0b" needs the 3, since a plain C
    // string would end at the nul and the escape would never be tested. Escaping keeps one message
    // on one line, while a tab stays as it is even though it also separates fields.
    const std::vector<Case> cases = {
        {"plain text", {{"msg", "hello"}}, "\tI\tmsg:hello\n"},
        {"empty text keeps the key", {{"msg", ""}}, "\tI\tmsg:\n"},
        {"empty key is left out", {{"", "gone"}, {"msg", "x"}}, "\tI\tmsg:x\n"},
        {"fields in key order", {{"zeta", "2"}, {"alpha", "1"}}, "\tI\talpha:1\tzeta:2\n"},
        {"tab is kept", {{"msg", "<***>\tLogger startup"}}, "\tI\tmsg:<***>\tLogger startup\n"},
        {"line feed and return cannot start a line", {{"msg", "a\nb\rc"}}, "\tI\tmsg:a\\nb\\rc\n"},
        {"other control bytes as hex", {{"msg", uniString::utf8(std::string("\x01\x1f\x1b[31m", 7))}}, "\tI\tmsg:\\x01\\x1F\\x1B[31m\n"},
        {"nul inside a value", {{"msg", uniString::utf8(reinterpret_cast<const unsigned char *>("a\0b"), 3)}},
         "\tI\tmsg:a\\x00b\n"},
        {"keys are escaped too", {{"k\ney", "v"}}, "\tI\tk\\ney:v\n"},
        {"utf-8 and DEL pass unchanged", {{"msg", "caf\xc3\xa9\x7f"}}, "\tI\tmsg:caf\xc3\xa9\x7f\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = Vantor_logger::formatLine(message('I', c.fields));
        // The date varies from run to run, so only its shape is tested. This has to hold for
        // afterDate() to cut at the right place.
        EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\t)"))) << line;
        EXPECT_EQ(afterDate(line), c.expected);
    }
}

TEST(LogLine, MakersSetTypeAndText) {
    struct Case {
        message m;
        char type;
    };
    // The makers are called with a C string, a std::string and a uniString in turn, so each of
    // these overloads is used and must give the same single field.
    const std::vector<Case> cases = {{message::error("t"), 'E'},
                                     {message::info("t"), 'I'},
                                     {message::warning(std::string("t")), 'W'},
                                     {message::debug(uniString::utf8("t")), 'D'}};
    for (const auto &c : cases) {
        EXPECT_EQ(c.m.type(), c.type);
        ASSERT_EQ(c.m.fields().size(), 1u);
        EXPECT_EQ(c.m.fields().at("msg"), uniString::utf8("t"));
        EXPECT_TRUE(std::regex_search(Vantor_logger::formatLine(c.m), kLinePrefix));
    }
    // Control messages are told apart by type alone: a default-constructed message is the end
    // marker, and a rotate request carries no fields.
    EXPECT_EQ(message::rotate().type(), message::rotateRequest);
    EXPECT_TRUE(message::rotate().fields().empty());
    EXPECT_EQ(message().type(), message::endMarker);
}

// Reads until read() returns 0 or fails. The pipe must be non-blocking: its write end is still
// open in the caller, so an empty pipe gives an error that ends the loop, where a blocking one
// would wait forever.
std::string drain(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

TEST(ConsoleElement, ErrorsToErrorDescriptorRestToOutput) {
    int out[2], err[2];
    ASSERT_EQ(pipe2(out, O_NONBLOCK), 0);
    ASSERT_EQ(pipe2(err, O_NONBLOCK), 0);
    {
        Vantor_logger::consoleLogger_element e("wavehub", out[1], err[1]);
        e.log(message::info("i"));
        e.log(message::error("e"));
        e.log(message::warning("w"));
        e.log(message::debug("d"));
    }
    // The element has been destroyed by now, so output it might hold back until its end would be
    // seen as well.
    const std::string o = drain(out[0]), r = drain(err[0]);
    EXPECT_NE(o.find("\tI\tmsg:i\n"), std::string::npos);
    EXPECT_NE(o.find("\tW\tmsg:w\n"), std::string::npos);
    EXPECT_NE(o.find("\tD\tmsg:d\n"), std::string::npos);
    EXPECT_EQ(o.find("msg:e"), std::string::npos);
    // The whole text is compared, not searched, so this also shows that no other type of message
    // reached the error descriptor.
    EXPECT_EQ(afterDate(r), "\tE\tmsg:e\n");
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
}

TEST(ConsoleElement, WriteFailureThrows) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[1]); // a closed descriptor makes write() fail
    Vantor_logger::consoleLogger_element e("wavehub", p[1], -1);
    // Information and errors go to different descriptors, p[1] and -1, so both write paths are
    // made to fail.
    for (const message &m : {message::info("x"), message::error("x")}) {
        try {
            e.log(m);
            FAIL() << "no exception";
        } catch (const std::runtime_error &ex) {
            // The message is compared in full, including the signature of log() at its start, so a
            // change of class name, namespace or parameter type shows up here.
            EXPECT_STREQ(ex.what(), "virtual void Vantor_logger::consoleLogger_element::log(const "
                                    "Vantor_logger::message&) Error writing to console");
        }
    }
    close(p[0]);
}

TEST(ApiElement, KeepsLastHundredAndCountsTheRest) {
    apiLogger_element e;
    for (int i = 0; i < 150; ++i) e.log(message::info(std::string("m").append(std::to_string(i))));
    // Starts with an old entry to show that takeMessages() replaces the contents of the queue and
    // does not append to them.
    std::deque<message> out{message::info("stale")};
    e.takeMessages(out);
    // Of 150 messages the newest 100 stay, m50 to m149. One warning that counts the 50 dropped
    // ones is put in front, which makes 101.
    ASSERT_EQ(out.size(), 101u);
    EXPECT_EQ(out[0].type(), 'W');
    EXPECT_EQ(out[0].fields().at("msg"), uniString::utf8("50 messages skipped."));
    EXPECT_EQ(out[1].fields().at("msg"), uniString::utf8("m50"));
    EXPECT_EQ(out[100].fields().at("msg"), uniString::utf8("m149"));

    // The next batch holds only what came since, and no second warning.
    e.log(message::error("later"));
    e.takeMessages(out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].fields().at("msg"), uniString::utf8("later"));
    e.takeMessages(out);
    EXPECT_TRUE(out.empty());
}

// The limit itself: with exactly 100 messages nothing is dropped, so the first entry is the
// information line and not a warning.
TEST(ApiElement, HundredMessagesDropNothing) {
    apiLogger_element e;
    for (int i = 0; i < 100; ++i) e.log(message::info("m"));
    std::deque<message> out;
    e.takeMessages(out);
    ASSERT_EQ(out.size(), 100u);
    EXPECT_EQ(out[0].type(), 'I');
}

TEST(FileElement, BackupNames) {
    struct Case {
        std::string file;
        int n;
        std::string expected;
    };
    // The number goes before the last point of the file name proper, so "b.tar.gz" becomes
    // "b.tar_1.gz". A name without a point gets "_2." at its end, with the point kept. A leading
    // point counts like any other, which puts the number before "hidden".
    const std::vector<Case> cases = {
        {"/tmp/wavehub.log", 2, "/tmp/wavehub_2.log"},
        {"/var/log/wavehub", 2, "/var/log/wavehub_2."},
        {"w.log", 5, "w_5.log"},
        {"/a/b.tar.gz", 1, "/a/b.tar_1.gz"},
        {"/a/.hidden", 3, "/a/_3.hidden"},
        // A point in a directory name must not send backups to another directory.
        {"/var/log.d/wavehub", 2, "/var/log.d/wavehub_2."},
        {"/var/log.d/w.log", 4, "/var/log.d/w_4.log"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(Vantor_logger::fileLogger_element::buildBackupName(c.file, c.n), c.expected);
    }
}

TEST(FileElement, StartRotatesIntoFiveBackups) {
    TempDir dir;
    const std::string live = dir / "w.log";
    writeFile(live, "run0\n");
    for (int run = 1; run <= 7; ++run) {
        // Each construction counts as a start: it moves the last run's file to _1 and shifts the
        // older ones up by one. The element is destroyed at the end of each pass, so the next
        // start finds a closed file.
        Vantor_logger::fileLogger_element e("wavehub", live, 86400000, 5);
        EXPECT_EQ(readFile(live), "") << "every start begins a fresh file";
        e.log(message::info("run" + std::to_string(run)));
    }
    // Newest first: run6 in _1 ... run2 in _5; run0 and run1 have fallen off.
    for (int k = 1; k <= 5; ++k) {
        // Backup k holds run 7 - k: _1 has run6 and _5 has run2. The line feed in the searched
        // text marks the end of the number.
        const std::string text = readFile(dir / ("w_" + std::to_string(k) + ".log"));
        EXPECT_NE(text.find("msg:run" + std::to_string(7 - k) + "\n"), std::string::npos) << k << ": " << text;
    }
    EXPECT_FALSE(exists(dir / "w_6.log"));
    EXPECT_NE(readFile(live).find("msg:run7"), std::string::npos);
}

TEST(FileElement, CreatesWithExplicitModeAndLeavesUmask) {
    TempDir dir;
    // A mask of 022 would turn a default mode of 0666 into 0644, but leaves 0640 untouched, so the
    // check below tells an explicit mode from a default one.
    const mode_t old = umask(022);
    {
        Vantor_logger::fileLogger_element e("wavehub", dir / "m.log", 86400000, 5);
        e.log(message::info("x"));
    }
    // umask() can only be read by setting it, so one call both restores the old mask and returns
    // the one the element left behind.
    const mode_t after = umask(old);
    EXPECT_EQ(after, 022u) << "the umask is the process's, not the logger's";
    struct stat st;
    ASSERT_EQ(stat((dir / "m.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(FileElement, RefusesWhatIsNotARegularFile) {
    TempDir dir;
    writeFile(dir / "target.log", "secret\n");
    ASSERT_EQ(symlink((dir / "target.log").c_str(), (dir / "link.log").c_str()), 0);
    // Opening a fifo for writing normally waits for a reader. There is none here, so an element
    // that opened it in the plain way would hang this test and not just fail it.
    ASSERT_EQ(mkfifo((dir / "fifo.log").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir / "dir.log").c_str(), 0700), 0);
    for (const std::string name : {"link.log", "fifo.log", "dir.log", "missing/x.log"}) {
        SCOPED_TRACE(name);
        const std::string path = dir / name;
        try {
            Vantor_logger::fileLogger_element e("wavehub", path, 86400000, 5);
            FAIL() << "opened";
        } catch (const std::runtime_error &ex) {
            EXPECT_EQ(std::string(ex.what()), "logger could not open file " + path);
        }
    }
    // A refused link must leave its target alone: opening through the link with truncation, or
    // appending to it, would change this text.
    EXPECT_EQ(readFile(dir / "target.log"), "secret\n");
}

// The element takes its clock as a plain function, which can't carry state, so the time to report
// is kept in a global that the test sets.
std::atomic<uint32_t> gFakeClock{0};
uint32_t fakeClock() { return gFakeClock.load(); }

TEST(FileElement, RotatesOnIntervalAndWhenTheClockGoesBack) {
    struct Case {
        const char *name;
        uint32_t start;
        uint32_t later;
        bool rotates;
    };
    // The interval must be exceeded, not just reached. Times are compared as signed 32-bit values:
    // 0x7fffffff to 0x80000000 is one millisecond on, but as signed numbers it jumps from the
    // largest to the smallest and counts as going back. 0xfffffff0 to 0x10 reads as -16 to 16, a
    // step of 32.
    const std::vector<Case> cases = {
        {"exactly the interval", 1000, 1000 + 86400000u, false},
        {"past the interval", 1000, 1000 + 86400001u, true},
        {"clock went back", 5000, 4999, true},
        {"signed wrap looks like going back", 0x7fffffffu, 0x80000000u, true},
        {"unsigned wrap is only 32 ms", 0xfffffff0u, 0x10u, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string live = dir / "r.log";
        // Set before the element is built, so that a start time taken at construction is the
        // case's own.
        gFakeClock = c.start;
        Vantor_logger::fileLogger_element e("wavehub", live, 86400000, 5, fakeClock);
        e.log(message::info("before"));
        gFakeClock = c.later;
        e.log(message::info("after"));
        const std::string text = readFile(live);
        // The new line must be in the live file in both cases: rotation comes before the write, so
        // the line that triggers it opens the fresh file and does not end the old one.
        EXPECT_NE(text.find("msg:after"), std::string::npos);
        if (c.rotates) {
            EXPECT_EQ(text.find("msg:before"), std::string::npos);
            EXPECT_NE(readFile(dir / "r_1.log").find("msg:before"), std::string::npos);
        } else {
            EXPECT_NE(text.find("msg:before"), std::string::npos);
            EXPECT_EQ(readFile(dir / "r_1.log"), "");
        }
    }
}

TEST(FileElement, NoBackupsOnlyReopens) {
    TempDir dir;
    const std::string live = dir / "n.log";
    // With a backup count of 0 there is nowhere to move the old text, so rotate() must keep it and
    // go on at the end of the same file.
    Vantor_logger::fileLogger_element e("wavehub", live, 86400000, 0);
    e.log(message::info("one"));
    e.rotate();
    e.log(message::info("two"));
    const std::string text = readFile(live);
    EXPECT_NE(text.find("msg:one"), std::string::npos);
    EXPECT_NE(text.find("msg:two"), std::string::npos);
    EXPECT_FALSE(exists(dir / "n_1.log"));
}

TEST(FileElement, FailedReopenReportsEveryLine) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
    const std::string live = dir / "sub/f.log";
    Vantor_logger::fileLogger_element e("wavehub", live, 86400000, 5);
    // Moving the directory does not disturb the file already open; it only makes the path invalid.
    // The failure therefore starts with the rotate() below, which has to open the path again.
    ASSERT_EQ(rename((dir / "sub").c_str(), (dir / "gone").c_str()), 0);
    e.rotate();
    // Twice, because the failure must be reported for each line and not only for the first one
    // after the failed reopening.
    for (int i = 0; i < 2; ++i) {
        try {
            e.log(message::info("x"));
            FAIL() << "wrote";
        } catch (const std::runtime_error &ex) {
            EXPECT_EQ(std::string(ex.what()), "virtual void Vantor_logger::fileLogger_element::log(const "
                                              "Vantor_logger::message&) Error writing to log file " +
                                                  live);
        }
    }
    // Once the directory is back, the next rotation recovers.
    ASSERT_EQ(rename((dir / "gone").c_str(), (dir / "sub").c_str()), 0);
    e.rotate();
    EXPECT_NO_THROW(e.log(message::info("back")));
    EXPECT_NE(readFile(live).find("msg:back"), std::string::npos);
}

// Records what reaches it into a log that outlives the element.
struct recordingElement : Vantor_logger::logger_element<message> {
    explicit recordingElement(std::shared_ptr<std::vector<std::string>> log, bool fail = false)
        : m_log(std::move(log)), m_fail(fail) {}
    void hook1() override {}
    void hook2() override {}
    // An entry is the type letter, a colon and the text, as in "I:hi"; a message without "msg"
    // gives an empty text. Only log() can be made to fail, so a failing element still records
    // rotate requests.
    void log(const message &m) override {
        if (m_fail) throw std::runtime_error("boom");
        std::string text;
        auto it = m.fields().find("msg");
        if (it != m.fields().end()) text = it->second.hideAsString();
        m_log->push_back(std::string(1, m.type()) + ":" + text);
    }
    void rotate() override { m_log->push_back("rotate"); }
    std::shared_ptr<std::vector<std::string>> m_log;
    bool m_fail;
};

TEST(Logger, FailingElementReportsThroughTheOthers) {
    auto good = std::make_shared<std::vector<std::string>>();
    auto bad = std::make_shared<std::vector<std::string>>();
    logger l;
    // The failing element goes first, so its exception is raised before the other element has seen
    // the message. That is why "E:boom" is expected ahead of "I:hi".
    l.addElement(new recordingElement(bad, true));
    l.addElement(new recordingElement(good));
    EXPECT_TRUE(l.dispatch(message::info("hi")));
    EXPECT_EQ(*good, (std::vector<std::string>{"E:boom", "I:hi"}));
    EXPECT_TRUE(l.dispatch(message::rotate()));
    EXPECT_EQ(good->back(), "rotate");
    EXPECT_EQ(bad->back(), "rotate") << "a rotate request reaches every element";
    // dispatch() returns true while the logger should go on, and false for the end marker, which
    // is how the thread learns to stop.
    EXPECT_FALSE(l.dispatch(message()));
}

TEST(Logger, ThreadWritesInOrderAndStopsAtEndMarker) {
    auto rec = std::make_shared<std::vector<std::string>>();
    auto *t = new loggerThread;
    t->addElement(new recordingElement(rec));
    t->start();
    for (int i = 0; i < 20; ++i) t->log(message::info(std::to_string(i)));
    t->log(message());
    t->log(message::info("after end"));
    // rec has no lock of its own. It may be read only after join(), when the thread has made its
    // last write.
    t->join();
    delete t;
    ASSERT_EQ(rec->size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ((*rec)[i], "I:" + std::to_string(i));
}

// Turns a variable argument list into the va_list that vprintfToLog() takes, and hands back its
// result.
int printfLike(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = Vantor_logger::vprintfToLog(format, ap);
    va_end(ap);
    return n;
}

TEST(Logger, PrintfLogsInformationCutAt1023) {
    auto rec = std::make_shared<std::vector<std::string>>();
    auto *t = new loggerThread;
    t->addElement(new recordingElement(rec));
    t->start();
    gLogger = t;
    EXPECT_EQ(printfLike("kit says %d %s", 42, "hi"), 14);
    const std::string big(2000, 'x');
    // The result is the length after cutting, 1023, and not the 2000 characters the full text
    // would need, which is what vsnprintf() would return.
    EXPECT_EQ(printfLike("%s", big.c_str()), 1023);
    // Cleared before the thread is deleted, so nothing can reach it through the global afterwards.
    // The end marker below is given to t directly for the same reason.
    gLogger = nullptr;
    EXPECT_EQ(printfLike("dropped %d", 1), 9) << "no logger: the text is discarded";
    t->log(message());
    t->join();
    delete t;
    ASSERT_EQ(rec->size(), 2u);
    EXPECT_EQ((*rec)[0], "I:kit says 42 hi");
    EXPECT_EQ((*rec)[1], "I:" + std::string(1023, 'x'));
}

// ---------------------------------------------------------------------------------
// Lines caused by outside peers

const Vantor_logger::peerLineKind kLogins{"[T] ", "failed logins"};
const Vantor_logger::peerLineKind kRequests{"[T] ", "bad requests"};

std::vector<std::string> texts(const std::vector<message> &ms) {
    std::vector<std::string> out;
    for (const auto &m : ms) out.push_back(std::string(1, m.type()) + ":" + m.fields().at("msg").hideAsString());
    return out;
}

TEST(PeerLineLimiter, BurstPerAddressAndKindThenOneSummaryPerWindow) {
    using L = Vantor_logger::peerLineLimiter;
    L l;
    std::vector<message> s;
    // The burst runs from 1000 to 1019 and all of it is written. The window is counted from its
    // first line, not its last, so it ends at 1000 + kWindowMs.
    for (int i = 0; i < L::kLinesPerWindow; ++i) ASSERT_EQ(l.pass("10.0.0.1", kLogins, 1000 + i, s), L::write);
    EXPECT_EQ(l.nextDueMs(), -1) << "nothing held yet";
    EXPECT_EQ(l.pass("10.0.0.1", kLogins, 2000, s), L::holdFirst);
    EXPECT_EQ(l.nextDueMs(), 1000 + L::kWindowMs) << "due when the window that began with the first line ends";
    // These four and the first held line at 2000 make the 5 in the summary below. Only the first
    // one is answered with holdFirst, the moment at which a due time comes into being.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(l.pass("10.0.0.1", kLogins, 3000, s), L::hold);
    // Another address, another kind: counts of their own.
    EXPECT_EQ(l.pass("10.0.0.2", kLogins, 3000, s), L::write);
    for (int i = 0; i < L::kLinesPerWindow; ++i) l.pass("10.0.0.1", kRequests, 3000, s);
    EXPECT_EQ(l.pass("10.0.0.1", kRequests, 3000, s), L::holdFirst);
    EXPECT_TRUE(s.empty());

    // Nothing is due a millisecond early; at the end of the window each kind that held
    // lines is summarised once, and its window is gone.
    l.takeDue(1000 + L::kWindowMs - 1, s);
    EXPECT_TRUE(s.empty());
    l.takeDue(1000 + L::kWindowMs, s);
    EXPECT_EQ(texts(s), std::vector<std::string>{"W:[T] 5 more failed logins from 10.0.0.1 within a minute"});
    EXPECT_EQ(l.nextDueMs(), 3000 + L::kWindowMs);
    s.clear();
    EXPECT_EQ(l.pass("10.0.0.1", kLogins, 1000 + L::kWindowMs, s), L::write) << "a new window lets lines through";

    // A window that is over when the next line comes is summarised by that line.
    l.takeAll(s);
    EXPECT_EQ(texts(s), std::vector<std::string>{"W:[T] 1 more bad requests from 10.0.0.1 within a minute"});
    s.clear();
    // One line more than the limit, so exactly one is held. The next pass(), at the end of the
    // window, adds the summary of the old window and lets its own line through.
    for (int i = 0; i <= L::kLinesPerWindow; ++i) l.pass("10.0.0.3", kLogins, 0, s);
    EXPECT_EQ(l.pass("10.0.0.3", kLogins, L::kWindowMs, s), L::write);
    EXPECT_EQ(texts(s), std::vector<std::string>{"W:[T] 1 more failed logins from 10.0.0.3 within a minute"});
}

TEST(PeerLineLimiter, ManyAddressesShareOneCountBeyondTheTable) {
    using L = Vantor_logger::peerLineLimiter;
    L l;
    std::vector<message> s;
    auto name = [](char prefix, size_t i) {
        std::string n(1, prefix);
        n += std::to_string(i);
        return n;
    };
    // One line each stays within every address's own limit, but uses up the table's places and the
    // share that all peers have together.
    for (size_t i = 0; i < L::kMaxTracked; ++i) l.pass(name('a', i), kLogins, 0, s);
    // Beyond the table, new addresses share one window of their own.
    for (size_t i = 0; i < 100; ++i) l.pass(name('b', i), kLogins, 1, s);
    EXPECT_TRUE(s.empty());
    // Once the old windows are over, their places are free again.
    l.pass("c", kLogins, 1 + L::kWindowMs, s);
    // What went past the table's share in all: one line each of the tracked addresses
    // and of the other addresses' first twenty.
    const std::string heldInAll = std::to_string(L::kMaxTracked + L::kLinesPerWindow - L::kLinesInAllPerWindow);
    EXPECT_EQ(texts(s), (std::vector<std::string>{
                            std::string("W:") + heldInAll + " more lines caused by outside peers from " + heldInAll +
                                " addresses within a minute",
                            "W:[T] 80 more failed logins from other addresses within a minute"}));
}

// A flood from many addresses, each within its own limit: all peers' lines together
// pass kLinesInAllPerWindow a window, the rest are told by one summary, and the
// summaries of the addresses' own windows share the next window like lines.
TEST(PeerLineLimiter, AllPeersTogetherShareOneWindow) {
    using L = Vantor_logger::peerLineLimiter;
    L l;
    std::vector<message> s;
    // Each address sends 5 lines more than its own limit, so both limits are passed. The times run
    // only from 0 upwards by one a round, far inside one window.
    const int addresses = 1000, each = L::kLinesPerWindow + 5;
    int written = 0, first = 0;
    for (int n = 0; n < each; ++n)
        for (int a = 0; a < addresses; ++a) {
            const auto v = l.pass("10.0." + std::to_string(a / 250) + "." + std::to_string(a % 250), kLogins, n, s);
            written += v == L::write;
            first += v == L::holdFirst;
        }
    EXPECT_EQ(written, L::kLinesInAllPerWindow);
    EXPECT_EQ(first, 1 + addresses) << "the first held in all, and the first held of each address";
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(l.nextDueMs(), L::kWindowMs) << "due when the window that began with the first line ends";

    // Only lines within an address's own limit count towards the common one: 1000 addresses with
    // 20 lines are 20000, less the 200 written. The 5 extra lines of each address are counted in
    // that address's window and not here.
    const uint64_t heldInAll = uint64_t(addresses) * L::kLinesPerWindow - L::kLinesInAllPerWindow;
    l.takeDue(L::kWindowMs, s);
    // One summary for all peers, then as many summaries of single addresses as the new common
    // window has room for.
    ASSERT_EQ(s.size(), 1u + L::kLinesInAllPerWindow);
    EXPECT_EQ(texts(s)[0], "W:" + std::to_string(heldInAll) + " more lines caused by outside peers from 1000 "
                                                             "addresses within a minute");
    EXPECT_EQ(texts(s)[1], "W:[T] 5 more failed logins from 10.0.0.0 within a minute");
    s.clear();
    // The summaries beyond the new window's share are told with the logger's end.
    const int heldSummaries = addresses - L::kLinesInAllPerWindow;
    l.takeAll(s);
    // A held summary counts for the lines it stands for, not as one line: 800 summaries of 5 lines
    // each are told as 4000 lines from 800 addresses.
    EXPECT_EQ(texts(s), std::vector<std::string>{"W:" + std::to_string(heldSummaries * 5) +
                                                 " more lines caused by outside peers from " +
                                                 std::to_string(heldSummaries) + " addresses within a minute"});
}

// A peer's line names who caused it: the address goes after the text unless the text
// holds it as a word of its own.
TEST(PeerLines, EveryLimitedLineNamesItsAddress) {
    struct row {
        std::string text, address, line;
    };
    // A point or colon after the address ends the word, as at the end of a sentence or before a
    // port. A further digit on either side, or a point followed by more name, makes it another
    // address, so the peer is still added. An empty address adds nothing.
    const std::vector<row> rows = {
        {"[T] Received password is in wrong format", "127.0.0.5",
         "[T] Received password is in wrong format (peer 127.0.0.5)"},
        {"[T] Connection from 127.0.0.5 refused", "127.0.0.5", "[T] Connection from 127.0.0.5 refused"},
        {"[T] Probe from 127.0.0.5.", "127.0.0.5", "[T] Probe from 127.0.0.5."},
        {"[T] Redirecting to http://127.0.0.5:8000/", "127.0.0.5", "[T] Redirecting to http://127.0.0.5:8000/"},
        {"[T] Connection from 127.0.0.51 refused", "127.0.0.5",
         "[T] Connection from 127.0.0.51 refused (peer 127.0.0.5)"},
        {"[T] Connection from 1127.0.0.5 refused", "127.0.0.5",
         "[T] Connection from 1127.0.0.5 refused (peer 127.0.0.5)"},
        {"[T] Redirect to 127.0.0.5.example", "127.0.0.5", "[T] Redirect to 127.0.0.5.example (peer 127.0.0.5)"},
        {"[SOURCERELAY] HTTP/1.0 404", "radio.example", "[SOURCERELAY] HTTP/1.0 404 (peer radio.example)"},
        {"[T] no address known", "", "[T] no address known"},
    };
    for (const auto &r : rows) {
        // The same kind serves all rows, even the one with another prefix: it decides how lines
        // are counted and summarised, not the text of the line itself.
        const message m = message::warning(r.text).causedBy(r.address, kLogins);
        EXPECT_EQ(m.fields().at("msg").hideAsString(), r.line) << r.text;
        EXPECT_EQ(m.peerKind() != nullptr, !r.address.empty()) << "only a line with an address is limited";
    }
}

// Records what the logger thread writes, readable while it runs.
struct sharedRecord {
    std::mutex m;
    std::vector<std::string> lines;
    // Counts whole lines that are equal to the given one. It takes the lock, so a test may call it
    // while the logger thread is still adding lines.
    size_t count(const std::string &line) {
        std::lock_guard<std::mutex> l(m);
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }
};
struct lockedRecorder : Vantor_logger::logger_element<message> {
    explicit lockedRecorder(std::shared_ptr<sharedRecord> r) : m_r(std::move(r)) {}
    void hook1() override {}
    void hook2() override {}
    void log(const message &m) override {
        std::lock_guard<std::mutex> l(m_r->m);
        m_r->lines.push_back(std::string(1, m.type()) + ":" + m.fields().at("msg").hideAsString());
    }
    std::shared_ptr<sharedRecord> m_r;
};

// A logger thread with a window of 300 ms for the peers' lines, as the process's logger.
struct shortWindowLogger {
    // The element and the window are set before the thread starts, and the global is set last, so
    // the logging macros find a logger that is complete. rec and t are ready here because member
    // initialisers run before this body.
    shortWindowLogger() {
        t->addElement(new lockedRecorder(rec));
        t->setPeerLineWindowMs(300);
        t->start();
        gLogger = t;
    }
    // True once line has been written; the logger wakes for a summary by itself once its
    // window is over.
    bool waitFor(const std::string &line) {
        // Looks every 10 ms, at most 500 times, so it gives up after about 5 seconds. The last
        // check asks for exactly one, so a summary written twice fails too.
        for (int i = 0; i < 500 && rec->count(line) == 0; ++i) usleep(10000);
        return rec->count(line) == 1;
    }
    // Ends the logger; what it wrote.
    const std::vector<std::string> &finish() {
        gLogger = nullptr;
        t->log(message());
        t->join();
        delete t;
        return rec->lines;
    }
    std::shared_ptr<sharedRecord> rec = std::make_shared<sharedRecord>();
    loggerThread *t = new loggerThread;
};

TEST(Logger, PeerLinesAreLimitedAndSummarisedOthersAreNot) {
    shortWindowLogger l;
    // The figures count on all 1000 rounds falling into one window of 300 ms: 20 of the peer's
    // lines are written and 980 held. Lines without a peer pass in full, though they are mixed in
    // between.
    for (int i = 0; i < 1000; ++i) {
        PEER_WLOG("127.0.0.9", kLogins, "[T] Login denied from x");
        WLOG("[T] operator line");
    }
    // The text says "a minute" whatever window is set, so it does not change with the 300 ms used
    // here.
    const std::string summary = "W:[T] 980 more failed logins from 127.0.0.9 within a minute";
    EXPECT_TRUE(l.waitFor(summary));
    PEER_WLOG("127.0.0.9", kLogins, "[T] Login denied from x"); // a new window
    const auto &lines = l.finish();
    EXPECT_EQ(l.rec->count("W:[T] operator line"), 1000u);
    EXPECT_EQ(l.rec->count("W:[T] Login denied from x (peer 127.0.0.9)"), 21u);
    EXPECT_EQ(l.rec->count(summary), 1u);
    // 1000 operator lines, 20 peer lines and one more in the new window, and one summary: 1022
    // with nothing besides.
    EXPECT_EQ(lines.size(), 1000u + 21u + 1u);
}

// The summary of what all peers together went past comes out by itself once the
// window is over, with no further line to carry it.
TEST(Logger, TheFloodSummaryIsWrittenWhenItsWindowEnds) {
    shortWindowLogger l;
    for (int i = 0; i < 1000; ++i)
        PEER_WLOG("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250), kLogins, "[T] Login denied");
    EXPECT_TRUE(l.waitFor("W:800 more lines caused by outside peers from 800 addresses within a minute"));
    // No address passes its own limit with a single line, so only the common one acts: 200 lines
    // written, 800 held, and one summary make 201.
    EXPECT_EQ(l.finish().size(), 201u);
}

TEST(Logger, HeldLinesAreSummarisedBeforeTheEnd) {
    auto rec = std::make_shared<std::vector<std::string>>();
    auto *t = new loggerThread;
    t->addElement(new recordingElement(rec));
    t->start();
    // The window keeps its normal length here and is not over when the end marker comes, so the
    // summary of the 5 held lines can only be due to the end itself. It is a warning although the
    // held lines were errors.
    for (int i = 0; i < 25; ++i)
        t->log(message::error("[T] Unknown request").causedBy("127.0.0.1", kRequests));
    t->log(message());
    t->join();
    delete t;
    ASSERT_EQ(rec->size(), 21u);
    EXPECT_EQ(rec->back(), "W:[T] 5 more bad requests from 127.0.0.1 within a minute");
}

} // namespace
