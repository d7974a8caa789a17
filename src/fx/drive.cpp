// Drive stage: tanh saturation, bit reduction and sample-and-hold
// downsampling on a copy of the chunk, crossfaded against the dry signal.
// The saturation uses vex_tanhf (within 1 ulp of the exact tanh), not the C
// library's tanhf.
#include <cmath>
#include <cstring>

#include "dsp/cpu.h"
#include "fx.h"
#include "dsp/fxmath.h"
#include "dsp/simd.h"
#include "dsp/vtanh.h"

#if FX_SSE2 && (defined(__GNUC__) || defined(__clang__))
#define DRIVE_AVX2 1
#include <immintrin.h>
#else
#define DRIVE_AVX2 0
#endif

namespace {

#if DRIVE_AVX2

// crush() eight lanes at a time, the same operations as its SSE2 loop.
__attribute__((target("avx2"))) int crush_avx2(float* x, int m, float q) {
    const __m256 vq = _mm256_set1_ps(q), sign = _mm256_set1_ps(-0.0f), one = _mm256_set1_ps(1.0f);
    const __m256 half = _mm256_set1_ps(0.5f), mhalf = _mm256_set1_ps(-0.5f);
    const __m256 big = _mm256_set1_ps(8388608.0f), rq = _mm256_set1_ps(1.0f / q);
    int i = 0;
    for (; i + 8 <= m; i += 8) {
        const __m256 v = _mm256_mul_ps(_mm256_loadu_ps(x + i), vq);
        __m256 t = _mm256_cvtepi32_ps(_mm256_cvttps_epi32(v));
        const __m256 d = _mm256_sub_ps(v, t);
        t = _mm256_add_ps(t, _mm256_and_ps(_mm256_cmp_ps(d, half, _CMP_GE_OQ), one));
        t = _mm256_sub_ps(t, _mm256_and_ps(_mm256_cmp_ps(d, mhalf, _CMP_LE_OQ), one));
        t = _mm256_or_ps(_mm256_andnot_ps(sign, t), _mm256_and_ps(sign, v));
        const __m256 small = _mm256_cmp_ps(_mm256_andnot_ps(sign, v), big, _CMP_LT_OQ);
        const __m256 r = _mm256_or_ps(_mm256_and_ps(small, t), _mm256_andnot_ps(small, v));
        _mm256_storeu_ps(x + i, _mm256_mul_ps(r, rq));
    }
    return i;
}
#endif

// x = round(x * q) / q with halves away from zero, exactly as roundf.
void crush(float* x, int m, float q) {
    int i = 0;
#if DRIVE_AVX2
    if (simd_level() >= SIMD_AVX2) i = crush_avx2(x, m, q);
#endif
#if FX_SSE2
    // Below 2^23 in magnitude, truncation, the exact remainder and a step
    // of one give roundf's result; at or above it (and for NaN and
    // infinities) the value is already whole and stays as it is.
    const __m128 vq = _mm_set1_ps(q), sign = _mm_set1_ps(-0.0f), one = _mm_set1_ps(1.0f);
    const __m128 half = _mm_set1_ps(0.5f), mhalf = _mm_set1_ps(-0.5f);
    const __m128 big = _mm_set1_ps(8388608.0f);
    // q is a power of two: multiplying by 1/q is the same exact scaling as
    // dividing by q, rounded the same way, and much cheaper.
    const __m128 rq = _mm_set1_ps(1.0f / q);
    for (; i + 4 <= m; i += 4) {
        __m128 v = _mm_mul_ps(_mm_loadu_ps(x + i), vq);
        __m128 t = _mm_cvtepi32_ps(_mm_cvttps_epi32(v));
        __m128 d = _mm_sub_ps(v, t);
        t = _mm_add_ps(t, _mm_and_ps(_mm_cmpge_ps(d, half), one));
        t = _mm_sub_ps(t, _mm_and_ps(_mm_cmple_ps(d, mhalf), one));
        t = _mm_or_ps(_mm_andnot_ps(sign, t), _mm_and_ps(sign, v));  // sign of v, as roundf
        __m128 small = _mm_cmplt_ps(_mm_andnot_ps(sign, v), big);
        __m128 r = _mm_or_ps(_mm_and_ps(small, t), _mm_andnot_ps(small, v));
        _mm_storeu_ps(x + i, _mm_mul_ps(r, rq));
    }
#endif
    for (; i < m; i++) x[i] = roundf(x[i] * q) / q;
}

#if DRIVE_AVX2
// blend_with eight frames at a time; returns where it stopped.
__attribute__((target("avx2"))) int mix_in_avx2(float* x, const float* w, const float* s, int n) {
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 xv = _mm256_loadu_ps(x + i);
        const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(w + i), xv);
        _mm256_storeu_ps(x + i, _mm256_add_ps(xv, _mm256_mul_ps(d, _mm256_loadu_ps(s + i))));
    }
    return i;
}
#endif

