// File-name patterns: what each pattern takes from a text, and the exact message of
// every pattern and match error.
#include "metadata/filename_metadata.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// "ID=value;" per token, or "!" and the error text.
std::string run(const std::string &pattern, const std::string &text) {
    // A new object for each row, so no token can carry over from the one before.
    filenameMetadata f;
    try {
        f.setPattern(pattern);
        f.parse(text);
    } catch (const std::runtime_error &e) {
        return std::string("!") + e.what();
    }
    std::string r;
    // The tokens come from a std::map and are sorted by ID, so TIT2 stands before TPE1 even where
    // %R comes first in the pattern.
    for (const auto &t : f.getTokens()) r += t.first + "=" + t.second + ";";
    return r;
}

TEST(FilenamePattern, MatchesAndMessages) {
    // The rows fit a match that works back from the end of the text. "A - B - C" splits at the
    // last separator, and for "12345 Song" the year takes 2345, leaving the 1 named in the error.
    // Unknown symbols are reported as decimal code points: "!" is 33, and the bytes C3 A9 are one
    // character, 233.
    const struct {
        const char *pattern, *text, *expected;
    } cases[] = {
        {"*/%N.*", "/music/a.b/Song.mp3", "TIT2=Song;"},
        {"*/%N.*", "/music/Song.mp3", "TIT2=Song;"},
        {"*/%N.*", "Song.mp3", "!Premature end of data (*/)"},
        {"*/%N.*", "/music/ Spaced Out \t.mp3", "TIT2=Spaced Out;"},
        {"*/%N.*", "/music/   .mp3", ""},
        {"%R - %N", "Artist - Title", "TIT2=Title;TPE1=Artist;"},
        {"%R - %N", "ArtistTitle", "!Premature end of data (%TPE1 - )"},
        {"%R - %N", "A - B - C", "TIT2=C;TPE1=A - B;"},
        {"%N.mp3", "x.mp3.bak", "!Parse error, data skipped to find symbol (%TIT2.mp3) (x.mp3.bak)"},
        {"%N.mp3", "x.ogg", "!Parse error, symbol not found (%TIT2.mp3) (x.ogg)"},
        {"%N[ (%Y)]", "Song (1999)", "TIT2=Song;TYER=1999;"},
        {"%N[ (%Y)]", "Song", "TIT2=Song;"},
        {"[%R - ]%N", "Artist - Title", "TIT2=Title;TPE1=Artist;"},
        {"[%R - ]%N", "Title", "TIT2=Title;"},
        {"%R%N", "x", "!Premature end of data (%TPE1)"},
        {"%R%N", "Band\xC3\xA9", "TIT2=\xC3\xA9;TPE1=Band;"},
        {"%N%%", "50%", "TIT2=50;"},
        {"%N%%", "50", "!Parse error, symbol not found (%TIT2%) (50)"},
        {"%n", "x", "!Unknown symbol %n"},
        {"%!", "x", "!Unknown symbol %33"},
        {"%\xC3\xA9", "x", "!Unknown symbol %233"},
        {"%", "x", "!Bad pattern. Trailing %"},
        {"[[%N]]", "x", "!Optional sequences cannot be nested in pattern"},
        {"%N]", "x", "!Unmatched ']' in pattern"},
        {"[%N", "x", "!Unterminated optional sequence in pattern"},
        {"", "", ""},
        {"", "abc", "!Data extends beyond pattern (abc)"},
        {"*", "anything", ""},
        {"[]%N", "x", "TIT2=x;"},
        {"%A/%#-%N.*", "Album/07-Track.mp3", "TALB=Album;TIT2=Track;"},
        {"%#%N", "07Track", "TIT2=Track;"},
        {"%#-%N", "x-Track", "!Parse error, symbol not found (%#) (x)"},
        {"%Y %N", "12345 Song", "!Data extends beyond pattern (1)"},
        {"%Y %N", "1999x Song", "!Parse error, data skipped to find symbol (%YEAR) (1999x)"},
        {"%Y%N", "1999Song", "TIT2=Song;TYER=1999;"},
        {"*%Y*", "mix 2010 part", "TYER=2010;"},
        {"%G/%R/%A/%N.*", "Rock/AC/Back/Hells Bells.mp3", "TALB=Back;TCON=Rock;TIT2=Hells Bells;TPE1=AC;"},
        {"%N - %N", "First - Second", "TIT2=Second;"},
        {"%N", "bad \xFF utf8", "!Bad UTF-8 code (ff) at position 4"},
        {"%N\xC3", "x", "!Bad UTF-8 data. Ending sequence is incomplete"},
    };
    for (const auto &c : cases) EXPECT_EQ(run(c.pattern, c.text), c.expected) << c.pattern << " on " << c.text;
}

TEST(FilenamePattern, TokenTableAcrossParses) {
    filenameMetadata f;
    f.setPattern("%R - %N");
    f.parse("Artist - Title");
    EXPECT_EQ(f.countTokens(), 2u);
    EXPECT_THROW(f.parse("no separator"), std::runtime_error);
    // The failed parse must not have touched the table, so the values of the last good one are
    // still there.
    EXPECT_EQ(f["TIT2"], "Title") << "a failed parse replaced the tokens";
    // Reading an absent ID through [] adds it with an empty value, as std::map does, which is why
    // the count below rises from 2 to 3.
    EXPECT_EQ(f["TALB"], "");
    EXPECT_EQ(f.countTokens(), 3u);
    f.deleteToken("TALB");
    // TCON was never in the table: deleting an absent ID does nothing, so the count returns to 2
    // through TALB alone.
    f.deleteToken("TCON");
    EXPECT_EQ(f.countTokens(), 2u);

    // A new pattern keeps the table until a parse succeeds; values never leak from one
    // parse into the next.
    f.setPattern("[%R - ]%N");
    // Without " - " in the text the optional part is skipped. TPE1 from the first parse must then
    // disappear instead of keeping "Artist".
    f.parse("Only");
    EXPECT_EQ(f.getTokens(), (std::map<std::string, std::string>{{"TIT2", "Only"}}));
    EXPECT_THROW(f.setPattern("[x"), std::runtime_error);
}

} // namespace
