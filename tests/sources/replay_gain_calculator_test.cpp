// The replay-gain calculator on real files: FLAC, Ogg and MP3 songs tagged through a
// temporary copy and checked with the formats' own tools; songs that must stay as they
// are; another file system for the temporary directory; failures; the thread and its
// head start, and the time bound of a measurement.
#include "sources/replay_gain_calculator.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <map>
#include <random>
#include <csignal>
#include <sys/wait.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio/decoders/decoder_test_support.h"
#include "config/config.h"
#include "foundation/threading.h"
#include "sources/playlist/playlist_fixtures.h"
#include "sources/playlist/playlist_manager.h"
#include "support/log_capture.h"
#include "support/temp_files.h"

namespace {

using decoderTest::q;
using decoderTest::run;
using decoderTest::sh;
using testSupport::TempDir;

// Pink noise made by sox, encoded by the format's own tool.
void makeSong(const std::string &path, int seconds = 6, int rate = 44100) {
    // The extension picks the encoder, and one not listed fails the assertion below. A failed
    // ASSERT here leaves this helper, not the calling test.
    const std::string ext = path.substr(path.rfind('.') + 1);
    const std::string wav = path + ".src.wav";
    ASSERT_TRUE(sh("sox -n -r " + std::to_string(rate) + " -c 2 -b 16 " + q(wav) + " synth " +
                   std::to_string(seconds) + " pinknoise vol -10dB"));
    std::string enc;
    if (ext == "flac") enc = "flac -s -f -o " + q(path) + " " + q(wav);
    if (ext == "ogg") enc = "oggenc -Q -o " + q(path) + " " + q(wav);
    if (ext == "mp3") enc = "lame --quiet " + q(wav) + " " + q(path);
    if (ext == "wav") enc = "cp " + q(wav) + " " + q(path);
    ASSERT_FALSE(enc.empty()) << ext;
    ASSERT_TRUE(sh(enc)) << enc;
    ::unlink(wav.c_str());
}

// A hash of the decoded audio. -map 0:a leaves out cover pictures, and tags do not enter into it,
// so it stays equal when nothing but the tags of a file change.
std::string audioMd5(const std::string &path) {
    bool ok = false;
    const std::string out = run("ffmpeg -v error -i " + q(path) + " -map 0:a -f md5 - 2>/dev/null", &ok);
    EXPECT_TRUE(ok) << path;
    return out;
}

struct stat statOf(const std::string &path) {
    struct stat st {};
    // lstat reports a symbolic link itself and not its target, which the symlink test relies on.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Names in dir containing "wvh-".
std::vector<std::string> leftovers(const std::string &dir) {
    std::vector<std::string> r;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name).find("wvh-") != std::string::npos) r.push_back(e->d_name);
        closedir(d);
    }
    return r;
}

// Reads the tag with tools independent of the calculator. Each branch yields text with the same
// REPLAYGAIN_TRACK_GAIN= prefix, so callers can check the formats alike. A missing tag makes grep
// or the Python line fail and so fails the test.
std::string gainTagOf(const std::string &path) {
    const std::string ext = path.substr(path.rfind('.') + 1);
    bool ok = false;
    std::string out;
    if (ext == "flac") out = run("metaflac --show-tag=REPLAYGAIN_TRACK_GAIN " + q(path), &ok);
    if (ext == "ogg") out = run("vorbiscomment -l " + q(path) + " | grep REPLAYGAIN_TRACK_GAIN", &ok);
    if (ext == "mp3")
        out = run("/usr/bin/python3 -c \"import mutagen.id3,sys; t=mutagen.id3.ID3(sys.argv[1]); "
                  "print('REPLAYGAIN_TRACK_GAIN=' + str(t['TXXX:replaygain_track_gain']))\" " +
                      q(path),
                  &ok);
    EXPECT_TRUE(ok) << path << " " << out;
    return out;
}

