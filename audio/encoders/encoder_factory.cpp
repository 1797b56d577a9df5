// The encoder types, written once: the text an endpoint names its encoder with, how
// each factory builds it, and which library check applies to its settings.
#include <string>

#include "audio/encoders/aacenc.h"
#include "audio/encoders/aacplus_kit.h"
#include "audio/encoders/encoder_base.h"
#include "audio/encoders/mp3enc.h"
#include "audio/encoders/mp3s_kit.h"
#include "config/endpoint_record.h"
#include "foundation/utilities.h"

namespace {

// One row ties an encoder's text to its two builders and its check, so a lookup through findType
// gets all three from the same place. A further name for MP3 needs a row here and also a change in
// pacedBitrate, which compares the names itself.
struct encoderType {
    const char *name;
    encoderBase *(*make)(const endpointRecord &ep);
    abstractEncoder *(*makeThread)(const endpointRecord &ep);
    encoderSettingsProblem (*settingsProblem)(const endpointRecord &ep);
};

// The MP3 encoder gets the paced bit rate: a VBR level ignores it, and what reads the
// encoder's bit rate (the outputs' byte counts) needs one above 0.
encoderBase *makeMp3(const endpointRecord &ep) {
    // The leading false is registerAtHub. This object is driven by its caller through
    // demand_process, while the thread variant below passes true.
    return new mp3enc(false, ep.m_samplerate, ep.m_channels, pacedBitrate(ep), ep.m_quality, ep.m_mode);
}
abstractEncoder *makeMp3Thread(const endpointRecord &ep) {
    return new specific_encoder<mp3enc>(true, ep.m_samplerate, ep.m_channels, pacedBitrate(ep), ep.m_quality,
                                        ep.m_mode);
}
encoderSettingsProblem mp3SettingsProblem(const endpointRecord &ep) {
    int code = mp3sOpenOk;
    // The configured m_bitrate is checked, not the paced one, so a refusal quotes the number that
    // stands in the endpoint.
    std::string why = mp3sEncSettingsError(ep.m_samplerate, ep.m_bitrate, ep.m_channels, ep.m_quality, ep.m_mode, &code);
    switch (code) {
    case mp3sOpenOk: return {};
    case mp3sOpenBadSampleRate: return {"samplerate", tos(ep.m_samplerate), why};
    case mp3sOpenBadChannels: return {"channels", tos(ep.m_channels), why};
    case mp3sOpenBadQuality: return {"mp3quality", tos(ep.m_quality), why};
    case mp3sOpenBadMode: return {"mp3mode", tos(ep.m_mode), why};
    // Takes both bit rate codes: a CBR rate missing from the table and a VBR rate below 0.
    default: return {"bitrate", tos(ep.m_bitrate), why};
    }
}

encoderBase *makeAac(const endpointRecord &ep) {
    return new aacenc(false, ep.m_samplerate, ep.m_channels, ep.m_bitrate, ep.m_bitstreamformat);
}
abstractEncoder *makeAacThread(const endpointRecord &ep) {
    return new specific_encoder<aacenc>(true, ep.m_samplerate, ep.m_channels, ep.m_bitrate, ep.m_bitstreamformat);
}
encoderSettingsProblem aacSettingsProblem(const endpointRecord &ep) {
    const char *option = "";
    std::string why = aacPlusEncSettingsError(ep.m_samplerate, ep.m_channels, ep.m_bitrate, ep.m_bitstreamformat, &option);
    // An empty reason means the settings are accepted, so option is read only after a refusal.
    if (why.empty()) return {};
    // Copied into a string so that the comparisons below compare text and not pointers.
    const std::string o = option;
    const int value = o == "samplerate" ? ep.m_samplerate
                      : o == "channels" ? ep.m_channels
                      : o == "bitrate"  ? ep.m_bitrate
                                        : ep.m_bitstreamformat;
    return {o, tos(value), why};
}

// Compared exactly: "MP3" and "aac" are not served.
const encoderType kEncoderTypes[] = {
    {"mp3", makeMp3, makeMp3Thread, mp3SettingsProblem},
    {"mpeg", makeMp3, makeMp3Thread, mp3SettingsProblem},
    {"aacp", makeAac, makeAacThread, aacSettingsProblem},
};

// The result points into the constant table and stays valid for the whole run. It is null for an
// unknown name, which each caller tests before use.
const encoderType *findType(const std::string &name) {
    for (const auto &t : kEncoderTypes)
        if (name == t.name) return &t;
    return nullptr;
}

} // namespace

encoderBase *makeEncoder(const endpointRecord &ep) {
    const encoderType *t = findType(ep.m_encoder);
    // Each call makes a new object, and an unknown type gives null instead of an exception.
    return t ? t->make(ep) : nullptr;
}

abstractEncoder *makeEncoderThread(const endpointRecord &ep) {
    const encoderType *t = findType(ep.m_encoder);
    return t ? t->makeThread(ep) : nullptr;
}

std::string encoderTypeNames() {
    std::string names;
    // The separator is left out before the first name, which gives "mp3, mpeg, aacp".
    for (const auto &t : kEncoderTypes) names += std::string(names.empty() ? "" : ", ") + t.name;
    return names;
}

encoderSettingsProblem encoderSettingsCheck(const endpointRecord &ep) {
    const encoderType *t = findType(ep.m_encoder);
    // An unknown type is reported against the "encoder" option, with the served names in the
    // reason.
    if (!t) return {"encoder", ep.m_encoder, "Unknown encoder type " + ep.m_encoder + " (" + encoderTypeNames() + ")"};
    return t->settingsProblem(ep);
}

std::string encoderSettingsError(const endpointRecord &ep) {
    // Only the settings of a type that is served; the type itself is the caller's check.
    return findType(ep.m_encoder) ? encoderSettingsCheck(ep).reason : std::string();
}

// Only an MP3 VBR endpoint with bit rate 0 gets a substitute. At 44100 Hz in stereo, mode 3 gives
// 165000, while a configured 128000 is returned unchanged. A CBR endpoint with 0 keeps its 0,
// which mp3SettingsProblem refuses.
int pacedBitrate(const endpointRecord &ep) {
    const bool mp3 = ep.m_encoder == "mp3" || ep.m_encoder == "mpeg";
    if (mp3 && ep.m_mode != 0 && ep.m_bitrate == 0)
        return mp3sEncNominalBitrate(ep.m_samplerate, ep.m_channels, ep.m_mode);
    return ep.m_bitrate;
}
