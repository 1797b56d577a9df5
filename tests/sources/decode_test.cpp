// The decode thread's cycle and playlist step: a playlist of files made by sox, flac
// and oggenc played through the hub into a recording stand-in encoder must give exactly
// the PCM the tools decode; next song, stop, unplayable entries, an empty playlist,
// truncated FLAC files, MP3 files whose tags hide their audio, and the head start while
// the replay-gain calculator works.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <vector>

#include "audio/decoded_data_hub.h"
#include "audio/dsp/dsp_registry.h"
#include "audio/input_rings.h"
#include "config/config.h"
#include "foundation/threading.h"
#include "sources/capture.h"
#include "sources/decode.h"
#include "sources/playlist/playlist_manager.h"
#include "sources/replay_gain_calculator.h"
#include "sources/source_answers.h"
#include "tests/audio/decoders/decoder_test_support.h"
#include "tests/sources/decode_test_support.h"
#include "tests/sources/playlist/playlist_fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

using decoderTest::q;
using decoderTest::run;
using decoderTest::sh;
using testSupport::logCapture;

using Decode = decodeTest::DecodeRun;
using decodeTest::recordingEncoder;
using decodeTest::stopAfter;

// Three songs in three formats are played back to back, and the recording is compared with the
// tools' outputs laid end to end. A gap, a lost tail or a doubled block at a song change shifts
// all later bytes and fails the comparison.
TEST_F(Decode, PlaylistOfWavFlacAndOggGivesTheToolsPcm) {
    const std::string a = wav("a.wav", 0.7, 440);
    const std::string b = m_dir / "b.flac";
    ASSERT_TRUE(sh("flac -s -f -o " + q(b) + " " + q(wav("b-src.wav", 0.5, 660))));
    const std::string c = m_dir / "c.ogg";
    ASSERT_TRUE(sh("oggenc -Q -o " + q(c) + " " + q(wav("c-src.wav", 0.6, 880))));
    // The flags ask each tool for headerless, little-endian, signed samples, so the three outputs
    // can simply be joined. A WAV header left in any of them would put the rest out of step.
    const std::string expected = toolPcm("sox " + q(a) + " -t raw -") +
                                 toolPcm("flac -s -d -c --force-raw-format --endian=little --sign=signed " + q(b)) +
                                 toolPcm("oggdec -Q -R -o - " + q(c));
    playlist({a, b, c});
    recordingEncoder rec;
    stopAfter(rec, expected.size());
    logCapture log;
    // Counted before the thread starts and again after the join, so a decoder that leaves its file
    // open shows up as a higher number.
    const int fds = decoderTest::openDescriptors();
    startThread();
    joinThread();
    const std::string got = rec.pcm();
    // The recording may run past the three songs before the stop takes effect, so a longer result
    // is fine and just the leading part is compared.
    ASSERT_GE(got.size(), expected.size());
    EXPECT_TRUE(got.compare(0, expected.size(), expected) == 0) << "the played PCM differs from the tools'";
    EXPECT_EQ(decoderTest::openDescriptors(), fds);
    EXPECT_TRUE(log.has("I:[DECODE] Giving replay gain calculator a head start"));
    EXPECT_TRUE(log.has("I:[DECODE] Begin decoding"));
    EXPECT_TRUE(log.has("I:[DECODE] Next file is " + a));
    // The middle number is the song's size in PCM bytes: 0.7 s x 44100 frames x 4 bytes a frame =
    // 123480.
    EXPECT_TRUE(log.has("I:[DECODE] a.wav::123480::0.7"));
    EXPECT_TRUE(log.has("I:[DECODE] Exiting decoder thread"));
}

