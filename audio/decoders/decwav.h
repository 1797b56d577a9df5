// The decoder of RIFF/WAVE files of 16-bit integer PCM and of the sound card.
//
// openFile walks the chunks until it has seen both "fmt " and "data" (in either
// order; other chunks are skipped by their size and pad byte) and accepts only
// 16-bit PCM of 1 or 2 channels at 8000 to 96000 Hz. diskDecode then hands the data
// chunk to the sink as stored, in blocks of up to 4096 bytes of whole frames. Sizes
// and offsets are 64-bit, so files over 2 GiB work, and the data size used never
// passes the end of the file (a placeholder size of 0xFFFFFFFF gives the true length).
//
// captureDecode moves what the capture thread put into gCaptureBuffer, in the format
// of the options capturesamplerate and capturechannels, through the capture gain
// chain into the PCM hub. WAV files carry no tags for this program.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "audio/decoders/abstract_decoder.h"

class decwav : public abstractDecoder {
public:
    static constexpr uint32_t kBlockBytes = 4096;

    // The first 16 bytes of the "fmt " chunk.
    struct wavFormat {
        uint16_t formatTag = 0;
        uint16_t channels = 0;
        uint32_t sampleRate = 0;
        uint32_t byteRate = 0;
        uint16_t blockAlign = 0;
        uint16_t bitsPerSample = 0;
    };

    decwav();
    ~decwav() override;

    audioLength getFileInfo(FILE *file, const std::string &path, metadata &tags, pcmSinkFunction sink) override;
    bool diskDecode() override;
    void djDecode() override;
    bool djFinalize() override;
    void relayDecode() override;
    bool relayFinalize() override;
    bool captureDecode() override;
    bool captureFinalize() override { return false; }
    void openFile(const std::string &path, FILE *file, metadata &tags, uint64_t &bytes, double &seconds) override;

    const wavFormat &format() const { return m_format; }

private:
    std::unique_ptr<uint8_t[]> m_buffer;
    std::string m_path;
    FILE *m_file = nullptr;
    uint64_t m_remaining = 0;
    bool m_eof = true;
    uint64_t m_dataOffset = 0;
    uint64_t m_dataSize = 0;
    wavFormat m_format;
    pcmSinkFunction m_sink = nullptr;
};
