/*
 * Exercises the XML reader, the path lookups, node editing, escaping and the writer, mostly
 * through tables of inputs and expected results. Small helpers reduce a parse failure to its
 * message and a tree to its written form, so most cases compare plain strings. The random test
 * joins both directions: generated trees are written, parsed back and compared node by node, and
 * the same documents then go to xmllint. The depth tests rely on the parser refusing anything
 * deeper than xmlMaxDepth, while trees built by hand may go further. A parent node owns its
 * children, so holding the root is enough to free a whole tree.
 */
#include "foundation/xml.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string fixture(const std::string &name) {
    std::ifstream in(std::string(WAVEHUB_FIXTURES) + "/xml/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Takes over the raw tree from the parser. A parse error leaves as an exception and fails the
// calling test.
std::unique_ptr<xmlNode> parseFixture(const std::string &name) {
    return std::unique_ptr<xmlNode>(xmlParseString(fixture(name)));
}

// Deletes the tree when the document parses after all. The marker returned then matches no
// expected message, so an unexpected success shows as a failed comparison.
std::string parseError(const std::string &doc) {
    try {
        delete xmlParseString(doc);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "(parsed)";
}

std::string written(const xmlNode *n) {
    std::ostringstream os;
    writeXmlNode(os, n);
    return os.str();
}

// U+FFFD in UTF-8, expected from xmlEscape wherever the input holds something XML can't carry.
const std::string cReplacement = "\xEF\xBF\xBD";

} // namespace

TEST(XmlParse, TextRules) {
    struct textCase {
        const char *file;
        const char *path;
        std::string text;
        // Expected keepWhitespace() once parsing is over. The cdata.xml rows want it true without
        // trimming, the others false or set by the document.
        bool keep;
    };
    // Trimming touches the ends alone: "a  b" keeps its two inner spaces although its keep is
    // false.
    const std::vector<textCase> cases = {
        {"trimming.xml", "/root", "", false},
        {"trimming.xml", "/root/child", "inner text", false},
        {"preserve.xml", "/root", "\n\t  \n   \n", true},
        {"preserve.xml", "/root/child", "  kept  ", true},    // inherited
        {"preserve.xml", "/root/reset", "cut", false},        // any other value clears it
        {"cdata.xml", "/doc/plain", "a", false},
        {"cdata.xml", "/doc/cd", "  before   <raw> & stuff    after  ", true},
        {"cdata.xml", "/doc/later", "  x    ", true},
        {"cdata.xml", "/doc/later/inner", "  inherits  ", true}, // started after the section
        {"split.xml", "/doc/e", "a  b", false},
        {"split.xml", "/doc/f", "one & two  three", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.path);
        auto root = parseFixture(c.file);
        ASSERT_TRUE(root);
        const xmlNode *n = findNode(root.get(), c.path);
        // Stops the whole test, as the checks below dereference the node.
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->text(), c.text);
        EXPECT_EQ(n->keepWhitespace(), c.keep);
    }
}

TEST(XmlParse, TreeShape) {
    auto root = parseFixture("eventlist.xml");
    EXPECT_EQ(root->name(), "eventlist");
    EXPECT_EQ(root->parent(), nullptr);
    ASSERT_EQ(root->children().size(), 4u); // the comment and the declaration leave nothing
    for (const xmlNode *c : root->children()) EXPECT_EQ(c->parent(), root.get());

    auto withDtd = parseFixture("defaulted_attribute.xml");
    // Has to stop the test on failure, since the next line indexes the first attribute.
    ASSERT_EQ(withDtd->attributes().size(), 1u) << "attributes defaulted by the DTD are left out";
    EXPECT_EQ(withDtd->attributes()[0], xmlNode::attribute_t("given", "yes"));

    // Mixes raw UTF-8 with references: &#x1F600; must come out as the four bytes F0 9F 98 80 and
    // &lt; as a plain "<". Expat may deliver such text in several calls, so the pieces must be
    // joined in order.
    std::unique_ptr<xmlNode> utf8(xmlParseString("<a n=\"\xC3\xA9\">\xE2\x82\xAC &#x1F600; &lt;</a>"));
    EXPECT_EQ(utf8->getAttribute("n"), "\xC3\xA9");
    EXPECT_EQ(utf8->text(), "\xE2\x82\xAC \xF0\x9F\x98\x80 <");
}