TEST_F(Decode, NextSongDropsTheRestOfTheFile) {
    const std::string a = wav("a.wav", 1.0, 440);
    const std::string b = wav("b.wav", 0.3, 660);
    const std::string pcmA = toolPcm("sox " + q(a) + " -t raw -");
    const std::string pcmB = toolPcm("sox " + q(b) + " -t raw -");
    playlist({a, b});
    recordingEncoder rec;
    // Zero means that no block has arrived yet. Afterwards it holds the length of a's part in the
    // recording, which is also the offset where b has to begin.
    size_t firstBlock = 0;
    rec.onBlock = [&](const std::string &pcm) {
        if (firstBlock == 0) {
            firstBlock = pcm.size();
            gNextSongRequest = 1;  // before the block is consumed: no more of a plays
        }
        // The size compared here is that of the whole recording so far, not of the latest block.
        // The stop waits until b's 0.3 s (52920 bytes) can have followed the first block.
        if (pcm.size() >= firstBlock + pcmB.size()) setStopFlag(true);
    };
    startThread();
    joinThread();
    const std::string got = rec.pcm();
    ASSERT_GT(firstBlock, 0u);
    // Were the first block already all of a, there would be nothing left to drop and the test
    // would prove nothing.
    ASSERT_LT(firstBlock, pcmA.size());
    ASSERT_GE(got.size(), firstBlock + pcmB.size());
    EXPECT_EQ(got.substr(0, firstBlock), pcmA.substr(0, firstBlock));
    EXPECT_TRUE(got.compare(firstBlock, pcmB.size(), pcmB) == 0) << "b must follow the first block of a";
    // The decode thread has to take the request back after acting on it; a request left standing
    // would ask for b to be skipped as well.
    EXPECT_EQ(gNextSongRequest.load(), 0);
}

// The stop comes from inside the first block's callback, while most of the two-second file is
// still undecoded. The test then checks that the thread ends and that the file's descriptor is
// given back, once for WAV and once for FLAC.
TEST_F(Decode, StopMidFileReleasesTheFileAndEnds) {
    const std::string a = wav("a.wav", 2.0, 440);
    const std::string f = m_dir / "f.flac";
    ASSERT_TRUE(sh("flac -s -f -o " + q(f) + " " + q(wav("f-src.wav", 2.0, 550))));
    for (const std::string &path : {a, f}) {
        SCOPED_TRACE(path);
        playlist({path});
        const int fds = decoderTest::openDescriptors();
        {
            recordingEncoder rec;
            rec.onBlock = [](const std::string &) { setStopFlag(true); };
            logCapture log;
            startThread();
            joinThread();
            EXPECT_TRUE(log.has("I:[DECODE] Exiting decoder thread"));
            // Two seconds are 352800 bytes, so fewer than 100000 (about 0.57 s) shows that the
            // file was left midway rather than played out.
            EXPECT_LT(rec.pcm().size(), size_t(100000));
        }
        EXPECT_EQ(decoderTest::openDescriptors(), fds);
        // Each round needs its own manager and a cleared stop flag. With the flag still set, the
        // next round's thread would be told to end before it had played anything.
        delete gPlaylistManager;
        gPlaylistManager = nullptr;
        setStopFlag(false);
    }
}

