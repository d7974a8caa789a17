// The filter stage's two biquads (transposed direct form II), left and
// right, each output crossfaded with its dry sample. The filter stage runs
// them on their own; when the delay runs too, fx_chunk has the delay run
// them inside its own frame loop, so that the biquads' recursion and the
// echo tone filters' overlap instead of following each other.
#pragma once

#include "dsp/simd.h"

struct Biquads {
    float b0, b1, b2, a1, a2;
    float z1l, z2l, z1r, z2r;
    const float* s;  // crossfade weight of each frame of the chunk
};

// Frames i ... n-1 of L and R, in place.
inline void biquad_frames(Biquads& q, float* L, float* R, int i, int n) {
    const float b0 = q.b0, b1 = q.b1, b2 = q.b2, a1 = q.a1, a2 = q.a2;
    float z1l = q.z1l, z2l = q.z2l, z1r = q.z1r, z2r = q.z2r;
    for (; i < n; i++) {
        float xl = L[i], xr = R[i];
        float yl = b0 * xl + z1l;
        float yr = b0 * xr + z1r;
        z1l = b1 * xl - a1 * yl + z2l;
        z1r = b1 * xr - a1 * yr + z2r;
        z2l = b2 * xl - a2 * yl;
        z2r = b2 * xr - a2 * yr;
        L[i] = xl + (yl - xl) * q.s[i];
        R[i] = xr + (yr - xr) * q.s[i];
    }
    q.z1l = z1l, q.z2l = z2l, q.z1r = z1r, q.z2r = z2r;
}

#if FX_SSE2
// Both channels in one vector, lanes (left, right, left, right): every lane
// performs the scalar code's operations in its order, so the results are
// its bits, with half the instructions.
struct BiquadsV {
    __m128 b0, b1, b2, a1, a2, z1, z2;
};

inline BiquadsV biquad_load(const Biquads& q) {
    return {_mm_set1_ps(q.b0), _mm_set1_ps(q.b1), _mm_set1_ps(q.b2), _mm_set1_ps(q.a1),
            _mm_set1_ps(q.a2), _mm_setr_ps(q.z1l, q.z1r, q.z1l, q.z1r),
            _mm_setr_ps(q.z2l, q.z2r, q.z2l, q.z2r)};
}

inline void biquad_store(const BiquadsV& v, Biquads& q) {
    alignas(16) float z1[4], z2[4];
    _mm_store_ps(z1, v.z1);
    _mm_store_ps(z2, v.z2);
    q.z1l = z1[0], q.z1r = z1[1], q.z2l = z2[0], q.z2r = z2[1];
}

// Four frames: l and r hold the dry samples on entry and the output on
// return; s points at the four frames' weights.
inline void biquad4(BiquadsV& v, __m128& l, __m128& r, const float* s) {
    const __m128 p01 = _mm_unpacklo_ps(l, r), p23 = _mm_unpackhi_ps(l, r);
    const __m128 x[4] = {_mm_movelh_ps(p01, p01), _mm_movehl_ps(p01, p01),
                         _mm_movelh_ps(p23, p23), _mm_movehl_ps(p23, p23)};
    __m128 y[4];
    for (int j = 0; j < 4; j++) {
        y[j] = _mm_add_ps(_mm_mul_ps(v.b0, x[j]), v.z1);
        v.z1 = _mm_add_ps(_mm_sub_ps(_mm_mul_ps(v.b1, x[j]), _mm_mul_ps(v.a1, y[j])), v.z2);
        v.z2 = _mm_sub_ps(_mm_mul_ps(v.b2, x[j]), _mm_mul_ps(v.a2, y[j]));
    }
    const __m128 y01 = _mm_movelh_ps(y[0], y[1]), y23 = _mm_movelh_ps(y[2], y[3]);
    const __m128 yl = _mm_shuffle_ps(y01, y23, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 yr = _mm_shuffle_ps(y01, y23, _MM_SHUFFLE(3, 1, 3, 1));
    const __m128 sv = _mm_loadu_ps(s);
    l = _mm_add_ps(l, _mm_mul_ps(_mm_sub_ps(yl, l), sv));
    r = _mm_add_ps(r, _mm_mul_ps(_mm_sub_ps(yr, r), sv));
}
#endif

// All m frames of L and R, in place.
inline void biquad_run(Biquads& q, float* L, float* R, int m) {
    int i = 0;
#if FX_SSE2
    if (m >= 4) {
        BiquadsV v = biquad_load(q);
        for (; i + 4 <= m; i += 4) {
            __m128 l = _mm_loadu_ps(L + i), r = _mm_loadu_ps(R + i);
            biquad4(v, l, r, q.s + i);
            _mm_storeu_ps(L + i, l);
            _mm_storeu_ps(R + i, r);
        }
        biquad_store(v, q);
    }
#endif
    biquad_frames(q, L, R, i, m);
}
