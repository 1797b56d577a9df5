// The converter's 4-tap, 128-phase fixed-point kernel (32768 = 1.0): one output
// sample from the four most recent input samples of a channel, oldest first, for a
// read position that lies the given fraction past the second-oldest sample. The
// kernel smooths (at fraction 0 the result is not the input sample) and scales by
// 0.9; with 16-bit history the result stays within about +-31,400, no clipping.
#pragma once

#include <cstdint>

constexpr int kInterpolate4Phases = 128;

// The table: row k holds the weights for fractions in [k/128, (k+1)/128).
extern const int32_t gInterpolate4Table[kInterpolate4Phases][4];

// fraction in [0, 1); values outside pick the nearest end row. Inline: the converter
// calls it for every sample it makes.
inline int interpolate4(float fraction, const int32_t history[4]) {
    // A fraction just below 1 can round to 1.0f: keep the row inside the table.
    int row = static_cast<int>(128.0f * fraction);
    if (row < 0) row = 0;
    if (row >= kInterpolate4Phases) row = kInterpolate4Phases - 1;
    const int32_t *c = gInterpolate4Table[row];
    // No row's absolute sum passes 34844, and 32768 x 34844 < 2^31: 16-bit history
    // never overflows the 32-bit sum.
    int32_t sum = history[0] * c[0] + history[1] * c[1] + history[2] * c[2] + history[3] * c[3];
    int32_t scaled = static_cast<int32_t>(static_cast<double>(sum) * 0.9);
    return scaled >> 15;
}
