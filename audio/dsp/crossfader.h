// Joins consecutive tracks of one output stream. The stream runs through a delay line
// that holds the last few seconds of audio; start() makes the audio still in the line
// (the end of the outgoing track) fade out linearly under the start of the incoming
// track, after which the incoming track continues, delayed again once the line has
// refilled. Works on interleaved signed 16-bit PCM in the output's own format.
//
// Not thread-safe: used by the decode thread under the PCM hub's lock only, hence the
// delay line's no-op lock policy.
#pragma once

#include <cstdint>

#include "foundation/buffers.h"

class crossfader {
public:
    // The line holds seconds x 2 x rate x channels bytes; more than 2^31 - 1 bytes
    // throws std::logic_error "crossfader delay line too long". A line of 0 bytes
    // passes the audio straight through.
    crossfader(uint32_t seconds, uint32_t sampleRate, uint32_t channels);
    ~crossfader();
    crossfader(const crossfader &) = delete;
    crossfader &operator=(const crossfader &) = delete;

    // Begins a fade over everything the line now holds (restarts a running one).
    void start();
    // Runs the fade and the delay line over inBytes of input into out (room
    // outMaxBytes); returns the bytes produced. A call never produces more than it
    // takes, so room for the whole input is all it needs; with less it would have to
    // drop input, and it refuses instead: std::logic_error "crossfader process output
    // room R bytes is less than the input N bytes", nothing taken.
    uint32_t process(const int16_t *in, uint32_t inBytes, int16_t *out, uint32_t outMaxBytes);

    uint32_t delaySize() const { return m_delaySize; }
    uint32_t delayFill() const { return m_delayLine.fill(); }
    uint32_t fadeRemaining() const { return m_fadeRemaining; }
    uint64_t crossfaderBytesIn() const { return m_bytesIn; }
    uint64_t crossfaderBytesOut() const { return m_bytesOut; }

private:
    uint32_t m_sampleRate;
    uint32_t m_channels;
    uint32_t m_seconds;
    uint32_t m_delaySize;
    circularBuffer<nullLock> m_delayLine;
    uint32_t m_fadeRemaining = 0;
    uint64_t m_bytesIn = 0;
    uint64_t m_bytesOut = 0;
};
