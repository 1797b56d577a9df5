/*
 * Wraps a libmpg123 feed handle behind plain status codes. Bytes wait in the kit's own input
 * vector until mpg123_read asks for more, and mp3decDecode then hands them over in one piece. A
 * format change reported by the library is parked in pending and moves to info only when the
 * current call has no output yet, which keeps PCM of two formats out of one buffer. The kit has no
 * lock of its own, so calls on one handle must not overlap.
 */
#include "audio/decoders/mp3dec_kit.h"

#include <mpg123.h>

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

namespace {
std::atomic<bool> gFailOpen{false};

// Drops the sign and keeps 16 bits, which stay below the kit's own errors: -1 becomes 0xC0000001.
mp3decStatus fromMpg123(int code) {
    return kMp3decErrorBits | (static_cast<uint32_t>(code < 0 ? -code : code) & 0xFFFFu);
}

// The static runs mpg123_init once, even with concurrent callers, and keeps the result, so a
// failure is not retried.
bool libraryReady() {
    // Needed before libmpg123 1.27, harmless after.
    static const bool ready = mpg123_init() == MPG123_OK;
    return ready;
}
} // namespace

struct mp3decKit {
    mpg123_handle *mh = nullptr;
    std::vector<uint8_t> input; // fed, not yet handed to libmpg123
    bool inputEof = false;
    bool haveInfo = false;
    mp3decStreamInfo info{0, 0};       // of the bytes the last decode call produced
    bool formatPending = false;        // a new format starts with the next sample
    mp3decStreamInfo pending{0, 0};
};

void mp3decFailOpenForTest(bool fail) { gFailOpen = fail; }

mp3decStatus mp3decOpen(mp3decHandle *handle, int, int, int) {
    if (!handle) return kMp3decErrorNoHandle;
    *handle = nullptr;
    if (gFailOpen || !libraryReady()) return kMp3decErrorOpen;
    int err = MPG123_OK;
    mpg123_handle *mh = mpg123_new(nullptr, &err);
    if (!mh) return fromMpg123(err);
    // Frees the library handle when a later setup step fails; the caller's handle stays null until
    // setup is complete.
    auto fail = [mh](int code) {
        mpg123_delete(mh);
        return fromMpg123(code);
    };
    int r;
    if ((r = mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0)) != MPG123_OK) return fail(r);
    if ((r = mpg123_param(mh, MPG123_RESYNC_LIMIT, -1, 0)) != MPG123_OK) return fail(r);
    // Clears the output formats, then allows signed 16-bit alone at each rate in mono and stereo,
    // so the library cannot choose another encoding.
    if ((r = mpg123_format_none(mh)) != MPG123_OK) return fail(r);
    const long *rates = nullptr;
    size_t count = 0;
    mpg123_rates(&rates, &count);
    for (size_t i = 0; i < count; ++i)
        if ((r = mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16)) != MPG123_OK)
            return fail(r);
    if ((r = mpg123_open_feed(mh)) != MPG123_OK) return fail(r);
    mp3decKit *k = new (std::nothrow) mp3decKit;
    if (!k) return fail(MPG123_OUT_OF_MEM);
    k->mh = mh;
    k->input.reserve(kMp3decInputBytes);
    *handle = k;
    return kMp3decOk;
}

mp3decStatus mp3decGetFreeInputSpace(mp3decHandle k, uint32_t *count) {
    if (!k || !count) return kMp3decErrorNoHandle;
    // What libmpg123 holds of earlier input counts as well, so the backlog stays bounded.
    long held = 0;
    double heldDouble = 0.0;
    if (mpg123_getstate(k->mh, MPG123_BUFFERFILL, &held, &heldDouble) != MPG123_OK || held < 0) held = 0;
    // With 100000 bytes queued here and 20000 in the library, 11072 are free.
    const uint64_t fill = k->input.size() + static_cast<uint64_t>(held);
    *count = fill >= kMp3decInputBytes ? 0 : kMp3decInputBytes - static_cast<uint32_t>(fill);
    return kMp3decOk;
}

mp3decStatus mp3decFill(mp3decHandle k, const uint8_t *bytes, uint32_t count, uint32_t *used) {
    if (!k || !used || (count && !bytes)) return kMp3decErrorNoHandle;
    k->input.insert(k->input.end(), bytes, bytes + count);
    *used = count;
    return kMp3decOk;
}

mp3decStatus mp3decSetInputEof(mp3decHandle k) {
    if (!k) return kMp3decErrorNoHandle;
    k->inputEof = true;
    return kMp3decOk;
}

mp3decStatus mp3decDecode(mp3decHandle k, uint8_t *out, uint32_t size, uint32_t *produced) {
    if (!k || !produced || (size && !out)) return kMp3decErrorNoHandle;
    *produced = 0;
    size_t total = 0;
    while (total < size) {
        if (k->formatPending) {
            if (total) break; // the new format starts with the next call
            k->info = k->pending;
            k->haveInfo = true;
            k->formatPending = false;
        }
        size_t done = 0;
        const int r = mpg123_read(k->mh, out + total, size - total, &done);
        total += done;
        if (r == MPG123_OK) {
            // Success without output would otherwise repeat forever.
            if (done == 0) break;
            continue;
        }
        if (r == MPG123_NEW_FORMAT) {
            long rate = 0;
            int channels = 0, encoding = 0;
            const int g = mpg123_getformat(k->mh, &rate, &channels, &encoding);
            // An error return leaves the produced count at 0, even when earlier passes wrote to
            // out.
            if (g != MPG123_OK) return fromMpg123(g);
            k->pending = {static_cast<uint32_t>(rate), static_cast<uint32_t>(channels)};
            k->formatPending = true;
            continue;
        }
        if (r == MPG123_NEED_MORE) {
            if (k->input.empty()) break;
            const int f = mpg123_feed(k->mh, k->input.data(), k->input.size());
            // Cleared before the result is checked, so the same bytes are not fed twice; the
            // capacity remains for the next fill.
            k->input.clear();
            if (f != MPG123_OK) return fromMpg123(f);
            continue;
        }
        if (r == MPG123_DONE) break;
        return fromMpg123(r);
    }
    *produced = static_cast<uint32_t>(total);
    return kMp3decOk;
}

// The pointer leads into the kit: a later decode call can change what it shows, and mp3decClose
// ends its life.
const mp3decStreamInfo *mp3decGetStreamInfo(mp3decHandle k) { return k && k->haveInfo ? &k->info : nullptr; }

void mp3decClose(mp3decHandle k) {
    if (!k) return;
    mpg123_delete(k->mh);
    delete k;
}
