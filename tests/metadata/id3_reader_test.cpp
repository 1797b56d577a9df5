// The ID3v2/ID3v1 reader against python3-mutagen on tagged MP3s made by ffmpeg, and
// against hand-made bytes for every structural fault and the log lines it gives.
#include "metadata/id3_reader.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/net/log_capture.h"
#include "support/temp_files.h"

namespace {

using uniString::utf8;
using bytes = std::string;

std::string str(const utf8 &u) { return u.hideAsString(); }

// The string list a value was read from, whatever its kind.
template <class... Kinds>
const std::vector<utf8> *stringsOfAny(const metadata::metaValue_base *v) {
    // The fold tries one dynamic_cast per kind, left to right, and stops once r is set. A null v
    // or an unlisted kind leaves r null.
    const std::vector<utf8> *r = nullptr;
    ((r = r ? r : [&]() -> const std::vector<utf8> * {
         auto *k = dynamic_cast<const metadata::metaValue<Kinds> *>(v);
         return k ? &k->strings() : nullptr;
     }()),
     ...);
    return r;
}

// Returns a copy. A kind missing from the list below gives the marker "?kind?", so it shows up as
// a readable mismatch and not as a null dereference.
std::vector<utf8> stringsOf(const metadata::metaValue_base *v) {
    const std::vector<utf8> *r =
        stringsOfAny<ID3V2::stringList, ID3V2::genreList, ID3V2::comment_t, ID3V2::userUrl_t, ID3V2::userText_t,
                     ID3V2::popularimeter_t, ID3V2::unsyncLyrics_t, ID3V2::picture_t, ID3V2::mcdi_t, ID3V2::ufid_t,
                     ID3V2::part_t, ID3V2::geob_t, ID3V2::priv_t, ID3V2::timestamp_t>(v);
    return r ? *r : std::vector<utf8>{utf8("?kind?")};
}

// "ID=a|b;ID=c;" in container order.
std::string render(const metadata &m) {
    std::string r;
    for (const auto &e : m) {
        r += e.first + "=";
        const std::vector<utf8> s = stringsOf(e.second);
        // A value without strings and one with a single empty string both render as "ID=;", so the
        // expected texts cannot tell them apart.
        for (size_t i = 0; i < s.size(); ++i) {
            if (i) r += '|';
            r += str(s[i]);
        }
        r += ";";
    }
    return r;
}

// Decodes two digits per byte, so "c3a9" becomes the bytes C3 A9. A leftover odd digit is dropped,
// and a pair with no digit to convert makes stoi throw.
std::string fromHex(const std::string &h) {
    std::string r;
    for (size_t i = 0; i + 1 < h.size(); i += 2) r += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return r;
}

struct readResult {
    bool ok = false;
    unsigned tagSize = 0, tagOffset = 0;
    metadata tags;
    std::vector<std::string> logs; // errors and warnings; info lines only when asked
};

// Runs the reader over bytes in memory. The path goes along beside the stream and comes back in
// the log lines, so a hand-made case can use an invented name.
readResult readBytes(const bytes &file, const std::string &path, bool withInfo = false) {
    readResult r;
    logCapture capture;
    // fmemopen works on the caller's buffer, not on a copy, so file must stay alive until fclose.
    // Mode "rb" does no writing, which is why the const_cast does no harm.
    FILE *f = fmemopen(const_cast<char *>(file.data()), file.size(), "rb");
    // Some C libraries refuse a buffer of size zero, so empty input is read from /dev/null, which
    // is at its end on the first read.
    if (file.empty()) f = fopen("/dev/null", "rb");
    r.ok = readId3Tags(path, f, r.tagSize, r.tagOffset, r.tags);
    fclose(f);
    for (const std::string &l : capture.finish())
        if (withInfo || (l[0] != 'I' && l[0] != 'D')) r.logs.push_back(l);
    return r;
}

// ---- mutagen fixtures ----

class Id3ReaderMutagen : public ::testing::Test {
protected:
    struct fileCase {
        std::string name;
        unsigned tagSize = 0;
        std::vector<std::pair<std::string, std::vector<std::string>>> frames;
    };

