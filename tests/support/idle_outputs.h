// Stand-ins for the parts of an endpoint a test does not exercise: an encoder that
// never runs (its ring stays empty) and a title sink that forgets what it gets. For
// endpoint factories installed with setEndpointFactoryForTesting.
#pragma once

#include <cstdint>
#include <ctime>

#include "audio/encoders/encoder_base.h"
#include "outputs/metadata_sink.h"

namespace testSupport {

class idleEncoder : public abstractEncoder {
public:
    explicit idleEncoder(uint32_t ringBytes = 4096) : m_ring(ringBytes) {}
    void start() override {}
    int join() override { return 0; }
    encoderOutputBuffer *outputBuffer() override { return &m_ring; }
    int bitrate() const override { return 128000; }

private:
    encoderOutputBuffer m_ring;
};

class nullSink : public metadataSink {
public:
    void pushMetadata(const metadataItem &) override {}
    void pushMetadata(const uniString::utf8 &, const metadata &, time_t) override {}
    metadataItem lastMetadata() override { return metadataItem(); }
    metadataDelay_t metadataDelay() override { return {0, 0.0}; }
    metadataDelay_t bufferDelay() override { return {0, 0.0}; }
};

} // namespace testSupport
