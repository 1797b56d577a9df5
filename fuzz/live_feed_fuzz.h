// Shared by the live-decoder fuzz targets: a run's hub, registry and input rings made
// once, a check at the end of the DJ chain that every block is whole frames of 1 or 2
// channels, the split of an input into chunks of the fuzzer's choosing (two length
// bytes, then up to 5000 bytes of stream), and the progress rule of live decoding:
// while the ring holds bytes, a bounded number of decode calls in a row delivers PCM or
// takes bytes from the ring (a decoder that can do neither must fail the stream, not
// hold the air silent).
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/decoded_data_hub.h"
#include "audio/decoders/decode_progress.h"
#include "audio/dsp/dsp_registry.h"
#include "audio/input_rings.h"
#include "fuzz/fuzz_support.h"

namespace liveFuzz {

inline uint64_t gDelivered = 0; // PCM bytes through the DJ chain

struct frameCheck : dspInterface {
    bool isActive() override { return true; }
    bool canConvertInPlace(int, int, uint32_t) override { return true; }
    uint32_t convertInPlace(int rate, int channels, int16_t *, uint32_t bytes) override {
        FUZZ_CHECK(channels == 1 || channels == 2);
        FUZZ_CHECK(rate > 0);
        FUZZ_CHECK(bytes % (uint32_t(channels) * 2) == 0);
        gDelivered += bytes;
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

// Runs decode calls and holds them to the progress rule. The bound is the file
// decoders' (a call that delivers nothing still moves 64 KiB or more onwards).
class progressCheck {
public:
    explicit progressCheck(lockedRingBuffer *ring) : m_ring(ring) {}
    template <class Decode>
    void call(Decode decode) {
        const uint32_t fill = m_ring->lockedFill();
        const uint64_t delivered = gDelivered;
        decode();
        if (fill == 0 || gDelivered != delivered || m_ring->lockedFill() < fill)
            m_idle = 0;
        else
            FUZZ_CHECK(++m_idle < fileDecodeProgress::kMaxCallsWithoutPcm);
    }
    // Calls decode until the ring is empty.
    template <class Decode>
    void drain(Decode decode) {
        while (m_ring->lockedFill() > 0) call(decode);
    }

private:
    lockedRingBuffer *m_ring;
    int m_idle = 0;
};

} // namespace liveFuzz
