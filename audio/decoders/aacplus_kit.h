// The aacPlus decoder kit: a C-style decoder of MPEG-4 AAC and HE-AAC (ADTS or ADIF
// streams) that is fed bytes and gives back interleaved signed 16-bit PCM, over
// libfaad2.
//
// Status 0 is success; kAacPlusNoFrame (4358) says the kit holds no whole frame (at
// the end of a stream: nothing more will come), and is no error; every other status
// is an error whose text aacPlusDecGetErrorText gives.
//
// The kit buffers 64 KiB of input (over two of the largest ADTS frames). It finds
// ADTS or ADIF sync; after sync was lost (and at the start) it trusts an ADTS header
// only when another follows at the frame's length, or when the input has ended; it
// decodes one whole frame per call. A full buffer always moves on: a frame is decoded
// or bytes are dropped up to the next sync. A frame the library rejects is dropped
// and reported with the library's text; a change of the ADTS sampling rate, channel or
// profile field starts the library afresh. The stream information is that of the
// frame decoded last (libfaad2 may double the rate for implicit SBR and give mono as
// stereo). LOAS is not supported.
#pragma once

#include <cstdint>

struct aacPlusKit;
using aacPlusHandle = aacPlusKit *;

constexpr int32_t kAacPlusOk = 0;
constexpr int32_t kAacPlusNoFrame = 4358;
constexpr uint32_t kAacPlusInputBytes = 65536;

// The settings block; aacPlusDecSetDecoderSettings applies it. Field 1 (the second)
// set to 1 down-mixes to stereo; field 3 (the fourth) set to 1 lets the library
// double the rate of implicit SBR streams.
struct aacPlusSettings {
    int32_t field[8];
};

// feed: in offered, out taken; the second field is reserved (0).
struct aacPlusFeedDesc {
    uint32_t offered;
    uint32_t reserved;
    uint32_t taken;
};
// decode: in capacity, out produced; the third field is reserved.
struct aacPlusOutDesc {
    uint32_t capacity;
    uint32_t produced;
    uint32_t reserved;
};

struct aacPlusStreamInfo {
    uint32_t sampleRate;
    uint32_t channels;
};

int32_t aacPlusDecEasyOpen(aacPlusHandle *handle, int reserved, int outputBytesPerSample);
aacPlusSettings *aacPlusDecGetDecoderSettingsHandle(aacPlusHandle handle);
int32_t aacPlusDecSetDecoderSettings(aacPlusHandle handle);
// Takes what fits; an empty block marks the end of the input.
int32_t aacPlusStreamFeed(aacPlusHandle handle, const uint8_t *bytes, aacPlusFeedDesc *desc);
int32_t aacPlusStreamDecode(aacPlusHandle handle, uint8_t *out, aacPlusOutDesc *desc, int reserved1, int reserved2);
// Null until a frame was decoded.
const aacPlusStreamInfo *aacPlusDecGetStreamInfo(aacPlusHandle handle);
const char *aacPlusDecGetErrorText(int32_t status);
void aacPlusDecClose(aacPlusHandle handle);
