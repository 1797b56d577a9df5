// Our MP3 encoding kit: the five calls the MP3 encoder makes (library information,
// open, initialise, encode a run of samples, close), backed by libmp3lame. The
// samples are 16-bit, as the programme's PCM is and as LAME takes them, so they reach
// LAME without a conversion of ours. No LAME type appears outside this layer.
//
// The kit refuses settings LAME would silently round (a bit rate that is not in the
// sample rate's table, a sample rate that is not an MPEG rate); each cause has its
// own open code, and mp3sEncSettingsError gives the operator's text for it.
//
// Output rate is the input rate (no resampling), mono is encoded as mono and stereo as
// joint stereo; no Xing/Info frame and no ID3 tag are written, so the stream can be
// sent as it is made. Encoded bytes pass through a byte queue allocated at open: an
// encode call takes all the samples it is given unless the queue already holds the
// caller's capacity, and hands out min(queue, capacity) bytes, so every call makes
// progress and nothing is ever dropped.
#pragma once

#include <cstdint>
#include <string>

struct mp3sEncInstance;
using mp3sEncHandle = mp3sEncInstance *;

struct mp3sEncLibraryInfo {
    std::string version; // "3.100"
    std::string build;   // "64bits"
};

// Open codes (0 is success).
enum mp3sEncOpenCode : int {
    mp3sOpenOk = 0,
    mp3sOpenBadSampleRate = 1,
    mp3sOpenBadChannels = 2,
    mp3sOpenBadBitrate = 3,
    mp3sOpenBadQuality = 4,
    mp3sOpenBadMode = 5,
    mp3sOpenBadVbrBitrate = 6,
    mp3sOpenLibraryFailure = 7,
};

// Encode codes (0 is success).
enum mp3sEncEncodeCode : int {
    mp3sEncodeOk = 0,
    mp3sEncodeBadArgument = 1,   // null pointers, negative counts, a split stereo frame
    mp3sEncodeAfterFlush = 2,    // samples given after the flush
    mp3sEncodeLibraryFailure = 3,
    mp3sEncodeNotInitialised = 4,
};

mp3sEncLibraryInfo mp3sEncGetLibraryInfo();

// The reason the kit refuses these settings, or "" when it accepts them; *code
// (when given) receives the open code.
std::string mp3sEncSettingsError(int sampleRate, int bitrate, int channels, int quality, int mode,
                                 int *code = nullptr);

// A VBR level's (mode 1 to 5) average bit rate at this rate and channel count, in bit/s,
// within the rate's frame table: what a VBR stream given no nominal bit rate is paced
// at until its encoder has measured its own. 0 for settings the kit refuses or mode 0.
int mp3sEncNominalBitrate(int sampleRate, int channels, int mode);

// 0 and a handle on success; an open code and a null handle otherwise.
int Mp3sEnc_Open(mp3sEncHandle *handle, int sampleRate, int bitrate, int channels, int quality, int mode);

// Fixes the parameters (lame_init_params); *srfnf receives the frame count (0).
int mp3sEncInitialise(mp3sEncHandle handle, int *srfnf);

// Encodes *samplesAvailable interleaved signed 16-bit samples (host byte order);
// *samplesAvailable is lowered by what was taken (all or nothing). With *samplesAvailable 0 the first
// such call flushes LAME; every call then hands out queued bytes. *srfnf receives the
// number of frames encoded so far, *bytesWritten the bytes stored in out.
int Mp3sEnc_EncodeFrame(mp3sEncHandle handle, const int16_t *samples, int *samplesAvailable, int *srfnf,
                        int outCapacity, uint8_t *out, int *bytesWritten);

void mp3sEncClose(mp3sEncHandle handle);

// Test seam: while set, every encode call fails with mp3sEncodeLibraryFailure.
void mp3sEncSetFailEncodeForTesting(bool fail);
