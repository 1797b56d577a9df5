// The URL decoders on arbitrary bytes: the strict one either decodes or throws its
// "Bad data encoding." error, the lenient one and the query splitter never fail, and
// both agree with what the encoders make.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "foundation/url.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);

    std::string strict;
    bool strictOk = true;
    try {
        strict = urlDecode(input);
    } catch (const std::runtime_error &e) {
        strictOk = false;
        FUZZ_CHECK(std::string(e.what()).rfind("Bad data encoding. ", 0) == 0);
    }
    const uniString::utf8 lenient = urlDecodeLenient(input);
    FUZZ_CHECK(lenient.size() <= input.size());
    if (strictOk) {
        FUZZ_CHECK(strict.size() <= input.size());
        // Where the strict reading succeeds, the lenient one differs only in '+'.
        if (input.find('+') == std::string::npos) FUZZ_CHECK(lenient.hideAsString() == strict);
    }

    // Encoding then decoding gives the bytes back.
    const std::string encoded = urlEncode(uniString::utf8(input));
    FUZZ_CHECK(urlDecode(encoded) == input);
    FUZZ_CHECK(urlDecodeLenient(encoded).hideAsString() == input);
    // '%' and '+' are among the escaped characters, so the reserved escaping decodes back too.
    FUZZ_CHECK(urlDecode(urlEscapeReserved(input)) == input);

    queryPairs pairs;
    splitQuery(input, pairs);
    FUZZ_CHECK(pairs.size() <= input.size());
    // Joining and splitting again gives the same pairs, except that a last pair with
    // empty name and value leaves only a trailing "&" behind, which adds nothing.
    queryPairs back;
    splitQuery(queryToString(pairs), back);
    if (back != pairs) {
        FUZZ_CHECK(!pairs.empty() && pairs.back().first.empty() && pairs.back().second.empty());
        pairs.pop_back();
        FUZZ_CHECK(back == pairs);
    }

    std::string b64;
    base64Encode(data, size, b64);
    FUZZ_CHECK(b64.size() == (size + 2) / 3 * 4);
    return 0;
}
