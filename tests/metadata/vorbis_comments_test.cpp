/*
 * Maps Vorbis comments and FLAC pictures to ID3v2-style frame values and compares the outcome as
 * plain entries. Lines enter either through a libvorbis record or as single FLAC entries. Both
 * ways share one vorbisCommentState per file, because some values need several comments, and
 * finishVorbisComments must run after the last one. The later tests repeat this with a hand-filled
 * picture block and with files written by the real encoders.
 */
#include "metadata/vorbis_comments.h"

#include <FLAC/metadata.h>
#include <gtest/gtest.h>
#include <vorbis/vorbisfile.h>

#include <cstring>
#include <string>
#include <typeinfo>
#include <vector>

#include "foundation/net/log_capture.h"
#include "metadata/vorbis_fixtures.h"
#include "support/temp_files.h"

namespace {

using namespace vorbisFixtures;
using testSupport::TempDir;
using uniString::utf8;

// One stored value: frame id, kind and the string list it was built from.
struct entry {
    std::string frameId;
    std::string kind;
    std::vector<std::string> strings;
    // Lets EXPECT_EQ compare whole vectors of entries, order included.
    bool operator==(const entry &o) const {
        return frameId == o.frameId && kind == o.kind && strings == o.strings;
    }
};

// GoogleTest prints entries with this when a comparison fails. The quotes around each string keep
// empty ones visible, as in a rating's «»«255»«».
std::ostream &operator<<(std::ostream &os, const entry &e) {
    os << e.frameId << " " << e.kind << " [";
    for (const auto &s : e.strings) os << "«" << s << "»";
    return os << "]";
}

// True only when the value was stored with exactly this type, so the checks in kindOf exclude one
// another and their order does not matter.
template <class T>
bool isKind(const metadata::metaValue_base *v) {
    return dynamic_cast<const metadata::metaValue<T> *>(v) != nullptr;
}

// Needs a non-null pointer, since typeid on a dereferenced null pointer throws.
std::string kindOf(const metadata::metaValue_base *v) {
    if (isKind<std::vector<utf8>>(v)) return "text";
    if (isKind<ID3V2::userText_t>(v)) return "user";
    if (isKind<ID3V2::part_t>(v)) return "part";
    if (isKind<ID3V2::picture_t>(v)) return "picture";
    if (isKind<ID3V2::popularimeter_t>(v)) return "popm";
    // An unexpected kind comes back as its type name, which matches no expected entry and shows up
    // in the failure text.
    return typeid(*v).name();
}

// The cast is unchecked, so the caller must already know the kind; entriesOf takes it from kindOf
// first.
template <class T>
std::vector<std::string> stringsAs(const metadata::metaValue_base *v) {
    std::vector<std::string> out;
    for (const utf8 &s : static_cast<const metadata::metaValue<T> *>(v)->strings()) out.push_back(s.hideAsString());
    return out;
}

// Keeps the container's order. Expected lists therefore run by frame id, with repeated ids in the
// order they were added.
std::vector<entry> entriesOf(const metadata &md) {
    std::vector<entry> out;
    for (const auto &[id, v] : md) {
        std::string k = kindOf(v);
        std::vector<std::string> strings;
        // One branch per name that kindOf can return. A new kind needs a line in both places, or
        // its strings stay empty here.
        if (k == "text") strings = stringsAs<std::vector<utf8>>(v);
        if (k == "user") strings = stringsAs<ID3V2::userText_t>(v);
        if (k == "part") strings = stringsAs<ID3V2::part_t>(v);
        if (k == "picture") strings = stringsAs<ID3V2::picture_t>(v);
        if (k == "popm") strings = stringsAs<ID3V2::popularimeter_t>(v);
        out.push_back({id, k, strings});
    }
    return out;
}

struct mapped {
    std::vector<entry> entries;
    std::vector<std::string> warnings;
    // Set only on the "[OGG]" path; it stays false for FLAC lines.
    bool oggResult = false;
};

// The lines as the comments of one file: through a libvorbis record for "[OGG]", as
// FLAC entries (the line's bytes with their length) for "[FLAC]"; then the finish.
mapped mapLines(const std::vector<std::string> &lines, const std::string &tag) {
    mapped r;
    metadata md;
    // One state for all lines and the finish, so that a total and its track number can meet in
    // either order.
    vorbisCommentState state;
    // Created before any mapping, so that warnings from the single lines are captured as well as
    // those from the finish.
    logCapture capture;
    if (tag == "[OGG]") {
        vorbis_comment vc;
        vorbis_comment_init(&vc);
        // libvorbis copies the string up to its first NUL, so a line with an embedded NUL can be
        // tested only through the FLAC path.
        for (const std::string &l : lines) vorbis_comment_add(&vc, l.c_str());
        r.oggResult = oggCommentsToMetadata(state, &vc, md);
        // Freed before the entries are read, so the stored values must not depend on the record's
        // memory.
        vorbis_comment_clear(&vc);
    } else {
        for (const std::string &l : lines) {
            // A writable copy, because the FLAC entry takes a non-const pointer. Its length counts
            // bytes and may include a NUL.
            std::string bytes = l;
            FLAC__StreamMetadata_VorbisComment_Entry e{static_cast<FLAC__uint32>(bytes.size()),
                                                       reinterpret_cast<FLAC__byte *>(bytes.data())};
            flacCommentToMetadata(state, e, md);
        }
    }
    // Has to follow the last line: "TOTALTRACKS=12" may come before or after "TRACK=3", and both
    // orders must give "3/12".
    finishVorbisComments(state, md);
    for (const std::string &l : capture.finish())
        if (l[0] == 'W' || l[0] == 'E') r.warnings.push_back(l);
    r.entries = entriesOf(md);
    return r;
}

// Numbers are clamped: track 99999999999 becomes 2147483647, ratings 300 and -1 both become 255,
// and text without digits gives 0. For single values the first comment wins, so tracks 3 and 4
// give 3, while texts such as ARTIST repeat. A total without its number, or a MIME type without
// its cover, produces no entry.
TEST(vorbisCommentMapping, linesBecomeFrameValuesOfTheirKind) {
    const std::string cover = "R0lGODlhAQABAAAAACw=";
    struct row {
        const char *name;
        std::string tag;
        // Order matters, as several rows differ only in which of two related comments comes first.
        // In the NUL row the explicit length 11 carries "cd" past the NUL, yet the stored title is
        // "ab".
        std::vector<std::string> lines;
        // Text is expected as UTF-8: a lone byte e9 is read as Latin-1 and becomes c3 a9, while c3
        // a9 in the input stays as it is.
        std::vector<entry> expected;
        // Compared for each row, so an empty list requires silence. An unknown key such as MOOD
        // gives both a TXXX entry and a warning, whereas the replay gain key gives the entry
        // alone.
        std::vector<std::string> warnings;
    } rows[] = {
        {"key in any case", "[OGG]", {"title=Song"}, {{"TIT2", "text", {"Song"}}}, {}},
        {"value keeps further =", "[OGG]", {"Title=a=b"}, {{"TIT2", "text", {"a=b"}}}, {}},
        {"track then total", "[FLAC]", {"TRACKNUMBER=3", "TOTALTRACKS=12"}, {{"TRCK", "part", {"3/12"}}}, {}},
        {"total then track", "[FLAC]", {"TOTALTRACKS=12", "TRACK=3"}, {{"TRCK", "part", {"3/12"}}}, {}},
        {"pair in one comment", "[OGG]", {"TRACKNUMBER=3/12"}, {{"TRCK", "part", {"3"}}}, {}},
        {"first track wins", "[OGG]", {"TRACKNUMBER=3", "TRACKNUMBER=4"}, {{"TRCK", "part", {"3"}}}, {}},
        {"texts repeat in order",
         "[OGG]",
         {"ARTIST=A", "ARTIST=B"},
         {{"TPE1", "text", {"A"}}, {"TPE1", "text", {"B"}}},
         {}},
        {"disc alone", "[FLAC]", {"DISC=2"}, {{"TPOS", "part", {"2"}}}, {}},
        {"total discs alone", "[FLAC]", {"TOTALDISCS=3"}, {}, {}},
        {"disc pair", "[FLAC]", {"DISKNUMBER= 1", "TOTALDISKS=2"}, {{"TPOS", "part", {"1/2"}}}, {}},
        {"number beyond int", "[FLAC]", {"TRACK=99999999999"}, {{"TRCK", "part", {"2147483647"}}}, {}},
        {"number without digits", "[FLAC]", {"TRACK=x"}, {{"TRCK", "part", {"0"}}}, {}},
        {"rating above 255", "[OGG]", {"RATING=300"}, {{"POPM", "popm", {"", "255", ""}}}, {}},
        {"negative rating", "[OGG]", {"RATING=-1"}, {{"POPM", "popm", {"", "255", ""}}}, {}},
        {"rating beyond any range", "[OGG]", {"RATING=123456789012345678901234"}, {{"POPM", "popm", {"", "255", ""}}}, {}},
        {"rating not a number", "[OGG]", {"RATING=x"}, {{"POPM", "popm", {"", "0", ""}}}, {}},
        {"rating in range", "[OGG]", {"RATING=77"}, {{"POPM", "popm", {"", "77", ""}}}, {}},
        {"cover without MIME", "[FLAC]", {"COVERART=" + cover}, {{"APIC", "picture", {"", "3", "Cover Art", cover}}}, {}},
        {"cover then MIME",
         "[FLAC]",
         {"COVERART=" + cover, "COVERARTMIME=image/gif", "COVERART=other"},
         {{"APIC", "picture", {"image/gif", "3", "Cover Art", cover}}},
         {}},
        {"MIME then cover",
         "[OGG]",
         {"COVERARTMIME=image/gif", "COVERART=" + cover},
         {{"APIC", "picture", {"image/gif", "3", "Cover Art", cover}}},
         {}},
        {"MIME alone", "[OGG]", {"COVERARTMIME=image/gif"}, {}, {}},
        {"replay gain quietly kept",
         "[OGG]",
         {"replaygain_track_gain=-3.2 dB"},
         {{"TXXX", "user", {"REPLAYGAIN_TRACK_GAIN", "-3.2 dB"}}},
         {}},
        {"unknown key in Ogg",
         "[OGG]",
         {"MOOD=calm"},
         {{"TXXX", "user", {"MOOD", "calm"}}},
         {"W:[OGG] Metadata key=MOOD value=calm cannot be mapped"}},
        {"unknown key in FLAC",
         "[FLAC]",
         {"mood=calm"},
         {{"TXXX", "user", {"MOOD", "calm"}}},
         {"W:[FLAC] Metadata key=MOOD value=calm cannot be mapped"}},
        {"only ASCII letters upper-cased",
         "[FLAC]",
         {"cl\xc3\xa9=v"},
         {{"TXXX", "user", {"CL\xc3\xa9", "v"}}},
         {"W:[FLAC] Metadata key=CL\xc3\xa9 value=v cannot be mapped"}},
        {"line without =", "[FLAC]", {"noequalsign"}, {}, {"W:[FLAC] Bad metadata line in FLAC file noequalsign"}},
        {"line without = in Ogg", "[OGG]", {"noequalsign"}, {}, {"W:[FLAC] Bad metadata line in FLAC file noequalsign"}},
        {"key with a blank", "[OGG]", {"Album Artist=X"}, {{"TPE2", "text", {"X"}}}, {}},
        {"comment and lyrics as plain text",
         "[OGG]",
         {"COMMENT=hi", "LYRICS=la"},
         {{"COMM", "text", {"hi"}}, {"USLT", "text", {"la"}}},
         {}},
        {"Latin-1 read as such", "[FLAC]", {"TITLE=Caf\xe9"}, {{"TIT2", "text", {"Caf\xc3\xa9"}}}, {}},
        {"UTF-8 kept", "[OGG]", {"TITLE=Caf\xc3\xa9"}, {{"TIT2", "text", {"Caf\xc3\xa9"}}}, {}},
        {"FLAC entry ends at a NUL", "[FLAC]", {std::string("TITLE=ab\0cd", 11)}, {{"TIT2", "text", {"ab"}}}, {}},
        {"ids sorted, finish last",
         "[FLAC]",
         {"TRACK=5", "TITLE=T", "DATE=1999", "GENRE=Rock", "ALBUM=Al", "BPM=120"},
         {{"TALB", "text", {"Al"}},
          {"TBPM", "text", {"120"}},
          {"TCON", "text", {"Rock"}},
          {"TIT2", "text", {"T"}},
          {"TRCK", "part", {"5"}},
          {"TYER", "text", {"1999"}}},
         {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        mapped m = mapLines(r.lines, r.tag);
        EXPECT_EQ(m.entries, r.expected);
        EXPECT_EQ(m.warnings, r.warnings);
    }
}

// Adding or removing a key means changing the count here. Frame ids have four characters, as
// ID3v2.3 and later use.
TEST(vorbisCommentMapping, theTableHasItsRows) {
    EXPECT_EQ(tagKeyMap.size(), 36u);
    for (const auto &[key, row] : tagKeyMap) {
        SCOPED_TRACE(key);
        EXPECT_NE(row.handler, nullptr);
        EXPECT_EQ(row.frameId.size(), 4u);
    }
    // Samples of less common keys; at() throws when one is missing, which also fails the test.
    EXPECT_EQ(tagKeyMap.at("ORGANISATION").frameId, "TPUB");
    EXPECT_EQ(tagKeyMap.at("ENCODER SETTINGS").frameId, "TSSE");
    EXPECT_EQ(tagKeyMap.at("LICENSE").frameId, "TOWN");
}

// A null record and a record with no comments both return false and add nothing; the last line
// shows that one comment is enough for true.
TEST(vorbisCommentMapping, anOggRecordWithoutCommentsMapsNothing) {
    metadata md;
    vorbisCommentState state;
    EXPECT_FALSE(oggCommentsToMetadata(state, nullptr, md));
    vorbis_comment vc;
    vorbis_comment_init(&vc);
    EXPECT_FALSE(oggCommentsToMetadata(state, &vc, md));
    vorbis_comment_clear(&vc);
    EXPECT_TRUE(md.empty());
    EXPECT_TRUE(mapLines({"TITLE=x"}, "[OGG]").oggResult);
}

// -w0 turns off line wrapping, so the output has no newline and can be compared directly with the
// stored picture string.
std::string base64Of(const std::string &path) {
    toolResult r = run("base64 -w0 " + quote(path));
    return r.output;
}

// Pictures can reach a file as COVERART comments or as PICTURE blocks. This reads one real file
// holding both and expects all of them to be kept, none replacing another.
TEST(vorbisCommentMapping, flacPicturesAndTheCoverCommentGiveThreePictures) {
    TempDir dir;
    ASSERT_TRUE(makeSine(dir / "s.wav", 0.2));
    ASSERT_TRUE(makeFlac(dir / "p.flac", dir / "s.wav", 0,
                         {"TITLE=Pictures", "COVERARTMIME=image/gif", "COVERART=R0lGODlhAQABAAAAACw="}));
    testSupport::writeFile(dir / "front.png", std::string("\x89PNG\r\n\x1a\nfront-bytes", 19));
    // The content holds a NUL byte, so the length is passed explicitly; a plain C string would end
    // there.
    testSupport::writeFile(dir / "back.jpg", std::string("\xff\xd8\xff\xe0 back \x00\x01 bytes", 17));
    // The fields are type, MIME type, description, dimensions and file. Giving the dimensions
    // spares metaflac from reading them out of the file, which is not a real image.
    ASSERT_EQ(run("metaflac --import-picture-from=" + quote("3|image/png|Front|1x1x24/0|" + dir / "front.png") + " " +
                  quote(dir / "p.flac"))
                  .status,
              0);
    ASSERT_EQ(run("metaflac --import-picture-from=" + quote("4|image/jpeg|Caf\xc3\xa9|1x1x24/0|" + dir / "back.jpg") +
                  " " + quote(dir / "p.flac"))
                  .status,
              0);

    FLAC__Metadata_Chain *chain = FLAC__metadata_chain_new();
    ASSERT_TRUE(FLAC__metadata_chain_read(chain, (dir / "p.flac").c_str()));
    // A freshly initialised iterator already stands on the first block, hence the do-while:
    // calling next first would skip that block.
    FLAC__Metadata_Iterator *it = FLAC__metadata_iterator_new();
    FLAC__metadata_iterator_init(it, chain);
    metadata md;
    vorbisCommentState state;
    do {
        // The block belongs to the chain, so it is not freed here and is valid only until the
        // chain is deleted.
        const FLAC__StreamMetadata *block = FLAC__metadata_iterator_get_block(it);
        if (block->type == FLAC__METADATA_TYPE_VORBIS_COMMENT)
            for (FLAC__uint32 i = 0; i < block->data.vorbis_comment.num_comments; ++i)
                flacCommentToMetadata(state, block->data.vorbis_comment.comments[i], md);
        if (block->type == FLAC__METADATA_TYPE_PICTURE) flacPictureToMetadata(state, block->data.picture, md);
    } while (FLAC__metadata_iterator_next(it));
    FLAC__metadata_iterator_delete(it);
    FLAC__metadata_chain_delete(chain);
    // Runs after the chain is gone, so neither the state nor the values may still point into its
    // blocks.
    finishVorbisComments(state, md);

    // All three pictures share the id APIC, so their order counts: the cover comment first, then
    // the imported blocks as they stand in the file.
    std::vector<entry> expected = {
        {"APIC", "picture", {"image/gif", "3", "Cover Art", "R0lGODlhAQABAAAAACw="}},
        {"APIC", "picture", {"image/png", "3", "Front", base64Of(dir / "front.png")}},
        {"APIC", "picture", {"image/jpeg", "4", "Caf\xc3\xa9", base64Of(dir / "back.jpg")}},
        {"TIT2", "text", {"Pictures"}},
    };
    EXPECT_EQ(entriesOf(md), expected);
}

TEST(vorbisCommentMapping, aPictureKeepsWhatTheBlockCarries) {
    // A type number outside libFLAC's list, texts that are not UTF-8, no data.
    FLAC__StreamMetadata_Picture p{};
    const uint32_t type = 2097155;
    // Copied as bytes because casting a number outside the enumeration's range is undefined in
    // C++. The mapping must pass the number on as 2097155.
    memcpy(&p.type, &type, sizeof(type));
    // The block's text fields are non-const pointers, so writable arrays are used instead of
    // literals. Both texts are Latin-1 and are expected as UTF-8, e9 becoming c3 a9 and fc
    // becoming c3 bc.
    char mime[] = "image/p\xe9g";
    FLAC__byte description[] = "D\xfc";
    p.mime_type = mime;
    p.description = description;
    metadata md;
    vorbisCommentState state;
    flacPictureToMetadata(state, p, md);
    // The last string is empty because the zero-initialised block has no data.
    EXPECT_EQ(entriesOf(md), (std::vector<entry>{{"APIC", "picture", {"image/p\xc3\xa9g", "2097155", "D\xc3\xbc", ""}}}));
}

// The same path as the "[OGG]" rows, but with a record that libvorbis parsed from an encoded file.
TEST(vorbisCommentMapping, anOggencFileReadThroughLibvorbis) {
    TempDir dir;
    ASSERT_TRUE(makeSine(dir / "s.wav", 0.2));
    ASSERT_TRUE(makeOgg(dir / "a.ogg", dir / "s.wav", 5,
                        {"TITLE=Song", "ARTIST=Someone", "TRACKNUMBER=4", "TOTALTRACKS=9", "REPLAYGAIN_TRACK_GAIN=-2 db"}));
    OggVorbis_File vf;
    ASSERT_EQ(ov_fopen((dir / "a.ogg").c_str(), &vf), 0);
    metadata md;
    vorbisCommentState state;
    logCapture capture;
    // Link -1 asks for the comments of the current logical stream. They belong to vf, so they must
    // be mapped before ov_clear.
    EXPECT_TRUE(oggCommentsToMetadata(state, ov_comment(&vf, -1), md));
    finishVorbisComments(state, md);
    ov_clear(&vf);
    // Every key in the file is known, so nothing may be logged.
    EXPECT_EQ(capture.finish(), std::vector<std::string>{});
    std::vector<entry> expected = {
        {"TIT2", "text", {"Song"}},
        {"TPE1", "text", {"Someone"}},
        {"TRCK", "part", {"4/9"}},
        {"TXXX", "user", {"REPLAYGAIN_TRACK_GAIN", "-2 db"}},
    };
    EXPECT_EQ(entriesOf(md), expected);
}

} // namespace
