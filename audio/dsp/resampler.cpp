/*
 * Moves an exact read position by inRate / outRate for each output frame, takes input frames until
 * their count reaches the position's whole part, and weighs each channel's last four samples into
 * one output sample. configure chooses between this routine and a plain copy and clears the stream
 * state; process calls the chosen one through a member pointer and keeps the totals. When the
 * input ends in the middle of a step, the pending position stays in the object and the next call
 * resumes there. The two bound functions use the formats alone, so callers can size their blocks
 * before calling process.
 */
#include "audio/dsp/resampler.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "audio/dsp/interpolate4.h"
#include "config/config.h"
#include "foundation/logger.h"
#include "foundation/utilities.h"

namespace {

// The histories hold two channels, and a rate must be positive to divide by.
void checkFormat(int rate, int channels) {
    if (rate <= 0 || channels < 1 || channels > 2)
        throw std::logic_error("configure unsupported format " + tos(rate) + "/" + tos(channels));
}

// Drops the oldest sample and appends v, which keeps the oldest-first order that interpolate4
// expects.
inline void push(int32_t h[4], int16_t v) {
    h[0] = h[1];
    h[1] = h[2];
    h[2] = h[3];
    h[3] = v;
}

} // namespace

resampler::resampler(int inRate, int inChannels, int outRate, int outChannels) {
    configure(inRate, inChannels, outRate, outChannels);
}

resampler::~resampler() {
    ILOG("[resampler] tIn=" + tos(m_secondsIn) + " tOut=" + tos(m_secondsOut) + " bIn=" + tos(m_bytesIn) +
         " bOut=" + tos(m_bytesOut));
}

void resampler::configure(int inRate, int inChannels, int outRate, int outChannels) {
    // Repeating the same formats must not disturb a running stream. m_outChannels is 0 until a
    // configure has succeeded; without that test, four zeros would match the initial fields and
    // return instead of throwing.
    if (inRate == m_inRate && inChannels == m_inChannels && outRate == m_outRate && m_outChannels != 0 &&
        outChannels == m_outChannels)
        return;
    // Both sides are checked before a member changes, so a refused format leaves the old
    // conversion intact.
    checkFormat(inRate, inChannels);
    checkFormat(outRate, outChannels);
    if (inRate == outRate && inChannels == outChannels) {
        ILOG("[resampler] deactivated " + tos(inRate) + "/" + tos(inChannels) + " == " + tos(inRate) + "/" +
             tos(inChannels));
        m_routine = &resampler::_nullFunc;
    } else {
        ILOG("[resampler] resampling " + tos(inRate) + "/" + tos(inChannels) + " == " + tos(outRate) + "/" +
             tos(outChannels));
        m_routine = &resampler::_resampler;
    }
    m_inRate = inRate;
    m_inChannels = inChannels;
    m_outRate = outRate;
    m_outChannels = outChannels;
    // From 44100 to 48000 the step is 44100/48000, unreduced. The first addition gives the
    // position that denominator, and later ones only add numerators, so the denominator does not
    // grow with the stream.
    m_step = static_cast<int64_t>(inRate);
    m_step /= outRate;

    m_intPosition = 0;
    m_framesConsumed = 0;
    m_waitingForInput = false;
    m_position = rational();
    m_fraction = rational();
    std::memset(m_history0, 0, sizeof m_history0);
    std::memset(m_history1, 0, sizeof m_history1);
}

void resampler::setInputFormat(int inRate, int inChannels) {
    if (inRate != m_inRate || inChannels != m_inChannels) configure(inRate, inChannels, m_outRate, m_outChannels);
}

uint32_t resampler::process(const int16_t *in, uint32_t inBytes, int16_t *out, uint32_t outMaxBytes) {
    m_bytesIn += inBytes;
    m_secondsIn += static_cast<double>(inBytes) / m_inChannels / 2.0 / m_inRate;
    const uint32_t n = (this->*m_routine)(in, inBytes, out, outMaxBytes);
    m_bytesOut += n;
    m_secondsOut += static_cast<double>(n) / m_outChannels / 2.0 / m_outRate;
    return n;
}

// A call that takes F input frames, after C were taken before, makes the frames k with
// C - 1 < floor(k x in / out) <= C + F (those sitting exactly at C may have waited for
// it), so at most ceil((F + 1) x out / in) of them.
uint64_t resampler::maxOutputBytes(int inRate, int inChannels, int outRate, int outChannels, uint64_t inBytes) {
    if (inRate == outRate && inChannels == outChannels) return inBytes;
    const uint64_t frames = inBytes / (2u * static_cast<uint64_t>(inChannels));
    if (frames == 0) return 0;
    const uint64_t in = static_cast<uint64_t>(inRate), out = static_cast<uint64_t>(outRate);
    // Adding in - 1 rounds the division up. 100 input frames from 44100 to 48000 give (101 x 48000
    // + 44099) / 44100 = 110 frames, which is 440 bytes in stereo.
    return ((frames + 1) * out + in - 1) / in * 2u * static_cast<uint64_t>(outChannels);
}

