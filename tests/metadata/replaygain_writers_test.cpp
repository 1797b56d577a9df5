/*
 * Runs the FLAC and Ogg gain writers on files made by real command-line tools and compares what
 * such tools report before and after. The success tests record comments, audio digests, mode and
 * page hashes first, call the writer, and then ask for the same facts again. The failure tests go
 * through failureOf, directly or in a size-limited child, and require unchanged file bytes and an
 * unchanged directory listing. The source WAV files are shared by the suite, while each test works
 * in a directory of its own.
 */
#include "metadata/replaygain_writers.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "metadata/vorbis_fixtures.h"
#include "support/temp_files.h"

namespace {

using namespace vorbisFixtures;
using testSupport::readFile;
using testSupport::TempDir;
using testSupport::writeFile;

// Built from the source root, so the script is found whatever directory the test is started in.
const std::string pageWalker = std::string(WAVEHUB_SOURCE_DIR) + "/tests/metadata/ogg_pages.py";

// Empty lines are dropped, so each returned element is a line with text and blank separators in a
// tool's output need no handling by the callers.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

struct flacComments {
    std::string vendor;
    std::vector<std::string> comments;
    int blocks = 0; // VORBIS_COMMENT blocks listed
};

// Reads the listing by its text. A file without such a block gives blocks 0, an empty vendor and
// no comments, which is the state before the write in the "no comment block" row.
flacComments listFlacComments(const std::string &path) {
    flacComments c;
    for (const std::string &line : lines(run("metaflac --list --block-type=VORBIS_COMMENT " + quote(path)).output)) {
        size_t p;
        if (line.find("type: 4 (VORBIS_COMMENT)") != std::string::npos) ++c.blocks;
        // 15 is the length of "vendor string: ", so the value starts right behind the blank.
        if ((p = line.find("vendor string: ")) != std::string::npos) c.vendor = line.substr(p + 15);
        // The first "]: " closes the index, so "comment[0]: TITLE=Song" gives "TITLE=Song", and a
        // further "]: " inside the value stays part of it.
        if (line.find("comment[") != std::string::npos && (p = line.find("]: ")) != std::string::npos)
            c.comments.push_back(line.substr(p + 3));
    }
    return c;
}

// One Ogg page as the walker sees it.
struct oggPage {
    // Byte position of the page in the file, which the chained case uses to cut the file between
    // its two links.
    size_t offset;
    std::string serial;
    std::string hash;
    std::string codec; // on a first page: "vorbis", "flac"; else "-"
};

// Uses EXPECT because GoogleTest's fatal assertions work only in functions returning void. After a
// failed run the caller still gets whatever lines could be read.
std::vector<oggPage> walkPages(const std::string &path) {
    std::vector<oggPage> pages;
    toolResult r = run("/usr/bin/python3 " + quote(pageWalker) + " " + quote(path));
    EXPECT_EQ(r.status, 0) << r.output;
    for (const std::string &line : lines(r.output)) {
        std::istringstream in(line);
        oggPage p;
        // These columns are read only to step over them; a page is compared by its serial and
        // hash.
        std::string sequence, granule, flags;
        in >> p.offset >> p.serial >> sequence >> granule >> flags >> p.hash >> p.codec;
        pages.push_back(p);
    }
    return pages;
}

// Keeps file order, so comparing two results checks the content, number and order of one stream's
// pages. How they interleave with other streams does not matter.
std::vector<std::string> hashesOf(const std::vector<oggPage> &pages, const std::string &serial) {
    std::vector<std::string> hashes;
    for (const oggPage &p : pages) {
        if (p.serial == serial) hashes.push_back(p.hash);
    }
    return hashes;
}

// GoogleTest builds a new fixture object for each test, so m_dir is fresh every time, while base
// lives from the first test of the suite to the last.
class replayGainWriters : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        base = new TempDir;
        // The two sources differ in length and pitch, so their decoded digests differ and audio
        // taken from the wrong stream would show.
        ASSERT_TRUE(makeSine(*base / "a.wav", 2.0, 440));
        ASSERT_TRUE(makeSine(*base / "b.wav", 1.0, 660));
    }
    static void TearDownTestSuite() { delete base; }

    // A file of this test's own directory, with mode 0640 so that keeping it shows.
    std::string own(const std::string &name) { return m_dir / name; }

    static TempDir *base;
    TempDir m_dir;
};

TempDir *replayGainWriters::base = nullptr;

