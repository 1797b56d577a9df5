// The tag model: order, ownership and deep copies of the container; the kinds chosen
// by frame id; the text and XML forms of every kind, checked by xmllint.
#include "metadata/metadata.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "support/xmllint.h"

namespace {

using uniString::utf8;
using strings = std::vector<utf8>;

std::string str(const utf8 &u) { return u.hideAsString(); }

// Returns a bare pointer that the caller owns until put() hands it to a container, which deletes
// it from then on.
metadata::metaValue_base *plain(const strings &s) { return new metadata::metaValue<ID3V2::stringList>(s); }

metadata::metaValue_base *userText(const char *description, const char *text) {
    return new metadata::metaValue<ID3V2::userText_t>(strings{description, text});
}

// Shows each entry as id and text form. For user text that is the text without its description, so
// the entry ("a", "A") appears as "TXXX=A".
std::vector<std::string> idsInOrder(const metadata &m) {
    std::vector<std::string> r;
    for (const auto &e : m) r.push_back(e.first + "=" + str(e.second->toString()));
    return r;
}

// Counts live objects so that the tests see every value deleted exactly once.
int gLiveProbes = 0;

// A kind whose clone can be made to fail, to see what a failed copy leaves behind.
class probeValue : public metadata::metaValue_base {
public:
    explicit probeValue(const char *text, bool cloneFails = false) : m_text(text), m_cloneFails(cloneFails) {
        ++gLiveProbes;
    }
    ~probeValue() override { --gLiveProbes; }
    // Throws before anything is allocated, so a failing clone does not change the count. A
    // successful clone does not inherit the failure flag, which is false by then anyway.
    metaValue_base *clone() const override {
        if (m_cloneFails) throw std::runtime_error("clone failed");
        return new probeValue(m_text.c_str());
    }
    // The container tests read a probe through toString() alone, so this method and toXML() need
    // no real content.
    metaValue_base *createFromStringList(const strings &) const override { return new probeValue(""); }
    utf8 toXML(const std::string &) const override { return utf8(); }
    utf8 toString() const override { return utf8(m_text); }

private:
    std::string m_text;
    bool m_cloneFails;
};

TEST(TagModelContainer, RepeatedIdsKeepTheirOrderAndGetGivesTheFirst) {
    metadata m;
    metadata::metaValue_base *a = userText("a", "A");
    m.put("TXXX", a);
    m.put("TXXX", userText("b", "B"));
    m.put("TIT2", plain({"Song"}));
    // The container keeps the very pointer it was given, and get() returns the earliest of several
    // values under one id.
    EXPECT_EQ(m.get("TXXX"), a);
    EXPECT_EQ(idsInOrder(m), (std::vector<std::string>{"TIT2=Song", "TXXX=A", "TXXX=B"}));

    std::vector<std::string> range;
    for (auto r = m.equalRange("TXXX"); r.first != r.second; ++r.first) range.push_back(str(r.first->second->toString()));
    EXPECT_EQ(range, (std::vector<std::string>{"A", "B"}));

    m.remove("TXXX");
    EXPECT_FALSE(m.contains("TXXX"));
    EXPECT_EQ(m.get("TXXX"), nullptr);
    EXPECT_EQ(idsInOrder(m), (std::vector<std::string>{"TIT2=Song"}));
    m.remove("TXXX"); // nothing left under the id: nothing happens
    EXPECT_EQ(m.size(), 1u);
}

TEST(TagModelContainer, IterationIsByFrameIdWhateverThePutOrder) {
    metadata m;
    m.put("TPE1", plain({"artist"}));
    m.put("TIT2", plain({"title"}));
    m.put("TALB", plain({"album"}));
    EXPECT_EQ(idsInOrder(m), (std::vector<std::string>{"TALB=album", "TIT2=title", "TPE1=artist"}));
}

TEST(TagModelContainer, AbsentIdsGiveEmptyTextAndTitleMissingLooksOnlyForTheEntry) {
    metadata m;
    EXPECT_TRUE(m.titleMissing());
    EXPECT_EQ(m.getText("TIT2"), utf8());
    // The free functions accept the null that get() returns for an absent id, so callers can chain
    // them without a check.
    EXPECT_EQ(metaValueText(m.get("TIT2")), utf8());
    EXPECT_EQ(metaValueXml("TIT2", nullptr), utf8());
    EXPECT_EQ(metaValueXmlElement("name", nullptr), utf8());
    // An entry without any strings still counts as a title: titleMissing() asks for presence,
    // while getText() gives the same empty text in both cases.
    m.put("TIT2", plain({}));
    EXPECT_FALSE(m.titleMissing());
    EXPECT_EQ(m.getText("TIT2"), utf8());
    m.put("TPE1", nullptr); // a null value is not stored
    EXPECT_FALSE(m.contains("TPE1"));
}

TEST(TagModelContainer, CopiesAreDeepAndKeepKindsAndTexts) {
    // Held by pointer so that the source can be destroyed completely before the copies are read
    // again.
    auto source = std::make_unique<metadata>();
    source->put("TRCK", createMetaValue(frameKindMap(), "TRCK", {"3/12"}));
    source->put("TXXX", userText("replaygain_track_gain", "-6.2 db"));
    source->put("TIT2", plain({"a", "b"}));

    metadata copied(*source);
    metadata assigned;
    assigned.put("TALB", plain({"old"}));
    assigned = *source;

    for (const metadata *c : {&copied, &assigned}) {
        ASSERT_EQ(c->size(), source->size());
        // The two iterators advance together. The ASSERT on the sizes above keeps s from running
        // past the end of the source.
        auto s = source->begin();
        for (auto e = c->begin(); e != c->end(); ++e, ++s) {
            EXPECT_EQ(e->first, s->first);
            EXPECT_NE(e->second, s->second) << "the copy shares a value object";
            // typeid of a dereferenced polymorphic pointer gives the dynamic type, so a copy that
            // turned a part_t value into plain text would fail here.
            EXPECT_EQ(typeid(*e->second), typeid(*s->second));
            EXPECT_EQ(e->second->toString(), s->second->toString());
            EXPECT_EQ(e->second->toXML(e->first), s->second->toXML(s->first));
        }
    }
    EXPECT_FALSE(assigned.contains("TALB")) << "assignment keeps old contents";

    const std::vector<std::string> before = idsInOrder(copied);
    source->clear();
    source.reset();
    EXPECT_EQ(idsInOrder(copied), before);
    EXPECT_EQ(idsInOrder(assigned), before);
}

TEST(TagModelContainer, SelfAssignmentKeepsTheContents) {
    metadata m;
    m.put("TIT2", plain({"Song"}));
    metadata &alias = m;
    // Assigning through the reference is a true self-assignment. An operator that cleared the
    // target before copying would destroy the values it is about to read.
    m = alias;
    EXPECT_EQ(idsInOrder(m), (std::vector<std::string>{"TIT2=Song"}));
}

TEST(TagModelContainer, AFailedCloneLeavesTheTargetAsItWasAndLeaksNothing) {
    {
        metadata source;
        // Entries are visited by id, so "AAAA" is cloned before "ZZZZ" throws. That leaves a
        // half-built copy with one finished clone, which has to be released.
        source.put("AAAA", new probeValue("first"));
        source.put("ZZZZ", new probeValue("second", true));
        metadata target;
        target.put("TIT2", new probeValue("kept"));
        EXPECT_THROW(target = source, std::runtime_error);
        EXPECT_EQ(idsInOrder(target), (std::vector<std::string>{"TIT2=kept"}));
        EXPECT_THROW(metadata copy(source), std::runtime_error);
        // Two probes in the source and one in the target. A higher count would mean that a clone
        // of "first" survived one of the two failed copies.
        EXPECT_EQ(gLiveProbes, 3);

        metadata moved(std::move(target));
        // The move has to leave the old container empty. If both held the same pointer, the value
        // would be deleted twice at the end of the block.
        EXPECT_TRUE(target.empty());
        EXPECT_EQ(idsInOrder(moved), (std::vector<std::string>{"TIT2=kept"}));
    }
    EXPECT_EQ(gLiveProbes, 0) << "a value was not deleted, or deleted twice";
}

TEST(TagModelKinds, CreateMetaValueChoosesTheKindByExactFrameId) {
    const struct {
        const char *id;
        const std::type_info &kind;
    } cases[] = {
        {"TCON", typeid(metadata::metaValue<ID3V2::genreList>)},
        {"COMM", typeid(metadata::metaValue<ID3V2::comment_t>)},
        {"WXXX", typeid(metadata::metaValue<ID3V2::userUrl_t>)},
        {"TXXX", typeid(metadata::metaValue<ID3V2::userText_t>)},
        {"POPM", typeid(metadata::metaValue<ID3V2::popularimeter_t>)},
        {"USLT", typeid(metadata::metaValue<ID3V2::unsyncLyrics_t>)},
        {"APIC", typeid(metadata::metaValue<ID3V2::picture_t>)},
        {"MCDI", typeid(metadata::metaValue<ID3V2::mcdi_t>)},
        {"UFID", typeid(metadata::metaValue<ID3V2::ufid_t>)},
        {"TRCK", typeid(metadata::metaValue<ID3V2::part_t>)},
        {"TPOS", typeid(metadata::metaValue<ID3V2::part_t>)},
        {"GEOB", typeid(metadata::metaValue<ID3V2::geob_t>)},
        {"PRIV", typeid(metadata::metaValue<ID3V2::priv_t>)},
        {"TDRC", typeid(metadata::metaValue<ID3V2::timestamp_t>)},
        {"TDOR", typeid(metadata::metaValue<ID3V2::timestamp_t>)},
        {"TIT2", typeid(metadata::metaValue<ID3V2::stringList>)},
        {"tit2", typeid(metadata::metaValue<ID3V2::stringList>)},
        {"trck", typeid(metadata::metaValue<ID3V2::stringList>)},
        {"TYER", typeid(metadata::metaValue<ID3V2::stringList>)},
        {"", typeid(metadata::metaValue<ID3V2::stringList>)},
    };
    // The map lists only ids with a kind of their own, the first fifteen rows above. Ids that are
    // not in it, including lower-case spellings, fall back to the plain string list, so a new kind
    // needs a new row and a new count.
    EXPECT_EQ(frameKindMap().size(), 15u);
    for (const auto &c : cases) {
        // "1999" suits each kind here: it is a complete date for the timestamps, which throw on
        // malformed text, and an ordinary string for the others.
        std::unique_ptr<metadata::metaValue_base> v(createMetaValue(frameKindMap(), c.id, {"1999"}));
        EXPECT_EQ(typeid(*v), c.kind) << c.id;
    }
}

TEST(TagModelKinds, AReaderThatRefusesTheStringsThrowsOutOfTheFactory) {
    // The factory is expected to throw before delete runs. If it did return a value, delete would
    // free it and the expectation would fail.
    EXPECT_THROW(delete createMetaValue(frameKindMap(), "TDRC", {"09"}), std::runtime_error);
    EXPECT_THROW(delete createMetaValue(frameKindMap(), "TCON", {"(17"}), std::runtime_error);
}

// Every kind's text form and XML form, from the strings a reader would produce.
struct formCase {
    const char *id;
    strings in;
    const char *text;
    const char *xml;
};

// Empty fields drop their attributes, and a value with nothing to show gives an empty string in
// many kinds, but an empty element for an incomplete COMM or an empty TRCK. A part is split at the
// slashes: "3/12/5" gives number 3 and total 12 and ignores the rest, while "/12" has no number,
// so 12 takes its place without a total. Timestamps use the first string alone and write elements
// only for the parts present. A genre list gives one element per entry, but its text form is a
// number, so "Rock" alone has empty text.
const formCase kFormCases[] = {
    // plain text
    {"TIT2", {"a", "b"}, "a", "<TIT2>a</TIT2><TIT2>b</TIT2>"},
    {"TIT2", {}, "", ""},
    {"TPE1", {"Rock & Roll <live>"}, "Rock & Roll <live>", "<TPE1>Rock &amp; Roll &lt;live&gt;</TPE1>"},
    // user text and URL
    {"TXXX", {"replaygain_track_gain", "-6.2 db"}, "-6.2 db", "<TXXX id=\"replaygain_track_gain\">-6.2 db</TXXX>"},
    {"TXXX", {"only"}, "", "<TXXX id=\"only\"></TXXX>"},
    {"TXXX", {"", ""}, "", ""},
    {"TXXX", {}, "", ""},
    {"WXXX", {"home", "http://x/?a=1&b=2"}, "http://x/?a=1&b=2", "<WXXX id=\"home\">http://x/?a=1&amp;b=2</WXXX>"},
    {"WXXX", {"", "u"}, "u", "<WXXX>u</WXXX>"},
    // comment and lyrics: all three fields or none
    {"COMM", {"eng", "note", "text"}, "text", "<COMM language=\"eng\" id=\"note\">text</COMM>"},
    {"COMM", {"eng", "note"}, "", "<COMM></COMM>"},
    {"COMM", {"", "", "c"}, "c", "<COMM>c</COMM>"},
    {"USLT", {"deu", "", "la\nla"}, "la\nla", "<USLT language=\"deu\">la\nla</USLT>"},
    // binary kinds carry base64
    {"APIC", {"image/png", "3", "cover \"front\"", "iVBO"}, "iVBO",
     "<APIC mime=\"image/png\" id=\"cover &quot;front&quot;\" type=\"3\">iVBO</APIC>"},
    {"APIC", {"image/jpeg"}, "", "<APIC mime=\"image/jpeg\"></APIC>"},
    {"GEOB", {"application/x", "f.bin", "obj", "AAE="}, "AAE=",
     "<GEOB mime=\"application/x\" id=\"obj\" filename=\"f.bin\">AAE=</GEOB>"},
    {"PRIV", {"owner@x", "AIA="}, "AIA=", "<PRIV id=\"owner@x\">AIA=</PRIV>"},
    {"UFID", {"http://id", "YWJj"}, "YWJj", "<UFID id=\"http://id\">YWJj</UFID>"},
    {"MCDI", {"/w=="}, "/w==", "<MCDI>/w==</MCDI>"},
    // popularimeter: always all three children
    {"POPM", {"a", "196", "7"}, "196", "<POPM><email>a</email><rating>196</rating><counter>7</counter></POPM>"},
    {"POPM", {"", "5"}, "5", "<POPM><email></email><rating>5</rating><counter></counter></POPM>"},
    {"POPM", {"", "", ""}, "", ""},
    // track and disc numbers
    {"TRCK", {"3/12"}, "3", "<TRCK total=\"12\">3</TRCK>"},
    {"TRCK", {"/12"}, "12", "<TRCK>12</TRCK>"},
    {"TPOS", {"3/12/5"}, "3", "<TPOS total=\"12\">3</TPOS>"},
    {"TRCK", {"7"}, "7", "<TRCK>7</TRCK>"},
    {"TRCK", {}, "", "<TRCK></TRCK>"},
    // timestamps
    {"TDRC", {"2009-03-15T10:20:30"}, "2009-03-15T10:20:30",
     "<TDRC><year>2009</year><month>03</month><day>15</day><hour>10</hour><minute>20</minute><second>30</second>"
     "</TDRC>"},
    {"TDRC", {"2009-03-15T10:20"}, "2009-03-15T10:20",
     "<TDRC><year>2009</year><month>03</month><day>15</day><hour>10</hour><minute>20</minute></TDRC>"},
    {"TDOR", {"2009"}, "2009", "<TDOR><year>2009</year></TDOR>"},
    {"TDRC", {"2009-", "ignored"}, "2009", "<TDRC><year>2009</year></TDRC>"},
    {"TDRC", {"2009-3-5"}, "2009-3-5", "<TDRC><year>2009</year><month>3</month><day>5</day></TDRC>"},
    {"TDRC", {""}, "", ""},
    // genres
    {"TCON", {"(17)Eurodisco"}, "17", "<TCON v1=\"17\">Eurodisco</TCON>"},
    {"TCON", {"Rock"}, "", "<TCON>Rock</TCON>"},
    {"TCON", {"Rock", "(17)"}, "17", "<TCON>Rock</TCON><TCON v1=\"17\"></TCON>"},
    {"TCON", {"()"}, "", ""},
    {"TCON", {}, "", ""},
};

TEST(TagModelForms, EveryKindGivesItsTextAndXmlForm) {
    std::vector<std::string> docs;
    for (const formCase &c : kFormCases) {
        std::unique_ptr<metadata::metaValue_base> v(createMetaValue(frameKindMap(), c.id, c.in));
        EXPECT_EQ(str(v->toString()), c.text) << c.id << " " << (c.in.empty() ? "" : str(c.in[0]));
        EXPECT_EQ(str(v->toXML(c.id)), c.xml) << c.id << " " << (c.in.empty() ? "" : str(c.in[0]));
        // Unlike toXML(), toXMLElement() wraps the escaped text form in the given name, so
        // attributes and child elements do not appear in it.
        EXPECT_EQ(str(v->toXMLElement("name")), "<name>" + str(uniString::escapeXML(v->toString())) + "</name>");
        // A clone is read again from the same strings.
        std::unique_ptr<metadata::metaValue_base> again(v->clone());
        EXPECT_EQ(again->toXML(c.id), v->toXML(c.id));
        // toXML() can give no element or several, and a document needs exactly one root, hence the
        // <r> around both forms.
        docs.push_back("<r>" + str(v->toXML(c.id)) + str(v->toXMLElement("name")) + "</r>");
    }
    EXPECT_EQ(testSupport::xmllintComplaints(docs), "");
}

TEST(TagModelForms, XmlFormsStayWellFormedWhateverTheFieldsHold) {
    // Besides the markup characters this holds the control characters 01 and 1F, which XML 1.0
    // forbids even when escaped, the bytes FF and FE, which never occur in UTF-8, a lead byte C3
    // without its continuation, and U+FFFE, which is valid UTF-8 but no XML character.
    const utf8 nasty("&<>'\"\x01\x1f\xff\xfe bad \xc3 end\xef\xbf\xbe");
    std::vector<std::string> docs;
    for (const auto &kind : frameKindMap()) {
        // The date and genre kinds parse their input, and the dates would throw on such text, so
        // these get a plain year. The others get four strings, enough to fill the longest records,
        // APIC and GEOB.
        std::unique_ptr<metadata::metaValue_base> v(
            kind.first == "TDRC" || kind.first == "TDOR" || kind.first == "TCON"
                ? createMetaValue(frameKindMap(), kind.first, {"1999"})
                : createMetaValue(frameKindMap(), kind.first, {nasty, nasty, nasty, nasty}));
        docs.push_back("<r>" + str(v->toXML(kind.first)) + str(v->toXMLElement("e")) + "</r>");
    }
    // TIT2 is not in the kind map, so the loop above has not covered the plain string list.
    std::unique_ptr<metadata::metaValue_base> p(createMetaValue(frameKindMap(), "TIT2", {nasty, nasty}));
    docs.push_back("<r>" + str(p->toXML("TIT2")) + str(p->toXMLElement("e")) + "</r>");
    EXPECT_EQ(testSupport::xmllintComplaints(docs), "");
}

// The year needs exactly four digits, and its message tells how it went wrong: "09" ends too
// early, "209-" meets a separator too early, and "20091" has a fifth digit. The other parts take
// one or two digits, so "2009-031" fails at the third month digit and "2009--1" finds none. Text
// may end after a complete part, but a zone letter after the seconds is refused.
TEST(TagModelForms, TimestampParserMessages) {
    const struct {
        const char *in;
        const char *error; // null: parses
    } cases[] = {
        {"2009-03-15T10:20:30", nullptr},
        {"2009--1", "No digits for month"},
        {"09", "Wrong digit count for year"},
        {"20091", "Year has too many digits"},
        {"209-", "Year has the wrong digit count"},
        {"2009/03", "Unexpected character while processing year"},
        {"2009-031", "Month has too many digits"},
        {"2009-03x", "Unexpected character while processing month"},
        {"2009-03-15 10:20", "Unexpected character while processing day"},
        {"2009-03-T", "No digits for day"},
        {"2009-03-151", "Day has too many digits"},
        {"2009-03-15T1-", "Unexpected character while processing hour"},
        {"2009-03-15T:", "No digits for hour"},
        {"2009-03-15T101", "Hour has too many digits"},
        {"2009-03-15T10::", "No digits for minute"},
        {"2009-03-15T10:201", "Minute has too many digits"},
        {"2009-03-15T10:20-", "Unexpected character while processing minute"},
        {"2009-03-15T10:20:301", "Second has too many digits"},
        {"2009-03-15T10:20:30Z", "Unexpected character while processing second"},
    };
    for (const auto &c : cases) {
        ID3V2::timestamp_t t;
        if (!c.error) {
            EXPECT_NO_THROW(ID3V2::fromStringList({c.in}, t)) << c.in;
            continue;
        }
        try {
            ID3V2::fromStringList({c.in}, t);
            // Reached only when the parser accepted text that it should have refused.
            ADD_FAILURE() << c.in << " parsed";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), c.error) << c.in;
        }
    }
}

