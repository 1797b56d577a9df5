// The XML song documents: byte-exact outputs of every builder, both conversions, the
// fallback names with their log line, xmllint over every document (also from hostile
// tags), and the replay-gain look-up.
#include "metadata/metadata_xml.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>
#include <vector>

#include "foundation/net/log_capture.h"
#include "support/xmllint.h"

namespace {

using uniString::utf8;

std::string str(const utf8 &u) { return u.hideAsString(); }

// The expectations put this in front of the frame documents and the results of both conversions,
// while metadataToSongXml and filenameToSongXml are expected to start straight at the root
// element.
const std::string DECL = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";

// Returns a bare pointer that nothing in these tests deletes; each caller hands it straight to
// put.
metadata::metaValue_base *plain(const char *s) { return new metadata::metaValue<ID3V2::stringList>({utf8(s)}); }
// The description comes first and the text second, the order in which the replay-gain cases also
// list their pairs.
metadata::metaValue_base *userText(const char *d, const char *t) {
    return new metadata::metaValue<ID3V2::userText_t>({utf8(d), utf8(t)});
}

// Every document a test builds, checked by xmllint when the test ends.
std::vector<std::string> &documents() {
    // Shared by keep and TearDown and built on first use. It outlives a single test, so it has to
    // be emptied between tests.
    static std::vector<std::string> d;
    return d;
}
// Records and returns the same bytes, so the literal comparison and the later xmllint run judge
// one and the same document.
std::string keep(const utf8 &doc) {
    documents().push_back(str(doc));
    return str(doc);
}

class SongDocuments : public ::testing::Test {
protected:
    void TearDown() override {
        // EXPECT rather than ASSERT, because a complaint must not return before the clear below;
        // otherwise the documents of this test would be checked again in the next one.
        EXPECT_EQ(testSupport::xmllintComplaints(documents()), "");
        documents().clear();
    }
};

TEST_F(SongDocuments, FromTags) {
    metadata empty;
    // Each absent field still leaves its line of two tabs: six of them here, for name, artist,
    // album, comment, genre and year.
    EXPECT_EQ(keep(metadataToSongXml(empty)),
              "<metadata>\n\t<length>0</length>\n\t<song>\n\t\t\n\t\t\n\t\t\n\t\t\n\t\t\n\t\t\n\t</song>\n</metadata>\n");

    metadata m;
    m.put("TIT2", plain("Song"));
    m.put("TPE1", plain("Band & Co"));
    // A second value under an id that is already filled. The song form shows the first one, so the
    // name stays "Song".
    m.put("TIT2", plain("Second title"));
    EXPECT_EQ(keep(metadataToSongXml(m)), "<metadata>\n\t<length>0</length>\n\t<song>\n\t\t<name>Song</name>\n"
                                          "\t\t<artist>Band &amp; Co</artist>\n\t\t\n\t\t\n\t\t\n\t\t\n\t</song>\n</metadata>\n");

    // The frames go in with TIT2 first, but the document is expected in id order: COMM, TALB,
    // TCON, TIT2, TRCK, TYER.
    metadata full;
    full.put("TIT2", plain("A"));
    full.put("TALB", plain("B"));
    full.put("COMM", createMetaValue(frameKindMap(), "COMM", {utf8("eng"), utf8("d"), utf8("nice")}));
    // The number in brackets and the text part ways: the frame form gives v1="17" with the text
    // Eurodisco, and the song form prints just 17 as the genre.
    full.put("TCON", createMetaValue(frameKindMap(), "TCON", {utf8("(17)Eurodisco")}));
    full.put("TYER", plain("1999"));
    // "3/12" becomes the text 3 with total="12"; the song form has no line for it.
    full.put("TRCK", createMetaValue(frameKindMap(), "TRCK", {utf8("3/12")}));
    // An id with a lower-case letter gives no element and no blank line in either form.
    full.put("tXXX", plain("no element name"));
    // The extension text is expected unchanged and unescaped, after the last frame and before the
    // closing tag, so it has to bring its own line end.
    const std::string ext = "<extension>\n\t<title seq=\"1\">A</title>\n</extension>\n";
    EXPECT_EQ(keep(metadataToXml(full, utf8(ext))),
              DECL + "<metadata>\n<COMM language=\"eng\" id=\"d\">nice</COMM>\n<TALB>B</TALB>\n"
                     "<TCON v1=\"17\">Eurodisco</TCON>\n<TIT2>A</TIT2>\n<TRCK total=\"12\">3</TRCK>\n<TYER>1999</TYER>\n" +
                  ext + "</metadata>\n");
    EXPECT_EQ(keep(metadataToSongXml(full)), "<metadata>\n\t<length>0</length>\n\t<song>\n\t\t<name>A</name>\n\t\t\n"
                                             "\t\t<album>B</album>\n\t\t<comment>nice</comment>\n\t\t<genre>17</genre>\n"
                                             "\t\t<year>1999</year>\n\t</song>\n</metadata>\n");

    metadata two;
    two.put("TIT2", plain("A"));
    two.put("TALB", plain("B"));
    // The three bytes of the non-ASCII character must come through as they are, not as a character
    // reference.
    EXPECT_EQ(keep(metadataToXml(two, utf8("<extension>\xE2\x80\xA6</extension>\n"))),
              DECL + "<metadata>\n<TALB>B</TALB>\n<TIT2>A</TIT2>\n<extension>\xE2\x80\xA6</extension>\n</metadata>\n");

    // A value whose XML form is empty leaves an empty line.
    metadata blank;
    blank.put("TXXX", userText("", ""));
    EXPECT_EQ(keep(metadataToXml(blank, utf8())), DECL + "<metadata>\n\n</metadata>\n");
}

TEST_F(SongDocuments, FromFileNames) {
    // Has to exist before the first conversion, since the list at the end covers the whole test in
    // call order.
    logCapture capture;
    EXPECT_EQ(keep(filenameToSongXml(utf8("/music/Song.mp3"), utf8("*/%N.*"))),
              "<metadata>\n\t<length>0</length>\n\t<song>\n\t\t<name>Song</name>\n\t</song>\n</metadata>\n");
    // The pattern wants a slash that the name lacks, so the fallback title is used. Its line has
    // another layout than a matched one: no tabs before the name and no line end after it.
    EXPECT_EQ(keep(filenameToSongXml(utf8("Song.mp3"), utf8("*/%N.*"))),
              "<metadata>\n\t<length>0</length>\n\t<song>\n<name>Song</name>\t</song>\n</metadata>\n");
    // The star takes "/m", then %G is Rock, %R is Band, %Y is 1999 and %N is Tune. Fields missing
    // from a file name leave no blank lines, unlike in metadataToSongXml.
    EXPECT_EQ(keep(filenameToSongXml(utf8("/m/Rock/Band - 1999 - Tune.mp3"), utf8("*/%G/%R - %Y - %N.*"))),
              "<metadata>\n\t<length>0</length>\n\t<song>\n\t\t<name>Tune</name>\n\t\t<artist>Band</artist>\n"
              "\t\t<genre>Rock</genre>\n\t\t<year>1999</year>\n\t</song>\n</metadata>\n");
    EXPECT_EQ(keep(filenameToMetadataXml(utf8("/music/Song.mp3"), utf8("*/%N.*"), utf8())),
              DECL + "<metadata>\n<TIT2>Song</TIT2>\n</metadata>\n");
    // A pattern without fields matches and yields no frames. That is not a failure, so there is
    // neither a fallback title nor a log line.
    EXPECT_EQ(keep(filenameToMetadataXml(utf8("/music/Song.mp3"), utf8("*"), utf8())), DECL + "<metadata>\n</metadata>\n");
    EXPECT_EQ(keep(filenameToMetadataXml(utf8("/m/Band - A&B.mp3"), utf8("*/%R - %N.*"), utf8("<extension/>\n"))),
              DECL + "<metadata>\n<TIT2>A&amp;B</TIT2>\n<TPE1>Band</TPE1>\n<extension/>\n</metadata>\n");
    // The pattern is malformed, so the title comes from the file name: all up to the last
    // backslash and the extension are dropped, and what remains is escaped.
    EXPECT_EQ(keep(filenameToMetadataXml(utf8("C:\\x\\<b>.mp3"), utf8("[x"), utf8())),
              DECL + "<metadata>\n<TIT2>&lt;b&gt;</TIT2>\n</metadata>\n");

    // Just the last extension is cut, so "a.b.mp3" gives "a.b".
    EXPECT_EQ(str(filenameToTitle(utf8("C:\\music\\a.b.mp3"), utf8("[x"))), "a.b");
    EXPECT_EQ(str(filenameToTitle(utf8("/music/Song.mp3"), utf8("*/%N.*"))), "Song");
    // The pattern matches but captures an artist and no title. The file name still supplies the
    // title, this time without a log line.
    EXPECT_EQ(str(filenameToTitle(utf8("/music/Song.mp3"), utf8("*/%R.*"))), "Song");
    // The dot belongs to a directory and must not be taken for the start of an extension.
    EXPECT_EQ(str(filenameToTitle(utf8("/music.d/noext"), utf8("%"))), "noext");
    // A colon ends the directory part as well, so the drive letter does not get into the title.
    EXPECT_EQ(str(filenameToTitle(utf8("d:name.mp3"), utf8("%"))), "name");

    const std::vector<std::string> lines = capture.finish();
    // A name that does not fit its pattern is logged at level D, a pattern that cannot be parsed
    // at level E. The five lines belong, in order, to the calls with "Song.mp3", "[x" twice and
    // "%" twice.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "D:Failure converting filename to metadata Premature end of data (*/) - the file name is the title",
                         "E:Failure converting filename to metadata Unterminated optional sequence in pattern",
                         "E:Failure converting filename to metadata Unterminated optional sequence in pattern",
                         "E:Failure converting filename to metadata Bad pattern. Trailing %",
                         "E:Failure converting filename to metadata Bad pattern. Trailing %",
                     }));
}

