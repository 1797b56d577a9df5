// Title values of title-update requests from arbitrary titles, bare and not: whatever
// a DJ or a tag puts in the title, the value holds only unreserved bytes, "+" (bare
// titles) and "%HH" escapes, none of which stands for a control byte, so the title can
// neither end the request line nor add a parameter.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "outputs/beacon_metadata.h"

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void checkSong(const std::string &song, bool bare) {
    for (size_t i = 0; i < song.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(song[i]);
        if (c == '%') {
            FUZZ_CHECK(i + 2 < song.size());
            const int hi = hexValue(song[i + 1]), lo = hexValue(song[i + 2]);
            FUZZ_CHECK(hi >= 0 && lo >= 0);
            const int v = hi * 16 + lo;
            FUZZ_CHECK(v >= 0x20 && v != 0x7f);
            i += 2;
            continue;
        }
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '_' || c == '.' || c == '~';
        FUZZ_CHECK(unreserved || (bare && c == '+'));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string title(reinterpret_cast<const char *>(data), size);
    checkSong(beaconMetadata::encodeTitle(title, false), false);
    checkSong(beaconMetadata::encodeTitle(title, true), true);
    return 0;
}
