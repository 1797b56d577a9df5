// The MP3 encoder of "mp3" and "mpeg" endpoints and of on-demand conversions, over our
// MP3s kit layer. The thread body (run) takes the hub's PCM for this encoder, encodes
// it and writes the bytes into m_circBuff; an error in it stops the whole program (an
// MP3 endpoint that cannot encode is a configuration the operator must fix).
//
// The PCM stays 16-bit all the way: each piece is copied from the hub (released there
// at once) into the encoder's own buffer in host byte order, and the kit hands it to
// LAME as it is.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio/encoders/encoder_base.h"
#include "audio/encoders/mp3s_kit.h"

class mp3enc : public encoderBase {
public:
    // PCM taken per piece, and the output block of the thread body.
    static constexpr uint32_t kMaxPieceBytes = 65536;
    static constexpr uint32_t kPcmSamples = kMaxPieceBytes / 2;
    static constexpr uint32_t kOutputBlockBytes = 65536;

    mp3enc(bool registerAtHub, int sampleRate, int channels, int bitrate, int mp3quality, int mp3mode);
    ~mp3enc() override;

    void setup() override;
    void hook() override {}
    unsigned demand_process(const int16_t *pcm, unsigned bytes, uint8_t *out, unsigned outCapacity) override;
    encoderOutputBuffer *outputBuffer() override { return &m_circBuff; }
    int bitrate() const override { return m_bitrate; }

    // The encoder thread's body.
    int run();

    const std::string &tag() const { return m_tag; }

private:
    void mp3Setup();
    // Copies floor(min(bytes, kMaxPieceBytes) / 2) samples of little-endian 16-bit PCM
    // into m_pcm from its start, in host byte order; returns the sample count.
    uint32_t convert(const uint8_t *pcm, uint32_t bytes);
    void body();

    std::unique_ptr<mp3sEncHandle> m_handle; // the cell holding the kit's instance
    int m_srfnf = 0;
    encoderOutputBuffer m_circBuff;
    const int m_sampleRate;
    const int m_channels;
    const int m_bitrate;
    const int m_mp3quality;
    const int m_mp3mode;
    const std::string m_tag;
    std::unique_ptr<int16_t[]> m_pcm;
    uint64_t m_bytesIn = 0;
    uint64_t m_bytesOut = 0;
};