TEST_F(SongDocuments, ConversionsBetweenTheForms) {
    // Fields that are absent leave no blank lines here, and no length element is made up.
    EXPECT_EQ(keep(metadataXmlToSongXml(utf8("<metadata><TIT2>A &amp; B</TIT2></metadata>"))),
              DECL + "<metadata>\n<song>\n\t\t<name>A &amp; B</name>\n</song>\n</metadata>\n");
    // Well-formed XML with another root is no error; it just contributes nothing. Input that does
    // not parse throws, as checked below.
    EXPECT_EQ(keep(songXmlToMetadataXml(utf8("<other><song><name>x</name></song></other>"))),
              DECL + "<metadata>\n</metadata>\n");
    // The frames follow an order of their own, album, artist, title, and not that of the input.
    EXPECT_EQ(keep(songXmlToMetadataXml(utf8("<metadata><song><name>T</name><artist>R</artist><album>A</album>"
                                             "</song></metadata>"))),
              DECL + "<metadata>\n\t\t<TALB>A</TALB>\n\t\t<TPE1>R</TPE1>\n\t\t<TIT2>T</TIT2>\n</metadata>\n");
    EXPECT_THROW(songXmlToMetadataXml(utf8("<metadata>")), std::runtime_error);
    EXPECT_THROW(metadataXmlToSongXml(utf8("not xml")), std::runtime_error);

    // Round trips through both forms keep title, artist and album.
    metadata m;
    m.put("TIT2", plain("T & <x>"));
    m.put("TPE1", plain("'R'"));
    m.put("TALB", plain("\"A\""));
    const utf8 song = metadataToSongXml(m);
    const utf8 frames = songXmlToMetadataXml(song);
    const utf8 back = metadataXmlToSongXml(frames);
    keep(song);
    keep(frames);
    keep(back);
    // The result is compared after parsing, so the checks concern the text and not the way quotes
    // and brackets were escaped.
    std::unique_ptr<xmlNode> a(xmlParseString(str(back)));
    EXPECT_EQ(str(xmlChildText(a.get(), "/metadata/song/name", utf8("-"))), "T & <x>");
    EXPECT_EQ(str(xmlChildText(a.get(), "/metadata/song/artist", utf8("-"))), "'R'");
    EXPECT_EQ(str(xmlChildText(a.get(), "/metadata/song/album", utf8("-"))), "\"A\"");
    // The third argument is what comes back when the path finds nothing, and also when the node is
    // null, as the next line shows.
    EXPECT_EQ(str(xmlChildText(a.get(), "/metadata/song/year", utf8("-"))), "-");
    EXPECT_EQ(str(xmlChildText(nullptr, "/metadata", utf8("d"))), "d");
    std::unique_ptr<xmlNode> f(xmlParseString(str(metadataToXml(m, utf8()))));
    EXPECT_EQ(str(xmlChildText(f.get(), "/metadata/TIT2", utf8())), "T & <x>");
}