// The two rows sit on either side of the limit: 99 bad entries in a row are put up with, the 100th
// triggers the bail-out message. In both cases the good song at the end must still play.
TEST_F(Decode, UnplayableEntriesInARow) {
    const std::string good = wav("good.wav", 0.2, 440);
    const std::string pcm = toolPcm("sox " + q(good) + " -t raw -");
    testSupport::writeFile(m_dir / "text.xyz", "no decoder for this");
    testSupport::writeFile(m_dir / "junk.ogg", std::string(5000, 'x'));
    ASSERT_EQ(mkdir((m_dir / "dir.wav").c_str(), 0700), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // The entry must therefore be turned down without such an open, or the thread would hang and
    // the join with it.
    ASSERT_EQ(mkfifo((m_dir / "fifo.wav").c_str(), 0600), 0);
    struct row {
        int bad;
        bool bailsOut;
    } rows[] = {{99, false}, {100, true}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.bad);
        std::vector<std::string> lines;
        for (int i = 0; i < r.bad; ++i) {
            // entries that are no regular file, files without a decoder and files the
            // decoder refuses
            const char *names[] = {"dir.wav", "fifo.wav", "text.xyz", "junk.ogg"};
            // The four kinds take turns, so both rows contain each of them: 99 entries make 25
            // directories, 25 FIFOs, 25 text files and 24 junk files.
            lines.push_back(m_dir / names[i % 4]);
        }
        lines.push_back(good);
        playlist(lines);
        const int fds = decoderTest::openDescriptors();
        logCapture log;
        {
            recordingEncoder rec;
            stopAfter(rec, pcm.size());
            startThread();
            joinThread();
            // The good file plays either way; after the bail-out only once the rest is over.
            ASSERT_GE(rec.pcm().size(), pcm.size());
            EXPECT_EQ(rec.pcm().substr(0, pcm.size()), pcm);
        }
        EXPECT_EQ(decoderTest::openDescriptors(), fds);
        const auto &lines2 = log.lines();
        // Whole lines are matched here, so a change to the wording of these messages in the decode
        // thread has to be made in this test too.
        const bool bailed = std::find(lines2.begin(), lines2.end(),
                                      "E:[DECODE] Too many consecutive file errors, bailing out.") != lines2.end();
        EXPECT_EQ(bailed, r.bailsOut);
        EXPECT_TRUE(std::find(lines2.begin(), lines2.end(),
                              "E:[DECODE] Error opening " + m_dir / "fifo.wav" + ", skipped") != lines2.end());
        EXPECT_TRUE(std::find(lines2.begin(), lines2.end(),
                              "E:[DECODE] Error. No decoder for " + m_dir / "text.xyz" + ", skipped") != lines2.end());
        // The decoder's own text names no file: the line adds it.
        EXPECT_TRUE(std::find(lines2.begin(), lines2.end(),
                              "E:[DECODE] Bitstream does not contain any Vorbis data. (file \"" + m_dir / "junk.ogg" +
                                  "\")") != lines2.end());
        delete gPlaylistManager;
        gPlaylistManager = nullptr;
        setStopFlag(false);
    }
}

TEST_F(Decode, TruncatedFlacFilesAreClosedOnceAndSkipped) {
    const std::string whole = m_dir / "whole.flac";
    ASSERT_TRUE(sh("flac -s -f -o " + q(whole) + " " + q(wav("w.wav", 1.0, 440))));
    const std::string bytes = testSupport::readFile(whole);
    const std::string headerOnly = m_dir / "header.flac";
    // Twenty bytes hold the 4-byte FLAC marker, the 4-byte block header and 12 of the 34
    // STREAMINFO bytes, so the file ends before the stream is even described.
    testSupport::writeFile(headerOnly, bytes.substr(0, 20));
    const std::string cut = m_dir / "cut.flac";
    // Half the file keeps the complete header and some audio, so this one opens properly and fails
    // later, during decoding.
    testSupport::writeFile(cut, bytes.substr(0, bytes.size() / 2));
    const std::string good = m_dir / "good.flac";
    ASSERT_TRUE(sh("flac -s -f -o " + q(good) + " " + q(wav("g.wav", 0.3, 660))));
    const std::string pcm = toolPcm("flac -s -d -c --force-raw-format --endian=little --sign=signed " + q(good));
    playlist({headerOnly, cut, good});
    const int fds = decoderTest::openDescriptors();
    {
        recordingEncoder rec;
        // The cut file may contribute audio of its own before the good one, in an amount not known
        // beforehand. The good song is therefore searched for anywhere in the recording instead of
        // at a fixed offset.
        rec.onBlock = [&](const std::string &got) {
            if (got.size() >= pcm.size() && got.find(pcm) != std::string::npos) setStopFlag(true);
        };
        startThread();
        joinThread();
        EXPECT_NE(rec.pcm().find(pcm), std::string::npos) << "the good file must follow the truncated ones";
    }
    EXPECT_EQ(decoderTest::openDescriptors(), fds);
}