// A number in parentheses opens an entry, and the text behind it belongs to that entry:
// "Rock(17)Pop" gives "Rock" without a number, then 17 with "Pop". A doubled parenthesis stands
// for a literal one, so "((Live)" is the text "(Live)". Empty parentheses add no entry, and
// leading spaces before a number are skipped. An unclosed parenthesis throws, with only the
// offending string in the message, as "(2" shows.
TEST(TagModelForms, GenreParserEntriesAndMessages) {
    const struct {
        strings in;
        const char *entries; // "ref/text;" per entry, or the message
        bool fails;
    } cases[] = {
        {{"(17)"}, "17/;", false},
        {{"(17)Eurodisco"}, "17/Eurodisco;", false},
        {{"Rock"}, "/Rock;", false},
        {{"(17)(18)"}, "17/;18/;", false},
        {{"((Live)"}, "/(Live);", false},
        {{"  (9)"}, "9/;", false},
        {{"()"}, "", false},
        {{"(17)", "Rock"}, "17/;/Rock;", false},
        {{"Rock(17)Pop"}, "/Rock;17/Pop;", false},
        {{"(17"}, "fromStringList badly formed TCON data (17", true},
        {{"("}, "fromStringList badly formed TCON data (", true},
        {{"Rock("}, "fromStringList badly formed TCON data Rock(", true},
        {{"(1)", "(2"}, "fromStringList badly formed TCON data (2", true},
    };
    for (const auto &c : cases) {
        ID3V2::genreList g;
        std::string got;
        try {
            ID3V2::fromStringList(c.in, g);
            for (const auto &e : g) got += str(e.reference) + "/" + str(e.text) + ";";
            EXPECT_FALSE(c.fails) << str(c.in[0]) << " parsed as " << got;
        } catch (const std::runtime_error &e) {
            EXPECT_TRUE(c.fails) << str(c.in[0]);
            // Overwrites entries collected so far, so the single comparison below serves both
            // outcomes.
            got = e.what();
        }
        EXPECT_EQ(got, c.entries) << str(c.in[0]);
    }
}

TEST(TagModelForms, RecordReadersLeaveFieldsTheListDoesNotReach) {
    ID3V2::picture_t p;
    p.description = utf8("kept");
    p.data = utf8("kept");
    // The strings fill the fields in the order mime, type, description, data. Two strings reach
    // only the first two, and the others keep what they held before, so a reused record can carry
    // old values along.
    ID3V2::fromStringList({"image/png", "3"}, p);
    EXPECT_EQ(str(p.mime), "image/png");
    EXPECT_EQ(str(p.type), "3");
    EXPECT_EQ(str(p.description), "kept");
    EXPECT_EQ(str(p.data), "kept");

    ID3V2::comment_t c;
    c.text = utf8("kept");
    // A comment is read only when all three strings are there. With two, even the language that
    // was supplied is not stored.
    ID3V2::fromStringList({"eng", "d"}, c);
    EXPECT_EQ(str(c.language), "");
    EXPECT_EQ(str(c.text), "kept");
}

} // namespace
