// The decoder of FLAC files over libFLAC's stream decoder.
//
// libFLAC pulls the file and pushes metadata and frames through callbacks, so it runs
// on a thread of its own (one per open decoder). The metadata callback checks the
// format (1 or 2 channels, 8000 to 96000 Hz, 16 bits), sizes a one-frame slot from
// STREAMINFO and turns comments and pictures into tags; the write callback puts each
// frame into the slot and waits until diskDecode, on the caller's thread, has handed
// it to the sink. Both sides block on condition variables and look at the stop flag
// every 50 ms.
//
// The decoder owns the FILE from openFile on, on every path, and closes it exactly
// once when it is destroyed (libFLAC's finish when libFLAC took it, fclose otherwise).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "audio/decoders/abstract_decoder.h"

class decflac : public abstractDecoder {
public:
    // Throws "Error creating FLAC decoder" or the respond-all text.
    decflac();
    ~decflac() override;
    decflac(const decflac &) = delete;
    decflac &operator=(const decflac &) = delete;

    audioLength getFileInfo(FILE *file, const std::string &path, metadata &tags, pcmSinkFunction sink) override;
    bool diskDecode() override;
    void djDecode() override;
    bool djFinalize() override;
    void relayDecode() override;
    bool relayFinalize() override;
    bool captureDecode() override;
    bool captureFinalize() override;
    bool ownsFile() override { return true; }
    void openFile(const std::string &path, FILE *file, metadata &tags, uint64_t &bytes, double &seconds) override;

    // Bytes of the frame slot (0 before STREAMINFO was read).
    uint32_t slotCapacity() const;

    class impl;

private:
    impl *m_impl;
    std::string m_path;
    bool m_threadStarted = false;
};
