// The ID3v2 replay-gain writer: files made by ffmpeg and tagged by python3-mutagen,
// checked after writing by mutagen, ffmpeg's audio checksum and byte comparison; the
// refusals that must leave a file byte-identical with no temporary file; a full disk;
// the byte layouts of the frames and of a new tag.
#include "metadata/id3_gain_writer.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>

#include "metadata/id3_reader.h"
#include "metadata/metadata_xml.h"
#include "support/temp_files.h"

namespace {

using uniString::utf8;
using bytes = std::string;

// Written by addReplayGain and also passed to the checking script, so both must see the same text.
// The test that reads it back as a number expects -6.23, so a change here needs one there.
const std::string kGain = "-6.23 db";

std::string script() { return std::string("/usr/bin/python3 ") + WAVEHUB_FIXTURES + "/id3/make_fixtures.py"; }

// An empty result means that the command succeeded and printed nothing, errors included. Comparing
// with "" therefore checks output and exit status at once, and a failure shows the output.
std::string runCommand(const std::string &cmd) {
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return "could not run " + cmd;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (pclose(p) != 0) out += "\n(" + cmd + " failed)";
    return out;
}

// Comparing the whole set of names catches a leftover temporary file as well as a song that has
// disappeared.
std::set<std::string> namesIn(const std::string &dir) {
    std::set<std::string> r;
    for (const auto &e : std::filesystem::directory_iterator(dir)) r.insert(e.path().filename().string());
    return r;
}

// Returns a marker on success, so a refusal that doesn't happen shows up as a wrong message.
std::string errorOf(const std::string &path, const std::string &gain = kGain) {
    try {
        addReplayGain(path, gain);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "(no error)";
}

TEST(Id3GainWriter, MutagenAndFfmpegSeeTheGainAndNothingElseChanged) {
    testSupport::TempDir dir;
    ASSERT_EQ(runCommand(script() + " writer-make '" + dir.path() + "'"), "");
    const std::string work = dir / "work";
    const std::set<std::string> before = namesIn(work);
    // Makes sure that the script produced its files; with an empty directory the loop below would
    // pass without checking anything.
    ASSERT_EQ(before.size(), 9u);

    for (const std::string &name : before) {
        const std::string path = work + "/" + name;
        EXPECT_EQ(errorOf(path), "(no error)") << name;

        struct stat st{};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // The mask drops the file type and keeps the permission bits, which must read 0640 even if
        // the writer replaced the file with a new one.
        EXPECT_EQ(st.st_mode & 07777, 0640u) << name;

        FILE *f = fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        metadata tags;
        unsigned size = 0, offset = 0;
        EXPECT_TRUE(readId3Tags(path, f, size, offset, tags)) << name;
        fclose(f);
        double gain = 0;
        EXPECT_TRUE(getReplayGain(tags, gain)) << name;
        EXPECT_DOUBLE_EQ(gain, -6.23) << name;
    }
    EXPECT_EQ(namesIn(work), before) << "a temporary file was left behind";
    EXPECT_EQ(runCommand(script() + " writer-check '" + dir.path() + "' '" + kGain + "'"), "");
}

// Encodes a size with seven bits per byte: 200 is 1 * 128 + 72 and becomes 00 00 01 48.
bytes ss32(uint32_t v) {
    unsigned char b[4];
    id3v2::syncsafeEncode(b, v);
    return bytes(reinterpret_cast<char *>(b), 4);
}

// versionFlags holds the major version, the revision and the flags. Its length is given as 3
// because these bytes may be zero, which would end a C string. The size covers the body without
// the ten header bytes.
bytes tagOf(const char *versionFlags, const bytes &body) { return bytes("ID3", 3) + bytes(versionFlags, 3) + ss32(body.size()) + body; }

TEST(Id3GainWriter, RefusalsLeaveTheFileAsItWas) {
    testSupport::TempDir dir;
    const bytes audio(300, '\xAA');
    // Ten header bytes and five of data, a zero encoding byte and "Song", which matches the stored
    // size of 5.
    const bytes frame3 = bytes("TIT2\0\0\0\x05\0\0\0Song", 15);
    // Each file breaks a single rule. The oversized frame claims 0x50 = 80 bytes in a tag body of
    // 35, and the last tag needs 10 + 65 = 75 bytes but is cut to 40.
    const struct {
        const char *what;
        bytes file;
        std::string error; // the path is appended where it ends in "file " or "File "
        bool withPath;
    } cases[] = {
        {"version 2", tagOf("\x02\0\0", bytes("TT2\0\0\x05\0Song", 11) + bytes(20, '\0')) + audio,
         "addReplayGain version 2 not supported", false},
        {"footer tag", tagOf("\x04\0\x10", bytes("TIT2\0\0\0\x05\0\0\0Song", 15) + bytes(50, '\0')) + audio,
         "addReplayGain Unsupported ID3V2 tag header. File ", true},
        {"unsynchronised", tagOf("\x03\0\x80", frame3 + bytes(50, '\0')) + audio,
         "addReplayGain Unsync not yet supported. File ", true},
        {"frame beyond the tag", tagOf("\x03\0\0", bytes("TIT2\0\0\0\x50\0\0\0Song", 15) + bytes(20, '\0')) + audio,
         "addReplayGain Corrupt ID3V2 tag, frame size exceeds total length of tag", false},
        {"bad frame id", tagOf("\x03\0\0", bytes("T\x01T2\0\0\0\x05\0\0\0Song", 15)) + audio, "Bad frame ID", false},
        {"extended header of 2", tagOf("\x04\0\x40", ss32(2) + bytes(40, '\0')) + audio,
         "Suspicious extended header size of 2", false},
        {"tag longer than the file", tagOf("\x03\0\0", frame3 + bytes(50, '\0')).substr(0, 40),
         "addReplayGain Corrupt ID3V2 tag, tag exceeds the length of the file ", true},
    };
    for (const auto &c : cases) {
        const std::string path = dir / "song.mp3";
        testSupport::writeFile(path, c.file);
        EXPECT_EQ(errorOf(path), c.error + (c.withPath ? path : "")) << c.what;
        EXPECT_EQ(testSupport::readFile(path), c.file) << c.what;
        EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"song.mp3"}) << c.what;
    }

