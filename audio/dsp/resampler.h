// Converts a stream of interleaved signed 16-bit PCM from one (rate, channels) pair
// to another, mono or stereo on either side, any two rates. The state carries over
// between calls, so a stream delivered in blocks of any size converts as if it were
// one piece (only whole input frames are taken; a trailing partial frame is ignored).
// Equal formats are a plain copy.
//
// Each output frame k sits at input position k x inRate / outRate (exact, rational);
// it is made once input frame floor(position) has been taken, from the four most
// recent input frames, the fractional part choosing the kernel row.
//
// Not thread-safe: one owner (the PCM hub under its lock, or one converter thread).
#pragma once

#include <cstdint>

#include "audio/dsp/rational.h"

class resampler {
public:
    // Throws std::logic_error "configure unsupported format R/C" for a channel count
    // other than 1 or 2 or a rate <= 0 on either side.
    resampler(int inRate, int inChannels, int outRate, int outChannels);
    ~resampler();
    resampler(const resampler &) = delete;
    resampler &operator=(const resampler &) = delete;

    // Nothing when the input format and output rate are unchanged; otherwise picks
    // the routine, logs it, stores the formats and restarts the stream (totals kept).
    void configure(int inRate, int inChannels, int outRate, int outChannels);
    // configure with a new input format and the stored output format, when it differs.
    void setInputFormat(int inRate, int inChannels);

    // Converts inBytes of input into out (room outMaxBytes); returns the bytes written.
    // Throws std::runtime_error "_nullFunc output limit exceeded" /
    // "_resampler output limit exceeded" when the output does not fit; the input is
    // counted in the totals even then.
    uint32_t process(const int16_t *in, uint32_t inBytes, int16_t *out, uint32_t outMaxBytes);

    // Bounds for callers that work through a large block in pieces. Neither depends on
    // the stream state, so they hold for any call in the stored formats.
    // The most bytes process can write for inBytes of input.
    uint64_t maxOutputBytes(uint64_t inBytes) const {
        return maxOutputBytes(m_inRate, m_inChannels, m_outRate, m_outChannels, inBytes);
    }
    // The most input bytes (whole frames) whose output surely fits outRoomBytes; 0 when
    // not even one input frame is sure to fit.
    uint32_t inputBytesFitting(uint32_t outRoomBytes) const {
        return inputBytesFitting(m_inRate, m_inChannels, m_outRate, m_outChannels, outRoomBytes);
    }
    // The same for a converter between these formats (rates > 0, 1 or 2 channels).
    static uint64_t maxOutputBytes(int inRate, int inChannels, int outRate, int outChannels, uint64_t inBytes);
    static uint32_t inputBytesFitting(int inRate, int inChannels, int outRate, int outChannels,
                                      uint32_t outRoomBytes);

    bool active() const { return m_routine == &resampler::_resampler; }
    int inRate() const { return m_inRate; }
    int inChannels() const { return m_inChannels; }
    int outRate() const { return m_outRate; }
    int outChannels() const { return m_outChannels; }
    double secondsIn() const { return m_secondsIn; }
    double secondsOut() const { return m_secondsOut; }
    uint64_t bytesIn() const { return m_bytesIn; }
    uint64_t bytesOut() const { return m_bytesOut; }

private:
    uint32_t _nullFunc(const int16_t *in, uint32_t inBytes, int16_t *out, uint32_t outMaxBytes);
    uint32_t _resampler(const int16_t *in, uint32_t inBytes, int16_t *out, uint32_t outMaxBytes);

    int32_t m_history0[4] = {0, 0, 0, 0};
    int32_t m_history1[4] = {0, 0, 0, 0};
    int m_inRate = 0;
    int m_outRate = 0;
    int m_inChannels = 0;
    int m_outChannels = 0;
    double m_secondsIn = 0;
    double m_secondsOut = 0;
    uint64_t m_bytesIn = 0;
    uint64_t m_bytesOut = 0;
    rational m_step;
    int64_t m_intPosition = 0;
    int64_t m_framesConsumed = 0;
    rational m_position;
    rational m_fraction;
    bool m_waitingForInput = false;
    uint32_t (resampler::*m_routine)(const int16_t *, uint32_t, int16_t *, uint32_t) = &resampler::_nullFunc;
};