// The crossfade into the dry signal: blend_with on the vector path in use.
void mix_in(float* x, const float* w, const float* s, int n) {
    int i = 0;
#if DRIVE_AVX2
    if (simd_level() >= SIMD_AVX2) i = mix_in_avx2(x, w, s, n);
#endif
    blend_with(x + i, w + i, s + i, n - i);
}

// Sample and hold: every k-th frame (counting on from cnt) is
// taken, and the frames in between repeat it. Returns the count after the
// chunk; hv holds the values held into the next chunk.
int hold(float* wL, float* wR, int m, int k, int cnt, float hv[2]) {
    float hl = hv[0], hr = hv[1];
    int i = 0;
    // The rest of a hold that began in an earlier chunk; a count left at or
    // beyond a k that has since shrunk ends its hold after one frame.
    if (cnt != 0) {
        const int left = cnt < k ? k - cnt : 1;
        const int r = left < m ? left : m;
        for (; i < r; i++) {
            wL[i] = hl;
            wR[i] = hr;
        }
        cnt = r == left ? 0 : cnt + r;
    }
#if FX_SSE2
    if (k == 2 && cnt == 0) {
        // Pairs of frames from here on: each pair repeats its first frame.
        for (; i + 4 <= m; i += 4) {
            const __m128 l = _mm_loadu_ps(wL + i), r = _mm_loadu_ps(wR + i);
            _mm_storeu_ps(wL + i, _mm_shuffle_ps(l, l, _MM_SHUFFLE(2, 2, 0, 0)));
            _mm_storeu_ps(wR + i, _mm_shuffle_ps(r, r, _MM_SHUFFLE(2, 2, 0, 0)));
        }
        if (i > 0) {
            hl = wL[i - 1];
            hr = wR[i - 1];
        }
    }
#endif
    while (i < m) {
        // cnt == 0 here: a new hold starts at frame i.
        hl = wL[i];
        hr = wR[i];
        const int r = k < m - i ? k : m - i;
        for (int j = 1; j < r; j++) {
            wL[i + j] = hl;
            wR[i + j] = hr;
        }
        i += r;
        cnt = r == k ? 0 : r;
    }
    hv[0] = hl;
    hv[1] = hr;
    return cnt;
}

// Treatments on the copies wL, wR of the chunk L, R.
void drive_block(FX* f, const float* L, const float* R, int m, const float* p) {
    // Beyond 100 the gain (300 001) already squares any audible input; the
    // cap keeps it finite.
    float d = held(p[P_DRIVE], P_DRIVE_ROW);
    if (d > 0.001f) {
        float g = d * 30.0f * d + 1.0f;
        float c = 0.6f / g + 0.4f;
        tanh_gain(f->wL, L, m, g, c);
        tanh_gain(f->wR, R, m, g, c);
    } else {
        std::memcpy(f->wL, L, (size_t)m * sizeof(float));
        std::memcpy(f->wR, R, (size_t)m * sizeof(float));
    }
    int b = trunc_int(p[P_BITS]);
    if (b >= 1 && b <= 15) {
        float q = (float)(1 << (b - 1));
        crush(f->wL, m, q);
        crush(f->wR, m, q);
    }
    int k = trunc_int(p[P_DS]);
    if (k > 1) {
        // A held value from non-finite input would otherwise last as long
        // as the hold.
        if (!std::isfinite(f->ds_hold[0]) || !std::isfinite(f->ds_hold[1]))
            f->ds_hold[0] = f->ds_hold[1] = 0.0f;
        f->ds_count = hold(f->wL, f->wR, m, k, f->ds_count, f->ds_hold);
    }
}

}  // namespace

void fx_drive(FX* f, float* L, float* R, int m, const float* p) {
    float target = p[P_DRVON] > 0.5f ? 1.0f : 0.0f;
    float g0 = f->g_drv;
    float g1 = ramp(g0, target, m, f->sr, 10.0f);
    if (g0 > 0.0f || g1 > 0.0f) {
        drive_block(f, L, R, m, p);
        float* s = f->sin_g;
        blend_weights(s, m, g0, g1);
        mix_in(L, f->wL, s, m);
        mix_in(R, f->wR, s, m);
    }
    f->g_drv = g1;
}