    // Makes the fixtures once for the whole suite. If the script fails, the ASSERT returns before
    // the manifest is read and cases stays empty.
    static void SetUpTestSuite() {
        dir = new testSupport::TempDir;
        const std::string cmd = std::string("/usr/bin/python3 ") + WAVEHUB_FIXTURES + "/id3/make_fixtures.py reader '" +
                                dir->path() + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::ifstream in(*dir / "manifest.txt");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            std::string kind, a, b;
            ls >> kind >> a >> b;
            if (kind == "FILE") {
                cases.push_back({a, static_cast<unsigned>(std::stoul(b)), {}});
            } else if (kind == "FRAME") {
                std::vector<std::string> fields;
                if (b != "-") {
                    std::string item;
                    std::istringstream fs(b);
                    while (std::getline(fs, item, ',')) fields.push_back(fromHex(item));
                    // getline yields nothing after a trailing comma, so the last empty field is
                    // added by hand: "61," gives "a" and "", and "," gives two empty fields.
                    if (!b.empty() && b.back() == ',') fields.push_back("");
                }
                // Relies on a FILE line having come first, since back() on an empty vector is
                // undefined.
                cases.back().frames.push_back({a, fields});
            }
        }
    }
    // SetUpTestSuite appends to cases, so without the clear a repeated run in the same process
    // would find each file twice.
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
        cases.clear();
    }

    static readResult readFixture(const std::string &name) {
        const std::string path = *dir / name;
        const std::string data = testSupport::readFile(path);
        return readBytes(data, path);
    }
    static const fileCase &fixture(const std::string &name) {
        for (const auto &c : cases)
            if (c.name == name) return c;
        static fileCase none;
        ADD_FAILURE() << "no fixture " << name;
        return none;
    }

    // Static because the framework builds a new fixture object for each test, while the generated
    // files belong to the whole suite.
    static testSupport::TempDir *dir;
    static std::vector<fileCase> cases;
};
testSupport::TempDir *Id3ReaderMutagen::dir = nullptr;
std::vector<Id3ReaderMutagen::fileCase> Id3ReaderMutagen::cases;

TEST_F(Id3ReaderMutagen, EveryFrameHoldsMutagensFieldsAndTheTagSizeAgrees) {
    int tagged = 0;
    for (const auto &c : cases) {
        if (c.tagSize == 0) continue;
        ++tagged;
        readResult r = readFixture(c.name);
        ASSERT_TRUE(r.ok) << c.name;
        EXPECT_EQ(r.tagSize, c.tagSize) << c.name;
        EXPECT_EQ(r.tagOffset, 0u) << c.name;
        // logs[0] is evaluated only after the expectation has failed, when there is at least one
        // line to show.
        EXPECT_TRUE(r.logs.empty()) << c.name << ": " << r.logs[0];

        std::map<std::string, std::vector<std::vector<std::string>>> expected;
        // Grouped by id because the container sorts by id and loses the order of the frames in the
        // file. Within one id the order of repeated frames still counts.
        for (const auto &f : c.frames) expected[f.first].push_back(f.second);
        for (const auto &e : expected) {
            std::vector<std::vector<std::string>> ours;
            for (auto range = r.tags.equalRange(e.first); range.first != range.second; ++range.first) {
                std::vector<std::string> s;
                for (const utf8 &u : stringsOf(range.first->second)) s.push_back(str(u));
                ours.push_back(s);
            }
            EXPECT_EQ(ours, e.second) << c.name << " " << e.first;
        }
        // Nothing but the filled-in dates beyond what mutagen sees.
        for (const auto &e : r.tags)
            if (!expected.count(e.first)) {
                EXPECT_TRUE(e.first == "TDRC" || e.first == "TYER") << c.name << " has " << e.first;
            }
    }
    // Without this count, a manifest with no tagged files would pass without a single comparison.
    EXPECT_EQ(tagged, 3);
}

