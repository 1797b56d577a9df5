// The gain processor: levels the audio by a gain in decibels (replay gain), each
// sample multiplied, truncated toward zero and clamped to 16 bits.
#pragma once

#include "audio/dsp/dsp_interface.h"

class dsp_gain : public dspInterface {
public:
    // A new gain is 0 dB and disabled.
    void setGain(bool enabled, double dB);
    double gain() const { return m_gain; }
    double factor() const { return m_factor; }

    bool isActive() override { return m_enabled; }
    bool canConvertInPlace(int, int, uint32_t) override { return true; }
    // Applies the factor whether enabled or not (the chain runner looks at that).
    // An odd byte count throws std::runtime_error "convertInPlace can only except 16 bit values".
    uint32_t convertInPlace(int sampleRate, int channels, int16_t *data, uint32_t bytes) override;
    // "convert can only except 16 bit values" for an odd byte count.
    uint32_t convert(int sampleRate, int channels, const int16_t *in, uint32_t inBytes, int *outRate,
                     int *outChannels, int16_t *out, uint32_t *outBytes) override;

private:
    double m_gain = 0;
    double m_factor = 1;
    bool m_enabled = false;
};
