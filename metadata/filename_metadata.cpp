/*
 * Compiles a pattern into a list of match elements and runs a text through them from its end to
 * its start, collecting what each tag element covers. setPattern fills m_states in pattern order;
 * parse loads m_data, which the elements read through a pointer, and walks the list from its last
 * element to its first, asking for a range and handing back the range finally granted. When the
 * whole text is used up, the elements write their values into m_tokens, the table the public
 * methods serve. setPattern must come first: with no elements, only an empty text matches.
 */
#include "metadata/filename_metadata.h"

#include <list>
#include <stdexcept>
#include <utility>
#include <vector>

#include "foundation/unicode.h"
#include "metadata/metadata.h"

using uniString::utf32;

namespace {

// Scan positions count from the end of the text: position 0 is its last code point.
// A range (a, b) covers scan positions a to b-1; a find that fails gives (e, e).
using range = std::pair<size_t, size_t>;

// ASCII digits only, so digits of other scripts do not count towards %Y or %#.
bool isDigit(uint32_t c) { return c >= '0' && c <= '9'; }
// ASCII white space only: a no-break space (U+00A0) at the edge of a value is kept.
bool isSpace(uint32_t c) { return c <= 127 && (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'); }

std::string utf8Of(const utf32 &s) { return uniString::toUtf8(s, false).hideAsString(); }

} // namespace

class filenameMetadata::impl {
public:
    // One element of the pattern. parse calls find to locate it, possibly several times as a probe
    // for an element to its right, then setValue with the range it really gets, and storeToken
    // once the whole text has matched.
    class parseState {
    public:
        virtual ~parseState() = default;
        // Takes the whole range offered; the caller then cuts it back to where the element to the
        // left begins.
        virtual range find(size_t begin, size_t end) { return {begin, end}; }
        virtual void setValue(size_t, size_t) {}
        virtual void storeToken(std::map<std::string, std::string> &) {}
        virtual std::string describe() const = 0;
        virtual void clearValue() {}
        virtual bool isOptional() const { return false; }
        // True when the range from find is final; other elements may be cut short by the matching
        // loop.
        virtual bool isFixedLength() const { return false; }

        // The code point at a scan position.
        uint32_t at(size_t scanPos) const { return (*m_data)[m_data->size() - 1 - scanPos]; }
        // The code points of a range, in text order.
        utf32 textOf(size_t a, size_t b) const { return m_data->substr(m_data->size() - b, b - a); }

        const utf32 *m_data = nullptr; // the impl's m_data
    };

    class parseState_fixed : public parseState {
    public:
        explicit parseState_fixed(const utf32 &t) : m_text(t) {}
        // Tries each start from s towards the front of the text, comparing m_text from its last
        // character backwards. The hit nearest the end of the text wins, and one that would cross
        // e is not tried.
        range find(size_t s, size_t e) override {
            const size_t k = m_text.size();
            for (size_t a = s; a + k <= e; ++a) {
                size_t j = 0;
                while (j < k && at(a + j) == m_text[k - 1 - j]) ++j;
                if (j == k) return {a, a + k};
            }
            return {e, e};
        }
        std::string describe() const override { return utf8Of(m_text); }
        bool isFixedLength() const override { return true; }

        utf32 m_text;
    };

    class parseState_stringSymbol : public parseState {
    public:
        explicit parseState_stringSymbol(std::string frameId) : m_frameId(std::move(frameId)) {}
        void setValue(size_t a, size_t b) override {
            // A wildcard keeps nothing. A tag element trims its range, so " Song " is kept as
            // "Song"; blanks alone leave an empty value, which storeToken passes over.
            if (m_frameId.empty()) return;
            utf32 v = textOf(a, b);
            size_t l = 0, r = v.size();
            while (l < r && isSpace(v[l])) ++l;
            while (r > l && isSpace(v[r - 1])) --r;
            m_value = v.substr(l, r - l);
        }
        void storeToken(std::map<std::string, std::string> &t) override {
            if (!m_frameId.empty() && !m_value.empty()) t[m_frameId] = utf8Of(m_value);
        }
        // Error messages show the frame id, not the pattern letter: %N appears as %TIT2.
        std::string describe() const override { return m_frameId.empty() ? "*" : "%" + m_frameId; }
        void clearValue() override { m_value.clear(); }

        std::string m_frameId; // empty for the wildcard
        utf32 m_value;
    };

    class parseState_year : public parseState {
    public:
        range find(size_t s, size_t e) override {
            size_t run = 0;
            // Counts digits in a row and stops at the fourth, so a longer run yields its last
            // four: "12004" gives 2004.
            for (size_t p = s; p < e; ++p) {
                run = isDigit(at(p)) ? run + 1 : 0;
                if (run == 4) return {p - 3, p + 1};
            }
            return {e, e};
        }
        void setValue(size_t a, size_t b) override { m_value = textOf(a, b); }
        void storeToken(std::map<std::string, std::string> &t) override {
            if (!m_value.empty()) t[frameId_TYER()] = utf8Of(m_value);
        }
        std::string describe() const override { return "%YEAR"; }
        void clearValue() override { m_value.clear(); }
        bool isFixedLength() const override { return true; }

        utf32 m_value;
    };

    class parseState_digits : public parseState {
    public:
        // Skips to the nearest digit and takes the unbroken run from there. The run has no fixed
        // length, so the matching loop may still cut it.
        range find(size_t s, size_t e) override {
            size_t p = s;
            while (p < e && !isDigit(at(p))) ++p;
            if (p == e) return {e, e};
            size_t q = p;
            while (q < e && isDigit(at(q))) ++q;
            return {p, q};
        }
        std::string describe() const override { return "%#"; }
    };

    // A group that matches as a whole or not at all. Its find is a small version of parse over the
    // members, with one freedom: the match may begin past s, which lets parse ask where the group
    // starts while the element to its right is still open-ended.
    class parseState_optional : public parseState {
    public:
        // Sets the members' values as it goes, even when called as a probe. With members " (", %Y
        // and ")", the text "Song (1999)" gives ")" at (0, 1), the year at (1, 5) and " (" at (5,
        // 7), hence (0, 7).
        range find(size_t s, size_t e) override {
            clearValue();
            if (m_members.empty()) return {e, e};
            std::vector<parseState *> m;
            for (auto &p : m_members) m.push_back(p.get());

            size_t pos = s, start = s, groupStart = s;
            size_t i = m.size(); // one past the member being matched
            bool first = true;
            while (i > 0) {
                if (pos == e) return notFound(e);
                range r = m[i - 1]->find(pos, e);
                if (r.first == e && r.second == e) return notFound(e);
                if (first) {
                    groupStart = r.first; // the last member may float
                } else if (r.first != pos) {
                    // Try the whole group again one position further.
                    clearValue();
                    // start only grows, so the retries end at the latest when it reaches e.
                    pos = ++start;
                    i = m.size();
                    first = true;
                    continue;
                }
                // An open-ended member stops where the member to its left begins. The first member
                // has no such neighbour and runs as far as its own find allows, up to e.
                if (!m[i - 1]->isFixedLength() && r.second - r.first > 1 && i > 1) {
                    const range r2 = m[i - 2]->find(pos, e);
                    if (r2.first < r.second) r.second = r2.first;
                }
                m[i - 1]->setValue(r.first, r.second);
                pos = r.second;
                --i;
                first = false;
            }
            return {groupStart, pos};
        }
        // Searches again inside the final range, as the first search may have given a member too
        // much: for "%N - [%R]" and "a - b", %R first holds all five characters, then (0, 1),
        // which is "b".
        void setValue(size_t a, size_t b) override { find(a, b); }
        void storeToken(std::map<std::string, std::string> &t) override {
            for (auto &p : m_members) p->storeToken(t);
        }
        std::string describe() const override {
            std::string d = "[";
            for (const auto &p : m_members) d += p->describe();
            return d + "]";
        }
        void clearValue() override {
            for (auto &p : m_members) p->clearValue();
        }
        bool isOptional() const override { return true; }
        // One open-ended member makes the group open-ended, so that parse cuts it too.
        bool isFixedLength() const override {
            for (const auto &p : m_members)
                if (!p->isFixedLength()) return false;
            return true;
        }

        std::list<std::unique_ptr<parseState>> m_members;

    private:
        // Clears values already given to members, so that a group matched only in part adds no
        // tokens.
        range notFound(size_t e) {
            clearValue();
            return {e, e};
        }
    };

    void setPattern(const std::string &pattern);
    void parse(const std::string &text);

    utf32 m_pattern;
    // Refilled in place by each parse; the elements hold its address.
    utf32 m_data;
    std::map<std::string, std::string> m_tokens;
    std::list<std::unique_ptr<parseState>> m_states;

private:
    // The pattern from its start through element last. As matching goes from the back, this is the
    // part not yet matched.
    std::string describeUpTo(const std::vector<parseState *> &s, size_t last) const {
        std::string d;
        for (size_t i = 0; i <= last; ++i) d += s[i]->describe();
        return d;
    }
};

// Compiles in one pass: plain characters gather in literal until another element or a bracket
// flushes them. The old elements go first, so after a throw the object holds at most part of the
// new pattern, and setPattern must succeed before the next parse.
void filenameMetadata::impl::setPattern(const std::string &pattern) {
    m_states.clear();
    uniString::utf8StringToUtf32(pattern, m_pattern, false);

    utf32 literal;
    std::unique_ptr<parseState_optional> group;
    std::list<std::unique_ptr<parseState>> *target = &m_states;
    // Appends to the top level or to the open group, whichever target points to.
    auto add = [&](std::unique_ptr<parseState> s) {
        s->m_data = &m_data;
        target->push_back(std::move(s));
    };
    auto flush = [&] {
        if (!literal.empty()) add(std::make_unique<parseState_fixed>(literal));
        literal.clear();
    };

    for (size_t i = 0; i < m_pattern.size(); ++i) {
        const uint32_t c = m_pattern[i];
        if (c == '[') {
            // Before target changes, so that text ahead of the bracket stays outside the group.
            flush();
            if (group) throw std::runtime_error("Optional sequences cannot be nested in pattern");
            group = std::make_unique<parseState_optional>();
            group->m_data = &m_data;
            target = &group->m_members;
        } else if (c == ']') {
            // While target is still the group, so that text before the bracket ends up inside it.
            flush();
            if (!group) throw std::runtime_error("Unmatched ']' in pattern");
            target = &m_states;
            // The move leaves group null, which marks that no group is open and lets another one
            // follow.
            add(std::move(group));
        } else if (c == '*') {
            flush();
            add(std::make_unique<parseState_stringSymbol>(std::string()));
        } else if (c == '%') {
            if (++i == m_pattern.size()) throw std::runtime_error("Bad pattern. Trailing %");
            const uint32_t s = m_pattern[i];
            const std::string *symbolId = s == 'N'   ? &frameId_TIT2()
                                          : s == 'R' ? &frameId_TPE1()
                                          : s == 'A' ? &frameId_TALB()
                                          : s == 'G' ? &frameId_TCON()
                                                     : nullptr;
            if (symbolId) {
                flush();
                add(std::make_unique<parseState_stringSymbol>(*symbolId));
            } else if (s == 'Y') {
                flush();
                add(std::make_unique<parseState_year>());
            } else if (s == '#') {
                flush();
                add(std::make_unique<parseState_digits>());
            } else if (s == '%') {
                // Joins the literal without a flush: "a%%b" becomes the single element "a%b".
                literal += '%';
            } else {
                // Outside the range the number is shown: "%é" reports %233.
                std::string what = s >= '0' && s <= 'z' ? std::string(1, static_cast<char>(s)) : std::to_string(s);
                throw std::runtime_error("Unknown symbol %" + what);
            }
        } else {
            literal += c;
        }
    }
    if (group) throw std::runtime_error("Unterminated optional sequence in pattern");
    flush();
}

void filenameMetadata::impl::parse(const std::string &text) {
    uniString::utf8StringToUtf32(text, m_data, false);
    const size_t n = m_data.size();
    std::vector<parseState *> s;
    for (auto &p : m_states) s.push_back(p.get());

    auto rest = [&](size_t pos) { return utf8Of(m_data.substr(0, n - pos)); };
    // Indexes are one past the state, so that 0 means none.
    size_t cur = s.size(), next = cur ? cur - 1 : 0;
    size_t pos = 0;
    while (true) {
        if (cur == 0) {
            if (pos == n) break;
            throw std::runtime_error("Data extends beyond pattern (" + rest(pos) + ")");
        }
        parseState *c = s[cur - 1];
        // An element is still waiting with no text left. A missing separator can end here: "%R -
        // %N" on "Song" gives all four characters to %N, and the message shows "%TPE1 - ".
        if (pos == n) throw std::runtime_error("Premature end of data (" + describeUpTo(s, cur - 1) + ")");
        range r = c->find(pos, n);
        if (r.first == n && r.second == n) {
            if (c->isOptional()) {
                // An absent group uses no text: pos stays, and its failed find has left its
                // members without values.
                cur = next;
                next = cur ? cur - 1 : 0;
                continue;
            }
            throw std::runtime_error("Parse error, symbol not found (" + describeUpTo(s, cur - 1) + ") (" + rest(pos) + ")");
        }
        // Granted ranges must join without a gap; only a probe may look further ahead.
        if (r.first != pos)
            throw std::runtime_error("Parse error, data skipped to find symbol (" + describeUpTo(s, cur - 1) + ") (" +
                                     rest(pos) + ")");
        if (!c->isFixedLength()) {
            while (next != 0) {
                parseState *x = s[next - 1];
                // If both are open-ended the probe is repeated from pos + 1: for "%R%N" on "abc",
                // %N gets "c" and %R gets "ab".
                range r2 = x->find(pos, n);
                // Two variable elements side by side: the right one gets at least one.
                if (r2.first == r.first && !x->isFixedLength()) r2 = x->find(pos + 1, n);
                if (r2.first < r.second) {
                    r.second = r2.first;
                    break;
                }
                // An absent group cannot end this element, so the one beyond it is asked. next
                // moves on for good, and the group is not visited later.
                if (r2.first == n && r2.second == n && x->isOptional()) {
                    next = next - 1; // the group is skipped
                    continue;
                }
                break;
            }
        }
        c->setValue(r.first, r.second);
        pos = r.second;
        cur = next;
        next = cur ? cur - 1 : 0;
    }
    // Reached only after a full match, so a throw above leaves the old table alone. Elements store
    // from left to right: when an id occurs twice, the last non-empty value stays.
    m_tokens.clear();
    for (parseState *p : s) p->storeToken(m_tokens);
}

namespace {

// The constructor fills m_impl and the class cannot be copied, so null here means a broken object.
// It is reported as std::logic_error, apart from pattern and match errors.
filenameMetadata::impl &checked(const std::unique_ptr<filenameMetadata::impl> &p, const char *op) {
    if (!p) throw std::logic_error(std::string(op) + " internal impl object is null");
    return *p;
}

} // namespace

filenameMetadata::filenameMetadata() : m_impl(std::make_unique<impl>()) {}
// Defined here, where impl is complete, as std::unique_ptr needs that to delete it.
filenameMetadata::~filenameMetadata() = default;

void filenameMetadata::setPattern(const std::string &pattern) { checked(m_impl, "setPattern").setPattern(pattern); }
void filenameMetadata::parse(const std::string &text) { checked(m_impl, "parse").parse(text); }
// The reference is good only until the id is deleted or the next successful parse clears the
// table.
std::string &filenameMetadata::operator[](const std::string &frameId) {
    return checked(m_impl, "operator[]").m_tokens[frameId];
}
// The live table, not a copy: a later parse or deleteToken shows through it.
const std::map<std::string, std::string> &filenameMetadata::getTokens() const {
    return checked(m_impl, "getTokens").m_tokens;
}
size_t filenameMetadata::countTokens() const { return checked(m_impl, "countTokens").m_tokens.size(); }
void filenameMetadata::deleteToken(const std::string &frameId) { checked(m_impl, "deleteToken").m_tokens.erase(frameId); }
