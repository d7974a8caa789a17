// Hyperbolic tangent for the drive stage, in scalar and vector form.
//
// Every float argument gives a result within 1 ulp of the correctly rounded
// tanh (checked over all 2^32 floats by tools/tanh_check; the largest error
// found is 0.5 ulp plus a tiny fraction, that is, the result is the correctly
// rounded one or its neighbour). The value is computed in double precision
// from exp(2|x|) - 1 and rounded to float once. tanh(-x) = -tanh(x), -0 stays
// -0, +-inf give +-1 and NaN stays NaN. The scalar function and every vector
// path give the same bits for every input.
#pragma once

float vex_tanhf(float x);

// out[i] = vex_tanhf(g * in[i]) * c, on the vector path in use.
void tanh_gain(float* out, const float* in, int m, float g, float c);
// The same on a given path (SIMD_SSE2 or SIMD_AVX2), for tests; a path the
// CPU cannot run falls back to the next lower one.
void tanh_gain_on(int level, float* out, const float* in, int m, float g, float c);
