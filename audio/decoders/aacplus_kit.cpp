#include "audio/decoders/aacplus_kit.h"

#include <neaacdec.h>

#include <cstring>
#include <new>

namespace {
// The kit's own errors; libfaad2's error n is kLibraryError + n.
constexpr int32_t kBadHandle = 4400;
constexpr int32_t kOpenFailed = 4401;
constexpr int32_t kInitFailed = 4402;
constexpr int32_t kOutputTooSmall = 4403;
constexpr int32_t kBadArgument = 4404;
constexpr int32_t kNoChannels = 4405;
constexpr int32_t kLibraryError = 5000;

constexpr uint32_t kAdtsHeaderBytes = 7;

bool adtsSync(const uint8_t *p) { return p[0] == 0xFF && (p[1] & 0xF6) == 0xF0; }

struct adtsFields {
    uint32_t profile, rateIndex, channelConfig, frameLength;
};

adtsFields adtsAt(const uint8_t *p) {
    adtsFields f;
    f.profile = p[2] >> 6;
    f.rateIndex = (p[2] >> 2) & 0x0F;
    f.channelConfig = ((p[2] & 1u) << 2) | (p[3] >> 6);
    f.frameLength = ((p[3] & 3u) << 11) | (uint32_t(p[4]) << 3) | (p[5] >> 5);
    return f;
}

// A header this kit will decode: a rate, a frame longer than its header.
bool plausible(const adtsFields &f) { return f.rateIndex < 12 && f.frameLength > kAdtsHeaderBytes; }
} // namespace

struct aacPlusKit {
    NeAACDecHandle lib = nullptr;
    bool libReady = false; // NeAACDecInit has run on the current stream
    aacPlusSettings settings{};
    uint8_t buf[kAacPlusInputBytes];
    uint32_t fill = 0;
    bool inputEnded = false;
    bool synced = false;
    bool adif = false;
    adtsFields current{};
    bool haveInfo = false;
    aacPlusStreamInfo info{0, 0};

    void drop(uint32_t n) {
        if (n >= fill) {
            fill = 0;
            return;
        }
        std::memmove(buf, buf + n, fill - n);
        fill -= n;
    }

    bool openLibrary() {
        if (lib) NeAACDecClose(lib);
        libReady = false;
        lib = NeAACDecOpen();
        if (!lib) return false;
        NeAACDecConfigurationPtr c = NeAACDecGetCurrentConfiguration(lib);
        if (!c) return false;
        c->outputFormat = FAAD_FMT_16BIT;
        c->downMatrix = settings.field[1] ? 1 : 0;
        c->dontUpSampleImplicitSBR = settings.field[3] ? 0 : 1;
        return NeAACDecSetConfiguration(lib, c) == 1;
    }
};

int32_t aacPlusDecEasyOpen(aacPlusHandle *handle, int, int outputBytesPerSample) {
    if (!handle) return kBadHandle;
    *handle = nullptr;
    if (outputBytesPerSample != 2) return kBadArgument;
    aacPlusKit *k = new (std::nothrow) aacPlusKit;
    if (!k) return kOpenFailed;
    if (!k->openLibrary()) {
        aacPlusDecClose(k);
        return kOpenFailed;
    }
    *handle = k;
    return kAacPlusOk;
}

aacPlusSettings *aacPlusDecGetDecoderSettingsHandle(aacPlusHandle k) { return k ? &k->settings : nullptr; }

int32_t aacPlusDecSetDecoderSettings(aacPlusHandle k) {
    if (!k) return kBadHandle;
    return k->openLibrary() ? kAacPlusOk : kOpenFailed;
}

int32_t aacPlusStreamFeed(aacPlusHandle k, const uint8_t *bytes, aacPlusFeedDesc *desc) {
    if (!k || !desc || (desc->offered && !bytes)) return kBadHandle;
    desc->taken = 0;
    if (desc->offered == 0) {
        k->inputEnded = true;
        return kAacPlusOk;
    }
    const uint32_t n = desc->offered < kAacPlusInputBytes - k->fill ? desc->offered : kAacPlusInputBytes - k->fill;
    std::memcpy(k->buf + k->fill, bytes, n);
    k->fill += n;
    desc->taken = n;
    return kAacPlusOk;
}