TEST_F(replayGainWriters, flacGainsTheCommentWithItsAudioUntouched) {
    // Each row sets how much room the file has for a longer comment. With 4096 bytes of padding
    // the gain fits and the file is edited in place; without padding it has to be replaced. The
    // "earlier gain" row fixes that a second gain is appended and the first one stays.
    struct row {
        const char *name;
        int padding; // < 0: none
        std::vector<std::string> comments;
        bool removeCommentBlock;
        bool inPlace;
        std::vector<std::string> expected;
    } rows[] = {
        {"no comment block", -1, {}, true, false, {"REPLAYGAIN_TRACK_GAIN=-7.5 db"}},
        {"enough padding", 4096, {"TITLE=Song"}, false, true, {"TITLE=Song", "REPLAYGAIN_TRACK_GAIN=-7.5 db"}},
        {"no padding", -1, {"TITLE=Song"}, false, false, {"TITLE=Song", "REPLAYGAIN_TRACK_GAIN=-7.5 db"}},
        {"earlier gain",
         4096,
         {"REPLAYGAIN_TRACK_GAIN=-1.25 db"},
         false,
         true,
         {"REPLAYGAIN_TRACK_GAIN=-1.25 db", "REPLAYGAIN_TRACK_GAIN=-7.5 db"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // A directory for each row lets the last check demand that song.flac is the only name in
        // it.
        TempDir dir;
        const std::string f = dir / "song.flac";
        ASSERT_TRUE(makeFlac(f, *base / "a.wav", r.padding, r.comments));
        if (r.removeCommentBlock) {
            // Without --dont-use-padding metaflac would turn the removed block into padding, and
            // the row would no longer test a file that has no room.
            ASSERT_EQ(run("metaflac --remove --block-type=VORBIS_COMMENT --dont-use-padding " + quote(f)).status, 0);
        }
        // An unusual mode, so that a replacement file created with default permissions would be
        // noticed.
        ASSERT_EQ(chmod(f.c_str(), 0640), 0);
        const std::string vendorBefore = listFlacComments(f).vendor;
        // This digest is stored in the stream header and is not recomputed here, so the decoded
        // audio is compared separately.
        const std::string md5Before = run("metaflac --show-md5sum " + quote(f)).output;
        const std::string decodedBefore = decodedMd5(f);
        const ino_t inodeBefore = inodeOf(f);

        FLAC_addReplayGain(f, "-7.5 db");

        flacComments after = listFlacComments(f);
        EXPECT_EQ(after.blocks, 1);
        EXPECT_EQ(after.comments, r.expected);
        // With no earlier block there is no vendor string to keep, so the writer's own is
        // expected; otherwise the encoder's string must survive.
        if (r.removeCommentBlock) {
            EXPECT_EQ(after.vendor, "vendor=wavehub");
        } else {
            EXPECT_EQ(after.vendor, vendorBefore);
        }
        toolResult test = run("flac -t -s " + quote(f));
        EXPECT_EQ(test.status, 0) << test.output;
        EXPECT_EQ(run("metaflac --show-md5sum " + quote(f)).output, md5Before);
        EXPECT_EQ(decodedMd5(f), decodedBefore);
        // Checks both directions: a row with padding must keep its inode, and a row without must
        // get a new one.
        EXPECT_EQ(inodeOf(f) == inodeBefore, r.inPlace);
        EXPECT_EQ(modeOf(f), 0640u);
        EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"song.flac"});
    }
}

