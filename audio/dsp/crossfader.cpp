/*
 * Delays PCM by the length of a ring buffer and, after start(), mixes what that buffer holds with
 * new input. While m_fadeRemaining is not 0, process() drains the line into the mix and stores
 * none of the input it mixes; afterwards the input refills the line, and output resumes once the
 * line is full. One call can pass from the first phase into the second. The byte totals feed the
 * destructor's log line.
 */
#include "audio/dsp/crossfader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "foundation/logger.h"
#include "foundation/utilities.h"

namespace {

// 5 seconds of 44100 Hz stereo take 5 x 2 x 44100 x 2 = 882000 bytes.
uint32_t delayBytes(uint32_t seconds, uint32_t sampleRate, uint32_t channels) {
    // In 64 bits: the 32-bit product wraps for long lines at high rates.
    const uint64_t size = uint64_t{seconds} * 2u * sampleRate * channels;
    if (size > 0x7fffffffu) throw std::logic_error("crossfader delay line too long");
    return static_cast<uint32_t>(size);
}

// Samples are read and written bytewise: a block may start at an odd byte.
inline int16_t sampleAt(const uint8_t *p) {
    int16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

} // namespace

// m_delayLine is sized from m_delaySize, so that member must stay declared before it.
crossfader::crossfader(uint32_t seconds, uint32_t sampleRate, uint32_t channels)
    : m_sampleRate(sampleRate), m_channels(channels), m_seconds(seconds),
      m_delaySize(delayBytes(seconds, sampleRate, channels)), m_delayLine(m_delaySize) {}

crossfader::~crossfader() {
    const double perSecond = static_cast<double>(m_sampleRate) * m_channels;
    // The factor 0.5 turns bytes into 16-bit samples.
    const double in = perSecond > 0 ? static_cast<double>(m_bytesIn) / perSecond * 0.5 : 0.0;
    const double out = perSecond > 0 ? static_cast<double>(m_bytesOut) / perSecond * 0.5 : 0.0;
    ILOG("[crossfader] in=" + tos(in) + " out=" + tos(out));
}

// An empty line gives no fade.
void crossfader::start() {
    const uint64_t line = uint64_t{m_seconds} * m_sampleRate * 2u * m_channels;
    m_fadeRemaining = static_cast<uint32_t>(std::min<uint64_t>(m_delayLine.fill(), line));
}

uint32_t crossfader::process(const int16_t *inSamples, uint32_t inBytes, int16_t *outSamples, uint32_t outMax) {
    const uint8_t *in = reinterpret_cast<const uint8_t *>(inSamples);
    uint8_t *out = reinterpret_cast<uint8_t *>(outSamples);
    if (outMax < inBytes)
        throw std::logic_error("crossfader process output room " + tos(outMax) + " bytes is less than the input " +
                               tos(inBytes) + " bytes");
    const uint32_t offered = inBytes;
    uint32_t produced = 0;

    if (m_delaySize == 0) {
        // No line: nothing to delay or mix.
        produced = std::min(inBytes, outMax);
        if (produced) std::memmove(out, in, produced);
        m_bytesIn += offered;
        m_bytesOut += produced;
        return produced;
    }

    if (m_fadeRemaining > m_delayLine.fill()) m_fadeRemaining = m_delayLine.fill();

    if (m_fadeRemaining != 0) {
        const uint32_t n = std::min({outMax, m_fadeRemaining, m_delayLine.fill(), inBytes});
        m_delayLine.readTHROW(out, n);
        const long double full = m_delaySize / 2;
        const long double left = m_fadeRemaining / 2;
        for (uint32_t i = 0; i < n / 2; ++i) {
            // Weight of the outgoing track, falling with each sample, not each frame. A full
            // 1000-byte line starts at 500 / 500 = 1 and reaches 0.5 after 250 samples; a
            // half-full one starts at 0.5. Since left is taken anew in each call, the slope
            // continues across blocks.
            const long double w = (left - i) / full;
            const long double mixed = sampleAt(out + 2 * i) * w + sampleAt(in + 2 * i) * (1.0L - w);
            // Truncate toward zero, then clamp.
            long double t = mixed < 0 ? -std::floor(-mixed) : std::floor(mixed);
            t = std::clamp(t, -32768.0L, 32767.0L);
            const int16_t v = static_cast<int16_t>(t);
            std::memcpy(out + 2 * i, &v, 2);
        }
        m_fadeRemaining -= n;
        outMax -= n;
        inBytes -= n;
        produced = n;
        // The fade outlasts this input, which has been mixed in whole, so nothing remains to
        // store.
        if (m_fadeRemaining != 0) {
            m_bytesIn += offered;
            m_bytesOut += produced;
            return produced;
        }
        out += n;
        in += n;
    }

    while (inBytes != 0 && outMax != 0) {
        // A full line must give up k bytes before it can take k new ones. For a 1000-byte line
        // holding 900 and an input of 300, 100 bytes fill it, then 200 go out and 200 come in.
        if (m_delayLine.full()) {
            const uint32_t k = std::min({outMax, m_delayLine.fill(), inBytes});
            m_delayLine.readTHROW(out, k);
            outMax -= k;
            produced += k;
            out += k;
        }
        const uint32_t k = std::min(inBytes, m_delayLine.space());
        m_delayLine.writeTHROW(in, k);
        if (k == inBytes || outMax == 0) break;
        inBytes -= k;
        in += k;
    }
    m_bytesIn += offered;
    m_bytesOut += produced;
    return produced;
}
