// The WAV decoder over arbitrary bytes: openFile either throws a runtime_error or
// finds a usable format, and diskDecode then delivers blocks of whole frames, never
// more than 4096 bytes and never more in all than the data size it reported.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "audio/decoders/decwav.h"
#include "fuzz/fuzz_support.h"

namespace {
uint64_t gDelivered = 0;
int gChannels = 0;
int gRate = 0;

void sink(int rate, int channels, const int16_t *, uint32_t bytes) {
    FUZZ_CHECK(rate == gRate && channels == gChannels);
    FUZZ_CHECK(bytes <= decwav::kBlockBytes);
    FUZZ_CHECK(bytes % (uint32_t(channels) * 2) == 0);
    gDelivered += bytes;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0; // fmemopen refuses an empty buffer
    FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (!f) return 0;
    {
        decwav d;
        metadata tags;
        try {
            uint64_t bytes = 0;
            double seconds = 0.0;
            d.openFile("fuzz.wav", f, tags, bytes, seconds);
            FUZZ_CHECK(d.format().channels == 1 || d.format().channels == 2);
            FUZZ_CHECK(bytes <= size);
            gChannels = d.format().channels;
            gRate = int(d.format().sampleRate);
            gDelivered = 0;
            const audioLength length = d.getFileInfo(f, "fuzz.wav", tags, &sink);
            FUZZ_CHECK(length.bytes == bytes);
            int calls = 0;
            while (d.diskDecode()) FUZZ_CHECK(++calls <= int(size / 2 + 2));
            FUZZ_CHECK(gDelivered == bytes);
        } catch (const std::runtime_error &) {
        }
    }
    std::fclose(f);
    return 0;
}