TEST_F(Id3ReaderMutagen, StructuredFramesGetTheirRecordsAndDatesAreFilledIn) {
    readResult v23 = readFixture("v23.mp3");
    EXPECT_EQ(str(v23.tags.getText("TDRC")), "1998-03-24T15:30:00");
    auto *genre = dynamic_cast<const metadata::metaValue<ID3V2::genreList> *>(v23.tags.get("TCON"));
    ASSERT_NE(genre, nullptr);
    ASSERT_EQ(genre->value().size(), 1u);
    EXPECT_EQ(str(genre->value()[0].reference), "17");
    EXPECT_EQ(str(genre->value()[0].text), "Eurodisco");
    auto *track = dynamic_cast<const metadata::metaValue<ID3V2::part_t> *>(v23.tags.get("TRCK"));
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(str(track->value().number), "3");
    EXPECT_EQ(str(track->value().total), "12");
    EXPECT_NE(dynamic_cast<const metadata::metaValue<ID3V2::picture_t> *>(v23.tags.get("APIC")), nullptr);
    EXPECT_EQ(str(v23.tags.getText("TPE2")), "Caf\xc3\xa9");

    readResult v24 = readFixture("v24.mp3");
    EXPECT_EQ(str(v24.tags.getText("TYER")), "2001");
    auto *date = dynamic_cast<const metadata::metaValue<ID3V2::timestamp_t> *>(v24.tags.get("TDRC"));
    ASSERT_NE(date, nullptr);
    EXPECT_EQ(str(date->value().second), "09");
    // The text form of a genre is its number, not its name.
    EXPECT_EQ(str(v24.tags.getText("TCON")), "17");
}

TEST_F(Id3ReaderMutagen, Id3v1IsUsedWhenThereIsNoId3v2Tag) {
    const std::string path = *dir / "v1.mp3";
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    readResult v1 = readFixture("v1.mp3");
    ASSERT_TRUE(v1.ok);
    EXPECT_EQ(v1.tagSize, 128u);
    // An ID3v1 tag is the last 128 bytes of a file, so the expected offset follows from the length
    // on disk.
    EXPECT_EQ(v1.tagOffset, static_cast<unsigned>(st.st_size - 128));
    EXPECT_EQ(render(v1.tags), "COMM=||comment;TALB=Album;TCON=(17);TIT2=Caf\xc3\xa9;TPE1=Artist;TYER=1999;");

    EXPECT_FALSE(readFixture("none.mp3").ok);
}

// ---- hand-made bytes ----

bytes be32(uint32_t v) {
    unsigned char b[4];
    // The byte cases depend on the library's own integer coders, which IntegerCodings checks
    // against fixed values.
    id3v2::writeUInt32BE(b, v);
    return bytes(reinterpret_cast<char *>(b), 4);
}
bytes ss32(uint32_t v) {
    unsigned char b[4];
    // Syncsafe integers hold seven bits per byte: 200 is 1 * 128 + 72 and becomes 00 00 01 48.
    id3v2::syncsafeEncode(b, v);
    return bytes(reinterpret_cast<char *>(b), 4);
}

// A frame: id, size (plain for version 3, syncsafe for 4), flags, then the body.
bytes frame(int version, const std::string &id, const bytes &body, unsigned char format = 0) {
    // The header takes ten bytes if id has four characters: id, size and two flag bytes, the first
    // of them zero. The size counts the body alone, so f3("TIT2", Z + "a") is 12 bytes long and
    // states a size of 2.
    return id + (version >= 4 ? ss32(body.size()) : be32(body.size())) + '\0' + static_cast<char>(format) + body;
}
bytes f3(const std::string &id, const bytes &body, unsigned char format = 0) { return frame(3, id, body, format); }
bytes f4(const std::string &id, const bytes &body, unsigned char format = 0) { return frame(4, id, body, format); }

// A tag whose size covers the extended header, the frames and the padding.
bytes tag(int version, const bytes &frames, size_t padding = 0, unsigned char flags = 0, const bytes &ext = "") {
    // The size in the tag header leaves out the ten header bytes and is syncsafe in both versions,
    // unlike the frame size. The caller must already have put the extended header's own size into
    // ext.
    const bytes body = ext + frames + bytes(padding, '\0');
    return bytes("ID3") + static_cast<char>(version) + '\0' + static_cast<char>(flags) + ss32(body.size()) + body;
}

bytes id3v1(const std::string &title, unsigned char genre) {
    bytes t = "TAG" + title;
    // Padding to 127 bytes puts the genre into the last of 128. The fields behind a short title
    // stay zero and read as empty.
    t.resize(127, '\0');
    return t + static_cast<char>(genre);
}

// Holds neither "ID3" nor "TAG", and is longer than an ID3v1 tag, so a look at the last 128 bytes
// of a file ending in it finds only filler.
const bytes kAudio(200, '\xAA');
const std::string P = "/m/x.mp3";
const std::string BAD = "E:[ID3V2] Very badly formed data in file " + P + " ";
// One real zero byte, used as the ISO-8859-1 encoding byte and as a text terminator. A plain "\0"
// literal would convert to an empty string.
const std::string Z(1, '\0');