TEST_F(SongDocuments, HostileTagsStillGiveWellFormedDocuments) {
    // In turn: markup characters, control bytes, bytes that are not valid UTF-8, the code points
    // U+FFFE and U+FFFF that XML forbids, and the sequence that may not stand in character data.
    const char *nasty[] = {"&<>'\"", "ctl\x01\x02\x1b\x7f", "bad \xff\xfe \xc3", "\xef\xbf\xbe\xef\xbf\xbf", "]]>"};
    // The loop holds no assertion of its own. Each round keeps six documents, thirty in all, and
    // TearDown has xmllint judge them.
    for (const char *n : nasty) {
        metadata m;
        for (const char *id : {"TIT2", "TPE1", "TALB", "TYER"}) m.put(id, plain(n));
        m.put("COMM", createMetaValue(frameKindMap(), "COMM", {utf8(n), utf8(n), utf8(n)}));
        m.put("TXXX", userText(n, n));
        m.put("APIC", createMetaValue(frameKindMap(), "APIC", {utf8("image/png"), utf8("3"), utf8(n), utf8("iVBORw0KGgo=")}));
        const utf8 frames = metadataToXml(m, utf8());
        const utf8 song = metadataToSongXml(m);
        keep(frames);
        keep(song);
        // The conversions parse what the builders wrote, so an ill-formed intermediate document
        // would also end the test with an exception.
        keep(metadataXmlToSongXml(frames));
        keep(songXmlToMetadataXml(song));
        keep(filenameToSongXml(utf8(std::string("/m/") + n + ".mp3"), utf8("*/%N.*")));
        // None of these names contains " - ", so this call takes the way of the fallback title,
        // while the one above matches its pattern.
        keep(filenameToMetadataXml(utf8(std::string("/m/") + n + ".mp3"), utf8("*/%R - %N.*"), utf8()));
    }
}

