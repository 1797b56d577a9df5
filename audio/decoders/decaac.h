// The decoder of AAC and aacPlus (HE-AAC) from playlist files, the DJ on air and a
// relayed station, over the aacPlus decoder kit (aacplus_kit.h).
//
// Input goes from the source into a staging buffer, from there into the kit, and each
// frame the kit decodes goes to the sink. For a file, openFile reads the ID3 tags,
// stages the first 1,024,000 bytes of audio and estimates the playing time from the
// average bit rate of the ADTS frames at their start.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "audio/decoders/abstract_decoder.h"
#include "audio/decoders/aacplus_kit.h"
#include "audio/decoders/frame_headers.h"
#include "foundation/buffers.h"

// Bytes read from a source but not yet taken by the kit. The one thread that uses a
// decoder is the only one to touch it, hence the no-op lock.
using stagingBuffer = linearBuffer<nullLock>;

class decaac : public abstractDecoder {
public:
    static constexpr uint32_t kStagingBytes = 1024000;
    static constexpr uint32_t kOutBytes = 131072;
    static constexpr uint32_t kDurationWindowBytes = 100000;

    // Throws the kit's open and settings failures.
    decaac();
    ~decaac() override;
    decaac(const decaac &) = delete;
    decaac &operator=(const decaac &) = delete;

    audioLength getFileInfo(FILE *file, const std::string &path, metadata &tags, pcmSinkFunction sink) override;
    bool diskDecode() override;
    void djDecode() override;
    bool djFinalize() override;
    void relayDecode() override;
    bool relayFinalize() override;
    bool captureDecode() override;
    bool captureFinalize() override;
    void openFile(const std::string &path, FILE *file, metadata &tags, uint64_t &bytes, double &seconds) override;

    class impl;

private:
    std::unique_ptr<impl> m_impl;
};

// Status 0 and 4358 return; any other throws std::runtime_error(prefix + " " + the
// kit's text).
void checkKitStatus(int32_t status, const std::string &prefix);
