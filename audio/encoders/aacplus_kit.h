// Our AAC encoding kit: the calls the AAC encoder makes (open, output format, stream
// type, configuration, optimum feed size, encode, close) with the kit's three records
// and their texts, backed by libavcodec's native AAC-LC encoder. The framing (ADTS,
// ADIF, LATM, LOAS, raw blocks) is ours. No libavcodec type appears outside this layer.
//
// There is no HE-AAC here: SBR and parametric stereo are refused, the completed
// output format says sbrMode Off, and the stream is AAC-LC (object type 2) at the
// configured rate, channels and bit rate.
//
// Setting a record marks the library for (re)opening, which happens at the next
// encode or feed-size call on the same handle; PCM held for a partial frame and
// encoded bytes not yet handed out survive a reopen.
//
// encode takes whole sample frames while its byte queue holds less than the caller's
// capacity (what fills no 1024-sample frame is held inside and counted consumed) and
// hands out min(queue, capacity) bytes. A call with no input flushes: the held rest
// as a short last frame, then everything the library still has.
#pragma once

#include <cstdint>
#include <string>

struct aacPlusEncInstance;
using aacPlusEncHandle = aacPlusEncInstance *;

enum aacPlusQualityMode : int { aacQualityFast = 0, aacQualityMedium = 1, aacQualityHighest = 2 };
enum aacPlusSignallingMode : int { aacSignallingImplicit = 0 };
enum aacPlusBitstreamFormat : int { aacFormatADTS = 0, aacFormatADIF = 1, aacFormatLATM = 2, aacFormatLOAS = 3,
                                    aacFormatRAW = 4, aacFormatADTSMP4 = 5 };
enum aacPlusSignalType : int { aacSignalDefault = 0, aacSignalSpeech = 1 };
enum aacPlusSbrMode : int { aacSbrUndefined = 0, aacSbrOff = 1, aacSbrNormal = 2, aacSbrOversampled = 3 };
enum aacPlusChannelMode : int { aacChannelUndefined = 0, aacChannelMono = 1, aacChannelStereo = 2,
                                aacChannelParametricStereo = 4 };

struct aacPlusEncOutputFormat {
    uint32_t sampleRate = 0;
    int channelMode = 0;
    int sbrMode = 0;
    uint32_t bitRate = 0;
    int signalType = 0;
};

struct aacPlusEncAdifConfig {
    uint32_t bOriginalCopyBit = 0;
    uint32_t bHomeBit = 0;
};
struct aacPlusEncAdtsConfig {
    uint32_t bWriteAdtsCRCheck = 0;
    uint32_t bOriginalCopyBit = 0;
    uint32_t bHomeBit = 0;
    uint32_t numSubFrames = 1;
    uint32_t bMp2AdtsPce = 0;
    float sendAdtsPceInterval = 0;
    float sendAdtsPceOffset = 0;
};
struct aacPlusEncLatmLoasConfig {
    uint32_t bSendMuxConfigInBand = 1;
    uint32_t bWriteCRCheck = 0;
    uint32_t numSubFrames = 1;
    float sendConfigDataInterval = 1;
    float sendConfigDataOffset = 0;
};
struct aacPlusEncAscConfig {
    int signallingMode = aacSignallingImplicit;
};
struct aacPlusEncBitstreamConfig {
    aacPlusEncAdifConfig adif;
    aacPlusEncAdtsConfig adts;
    aacPlusEncLatmLoasConfig latmLoas;
    aacPlusEncAscConfig asc;
};
struct aacPlusEncStreamType {
    int bsFormat = aacFormatADTS;
    aacPlusEncBitstreamConfig bsConfig;
    uint32_t bWriteSbrCrc = 0;
    float sendSbrHeaderInterval = 0;
    float sendSbrHeaderOffset = 0;
};
struct aacPlusEncConfiguration {
    int qualityMode = aacQualityFast;
    uint32_t allowNarrowing = 0;
    uint32_t allowTns = 1;
    uint32_t allowPns = 1;
    float requestedBandwidth = 0;
    uint32_t codecDelay = 1024;
    float effectiveBandwidth = 0;
};

// Encode results.
enum aacPlusEncResult : int {
    aacEncOk = 0,
    aacEncFlushedEmpty = 1,  // a flush call with nothing left to hand out
    aacEncBadArgument = 2,
    aacEncNotReady = 3,      // no output format set, or input after the flush
    aacEncLibraryFailure = 4,
};

// Texts of the enumerations ("Unknown" for values not listed) and of the records.
const char *aacQualityModeText(int v);
const char *aacSignallingModeText(int v);
const char *aacBitstreamFormatText(int v);
const char *aacSignalTypeText(int v);
const char *aacSbrModeText(int v);
const char *aacChannelModeText(int v);
std::string aacOutputFormatText(const aacPlusEncOutputFormat &f);
std::string aacStreamTypeText(const aacPlusEncStreamType &s);
std::string aacConfigurationText(const aacPlusEncConfiguration &c);

// Why the kit refuses these endpoint settings, or ""; *option (when given) receives the
// endpoint option at fault ("samplerate", "channels", "bitrate" or "aacformat").
std::string aacPlusEncSettingsError(int sampleRate, int channels, int bitrate, int format,
                                    const char **option = nullptr);

// Null for sample rates outside the 13 MPEG-4 rates or channels other than 1 and 2.
// The three constants are those the encoder passes (0, 1, 1); they select nothing here.
aacPlusEncHandle aacPlusEncOpen(uint32_t sampleRate, uint32_t channels, uint32_t c1, uint32_t c2, uint32_t c3);
// 0 and the record completed, or -1 with the record as passed.
int aacPlusEncSetOutputFormat(aacPlusEncHandle h, aacPlusEncOutputFormat *format);
aacPlusEncStreamType *aacPlusEncGetStreamType(aacPlusEncHandle h);
// 0, or -1 and the instance's record back as it was.
int aacPlusEncSetStreamType(aacPlusEncHandle h, aacPlusEncStreamType *type);
aacPlusEncConfiguration *aacPlusEncGetConfiguration(aacPlusEncHandle h);
int aacPlusEncSetConfiguration(aacPlusEncHandle h, aacPlusEncConfiguration *config);
// 0 and 2048 x channels bytes; opens the library when a set is pending.
int aacPlusEncGetOptimumFeedSize(aacPlusEncHandle h, uint32_t *bytes);
// pcm: interleaved 16-bit samples as bytes. *outBytes: the capacity in, the bytes
// written out. The three trailing arguments are passed as 0.
int aacPlusEncEncode(aacPlusEncHandle h, const uint8_t *pcm, uint32_t bytes, uint32_t *consumed, uint8_t *out,
                     uint32_t *outBytes, uint32_t a1, uint32_t a2, uint32_t a3);
void aacPlusEncClose(aacPlusEncHandle h);

// Test seam: the next n encode calls fail with aacEncLibraryFailure (-1: all of them).
void aacPlusEncFailEncodesForTesting(int n);
