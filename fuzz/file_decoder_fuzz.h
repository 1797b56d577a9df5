// Shared by the file-decoder fuzz targets: the input as a file (a FILE over the bytes),
// one decoder of the target's kind through getFileInfo and diskDecode until the end or
// a runtime_error, and the checks: every block is whole frames of 1 or 2 channels at a
// positive rate, and a bounded number of diskDecode calls in a row always brings PCM or
// the end of the file (the progress rule the playing loops rely on).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "audio/decoders/abstract_decoder.h"
#include "audio/decoders/decode_progress.h"
#include "fuzz/fuzz_support.h"

namespace fileFuzz {

inline uint64_t gDelivered = 0;

inline void checkingSink(int rate, int channels, const int16_t *, uint32_t bytes) {
    if (bytes == 0) return; // the WAV decoder's last call delivers an empty block
    FUZZ_CHECK(channels == 1 || channels == 2);
    FUZZ_CHECK(rate > 0);
    FUZZ_CHECK(bytes % (uint32_t(channels) * 2) == 0);
    gDelivered += bytes;
}

template <class Decoder>
void decodeAll(const uint8_t *data, size_t size, const char *path) {
    if (size == 0) return; // fmemopen refuses an empty buffer
    FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (!f) return;
    bool owned = false;
    {
        Decoder d;
        owned = d.ownsFile();
        try {
            metadata tags;
            d.getFileInfo(f, path, tags, &checkingSink);
            int withoutPcm = 0;
            for (;;) {
                const uint64_t before = gDelivered;
                if (!d.diskDecode()) break;
                withoutPcm = gDelivered != before ? 0 : withoutPcm + 1;
                FUZZ_CHECK(withoutPcm < fileDecodeProgress::kMaxCallsWithoutPcm);
            }
        } catch (const std::runtime_error &) {
            // a file the decoder refuses ends like a bad file of the playlist
        }
    }
    if (!owned) std::fclose(f);
}

} // namespace fileFuzz
