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

// fraction in [0, 1); values outside pick the nearest end row.
int interpolate4(float fraction, const int32_t history[4]);
