/*
 * Turns a type text into a decoder by walking a small key table, and gives live decoders one way
 * to take bytes from an input ring. Keys match whole and in lower case, and a failed constructor
 * ends in a log line and null, so callers must test the pointer. The ring readers pause on an
 * empty ring, which keeps a polling loop from spinning.
 */
#include "audio/decoders/abstract_decoder.h"

#include <exception>

#include "audio/decoders/decaac.h"
#include "audio/decoders/decflac.h"
#include "audio/decoders/decmp3.h"
#include "audio/decoders/decogg.h"
#include "audio/decoders/decwav.h"
#include "audio/input_rings.h"
#include "foundation/logger.h"
#include "foundation/threading.h"
#include "foundation/utilities.h"

namespace {

template <class D>
abstractDecoder *build() {
    return new D;
}

// The type texts in the order they are compared; the first equal key wins. A key
// without a constructor is known but has no decoder in this build.
struct decoderKey {
    const char *key;
    abstractDecoder *(*create)();
};

const decoderKey *decoderKeys(size_t &count) {
    static const decoderKey keys[] = {
        {"mp3", build<decmp3>},     {"mpeg", build<decmp3>},         {"wav", build<decwav>}, {"flac", build<decflac>},
        {"ogg", build<decogg>},     {"aac", build<decaac>},     {"aacp", build<decaac>},
    };
    count = sizeof keys / sizeof keys[0];
    return keys;
}

// A null ring counts as an empty one. The request is cut to the ring's fill: with 4096 wanted and
// 1000 held, 1000 are read.
uint32_t readFeed(lockedRingBuffer *ring, uint8_t *dst, uint32_t wanted) {
    uint32_t got = 0;
    if (ring) {
        uint32_t n = std::min(wanted, ring->lockedFill());
        if (n) got = ring->read(dst, n);
    }
    if (got == 0) selectSleep(0, 10000);
    return got;
}

} // namespace

abstractDecoder *make(const std::string &type) {
    const std::string key = lowerCaseLetters(type);
    size_t count = 0;
    const decoderKey *keys = decoderKeys(count);
    for (size_t i = 0; i < count; ++i) {
        if (key != keys[i].key) continue;
        if (!keys[i].create) return nullptr;
        try {
            return keys[i].create();
        } catch (const std::exception &e) {
            ELOG(std::string("make") + " " + e.what());
        } catch (...) {
            ELOG(std::string("make") + " Unknown exception");
        }
        // The key was found, so a failed constructor ends the search.
        return nullptr;
    }
    return nullptr;
}

uint32_t readDjFeed(uint8_t *dst, uint32_t wanted) { return readFeed(gDjStreamBuffer, dst, wanted); }

uint32_t readRelayFeed(uint8_t *dst, uint32_t wanted) { return readFeed(gRelayStreamBuffer, dst, wanted); }