struct byteCase {
    const char *what;
    bytes file;
    bool ok;
    std::string tags;
    std::vector<std::string> logs;
};

// A frame that cannot be used costs only that frame: the read goes on, mostly with a warning, and
// succeeds even when no value is left. A broken structure or unsupported tag fails the read,
// unless an ID3v1 tag takes over as in the version 2 case. In the cut cases the first frame header
// starts at byte 10 and its body at byte 20, so cuts at 15 and 25 hit them, while a cut at 22
// falls right behind a 12-byte frame and loses only padding.
TEST(Id3ReaderBytes, StructureFramesAndLogLines) {
    // Literals with zero bytes carry a length, and some are split because \x swallows each hex
    // digit that follows: "\x07desc" would take in d and e. An extended header counts its own four
    // size bytes in version 4 but not in version 3, hence 12 with 8 bytes behind it and 10 with
    // 10. TDAT puts the day first, so 1998, 2403 and 1530 become 1998-03-24T15:30:00. In POPM, C4
    // is the rating 196 and 01 00 00 01 the counter 16777217.
    const byteCase cases[] = {
        {"v3 text, user text and padding", tag(3, f3("TIT2", Z + "Song") + f3("TXXX", Z + "replaygain_track_gain" + Z + "-6.2 db"), 100) + kAudio,
         true, "TIT2=Song;TXXX=replaygain_track_gain|-6.2 db;", {}},
        {"v4 syncsafe frame size of 200", tag(4, f4("TIT2", Z + bytes(199, 'a')) + f4("TPE1", Z + "b"), 20) + kAudio, true,
         "TIT2=" + bytes(199, 'a') + ";TPE1=b;", {}},
        {"v2.2 falls back to ID3v1", tag(2, "TT2" + bytes("\0\0\x05\0Song", 9)) + kAudio + id3v1("One", 0), true,
         "COMM=||;TALB=;TIT2=One;TPE1=;TYER=;", {"E:[ID3V2] version 2 not supported (file \"" + P + "\")"}},
        {"unsynchronised tag", tag(3, f3("TIT2", Z + "Song"), 0, 0x80) + kAudio, false, "",
         {"E:[ID3V2] Unsync not yet supported. File " + P}},
        {"unknown frame id", tag(3, f3("TIT2", Z + "a") + f3("XYZW", "junk") + f3("TPE1", Z + "b")), true,
         "TIT2=a;TPE1=b;", {"W:XYZW tag not supported in file " + P}},
        {"frame id that is no element name", tag(3, f3("T<>=", Z + "x") + f3("TIT2", Z + "a")), true, "TIT2=a;",
         {"W:T<>= tag not supported in file " + P}},
        {"lower-case frame id", tag(3, f3("tit2", Z + "x")), true, "", {"W:tit2 tag not supported in file " + P}},
        {"COMM with only its encoding byte", tag(3, f3("COMM", Z)), true, "", {}},
        {"COMM cut inside its language", tag(3, f3("COMM", Z + "en")), true, "",
         {"W:COMM tag not enough data in file " + P}},
        {"COMM with a language out of range", tag(3, f3("COMM", Z + "\x01\x02\x03" + "d" + Z + "t")), true, "COMM=|d|t;", {}},
        {"encoding 7", tag(3, f3("TXXX", "\x07" "desc" + Z + "v")), true, "",
         {"W:TXXX tag unknown encoding 7 in file " + P}},
        {"empty frame", tag(3, f3("TIT2", "") + f3("TPE1", Z + "b")), true, "TPE1=b;", {}},
        {"UTF-16 texts, big-endian mark, trailing empty text dropped",
         tag(3, f3("TPE1", bytes("\x01\xFE\xFF\0a\0\0\xFF\xFE" "b\0\0\0\0\0", 15))), true, "TPE1=a|b;", {}},
        {"UTF-16BE switched by a mark inside the text", tag(4, f4("TIT2", bytes("\x02\0a\xFF\xFE" "b\0", 7))), true,
         "TIT2=ab;", {}},
        {"UTF-16 with an odd byte and no terminator", tag(4, f4("TIT2", bytes("\x01\xFF\xFEx\0y", 6))), true, "TIT2=x;",
         {}},
        {"lone surrogate", tag(4, f4("TIT2", bytes("\x01\xFF\xFE\x00\xD8\0\0", 7))), true, "",
         {"W:TIT2 tag Bad UTF-16 data. Ending sequence is incomplete in file " + P}},
        {"bad UTF-8", tag(4, f4("TIT2", "\x03" "a\xFF")), true, "",
         {"W:TIT2 tag Bad UTF-8 code (ff) at position 1 in file " + P}},
        {"ISO-8859-1 becomes UTF-8", tag(3, f3("TIT2", Z + "Caf\xE9")), true, "TIT2=Caf\xC3\xA9;", {}},
        {"v4 extended header of 12", tag(4, f4("TIT2", Z + "a"), 5, 0x40, ss32(12) + bytes("\x01\x20\0\0\0\0\0\0", 8)),
         true, "TIT2=a;", {}},
        {"v3 extended header with CRC", tag(3, f3("TIT2", Z + "a"), 5, 0x40, be32(10) + bytes("\x80\0\0\0\0\0\1\2\3\4", 10)),
         true, "TIT2=a;", {}},
        {"v4 extended header of 2", tag(4, f4("TIT2", Z + "a"), 0, 0x40, ss32(2) + "xx"), false, "",
         {BAD + "Suspicious extended header size of 2"}},
        {"v4 extended header of 101", tag(4, f4("TIT2", Z + "a"), 0, 0x40, ss32(101) + bytes(97, '\0')), false, "",
         {BAD + "Suspicious extended header size of 101"}},
        {"v4 extended header longer than the tag", bytes("ID3\x04\0\x40", 6) + ss32(6) + ss32(50) + bytes(60, '\0'),
         false, "", {BAD + "Suspicious extended header size of 50"}},
        {"v3 extended header of 8", tag(3, "", 0, 0x40, be32(8) + bytes(8, '\0')), false, "",
         {BAD + "Suspicious extended header size of 8"}},
        {"frame beyond the tag", tag(3, f3("TIT2", Z + "a")).replace(6, 4, ss32(11)) + kAudio, false, "", {}},
        {"cut in the middle of a frame", tag(3, f3("TIT2", Z + "abcdef")).substr(0, 25), false, "",
         {BAD + "Unexpected end of file"}},
        {"cut in the middle of a frame header", tag(3, f3("TIT2", Z + "abcdef")).substr(0, 15), false, "",
         {BAD + "Unexpected end of file"}},
        {"cut right after the last frame", tag(3, f3("TIT2", Z + "a"), 50).substr(0, 22), true, "TIT2=a;", {}},
        {"cut inside the tag header", bytes("ID3\x03\0", 5), false, "", {BAD + "Unexpected end of file"}},
        {"bad frame id byte", tag(3, f3(bytes("TI\x01" "2", 4), Z + "a")), false, "", {BAD + "Bad frame ID"}},
        {"frame data above the limit", bytes("ID3\x03\0\0\x7F\x7F\x7F\x7F", 10) + "TIT2" + be32(10240001) + Z + Z,
         false, "", {BAD + "Bad frame size of 10240001"}},
        {"frame smaller than its extra bytes", tag(3, f3("TIT2", "ab", 0x80), 10), false, "", {BAD + "Bad frame size of 2"}},
        {"compressed frame", tag(3, f3("TIT2", bytes("\0\0\0\x10zzzz", 8), 0x80) + f3("TPE1", Z + "b")), true, "TPE1=b;",
         {"W:TIT2 tag cannot handle compressed frame in file " + P}},
        {"encrypted frame", tag(4, f4("TIT2", "\x80zzzz", 0x04)), true, "",
         {"W:TIT2 tag cannot handle encrypted frame in file " + P}},
        {"v4 data length indicator", tag(4, f4("TIT2", bytes("\0\0\0\x02", 4) + Z + "a", 0x01)), true, "TIT2=a;", {}},
        {"v4 footer flag is no tag", tag(4, f4("TIT2", Z + "a"), 0, 0x10) + kAudio, false, "", {}},
        {"value that does not parse", tag(3, f3("TDRC", Z + "09") + f3("TCON", Z + "(17")), true, "",
         {"W:TDRC tag Wrong digit count for year in file " + P,
          "W:TCON tag fromStringList badly formed TCON data (17 in file " + P}},
        {"dates of v3 become the v4 date", tag(3, f3("TYER", Z + "1998") + f3("TDAT", Z + "2403") + f3("TIME", Z + "1530")),
         true, "TDAT=2403;TDRC=1998-03-24T15:30:00;TIME=1530;TYER=1998;", {}},
        {"a two-digit year gives no date", tag(3, f3("TYER", Z + "98") + f3("TORY", Z + "1990")), true,
         "TDOR=1990;TORY=1990;TYER=98;", {}},
        {"v4 date gives the year", tag(4, f4("TDRC", Z + "2001-05")), true, "TDRC=2001-05;TYER=2001;", {}},
        {"binary and counter fields", tag(3, f3("PRIV", "me" + Z + bytes("\x00\x80", 2)) + f3("POPM", "a@b" + Z + bytes("\xC4\x01\x00\x00\x01", 5)) +
                                                  f3("PCNT", bytes("\x01\0\0\0\0\0\0\0\x07", 9)) + f3("WOAR", "http://x")),
         true, "PCNT=7;POPM=a@b|196|16777217;PRIV=me|AIA=;WOAR=http://x;", {}},
        {"ID3v1 genre 255", kAudio + id3v1("T", 255), true, "COMM=||;TALB=;TCON=(255);TIT2=T;TPE1=;TYER=;", {}},
        {"ID3v1 in UTF-8 stays", kAudio + id3v1("\xC3\xA9t\xC3\xA9 ", 0), true, "COMM=||;TALB=;TIT2=\xC3\xA9t\xC3\xA9 ;TPE1=;TYER=;", {}},
        {"100-byte file", bytes("TAG") + bytes(97, 'x'), false, "", {}},
        {"empty file", "", false, "", {}},
    };
    for (const byteCase &c : cases) {
        readResult r = readBytes(c.file, P);
        EXPECT_EQ(r.ok, c.ok) << c.what;
        // After a failed read the container must be empty, so values read before the fault may not
        // stay behind.
        EXPECT_EQ(render(r.tags), c.ok ? c.tags : "") << c.what;
        EXPECT_EQ(r.logs, c.logs) << c.what;
        // Size 128 stands for an ID3v1 result. The version 2 file needs this test: it starts with
        // ID3, but its values come from the end. The others must report the size stored at byte 6
        // plus the ten header bytes.
        if (c.ok && c.file.compare(0, 3, "ID3") == 0 && r.tagSize != 128) {
            EXPECT_EQ(r.tagSize, id3v2::syncsafeDecode(reinterpret_cast<const unsigned char *>(c.file.data()) + 6) + 10)
                << c.what;
            EXPECT_EQ(r.tagOffset, 0u) << c.what;
        }
    }
}