TEST_F(Decode, EmptyPlaylistWarnsAndTheStopFlagEndsTheWait) {
    playlist({});
    logCapture log;
    startThread();
    // Waiting for the warning first makes sure the thread has really met the empty playlist. A
    // stop set earlier could end it before it ever looked.
    EXPECT_TRUE(log.waitFor("W:[DECODE] Playlist is empty", 5000));
    setStopFlag(true);
    joinThread();
    EXPECT_TRUE(log.has("E:[DECODE] Playlist has run dry"));
    EXPECT_TRUE(log.has("I:[DECODE] Exiting decoder thread"));
}

TEST_F(Decode, EmptyPlaylistWaitEndsWhenALiveInputTakesTheAir) {
    // With a minute between looks, a timeout cannot end the wait within the test, so leaving it
    // has to come from the wake-up.
    gDecodeTimings.emptyPlaylistWaitMs = 60000;
    playlist({});
    logCapture log;
    startThread();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // What capture::start does as it takes the air: the waiting decode thread is told.
    gCaptureActive = true;
    gPlaylistManager->wakeEntryWait();
    // While the live input is on air the playlist step returns at once; the cycle
    // rests between looks instead of spinning. Give it time to leave the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The whole process's CPU time: the other threads here sleep.
    timespec before{}, after{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
    // The nanosecond difference may be negative and the seconds make up for it: from 1 s 900000000
    // ns to 2 s 100000000 ns gives 1000000000 - 800000000 = 200000000 ns. The limit of 100 ms CPU
    // over 500 ms of real time leaves room for brief looks, while a spinning thread would use
    // nearly all 500.
    const int64_t cpuNs = (after.tv_sec - before.tv_sec) * 1000000000LL + (after.tv_nsec - before.tv_nsec);
    EXPECT_LT(cpuNs, 100000000LL) << "the cycle spins while a live input is on air";
    setStopFlag(true);
    joinThread();
    EXPECT_FALSE(log.has("W:[DECODE] Playlist is empty"));
}

// A playlist that a calendar event activates while the main one is empty plays at once,
// not at the next look (a minute away here).
TEST_F(Decode, AnActivatedPlaylistEndsTheEmptyPlaylistWait) {
    gDecodeTimings.emptyPlaylistWaitMs = 60000;
    const std::string a = wav("a.wav", 0.3, 440);
    testSupport::writeFile(m_dir / "extra.lst", a + "\n");
    playlist({});
    logCapture log;
    startThread();
    // Gives the thread time to enter its wait. If the playlist were activated sooner, the first
    // look could find the song and the wake-up would go untested.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto t0 = std::chrono::steady_clock::now();
    gPlaylistManager->registerPlaylist("extra", m_dir / "extra.lst", false);
    ASSERT_TRUE(gPlaylistManager->activatePlaylist(5, uniString::utf8("extra"), false, 10, false, 0, 0));
    EXPECT_TRUE(log.waitFor("I:[DECODE] Next file is " + a, 5000));
    // The log wait above allows 5 s so that a slow start is still seen; this tighter bound is what
    // tells a prompt wake-up from a late one.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    setStopFlag(true);
    joinThread();
}

// The end of a song reaches the encoders although nothing follows it (a playlist that
// plays it once, then the empty main playlist), however little of it is left after the
// last whole hand-off (0.33 s: 98 ms here).
TEST_F(Decode, TheEndOfASongIsHandedOverWhenNothingFollows) {
    // The long wait also keeps the next look at the playlist out of the test, so that look cannot
    // be what pushes out the song's last samples.
    gDecodeTimings.emptyPlaylistWaitMs = 60000;
    const std::string a = wav("a.wav", 0.33, 440);
    const std::string pcm = toolPcm("sox " + q(a) + " -t raw -");
    testSupport::writeFile(m_dir / "once.lst", a + "\n");
    playlist({});
    gPlaylistManager->registerPlaylist("once", m_dir / "once.lst", false);
    ASSERT_TRUE(gPlaylistManager->activatePlaylist(5, uniString::utf8("once"), false, 10, false, 0, 0));
    recordingEncoder rec;
    startThread();
    // The stop flag stays clear until all 58212 bytes (14553 frames x 4) have arrived. Setting it
    // earlier would leave open whether the shutdown had handed over the tail.
    EXPECT_TRUE(decodeTest::waitFor([&] { return rec.pcm().size() >= pcm.size(); }, 5000))
        << "held back: " << pcm.size() - rec.pcm().size() << " bytes";
    // Full equality, unlike the prefix checks in other tests: nothing follows this song, so
    // padding or repeated samples after its end would be an error.
    EXPECT_TRUE(rec.pcm() == pcm);
    setStopFlag(true);
    joinThread();
}

// No recorder is created, so nothing takes the PCM and sets the pace. Halfway through the 0.5 s
// song the file must have been opened once; a thread running at decoding speed would have finished
// it and gone on to further opens.
TEST_F(Decode, WithoutEncodersTheFileTakesItsPlayingTime) {
    const std::string a = wav("a.wav", 0.5, 440);
    playlist({a});
    logCapture log;
    startThread();
    EXPECT_TRUE(log.waitFor("I:[DECODE] Next file is " + a, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    setStopFlag(true);
    joinThread();
    int opens = 0;
    for (const auto &l : log.lines())
        if (l == "I:[DECODE] Next file is " + a) ++opens;
    EXPECT_EQ(opens, 1) << "with no encoder the playlist must not race through its files";
}

// Interrupted copies of songs whose cover tag claims more than the file holds, and two
// songs joined by a tag too large for the MP3 decoder: each ends (after what audio it
// has) and the next song starts at once.
TEST_F(Decode, SongsWhoseTagsHideTheAudioEndAndTheNextStarts) {
    const uint32_t mib = 1 << 20, twoHundredMb = 200000000;
    std::vector<std::string> lines;
    for (uint32_t claim : {mib, twoHundredMb})
        for (size_t size : {size_t(100 * 1024), size_t(200 * 1024), size_t(mib)}) {
            lines.push_back(m_dir / ("cut-" + std::to_string(claim) + "-" + std::to_string(size) + ".mp3"));
            testSupport::writeFile(lines.back(), decoderTest::cutOffCover(claim, size));
        }
    const std::string song = m_dir / "song.mp3";
    ASSERT_TRUE(sh("lame --quiet -b 128 " + q(wav("song.wav", 0.5, 550)) + " " + q(song)));
    const std::string joined = m_dir / "joined.mp3";
    // The size in the tag header covers its single frame: 10 bytes of frame header plus 300000
    // bytes of picture make 300010. A complete song stands on either side of the tag.
    testSupport::writeFile(joined, testSupport::readFile(song) + decoderTest::tagHeader(3, 300010) +
                                       decoderTest::frame3("APIC", std::string(300000, 'p')) +
                                       testSupport::readFile(song));
    lines.push_back(joined);
    const std::string next = wav("next.wav", 0.3, 440);
    lines.push_back(next);
    const std::string pcm = toolPcm("sox " + q(next) + " -t raw -");
    playlist(lines);
    logCapture log;
    {
        recordingEncoder rec;
        // How much audio the earlier entries yield is not fixed, so the end of the recording is
        // compared: the stop comes once its last 52920 bytes are exactly next.wav.
        rec.onBlock = [&](const std::string &got) {
            if (got.size() >= pcm.size() && got.compare(got.size() - pcm.size(), pcm.size(), pcm) == 0)
                setStopFlag(true);
        };
        startThread();
        // Polls for up to 10 s (1000 x 10 ms) instead of joining at once, because a stalled thread
        // would make the join wait forever. Setting the flag again below lets the thread end after
        // a timeout too.
        for (int i = 0; i < 1000 && !getStopFlag(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(getStopFlag()) << "the song after them did not play within 10 s";
        setStopFlag(true);
        joinThread();
        const std::string got = rec.pcm();
        // The added term is 44100 bytes, or 0.25 s. The song is 0.5 s long, so at least about half
        // of it must have been heard before next.wav.
        EXPECT_GT(got.size(), pcm.size() + 44100 * 4 / 4) << "the first song of the joined file plays";
    }
    // The bound leaves out the last two entries, joined.mp3 and next.wav. The six cut-off files
    // remain, and each must have been opened exactly once, neither passed over nor retried.
    for (size_t i = 0; i + 2 < lines.size(); ++i)
        EXPECT_EQ(log.countPrefix("I:[DECODE] Next file is " + lines[i]), 1u) << lines[i];
    bool stalled = false;
    for (const std::string &l : log.lines())
        stalled |= l.rfind("E:[MP3 DECODE] ", 0) == 0 && l.find("(file \"" + joined + "\")") != std::string::npos;
    EXPECT_TRUE(stalled);
}

// The calculator on such a song and then on a long one: it names and skips the first,
// and however long the second takes, the decode thread starts within the head-start
// limit and plays.
class DecodeWithCalculator : public decodeTest::DecodeRun {
protected:
    // Switches the calculator on and keeps its temporary files in the test's own directory, which
    // the check for a "wvh-" path at the end of the test relies on.
    std::map<std::string, std::string> options() override {
        return {{"calculatereplaygain", "1"}, {"replaygainrunahead", "10"}, {"replaygaintmpdir", m_dir / ""}};
    }
};

TEST_F(DecodeWithCalculator, HeadStartEndsAtTheLimitWhileTheCalculatorWorks) {
    const std::string cut = m_dir / "cut.mp3";
    testSupport::writeFile(cut, decoderTest::cutOffCover(1 << 20, 200 * 1024));
    const std::string next = wav("next.wav", 0.3, 440);
    const std::string pcm = toolPcm("sox " + q(next) + " -t raw -");
    const std::string longSong = m_dir / "long.flac"; // 1 ms a block: seconds of measuring
    ASSERT_TRUE(sh("flac -s -f -o " + q(longSong) + " " + q(wav("long.wav", 120, 330))));
    testSupport::writeFile(m_dir / "main.lst", cut + "\n" + next + "\n" + longSong + "\n");
    gPlaylistManager = new playlistManager;
    gPlaylistManager->init(m_dir / "main.lst", m_dir / "drop", m_dir / "archive");
    // This is a global that outlives the test, so the end of the test sets it to 5000 again. One
    // second keeps the run short yet is well below the time the long song needs.
    gHeadStartLimitMs = 1000;
    logCapture log;
    {
        recordingEncoder rec;
        Tthread<replayGainCalculator> calculator;
        calculator.start();
        const auto t0 = std::chrono::steady_clock::now();
        startThread();
        EXPECT_TRUE(log.waitFor("I:[DECODE] Begin decoding", 5000));
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        // The lower bound shows that the thread did hold back, with 100 ms of slack for timing;
        // the upper one shows that it did not wait for the calculator to finish.
        EXPECT_GE(ms, 900);
        EXPECT_LT(ms, 3000);
        EXPECT_TRUE(log.waitFor("I:[RGCALC] Calculating replay gain for " + longSong, 5000));
        for (int i = 0; i < 500 && rec.pcm().size() < pcm.size(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(log.countPrefix("I:[PLAYLISTMGR] Head start given after 1000 ms"), 1u) << "not by the calculator";
        // One flag has to end both threads: the calculator's join returns only when it, too, gives
        // up its work on the long song.
        setStopFlag(true);
        joinThread();
        calculator.join();
        // The song must stand at the very start of the recording, which also shows that the
        // cut-off file before it put out no audio.
        EXPECT_TRUE(rec.pcm().compare(0, pcm.size(), pcm) == 0) << "the song after the cut-off one plays";
    }
    gHeadStartLimitMs = 5000;
    // The analysis error names the temporary file, which says nothing about the song. The loop
    // below therefore looks for a calculator error that carries the song's own path.
    EXPECT_GE(log.countPrefix("E:[RGCALC] analyzeFile no replay gain analysis for " + m_dir / "wvh-"), 1u);
    bool named = false;
    for (const std::string &l : log.lines())
        named |= l.rfind("E:[RGCALC] ", 0) == 0 && l.find("(file \"" + cut + "\")") != std::string::npos;
    EXPECT_TRUE(named);
}

}  // namespace
