// The Vesper readers on arbitrary bytes: the strict frame reader never asks beyond the
// frame it reads and either completes it or refuses with one of its texts; the reply
// checker agrees with it on whole frames; the chunk assembler, fed the bytes as a run
// of chunks, only refuses with its texts and never builds a document larger than 32
// chunks can carry.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "outputs/vesper_frame.h"

namespace {

bool startsWith(const char *text, const char *prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Strict reading, as the broadcaster does from its socket.
    std::vector<uint8_t> buf(kVespMaxFrame);
    uint32_t held = 0;
    bool complete = false;
    try {
        for (;;) {
            const uint32_t want = vespStrictBytesWanted(buf.data(), held);
            if (want == 0) {
                complete = true;
                break;
            }
            FUZZ_CHECK(held + want <= kVespMaxFrame);
            if (held >= size) break;
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(want, size - held));
            std::memcpy(buf.data() + held, data + held, n);
            held += n;
        }
    } catch (const std::runtime_error &e) {
        FUZZ_CHECK(std::strcmp(e.what(), "Bad packet. no sync byte") == 0 ||
                   std::strcmp(e.what(), "Payload is larger than allowed maximum") == 0 ||
                   std::strcmp(e.what(), "Packet is not null terminated") == 0);
    }

    // The reply checker on the same bytes.
    try {
        const vespReply r = vespParseReply(data, size);
        FUZZ_CHECK(!r.fields.empty());
        FUZZ_CHECK(r.fields.size() <= vespHeaderLength(data) + 2);
        if (data[0] == kVespSync && vespHeaderLength(data) <= kVespMaxPayload) FUZZ_CHECK(complete);
    } catch (const std::runtime_error &e) {
        FUZZ_CHECK(startsWith(e.what(), "Vesper response message is "));
        if (complete) FUZZ_CHECK(false);
    }
    if (complete) {
        // A whole frame written again from its parts is the same frame.
        const uint32_t length = vespHeaderLength(buf.data());
        const std::string again = vespFormMessage(vespHeaderType(buf.data()), buf.data() + 6, length);
        FUZZ_CHECK(again.size() == held);
        FUZZ_CHECK(std::memcmp(again.data() + 2, buf.data() + 2, held - 2) == 0);
    }

    // Chunks: the first byte of each piece gives its length.
    vespChunkAssembler a;
    size_t at = 0;
    while (at < size) {
        const size_t n = std::min<size_t>(data[at], size - at - 1);
        const uint8_t *chunk = data + at + 1;
        at += 1 + n;
        try {
            if (a.add(chunk, n)) FUZZ_CHECK(a.document().size() <= kVespMaxChunks * 255);
        } catch (const std::runtime_error &e) {
            FUZZ_CHECK(startsWith(e.what(), "Metadata "));
        }
    }
    return 0;
}
