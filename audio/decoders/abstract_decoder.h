// The one interface through which every input reaches the PCM hub: playlist files
// read from disk, the byte streams of the DJ on air and of a relayed station, and the
// sound card's PCM. Each kind of source has its own pair of operations, so a decoder
// that cannot serve a kind says so at once (std::runtime_error with its fixed text).
//
// make() builds a decoder from a type text (a file's extension or the subtype of an
// "audio/" MIME type). A file decoder gets its FILE and a PCM sink function through
// getFileInfo (or only openFile, for tags and length) and then delivers block by block
// through diskDecode; the live decoders read the input rings themselves and deliver
// through the DJ, relay or capture gain chain.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "audio/dsp/dsp_registry.h"
#include "metadata/metadata.h"

// What a decoder knows of a file's length: bytes in the decoder's own unit (the WAV
// data size, the MP3 or AAC audio bytes, FLAC samples per channel, the Ogg compressed
// size) and the playing time. 0 and 0.0 when nothing is known.
struct audioLength {
    uint64_t bytes = 0;
    double seconds = 0.0;

    audioLength() = default;
    audioLength(uint64_t b, double s) : bytes(b), seconds(s) {}
};

class abstractDecoder {
public:
    virtual ~abstractDecoder() {}

    // Stores sink, runs openFile and returns what it found. openFile's exceptions pass out.
    virtual audioLength getFileInfo(FILE *file, const std::string &path, metadata &tags, pcmSinkFunction sink) = 0;
    // Delivers the next block of the file to the sink; false once the file has ended.
    virtual bool diskDecode() = 0;
    // Feed what the DJ ring holds to the codec and deliver what comes out; one pass,
    // sleeping 10 ms when the ring is empty.
    virtual void djDecode() = 0;
    // After the feed stopped: deliver what the codec still holds; true: call again.
    virtual bool djFinalize() = 0;
    virtual void relayDecode() = 0;
    virtual bool relayFinalize() = 0;
    virtual bool captureDecode() = 0;
    virtual bool captureFinalize() = 0;
    // True when the decoder closes the FILE it was given; otherwise the caller closes
    // it after deleting the decoder.
    virtual bool ownsFile() { return false; }
    // Reads the header and tags, leaves the file at the start of the audio. The tags
    // replace what tags held; unusable files throw std::runtime_error.
    virtual void openFile(const std::string &path, FILE *file, metadata &tags, uint64_t &bytes,
                          double &seconds) = 0;
};

// A new decoder for the type text (letters in any case), owned by the caller, or null
// when no decoder has that key or its constructor failed (which is logged).
abstractDecoder *make(const std::string &type);

// Up to wanted bytes of the DJ or relay ring; when none come, sleeps 10 ms and
// returns 0.
uint32_t readDjFeed(uint8_t *dst, uint32_t wanted);
uint32_t readRelayFeed(uint8_t *dst, uint32_t wanted);
