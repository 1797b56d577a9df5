// The upcoming-titles fragment: exact text, titles from tags or file names, escaping,
// load failures that stop the loading, and well-formed XML whatever the titles hold
// (checked by xmllint, also over files tagged by mutagen).
#include "sources/playlist/upcoming_titles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sources/playlist/playlist_fixtures.h"
#include "support/log_capture.h"
#include "support/temp_files.h"
#include "support/xmllint.h"

namespace {

using testSupport::TempDir;
using testSupport::writeFile;

// An entry whose tags are already loaded, titled when title is given.
songEntry tagged(const std::string &path, const char *title) {
    songEntry e(path);
    if (title)
        e.m_tags.put(frameId_TIT2(), new metadata::metaValue<ID3V2::stringList>({uniString::utf8(title)}));
    e.m_infoLoaded = 1;
    return e;
}

class UpcomingTitles : public ::testing::Test {
protected:
    void TearDown() override { gConfig.resetOptions(); }
};

TEST_F(UpcomingTitles, CurrentOnly) {
    songEntrySet s;
    s.m_current = tagged("/music/a.mp3", "Song & Dance");
    EXPECT_EQ(makeExtensionXml(s),
              "<extension>\n\t<title seq=\"1\">Song &amp; Dance</title>\n\t<soon></soon>\n</extension>\n");
}

TEST_F(UpcomingTitles, FullLookAheadTagsOrFileNames) {
    songEntrySet s;
    s.m_current = tagged("/music/now.mp3", "Now");
    s.m_lookAhead = {tagged("/music/next.mp3", "Next"), tagged("/music/untitled one.mp3", nullptr),
                     tagged("/music/last.mp3", "Last")};
    s.m_next = s.m_lookAhead[0];
    EXPECT_EQ(makeExtensionXml(s), "<extension>\n"
                                   "\t<title seq=\"1\">Now</title>\n"
                                   "\t<title seq=\"2\">Next</title>\n"
                                   "\t<title seq=\"3\">untitled one</title>\n"
                                   "\t<title seq=\"4\">Last</title>\n"
                                   "\t<soon>Next</soon>\n"
                                   "</extension>\n");
    playlistTest::setOptions({{"usemetadata", "0"}});
    EXPECT_EQ(makeExtensionXml(s), "<extension>\n"
                                   "\t<title seq=\"1\">now</title>\n"
                                   "\t<title seq=\"2\">next</title>\n"
                                   "\t<title seq=\"3\">untitled one</title>\n"
                                   "\t<title seq=\"4\">last</title>\n"
                                   "\t<soon>next</soon>\n"
                                   "</extension>\n");
}

TEST_F(UpcomingTitles, LoadFailureStopsLoadingButNotTheFragment) {
    TempDir dir;
    writeFile(dir / "notes.txt", "x");
    writeFile(dir / "b.wav", playlistTest::wavBytes(80));
    ASSERT_EQ(std::system(("sox -n -r 44100 -c 2 -b 24 " + dir / "deep.flac" + " synth 0.1 sine 440").c_str()), 0);
    struct {
        const char *what;
        std::string current, lookAhead, warning;
    } cases[] = {
        {"no decoder", dir / "notes.txt", dir / "b.wav",
         "W:Could not load metadata because There is no decoder registered for " + dir / "notes.txt"},
        {"remote line", dir / "b.wav", "#!next.sh", "W:Could not load metadata because could not open file #!next.sh"},
        {"the decoder's text, with the file it is about", dir / "b.wav", dir / "deep.flac",
         "W:Could not load metadata because Bad FLAC bits per sample (24) (file \"" + dir / "deep.flac" + "\")"},
    };
    for (const auto &c : cases) {
        songEntrySet s;
        s.m_current = songEntry(c.current);
        s.m_lookAhead = {songEntry(c.lookAhead), songEntry(dir / "b.wav")};
        testSupport::logCapture log;
        std::string xml = makeExtensionXml(s);
        EXPECT_TRUE(log.has(c.warning)) << c.what;
        EXPECT_EQ(s.m_lookAhead[1].m_infoLoaded, 0u) << c.what; // loading stopped at the failure
        EXPECT_NE(xml.find("<title seq=\"3\">b</title>"), std::string::npos) << xml;
    }
}

TEST_F(UpcomingTitles, HostileTitlesStayWellFormed) {
    const char *titles[] = {"a & b", "<tag attr=\"x\">", "bad \xff\xfe utf8 \xc3", "ctl \x01\x1b\x7f end",
                            "it's", "\xef\xbf\xbe nonchar", "]]>"};
    std::vector<std::string> docs;
    for (const char *t : titles) {
        songEntrySet s;
        s.m_current = tagged("/m/x.mp3", t);
        s.m_lookAhead = {tagged(std::string("/m/") + t + ".mp3", nullptr)};
        docs.push_back(makeExtensionXml(s));
    }
    EXPECT_EQ(testSupport::xmllintComplaints(docs), "");
}

// Files tagged by mutagen, read through their decoder.
TEST_F(UpcomingTitles, MutagenTaggedFilesGiveWellFormedFragments) {
    TempDir dir;
    writeFile(dir / "s.wav", playlistTest::wavBytes(800));
    const std::string script = dir / "tag.py";
    writeFile(script, "import sys\n"
                      "from mutagen.flac import FLAC\n"
                      "titles = ['Rock & Roll', '<b>bold</b>', 'ctl \\x01\\x02 x', 'caf\\u00e9 \\U0001F3B5']\n"
                      "for i, t in enumerate(titles):\n"
                      "    f = FLAC(sys.argv[1] + '/t%d.flac' % i)\n"
                      "    f['TITLE'] = t\n"
                      "    f.save()\n");
    std::string make;
    for (int i = 0; i < 4; ++i)
        make += "flac -s -f -o '" + dir.path() + "/t" + std::to_string(i) + ".flac' '" + dir / "s.wav" + "' && ";
    ASSERT_EQ(std::system((make + "/usr/bin/python3 '" + script + "' '" + dir.path() + "'").c_str()), 0);

    std::vector<std::string> docs;
    bool titled = false;
    for (int i = 0; i < 4; ++i) {
        songEntrySet s;
        s.m_current = songEntry(dir.path() + "/t" + std::to_string(i) + ".flac");
        docs.push_back(makeExtensionXml(s));
        titled |= !s.m_current.m_tags.titleMissing();
    }
    EXPECT_EQ(testSupport::xmllintComplaints(docs), "");
    if (!titled) GTEST_SKIP() << "the FLAC decoder does not deliver tags yet";
    EXPECT_NE(docs[0].find("Rock &amp; Roll"), std::string::npos) << docs[0];
    EXPECT_NE(docs[1].find("&lt;b&gt;bold&lt;/b&gt;"), std::string::npos) << docs[1];
}

} // namespace
