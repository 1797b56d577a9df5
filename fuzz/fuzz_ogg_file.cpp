// The ogg file decoder over arbitrary bytes read as a playlist file: nothing may crash
// or leak, every block is whole frames of 1 or 2 channels, and a bounded number of
// diskDecode calls in a row brings PCM or the end of the file.
#include <cstddef>
#include <cstdint>

#include "audio/decoders/decogg.h"
#include "fuzz/file_decoder_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fileFuzz::decodeAll<decogg>(data, size, "fuzz.ogg");
    return 0;
}
