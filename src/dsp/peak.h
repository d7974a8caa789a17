// The meters' kernel: the largest magnitude in a buffer.
//
// Each sample counts as a > acc ? a : acc with a = |x| (what maxps computes
// with the running maximum second), so a NaN sample is skipped and a NaN
// starting value stays NaN. A maximum does not depend on the order of its
// lanes, so every vector path gives the same bits.
#pragma once

// max(from, |x[0]|, ..., |x[n-1]|), on the vector path in use.
float peak_abs(const float* x, int n, float from);
// max(from, |(l[i] + r[i]) * 0.5|) over i: the peak of the mono mix.
float peak_abs_mid(const float* l, const float* r, int n, float from);

// The same on a given path (SIMD_SSE2 or SIMD_AVX2; a path the CPU cannot
// run falls back to the next lower one), for tests.
float peak_abs_on(int level, const float* x, int n, float from);
float peak_abs_mid_on(int level, const float* l, const float* r, int n, float from);