class Calculator : public ::testing::Test {
protected:
    void SetUp() override { options({}); }
    void TearDown() override {
        // Put back here as well, because a failed ASSERT can leave a test before its own clean-up.
        setStopFlag(false);
        gPlaylistManager = nullptr;
        gConfig.resetOptions();
        // Both directories still exist at this point, as members are destroyed after TearDown.
        // Each test is so also checked for temporary copies left behind, next to the songs or in
        // the work directory.
        EXPECT_TRUE(leftovers(work.path()).empty());
        EXPECT_TRUE(leftovers(songs.path()).empty());
    }
    void options(std::map<std::string, std::string> o) {
        // emplace keeps a value the test has given, so this is a default. The slash at the end is
        // needed because the name of the temporary file is appended directly.
        o.emplace("replaygaintmpdir", work.path() + "/");
        playlistTest::setOptions(o);
    }
    TempDir songs, work;
    replayGainCalculator calc;
};

TEST_F(Calculator, TagsFlacOggAndMp3KeepingAudioModeAndOwner) {
    for (const char *name : {"a.flac", "b.ogg", "c.mp3"}) {
        const std::string path = songs / name;
        makeSong(path);
        // An owner and group unlike those of the test process, so a replaced file shows them only
        // if they were carried over. Giving a file away like this needs root.
        ASSERT_EQ(::chown(path.c_str(), 4321, 4322), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
        const std::string md5 = audioMd5(path);
        // The checksum of the audio that a FLAC file stores in its own header. For the other
        // formats the result is not used.
        const std::string streamMd5 = run("metaflac --show-md5sum " + q(path) + " 2>/dev/null");
        EXPECT_FALSE(calc.hasGain(path, true)) << name;

        calc.calcFileGain(path);

        const std::string tag = gainTagOf(path);
        EXPECT_NE(tag.find("REPLAYGAIN_TRACK_GAIN="), std::string::npos) << name << tag;
        // The unit is expected in lower case, as the calculator writes it.
        EXPECT_NE(tag.find(" db"), std::string::npos) << name << tag;
        EXPECT_TRUE(calc.hasGain(path, true)) << name;
        EXPECT_EQ(audioMd5(path), md5) << name;
        const struct stat st = statOf(path);
        // The mask drops the file type bits and keeps the permissions with the set-id and sticky
        // bits.
        EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
        EXPECT_EQ(st.st_uid, 4321u) << name;
        EXPECT_EQ(st.st_gid, 4322u) << name;
        if (std::string(name) == "a.flac") {
            EXPECT_TRUE(sh("flac -s -t " + q(path)));
            EXPECT_EQ(run("metaflac --show-md5sum " + q(path)), streamMd5);
        }
        if (std::string(name) == "b.ogg") {
            EXPECT_TRUE(sh("ogginfo " + q(path)));
        }
    }
}

// One song has its gain already, one is a WAV file and one is measured under replaygaindontwrite.
// Each goes through step(), the way of the work list, instead of a direct call of calcFileGain().
TEST_F(Calculator, SongsThatGetNoTagStayAsTheyAre) {
    makeSong(songs / "tagged.flac");
    // The backslash is for the shell, which would otherwise split the value at the space.
    ASSERT_TRUE(sh("metaflac --set-tag=REPLAYGAIN_TRACK_GAIN=-3.00\\ dB " + q(songs / "tagged.flac")));
    makeSong(songs / "plain.wav");
    makeSong(songs / "dont.flac");
    struct songCase {
        const char *name;
        const char *dontWrite;
        const char *logLine; // expected, or ""
    } cases[] = {
        {"tagged.flac", "0", ""},
        {"plain.wav", "0", "I:[RGCALC] Calculating replay gain for "},
        {"dont.flac", "1", "I:[RGCALC] DO NOT WRITE set. File not updated"},
    };
    for (const songCase &c : cases) {
        const std::string path = songs / c.name;
        // The debug option brings out the result line by which the test tells whether a
        // measurement took place.
        options({{"replaygaindontwrite", c.dontWrite}, {"rgcalcdebug", "1"}});
        testSupport::writeFile(songs / "list.lst", path + "\n");
        playlistManager m;
        m.registerPlaylist("list", songs / "list.lst", true);
        gPlaylistManager = &m;
        const struct stat before = statOf(path);
        {
            testSupport::logCapture log;
            // Does one round of work in this thread, so the log is complete when it returns.
            calc.step();
            bool measured = false, logged = false;
            for (const std::string &l : log.lines()) {
                measured |= l.rfind("D:[RGCALC] Result is ", 0) == 0;
                // The empty string is tested first because an empty prefix matches any line.
                logged |= *c.logLine && l.rfind(c.logLine, 0) == 0;
            }
            // The tagged song must be passed over before the costly measurement; the other two are
            // measured and then left alone.
            EXPECT_EQ(measured, std::string(c.name) != "tagged.flac") << c.name;
            if (*c.logLine) {
                EXPECT_TRUE(logged) << c.name;
            }
        }
        const struct stat after = statOf(path);
        // A replacement by rename would change the inode, and writing in place would change the
        // modification time. Together they show that the file was not touched.
        EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << c.name;
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << c.name;
        // The manager is local to this round, so the global pointer must not outlive it.
        gPlaylistManager = nullptr;
    }
}

TEST_F(Calculator, TemporaryDirectoryOnAnotherFileSystemAndSymlinkedSong) {
    struct stat shm, here;
    // The test has meaning only when the two directories lie on different devices, since rename()
    // cannot move a file from one file system to another.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(songs.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev)
        GTEST_SKIP() << "/dev/shm is not another file system here";
    char tmpl[] = "/dev/shm/wh_rg_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string shmDir = tmpl;
    options({{"replaygaintmpdir", shmDir + "/"}});

    const std::string target = songs / "real.flac", link = songs / "link.flac";
    makeSong(target);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const std::string md5 = audioMd5(target);
    testSupport::logCapture log;
    // Called with the link, while the checks below look at the target: the song behind the link
    // gets the tag and the link itself is not replaced by a file.
    calc.calcFileGain(link);
    EXPECT_TRUE(S_ISLNK(statOf(link).st_mode)) << "the link stays a link";
    EXPECT_TRUE(calc.hasGain(target, true));
    EXPECT_TRUE(sh("flac -s -t " + q(target)));
    EXPECT_EQ(audioMd5(target), md5);
    EXPECT_TRUE(leftovers(shmDir).empty());
    bool warned = false;
    // The failed rename is reported as a warning and not as an error, because the song is tagged
    // all the same.
    for (const std::string &l : log.lines()) warned |= l.rfind("W:[RGCALC] Rename() of " + shmDir, 0) == 0;
    EXPECT_TRUE(warned);
    ::rmdir(shmDir.c_str());
}

// Turns the outcome into text, so that cases can be compared in a table. The fixed text for
// success differs from an empty message; exceptions of other types pass through.
std::string failureOf(const std::function<void()> &f) {
    try {
        f();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "(no failure)";
}

TEST_F(Calculator, FailuresLeaveTheSongAndNoTemporaryFile) {
    makeSong(songs / "slow.flac", 3, 37800); // a rate the analysis has no filter for
    testSupport::writeFile(songs / "song.xyz", "x");
    // A pipe without a writer would block a plain open for reading, so this case also shows that
    // the call returns with an error.
    ASSERT_EQ(::mkfifo((songs / "fifo.flac").c_str(), 0600), 0);
    testSupport::writeFile(songs / "garbage.flac", std::string(10000, 'g'));
    const std::string slow = songs / "slow.flac";
    const std::string before = testSupport::readFile(slow);

    // Each text is the expected start of the message; an empty one accepts any runtime_error. The
    // order matters: the last case points the temporary directory at a missing path, and the
    // options stay that way until they are set again after the loop.
    struct failureCase {
        std::function<void()> action;
        std::string text;
    } cases[] = {
        {[&] { calc.calcFileGain(slow); }, "analyzeFile no replay gain analysis for " + work.path() + "/wvh-"},
        {[&] { calc.hasGain(songs / "song.xyz", true); }, "No decoder found for " + songs / "song.xyz"},
        {[&] { calc.hasGain(songs / "missing.flac", true); }, "Error opening " + songs / "missing.flac" + " skipped"},
        {[&] { calc.hasGain(songs / "fifo.flac", true); }, "Error opening " + songs / "fifo.flac" + " skipped"},
        {[&] { calc.calcFileGain(songs / "garbage.flac"); }, ""},
        {[&] { calc.copyFile(slow, "/dev/full"); }, "copyFile I/O error writing file /dev/full"},
        {[&] {
             // /dev/full accepts the open and fails writes with "no space left". Here copyFile is
             // given an open descriptor and must report the same error under the name passed
             // along.
             int fd = ::open("/dev/full", O_WRONLY);
             calc.copyFile(slow, "/dev/full", fd);
         },
         "copyFile I/O error writing file /dev/full"},
        {[&] { calc.copyFile(songs / "missing.flac", work / "x"); }, "copyFile could not open file " + songs / "missing.flac"},
        {[&] {
             options({{"replaygaintmpdir", songs / "no-such-dir/"}});
             calc.calcFileGain(slow);
         },
         "calcFileGain could not make tmp name from template " + songs / "no-such-dir/wvh-XXXXXX"},
    };
    for (const failureCase &c : cases) {
        const std::string text = failureOf(c.action);
        EXPECT_NE(text, "(no failure)");
        EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
        // With false as its second argument, hasGain answers false for the very file for which it
        // throws with true.
        EXPECT_FALSE(calc.hasGain(songs / "song.xyz", false));
    }
    EXPECT_EQ(testSupport::readFile(slow), before);

    // A chained Ogg file whose second stream has another rate: no gain, and the line
    // about it names the song, not its temporary copy.
    options({});
    // Two complete Ogg files one after the other form a valid chained stream, here going from
    // 44100 to 48000.
    makeSong(songs / "a.ogg", 1, 44100);
    makeSong(songs / "b.ogg", 1, 48000);
    testSupport::writeFile(songs / "chained.ogg",
                           testSupport::readFile(songs / "a.ogg") + testSupport::readFile(songs / "b.ogg"));
    testSupport::logCapture log;
    const std::string chained = failureOf([&] { calc.calcFileGain(songs / "chained.ogg"); });
    EXPECT_EQ(chained.rfind("analyzeFile no replay gain analysis for ", 0), 0u) << chained;
    EXPECT_TRUE(log.has("E:[RGCALC] RG analysis frequence change (file \"" + songs / "chained.ogg" + "\")"));
}

TEST_F(Calculator, StopFlagEndsAMeasurement) {
    const std::string path = songs / "long.flac";
    // Long enough that the measurement is still running when the flag goes up.
    makeSong(path, 120);
    std::string text;
    // The thread writes text and the test reads it after join(), so no lock is needed.
    std::thread t([&] { text = failureOf([&] { calc.calcFileGain(path); }); });
    // Once the copy exists the measurement is under way; it takes seconds (1 ms a block).
    for (int i = 0; i < 500 && leftovers(work.path()).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Moves the stop from the copying well into the analysis.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    setStopFlag(true);
    t.join();
    setStopFlag(false);
    // The stop comes out as an exception of its own text, and the song has no tag afterwards.
    EXPECT_EQ(text, "analyzeFile killed");
    EXPECT_FALSE(calc.hasGain(path, true));
}

// Polls every 5 ms, so 3000 means 600 looks, and looks once more at the end. It returns early when
// the head start is given, so a generous limit costs time only in a failing test.
bool waitHeadStart(playlistManager &m, int ms) {
    for (int i = 0; i < ms / 5; ++i) {
        if (m.headStartGiven()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return m.headStartGiven();
}

// A measurement that goes on past its bound is given up; the song stays as it was.
TEST_F(Calculator, AMeasurementIsBoundedInTime) {
    const std::string path = songs / "long.flac";
    makeSong(path, 60);
    const std::string before = testSupport::readFile(path);
    gReplayGainLimits.maxMeasurementMs = 100; // 60 s of FLAC take well over 600 blocks of 1 ms
    const std::string text = failureOf([&] { calc.calcFileGain(path); });
    // The limits are global. failureOf catches the expected exception, so this line is reached and
    // later tests get the defaults again.
    gReplayGainLimits = replayGainLimits{};
    EXPECT_EQ(text, "analyzeFile measurement given up after 100 ms");
    EXPECT_EQ(testSupport::readFile(path), before);
}

TEST_F(Calculator, ThreadTagsTheWorkListAndGivesTheHeadStart) {
    // Off: the head start at once, nothing calculated.
    {
        // Each part has a manager of its own, because a head start once given would satisfy the
        // next part without the thread doing anything.
        playlistManager m;
        gPlaylistManager = &m;
        Tthread<replayGainCalculator> t;
        t.start();
        EXPECT_TRUE(waitHeadStart(m, 3000));
        // Even with the calculation off, the thread is ended by the stop flag. The flag is lowered
        // after join(), as the next part's thread would otherwise end at once.
        setStopFlag(true);
        t.join();
        setStopFlag(false);
    }
    // Stopped before it ran: the head start at its end.
    {
        playlistManager m;
        gPlaylistManager = &m;
        // Raised before the start, so the thread finds it set and goes straight to its end. The
        // head start must be given there too, or whoever waits for it would wait for nothing.
        setStopFlag(true);
        Tthread<replayGainCalculator> t;
        t.start();
        t.join();
        setStopFlag(false);
        EXPECT_TRUE(m.headStartGiven());
    }
    // On: a remote application, a missing file, files that cannot be measured (an
    // interrupted copy of a song whose cover tag claims 1 MiB, a 6-channel FLAC) and a
    // song; the song gets its gain, each failure is logged naming its file, and the
    // empty list gives the head start.
    options({{"calculatereplaygain", "1"}, {"replaygainrunahead", "10"}, {"rgcalcdebug", "1"}});
    makeSong(songs / "s.flac");
    testSupport::writeFile(songs / "gone.flac", "x"); // removed once listed
    testSupport::writeFile(songs / "cut.mp3", decoderTest::cutOffCover(1 << 20, 200 * 1024));
    const std::string cut = testSupport::readFile(songs / "cut.mp3");
    // Written by sox directly, since makeSong makes two channels.
    ASSERT_TRUE(sh("sox -n -r 44100 -c 6 -b 16 " + q(songs / "six.flac") + " synth 0.2 sine 440"));
    // The good song stands last, so its tag shows that the thread went on after each of the
    // failures before it.
    testSupport::writeFile(songs / "w.lst", "#!echo hi\n" + songs / "gone.flac" + "\n" + songs / "cut.mp3" + "\n" +
                                                songs / "six.flac" + "\n" + songs / "s.flac" + "\n");
    playlistManager m;
    // The list is registered while gone.flac still exists and the file is removed afterwards, so
    // the thread meets an entry whose file has vanished.
    m.registerPlaylist("w", songs / "w.lst", true);
    ::unlink((songs / "gone.flac").c_str());
    gPlaylistManager = &m;
    testSupport::logCapture log;
    Tthread<replayGainCalculator> t;
    t.start();
    // The head start comes when the work list is empty, so by then the entries have been dealt
    // with and the log can be checked.
    EXPECT_TRUE(waitHeadStart(m, 20000));
    setStopFlag(true);
    t.join();
    setStopFlag(false);
    EXPECT_TRUE(calc.hasGain(songs / "s.flac", true));
    EXPECT_TRUE(log.has("E:[RGCALC] Error opening " + songs / "gone.flac" + " skipped"));
    EXPECT_TRUE(log.has("E:[RGCALC] Bad FLAC channel count (6) (file \"" + songs / "six.flac" + "\")"));
    // The name of the temporary copy ends in random characters, so the line is checked by its
    // start and its end: the message with the directory, and the song it was made from.
    const std::string start = "E:[RGCALC] analyzeFile no replay gain analysis for " + work.path() + "/wvh-";
    const std::string end = " (file \"" + songs / "cut.mp3" + "\")";
    bool cutNamed = false;
    for (const std::string &l : log.lines())
        cutNamed |= l.rfind(start, 0) == 0 && l.size() > end.size() &&
                    l.compare(l.size() - end.size(), end.size(), end) == 0;
    EXPECT_TRUE(cutNamed);
    EXPECT_EQ(testSupport::readFile(songs / "cut.mp3"), cut);
    EXPECT_TRUE(log.has("I:[RGCALC] Calculating replay gain for " + songs / "s.flac"));
    // Written by the thread as it ends, hence looked for after join().
    EXPECT_TRUE(log.has("I:[RGCALC] Thread exiting"));
}

} // namespace

namespace {

// The sanitizer builds measure many times slower: a shorter song keeps the rounds short.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kCrashSongSeconds = 6;
#else
constexpr int kCrashSongSeconds = 20;
#endif

// How long tagging the song takes here and now, timed on a copy outside the rounds: the
// kills are spread over that, whatever the build and however loaded the machine.
int64_t msToTag(const std::string &song, const std::string &copy) {
    // Works on a copy, so that the song itself goes into the rounds untagged. The temporary
    // directory must be set in the options before the call.
    EXPECT_TRUE(sh("cp " + q(song) + " " + q(copy)));
    replayGainCalculator calc;
    const auto t0 = std::chrono::steady_clock::now();
    calc.calcFileGain(copy);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// A tagging process killed at random moments: whatever the moment, every song is still
// there, whole, with its original audio, tagged or not.
TEST(CalculatorCrash, SongsSurviveSigkillAtAnyMoment) {
    // timing is a directory of its own, which keeps the timed copy away from the songs under test.
    // No check for leftovers is made here, as a process ended by SIGKILL cannot remove its
    // temporary file.
    TempDir songs, work, timing;
    playlistTest::setOptions({{"replaygaintmpdir", work.path() + "/"}});
    const std::vector<std::string> names = {songs / "s1.flac", songs / "s2.flac", songs / "s3.flac"};
    makeSong(names[0], kCrashSongSeconds);
    // Identical copies, so one hash of the audio serves for the three songs.
    for (size_t i = 1; i < names.size(); ++i) ASSERT_TRUE(sh("cp " + q(names[0]) + " " + q(names[i])));
    const std::string md5 = audioMd5(names[0]);
    const int64_t tagMs = msToTag(names[0], timing / "copy.flac");
    // From the very start to twice a song's tagging: before, during and after the
    // replacement of the first song, and into the second.
    std::mt19937 gen(5);
    // Factors of the measured time. With 500 ms a song the kills fall between 10 and 1000 ms, and
    // the minimum of 20 below lifts the earliest. The seed is fixed, so the factors repeat from
    // run to run while the times follow the machine.
    std::uniform_real_distribution<double> moment(0.02, 2.0);
    int tagged = 0;
    for (int round = 0; round < 10; ++round) {
        const int killMs = std::max(20, static_cast<int>(moment(gen) * double(tagMs)));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child goes round the songs until it is killed. It calls calcFileGain without
            // asking hasGain, so songs already tagged are worked on again and later rounds still
            // hit running replacements.
            replayGainCalculator calc;
            for (;;)
                for (const std::string &n : names) {
                    try {
                        calc.calcFileGain(n);
                    } catch (...) {
                        // An exception must not leave the child's branch, or a second copy of the
                        // test would go on from there. The exit code is seen below as an end
                        // without a signal.
                        _exit(3);
                    }
                }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(killMs));
        ::kill(child, SIGKILL);
        int status = 0;
        // Waits until the child is gone, so the checks read files that nobody is writing to.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child failed by itself: " << status;
        for (const std::string &n : names) {
            // The first check decodes the file and finds a cut or damaged one; the second finds a
            // file that is valid but holds other audio.
            ASSERT_TRUE(sh("flac -s -t " + q(n))) << n << " round " << round;
            ASSERT_EQ(audioMd5(n), md5) << n << " round " << round;
        }
    }
    // metaflac prints nothing for a song without the tag. At least one tag is required, since
    // rounds killed before any replacement would prove nothing.
    for (const std::string &n : names) tagged += run("metaflac --show-tag=REPLAYGAIN_TRACK_GAIN " + q(n)).empty() ? 0 : 1;
    EXPECT_GT(tagged, 0) << "the rounds were long enough to tag something (" << tagMs << " ms a song)";
    // A plain TEST has no TearDown, so the options are put back here.
    gConfig.resetOptions();
}

} // namespace
