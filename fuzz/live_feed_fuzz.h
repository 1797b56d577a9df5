// Shared by the live-decoder fuzz targets: a run's hub, registry and input rings made
// once, a check at the end of the DJ chain that every block is whole frames of 1 or 2
// channels, and the split of an input into chunks of the fuzzer's choosing (two length
// bytes, then up to 5000 bytes of stream).
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/decoded_data_hub.h"
#include "audio/dsp/dsp_registry.h"
#include "audio/input_rings.h"
#include "fuzz/fuzz_support.h"

namespace liveFuzz {

struct frameCheck : dspInterface {
    bool isActive() override { return true; }
    bool canConvertInPlace(int, int, uint32_t) override { return true; }
    uint32_t convertInPlace(int rate, int channels, int16_t *, uint32_t bytes) override {
        FUZZ_CHECK(channels == 1 || channels == 2);
        FUZZ_CHECK(rate > 0);
        FUZZ_CHECK(bytes % (uint32_t(channels) * 2) == 0);
        return bytes;
    }
    uint32_t convert(int, int, const int16_t *, uint32_t, int *, int *, int16_t *, uint32_t *) override { return 0; }
};

inline void setUpOnce() {
    static const bool done = [] {
        createInputRings();
        gDecodedDataHub = new decodedDataHub;
        gDspRegistry = new dspRegistry;
        gDspRegistry->createDsps();
        gDspRegistry->djChain().push_back(new frameCheck);
        return true;
    }();
    (void)done;
}

// Calls step(chunk, length) for every chunk of the input.
template <class Step>
void forEachChunk(const uint8_t *data, size_t size, Step step) {
    size_t at = 0;
    while (at + 2 < size) {
        const size_t want = 1 + ((size_t(data[at]) | (size_t(data[at + 1]) << 8)) % 5000);
        at += 2;
        const size_t n = want < size - at ? want : size - at;
        step(data + at, n);
        at += n;
    }
}

} // namespace liveFuzz
