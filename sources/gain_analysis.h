// Loudness analysis of one audio file: the track replay gain in dB.
//
// The signal goes through an equal-loudness filter (a tenth-order Yule-Walker filter
// followed by a second-order Butterworth high-pass), its mean square energy is taken
// over windows of 50 ms, each window's level counts in a histogram of 0.01 dB steps,
// and the level that 5 percent of the windows exceed is compared with the reference
// of 64.82 dB. Samples are 32-bit floats holding 16-bit PCM values unscaled.
//
// Use: createGainAnalysis once per file, analyzeSamples for every block in order (a
// block may end anywhere, also inside a window), finishGainAnalysis for the result.
// The object is used by one thread; nothing is allocated after it was made.
#pragma once

#include <cstdint>

// Filter state of one channel: previous inputs and outputs, most recent first.
struct gainFilterState {
    float x[10];
    float y[10];
};

struct gainAnalysis {
    uint32_t windowLength; // frames per 50 ms window
    uint32_t filled;       // frames in the current window
    float *left;           // first channel of the current window
    float *right;          // second channel (the first again for mono)
    gainFilterState leftHighPass, rightHighPass; // Butterworth: two of each used
    gainFilterState leftLoudness, rightLoudness; // Yule-Walker: ten of each
    const float *yuleB;   // b0..b10 of the rate's row
    const float *yuleA;   // a1..a10
    const float *butterB; // b0..b2
    const float *butterA; // a1, a2
    uint32_t histogram[12000]; // windows per 0.01 dB level step
};

// The analysis for a sample rate of the table (96000, 88200, 64000, 48000, 44100,
// 32000, 24000, 22050, 16000, 12000, 11025, 8000 Hz); null for any other rate, with
// nothing allocated.
gainAnalysis *createGainAnalysis(uint32_t sampleRate);

// Adds frames of interleaved samples. The first channel is the left, the second the
// right; mono counts as both; channels beyond the second are skipped. A null analysis
// or zero channels add nothing.
void analyzeSamples(gainAnalysis *a, const float *samples, uint32_t channels, uint32_t frames);

// The gain in dB of the full windows so far (0.0 when there is none); a positive gain
// makes the file louder. The analysis is unchanged.
double gainAnalysisResult(const gainAnalysis *a);

// gainAnalysisResult as a float; then the analysis is freed. A null analysis gives 0.
float finishGainAnalysis(gainAnalysis *a);

// The frames per window at a sample rate; 0 for a rate outside the table.
uint32_t gainAnalysisWindowLength(uint32_t sampleRate);
