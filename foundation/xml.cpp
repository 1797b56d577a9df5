/*
 * Builds an element tree from expat's events, answers path and attribute queries on it, and writes
 * it back as text. xmlParse lends an xmlTreeBuilder to the parser for one run; its callbacks grow
 * the tree under m_root, which goes to the caller on success and is deleted on failure. Queries
 * first resolve the starting node with pathStart and then descend with walk. Deleting and writing
 * use explicit lists instead of recursion, so the depth of a tree costs heap and not call stack.
 */
#include "foundation/xml.h"

#include <expat.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "foundation/unicode.h"

namespace {

// A fixed set, independent of the locale; bytes from 0x80 up never match, so UTF-8 characters are
// not cut.
bool isXmlTrimSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string trimmed(const std::string &s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && isXmlTrimSpace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && isXmlTrimSpace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// "/a//b/" gives "a" and "b": an empty piece has slash == start and is dropped.
std::vector<std::string> pathComponents(const std::string &path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

// The node where the walk starts, with an absolute path's root component consumed;
// null when there is no result.
const xmlNode *pathStart(const xmlNode *node, const std::string &path, std::vector<std::string> &parts) {
    if (!node || path.empty()) return nullptr;
    parts = pathComponents(path);
    if (path[0] != '/') return node;
    while (node->parent()) node = node->parent();
    // From a node deep in the tree, "/cfg/a" climbs to the root, checks that it is named "cfg" and
    // leaves "a" for walk. A bare "/" leaves no parts and yields the root itself.
    if (!parts.empty()) {
        if (parts.front() != node->name()) return nullptr;
        parts.erase(parts.begin());
    }
    return node;
}

const xmlNode *walk(const xmlNode *node, const std::vector<std::string> &steps) {
    for (const std::string &raw : steps) {
        // A name that was not found, or ".." taken at the root, leaves node null; stopping here
        // makes the whole path fail instead of dereferencing it.
        if (!node) break;
        const std::string step = trimmed(raw);
        if (step.empty() || step == ".") continue;
        if (step == "..") {
            node = node->parent();
            continue;
        }
        const xmlNode *next = nullptr;
        for (const xmlNode *c : node->children())
            if (c->name() == step) {
                next = c;
                break;
            }
        node = next;
    }
    return node;
}

void writeStartTag(std::ostream &os, const xmlNode *node, size_t depth) {
    os << '\n' << std::string(depth, '\t') << '<' << node->name();
    for (const auto &a : node->attributes()) os << ' ' << a.first << "=\"" << xmlEscape(a.second, false) << '"';
    os << '>' << xmlEscape(node->text(), false);
}

void writeEndTag(std::ostream &os, const xmlNode *node, size_t depth) {
    // An element without children closes on the line where it opened, so no indentation is added
    // to its text.
    if (!node->children().empty()) os << '\n' << std::string(depth, '\t');
    os << "</" << node->name() << '>';
}

// A tree built in code may be deeper than any parsed one: written with a stack of its
// own rather than the thread's.
void writeTree(std::ostream &os, const xmlNode *root) {
    // An element whose start tag is written but whose end tag is not, with the child to visit
    // next. An element's depth is its index in the stack, so the top is at size - 1 and its
    // children at size.
    struct frame {
        const xmlNode *node;
        xmlNode::children_t::const_iterator next;
    };
    std::vector<frame> stack;
    writeStartTag(os, root, 0);
    stack.push_back({root, root->children().begin()});
    while (!stack.empty()) {
        frame &f = stack.back();
        if (f.next == f.node->children().end()) {
            writeEndTag(os, f.node, stack.size() - 1);
            stack.pop_back();
            continue;
        }
        // The iterator advances before the push below, which may reallocate the stack and leave f
        // dangling. When this frame is on top again, it goes on with the next sibling.
        const xmlNode *c = *f.next++;
        writeStartTag(os, c, stack.size());
        stack.push_back({c, c->children().begin()});
    }
}

} // namespace

// Turns expat's events into the tree.
struct xmlTreeBuilder {
    // Owned by the builder's user: xmlParse either returns it or deletes it. Null until the first
    // start tag.
    xmlNode *m_root = nullptr;
    // The innermost open element, which receives text and new children. It stays on the root after
    // the root closes.
    xmlNode *m_current = nullptr;
    size_t m_depth = 0;
    bool m_tooDeep = false;

    static void XMLCALL startElement(void *userData, const XML_Char *name, const XML_Char **atts) {
        // The handler argument is the parser and not the builder, because stopping the parse and
        // counting attributes both need it.
        XML_Parser parser = static_cast<XML_Parser>(userData);
        auto *b = static_cast<xmlTreeBuilder *>(XML_GetUserData(parser));
        // Depth 256 is accepted and 257 stops the parse before a node is made. XML_FALSE makes the
        // stop final, so XML_Parse reports an error, and m_tooDeep tells xmlParse to put its own
        // text in place of expat's.
        if (++b->m_depth > xmlMaxDepth) {
            b->m_tooDeep = true;
            XML_StopParser(parser, XML_FALSE);
            return;
        }
        auto *n = new xmlNode(name);
        if (b->m_current) {
            // The parent's setting is inherited as it stands now; an xml:space attribute on the
            // element itself overrides it below. The node is linked into the tree before its
            // attributes are stored, so that if storing them throws, xmlParse can still delete it
            // through m_root.
            n->m_keepWhitespace = b->m_current->m_keepWhitespace;
            b->m_current->addChild(n);
        } else {
            b->m_root = n;
        }
        b->m_current = n;
        // Attributes defaulted from a document type declaration come after the
        // specified ones and are left out.
        const int specified = XML_GetSpecifiedAttributeCount(parser);
        // The count covers names and values together, so two attributes give 4 and i takes the
        // values 0 and 2.
        for (int i = 0; i + 1 < specified && atts[i]; i += 2) {
            n->m_attributes.emplace_back(atts[i], atts[i + 1]);
            if (n->m_attributes.back().first == "xml:space")
                n->m_keepWhitespace = n->m_attributes.back().second == "preserve";
        }
    }

    static void XMLCALL endElement(void *userData, const XML_Char *) {
        auto *b = static_cast<xmlTreeBuilder *>(XML_GetUserData(static_cast<XML_Parser>(userData)));
        --b->m_depth;
        xmlNode *n = b->m_current;
        if (!n) return;
        // Trimming waits for the end tag because the text arrives in pieces, and space at the edge
        // of a piece may lie inside the text. Text on both sides of a child is joined: " x ", a
        // child, then " y " gives "x", two spaces, "y".
        if (!n->m_keepWhitespace) n->m_text = trimmed(n->m_text);
        if (n->m_parent) b->m_current = n->m_parent;
    }

    static void XMLCALL characterData(void *userData, const XML_Char *s, int len) {
        auto *b = static_cast<xmlTreeBuilder *>(XML_GetUserData(static_cast<XML_Parser>(userData)));
        // Expat may deliver one run of text in several calls, for example around line ends and
        // entities, so each piece is appended.
        if (b->m_current && len > 0) b->m_current->m_text.append(s, static_cast<size_t>(len));
    }

    static void XMLCALL startCdata(void *userData) {
        auto *b = static_cast<xmlTreeBuilder *>(XML_GetUserData(static_cast<XML_Parser>(userData)));
        // The flag covers the element's whole text, not just the CDATA part, and children opened
        // later in this element inherit it.
        if (b->m_current) b->m_current->m_keepWhitespace = true;
    }
};

xmlNode::xmlNode(const std::string &name, const std::string &text) : m_name(name), m_text(text) {}

xmlNode::~xmlNode() {
    // Children are deleted without recursion: each one's own children are moved into
    // this list first, so a deep tree cannot exhaust the stack.
    while (!m_children.empty()) {
        xmlNode *c = m_children.front();
        m_children.pop_front();
        // Splicing relinks the list entries without allocating and leaves c without children, so
        // the destructor run by the delete below finds an empty list and returns at once.
        m_children.splice(m_children.begin(), c->m_children);
        delete c;
    }
}

xmlNode::attributes_t::const_iterator xmlNode::findAttribute(const std::string &name) const {
    return std::find_if(m_attributes.begin(), m_attributes.end(),
                        [&name](const attribute_t &a) { return a.first == name; });
}

xmlNode::attributes_t::iterator xmlNode::findAttribute(const std::string &name) {
    return std::find_if(m_attributes.begin(), m_attributes.end(),
                        [&name](const attribute_t &a) { return a.first == name; });
}

void xmlNode::getAttribute(const std::string &name, std::string &value) const {
    auto it = findAttribute(name);
    if (it == m_attributes.end())
        throw std::runtime_error("attribute " + name + " in node " + m_name + " not found.");
    // Reached only when the attribute exists; on a throw the caller's value is unchanged.
    value = it->second;
}

std::string xmlNode::getAttribute(const std::string &name) const {
    std::string v;
    getAttribute(name, v);
    return v;
}

void xmlNode::getAttributeDouble(const std::string &name, double &value) const {
    value = atof(getAttribute(name).c_str());
}

void xmlNode::getAttributeInt(const std::string &name, int &value) const {
    // atoi's result is undefined for values out of range; strtol's is clamped.
    long v = strtol(getAttribute(name).c_str(), nullptr, 10);
    // Where long has 64 bits, "3000000000" fits it and is brought down to 2147483647 here; the
    // cast alone would change the value.
    if (v > std::numeric_limits<int>::max()) v = std::numeric_limits<int>::max();
    if (v < std::numeric_limits<int>::min()) v = std::numeric_limits<int>::min();
    value = static_cast<int>(v);
}

std::string xmlNode::getAttributeOr(const std::string &name, const std::string &defaultValue) const {
    auto it = findAttribute(name);
    // An attribute that is present but empty gives the empty text, not the default.
    return it == m_attributes.end() ? defaultValue : it->second;
}

// This node takes over ownership. A child that already has a parent must be detached there first,
// or both lists would delete it.
void xmlNode::addChild(xmlNode *child) {
    child->m_parent = this;
    m_children.push_back(child);
}

void xmlNode::insertChild(children_t::const_iterator position, xmlNode *child) {
    child->m_parent = this;
    // The child goes in front of position, so end() appends it.
    m_children.insert(position, child);
}

xmlNode::children_t::const_iterator xmlNode::detachChild(children_t::const_iterator position) {
    (*position)->m_parent = nullptr;
    // Ownership passes to the caller. With its parent cleared, the detached node is the root of
    // its own tree, and absolute paths from it start there.
    return m_children.erase(position);
}

bool xmlNode::deleteChild(xmlNode *child) {
    auto it = std::find(m_children.begin(), m_children.end(), child);
    if (it == m_children.end()) return false;
    deleteChild(it);
    return true;
}

void xmlNode::deleteChild(children_t::const_iterator position) {
    // The pointer is fetched first because erase invalidates position.
    xmlNode *c = *position;
    m_children.erase(position);
    delete c;
}

xmlNode *xmlParse(const void *data, size_t length) {
    // XML_Parse takes the length as an int, so a larger size must be refused before the cast
    // below.
    if (length > static_cast<size_t>(std::numeric_limits<int>::max()))
        throw std::runtime_error("XML parser error: document too large at line 1");
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser) throw std::runtime_error("XML parser error: out of memory at line 1");
    xmlTreeBuilder builder;
    // Callbacks now get the parser as their argument, and the user data set next is what
    // XML_GetUserData hands them.
    XML_UseParserAsHandlerArg(parser);
    XML_SetUserData(parser, &builder);
    XML_SetElementHandler(parser, &xmlTreeBuilder::startElement, &xmlTreeBuilder::endElement);
    XML_SetCharacterDataHandler(parser, &xmlTreeBuilder::characterData);
    XML_SetStartCdataSectionHandler(parser, &xmlTreeBuilder::startCdata);

    XML_Status st;
    try {
        // The final 1 says that no more data follows, so a document that breaks off inside an
        // element is an error and not a wait for the rest.
        st = XML_Parse(parser, static_cast<const char *>(data), static_cast<int>(length), 1);
    } catch (...) {
        // Out of memory while building the tree.
        delete builder.m_root;
        XML_ParserFree(parser);
        throw;
    }
    if (st != XML_STATUS_OK) {
        delete builder.m_root;
        const XML_LChar *err = builder.m_tooDeep ? "elements too deeply nested" : XML_ErrorString(XML_GetErrorCode(parser));
        // The message is put together before the parser is freed, since the error code and the
        // line number are read from it.
        const std::string text = std::string("XML parser error: ") + (err ? err : "unknown error") + " at line " +
                                 std::to_string(XML_GetCurrentLineNumber(parser));
        XML_ParserFree(parser);
        throw std::runtime_error(text);
    }
    XML_ParserFree(parser);
    // Not null here: expat treats a document without any element as an error.
    return builder.m_root;
}

xmlNode *xmlParseString(const std::string &document) { return xmlParse(document.data(), document.size()); }

const xmlNode *findNode(const xmlNode *node, const std::string &path) {
    std::vector<std::string> parts;
    node = pathStart(node, path, parts);
    return node ? walk(node, parts) : nullptr;
}

xmlNode *findNode(xmlNode *node, const std::string &path) {
    // Casting const away is sound because the caller passed a modifiable node, and the tree links
    // its nodes by non-const pointers.
    return const_cast<xmlNode *>(findNode(static_cast<const xmlNode *>(node), path));
}

std::vector<xmlNode *> findNodes(xmlNode *node, const std::string &path) {
    std::vector<xmlNode *> found;
    std::vector<std::string> parts;
    const xmlNode *start = pathStart(node, path, parts);
    // "/" and a path naming just the root leave no component to look for, so the result is empty.
    if (!start || parts.empty()) return found;
    const std::string wanted = parts.back();
    // For "list/item" the walk goes to "list" and the loop collects its "item" children. For
    // "item" alone no steps remain and the children of the start node are searched.
    parts.pop_back();
    const xmlNode *at = walk(start, parts);
    if (!at || wanted.empty()) return found;
    for (xmlNode *c : at->children())
        if (c->name() == wanted) found.push_back(c);
    return found;
}

std::ostream &writeXmlNode(std::ostream &os, const xmlNode *node) {
    // A null node writes nothing, not even the closing newline.
    if (!node) return os;
    writeTree(os, node);
    os << '\n';
    return os;
}

std::string xmlEscape(const std::string &text, bool /*keepRawBytes*/) {
    return uniString::escapeXML(uniString::utf8(text)).hideAsString();
}
