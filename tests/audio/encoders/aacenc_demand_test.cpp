// The AAC encoder on demand: its bytes against ffmpeg's in every framing, the framings
// as ffprobe and faad see them, and its refusals.
#include <gtest/gtest.h>

#include <memory>

#include "audio/encoders/aacenc.h"
#include "audio/encoders/encoder_base.h"
#include "config/endpoint_record.h"
#include "encoder_test_support.h"
#include "foundation/net/log_capture.h"

using namespace encoderTest;

namespace {

endpointRecord aacEndpoint(int rate, int channels, int bitrate, int format = 0) {
    endpointRecord ep;
    ep.m_encoder = "aacp";
    ep.m_samplerate = rate;
    ep.m_channels = channels;
    ep.m_bitrate = bitrate;
    ep.m_bitstreamformat = format;
    return ep;
}

std::string ffmpegReference(const testSupport::TempDir &dir, const std::string &pcm, const endpointRecord &ep,
                            const std::string &muxer) {
    std::string out = dir / ("ref." + muxer);
    std::string cmd = "ffmpeg -v error -y -f s16le -ar " + std::to_string(ep.m_samplerate) + " -ac " +
                      std::to_string(ep.m_channels) + " -i " + pcm + " -c:a aac -b:a " + std::to_string(ep.m_bitrate) +
                      (muxer == "latm" ? " -f latm -smc-interval 1 " : " -f adts ") + out;
    EXPECT_EQ(sh(cmd), 0) << cmd;
    return testSupport::readFile(out);
}

// Chunks of up to 20,000 bytes never make more than 4,096 bytes of AAC, so every
// random capacity holds a call's output.
std::string encodeWith(const endpointRecord &ep, const std::string &pcm, unsigned seed, unsigned minCap = 4096,
                       unsigned maxCap = 176400) {
    std::unique_ptr<encoderBase> enc(makeEncoder(ep));
    EXPECT_TRUE(enc);
    if (!enc) return "";
    enc->setup();
    return feedAll(*enc, pcm, ep.m_channels, seed, 20000, minCap, maxCap);
}

// The frames of an ADTS or LOAS stream without their headers.
std::string stripHeaders(const std::string &s, bool adts) {
    std::string out;
    size_t pos = 0;
    while (pos + (adts ? 7 : 3) <= s.size()) {
        const auto *b = reinterpret_cast<const uint8_t *>(s.data() + pos);
        size_t len = adts ? ((b[3] & 3u) << 11 | b[4] << 3 | b[5] >> 5) : ((b[1] & 0x1Fu) << 8 | b[2]) + 3;
        size_t head = adts ? 7 : 3;
        if (len < head || pos + len > s.size()) return "bad frame length";
        out.append(s, pos + head, len - head);
        pos += len;
    }
    return pos == s.size() ? out : "trailing bytes";
}

} // namespace

TEST(AacDemandProcess, BytesEqualFfmpegsInEveryFraming) {
    const endpointRecord cases[] = {aacEndpoint(44100, 2, 128000), aacEndpoint(22050, 1, 32000),
                                    aacEndpoint(48000, 2, 96000), aacEndpoint(8000, 1, 16000)};
    for (const auto &base : cases) {
        unsigned seed = testSeed();
        SCOPED_TRACE(std::to_string(base.m_samplerate) + "/" + std::to_string(base.m_channels) + "/" +
                     std::to_string(base.m_bitrate) + " seed " + std::to_string(seed));
        testSupport::TempDir dir;
        const std::string pcmPath = makePcm(dir, base.m_samplerate, base.m_channels, 2.0);
        const std::string pcm = testSupport::readFile(pcmPath);
        const std::string adts = ffmpegReference(dir, pcmPath, base, "adts");
        const std::string loas = ffmpegReference(dir, pcmPath, base, "latm");
        ASSERT_GT(adts.size(), 1000u);

        endpointRecord ep = base;
        std::string ours = encodeWith(ep, pcm, seed);
        EXPECT_EQ(ours.size(), adts.size());
        EXPECT_TRUE(ours == adts) << "ADTS differs from ffmpeg's";
        ep.m_bitstreamformat = 3;
        std::string oursLoas = encodeWith(ep, pcm, seed + 1);
        EXPECT_TRUE(oursLoas == loas) << "LOAS differs from ffmpeg's latm muxer";
        ep.m_bitstreamformat = 2;
        std::string latm = encodeWith(ep, pcm, seed + 2);
        // LATM is LOAS without its 3-byte sync and length headers.
        std::string expectLatm;
        for (size_t pos = 0; pos + 3 <= loas.size();) {
            size_t len = ((static_cast<uint8_t>(loas[pos + 1]) & 0x1Fu) << 8) | static_cast<uint8_t>(loas[pos + 2]);
            expectLatm.append(loas, pos + 3, len);
            pos += 3 + len;
        }
        EXPECT_TRUE(latm == expectLatm) << "LATM is not LOAS minus its headers";
        ep.m_bitstreamformat = 4;
        std::string raw = encodeWith(ep, pcm, seed + 3);
        EXPECT_TRUE(raw == stripHeaders(adts, true)) << "RAW is not ADTS minus its headers";
    }
}
