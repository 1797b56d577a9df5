// The encoder types, written once: the text an endpoint names its encoder with, how
// each factory builds it, and which library check applies to its settings.
#include <string>

#include "audio/encoders/aacenc.h"
#include "audio/encoders/aacplus_kit.h"
#include "audio/encoders/encoder_base.h"
#include "audio/encoders/mp3enc.h"
#include "audio/encoders/mp3s_kit.h"
#include "config/endpoint_record.h"

namespace {

struct encoderType {
    const char *name;
    encoderBase *(*make)(const endpointRecord &ep);
    abstractEncoder *(*makeThread)(const endpointRecord &ep);
    std::string (*settingsError)(const endpointRecord &ep);
};

encoderBase *makeMp3(const endpointRecord &ep) {
    return new mp3enc(false, ep.m_samplerate, ep.m_channels, ep.m_bitrate, ep.m_quality, ep.m_mode);
}
abstractEncoder *makeMp3Thread(const endpointRecord &ep) {
    return new specific_encoder<mp3enc>(true, ep.m_samplerate, ep.m_channels, ep.m_bitrate, ep.m_quality, ep.m_mode);
}
std::string mp3SettingsError(const endpointRecord &ep) {
    return mp3sEncSettingsError(ep.m_samplerate, ep.m_bitrate, ep.m_channels, ep.m_quality, ep.m_mode);
}

encoderBase *makeAac(const endpointRecord &ep) {
    return new aacenc(false, ep.m_samplerate, ep.m_channels, ep.m_bitrate, ep.m_bitstreamformat);
}
abstractEncoder *makeAacThread(const endpointRecord &ep) {
    return new specific_encoder<aacenc>(true, ep.m_samplerate, ep.m_channels, ep.m_bitrate, ep.m_bitstreamformat);
}
std::string aacSettingsError(const endpointRecord &ep) {
    return aacPlusEncSettingsError(ep.m_samplerate, ep.m_channels, ep.m_bitrate, ep.m_bitstreamformat);
}

// Compared exactly: "MP3" and "aac" are not served.
const encoderType kEncoderTypes[] = {
    {"mp3", makeMp3, makeMp3Thread, mp3SettingsError},
    {"mpeg", makeMp3, makeMp3Thread, mp3SettingsError},
    {"aacp", makeAac, makeAacThread, aacSettingsError},
};

const encoderType *findType(const std::string &name) {
    for (const auto &t : kEncoderTypes)
        if (name == t.name) return &t;
    return nullptr;
}

} // namespace

encoderBase *makeEncoder(const endpointRecord &ep) {
    const encoderType *t = findType(ep.m_encoder);
    return t ? t->make(ep) : nullptr;
}

abstractEncoder *makeEncoderThread(const endpointRecord &ep) {
    const encoderType *t = findType(ep.m_encoder);
    return t ? t->makeThread(ep) : nullptr;
}

std::string encoderSettingsError(const endpointRecord &ep) {
    const encoderType *t = findType(ep.m_encoder);
    return t ? t->settingsError(ep) : std::string();
}
