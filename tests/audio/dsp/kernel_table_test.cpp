/*
 * Checks the 128 rows of four interpolation weights and the function that applies them. Some rows
 * are pinned to exact values, and the rest are held to symmetry, sum and magnitude limits that
 * keep a result within 16 bits.
 */
#include "audio/dsp/interpolate4.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(KernelTable, FixedRowsAndProperties) {
    struct row {
        int k;
        int32_t w[4];
    };
    const row fixed[] = {
        {0, {3855, 25256, 3999, -343}},   {16, {1897, 24591, 6630, -498}}, {32, {561, 22783, 9805, -640}},
        {48, {-234, 20050, 13332, -706}}, {64, {-613, 16706, 16926, -599}}, {96, {-633, 9594, 22926, 627}},
        {127, {-343, 3999, 25256, 3855}},
    };
    for (const auto &r : fixed)
        for (int j = 0; j < 4; ++j) EXPECT_EQ(gInterpolate4Table[r.k][j], r.w[j]) << "row " << r.k;

    for (int k = 0; k < 128; ++k) {
        const int32_t *c = gInterpolate4Table[k];
        const int32_t *m = gInterpolate4Table[127 - k];
        // Row 127 - k is row k reversed, since a point a given distance past one sample lies as
        // far before the next: row 0 starts with 3855 and row 127 ends with it.
        for (int j = 0; j < 4; ++j) EXPECT_EQ(c[j], m[3 - j]) << "mirror of row " << k;
        const int sum = c[0] + c[1] + c[2] + c[3];
        EXPECT_GE(sum, 32420) << "row " << k;
        EXPECT_LE(sum, 32767) << "row " << k;
        // The sum of magnitudes bounds the worst case: full-scale input times 34844 x 0.9 / 32768
        // peaks near 31360, so no clamping is needed.
        EXPECT_LE(std::abs(c[0]) + std::abs(c[1]) + std::abs(c[2]) + std::abs(c[3]), 34844) << "row " << k;
        if (k) {
            EXPECT_LT(c[1], gInterpolate4Table[k - 1][1]) << "row " << k;
        }
    }
    for (int k : {0, 127}) {
        const int32_t *c = gInterpolate4Table[k];
        EXPECT_EQ(c[0] + c[1] + c[2] + c[3], 32767);
    }
    for (int k : {62, 63, 64, 65}) {
        const int32_t *c = gInterpolate4Table[k];
        EXPECT_EQ(c[0] + c[1] + c[2] + c[3], 32420) << "row " << k;
    }
}

TEST(KernelTable, GeneratorReproducesTheTable) {
    const std::string cmd = std::string("/usr/bin/python3 ") + WAVEHUB_SOURCE_DIR +
                            "/audio/dsp/make_kernel_table.py --check " + WAVEHUB_SOURCE_DIR +
                            "/audio/dsp/kernel_table.inc";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(Interpolate4, ScalingShiftAndRowBounds) {
    const int32_t ones[4] = {10000, 10000, 10000, 10000};
    // Row 0 sums to 32767: 10000 x 32767 x 0.9 / 32768, floored.
    EXPECT_EQ(interpolate4(0.0f, ones), (static_cast<int>(327670000 * 0.9)) >> 15);
    // The middle rows have the smallest sum, 32420, so a constant 10000 gives 8904 here against
    // 8999 at fraction 0.
    EXPECT_EQ(interpolate4(0.5f, ones), (static_cast<int>(324200000 * 0.9)) >> 15);
    // A negative sum shifts toward minus infinity.
    const int32_t small[4] = {0, -1, 0, 0};
    EXPECT_EQ(interpolate4(0.0f, small), -1);
    // Fractions at or past the ends pick the end rows.
    EXPECT_EQ(interpolate4(1.0f, ones), interpolate4(0.999f, ones));
    EXPECT_EQ(interpolate4(-0.5f, ones), interpolate4(0.0f, ones));
    // These signs match the middle rows, whose outer weights are negative, so all four products
    // add up.
    const int32_t peak[4] = {-32768, 32767, 32767, -32768};
    for (float f : {0.0f, 0.25f, 0.5f, 0.99f}) {
        EXPECT_LE(std::abs(interpolate4(f, peak)), 31500);
    }
}

} // namespace