    const std::string sub = dir / "a directory";
    std::filesystem::create_directory(sub);
    EXPECT_EQ(errorOf(sub), "addReplayGain Could not open file " + sub);
    // The slash binds tighter than the plus, so the path is joined first and then appended to the
    // message.
    EXPECT_EQ(errorOf(dir / "missing.mp3"), "addReplayGain Could not open file " + dir / "missing.mp3");
}

// The writer in a child whose files may not grow beyond limit bytes.
std::string errorUnderFileSizeLimit(const std::string &path, rlim_t limit) {
    // The limit holds for a whole process and can't be raised again without privileges, so it is
    // set in a child, which sends its result back through a pipe.
    int fds[2];
    if (pipe(fds) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // Going over the limit raises SIGXFSZ, which would kill the child. Ignored, it turns into
        // a failed write that the writer can report and clean up after.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {limit, limit};
        setrlimit(RLIMIT_FSIZE, &rl);
        const std::string e = errorOf(path);
        if (write(fds[1], e.data(), e.size()) < 0) _exit(2);
        // _exit skips the exit handlers and the flushing of buffers copied from the parent, so no
        // test output appears twice.
        _exit(0);
    }
    // The parent has to close its write end, or the read loop would never see the end of the data.
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
}

TEST(Id3GainWriter, AFullDiskLeavesTheFileAndNoTemporaryFile) {
    testSupport::TempDir dir;
    const bytes audio(4000, '\xAA');
    const struct {
        const char *what;
        bytes file;
        const char *errorPrefix;
    } cases[] = {
        {"growing a tag", tagOf("\x03\0\0", bytes("TIT2\0\0\0\x05\0\0\0Song", 15)) + audio,
         "addReplayGain_copyFile I/O error writing file "},
        {"a new tag", audio, "addReplayGain_copyFile I/O error writing file "},
    };
    for (const auto &c : cases) {
        const std::string path = dir / "song.mp3";
        testSupport::writeFile(path, c.file);
        // Leaves room for the original and 20 bytes more. The gain frame alone takes 42, so the
        // copy must fail before it is complete.
        const std::string e = errorUnderFileSizeLimit(path, c.file.size() + 20);
        // rfind from position 0 tests whether the message starts with the prefix.
        EXPECT_EQ(e.rfind(c.errorPrefix, 0), 0u) << c.what << ": " << e;
        // The message names the temporary file, which starts with the song's own path. It
        // therefore lies in the same directory, where the check of names below would find it.
        EXPECT_NE(e.find(path + "_wvh_"), std::string::npos) << c.what << ": " << e;
        EXPECT_EQ(testSupport::readFile(path), c.file) << c.what;
        EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"song.mp3"}) << c.what;
    }
}