uint32_t resampler::inputBytesFitting(int inRate, int inChannels, int outRate, int outChannels,
                                      uint32_t outRoomBytes) {
    const uint64_t inFrameBytes = 2u * static_cast<uint64_t>(inChannels);
    uint64_t frames = 0;
    if (inRate == outRate && inChannels == outChannels) {
        frames = outRoomBytes / inFrameBytes;
    } else {
        // The largest F with (F + 1) x out <= room frames x in.
        const uint64_t room = outRoomBytes / (2u * static_cast<uint64_t>(outChannels));
        // The inverse of the bound above: room for 110 frames gives 110 x 44100 / 48000 = 101,
        // less one is 100 input frames.
        const uint64_t most = room * static_cast<uint64_t>(inRate) / static_cast<uint64_t>(outRate);
        frames = most > 0 ? most - 1 : 0;
    }
    // The cap keeps the result a whole number of frames that still fits 32 bits.
    return static_cast<uint32_t>(std::min<uint64_t>(frames, 0xffffffffu / inFrameBytes) * inFrameBytes);
}

uint32_t resampler::_nullFunc(const int16_t *in, uint32_t inBytes, int16_t *out, uint32_t outMaxBytes) {
    if (inBytes > outMaxBytes) throw std::runtime_error(std::string("_nullFunc") + " output limit exceeded");
    // memcpy must not be given null pointers even for zero bytes, so an empty block skips it.
    if (inBytes) std::memcpy(out, in, inBytes);
    return inBytes;
}

uint32_t resampler::_resampler(const int16_t *in, uint32_t inBytes, int16_t *out, uint32_t outMaxBytes) {
    if (inBytes == 0) return 0;
    // Whole frames only: a partial frame at the end would be read as half of one.
    uint32_t inSamples = inBytes / 2;
    inSamples -= inSamples % static_cast<uint32_t>(m_inChannels);
    const uint32_t outLimit = outMaxBytes / 2;
    uint32_t written = 0;
    const bool stereoIn = m_inChannels == 2;

    // Ends as soon as the last input frame is used; further outputs due from the same histories
    // are made when the next call brings input.
    while (inSamples != 0) {
        // A position left waiting by the previous call has not produced its frame yet; stepping
        // again would skip that output.
        if (!m_waitingForInput) {
            m_position += m_step;
            m_intPosition = m_position.quotient();
            m_fraction = m_position;
            m_fraction -= m_intPosition;
        }
        m_waitingForInput = false;

        // From 48000 to 8000 each step takes six input frames. When the output rate is higher, a
        // step may take none and reuse the histories.
        while (m_intPosition > m_framesConsumed) {
            if (inSamples == 0) {
                m_waitingForInput = true;
                break;
            }
            ++m_framesConsumed;
            push(m_history0, *in++);
            if (stereoIn) push(m_history1, *in++);
            inSamples -= static_cast<uint32_t>(m_inChannels);
        }
        if (m_waitingForInput) break;

        // Checked before the frame is stored, so nothing is written past the output room.
        if (outLimit < written + static_cast<uint32_t>(m_outChannels))
            throw std::runtime_error(std::string("_resampler") + " output limit exceeded");
        const float f = m_fraction.toFloat();
        if (!stereoIn) {
            const int v = interpolate4(f, m_history0);
            out[written] = static_cast<int16_t>(v);
            if (m_outChannels == 2) out[written + 1] = static_cast<int16_t>(v);
        } else if (m_outChannels == 2) {
            out[written] = static_cast<int16_t>(interpolate4(f, m_history0));
            out[written + 1] = static_cast<int16_t>(interpolate4(f, m_history1));
        } else {
            // The two channels are added as int and halved before narrowing: 30000 + 30000 would
            // not fit 16 bits.
            out[written] = static_cast<int16_t>((interpolate4(f, m_history0) + interpolate4(f, m_history1)) / 2);
        }
        written += static_cast<uint32_t>(m_outChannels);
    }

    if (gConfig.resamplerdebug())
        DLOG("[resampler] " + tos(m_inRate) + "/" + tos(m_inChannels) + "->" + tos(m_outRate) + "/" +
             tos(m_outChannels) + " " + tos(inBytes) + "->" + tos(written * 2));
    return written * 2;
}
