/*
 * Pins down what the decoders promise through their common base class: which type strings the
 * factory turns into which class, the exact text thrown for a source kind a decoder does not
 * serve, and how the two network feeds are read. The decoder tests go through make() and the base
 * pointer, so the concrete classes show up by dynamic_cast or virtual call. The ring tests use
 * global buffers that must exist before a read, which is why their fixture creates and deletes
 * them around each test.
 */
#include "audio/decoders/abstract_decoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>

#include "audio/decoders/decflac.h"
#include "audio/decoders/decogg.h"
#include "audio/decoders/decwav.h"
#include "audio/input_rings.h"
#include "foundation/net/log_capture.h"

namespace {

enum class kind { none, wav, flac, ogg };

// Null and a decoder of some fourth class both give none, so a caller that must tell them apart
// has to test the pointer as well.
kind kindOf(abstractDecoder *d) {
    if (!d) return kind::none;
    if (dynamic_cast<decwav *>(d)) return kind::wav;
    if (dynamic_cast<decflac *>(d)) return kind::flac;
    if (dynamic_cast<decogg *>(d)) return kind::ogg;
    return kind::none;
}

TEST(DecoderFactory, KeysFoldCaseAndMatchExactly) {
    struct row {
        const char *type;
        kind expected;
    } rows[] = {
        {"wav", kind::wav},    {"WaV", kind::wav},    {"WAV", kind::wav},   {"flac", kind::flac},
        {"FLaC", kind::flac},  {"ogg", kind::ogg},    {"OGG", kind::ogg},   {" wav", kind::none},
        {"wav ", kind::none},  {"x.wav", kind::none}, {"", kind::none},     {"wave", kind::none},
        {"fla", kind::none},   {"oga", kind::none},   {"txt", kind::none},
    };
    // Capturing starts before the first lookup and is read after the last, so a line logged for
    // any row fails the test.
    logCapture log;
    for (const row &r : rows) {
        std::unique_ptr<abstractDecoder> d(make(r.type));
        EXPECT_EQ(kindOf(d.get()), r.expected) << "type \"" << r.type << "\"";
        if (r.expected == kind::none) {
            EXPECT_EQ(d, nullptr) << r.type;
        }
    }
    EXPECT_TRUE(log.finish().empty()) << "a type without decoder logs nothing";
}

// Every decoder against every kind of source: the operations of a kind it does not
// serve throw the fixed text alone.
TEST(DecoderInterface, WrongKindTexts) {
    struct row {
        const char *type;
        const char *dj, *relay, *capture; // null: the kind is served
        bool owns;
    } rows[] = {
        {"wav", "WAV decoder cannot be used for a DJ source", "WAV decoder cannot be used for a Beacon source", nullptr,
         false},
        {"flac", "FLAC decoder cannot be used for a DJ source", "FLAC decoder cannot be used for a Beacon source",
         "FLAC decoder cannot be used for a capture source", true},
        {"ogg", "OGG decoder cannot be used for a DJ source", "OGG decoder cannot be used for a Beacon source",
         "OGG decoder cannot be used for a capture source", false},
    };
    // Catches std::runtime_error alone: a call that throws another type fails the test without a
    // text comparison. A call that returns is recorded as a failure and the next one still runs.
    auto expectText = [](const std::function<void()> &call, const char *text, const std::string &what) {
        try {
            call();
            ADD_FAILURE() << what << " did not throw";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), text) << what;
        }
    };
    for (const row &r : rows) {
        std::unique_ptr<abstractDecoder> d(make(r.type));
        ASSERT_NE(d, nullptr) << r.type;
        const std::string t = r.type;
        expectText([&] { d->djDecode(); }, r.dj, t + " djDecode");
        expectText([&] { d->djFinalize(); }, r.dj, t + " djFinalize");
        expectText([&] { d->relayDecode(); }, r.relay, t + " relayDecode");
        expectText([&] { d->relayFinalize(); }, r.relay, t + " relayFinalize");
        if (r.capture) {
            expectText([&] { d->captureDecode(); }, r.capture, t + " captureDecode");
            expectText([&] { d->captureFinalize(); }, r.capture, t + " captureFinalize");
        }
        EXPECT_EQ(d->ownsFile(), r.owns) << t;
    }
}

// New rings for each test keep bytes left by one test out of the next one's counts.
class FeedRings : public ::testing::Test {
protected:
    void SetUp() override { createInputRings(); }
    void TearDown() override { deleteInputRings(); }
};

TEST_F(FeedRings, EmptyRingSleepsAboutTenMillisecondsAndReturnsZero) {
    uint8_t buf[64];
    for (auto read : {&readDjFeed, &readRelayFeed}) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(read(buf, sizeof buf), 0u);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        // duration_cast drops the fraction, so the limit of 9 leaves room for a sleep measured as
        // 9.99 ms.
        EXPECT_GE(ms.count(), 9) << "the empty ring costs one 10 ms sleep";
    }
}

TEST_F(FeedRings, EachReaderTakesFromItsOwnRingWhatItHolds) {
    ASSERT_EQ(gDjStreamBuffer->write("djbytes", 7), 7u);
    ASSERT_EQ(gRelayStreamBuffer->write("relay", 5), 5u);
    uint8_t buf[64];
    // Three of the seven bytes go here, so the next read must begin at "y" and can find four.
    EXPECT_EQ(readDjFeed(buf, 3), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 3), "djb");
    EXPECT_EQ(readDjFeed(buf, sizeof buf), 4u) << "more wanted than held gives what is held";
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 4), "ytes");
    EXPECT_EQ(readRelayFeed(buf, sizeof buf), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 5), "relay");
    EXPECT_EQ(gCaptureBuffer->lockedFill(), 0u);
    // size() is the capacity, not the fill: the ring has just been drained and still reports 1
    // MiB.
    EXPECT_EQ(gDjStreamBuffer->size(), 1048576u);
}

} // namespace
