// readId3Tags over arbitrary bytes: it never crashes or leaks; every text it stores is
// UTF-8; every value's XML form sits in a document that parses; a copy of the tags
// has the same text forms.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/unicode.h"
#include "foundation/xml.h"
#include "fuzz/fuzz_support.h"
#include "metadata/id3_reader.h"

namespace {

using uniString::utf8;

// Tries each of Kinds in order with dynamic_cast and keeps the first match; once r is set, the
// later casts are skipped. The result points into v, so it lasts no longer than v, and it is null
// when v is none of Kinds.
template <class... Kinds>
const std::vector<utf8> *stringsOf(const metadata::metaValue_base *v) {
    const std::vector<utf8> *r = nullptr;
    ((r = r ? r : [&]() -> const std::vector<utf8> * {
         auto *k = dynamic_cast<const metadata::metaValue<Kinds> *>(v);
         return k ? &k->strings() : nullptr;
     }()),
     ...);
    return r;
}

bool isUtf8(const utf8 &s) {
    try {
        uniString::checkUtf8(s, false);
        return true;
    } catch (const uniString::badUnicodeData &) {
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // fmemopen takes a non-const pointer, hence this copy, which must outlive f.
    std::string input(reinterpret_cast<const char *>(data), size);
    FILE *f = size ? fmemopen(input.data(), input.size(), "rb") : fopen("/dev/null", "rb");
    FUZZ_CHECK(f != nullptr);
    metadata tags;
    unsigned tagSize = 0, tagOffset = 0;
    const bool ok = readId3Tags("fuzz", f, tagSize, tagOffset, tags);
    fclose(f);
    if (!ok) {
        FUZZ_CHECK(tags.empty());
        return 0;
    }
    // The sum is taken in 64 bits so that two large unsigned values cannot wrap. With 100 bytes of
    // input and an offset of 60, a size of 40 passes and 41 fails; at offset 0 any size passes.
    FUZZ_CHECK(uint64_t(tagOffset) + tagSize <= size || tagOffset == 0);

    for (const auto &e : tags) {
        // A kind of value that the reader stores but this list lacks comes back as null and fails
        // the next check.
        const std::vector<utf8> *strings =
            stringsOf<ID3V2::stringList, ID3V2::genreList, ID3V2::comment_t, ID3V2::userUrl_t, ID3V2::userText_t,
                      ID3V2::popularimeter_t, ID3V2::unsyncLyrics_t, ID3V2::picture_t, ID3V2::mcdi_t, ID3V2::ufid_t,
                      ID3V2::part_t, ID3V2::geob_t, ID3V2::priv_t, ID3V2::timestamp_t>(e.second);
        FUZZ_CHECK(strings != nullptr);
        for (const utf8 &s : *strings) FUZZ_CHECK(isUtf8(s));
        FUZZ_CHECK(isUtf8(e.second->toString()));
        // One root element around both forms, since an XML document may have only one.
        const std::string doc =
            "<r>" + e.second->toXML(e.first).hideAsString() + e.second->toXMLElement(e.first).hideAsString() + "</r>";
        try {
            std::unique_ptr<xmlNode> root(xmlParseString(doc));
        } catch (const std::runtime_error &ex) {
            std::fprintf(stderr, "%s\n%s\n", ex.what(), doc.c_str());
            FUZZ_CHECK(!"a value's XML form does not parse");
        }
    }

    const metadata copy(tags);
    // Equal sizes are needed before the loop, which tests only a against its end while b moves in
    // step.
    FUZZ_CHECK(copy.size() == tags.size());
    for (auto a = tags.begin(), b = copy.begin(); a != tags.end(); ++a, ++b) {
        FUZZ_CHECK(a->first == b->first);
        FUZZ_CHECK(a->second->toString() == b->second->toString());
        FUZZ_CHECK(a->second->toXML(a->first) == b->second->toXML(b->first));
    }
    return 0;
}
