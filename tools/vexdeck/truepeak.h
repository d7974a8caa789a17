// True peak (ITU-R BS.1770, annex 2): the largest magnitude of the signal
// oversampled 4 times (2 times from 96 kHz, not at all from 192 kHz), which
// is what a converter or a lossy decoder can reach between samples.
#pragma once

#include <cstdint>
#include <vector>

struct TruePeak {
    int channels = 0;
    int factor = 1;                 // oversampling
    int hist = 0;                   // input samples each output needs before its own
    // Per phase, the taps by how far back they read (0 .. hist; zeros where
    // the filter has none), and the sum of their magnitudes: no output of a
    // phase exceeds that times the largest input it reads.
    std::vector<float> coef[4];
    float gain = 1;                 // the largest of those sums
    std::vector<float> x[2];        // per channel: hist samples of history, then a chunk
    double peak = 0;                // linear, the largest so far
};

// channels 1 or 2, interleaved; rate in Hz.
TruePeak true_peak_open(int channels, int rate);
void true_peak_add(TruePeak& t, const float* inter, int64_t frames);
// The true peak so far, linear (never below the sample peak).
double true_peak_value(const TruePeak& t);

// The larger of m and the largest |x[i]| for i < n; a NaN among x is passed
// over, as std::max(m, std::fabs(x[i])) passes it over.
float abs_peak(const float* x, int64_t n, float m);