TEST(Id3ReaderBytes, TheHeaderIsLoggedOnce) {
    // A 12-byte frame and 4084 bytes of padding make 4096, the size without the tag header. With
    // info lines kept, the comparison also shows that the whole read logs just this line.
    readResult r = readBytes(tag(3, f3("TIT2", Z + "a"), 4084) + kAudio, P, true);
    EXPECT_EQ(r.logs, (std::vector<std::string>{"D:[ID3V2] version 3.0 tagsize=4096 unsync=0 xheader=0"}));
}

TEST(Id3ReaderBytes, IntegerCodings) {
    const unsigned char s200[4] = {0, 0, 1, 0x48};
    EXPECT_EQ(id3v2::syncsafeDecode(s200), 200u);
    unsigned char b[4];
    id3v2::syncsafeEncode(b, 0x0FFFFFFF);
    EXPECT_EQ(bytes(reinterpret_cast<char *>(b), 4), "\x7F\x7F\x7F\x7F");
    id3v2::syncsafeEncode(b, 0x10000000 | 129); // above 28 bits: only the low 28 count
    EXPECT_EQ(id3v2::syncsafeDecode(b), 129u);
    // The four bytes differ and each has its top bit set, so a swapped order or a sign extension
    // would change the result.
    id3v2::writeUInt32BE(b, 0xA1B2C3D4);
    EXPECT_EQ(id3v2::readUInt32BE(b), 0xA1B2C3D4u);
    // The round trip alone would pass with either byte order; the first byte settles it as
    // big-endian.
    EXPECT_EQ(b[0], 0xA1);
}

} // namespace
