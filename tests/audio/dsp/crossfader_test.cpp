#include "audio/dsp/crossfader.h"

#include <gtest/gtest.h>

#include <iostream>
#include <random>
#include <vector>

#include "support/log_capture.h"

namespace {

constexpr uint32_t kSecond = 176400; // 44.1 kHz stereo

std::vector<int16_t> run(crossfader &x, const std::vector<int16_t> &in, uint32_t room = 4 * kSecond) {
    std::vector<int16_t> out(room / 2);
    const uint32_t n = x.process(in.data(), uint32_t(in.size() * 2), out.data(), room);
    out.resize(n / 2);
    return out;
}

TEST(Crossfader, DelayLineFillsThenPassesWhatItTakes) {
    crossfader x(1, 44100, 2);
    EXPECT_EQ(x.delaySize(), kSecond);
    const std::vector<int16_t> a(kSecond / 2, 100), b(1000, 200);
    EXPECT_TRUE(run(x, a).empty());
    const auto out = run(x, b);
    EXPECT_EQ(out, std::vector<int16_t>(1000, 100)); // the line's oldest bytes
    x.start();
    EXPECT_EQ(x.fadeRemaining(), kSecond);
}

TEST(Crossfader, StartOnAnEmptyLineChangesNothing) {
    crossfader x(1, 44100, 2);
    x.start();
    EXPECT_EQ(x.fadeRemaining(), 0u);
    std::vector<int16_t> a(kSecond / 2 + 10, 7);
    const auto out = run(x, a);
    EXPECT_EQ(out, std::vector<int16_t>(10, 7));
}

TEST(Crossfader, FadeOverAFullLine) {
    crossfader x(1, 44100, 2);
    const std::vector<int16_t> old(kSecond / 2, 10000);
    run(x, old);
    x.start();
    std::vector<int16_t> next(3 * kSecond / 2);
    for (size_t i = 0; i < next.size(); ++i) next[i] = static_cast<int16_t>(-(int)(i % 20000));
    const std::vector<int16_t> first(next.begin(), next.begin() + kSecond / 2);
    const auto mixed = run(x, first);
    ASSERT_EQ(mixed.size(), kSecond / 2);
    // Sample i: 10000 w + new (1 - w), w = (88200 - i) / 88200, truncated toward zero.
    for (size_t i = 0; i < mixed.size(); i += 997) {
        const long double w = (88200.0L - i) / 88200.0L;
        const long double v = 10000 * w + first[i] * (1 - w);
        ASSERT_EQ(mixed[i], static_cast<int16_t>(v)) << i;
    }
    EXPECT_EQ(mixed.front(), 10000);
    EXPECT_EQ(mixed.back(), static_cast<int16_t>(10000.0L / 88200 + first.back() * (1 - 1.0L / 88200)));
    // The line refills: the next second gives nothing, then the new track from its
    // byte 176,400 on.
    const std::vector<int16_t> second(next.begin() + kSecond / 2, next.begin() + kSecond);
    EXPECT_TRUE(run(x, second).empty());
    const std::vector<int16_t> third(next.begin() + kSecond, next.end());
    EXPECT_EQ(run(x, third), second);
}

TEST(Crossfader, MixTruncatesTowardZeroAndClamps) {
    // A line of two mono samples at 2 Hz, half full: the fade starts at w = 0.5.
    crossfader x(1, 2, 1);
    run(x, {32767});
    x.start();
    EXPECT_EQ(run(x, {-32768}), std::vector<int16_t>{0});
}

TEST(Crossfader, SplitsDuringAFadeGiveTheSameResult) {
    const unsigned seed = std::random_device{}();
    std::cout << "seed " << seed << "\n";
    std::mt19937 rng(seed);
    std::vector<int16_t> old(kSecond / 2 - 3000), next(kSecond);
    for (auto &s : old) s = static_cast<int16_t>(rng());
    for (auto &s : next) s = static_cast<int16_t>(rng());
    crossfader whole(1, 44100, 2), parts(1, 44100, 2);
    run(whole, old);
    run(parts, old);
    whole.start();
    parts.start();
    const auto expected = run(whole, next);
    std::vector<int16_t> got;
    size_t pos = 0;
    while (pos < next.size()) {
        const size_t n = std::min<size_t>(rng() % 9000, next.size() - pos);
        const std::vector<int16_t> piece(next.begin() + pos, next.begin() + pos + n);
        const auto out = run(parts, piece);
        got.insert(got.end(), out.begin(), out.end());
        pos += n;
    }
    EXPECT_TRUE(got == expected) << "seed " << seed;
}

TEST(Crossfader, RoomForTheInputIsEnoughAndLessIsRefused) {
    // A call never makes more than it takes: with room equal to the input nothing is
    // lost while the line fills, in steady state or during a fade.
    crossfader x(1, 8000, 1); // 16,000-byte line
    EXPECT_TRUE(run(x, std::vector<int16_t>(5000, 1), 10000).empty());
    EXPECT_EQ(run(x, std::vector<int16_t>(5000, 1), 10000), std::vector<int16_t>(2000, 1));
    EXPECT_EQ(x.delayFill(), 16000u);
    x.start();
    EXPECT_EQ(run(x, std::vector<int16_t>(100, 2), 200).size(), 100u);
    EXPECT_EQ(x.fadeRemaining(), 16000u - 200u);
    // Less room would drop input: refused, nothing taken.
    for (bool fading : {true, false}) {
        if (!fading) run(x, std::vector<int16_t>(20000, 3), 40000); // past the fade, line full again
        ASSERT_EQ(x.fadeRemaining() != 0, fading);
        const uint32_t fill = x.delayFill(), fade = x.fadeRemaining();
        const uint64_t in = x.crossfaderBytesIn(), out = x.crossfaderBytesOut();
        try {
            run(x, std::vector<int16_t>(100, 4), 198);
            ADD_FAILURE() << "fading " << fading;
        } catch (const std::logic_error &e) {
            EXPECT_STREQ(e.what(), "crossfader process output room 198 bytes is less than the input 200 bytes");
        }
        EXPECT_EQ(x.delayFill(), fill);
        EXPECT_EQ(x.fadeRemaining(), fade);
        EXPECT_EQ(x.crossfaderBytesIn(), in);
        EXPECT_EQ(x.crossfaderBytesOut(), out);
    }
}

TEST(Crossfader, SizesAndTotals) {
    EXPECT_THROW(crossfader(3600, 192000, 2), std::logic_error);
    try {
        crossfader x(6000, 96000, 2); // the 32-bit product would wrap to a small line
        FAIL();
    } catch (const std::logic_error &e) {
        EXPECT_STREQ(e.what(), "crossfader delay line too long");
    }
    // No line: straight through.
    crossfader none(0, 44100, 2);
    EXPECT_EQ(run(none, {1, 2, 3, 4}), (std::vector<int16_t>{1, 2, 3, 4}));
    testSupport::logCapture log;
    {
        crossfader x(1, 44100, 2);
        run(x, std::vector<int16_t>(441000 / 2, 3));
    }
    EXPECT_TRUE(log.has("I:[crossfader] in=2.5 out=1.5"));
}

} // namespace
