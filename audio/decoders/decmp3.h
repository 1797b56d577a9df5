// The decoder of MPEG audio (MPEG-1, 2 and 2.5) from playlist files, the DJ on air
// and a relayed station, over the MP3 decoder kit (mp3dec_kit.h).
//
// For a file, openFile reads the ID3 tags, cuts the tag off the audio and estimates
// the playing time from the first frame header; diskDecode then feeds the kit what
// it has room for, from a 2,048,000-byte read-ahead buffer, and delivers each decode
// call's PCM (at most kMaxFilePcmBytes) to the sink. The live operations feed the kit
// from the DJ or relay ring and deliver through the DJ or relay gain chain.
//
// The kit holds at most 128 KiB and decodes nothing while it waits for more than that
// (a tag or junk longer than its input): a leading ID3v2 tag is therefore cut off by
// its header, also when its frames cannot be read, and in a copy shorter than the tag
// claims at the end of its last whole frame. Should the kit still fill up without
// decoding, the file ends there with an error line, and a live feed fails.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "audio/decoders/abstract_decoder.h"
#include "audio/decoders/frame_headers.h"
#include "audio/decoders/mp3dec_kit.h"
#include "foundation/buffers.h"

class decmp3 : public abstractDecoder {
public:
    static constexpr uint32_t kReadBufferBytes = 2048000;
    static constexpr uint32_t kKitBufferBytes = 131072;
    // The most PCM one diskDecode call delivers: four frames of 1152 stereo samples,
    // about a tenth of a second at 44.1 kHz, the PCM hub's hand-off. The decode thread
    // sees a skip or another input only between calls, and a whole kit buffer (0.74 s)
    // would reach the encoders on top of the outputs' lead.
    static constexpr uint32_t kMaxFilePcmBytes = 18432;

    // Throws "Error opening mp3 decoder instance" when the kit cannot be opened.
    decmp3();
    ~decmp3() override;
    decmp3(const decmp3 &) = delete;
    decmp3 &operator=(const decmp3 &) = delete;

    audioLength getFileInfo(FILE *file, const std::string &path, metadata &tags, pcmSinkFunction sink) override;
    bool diskDecode() override;
    void djDecode() override;
    bool djFinalize() override;
    void relayDecode() override;
    bool relayFinalize() override;
    bool captureDecode() override;
    bool captureFinalize() override;
    void openFile(const std::string &path, FILE *file, metadata &tags, uint64_t &bytes, double &seconds) override;

    // One pass of live decoding from the ring into the sink.
    void feedDecode(lockedRingBuffer *ring, pcmSinkFunction sink);
    // Delivers one decode call's output after the feed ended; always false.
    bool feedFinalize(pcmSinkFunction sink);

    const std::string &logPrefix() const { return m_logPrefix; }

private:
    // Up to wanted audio bytes of the file through the read-ahead buffer.
    int readAudio(uint8_t *dst, int wanted);

    std::string m_logPrefix;
    mp3decHandle m_decoder = nullptr;
    std::unique_ptr<uint8_t[]> m_readBuffer;
    uint32_t m_readPos = 0;
    uint32_t m_readFill = 0;
    FILE *m_file = nullptr;
    uint64_t m_remaining = 0;
    std::string m_path;
    bool m_eof = true;
    std::unique_ptr<uint8_t[]> m_inBuffer;
    std::unique_ptr<uint8_t[]> m_outBuffer;
    pcmSinkFunction m_sink = nullptr;
};
