// An audio processor of a gain chain. Inactive processors are skipped; one that can
// work in place does so, any other converts into a second buffer and may change the
// block's format.
#pragma once

#include <cstdint>

class dspInterface {
public:
    virtual ~dspInterface() = default;
    // Whether the processor changes the audio at all.
    virtual bool isActive() = 0;
    virtual bool canConvertInPlace(int sampleRate, int channels, uint32_t bytes) = 0;
    // Processes the block in place; returns its new length in bytes.
    virtual uint32_t convertInPlace(int sampleRate, int channels, int16_t *data, uint32_t bytes) = 0;
    // Called first with out null: returns the output bytes it needs. Then with an output
    // buffer: converts, sets the output format and length, returns the length.
    virtual uint32_t convert(int sampleRate, int channels, const int16_t *in, uint32_t inBytes, int *outRate,
                             int *outChannels, int16_t *out, uint32_t *outBytes) = 0;
};