// Covers three layouts: one stream, two streams one after the other, and two streams with
// interleaved pages. All inputs are built before the loop because the first row changes a.ogg,
// from which the other two are made.
TEST_F(replayGainWriters, oggGainsTheCommentAndKeepsEveryOtherPage) {
    ASSERT_TRUE(makeOgg(own("a.ogg"), *base / "a.wav", 1111, {"TITLE=Song", "ARTIST=Someone"}));
    ASSERT_TRUE(makeOgg(own("b.ogg"), *base / "b.wav", 2222, {"TITLE=Second"}));
    ASSERT_TRUE(makeFlac(own("b.flac"), *base / "b.wav", 0));
    ASSERT_EQ(run("cat " + quote(own("a.ogg")) + " " + quote(own("b.ogg")) + " > " + quote(own("chained.ogg"))).status,
              0);
    // Copying the packets without encoding keeps stream 0 decoding to the same digest as a.ogg.
    // The serials in this file are not chosen here, so the FLAC stream is later found by its
    // codec.
    ASSERT_EQ(run("ffmpeg -v error -y -i " + quote(own("a.ogg")) + " -i " + quote(own("b.flac")) +
                  " -map 0:a -map 1:a -c copy " + quote(own("mux.ogg")))
                  .status,
              0);
    const std::string aMd5 = decodedMd5(own("a.ogg"));

    struct row {
        const char *name;
        std::string file;
        bool checkOgginfo;
    } rows[] = {{"plain", own("a.ogg"), true}, {"chained", own("chained.ogg"), true}, {"multiplexed", own("mux.ogg"), false}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(chmod(r.file.c_str(), 0640), 0);
        const std::vector<oggPage> before = walkPages(r.file);
        const std::string otherBefore = r.file == own("mux.ogg") ? decodedMd5(r.file, 1) : "";
        const std::string commentsBefore = run("vorbiscomment -l " + quote(r.file)).output;
        // rfind with position 0 is a prefix test. Comments may follow these two, and
        // commentsBefore carries them into the expected text.
        ASSERT_EQ(commentsBefore.rfind("TITLE=Song\nARTIST=Someone\n", 0), 0u) << commentsBefore;

        OGG_addReplayGain(r.file, "-7.5 db");

        // The old listing plus one line: the gain comes last, and nothing before it is changed,
        // dropped or reordered.
        EXPECT_EQ(run("vorbiscomment -l " + quote(r.file)).output, commentsBefore + "REPLAYGAIN_TRACK_GAIN=-7.5 db\n");
        if (r.checkOgginfo) {
            toolResult info = run("ogginfo " + quote(r.file));
            EXPECT_EQ(info.status, 0) << info.output;
            EXPECT_EQ(info.output.find("WARNING"), std::string::npos) << info.output;
            EXPECT_EQ(info.output.find("ERROR"), std::string::npos) << info.output;
        }
        EXPECT_EQ(modeOf(r.file), 0640u);

        const std::vector<oggPage> after = walkPages(r.file);
        if (r.file == own("chained.ogg")) {
            // The second link, byte for byte, behind the rebuilt first one.
            std::vector<std::string> second = hashesOf(before, "2222");
            // Two empty lists would compare equal, so the page comparison means something only
            // when the stream was found.
            ASSERT_FALSE(second.empty());
            EXPECT_EQ(hashesOf(after, "2222"), second);
            // Taken from the pages after the write, since the first link may have changed its
            // length.
            size_t firstOfSecond = 0;
            for (const oggPage &p : after) {
                if (p.serial == "2222") {
                    firstOfSecond = p.offset;
                    break;
                }
            }
            for (const oggPage &p : after) {
                if (p.offset > firstOfSecond) {
                    EXPECT_EQ(p.serial, "2222");
                }
            }
            // Everything before the second link is a complete Ogg file by itself, so the first
            // link's audio can be compared with a.ogg alone. The extra file appears in the final
            // directory listing for this reason.
            writeFile(own("first-link.ogg"), readFile(r.file).substr(0, firstOfSecond));
            EXPECT_EQ(decodedMd5(own("first-link.ogg")), aMd5);
        } else if (r.file == own("mux.ogg")) {
            std::string otherSerial;
            for (const oggPage &p : before) {
                // The codec is named only on a stream's first page and is "-" elsewhere, so the
                // serial is picked up from that page.
                if (p.codec == "flac") otherSerial = p.serial;
            }
            ASSERT_FALSE(otherSerial.empty());
            std::vector<std::string> other = hashesOf(before, otherSerial);
            ASSERT_GT(other.size(), 2u);
            EXPECT_EQ(hashesOf(after, otherSerial), other);
            EXPECT_EQ(decodedMd5(r.file, 0), aMd5);
            EXPECT_EQ(decodedMd5(r.file, 1), otherBefore);
        } else {
            EXPECT_EQ(decodedMd5(r.file), aMd5);
        }
    }
    // Nothing left beside the files: no temporary file stayed.
    EXPECT_EQ(listDir(m_dir.path()),
              (std::vector<std::string>{"a.ogg", "b.flac", "b.ogg", "chained.ogg", "first-link.ogg", "mux.ogg"}));
}

using writerFn = void (*)(const std::string &, const std::string &);

