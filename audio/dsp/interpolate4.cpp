/*
 * Defines the kernel table, pulling in its rows of weights.
 */
#include "audio/dsp/interpolate4.h"

const int32_t gInterpolate4Table[kInterpolate4Phases][4] = {
#include "audio/dsp/kernel_table.inc"
};
