/*
 * Turns lists of decoded frame strings into typed values and writes those out as plain text or
 * XML. For each value type, fromStringList fills the fields, toString gives a short plain text and
 * toXML builds elements under the tag name passed in; the type of the value picks the overload.
 * Fixed layouts are filled by position, so the field order here must match the order in which the
 * list was made. Part numbers, timestamps and genres are parsed from the text itself. A badly
 * formed timestamp or genre throws, possibly with some fields already set.
 */
#include "metadata/id3v2_values.h"

#include <stdexcept>

#include "foundation/utilities.h"

namespace ID3V2 {

using uniString::utf8;

// Built on the first call, so it is ready even for code that runs during static initialisation,
// and callers may keep the reference.
const utf8 &xmlOpen() {
    static const utf8 s("<");
    return s;
}
const utf8 &xmlClose() {
    static const utf8 s(">");
    return s;
}
const utf8 &xmlEndOpen() {
    static const utf8 s("</");
    return s;
}
const utf8 &xmlEmpty() {
    static const utf8 s;
    return s;
}

namespace {

// The pieces of one element: start tag with the attributes whose field is not empty,
// escaped content, end tag.
class element {
public:
    // The start tag is left open so that attr can add to it; content or markup then closes it.
    // Attributes must therefore come first, and one object makes one element: a second closing
    // call would append after the end tag.
    explicit element(const std::string &tag) : m_tag(tag) {
        m_text = xmlOpen();
        m_text += utf8(tag);
    }
    // The name is written as it is and must be a valid attribute name; only the value is escaped.
    // An unset field and an empty one look the same in the output.
    element &attr(const char *name, const utf8 &value) {
        if (!value.empty()) {
            m_text += ' ';
            m_text += utf8(name);
            m_text += utf8("=\"");
            m_text += uniString::escapeXML(value);
            m_text += '"';
        }
        return *this;
    }
    utf8 content(const utf8 &text) {
        m_text += xmlClose();
        m_text += uniString::escapeXML(text);
        return closed();
    }
    // Content already written as XML.
    utf8 markup(const utf8 &xml) {
        m_text += xmlClose();
        // Goes in without escaping, so the caller must pass finished XML, as the results of
        // simpleElement are. Escaping it again would turn the inner elements into text.
        m_text += xml;
        return closed();
    }

private:
    utf8 closed() {
        m_text += xmlEndOpen();
        m_text += utf8(m_tag);
        m_text += xmlClose();
        return m_text;
    }
    std::string m_tag;
    utf8 m_text;
};

utf8 simpleElement(const std::string &tag, const utf8 &text) { return element(tag).content(text); }

// Sets the fields by position, as far as the list reaches.
void byPosition(const stringList &l, std::initializer_list<utf8 *> fields) {
    // A short list leaves the remaining fields as they were, and surplus strings are ignored.
    // Short lists are normal, since decodeId3Text drops empty texts at the end.
    size_t i = 0;
    for (utf8 *f : fields) {
        if (i >= l.size()) break;
        *f = l[i++];
    }
}

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

bool isAsciiSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

void fromStringList(const stringList &l, userText_t &v) { byPosition(l, {&v.description, &v.text}); }
void fromStringList(const stringList &l, userUrl_t &v) { byPosition(l, {&v.description, &v.url}); }
// Fills all three fields or none. By position alone, a list with a single text would put that text
// into the language.
void fromStringList(const stringList &l, comment_t &v) {
    if (l.size() >= 3) byPosition(l, {&v.language, &v.description, &v.text});
}
void fromStringList(const stringList &l, unsyncLyrics_t &v) {
    if (l.size() >= 3) byPosition(l, {&v.language, &v.description, &v.text});
}
// Follows the APIC layout "e u c s b": the encoding byte yields no string, so the MIME type is
// first and the picture type second.
void fromStringList(const stringList &l, picture_t &v) {
    byPosition(l, {&v.mime, &v.type, &v.description, &v.data});
}
// The file name comes before the description here, unlike the attribute order in toXML. All the
// fields are texts, so a swap would go unnoticed by the compiler.
void fromStringList(const stringList &l, geob_t &v) {
    byPosition(l, {&v.mime, &v.filename, &v.description, &v.data});
}
void fromStringList(const stringList &l, popularimeter_t &v) { byPosition(l, {&v.email, &v.rating, &v.counter}); }
void fromStringList(const stringList &l, ufid_t &v) { byPosition(l, {&v.owner, &v.identifier}); }
void fromStringList(const stringList &l, priv_t &v) { byPosition(l, {&v.owner, &v.data}); }
void fromStringList(const stringList &l, mcdi_t &v) { byPosition(l, {&v.data}); }

// "3/12" gives number 3 and total 12; "3" alone leaves the total untouched. Pieces after the
// second are ignored.
void fromStringList(const stringList &l, part_t &v) {
    if (l.empty()) return;
    std::vector<std::string> pieces;
    tokenizeByChar(pieces, l[0].hideAsString(), '/');
    if (!pieces.empty()) v.number = utf8(pieces[0]);
    if (pieces.size() >= 2) v.total = utf8(pieces[1]);
}

void fromStringList(const stringList &l, stringList &v) { v = l; }

void fromStringList(const stringList &l, timestamp_t &v) {
    if (l.empty()) return;
    // One row per field, in text order; the row index is the parser's state. noDigits is null for
    // the year, whose digit count has its own check, and for the second, which no separator may
    // end.
    struct stage {
        utf8 timestamp_t::*field;
        size_t maxDigits;
        unsigned char separator; // what ends this field and starts the next
        const char *tooMany;
        const char *unexpected;
        const char *noDigits;
    };
    static const stage stages[] = {
        {&timestamp_t::year, 4, '-', "Year has too many digits", "Unexpected character while processing year", nullptr},
        {&timestamp_t::month, 2, '-', "Month has too many digits", "Unexpected character while processing month",
         "No digits for month"},
        {&timestamp_t::day, 2, 'T', "Day has too many digits", "Unexpected character while processing day",
         "No digits for day"},
        {&timestamp_t::hour, 2, ':', "Hour has too many digits", "Unexpected character while processing hour",
         "No digits for hour"},
        {&timestamp_t::minute, 2, ':', "Minute has too many digits", "Unexpected character while processing minute",
         "No digits for minute"},
        {&timestamp_t::second, 2, 0, "Second has too many digits", "Unexpected character while processing second",
         nullptr},
    };

    // Digits gather in acc until a separator stores them and moves to the next row. In "1999-12"
    // the "-" stores the year, and the 12 still in acc at the end becomes the month. Only the
    // first string of the list is read.
    size_t state = 0;
    utf8 acc;
    for (unsigned char c : l[0]) {
        const stage &s = stages[state];
        if (isDigit(c)) {
            if (acc.size() >= s.maxDigits) throw std::runtime_error(s.tooMany);
            acc += c;
            continue;
        }
        // The last row must be caught by its index: its separator is 0, so a zero character would
        // match it and move state past the end of the table.
        if (state == 5 || c != s.separator) throw std::runtime_error(s.unexpected);
        if (state == 0) {
            if (acc.size() != 4) throw std::runtime_error("Year has the wrong digit count");
        } else if (acc.empty()) {
            throw std::runtime_error(s.noDigits);
        }
        v.*(s.field) = acc;
        acc.clear();
        ++state;
    }
    // The text may stop after a separator: "1999-" sets just the year. An empty text sets nothing.
    if (acc.empty()) return;
    if (state == 0 && acc.size() != 4) throw std::runtime_error("Wrong digit count for year");
    v.*(stages[state].field) = acc;
}

// Splits genre text into entries of a reference and a text. "(4)Eurodisco" is one entry with both,
// "(51)(39)" is two with references only, and "((Foo)" is the plain text "(Foo)". A single "("
// inside a text starts a new reference.
void fromStringList(const stringList &l, genreList &v) {
    v.clear();
    genreEntry pending;
    // Skips an entry with nothing in it, so it can be called at any boundary, including before the
    // first reference.
    auto add = [&] {
        if (!pending.reference.empty() || !pending.text.empty()) v.push_back(pending);
        pending = genreEntry();
    };
    int state = 0; // 0 between entries, 1 after "(", 2 in a reference, 3 in text
    for (const utf8 &s : l) {
        for (unsigned char c : s) {
            switch (state) {
            case 0:
                if (isAsciiSpace(c)) break;
                if (c == '(') {
                    state = 1;
                } else {
                    pending.text += c;
                    state = 3;
                }
                break;
            case 1:
                if (c == '(') { // "((" is a literal "("
                    pending.text += c;
                    state = 3;
                } else if (c == ')') {
                    add();
                    state = 0;
                } else {
                    // A new reference ends the entry before it, so in "(51)(39)" the character 3
                    // is what stores 51. This waits until after the "(" because a second "(" would
                    // continue the text instead.
                    add();
                    pending.reference += c;
                    state = 2;
                }
                break;
            case 2:
                // The entry stays open after ")", so that text following it joins the reference.
                if (c == ')')
                    state = 3;
                else
                    pending.reference += c;
                break;
            default:
                if (c == '(')
                    state = 1;
                else
                    pending.text += c;
                break;
            }
        }
        // A parenthesis may not run on into the next string: "(17" throws, and entries added
        // before it stay in v.
        if (state == 1 || state == 2)
            throw std::runtime_error("fromStringList badly formed TCON data " + s.hideAsString());
        if (state == 3) add();
    }
}

utf8 toString(const userText_t &v) { return v.text; }
utf8 toString(const userUrl_t &v) { return v.url; }
utf8 toString(const comment_t &v) { return v.text; }
utf8 toString(const unsyncLyrics_t &v) { return v.text; }
utf8 toString(const picture_t &v) { return v.data; }
utf8 toString(const geob_t &v) { return v.data; }
// The rating stands for the whole value here; the address and the counter appear only in the XML.
utf8 toString(const popularimeter_t &v) { return v.rating; }
utf8 toString(const ufid_t &v) { return v.identifier; }
utf8 toString(const priv_t &v) { return v.data; }
utf8 toString(const mcdi_t &v) { return v.data; }
utf8 toString(const part_t &v) { return v.number; }

// Puts the fields back into the form the parser reads, such as 1999-12-25T18:30. It stops at the
// first empty field, so a day without a month is left out and cannot be taken for one.
utf8 toString(const timestamp_t &v) {
    const std::pair<const char *, const utf8 *> pieces[] = {{"", &v.year},  {"-", &v.month},  {"-", &v.day},
                                                            {"T", &v.hour}, {":", &v.minute}, {":", &v.second}};
    utf8 r;
    for (const auto &p : pieces) {
        if (p.second->empty()) break;
        r += utf8(p.first);
        r += *p.second;
    }
    return r;
}

// Gives the first reference found, not the first entry: an entry with text alone is passed over.
utf8 toString(const genreList &v) {
    for (const genreEntry &e : v)
        if (!e.reference.empty()) return e.reference;
    return utf8();
}

utf8 toString(const stringList &v) { return v.empty() ? utf8() : v.front(); }

// Dropped only when both fields are empty; a description without a text still gives an element
// with empty content.
utf8 toXML(const std::string &tag, const userText_t &v) {
    if (v.description.empty() && v.text.empty()) return xmlEmpty();
    return element(tag).attr("id", v.description).content(v.text);
}

utf8 toXML(const std::string &tag, const userUrl_t &v) {
    if (v.description.empty() && v.url.empty()) return xmlEmpty();
    return element(tag).attr("id", v.description).content(v.url);
}

// Writes an element even when all fields are empty, unlike the user text and user URL.
utf8 toXML(const std::string &tag, const comment_t &v) {
    return element(tag).attr("language", v.language).attr("id", v.description).content(v.text);
}

utf8 toXML(const std::string &tag, const unsyncLyrics_t &v) {
    return element(tag).attr("language", v.language).attr("id", v.description).content(v.text);
}

utf8 toXML(const std::string &tag, const picture_t &v) {
    return element(tag).attr("mime", v.mime).attr("id", v.description).attr("type", v.type).content(v.data);
}

utf8 toXML(const std::string &tag, const geob_t &v) {
    return element(tag).attr("mime", v.mime).attr("id", v.description).attr("filename", v.filename).content(v.data);
}

utf8 toXML(const std::string &tag, const priv_t &v) { return element(tag).attr("id", v.owner).content(v.data); }
utf8 toXML(const std::string &tag, const ufid_t &v) { return element(tag).attr("id", v.owner).content(v.identifier); }
utf8 toXML(const std::string &tag, const mcdi_t &v) { return element(tag).content(v.data); }
utf8 toXML(const std::string &tag, const part_t &v) { return element(tag).attr("total", v.total).content(v.number); }

// Once one field is set, all three child elements are written, the empty ones included. The
// children are built and escaped first, which is why markup is used for the outer element.
utf8 toXML(const std::string &tag, const popularimeter_t &v) {
    if (v.email.empty() && v.rating.empty() && v.counter.empty()) return xmlEmpty();
    utf8 inner = simpleElement("email", v.email);
    inner += simpleElement("rating", v.rating);
    inner += simpleElement("counter", v.counter);
    return element(tag).markup(inner);
}

// Nothing is written without a year. After that each field is tested by itself, so unlike toString
// a gap does not hide the fields behind it.
utf8 toXML(const std::string &tag, const timestamp_t &v) {
    if (v.year.empty()) return xmlEmpty();
    const std::pair<const char *, const utf8 *> fields[] = {{"year", &v.year}, {"month", &v.month},
                                                            {"day", &v.day},   {"hour", &v.hour},
                                                            {"minute", &v.minute}, {"second", &v.second}};
    utf8 inner;
    for (const auto &f : fields)
        if (!f.second->empty()) inner += simpleElement(f.first, *f.second);
    return element(tag).markup(inner);
}

// Gives one element per entry, side by side with no element around them: the entry from
// "(4)Eurodisco" has the attribute v1 with 4 and the content Eurodisco.
utf8 toXML(const std::string &tag, const genreList &v) {
    utf8 r;
    for (const genreEntry &e : v) r += element(tag).attr("v1", e.reference).content(e.text);
    return r;
}

// An empty string in the list still gives an element, so the number of elements equals the number
// of strings.
utf8 toXML(const std::string &tag, const stringList &v) {
    utf8 r;
    for (const utf8 &s : v) r += simpleElement(tag, s);
    return r;
}

} // namespace ID3V2
