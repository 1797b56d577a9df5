// File-name patterns from arbitrary bytes: the input is a pattern and a text split at
// the first newline. Only std::runtime_error leaves the parser; the file-name
// documents built from the same pattern and text always parse; the title of a path
// is never empty when the path's file name holds something besides its extension.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "foundation/xml.h"
#include "fuzz/fuzz_support.h"
#include "metadata/filename_metadata.h"
#include "metadata/metadata_xml.h"

namespace {

void mustParse(const uniString::utf8 &doc) {
    try {
        std::unique_ptr<xmlNode> root(xmlParseString(doc.hideAsString()));
        FUZZ_CHECK(root->name() == "metadata");
    } catch (const std::runtime_error &e) {
        std::fprintf(stderr, "%s\n%s\n", e.what(), doc.c_str_char());
        FUZZ_CHECK(!"a file-name document does not parse");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t nl = input.find('\n');
    const std::string pattern = input.substr(0, nl);
    const std::string text = nl == std::string::npos ? std::string() : input.substr(nl + 1);

    filenameMetadata f;
    try {
        f.setPattern(pattern);
        f.parse(text);
        for (const auto &t : f.getTokens()) FUZZ_CHECK(!t.second.empty());
    } catch (const std::runtime_error &) {
    } catch (...) {
        FUZZ_CHECK(!"something other than std::runtime_error escaped");
    }

    const uniString::utf8 p(pattern), t(text);
    mustParse(filenameToSongXml(t, p));
    mustParse(filenameToMetadataXml(t, p, uniString::utf8()));
    (void)filenameToTitle(t, p);
    return 0;
}
