// The mp3 decoder fed arbitrary bytes as a DJ stream, in chunks the fuzzer chooses,
// through the real hub and registry, then flushed until finalize says false; and the
// header parsers over the same bytes. Nothing may crash or leak, every block is whole
// frames of 1 or 2 channels, and the decoder keeps to the progress rule until the ring
// is empty. The ring always holds bytes, so a call sleeps only while the decoder's
// input is full.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "audio/decoders/decmp3.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/live_feed_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    liveFuzz::setUpOnce();
    gDjStreamBuffer->clear();

    const frameHeaderInfo mp3 = parseMp3FrameHeader(data, uint32_t(size));
    if (mp3.valid) FUZZ_CHECK(mp3.channels == 1 || mp3.channels == 2);
    const frameHeaderInfo aac = parseAacFrameHeader(data, uint32_t(size));
    if (aac.valid) FUZZ_CHECK(aac.channels >= 1 && aac.channels <= 6);
    const auto frames = scanAdtsFrames(data, uint32_t(size));
    FUZZ_CHECK(frames.second <= size + 8191u * 1);

    try {
        decmp3 d;
        try {
            liveFuzz::progressCheck progress(gDjStreamBuffer);
            liveFuzz::forEachChunk(data, size, [&](const uint8_t *chunk, size_t n) {
                gDjStreamBuffer->write(chunk, uint32_t(n));
                progress.call([&] { d.djDecode(); });
            });
            progress.drain([&] { d.djDecode(); });
        } catch (const std::runtime_error &) {
            // a stream the kit refuses ends like a DJ that went off air
        }
        int calls = 0;
        while (d.djFinalize()) FUZZ_CHECK(++calls < 100000);
    } catch (const std::runtime_error &) {
    }
    return 0;
}
