// The loudness analysis: equal-loudness filter, window energies, histogram, result.
#include "sources/gain_analysis.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

struct filterRow {
    uint32_t rate;
    float yuleB[11];
    float yuleA[10];
    float butterB[3];
    float butterA[2];
};

// Rows in the order of the coefficient table: 96000 Hz down to 8000 Hz.
const filterRow kFilters[] = {
#include "sources/gain_filters.inc"
};

// Frames per 50 ms window, row by row. Written out rather than computed: 11025 Hz has
// 551 frames and 22050 Hz 1103, as the reference analysis counts them.
const uint32_t kWindowLength[] = {4800, 4410, 3200, 2400, 2205, 1600, 1200, 1103, 800, 600, 551, 400};

static_assert(sizeof(kFilters) / sizeof(kFilters[0]) == sizeof(kWindowLength) / sizeof(kWindowLength[0]),
              "one window length per filter row");

constexpr int kSteps = 12000;       // 0.01 dB steps from 0 to 119.99 dB
constexpr double kStepsPerDb = 100.0;
constexpr double kReferenceDb = 64.82;
constexpr double kLoudestShare = 0.05; // the level that 5 % of the windows exceed

int rowOf(uint32_t rate) {
    for (size_t i = 0; i < sizeof(kFilters) / sizeof(kFilters[0]); ++i)
        if (kFilters[i].rate == rate) return static_cast<int>(i);
    return -1;
}

// y = b0·x + 1e-10 − a1·y1 + b1·x1 − … − aN·yN + bN·xN, each product a 32-bit float
// product, the sum carried on in double and stored as a float; then the histories
// shift by one. The 1e-10 keeps the recursion out of denormal numbers.
template <int N>
inline float filter(gainFilterState &s, const float *b, const float *a, float x) {
    double y = b[0] * x + 1e-10;
    for (int k = 0; k < N; ++k) {
        y -= a[k] * s.y[k];
        y += b[k + 1] * s.x[k];
    }
    const float out = static_cast<float>(y);
    for (int k = N - 1; k > 0; --k) {
        s.x[k] = s.x[k - 1];
        s.y[k] = s.y[k - 1];
    }
    s.x[0] = x;
    s.y[0] = out;
    return out;
}

void finishWindow(gainAnalysis *a) {
    double leftSum = 0.0, rightSum = 0.0;
    for (uint32_t i = 0; i < a->windowLength; ++i) {
        float l = filter<10>(a->leftLoudness, a->yuleB, a->yuleA, a->left[i]);
        l = filter<2>(a->leftHighPass, a->butterB, a->butterA, l);
        float r = filter<10>(a->rightLoudness, a->yuleB, a->yuleA, a->right[i]);
        r = filter<2>(a->rightHighPass, a->butterB, a->butterA, r);
        leftSum += static_cast<double>(l) * l;
        rightSum += static_cast<double>(r) * r;
    }
    const double energy = (leftSum + rightSum) / a->windowLength * 0.5 + 1e-37;
    const double level = 10.0 * kStepsPerDb * std::log10(energy);
    // Clamped before the conversion, so a huge value cannot overflow the integer.
    int step = 0;
    if (level >= kSteps - 1)
        step = kSteps - 1;
    else if (level > 0)
        step = static_cast<int>(level);
    ++a->histogram[step];
    a->filled = 0;
}

} // namespace

uint32_t gainAnalysisWindowLength(uint32_t sampleRate) {
    const int row = rowOf(sampleRate);
    return row < 0 ? 0 : kWindowLength[row];
}

gainAnalysis *createGainAnalysis(uint32_t sampleRate) {
    const int row = rowOf(sampleRate);
    if (row < 0) return nullptr;
    gainAnalysis *a = static_cast<gainAnalysis *>(std::calloc(1, sizeof(gainAnalysis)));
    if (!a) return nullptr;
    a->windowLength = kWindowLength[row];
    a->left = static_cast<float *>(std::calloc(a->windowLength, sizeof(float)));
    a->right = static_cast<float *>(std::calloc(a->windowLength, sizeof(float)));
    if (!a->left || !a->right) {
        std::free(a->left);
        std::free(a->right);
        std::free(a);
        return nullptr;
    }
    const filterRow &f = kFilters[row];
    a->yuleB = f.yuleB;
    a->yuleA = f.yuleA;
    a->butterB = f.butterB;
    a->butterA = f.butterA;
    return a;
}

void analyzeSamples(gainAnalysis *a, const float *samples, uint32_t channels, uint32_t frames) {
    if (!a || !samples || channels == 0) return;
    const uint32_t rightOffset = channels >= 2 ? 1 : 0;
    for (uint32_t i = 0; i < frames; ++i) {
        const float *frame = samples + static_cast<size_t>(i) * channels;
        a->left[a->filled] = frame[0];
        a->right[a->filled] = frame[rightOffset];
        if (++a->filled == a->windowLength) finishWindow(a);
    }
}

double gainAnalysisResult(const gainAnalysis *a) {
    if (!a) return 0.0;
    uint64_t total = 0;
    for (int i = 0; i < kSteps; ++i) total += a->histogram[i];
    if (total == 0) return 0.0;
    uint64_t upper = static_cast<uint64_t>(std::ceil(static_cast<double>(total) * kLoudestShare));
    int step = kSteps - 1;
    for (; step > 0; --step) {
        if (a->histogram[step] >= upper) break;
        upper -= a->histogram[step];
    }
    return kReferenceDb - step / kStepsPerDb;
}

float finishGainAnalysis(gainAnalysis *a) {
    if (!a) return 0.0f;
    const float result = static_cast<float>(gainAnalysisResult(a));
    std::free(a->left);
    std::free(a->right);
    std::free(a);
    return result;
}