// The text of what the writer threw, or "(nothing thrown)".
std::string failureOf(writerFn writer, const std::string &path) {
    // Catches std::runtime_error and its subclasses only. Any other exception type escapes instead
    // of being compared as text.
    try {
        writer(path, "-7.5 db");
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "(nothing thrown)";
}

// Each writer meets a missing file and input of the wrong format. The whole message is compared,
// path included, so rewording one in a writer means changing it here.
TEST_F(replayGainWriters, refusedInputsThrowAndLeaveTheFileAsItWas) {
    // A valid Ogg container that holds no Vorbis stream, so it is refused for its content and not
    // for its framing.
    ASSERT_EQ(run("flac -s -f --ogg -o " + quote(own("flac.oga")) + " " + quote(*base / "b.wav")).status, 0);
    writeFile(own("short.txt"), "not audio at all\n");
    // 45066 bytes without an Ogg page. The length matters: the 17-byte text is reported as
    // truncated, this one as not being an Ogg bitstream.
    writeFile(own("junk.bin"), std::string(11 * 4096 + 10, 'x'));
    struct row {
        const char *name;
        writerFn writer;
        std::string file;
        std::string expected;
    } rows[] = {
        {"FLAC missing", FLAC_addReplayGain, own("missing.flac"), "FLAC_addReplayGain Could not open file " + own("missing.flac")},
        {"Ogg missing", OGG_addReplayGain, own("missing.ogg"), "OGG_addReplayGain Could not open file " + own("missing.ogg")},
        {"FLAC given text", FLAC_addReplayGain, own("short.txt"),
         "FLAC_addReplayGain read failed for file " + own("short.txt") + " FLAC__METADATA_CHAIN_STATUS_NOT_A_FLAC_FILE"},
        {"Ogg given text", OGG_addReplayGain, own("short.txt"), "OGG_addReplayGain vcedit_open() Input truncated or empty."},
        {"Ogg given junk", OGG_addReplayGain, own("junk.bin"), "OGG_addReplayGain vcedit_open() Input is not an Ogg bitstream."},
        {"Ogg given Ogg FLAC", OGG_addReplayGain, own("flac.oga"),
         "OGG_addReplayGain vcedit_open() Ogg bitstream does not contain a supported data-type."},
    };
    // Listed once, after all inputs exist, so a file left behind by any row fails that row and the
    // later ones.
    const std::vector<std::string> names = listDir(m_dir.path());
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string before = readFile(r.file);
        EXPECT_EQ(failureOf(r.writer, r.file), r.expected);
        EXPECT_EQ(readFile(r.file), before);
        EXPECT_EQ(listDir(m_dir.path()), names);
    }
}

// Runs the writer in a child whose files may not grow beyond `limit` bytes, as on a
// full disk; the child's exception text, or why there was none.
std::string failureUnderSizeLimit(writerFn writer, const std::string &path, rlim_t limit) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    // The limit is set in a child because it covers the whole process, and a lowered hard limit
    // cannot be raised again without privilege.
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // By default SIGXFSZ kills the process. When it is ignored, the write fails with an error
        // that the writer can turn into an exception.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {limit, limit};
        setrlimit(RLIMIT_FSIZE, &rl);
        std::string text = failureOf(writer, path);
        // The size limit applies to regular files and not to pipes, so the message still gets
        // through.
        ssize_t ignored = write(fds[1], text.data(), text.size());
        (void)ignored;
        // Leaves without running exit handlers or flushing stdio buffers inherited from the
        // parent, which could print test output twice.
        _exit(0);
    }
    // The parent must drop its own write end, or its read would never see end of file and would
    // wait forever.
    close(fds[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // Waits only after reading to the end, so the child cannot be stuck on a full pipe while the
    // parent waits for it.
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) return "child died: " + text;
    return text;
}

// The FLAC file has no padding, so adding the comment needs a full rewrite, which cannot fit
// within the limit.
TEST_F(replayGainWriters, aFullDiskLeavesTheFileAndNoTemporaryFile) {
    ASSERT_TRUE(makeFlac(own("song.flac"), *base / "a.wav", -1, {"TITLE=Song"}));
    ASSERT_TRUE(makeOgg(own("song.ogg"), *base / "a.wav", 1, {"TITLE=Song"}));
    struct row {
        const char *name;
        writerFn writer;
        std::string file;
        // Only the start of the message is fixed; the rest is left open.
        std::string prefix;
    } rows[] = {
        {"FLAC", FLAC_addReplayGain, own("song.flac"), "FLACwritechain "},
        {"Ogg", OGG_addReplayGain, own("song.ogg"), "OGG_addReplayGain "},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string before = readFile(r.file);
        const std::vector<std::string> names = listDir(m_dir.path());
        // Half the size lets the new copy begin but not finish: a file of 100000 bytes gets a
        // limit of 50000.
        std::string text = failureUnderSizeLimit(r.writer, r.file, before.size() / 2);
        EXPECT_EQ(text.rfind(r.prefix, 0), 0u) << text;
        EXPECT_EQ(readFile(r.file), before);
        EXPECT_EQ(listDir(m_dir.path()), names);
    }
}

} // namespace
