// Small XML documents read whole into a tree of elements (over expat), path and
// attribute queries on the tree, and writing a tree back as well-formed XML.
#pragma once

#include <cstddef>
#include <list>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

// One element. Text is UTF-8 as the parser delivered it; only elements become nodes.
// A node owns its children: deleting it deletes its whole subtree. A node being
// deleted is not taken out of its parent's list, so a non-root node is removed through
// its parent (deleteChild) or detached first.
class xmlNode {
public:
    using attribute_t = std::pair<std::string, std::string>;
    using attributes_t = std::vector<attribute_t>;
    using children_t = std::list<xmlNode *>;

    explicit xmlNode(const std::string &name, const std::string &text = std::string());
    ~xmlNode();
    xmlNode(const xmlNode &) = delete;
    xmlNode &operator=(const xmlNode &) = delete;

    const std::string &name() const { return m_name; }
    const attributes_t &attributes() const { return m_attributes; }
    attributes_t &attributes() { return m_attributes; }
    const std::string &text() const { return m_text; }
    xmlNode *parent() const { return m_parent; }
    const children_t &children() const { return m_children; }
    // True when the text keeps its whitespace (xml:space="preserve" or a CDATA section).
    bool keepWhitespace() const { return m_keepWhitespace; }

    // Throw "attribute NAME in node NODE not found." when the attribute is missing.
    std::string getAttribute(const std::string &name) const;
    void getAttribute(const std::string &name, std::string &value) const;
    // atof/atoi of the value: text that is no number gives 0 or its numeric prefix.
    void getAttributeDouble(const std::string &name, double &value) const;
    void getAttributeInt(const std::string &name, int &value) const;
    std::string getAttributeOr(const std::string &name, const std::string &defaultValue) const;
    attributes_t::const_iterator findAttribute(const std::string &name) const;
    attributes_t::iterator findAttribute(const std::string &name);

    void addChild(xmlNode *child);
    // Positions are those of children().
    void insertChild(children_t::const_iterator position, xmlNode *child);
    // Takes the child out of the list without deleting it; the next position.
    children_t::const_iterator detachChild(children_t::const_iterator position);
    // Removes and deletes; false when child is not a child of this node.
    bool deleteChild(xmlNode *child);
    void deleteChild(children_t::const_iterator position);

private:
    friend struct xmlTreeBuilder;

    std::string m_name;
    attributes_t m_attributes;
    std::string m_text;
    xmlNode *m_parent = nullptr;
    children_t m_children;
    bool m_keepWhitespace = false;
};

// Deepest nesting of elements that xmlParse accepts.
constexpr size_t xmlMaxDepth = 256;

// Parses one complete document; the caller owns (deletes) the root. Malformed input
// throws "XML parser error: TEXT at line N" and leaves nothing allocated; elements
// nested deeper than xmlMaxDepth give "XML parser error: elements too deeply nested at
// line N".
xmlNode *xmlParse(const void *data, size_t length);
xmlNode *xmlParseString(const std::string &document);

// Paths split at '/', empty components skipped. A leading '/' makes the path absolute:
// its first component must name the root. "." stays, ".." climbs, any other component
// moves to the first child of that name.
xmlNode *findNode(xmlNode *node, const std::string &path);
const xmlNode *findNode(const xmlNode *node, const std::string &path);
// Every child, in document order, of the node that the path without its last
// component reaches whose name is that last component.
std::vector<xmlNode *> findNodes(xmlNode *node, const std::string &path);

// Writes the tree indented with tabs (the output starts with a newline and has no XML
// declaration). Attribute values and text are escaped as by xmlEscape.
std::ostream &writeXmlNode(std::ostream &os, const xmlNode *node);

// Text made safe for element content and attribute values: the five markup characters
// become entities, valid UTF-8 is kept, and bytes that are not UTF-8 text as well as
// control characters other than TAB, LF and CR become U+FFFD, so that the document
// stays well-formed. keepRawBytes is accepted for the callers' sake; both settings
// give the same well-formed text.
std::string xmlEscape(const std::string &text, bool keepRawBytes);