TEST(Id3GainWriter, FrameAndTagLayouts) {
    auto asBytes = [](const id3ByteBuffer &b) { return bytes(reinterpret_cast<const char *>(b.bytes()), b.size()); };
    // The size 0x20 = 32 counts the encoding byte, 21 characters and a zero for the description,
    // and 8 characters and a zero for the value. The header adds ten, giving 42.
    EXPECT_EQ(asBytes(id3UserTextFrame("replaygain_track_gain", kGain, 3)),
              bytes("TXXX\0\0\0\x20\0\0\0replaygain_track_gain\0-6.23 db\0", 42));
    // 200 bytes of frame data: a plain size for version 3, a syncsafe one for version 4.
    const std::string value(200 - 3, 'v');
    EXPECT_EQ(asBytes(id3UserTextFrame("", value, 3)).substr(4, 4), bytes("\0\0\0\xC8", 4));
    EXPECT_EQ(asBytes(id3UserTextFrame("", value, 4)).substr(4, 4), bytes("\0\0\x01\x48", 4));
    EXPECT_EQ(asBytes(id3TextFrame("TIT2", "Song", 3)), bytes("TIT2\0\0\0\x06\0\0\0Song\0", 16));
    // The language is filled in as XXX, so the data is 1 + 3 + 8 + 2 = 14 bytes, 0x0E.
    EXPECT_EQ(asBytes(id3CommentFrame("comment", "c", 3)), bytes("COMM\0\0\0\x0E\0\0\0XXXcomment\0c\0", 24));

    metadata tags;
    // The text is written as Latin-1: the accented letter becomes the single byte E9, and the last
    // character, which Latin-1 lacks, is left out while the space before it stays.
    tags.put("TPE1", new metadata::metaValue<ID3V2::stringList>({utf8("Caf\xC3\xA9 \xE2\x98\x95")}));
    tags.put("TCON", createMetaValue(frameKindMap(), "TCON", {utf8("(17)")}));
    // An empty language and description come out as "XXX" and "comment" in the expected frames.
    tags.put("COMM", createMetaValue(frameKindMap(), "COMM", {utf8(), utf8(), utf8("n\xC3\xB6te")}));
    tags.put("TRCK", createMetaValue(frameKindMap(), "TRCK", {utf8("3")}));
    const bytes tag = asBytes(buildId3v2Tag(3, kGain, tags));
    // The genre appears as "17" without its parentheses, TRCK is not written at all, and the gain
    // frame comes last.
    const bytes frames = bytes("TPE1\0\0\0\x07\0\0\0Caf\xE9 \0", 17) + bytes("TCON\0\0\0\x04\0\0\0" "17\0", 14) +
                         bytes("COMM\0\0\0\x11\0\0\0XXXcomment\0n\xF6te\0", 27) +
                         bytes("TXXX\0\0\0\x20\0\0\0replaygain_track_gain\0-6.23 db\0", 42);
    EXPECT_EQ(tag, bytes("ID3\x03\0\0", 6) + ss32(frames.size()) + frames);

    id3ByteBuffer b;
    try {
        // One byte over the largest size accepted; the call below shows that the limit itself
        // still works, and that the buffer can be used after the refusal.
        b.allocate(10240001);
        ADD_FAILURE() << "allocated";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Size too big. 10240001");
    }
    b.allocate(10240000);
    EXPECT_EQ(b.size(), 10240000u);
    b.release();
    EXPECT_EQ(b.size(), 0u);
}

} // namespace
