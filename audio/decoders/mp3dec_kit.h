// The MP3 decoder kit: a C-style decoder of MPEG-1, 2 and 2.5 audio that is fed
// bytes and gives back interleaved signed 16-bit PCM, over libmpg123's feed mode.
//
// Every call returns a 32-bit status; a status whose two highest bits are both set is
// an error, any other is success. The kit holds up to 131,072 bytes of fed input;
// mp3decFill takes everything it is offered (ask mp3decGetFreeInputSpace first), and
// mp3decDecode then decodes what it can into the caller's buffer. One decode call's
// output is always of one format: when the stream's format changes, the call ends
// before the first sample of the new one, and mp3decGetStreamInfo describes the bytes
// the last call produced. After mp3decSetInputEof decoding drains what the kit holds.
// Junk between frames is skipped (no resync limit); the output has the stream's own
// rate and channel count, with libmpg123's defaults (gapless decoding included), so a
// file decodes exactly as `mpg123 -s` decodes it.
#pragma once

#include <cstdint>

using mp3decStatus = uint32_t;
struct mp3decKit;
using mp3decHandle = mp3decKit *;

struct mp3decStreamInfo {
    uint32_t sampleRate;
    uint32_t channels;
};

constexpr mp3decStatus kMp3decOk = 0;
constexpr mp3decStatus kMp3decErrorBits = 0xC0000000u;
// The kit's own errors; libmpg123's error code n becomes kMp3decErrorBits | n.
constexpr mp3decStatus kMp3decErrorNoHandle = kMp3decErrorBits | 0x10000u;
constexpr mp3decStatus kMp3decErrorOpen = kMp3decErrorBits | 0x10001u;
constexpr uint32_t kMp3decInputBytes = 131072;

inline bool mp3decFailed(mp3decStatus s) { return (s & kMp3decErrorBits) == kMp3decErrorBits; }

// The three arguments are reserved and must be 0.
mp3decStatus mp3decOpen(mp3decHandle *handle, int reserved1, int reserved2, int reserved3);
mp3decStatus mp3decGetFreeInputSpace(mp3decHandle handle, uint32_t *count);
mp3decStatus mp3decFill(mp3decHandle handle, const uint8_t *bytes, uint32_t count, uint32_t *used);
mp3decStatus mp3decSetInputEof(mp3decHandle handle);
mp3decStatus mp3decDecode(mp3decHandle handle, uint8_t *out, uint32_t size, uint32_t *produced);
// Null until a decode call has produced PCM.
const mp3decStreamInfo *mp3decGetStreamInfo(mp3decHandle handle);
void mp3decClose(mp3decHandle handle);

// Tests only: while set, mp3decOpen fails.
void mp3decFailOpenForTest(bool fail);
