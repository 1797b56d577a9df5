// The AAC encoder of "aacp" endpoints and of on-demand conversions, over our AAC kit
// layer (AAC-LC from libavcodec in ADTS, ADIF, LATM, LOAS or raw framing). Unlike the
// MP3 encoder it never stops the program: a failed encode is retried after a back-off
// that doubles from 100 ms to 5 s, and a thread that ends leaves only its endpoint
// silent (it leaves the hub, so the other endpoints keep their PCM).
#pragma once

#include <cstdint>
#include <memory>

#include "audio/encoders/aacplus_kit.h"
#include "audio/encoders/encoder_base.h"

class aacenc : public encoderBase {
public:
    static constexpr uint32_t kWorkBytes = 61440;       // PCM per pass, copied from the hub
    static constexpr uint32_t kOutputBlockBytes = 65535; // the thread body's output block
    static constexpr uint32_t kPassCapacity = 8192;      // output capacity of one pass

    aacenc(bool registerAtHub, int sampleRate, int channels, int bitrate, int aacformat);
    ~aacenc() override;

    void setup() override;
    void hook() override {}
    unsigned demand_process(const int16_t *pcm, unsigned bytes, uint8_t *out, unsigned outCapacity) override;
    encoderOutputBuffer *outputBuffer() override { return &m_circBuff; }
    int bitrate() const override { return m_bitrate; }

    // The encoder thread's body.
    int run();

    // The back-off steps after failed encodes (100 ms doubling to 5000 ms); tests
    // shorten them.
    static void setBackoffForTesting(int firstMs, int maxMs);

private:
    struct kitCell {
        aacPlusEncHandle handle = nullptr;
        unsigned lastResult = 0;
    };

    void aacSetup();
    void body();

    std::unique_ptr<kitCell> m_cell;
    const int m_sampleRate;
    const int m_channels;
    const int m_bitrate;
    const int m_aacformat;
    encoderOutputBuffer m_circBuff;
    uint64_t m_bytesIn = 0;
    uint64_t m_bytesOut = 0;
    std::unique_ptr<uint8_t[]> m_work;
};