TEST(XmlParse, Errors) {
    struct errorCase {
        std::string doc;
        std::string text;
    };
    const std::vector<errorCase> cases = {
        {fixture("mismatched.xml"), "XML parser error: mismatched tag at line 3"},
        {fixture("duplicate_attribute.xml"), "XML parser error: duplicate attribute at line 1"},
        {fixture("junk_after.xml"), "XML parser error: junk after document element at line 3"},
        {"", "XML parser error: no element found at line 1"},
        {"<a>\n<b>\n", "XML parser error: no element found at line 3"},
        {"<a>&bogus;</a>", "XML parser error: undefined entity at line 1"},
        {"text", "XML parser error: syntax error at line 1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.doc);
        EXPECT_EQ(parseError(c.doc), c.text); // the sanitizer build sees any partial tree left behind
    }
    // A null buffer has to end in the same exception type as bad input, so callers need one
    // handler.
    EXPECT_THROW(xmlParse(nullptr, 0), std::runtime_error);
}

TEST(XmlPaths, FindNode) {
    auto song = parseFixture("song.xml");
    // Serves as a starting point two levels below the root, for the rows with ".." and for
    // absolute paths that must climb first.
    const xmlNode *firstName = findNode(song.get(), "/metadata/song/name");
    ASSERT_NE(firstName, nullptr);
    struct pathCase {
        const xmlNode *from;
        const char *path;
        const char *text; // of the node found; null for no node
    };
    // Empty steps, "." and a trailing slash change nothing. From name, "../artist" goes up to song
    // and down to artist, while "../../.." passes song and metadata and then has no parent left,
    // so the result is null.
    const std::vector<pathCase> cases = {
        {song.get(), "/metadata/song/name", "First"},
        {song.get(), "/metadata/song/artist", "Ann"},
        {song.get(), "song/name", "First"},                // relative: from the node itself
        {firstName, "/metadata//song/./name/", "First"},   // absolute from anywhere
        {firstName, "../artist", "Ann"},
        {firstName, " .. / artist ", "Ann"},               // steps are trimmed
        {firstName, "..", ""},
        {firstName, "../../..", nullptr},                  // above the root
        {song.get(), "/other/song", nullptr},              // first component is not the root
        {song.get(), "/ metadata/song", nullptr},          // the root's name is not trimmed
        {song.get(), "/metadata/album", nullptr},
        {song.get(), "", nullptr},
        {nullptr, "/metadata", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const xmlNode *n = findNode(c.from, c.path);
        // Separates "no node" from "a node with empty text": the ".." row expects song, whose text
        // is "", and must not be taken for a miss.
        if (!c.text) {
            EXPECT_EQ(n, nullptr);
        } else {
            ASSERT_NE(n, nullptr);
            EXPECT_EQ(n->text(), c.text);
        }
    }
    // Compares the node itself, since equal text would not prove that the lookup reached the root.
    EXPECT_EQ(findNode(firstName, "///"), song.get()) << "slashes only: the root";
    EXPECT_EQ(findNode(firstName, "/metadata"), song.get());
}

TEST(XmlPaths, FindNodes) {
    auto root = parseFixture("eventlist.xml");
    struct nodesCase {
        const char *path;
        std::vector<std::string> types; // "type" attributes, or names when absent
    };
    // The last component collects all matching children of one parent; the components before it
    // lead to that single parent. A path naming just the root leaves nothing to collect, hence the
    // empty result for "/eventlist".
    const std::vector<nodesCase> cases = {
        {"/eventlist/event", {"dj", "playlist", "relay"}},
        {"event", {"dj", "playlist", "relay"}},
        {"/eventlist", {}},                   // only the root's name
        {"/eventlist/event/calendar", {"calendar"}}, // children of the first event only
        {"/eventlist/ event", {}},             // the wanted name is not trimmed
        {"/eventlist/nothing/event", {}},
        {"/other/event", {}},
        {"///", {}},
        {"", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<std::string> got;
        // The order counts as well: the vectors are compared element by element, so the nodes must
        // come in the order listed.
        for (const xmlNode *n : findNodes(root.get(), c.path)) got.push_back(n->getAttributeOr("type", n->name()));
        EXPECT_EQ(got, c.types);
    }
}

TEST(XmlNode, Attributes) {
    auto root = parseFixture("eventlist.xml");
    xmlNode *cal = findNode(root.get(), "/eventlist/event/calendar");
    ASSERT_NE(cal, nullptr);
    EXPECT_EQ(cal->getAttribute("starttime"), "08:00:00");
    std::string v;
    cal->getAttribute("duration", v);
    EXPECT_EQ(v, "02:00:00");
    // Starts at a value the fixture doesn't hold, so a getter that leaves its output untouched is
    // noticed.
    int i = -1;
    cal->getAttributeInt("repeat", i);
    EXPECT_EQ(i, 62);
    // "08:00:00" stops at the colon and gives 8. It also shows that the number is read as decimal,
    // as an octal reading would stop at the 8 and give 0.
    cal->getAttributeInt("starttime", i); // numeric prefix
    EXPECT_EQ(i, 8);
    double d = -1;
    cal->getAttributeDouble("priority", d);
    EXPECT_EQ(d, 2.0);
    EXPECT_EQ(cal->getAttributeOr("missing", "dflt"), "dflt");
    EXPECT_EQ(cal->findAttribute("missing"), cal->attributes().end());
    ASSERT_NE(cal->findAttribute("repeat"), cal->attributes().end());
    // The iterator points into the node's own attributes, so writing through it changes what
    // getAttribute returns next.
    cal->findAttribute("repeat")->second = "1";
    EXPECT_EQ(cal->getAttribute("repeat"), "1");
    // The unary plus turns each captureless lambda into a plain function pointer. Without it the
    // three have different types and the braced list has no common element type.
    for (auto get : {+[](xmlNode *n) { n->getAttribute("missing"); },
                     +[](xmlNode *n) { int x; n->getAttributeInt("missing", x); },
                     +[](xmlNode *n) { double x; n->getAttributeDouble("missing", x); }}) {
        try {
            get(cal);
            ADD_FAILURE() << "no error for a missing attribute";
        } catch (const std::runtime_error &e) {
            // The message names both the attribute and the node, and is the same for the string,
            // int and double getters.
            EXPECT_EQ(std::string(e.what()), "attribute missing in node calendar not found.");
        }
    }
}

TEST(XmlNode, TreeEditing) {
    // The parent lives on the stack but its children come from new, because the tree deletes them.
    xmlNode root("r");
    auto *a = new xmlNode("a", "ta");
    auto *c = new xmlNode("c");
    root.addChild(a);
    root.addChild(c);
    auto *b = new xmlNode("b");
    // Inserts before the given position: the iterator points at c, so the order becomes a, b, c.
    root.insertChild(std::next(root.children().begin()), b);
    std::vector<std::string> names;
    for (auto *n : root.children()) names.push_back(n->name());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(b->parent(), &root);

    // Detaching hands ownership back to the caller and returns the position after the removed
    // child, here b. That lets a loop detach while it walks the list.
    auto next = root.detachChild(root.children().begin());
    EXPECT_EQ(*next, b);
    EXPECT_EQ(a->parent(), nullptr);
    // From here the test owns a. The refused deleteChild below must therefore leave it alone, or
    // it would be freed twice.
    std::unique_ptr<xmlNode> detached(a);
    EXPECT_FALSE(root.deleteChild(a)) << "no longer a child";
    EXPECT_TRUE(root.deleteChild(c));
    // After a was detached and c deleted, b is the one child left, so the list ends up empty.
    root.deleteChild(root.children().begin());
    EXPECT_TRUE(root.children().empty());
    EXPECT_EQ(detached->text(), "ta");
}

TEST(XmlEscape, Table) {
    struct escapeCase {
        std::string in;
        std::string out;
    };
    // Invalid UTF-8 is replaced byte by byte, so the three bytes of a surrogate give three
    // replacements, while U+FFFE is well-formed and gives one. The row with a zero byte passes its
    // length of 4, as a plain literal would end at the zero. The literal is split after \xBE
    // because the following b would be read as another hex digit.
    const std::vector<escapeCase> cases = {
        {"a<b>&'\"", "a&lt;b&gt;&amp;&apos;&quot;"},
        {"\t\n\r", "\t\n\r"},
        {"\x1F", cReplacement},
        {"\x7F", "\x7F"},
        {"\xC8", cReplacement},                      // a lone byte 200 is no UTF-8
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"}, // valid UTF-8 kept
        {std::string("a\0b\x01", 4), "a" + cReplacement + "b" + cReplacement},
        {"\xED\xA0\x80", cReplacement + cReplacement + cReplacement}, // an encoded surrogate
        {"a\xEF\xBF\xBE" "b\xEF\xBF\xBF", "a" + cReplacement + "b" + cReplacement}, // U+FFFE, U+FFFF: no XML characters
        {"\xEF\xBF\xBD\xEF\xBF\xBC", "\xEF\xBF\xBD\xEF\xBF\xBC"},            // their neighbours are
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        // Both values of the flag must give the same result for these rows. TAB and LF therefore
        // stay raw in attributes too, which isSafe below has to allow for.
        EXPECT_EQ(xmlEscape(c.in, false), c.out);
        EXPECT_EQ(xmlEscape(c.in, true), c.out);
    }
}

TEST(XmlWrite, IndentedForm) {
    xmlNode root("eventlist");
    auto *e = new xmlNode("event", "t & <u>");
    e->attributes().emplace_back("type", "dj \"x\"");
    e->addChild(new xmlNode("dj", "morning"));
    root.addChild(e);
    root.addChild(new xmlNode("empty"));
    // Every start tag goes on a new line with one tab per level. An end tag gets its own line if
    // the element has children; otherwise it follows the text directly, as with dj and empty.
    // These added line breaks land in the parents' text, and the reader's trimming removes them
    // again.
    EXPECT_EQ(written(&root), "\n<eventlist>"
                              "\n\t<event type=\"dj &quot;x&quot;\">t &amp; &lt;u&gt;"
                              "\n\t\t<dj>morning</dj>"
                              "\n\t</event>"
                              "\n\t<empty></empty>"
                              "\n</eventlist>\n");
    EXPECT_EQ(written(nullptr), "");
}

namespace {

// Random trees whose texts mix everything that can break a document.
struct piece {
    const char *bytes;
    bool safe; // survives a round trip unchanged (valid text, no CR)
};
// The pieces are joined at random, so a neighbour can complete or break a sequence: "]]>" and
// "&amp;" test that text which already looks like markup is escaped again.
const std::vector<piece> cPieces = {
    {"a", true},          {"Zz9", true},        {" ", true},          {"&", true},
    {"<", true},          {">", true},          {"\"", true},         {"'", true},
    {"]]>", true},        {"\xC3\xA9", true},   {"\xE2\x82\xAC", true}, {"\xF0\x9F\x8E\xB5", true},
    {"\t", true},         {"\n", true},         {"\r", false},        {"\x01", false},
    {"\x1F", false},      {"\x7F", true},       {"\xFF", false},      {"\x80", false},
    {"\xC3", false},      {"\xED\xA0\x80", false}, {"\xEF\xBF\xBE", false}, {"&amp;", true},
};

struct genText {
    std::string text;
    bool safe = true;
};

genText randomText(std::mt19937 &rng) {
    genText g;
    size_t n = rng() % 10;
    for (size_t i = 0; i < n; ++i) {
        const piece &p = cPieces[rng() % cPieces.size()];
        g.text += p.bytes;
        g.safe = g.safe && p.safe;
    }
    // The pieces are C strings and can't hold a zero byte, so about one text in four gets one
    // appended here.
    if (rng() % 4 == 0) g.text.push_back('\0');
    if (g.text.find('\0') != std::string::npos) g.safe = false;
    return g;
}

// Returns a tree the caller must delete. Nodes at depth 0 to 2 get up to three children and those
// at depth 3 none, so a tree has at most 1 + 3 + 9 + 27 = 40 nodes.
xmlNode *randomTree(std::mt19937 &rng, int depth) {
    static const char *names[] = {"a", "song", "x-y", "n1", "_u", "m.n"};
    static const char *attrs[] = {"type", "id", "xml:lang", "k"};
    auto *n = new xmlNode(names[rng() % 6], randomText(rng).text);
    // Each name is offered once, so an element can't get the same attribute twice, which the
    // parser would refuse.
    for (int i = 0; i < 4; ++i)
        if (rng() % 2) n->attributes().emplace_back(attrs[i], randomText(rng).text);
    if (depth < 3)
        for (size_t i = rng() % 4; i > 0; --i) n->addChild(randomTree(rng, depth + 1));
    return n;
}

// Repeats the reader's trimming on the original, so both sides can be compared. For " ab " the
// first kept index is 1 and the last 2, giving a length of 2 - 1 + 1 = 2; a text of blanks alone
// becomes "".
std::string trimmedText(const std::string &s) {
    const char *ws = " \t\n\v\f\r";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Judges the finished string, so an unsafe sequence that only arose where two pieces met is found
// as well. A false answer merely skips the comparison of that value.
bool isSafe(const std::string &s, bool attribute) {
    for (const piece &p : cPieces)
        if (!p.safe && s.find(p.bytes) != std::string::npos) return false;
    // Needs its own check, because the C strings searched for above can't contain a zero byte.
    if (s.find('\0') != std::string::npos) return false;
    // Parsers turn TAB and LF in attribute values into spaces.
    if (attribute && s.find_first_of("\t\n") != std::string::npos) return false;
    return true;
}

// The same shape, and every value that can survive unchanged did.
void compareTrees(const xmlNode *orig, const xmlNode *back) {
    ASSERT_EQ(orig->name(), back->name());
    // Equal sizes must be certain before the loop indexes both lists. A failed ASSERT leaves just
    // this call, so the callers go on with the siblings.
    ASSERT_EQ(orig->attributes().size(), back->attributes().size());
    for (size_t i = 0; i < orig->attributes().size(); ++i) {
        EXPECT_EQ(orig->attributes()[i].first, back->attributes()[i].first);
        if (isSafe(orig->attributes()[i].second, true)) {
            EXPECT_EQ(orig->attributes()[i].second, back->attributes()[i].second);
        }
    }
    if (isSafe(orig->text(), false)) {
        EXPECT_EQ(trimmedText(orig->text()), back->text());
    }
    // Guards the iterator b below, which advances with the loop and has no end check of its own.
    ASSERT_EQ(orig->children().size(), back->children().size());
    auto b = back->children().begin();
    for (const xmlNode *c : orig->children()) compareTrees(c, *b++);
}

} // namespace

// Everything writeXmlNode writes is well-formed: expat reads it back, and so does
// xmllint, which nobody here wrote.
TEST(XmlWrite, RandomTreesStayWellFormed) {
    // Has to be a writable array, as mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/wh_xml_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir(tmpl);
    // The fixed seed repeats the same trees on every run of a build, so the traced index
    // identifies a failing one.
    std::mt19937 rng(1234);
    const int count = 200;
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        std::unique_ptr<xmlNode> tree(randomTree(rng, 0));
        const std::string doc = written(tree.get());
        std::unique_ptr<xmlNode> back;
        try {
            back.reset(xmlParseString(doc));
        } catch (const std::runtime_error &e) {
            ADD_FAILURE() << e.what() << "\n" << doc;
            // Goes on with the next tree. The rejected document is already in the failure message
            // and isn't written for xmllint.
            continue;
        }
        compareTrees(tree.get(), back.get());
        // The stream is a temporary, closed at the end of the statement, so each file is complete
        // before xmllint starts.
        std::ofstream(dir / ("doc" + std::to_string(i) + ".xml"), std::ios::binary) << doc;
    }
    // The quotes cover the directory alone; the pattern stays outside them so that the shell
    // expands it. Standard error is merged in because xmllint reports there.
    const std::string cmd = "xmllint --noout '" + dir.string() + "'/*.xml 2>&1";
    FILE *f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    int status = pclose(f);
    // A missing xmllint fails here too, as the shell then exits with 127.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out.substr(0, 4000);
    EXPECT_EQ(out, "");
    std::filesystem::remove_all(dir);
}

namespace {

// depth elements nested inside one another, one per line.
std::string nested(size_t depth) {
    std::string doc;
    // One start tag per line puts the element at depth d on line d, which is where the expected
    // error lines come from. nested(2) gives "<e>\n<e>\n</e></e>".
    for (size_t i = 0; i < depth; ++i) doc += "<e>\n";
    for (size_t i = 0; i < depth; ++i) doc += "</e>";
    return doc;
}

} // namespace

TEST(XmlParse, NestingIsBounded) {
    // The deepest document accepted parses whole and is deleted again (the sanitizer
    // build sees anything left behind).
    std::unique_ptr<xmlNode> deepest(xmlParseString(nested(xmlMaxDepth)));
    // Counts the root as level 1, the way xmlMaxDepth does.
    size_t depth = 1;
    for (const xmlNode *n = deepest.get(); !n->children().empty(); n = n->children().front()) ++depth;
    EXPECT_EQ(depth, xmlMaxDepth);
    deepest.reset();

    // The limit is inclusive, so one level more is refused at its own start tag. The much deeper
    // document below must report the same line, which shows that parsing stops there instead of
    // building the rest.
    EXPECT_EQ(parseError(nested(xmlMaxDepth + 1)),
              "XML parser error: elements too deeply nested at line " + std::to_string(xmlMaxDepth + 1));
    // Deep enough to overflow the stack when a tree of it is deleted recursively.
    EXPECT_EQ(parseError(nested(100000)),
              "XML parser error: elements too deeply nested at line " + std::to_string(xmlMaxDepth + 1));
}

TEST(XmlNode, DeepTreesAreWrittenAndDeletedWithoutRecursion) {
    // Trees built in code are not bounded by the parser. Deleting one this deep
    // overflows the stack when done recursively.
    auto build = [](size_t depth) {
        auto *root = new xmlNode("r");
        xmlNode *at = root;
        for (size_t i = 0; i < depth; ++i) {
            // Adds depth levels below the root and puts text in the last one, so the writer's
            // output can be searched for it.
            auto *c = new xmlNode("c", i == depth - 1 ? "leaf" : "");
            at->addChild(c);
            // A second child at every hundredth level makes deletion cope with siblings on the way
            // down as well as a single chain. It comes after c, so c is still written first.
            if (i % 100 == 0) at->addChild(new xmlNode("side"));
            at = c;
        }
        return root;
    };
    delete build(300000);

    // The written form grows with the square of the depth (a tab per level on every
    // line), so the writer is checked on a smaller one against the reader.
    const size_t depth = 2000;
    xmlNode *root = build(depth);
    std::ostringstream os;
    writeXmlNode(os, root);
    const std::string text = os.str();
    EXPECT_EQ(text.compare(0, 9, "\n<r>\n\t<c>"), 0);
    // The leaf sits at level 2000, so it has 2000 tabs. Its parent has no side child, as 1999
    // isn't a multiple of 100, and so closes right after it with 1999 tabs.
    EXPECT_NE(text.find("\n" + std::string(depth, '\t') + "<c>leaf</c>\n" + std::string(depth - 1, '\t') + "</c>"),
              std::string::npos);
    EXPECT_EQ(text.compare(text.size() - 6, 6, "\n</r>\n"), 0);
    delete root;
}
