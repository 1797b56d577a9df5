// The frame-header parsers with which the MP3 and AAC decoders estimate a file's
// playing time from its first bytes, and the bit reader they share. They never read
// outside the bytes they are given and never throw: a header that is cut off or
// breaks a rule is simply not valid.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <utility>

// What a header says; only a valid record carries meaning.
struct frameHeaderInfo {
    uint32_t sampleRate = 0; // Hz
    uint32_t channels = 0;
    uint32_t bitrate = 0;    // bits per second
    bool valid = false;
};

// Takes bits most significant first. Taking a bit past the end throws
// std::runtime_error "Inadequate header bits".
class bitReader {
public:
    bitReader() = default;
    bitReader(const uint8_t *data, uint32_t length) { init(data, length); }
    void init(const uint8_t *data, uint32_t length) {
        m_bytesLeft = length;
        m_next = data;
        m_bitsLeft = 0;
        m_current = 0;
    }
    // n (at most the width of T) bits, shifted in at the low end.
    template <class T>
    T read(unsigned n) {
        T v = 0;
        for (unsigned i = 0; i < n; ++i) v = static_cast<T>((v << 1) | bit());
        return v;
    }
    // n single bits into n consecutive bytes.
    void readBits(unsigned n, uint8_t *out) {
        for (unsigned i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(bit());
    }

private:
    unsigned bit() {
        if (m_bitsLeft == 0) {
            if (m_bytesLeft == 0) throw std::runtime_error("Inadequate header bits");
            m_current = *m_next++;
            --m_bytesLeft;
            m_bitsLeft = 8;
        }
        --m_bitsLeft;
        return (m_current >> m_bitsLeft) & 1u;
    }

    uint32_t m_bytesLeft = 0;
    const uint8_t *m_next = nullptr;
    uint32_t m_bitsLeft = 0;
    uint8_t m_current = 0;
};

// The first MPEG audio sync (0xFF, then a byte with its three highest bits set) and
// the header there, with the bit-rate tables of MPEG-1 and MPEG-2 (also for 2.5).
// Only that first candidate is examined.
frameHeaderInfo parseMp3FrameHeader(const uint8_t *data, uint32_t length);

// The ADTS frames from the first sync on: raw data blocks and bytes of the unbroken
// chain of frames in the window (a frame cut off by its end counted in full). A
// broken chain gives 0 blocks.
std::pair<uint32_t, uint32_t> scanAdtsFrames(const uint8_t *data, uint32_t length);

// The first ADTS header (or "ADIF", which never gives a valid record), with the
// average bit rate of the frames scanAdtsFrames finds: rate x frame bytes x 8 /
// (blocks x 1024), 0 when there are no blocks.
frameHeaderInfo parseAacFrameHeader(const uint8_t *data, uint32_t length);
