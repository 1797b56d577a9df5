/*
 * Holds a song's tags as a multimap of owning raw pointers and builds the values that go into it.
 * createMetaValue picks a prototype from the frame kind table and lets it read the strings; put
 * takes the result over, and clear, remove and the destructor delete it. Copying clones every
 * value into a temporary that is then swapped in. The free text and XML helpers accept the null
 * that get returns for an absent frame.
 */
#include "metadata/metadata.h"

#include <stdexcept>

// Function-local statics are built on first call, so a static initialiser elsewhere can use these
// ids whatever the order of initialisation.
const std::string &frameId_TIT2() {
    static const std::string s("TIT2");
    return s;
}
const std::string &frameId_TPE1() {
    static const std::string s("TPE1");
    return s;
}
const std::string &frameId_TALB() {
    static const std::string s("TALB");
    return s;
}
const std::string &frameId_TCON() {
    static const std::string s("TCON");
    return s;
}
const std::string &frameId_TYER() {
    static const std::string s("TYER");
    return s;
}
const std::string &frameId_COMM() {
    static const std::string s("COMM");
    return s;
}

bool frameIdIsElementName(const std::string &id) {
    auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // The length test runs first, so an empty id never reaches id[0]. Plain ASCII ranges keep the
    // answer independent of the locale: "TIT2" passes, "tit2" and "2TIT" fail.
    if (id.size() != 4 || !upper(id[0])) return false;
    for (size_t i = 1; i < 4; ++i)
        if (!upper(id[i]) && !digit(id[i])) return false;
    return true;
}

// Only the text is escaped; tag goes in as given and must already be a valid element name.
uniString::utf8 metadata::metaValue_base::toXMLElement(const std::string &tag) const {
    uniString::utf8 r("<");
    r += uniString::utf8(tag);
    r += '>';
    r += uniString::escapeXML(toString());
    r += uniString::utf8("</");
    r += uniString::utf8(tag);
    r += '>';
    return r;
}

metadata::metadata(const metadata &other) {
    // Every value cloned so far is released if a later clone throws.
    metadata copy;
    for (const auto &e : other.m_values)
        if (e.second) copy.put(e.first, e.second->clone());
    swap(copy);
}

metadata &metadata::operator=(const metadata &other) {
    if (this != &other) {
        metadata copy(other);
        swap(copy);
    }
    return *this;
}

metadata &metadata::operator=(metadata &&other) noexcept {
    if (this != &other) {
        // Clearing first means the swap leaves other empty instead of holding this object's old
        // values.
        clear();
        m_values.swap(other.m_values);
    }
    return *this;
}

metadata::~metadata() { clear(); }

void metadata::put(const std::string &frameId, metaValue_base *value) {
    if (!value) return;
    // Deletes the value if emplace throws. The release must follow a successful emplace, since
    // otherwise both owned and the map would delete it.
    std::unique_ptr<metaValue_base> owned(value);
    // A multimap inserts at the upper end of the range of equal keys.
    m_values.emplace(frameId, owned.get());
    owned.release();
}

metadata::metaValue_base *metadata::get(const std::string &frameId) const {
    // With equal keys find may give any of them; lower_bound gives the first one put.
    auto it = m_values.lower_bound(frameId);
    if (it == m_values.end() || it->first != frameId) return nullptr;
    return it->second;
}

bool metadata::contains(const std::string &frameId) const { return m_values.find(frameId) != m_values.end(); }

uniString::utf8 metadata::getText(const std::string &frameId) const { return metaValueText(get(frameId)); }

bool metadata::titleMissing() const { return !contains(frameId_TIT2()); }

void metadata::clear() {
    for (auto &e : m_values) delete e.second;
    m_values.clear();
}

void metadata::remove(const std::string &frameId) {
    auto range = m_values.equal_range(frameId);
    // The map does not own what its pointers lead to, so the values go before erase drops the
    // entries.
    for (auto it = range.first; it != range.second; ++it) delete it->second;
    m_values.erase(range.first, range.second);
}

uniString::utf8 metaValueText(const metadata::metaValue_base *v) { return v ? v->toString() : uniString::utf8(); }

uniString::utf8 metaValueXml(const std::string &tag, const metadata::metaValue_base *v) {
    return v ? v->toXML(tag) : uniString::utf8();
}

uniString::utf8 metaValueXmlElement(const std::string &tag, const metadata::metaValue_base *v) {
    return v ? v->toXMLElement(tag) : uniString::utf8();
}

namespace {

template <class T>
void addKind(frameKindMap_t &m, const char *id) {
    m.emplace(id, std::make_unique<metadata::metaValue<T>>());
}

frameKindMap_t buildFrameKindMap() {
    frameKindMap_t m;
    addKind<ID3V2::genreList>(m, "TCON");
    addKind<ID3V2::comment_t>(m, "COMM");
    addKind<ID3V2::userUrl_t>(m, "WXXX");
    addKind<ID3V2::userText_t>(m, "TXXX");
    addKind<ID3V2::popularimeter_t>(m, "POPM");
    addKind<ID3V2::unsyncLyrics_t>(m, "USLT");
    addKind<ID3V2::picture_t>(m, "APIC");
    addKind<ID3V2::mcdi_t>(m, "MCDI");
    addKind<ID3V2::ufid_t>(m, "UFID");
    addKind<ID3V2::part_t>(m, "TRCK");
    addKind<ID3V2::part_t>(m, "TPOS");
    addKind<ID3V2::geob_t>(m, "GEOB");
    addKind<ID3V2::priv_t>(m, "PRIV");
    addKind<ID3V2::timestamp_t>(m, "TDRC");
    addKind<ID3V2::timestamp_t>(m, "TDOR");
    return m;
}

} // namespace

const frameKindMap_t &frameKindMap() {
    static const frameKindMap_t m = buildFrameKindMap();
    return m;
}

metadata::metaValue_base *createMetaValue(const frameKindMap_t &table, const std::string &frameId,
                                          const std::vector<uniString::utf8> &strings) {
    auto it = table.find(frameId);
    // The prototype's own type decides the result: "TRCK" yields a part_t value, while "TIT2",
    // absent from frameKindMap, falls through to the plain list.
    if (it != table.end() && it->second) return it->second->createFromStringList(strings);
    return new metadata::metaValue<ID3V2::stringList>(strings);
}
