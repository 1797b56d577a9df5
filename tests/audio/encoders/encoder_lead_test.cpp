// How far an endpoint encoder runs ahead of its reader: it fills its ring to about two
// seconds of audio at the output's bit rate and waits there, whatever the bit rate and
// the codec, while the ring itself could hold far more.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/decoded_data_hub.h"
#include "audio/encoders/encoder_base.h"
#include "config/config.h"
#include "config/endpoint_record.h"
#include "encoder_test_support.h"

using namespace std::chrono_literals;

namespace {

using EncoderLead = encoderTest::hubTest;

std::vector<int16_t> sine(double seconds) {
    std::vector<int16_t> v(static_cast<size_t>(seconds * 44100) * 2);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int16_t>(9000.0 * std::sin((i / 2) * 0.0627));
    return v;
}

} // namespace

TEST_F(EncoderLead, RingHoldsTwoSecondsAtAnyBitRate) {
    struct row {
        const char *encoder;
        int rate, bitrate;
        uint32_t passBytes; // the most one pass writes at once
    };
    const row rows[] = {
        {"mp3", 44100, 128000, 2000},
        {"mp3", 22050, 32000, 2000},
        {"aacp", 44100, 64000, 8192},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.encoder) + " " + std::to_string(r.bitrate));
        endpointRecord ep;
        ep.m_encoder = r.encoder;
        ep.m_samplerate = r.rate;
        ep.m_channels = 2;
        ep.m_bitrate = r.bitrate;
        std::unique_ptr<abstractEncoder> enc(makeEncoderThread(ep));
        ASSERT_TRUE(enc);
        encoderOutputBuffer &ring = *enc->outputBuffer();
        const uint32_t twoSeconds = static_cast<uint32_t>(r.bitrate / 8 * 2);
        EXPECT_EQ(ring.fillLimit(), twoSeconds);
        EXPECT_EQ(ring.size(), 262144u) << "the ring itself stays what a stalled output may hold";
        enc->start();
        {
            encoderTest::lockStepFeeder feeder(*m_hub, sine(10));
            // Twice: from empty, and after a reader took a third of a second.
            for (int round = 0; round < 2; ++round) {
                ASSERT_TRUE(ring.waitUntilFull(10000)) << "the encoder does not stop at the bound";
                std::this_thread::sleep_for(50ms);
                const uint32_t held = ring.lockedFill();
                EXPECT_LE(held, twoSeconds) << "written past the bound";
                EXPECT_GT(held + r.passBytes, twoSeconds) << "held back too soon";
                std::vector<uint8_t> portion(twoSeconds / 6);
                ASSERT_EQ(ring.read(portion.data(), static_cast<uint32_t>(portion.size())), portion.size());
            }
        } // the feeder sets the stop flag
        enc->join();
        enc.reset();
        setStopFlag(false);
    }
}

// An encoder whose ring is at its bound leaves the next block at the hub, where the
// decode thread waits for it, instead of taking it and holding its audio beyond the
// ring; once its broadcaster takes a portion, the block goes in.
TEST_F(EncoderLead, AnEncoderWaitingForRoomLeavesItsBlockAtTheHub) {
    for (const char *encoder : {"mp3", "aacp"}) {
        SCOPED_TRACE(encoder);
        endpointRecord ep;
        ep.m_encoder = encoder;
        ep.m_samplerate = 44100;
        ep.m_channels = 2;
        ep.m_bitrate = 128000;
        std::unique_ptr<abstractEncoder> enc(makeEncoderThread(ep));
        ASSERT_TRUE(enc);
        auto *id = dynamic_cast<encoderBase *>(enc.get());
        encoderOutputBuffer &ring = *enc->outputBuffer();
        std::vector<uint8_t> full(ring.fillLimit(), 0);
        ASSERT_EQ(ring.write(full.data(), static_cast<uint32_t>(full.size())), full.size());
        enc->start();
        const std::vector<int16_t> block = sine(0.1);
        const uint32_t bytes = static_cast<uint32_t>(block.size() * 2);
        m_hub->setDecodedData(44100, 2, block.data(), bytes);
        m_hub->handOverGathered();
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(m_hub->encoderDataAvailable(id), bytes) << "taken while the ring had no room for it";
        std::vector<uint8_t> portion(ring.fillLimit() / 6);
        ASSERT_EQ(ring.read(portion.data(), static_cast<uint32_t>(portion.size())), portion.size());
        for (int i = 0; i < 200 && !m_hub->allConsumed(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(m_hub->allConsumed()) << "room came and the block was not taken";
        setStopFlag(true);
        enc->join();
        enc.reset();
        setStopFlag(false);
    }
}

// The bound in bytes: two seconds at the configured rate, never 0 (a writer could never
// write) and never past the ring.
TEST(EncoderLeadBound, BytesOfTwoSeconds) {
    const struct {
        int bitrate;
        uint32_t bytes;
    } rows[] = {{128000, 32000}, {32000, 8000}, {8, 2}, {0, 1}, {-64000, 1}, {2000000000, 262144}};
    for (const auto &r : rows) EXPECT_EQ(leadBoundBytes(r.bitrate), r.bytes) << r.bitrate;
}
