#include "audio/encoders/encoder_base.h"

#include <algorithm>
#include <stdexcept>

#include "audio/decoded_data_hub.h"

encoderBase::encoderBase(bool registerAtHub, int sampleRate, int channels)
    : m_registered(false), m_pcmRate(sampleRate), m_pcmChannels(channels) {
    if (registerAtHub) {
        if (!gDecodedDataHub) throw std::logic_error("registerEncoder no PCM hub exists");
        gDecodedDataHub->registerEncoder(this, sampleRate, channels);
        m_registered = true;
    }
}

encoderBase::~encoderBase() {
    leaveHub();
}

void encoderBase::leaveHub() {
    if (!m_registered) return;
    m_registered = false;
    try {
        if (gDecodedDataHub) gDecodedDataHub->unregisterEncoder(this);
    } catch (...) {
        // Only a hub that forgot us can refuse; there is nothing left to release.
    }
}

bool encoderBase::waitForPcm(uint32_t &available, int &cycles) {
    for (;;) {
        if (getStopFlag()) return false;
        // Blocks until a block comes; setting the stop flag wakes the hub's wait.
        available = gDecodedDataHub->waitForEncoderData(this, -1);
        if (available) break;
        ++cycles;
    }
    encoderOutputBuffer *ring = outputBuffer();
    return !ring || waitForRoom(*ring, std::min(expectedOutputBytes(available), ring->size()), cycles);
}

uint32_t encoderBase::expectedOutputBytes(uint32_t pcmBytes) {
    const int64_t bitsPerSecond = endpointBitsPerSecond(bitrate());
    const int64_t pcmPerSecond = static_cast<int64_t>(m_pcmRate) * m_pcmChannels * 2;
    if (bitsPerSecond <= 0 || pcmPerSecond <= 0) return 1;
    const int64_t bytes = static_cast<int64_t>(pcmBytes) * (bitsPerSecond / 8) / pcmPerSecond;
    return static_cast<uint32_t>(std::clamp<int64_t>(bytes, 1, UINT32_MAX));
}

const uint8_t *encoderBase::pcmData() {
    return reinterpret_cast<const uint8_t *>(gDecodedDataHub->encoderDataPtr(this));
}

void encoderBase::pcmConsumed(uint32_t bytes) {
    gDecodedDataHub->encoderDataConsumed(this, bytes);
}

bool encoderBase::waitForRoom(encoderOutputBuffer &buffer, uint32_t bytes, int &cycles) {
    if (getStopFlag()) return false;
    if (buffer.waitForSpace(bytes, 0)) return true;
    ++cycles;
    // Blocks until the reader makes room for the whole block; setting the stop flag
    // ends the wait. (A block larger than the ring never fits: the thread's blocks are
    // far smaller.)
    return buffer.waitForSpace(bytes, -1);
}

int endpointBitsPerSecond(int configuredBitrate) { return configuredBitrate; }

uint32_t leadBoundBytes(int configuredBitrate) {
    const int64_t bytes = static_cast<int64_t>(endpointBitsPerSecond(configuredBitrate)) / 8 * kLeadBoundSeconds;
    return static_cast<uint32_t>(std::clamp<int64_t>(bytes, 1, kEncoderOutputBufferSize));
}

void encoderBase::updateMeasuredBitrate(encoderOutputBuffer &buffer, uint64_t bytesIn, uint64_t bytesOut,
                                        int sampleRate, int channels) {
    if (bytesIn <= kMeasuredBitrateThreshold) return;
    double seconds = static_cast<double>(bytesIn) / (static_cast<double>(sampleRate) * channels * 2.0);
    buffer.setBitrate(static_cast<double>(bytesOut) * 8.0 / seconds);
}