TEST_F(SongDocuments, ReplayGainLookUp) {
    // A gain of 99 is the value g is preset to, so rows that find nothing also check that g is
    // left alone. Text that is no finite number counts as found with a gain of 0, and "
    // +1.5e1xyz" reads as 15 because leading blanks and trailing letters are ignored. Of several
    // matching descriptions the first wins.
    const struct {
        std::vector<std::pair<const char *, const char *>> txxx; // description, text
        bool plainFirst;                                         // a plain-text TXXX in front
        bool found;
        double gain;
    } cases[] = {
        {{{"REPLAYGAIN_TRACK_GAIN", "-3.20 dB"}}, false, true, -3.2},
        {{{"replaygain_track_gain", "-6.23 db"}}, true, true, -6.23},
        {{{"ReplayGain_Track_Gain", "-3.20 dB"}}, false, false, 99},
        {{{"replaygain_album_gain", "1"}}, false, false, 99},
        {{{"replaygain_track_gain", "abc"}}, false, true, 0.0},
        {{{"replaygain_track_gain", "  +1.5e1xyz"}}, false, true, 15.0},
        {{{"replaygain_track_gain", "inf"}}, false, true, 0.0},
        {{{"replaygain_track_gain", "nan"}}, false, true, 0.0},
        {{{"replaygain_track_gain", "1e999"}}, false, true, 0.0},
        {{{"other", "5"}, {"replaygain_track_gain", "1"}, {"REPLAYGAIN_TRACK_GAIN", "2"}}, false, true, 1.0},
        {{}, true, false, 99},
    };
    // A decimal comma in the process locale must not change the reading.
    const char *old = std::setlocale(LC_NUMERIC, nullptr);
    // Copied, because a later setlocale call may overwrite the string that the query returned.
    const std::string saved = old ? old : "C";
    // Under this locale strtod expects a comma and would stop at the point, reading "-6.23" as -6.
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    for (const auto &c : cases) {
        metadata m;
        // Same id but a plain string list instead of a description and text pair. The look-up must
        // pass over it, so its 9 never shows up as a gain.
        if (c.plainFirst) m.put("TXXX", new metadata::metaValue<ID3V2::stringList>({utf8("replaygain_track_gain"), utf8("9")}));
        for (const auto &t : c.txxx) m.put("TXXX", userText(t.first, t.second));
        double g = 99;
        EXPECT_EQ(getReplayGain(m, g), c.found) << (c.txxx.empty() ? "" : c.txxx[0].second);
        EXPECT_DOUBLE_EQ(g, c.gain) << (c.txxx.empty() ? "" : c.txxx[0].second);
        EXPECT_EQ(hasReplayGain(m), c.found);
    }
    // The locale belongs to the whole process, so it is put back for later tests. The loop uses
    // EXPECT and therefore gets here even after a mismatch.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

} // namespace
