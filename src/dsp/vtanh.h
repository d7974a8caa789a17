// Hyperbolic tangent for the drive stage and the soft clips (master and
// engine output), in scalar and vector form.
//
// Bound: every float argument gives a result within 1 ulp of tanh (the
// double-precision value is within about 2^-26 relative, then rounded once);
// tools/dev/tanh_check checks all 2^32 floats against MPFR: the largest error is
// 0.68 ulp, and a result is at most one float from the correctly rounded one
// (glibc's tanhf is up to 2 floats off). The value is computed in double
// precision from exp(2|x|) - 1 and rounded to float once. tanh(-x) = -tanh(x),
// -0 stays -0, +-inf give +-1, NaN stays NaN (as x + x) and |x| >= 9.01 gives
// +-1. The scalar function and every vector path give the same bits for
// every input.
#pragma once

float vex_tanhf(float x);

// out[i] = vex_tanhf(g * in[i]) * c, on the vector path in use.
void tanh_gain(float* out, const float* in, int m, float g, float c);
// The same on a given path (SIMD_SSE2, SIMD_AVX2 or SIMD_AVX512), for tests; a path the
// CPU cannot run falls back to the next lower one.
void tanh_gain_on(int level, float* out, const float* in, int m, float g, float c);

// x[i] = soft_clip(x[i] * g) (see fxmath.h), on the vector path in use
// (softclip.cpp); only the samples beyond the knee pass through the tanh.
void clip_gain(float* x, int m, float g);
// The same on a given path, for tests.
void clip_gain_on(int level, float* x, int m, float g);
