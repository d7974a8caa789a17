// Four-lane SSE2 kernels for the effects' inner loops on x86; elsewhere the
// scalar loops that also handle the remainders do all the work.
//
// Every lane performs the same IEEE single-precision operations in the same
// order as the scalar code, so both paths give bit-identical results.
#pragma once

#include "fxmath.h"

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define FX_SSE2 1
#else
#define FX_SSE2 0
#endif

// Crossfade weights of blend() for each frame of an n-frame chunk:
// scurve(g0 + ((g1 - g0) * (i + 1)) / n), computed the same way.
inline void blend_weights(float* s, int n, float g0, float g1) {
    const float dg = g1 - g0, nf = (float)n;
    int i = 0;
    if (dg == 0.0f) {
        // A steady weight: dg * (i + 1) / n is the same zero for every frame.
        const float v = scurve(g0 + (dg * 1.0f) / nf);
        for (; i < n; i++) s[i] = v;
        return;
    }
#if FX_SSE2
    const __m128 vg0 = _mm_set1_ps(g0), vdg = _mm_set1_ps(dg), vn = _mm_set1_ps(nf);
    const __m128 two = _mm_set1_ps(2.0f), three = _mm_set1_ps(3.0f), four = _mm_set1_ps(4.0f);
    __m128 idx = _mm_setr_ps(1.0f, 2.0f, 3.0f, 4.0f);  // i + 1, exact
    for (; i + 4 <= n; i += 4) {
        __m128 g = _mm_add_ps(vg0, _mm_div_ps(_mm_mul_ps(vdg, idx), vn));
        _mm_storeu_ps(s + i, _mm_mul_ps(_mm_mul_ps(g, g), _mm_sub_ps(three, _mm_mul_ps(two, g))));
        idx = _mm_add_ps(idx, four);
    }
#endif
    for (; i < n; i++) s[i] = scurve(g0 + (dg * (float)(i + 1)) / nf);
}

// blend() with precomputed weights: x = x + (w - x) * s.
inline void blend_with(float* __restrict x, const float* __restrict w, const float* __restrict s,
                       int n) {
    int i = 0;
#if FX_SSE2
    for (; i + 4 <= n; i += 4) {
        __m128 xv = _mm_loadu_ps(x + i);
        __m128 d = _mm_sub_ps(_mm_loadu_ps(w + i), xv);
        _mm_storeu_ps(x + i, _mm_add_ps(xv, _mm_mul_ps(d, _mm_loadu_ps(s + i))));
    }
#endif
    for (; i < n; i++) x[i] = x[i] + (w[i] - x[i]) * s[i];
}
