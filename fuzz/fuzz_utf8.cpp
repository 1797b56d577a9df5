// The UTF-8 decoders on arbitrary bytes: a failure is always badUnicodeData and leaves
// the destination untouched; checkUtf8 agrees with the decoder; encoding what was
// decoded gives valid UTF-8 that decodes to the same code points; and the XML escaper
// makes any bytes safe for a document.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "foundation/unicode.h"
#include "foundation/xml.h"
#include "fuzz/fuzz_support.h"

namespace {

bool isScalar(uint32_t v) { return v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF); }

// Decodes; false when it threw (which must be badUnicodeData).
bool decode(const unsigned char *p, size_t n, bool partial, uniString::utf32 &out) {
    const uniString::utf32 before = out;
    try {
        uniString::utf8ToUtf32(p, n, out, partial);
        return true;
    } catch (const uniString::badUnicodeData &) {
        FUZZ_CHECK(out == before);
        return false;
    }
}

bool checks(const uniString::utf8 &s, bool partial) {
    try {
        uniString::checkUtf8(s, partial);
        return true;
    } catch (const uniString::badUnicodeData &) {
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uniString::utf8 input(data, size);
    for (bool partial : {false, true}) {
        uniString::utf32 cps(3, 0x41); // to see that a failure leaves it alone
        const bool ok = decode(data, size, partial, cps);
        FUZZ_CHECK(ok == checks(input, partial));
        if (!ok) continue;

        const uniString::utf8 enc = uniString::toUtf8(cps, false);
        uniString::utf32 again;
        FUZZ_CHECK(decode(enc.data(), enc.size(), false, again));
        FUZZ_CHECK(again.size() == cps.size()); // values without a UTF-8 form became U+FFFD
        bool allScalar = true;
        for (uint32_t v : cps) allScalar = allScalar && isScalar(v) && v != 0xFEFF;
        if (allScalar) FUZZ_CHECK(again == cps);
    }
    // Whatever tolerates a cut end must accept what the strict reading accepts.
    uniString::utf32 strictOut, partialOut;
    if (decode(data, size, false, strictOut)) FUZZ_CHECK(decode(data, size, true, partialOut) && partialOut == strictOut);

    const uniString::utf8 escaped = uniString::escapeXML(input);
    try {
        std::unique_ptr<xmlNode> doc(xmlParseString("<a>" + escaped.hideAsString() + "</a>"));
    } catch (const std::runtime_error &e) {
        std::fprintf(stderr, "%s\n", e.what());
        FUZZ_CHECK(!"escaped text breaks a document");
    }
    return 0;
}
