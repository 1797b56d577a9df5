// The tag model: one song's tags, whatever format they came from (ID3v2, ID3v1,
// Vorbis comments, FLAC pictures), keyed by ID3v2 frame id ("TIT2", "TPE1", ...).
//
// `metadata` is a multimap from frame id to owned values. Entries are ordered by frame
// id (byte-wise); values under one id stay in the order they were put, and `get`
// gives the first. Copies are deep: every value is re-read from its string list.
//
// A value is a `metadata::metaValue<T>`: the string list it was read from plus the
// typed value T (the plain list itself, or one of the ID3V2 records). The kind of a
// frame id's values comes from `frameKindMap()` through `createMetaValue`; code that
// needs a particular kind tests the dynamic type:
//     if (auto *t = dynamic_cast<const metadata::metaValue<ID3V2::userText_t> *>(v)) ...
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/unicode.h"
#include "metadata/id3v2_values.h"

// The frame ids every part of the tag code shares.
const std::string &frameId_TIT2(); // title
const std::string &frameId_TPE1(); // artist
const std::string &frameId_TALB(); // album
const std::string &frameId_TCON(); // genre
const std::string &frameId_TYER(); // year
const std::string &frameId_COMM(); // comment

// A capital followed by three capitals or digits: the ids the tag code keeps, since
// frame ids also become XML element names.
bool frameIdIsElementName(const std::string &frameId);

class metadata {
public:
    // One value of a frame. The caller owns what clone and createFromStringList give.
    class metaValue_base {
    public:
        virtual ~metaValue_base() = default;
        // The same kind read again from this value's own strings.
        virtual metaValue_base *clone() const = 0;
        // A new value of this kind read from strings; this object is only the prototype.
        virtual metaValue_base *createFromStringList(const std::vector<uniString::utf8> &strings) const = 0;
        // The kind's own XML form: element(s) named tag.
        virtual uniString::utf8 toXML(const std::string &tag) const = 0;
        // "<tag>" + escaped toString() + "</tag>", for every kind.
        virtual uniString::utf8 toXMLElement(const std::string &tag) const;
        // The value as plain text.
        virtual uniString::utf8 toString() const = 0;
    };

    // T is the typed value: std::vector<uniString::utf8> for plain text (TIT2, TPE1
    // and every id without a kind of its own), ID3V2::genreList for TCON, or an
    // ID3V2 record. The constructor from strings throws what the kind's reader throws.
    template <class T>
    class metaValue : public metaValue_base {
    public:
        metaValue() = default; // the prototypes of frameKindMap
        explicit metaValue(const std::vector<uniString::utf8> &strings) : m_strings(strings) {
            ID3V2::fromStringList(m_strings, m_typedValue);
        }

        const T &value() const { return m_typedValue; }
        const std::vector<uniString::utf8> &strings() const { return m_strings; }

        metaValue_base *clone() const override { return new metaValue<T>(m_strings); }
        metaValue_base *createFromStringList(const std::vector<uniString::utf8> &strings) const override {
            return new metaValue<T>(strings);
        }
        uniString::utf8 toXML(const std::string &tag) const override { return ID3V2::toXML(tag, m_typedValue); }
        uniString::utf8 toString() const override { return ID3V2::toString(m_typedValue); }

    private:
        T m_typedValue{};
        std::vector<uniString::utf8> m_strings;
    };

    using values_t = std::multimap<std::string, metaValue_base *>;
    using const_iterator = values_t::const_iterator;

    metadata() = default;
    metadata(const metadata &other);
    // Builds the copy first, then swaps it in: self-assignment keeps the contents and
    // a failed clone leaves this object as it was.
    metadata &operator=(const metadata &other);
    metadata(metadata &&other) noexcept : m_values(std::move(other.m_values)) { other.m_values.clear(); }
    metadata &operator=(metadata &&other) noexcept;
    ~metadata();

    // Takes ownership; the entry goes after every entry of the same frame id. A null
    // value is not stored.
    void put(const std::string &frameId, metaValue_base *value);
    // The first value put under the id, null when there is none. Still owned here.
    metaValue_base *get(const std::string &frameId) const;
    bool contains(const std::string &frameId) const;
    // toString() of get(frameId); empty text when there is none.
    uniString::utf8 getText(const std::string &frameId) const;
    // No TIT2 entry at all (an empty TIT2 value counts as a title).
    bool titleMissing() const;
    void clear();
    // Deletes every value under the id.
    void remove(const std::string &frameId);

    bool empty() const { return m_values.empty(); }
    size_t size() const { return m_values.size(); }
    // Frame ids ascending, equal ids in the order they were put.
    const_iterator begin() const { return m_values.begin(); }
    const_iterator end() const { return m_values.end(); }
    std::pair<const_iterator, const_iterator> equalRange(const std::string &frameId) const {
        return m_values.equal_range(frameId);
    }

    void swap(metadata &other) noexcept { m_values.swap(other.m_values); }

private:
    values_t m_values;
};

// The free functions over a value that may be null (a result of get): empty text for null.
uniString::utf8 metaValueText(const metadata::metaValue_base *v);
uniString::utf8 metaValueXml(const std::string &tag, const metadata::metaValue_base *v);
uniString::utf8 metaValueXmlElement(const std::string &tag, const metadata::metaValue_base *v);

// Frame id to a prototype of its kind's values (TCON, COMM, WXXX, TXXX, POPM, USLT,
// APIC, MCDI, UFID, TRCK, TPOS, GEOB, PRIV, TDRC, TDOR). Built on first use and never
// changed, so any thread may read it.
using frameKindMap_t = std::map<std::string, std::unique_ptr<metadata::metaValue_base>>;
const frameKindMap_t &frameKindMap();

// A new value of the kind the table gives for the id (exact, case-sensitive), plain
// text when the id is not in it. Owned by the caller; throws what the kind's reader
// throws.
metadata::metaValue_base *createMetaValue(const frameKindMap_t &table, const std::string &frameId,
                                          const std::vector<uniString::utf8> &strings);