namespace {

// Writes the front left and right channels of a frame of more than two channels as
// stereo; a side that is not marked takes the first channel the other side did not;
// the bytes written, capped by capacity to whole frames.
uint32_t foldToFrontPair(const int16_t *pcm, const NeAACDecFrameInfo &fi, uint8_t *out, uint32_t capacity) {
    const unsigned channels = fi.channels;
    int left = -1, right = -1;
    for (unsigned c = 0; c < channels && c < 64; ++c) {
        if (fi.channel_position[c] == FRONT_CHANNEL_LEFT && left < 0) left = int(c);
        if (fi.channel_position[c] == FRONT_CHANNEL_RIGHT && right < 0) right = int(c);
    }
    if (left < 0) left = right == 0 ? 1 : 0;
    if (right < 0) right = left == 0 ? 1 : 0;
    uint32_t frames = static_cast<uint32_t>(fi.samples / channels);
    if (frames > capacity / 4) frames = capacity / 4;
    int16_t *to = reinterpret_cast<int16_t *>(out);
    for (uint32_t f = 0; f < frames; ++f) {
        const int16_t l = pcm[f * channels + unsigned(left)], r = pcm[f * channels + unsigned(right)];
        to[2 * f] = l;
        to[2 * f + 1] = r;
    }
    return frames * 4;
}

// Decodes len bytes at the start of the buffer as one frame (or, for ADIF, what the
// library takes); drops what it used.
int32_t decodeFrame(aacPlusKit *k, uint32_t len, uint8_t *out, aacPlusOutDesc *desc) {
    if (!k->libReady) {
        unsigned long rate = 0;
        unsigned char channels = 0;
        const long skip = NeAACDecInit(k->lib, k->buf, len, &rate, &channels);
        if (skip < 0) {
            k->drop(len);
            // A failed initialisation can leave tables allocated in the handle that
            // the next one would allocate again: start over on a fresh handle.
            if (!k->openLibrary()) return kOpenFailed;
            return kInitFailed;
        }
        k->libReady = true;
        if (skip > 0) { // an ADIF header
            k->drop(static_cast<uint32_t>(skip));
            return kAacPlusNoFrame;
        }
    }
    NeAACDecFrameInfo fi;
    std::memset(&fi, 0, sizeof fi);
    void *pcm = NeAACDecDecode(k->lib, &fi, k->buf, len);
    const uint32_t used = k->adif ? static_cast<uint32_t>(fi.bytesconsumed) : len;
    k->drop(used ? used : len);
    if (fi.error) return kLibraryError + fi.error;
    if (fi.samples && fi.channels == 0) return kNoChannels;
    uint32_t bytes = static_cast<uint32_t>(fi.samples) * 2;
    if (fi.channels > 2 && pcm) {
        // The library folds only 5.1 down to two channels; the rest of the programme is
        // mono or stereo, so any other layout keeps its front pair.
        bytes = foldToFrontPair(static_cast<const int16_t *>(pcm), fi, out, desc->capacity);
        fi.channels = 2;
        pcm = out;
    }
    if (bytes > desc->capacity) return kOutputTooSmall;
    if (bytes && pcm) {
        if (pcm != out) std::memcpy(out, pcm, bytes);
        desc->produced = bytes;
        k->info = {static_cast<uint32_t>(fi.samplerate), static_cast<uint32_t>(fi.channels)};
        k->haveInfo = true;
    }
    return kAacPlusOk;
}

} // namespace

int32_t aacPlusStreamDecode(aacPlusHandle k, uint8_t *out, aacPlusOutDesc *desc, int, int) {
    if (!k || !desc || !out) return kBadHandle;
    desc->produced = 0;
    if (k->adif) {
        // Raw blocks have no length of their own: decode only with a full buffer or
        // at the end of the input, so a block is never cut.
        if (k->fill == 0 || (!k->inputEnded && k->fill < kAacPlusInputBytes)) return kAacPlusNoFrame;
        return decodeFrame(k, k->fill, out, desc);
    }
    while (true) {
        uint32_t pos = 0;
        while (pos + 1 < k->fill && !adtsSync(k->buf + pos)) {
            if (!k->libReady && pos + 4 <= k->fill && std::memcmp(k->buf + pos, "ADIF", 4) == 0) {
                k->drop(pos);
                k->adif = true;
                return aacPlusStreamDecode(k, out, desc, 0, 0);
            }
            ++pos;
        }
        if (pos) {
            k->synced = false;
            k->drop(pos);
        }
        if (k->fill < kAdtsHeaderBytes) return kAacPlusNoFrame;
        const adtsFields f = adtsAt(k->buf);
        if (!plausible(f)) {
            k->synced = false;
            k->drop(1);
            continue;
        }
        const bool whole = f.frameLength <= k->fill;
        const bool followed = f.frameLength + 2 <= k->fill && adtsSync(k->buf + f.frameLength);
        if (!k->synced) {
            if (f.frameLength + 2 <= k->fill && !followed) { // a false sync
                k->drop(1);
                continue;
            }
            if (!followed && !(k->inputEnded && whole)) {
                if (k->fill == kAacPlusInputBytes) { // full: this header cannot be confirmed
                    k->drop(1);
                    continue;
                }
                return kAacPlusNoFrame;
            }
        }
        if (!whole) {
            if (k->fill == kAacPlusInputBytes) {
                k->synced = false;
                k->drop(1);
                continue;
            }
            return kAacPlusNoFrame;
        }
        if (k->libReady && (f.profile != k->current.profile || f.rateIndex != k->current.rateIndex ||
                            f.channelConfig != k->current.channelConfig)) {
            // libfaad2 would go on at the old rate: start it afresh.
            if (!k->openLibrary()) return kOpenFailed;
        }
        k->current = f;
        k->synced = true;
        return decodeFrame(k, f.frameLength, out, desc);
    }
}

const aacPlusStreamInfo *aacPlusDecGetStreamInfo(aacPlusHandle k) { return k && k->haveInfo ? &k->info : nullptr; }

const char *aacPlusDecGetErrorText(int32_t status) {
    switch (status) {
    case kAacPlusOk: return "no error";
    case kAacPlusNoFrame: return "no whole frame held";
    case kBadHandle: return "no decoder instance";
    case kOpenFailed: return "the decoder library could not be opened";
    case kInitFailed: return "the decoder library could not read the stream's first frame";
    case kOutputTooSmall: return "output buffer too small for a frame";
    case kBadArgument: return "unsupported argument";
    case kNoChannels: return "a frame of samples without channels";
    default: break;
    }
    if (status > kLibraryError && status <= kLibraryError + 255) {
        const char *t = NeAACDecGetErrorMessage(static_cast<unsigned char>(status - kLibraryError));
        return t ? t : "unknown decoder library error";
    }
    return "unknown status";
}

void aacPlusDecClose(aacPlusHandle k) {
    if (!k) return;
    if (k->lib) NeAACDecClose(k->lib);
    delete k;
}
