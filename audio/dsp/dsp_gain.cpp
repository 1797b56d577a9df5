/*
 * Scales 16-bit samples by a linear factor that setGain derives from decibels; convert copies its
 * input and then runs convertInPlace on the copy.
 */
#include "audio/dsp/dsp_gain.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

void dsp_gain::setGain(bool enabled, double dB) {
    m_gain = dB;
    m_enabled = enabled;
    // An amplitude ratio: 20 dB gives 10, -20 dB gives 0.1.
    m_factor = std::pow(10.0, dB / 20.0);
}

uint32_t dsp_gain::convertInPlace(int, int, int16_t *data, uint32_t bytes) {
    if (bytes & 1u) throw std::runtime_error(std::string("convertInPlace") + " can only except 16 bit values");
    // With a factor of 10, a sample of 5000 becomes 50000 and is clamped to 32767.
    const double f = m_factor;
    for (uint32_t i = 0; i < bytes / 2; ++i) {
        // Clamped in double first: converting an out-of-range double is undefined.
        double v = std::trunc(data[i] * f);
        if (!(v > -32768.0)) v = -32768.0; // also catches a factor that is not a number
        if (v > 32767.0) v = 32767.0;
        data[i] = static_cast<int16_t>(v);
    }
    return bytes;
}

uint32_t dsp_gain::convert(int sampleRate, int channels, const int16_t *in, uint32_t inBytes, int *outRate,
                           int *outChannels, int16_t *out, uint32_t *outBytes) {
    if (inBytes & 1u) throw std::runtime_error(std::string("convert") + " can only except 16 bit values");
    if (outRate) *outRate = sampleRate;
    if (outChannels) *outChannels = channels;
    if (outBytes) *outBytes = inBytes;
    // Answers the size query: the output is as long as the input.
    if (!out) return inBytes;
    // memmove, so the two buffers may overlap.
    if (inBytes) std::memmove(out, in, inBytes);
    return convertInPlace(sampleRate, channels, out, inBytes);
}
