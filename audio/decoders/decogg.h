// The decoder of Ogg Vorbis files over libvorbisfile, which reads the FILE through
// callbacks (and never closes it) and returns 16-bit little-endian PCM in blocks of at
// most 4096 bytes. getFileInfo already reads the first block, so a file that cannot
// be decoded fails at once. Each block is delivered in the format of the bitstream
// it came from: a chained file may change format between blocks. Only 1 or 2
// channels at 8000 to 96000 Hz are accepted, for the first bitstream at open and for
// every later one when its first block comes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "audio/decoders/abstract_decoder.h"

// libvorbisfile's error codes and their texts; a code not in it has an empty text.
extern const std::map<int, std::string> vorbisErrorText;

class decogg : public abstractDecoder {
public:
    static constexpr int kBlockBytes = 4096;

    decogg();
    ~decogg() override;
    decogg(const decogg &) = delete;
    decogg &operator=(const decogg &) = delete;

    audioLength getFileInfo(FILE *file, const std::string &path, metadata &tags, pcmSinkFunction sink) override;
    bool diskDecode() override;
    void djDecode() override;
    bool djFinalize() override;
    void relayDecode() override;
    bool relayFinalize() override;
    bool captureDecode() override;
    bool captureFinalize() override;
    void openFile(const std::string &path, FILE *file, metadata &tags, uint64_t &bytes, double &seconds) override;

    // The seek callback: 64-bit fseeko; -1 without a FILE.
    static int seekFile(void *file, int64_t offset, int whence);

private:
    struct handle;
    std::unique_ptr<handle> m_vorbis;
    bool m_opened = false;
    int m_channels = 0;
    long m_sampleRate = 0;
    std::unique_ptr<uint8_t[]> m_buffer;
    int m_pending = 0;
    int m_bitstream = 0;
    pcmSinkFunction m_sink = nullptr;
};
