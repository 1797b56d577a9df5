/*
 * Finds a sync pattern in a window of bytes and turns the header there into sample rate, channel
 * count and bit rate. Both parsers take the fields in stream order through a bitReader, so an
 * unneeded field is still read, since skipping it would shift those after it. An MPEG header names
 * its bit rate by a table index; an ADTS header has none, so parseAacFrameHeader first has
 * scanAdtsFrames walk the chain of frames and averages over its totals. A failed check returns the
 * record while valid is still false.
 */
#include "audio/decoders/frame_headers.h"

namespace {

// kbit/s by bit-rate index; [MPEG-1 or not][layer 1..3].
const uint16_t kMpeg1Rates[3][16] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
};
// Serves MPEG-2 and MPEG-2.5 alike; the 0 at either end of a row belongs to an index the parser
// rejects before the lookup.
const uint16_t kMpeg2Rates[3][16] = {
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
};
const uint32_t kMpegSampleRates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};

// Sampling-frequency index to Hz; 12 has none.
const uint32_t kAacSampleRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  0};

// Reads p[1], so the caller must have two bytes at p.
bool adtsSync(const uint8_t *p) { return p[0] == 0xFF && (p[1] & 0xF0) == 0xF0; }

} // namespace

frameHeaderInfo parseMp3FrameHeader(const uint8_t *data, uint32_t length) {
    frameHeaderInfo info;
    if (!data) return info;
    uint32_t i = 0;
    while (i + 1 < length && !(data[i] == 0xFF && (data[i + 1] & 0xE0) == 0xE0)) ++i;
    // The 32 bits read below need four bytes. Testing for the end first also covers an empty
    // window.
    if (i + 1 >= length || length - i < 4) return info;
    try {
        bitReader r(data + i, length - i);
        const uint32_t sync = r.read<uint32_t>(11);
        const unsigned versionHigh = r.read<unsigned>(1), versionLow = r.read<unsigned>(1);
        const unsigned layerCode = r.read<unsigned>(2);
        r.read<unsigned>(1); // protection
        const unsigned bitrateIndex = r.read<unsigned>(4);
        const unsigned rateIndex = r.read<unsigned>(2);
        r.read<unsigned>(1); // padding
        r.read<unsigned>(1); // private
        const unsigned channelMode = r.read<unsigned>(2);
        r.read<unsigned>(2); // mode extension
        r.read<unsigned>(4); // copyright, original, emphasis
        // The code runs backwards: 3 is layer 1 and 1 is layer 3. Code 0 would give layer 4 and
        // index past the tables, so it is rejected before the lookup.
        const unsigned layer = 4 - layerCode;
        if (sync != 0x7FF || layerCode == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) return info;
        int version; // 0: MPEG-1, 1: MPEG-2, 2: MPEG-2.5
        if (versionHigh && versionLow)
            version = 0;
        else if (versionHigh)
            version = 1;
        else if (!versionLow) {
            // For layer 3, index 8 is 64 kbit/s, the highest rate accepted for MPEG-2.5.
            if (layer != 3 || bitrateIndex > 8) return info;
            version = 2;
        } else
            return info;
        info.channels = channelMode == 3 ? 1 : 2;
        // Bytes FF FB 90 00 give version 0, layer 3, bit-rate index 9 and rate index 0: 128 x 1000
        // bit/s at 44100 Hz, two channels.
        info.bitrate = uint32_t(version == 0 ? kMpeg1Rates[layer - 1][bitrateIndex] : kMpeg2Rates[layer - 1][bitrateIndex]) *
                       1000u;
        info.sampleRate = kMpegSampleRates[version][rateIndex];
        info.valid = true;
    } catch (const std::runtime_error &) {
        info = frameHeaderInfo();
    }
    return info;
}

std::pair<uint32_t, uint32_t> scanAdtsFrames(const uint8_t *data, uint32_t length) {
    if (!data) return {0, 0};
    uint32_t i = 0;
    while (i + 1 < length && !adtsSync(data + i)) ++i;
    if (i + 1 >= length || length - i <= 8) return {0, 0};
    uint32_t left = length - i;
    const uint8_t *p = data + i;
    uint32_t blocks = 0, bytes = 0;
    while (true) {
        bitReader r(p, left); // at least 9 bytes are left: the header's 7 fit
        const uint32_t sync = r.read<uint32_t>(12);
        r.read<uint32_t>(16); // id, layer, protection, profile, rate index, private, channels, original, home
        r.read<uint32_t>(2);  // copyright-id bit and start
        const uint32_t frameLength = r.read<uint32_t>(13);
        r.read<uint32_t>(11); // buffer fullness
        const uint32_t rawBlocks = r.read<uint32_t>(2);
        // A length of at least 9 also guarantees that the walk advances. The bytes counted so far
        // are still returned, but 0 blocks make the caller's bit rate 0.
        if (sync != 0xFFF || frameLength <= 8) return {0, bytes};
        blocks += rawBlocks + 1;
        bytes += frameLength;
        // Leaving before the subtraction keeps left from wrapping. With 1000 bytes and one-block
        // frames of 400, the third frame has only 200 left and the result is 3 blocks and 1200
        // bytes.
        if (frameLength > left) return {blocks, bytes};
        left -= frameLength;
        p += frameLength;
        if (left <= 8) return {blocks, bytes};
    }
}

frameHeaderInfo parseAacFrameHeader(const uint8_t *data, uint32_t length) {
    frameHeaderInfo info;
    if (!data) return info;
    const std::pair<uint32_t, uint32_t> frames = scanAdtsFrames(data, length);
    uint32_t i = 0;
    // Four bytes must remain for the ADIF comparison. The subtraction cannot wrap, because the
    // loop stops before i passes length.
    for (; length - i > 3 && i < length; ++i) {
        if (adtsSync(data + i)) break;
        if (data[i] == 'A' && data[i + 1] == 'D' && data[i + 2] == 'I' && data[i + 3] == 'F') {
            // ADIF has no chain of frames to average: no duration.
            return info;
        }
    }
    if (length - i <= 3 || length - i < 7) return info;
    try {
        bitReader r(data + i, length - i);
        const uint32_t sync = r.read<uint32_t>(12);
        r.read<unsigned>(1); // id
        r.read<unsigned>(2); // layer
        r.read<unsigned>(1); // protection absent
        r.read<unsigned>(2); // profile
        const unsigned rateIndex = r.read<unsigned>(4);
        r.read<unsigned>(1); // private
        const unsigned channels = r.read<unsigned>(3);
        r.read<unsigned>(4); // original, home, copyright-id bit and start
        const uint32_t frameLength = r.read<uint32_t>(13);
        if (sync != 0xFFF || channels < 1 || channels > 6 || rateIndex > 12 || frameLength <= 8) return info;
        info.sampleRate = kAacSampleRates[rateIndex];
        info.channels = channels;
        const uint64_t blocks = frames.first;
        // A block is 1024 samples: 3 blocks in 1200 bytes at 44100 Hz give 423360000 / 3072 =
        // 137812 bit/s. In 32 bits the product would wrap beyond about 12000 frame bytes at that
        // rate.
        info.bitrate = blocks ? static_cast<uint32_t>(uint64_t(info.sampleRate) * frames.second * 8 / (blocks * 1024)) : 0;
        info.valid = true;
    } catch (const std::runtime_error &) {
        info = frameHeaderInfo();
    }
    return info;
}
