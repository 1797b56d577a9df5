// xmlParseString on arbitrary bytes: it either gives a tree or throws
// std::runtime_error, never anything else; every tree it gives is written back as a
// document that parses again to the same shape; the path queries never fail.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "foundation/xml.h"
#include "fuzz/fuzz_support.h"

namespace {

size_t countNodes(const xmlNode *n) {
    size_t c = 1;
    for (const xmlNode *k : n->children()) c += countNodes(k);
    return c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);

    std::unique_ptr<xmlNode> root;
    try {
        root.reset(xmlParseString(input));
    } catch (const std::runtime_error &e) {
        FUZZ_CHECK(std::string(e.what()).rfind("XML parser error: ", 0) == 0);
    }

    if (root) {
        FUZZ_CHECK(root->parent() == nullptr);
        std::ostringstream os;
        writeXmlNode(os, root.get());
        std::unique_ptr<xmlNode> again;
        try {
            again.reset(xmlParseString(os.str()));
        } catch (const std::runtime_error &e) {
            std::fprintf(stderr, "%s\n", e.what());
            FUZZ_CHECK(!"a written document does not parse");
        }
        FUZZ_CHECK(again->name() == root->name());
        FUZZ_CHECK(countNodes(again.get()) == countNodes(root.get()));

        // Paths made of the input's own words, from the root and from its last child.
        const xmlNode *from[2] = {root.get(), root->children().empty() ? root.get() : root->children().back()};
        const std::string paths[] = {input.substr(0, 64), "/" + root->name() + "/" + input.substr(size / 2, 32),
                                     "../" + input.substr(0, 16), "///"};
        for (const xmlNode *f : from)
            for (const std::string &p : paths) {
                const xmlNode *n = findNode(f, p);
                if (n) (void)n->name();
                for (xmlNode *m : findNodes(const_cast<xmlNode *>(f), p)) FUZZ_CHECK(m->parent() != nullptr);
            }
    }

    // Any text, escaped, is well-formed element content and attribute value.
    const std::string escaped = xmlEscape(input, false);
    try {
        std::unique_ptr<xmlNode> doc(xmlParseString("<a v=\"" + escaped + "\">" + escaped + "</a>"));
    } catch (const std::runtime_error &e) {
        std::fprintf(stderr, "%s\n", e.what());
        FUZZ_CHECK(!"escaped text breaks a document");
    }
    return 0;
}
