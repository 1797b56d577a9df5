// The encoders' settings check as the start-up and the admin API use it (which option
// is at fault, with its value and the values that are taken) and the bit rate an
// endpoint is paced at.
#include <gtest/gtest.h>

#include <string>

#include "audio/encoders/encoder_base.h"
#include "config/endpoint_record.h"

namespace {

endpointRecord endpoint(const char *encoder, int rate, int channels, int bitrate, int mode = 0, int quality = 0,
                        int aacformat = 0) {
    endpointRecord ep;
    ep.m_encoder = encoder;
    ep.m_samplerate = rate;
    ep.m_channels = channels;
    ep.m_bitrate = bitrate;
    ep.m_mode = mode;
    ep.m_quality = quality;
    ep.m_bitstreamformat = aacformat;
    return ep;
}

} // namespace

TEST(EncoderSettings, TheOptionAtFaultWithItsValueAndTheValuesTaken) {
    struct row {
        endpointRecord ep;
        const char *option, *value, *reason;
    } rows[] = {
        {endpoint("ogg", 44100, 2, 128000), "encoder", "ogg", "Unknown encoder type ogg (mp3, mpeg, aacp)"},
        {endpoint("mp3", 44000, 2, 128000), "samplerate", "44000",
         "MP3 sample rate 44000 is not an MPEG rate (8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000)"},
        {endpoint("mpeg", 44100, 3, 128000), "channels", "3", "MP3 channel count 3 is not 1 or 2"},
        // The bit rate in bit/s, as the option holds it: 128 is no rate, whatever 128 kbit/s is.
        {endpoint("mp3", 44100, 2, 128), "bitrate", "128",
         "MP3 bit rate 128 bit/s is not an MPEG-1 rate at 44100 Hz (32000, 40000, 48000, 56000, 64000, 80000, "
         "96000, 112000, 128000, 160000, 192000, 224000, 256000, 320000 bit/s)"},
        {endpoint("mp3", 22050, 2, 192000), "bitrate", "192000",
         "MP3 bit rate 192000 bit/s is not an MPEG-2 rate at 22050 Hz (8000, 16000, 24000, 32000, 40000, 48000, "
         "56000, 64000, 80000, 96000, 112000, 128000, 144000, 160000 bit/s)"},
        {endpoint("mp3", 44100, 2, 128000, 0, 2), "mp3quality", "2", "MP3 quality 2 is not 0 or 1"},
        {endpoint("mp3", 44100, 2, 128000, 6), "mp3mode", "6", "MP3 mode 6 is not 0 (CBR) to 5 (VBR levels)"},
        {endpoint("mp3", 44100, 2, -1, 3), "bitrate", "-1",
         "MP3 VBR bit rate -1 is below 0 (0, or the nominal bit rate the stream is paced at)"},
        {endpoint("aacp", 44000, 2, 128000), "samplerate", "44000",
         "AAC sample rate 44000 is not an MPEG-4 rate (7350, 8000, 11025, 12000, 16000, 22050, 24000, 32000, "
         "44100, 48000, 64000, 88200, 96000)"},
        {endpoint("aacp", 44100, 0, 128000), "channels", "0", "AAC channel count 0 is not 1 or 2"},
        {endpoint("aacp", 44100, 2, 0), "bitrate", "0", "AAC bit rate 0 is outside 8000 to 529200 at 44100 Hz with 2 channels"},
        {endpoint("aacp", 44100, 2, 128000, 0, 0, 9), "aacformat", "9",
         "AAC bitstream format 9 is not 0 (ADTS), 1 (ADIF), 2 (LATM), 3 (LOAS) or 4 (RAW)"},
    };
    for (const row &r : rows) {
        const encoderSettingsProblem p = encoderSettingsCheck(r.ep);
        EXPECT_EQ(p.option, r.option) << r.reason;
        EXPECT_EQ(p.value, r.value) << r.reason;
        EXPECT_EQ(p.reason, r.reason);
    }
    // Taken: no problem at all. A VBR level takes 0 or a nominal rate.
    for (const endpointRecord &ep : {endpoint("mp3", 44100, 2, 128000), endpoint("mp3", 44100, 2, 0, 3),
                                     endpoint("mp3", 44100, 2, 190000, 4), endpoint("aacp", 48000, 1, 64000, 0, 0, 2)}) {
        const encoderSettingsProblem p = encoderSettingsCheck(ep);
        EXPECT_EQ(p.option + p.value + p.reason, "") << ep.m_encoder << " " << ep.m_bitrate;
    }
}

TEST(EncoderSettings, TheBitRateAnEndpointIsPacedAt) {
    struct row {
        endpointRecord ep;
        int paced;
    } rows[] = {
        {endpoint("mp3", 44100, 2, 128000), 128000},
        {endpoint("mp3", 44100, 2, 128000, 3), 128000},     // a VBR level with a nominal rate keeps it
        {endpoint("mp3", 44100, 2, 0, 1), 85000},           // the levels' averages at 44.1 kHz stereo
        {endpoint("mp3", 44100, 2, 0, 3), 165000},
        {endpoint("mpeg", 48000, 2, 0, 5), 245000},
        {endpoint("mp3", 44100, 1, 0, 4), 95000},           // mono: half
        {endpoint("mp3", 22050, 2, 0, 5), 122000},          // lower rates: in proportion
        {endpoint("mp3", 8000, 1, 0, 5), 22000},
        {endpoint("mp3", 16000, 2, 0, 5), 88000},
        {endpoint("mp3", 12000, 2, 0, 5), 64000},           // within what the rate's frames carry
        {endpoint("mp3", 44100, 2, 0, 0), 0},               // CBR at 0 stays 0 (and is refused)
        {endpoint("mp3", 44000, 2, 0, 3), 0},               // settings the encoder refuses
        {endpoint("aacp", 44100, 2, 0, 3), 0},              // AAC has no VBR levels
    };
    for (const row &r : rows)
        EXPECT_EQ(pacedBitrate(r.ep), r.paced) << r.ep.m_encoder << " " << r.ep.m_samplerate << "/"
                                               << r.ep.m_channels << " mode " << r.ep.m_mode;
}
