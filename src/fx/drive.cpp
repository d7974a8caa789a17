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
#include "dsp/vtanh_simd.h"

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


// The whole stage in one pass over L and R, for the common settings: the
// tanh (when sat), the bit reduction (when q > 0), pairs of frames held
// (when pairs, with the hold starting at frame 0 and m even) and the
// crossfade by s, each the same lane operations as the separate passes
// above. The wet signal stays in registers; last[] gets its final values
// (the values held into the next chunk).
#if DRIVE_AVX2
__attribute__((target("avx2"))) inline __m256 crush8(__m256 w, __m256 vq, __m256 rq) {
    const __m256 sign = _mm256_set1_ps(-0.0f), one = _mm256_set1_ps(1.0f);
    const __m256 v = _mm256_mul_ps(w, vq);
    __m256 t = _mm256_cvtepi32_ps(_mm256_cvttps_epi32(v));
    const __m256 d = _mm256_sub_ps(v, t);
    t = _mm256_add_ps(t, _mm256_and_ps(_mm256_cmp_ps(d, _mm256_set1_ps(0.5f), _CMP_GE_OQ), one));
    t = _mm256_sub_ps(t, _mm256_and_ps(_mm256_cmp_ps(d, _mm256_set1_ps(-0.5f), _CMP_LE_OQ), one));
    t = _mm256_or_ps(_mm256_andnot_ps(sign, t), _mm256_and_ps(sign, v));
    const __m256 small =
        _mm256_cmp_ps(_mm256_andnot_ps(sign, v), _mm256_set1_ps(8388608.0f), _CMP_LT_OQ);
    const __m256 r = _mm256_or_ps(_mm256_and_ps(small, t), _mm256_andnot_ps(small, v));
    return _mm256_mul_ps(r, rq);
}

// firsts16 (below) eight frames at a time: lanes L0 L2 R0 R2 in each half.
__attribute__((target("avx2"))) inline __m256 firsts8(__m256 xl, __m256 xr, bool sat, __m256 vg,
                                                      __m256 vc, bool cr, __m256 vq, __m256 rq) {
    __m256 e = _mm256_shuffle_ps(xl, xr, _MM_SHUFFLE(2, 0, 2, 0));
    if (sat) e = _mm256_mul_ps(vtanh::tanh8(_mm256_mul_ps(vg, e)), vc);
    if (cr) e = crush8(e, vq, rq);
    return e;
}

__attribute__((target("avx2"))) inline void mix8(float* L, float* R, const float* s, __m256 xl,
                                                 __m256 xr, __m256 wl, __m256 wr) {
    const __m256 sv = _mm256_loadu_ps(s);
    _mm256_storeu_ps(L, _mm256_add_ps(xl, _mm256_mul_ps(_mm256_sub_ps(wl, xl), sv)));
    _mm256_storeu_ps(R, _mm256_add_ps(xr, _mm256_mul_ps(_mm256_sub_ps(wr, xr), sv)));
}

// Both channels in the same loop (see drive_pass_avx512); m a multiple of 8.
__attribute__((target("avx2"))) void drive_pass_avx2(float* L, float* R, const float* s, int m,
                                                     bool sat, float g, float c, float q,
                                                     bool pairs, float* last) {
    const __m256 vg = _mm256_set1_ps(g), vc = _mm256_set1_ps(c);
    const __m256 vq = _mm256_set1_ps(q), rq = _mm256_set1_ps(q > 0.0f ? 1.0f / q : 1.0f);
    const bool cr = q > 0.0f;
    __m256 wl = _mm256_setzero_ps(), wr = _mm256_setzero_ps();
    int i = 0;
    if (pairs) {
        for (; i + 16 <= m; i += 16) {
            const __m256 xl0 = _mm256_loadu_ps(L + i), xr0 = _mm256_loadu_ps(R + i);
            const __m256 xl1 = _mm256_loadu_ps(L + i + 8), xr1 = _mm256_loadu_ps(R + i + 8);
            const __m256 e0 = firsts8(xl0, xr0, sat, vg, vc, cr, vq, rq);
            const __m256 e1 = firsts8(xl1, xr1, sat, vg, vc, cr, vq, rq);
            mix8(L + i, R + i, s + i, xl0, xr0, _mm256_unpacklo_ps(e0, e0),
                 _mm256_unpackhi_ps(e0, e0));
            wl = _mm256_unpacklo_ps(e1, e1);
            wr = _mm256_unpackhi_ps(e1, e1);
            mix8(L + i + 8, R + i + 8, s + i + 8, xl1, xr1, wl, wr);
        }
    }
    for (; i < m; i += 8) {
        const __m256 xl = _mm256_loadu_ps(L + i), xr = _mm256_loadu_ps(R + i);
        if (pairs) {
            const __m256 e = firsts8(xl, xr, sat, vg, vc, cr, vq, rq);
            wl = _mm256_unpacklo_ps(e, e);
            wr = _mm256_unpackhi_ps(e, e);
        } else {
            if (sat) {
                wl = _mm256_mul_ps(vtanh::tanh8(_mm256_mul_ps(vg, xl)), vc);
                wr = _mm256_mul_ps(vtanh::tanh8(_mm256_mul_ps(vg, xr)), vc);
            } else {
                wl = xl;
                wr = xr;
            }
            if (cr) {
                wl = crush8(wl, vq, rq);
                wr = crush8(wr, vq, rq);
            }
        }
        mix8(L + i, R + i, s + i, xl, xr, wl, wr);
    }
    float t[8];
    _mm256_storeu_ps(t, wl);
    last[0] = t[7];
    _mm256_storeu_ps(t, wr);
    last[1] = t[7];
}
#endif

#if VEX_AVX512
VEX_TARGET_AVX512 inline __m512 crush16(__m512 w, __m512 vq, __m512 rq) {
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512i sign = _mm512_set1_epi32((int)0x80000000u);
    const __m512 v = _mm512_mul_ps(w, vq);
    __m512 t = _mm512_cvtepi32_ps(_mm512_cvttps_epi32(v));
    const __m512 d = _mm512_sub_ps(v, t);
    t = _mm512_mask_add_ps(t, _mm512_cmp_ps_mask(d, _mm512_set1_ps(0.5f), _CMP_GE_OQ), t, one);
    t = _mm512_mask_sub_ps(t, _mm512_cmp_ps_mask(d, _mm512_set1_ps(-0.5f), _CMP_LE_OQ), t, one);
    // The sign of v on t: sign ? v : t bit by bit.
    const __m512i tb = _mm512_ternarylogic_epi32(_mm512_castps_si512(t), _mm512_castps_si512(v),
                                                 sign, 0xd8);
    const __mmask16 small = _mm512_cmp_ps_mask(_mm512_abs_ps(v), _mm512_set1_ps(8388608.0f),
                                               _CMP_LT_OQ);
    const __m512 r = _mm512_mask_blend_ps(small, v, _mm512_castsi512_ps(tb));
    return _mm512_mul_ps(r, rq);
}

// Sixteen frames of both channels crossfaded with their wet copies wl, wr;
// only the frames in k.
VEX_TARGET_AVX512 inline void mix16(float* L, float* R, const float* s, __mmask16 k, __m512 xl,
                                    __m512 xr, __m512 wl, __m512 wr) {
    const __m512 sv = _mm512_maskz_loadu_ps(k, s);
    _mm512_mask_storeu_ps(L, k, _mm512_add_ps(xl, _mm512_mul_ps(_mm512_sub_ps(wl, xl), sv)));
    _mm512_mask_storeu_ps(R, k, _mm512_add_ps(xr, _mm512_mul_ps(_mm512_sub_ps(wr, xr), sv)));
}

// With pairs held, only the first frame of each pair reaches the output:
// those of both channels go through the treatments in one vector (lanes
// L0 L2 R0 R2 in each quarter), and unpacking repeats each into its pair.
VEX_TARGET_AVX512 inline __m512 firsts16(__m512 xl, __m512 xr, bool sat, __m512 vg, __m512 vc,
                                         bool cr, __m512 vq, __m512 rq) {
    __m512 e = _mm512_shuffle_ps(xl, xr, _MM_SHUFFLE(2, 0, 2, 0));
    if (sat) e = _mm512_mul_ps(vtanh::tanh16(_mm512_mul_ps(vg, e)), vc);
    if (cr) e = crush16(e, vq, rq);
    return e;
}

// Both channels in the same loop, so that the two channels' tanh chains
// (long, with a division) overlap; with pairs held, 32 frames a step for
// the same reason. Any m (even with pairs); the last few frames through
// masked loads and stores.
VEX_TARGET_AVX512 void drive_pass_avx512(float* L, float* R, const float* s, int m, bool sat,
                                         float g, float c, float q, bool pairs, float* last) {
    const __m512 vg = _mm512_set1_ps(g), vc = _mm512_set1_ps(c);
    const __m512 vq = _mm512_set1_ps(q), rq = _mm512_set1_ps(q > 0.0f ? 1.0f / q : 1.0f);
    const bool cr = q > 0.0f;
    __m512 wl = _mm512_setzero_ps(), wr = _mm512_setzero_ps();
    int lane = 15, i = 0;
    if (pairs) {
        for (; i + 32 <= m; i += 32) {
            const __m512 xl0 = _mm512_loadu_ps(L + i), xr0 = _mm512_loadu_ps(R + i);
            const __m512 xl1 = _mm512_loadu_ps(L + i + 16), xr1 = _mm512_loadu_ps(R + i + 16);
            const __m512 e0 = firsts16(xl0, xr0, sat, vg, vc, cr, vq, rq);
            const __m512 e1 = firsts16(xl1, xr1, sat, vg, vc, cr, vq, rq);
            mix16(L + i, R + i, s + i, 0xFFFF, xl0, xr0, _mm512_unpacklo_ps(e0, e0),
                  _mm512_unpackhi_ps(e0, e0));
            wl = _mm512_unpacklo_ps(e1, e1);
            wr = _mm512_unpackhi_ps(e1, e1);
            mix16(L + i + 16, R + i + 16, s + i + 16, 0xFFFF, xl1, xr1, wl, wr);
        }
    }
    for (; i < m; i += 16) {
        const int n = m - i < 16 ? m - i : 16;
        const __mmask16 k = (__mmask16)((1u << n) - 1u);
        const __m512 xl = _mm512_maskz_loadu_ps(k, L + i), xr = _mm512_maskz_loadu_ps(k, R + i);
        if (pairs) {
            const __m512 e = firsts16(xl, xr, sat, vg, vc, cr, vq, rq);
            wl = _mm512_unpacklo_ps(e, e);
            wr = _mm512_unpackhi_ps(e, e);
        } else {
            if (sat) {
                wl = _mm512_mul_ps(vtanh::tanh16(_mm512_mul_ps(vg, xl)), vc);
                wr = _mm512_mul_ps(vtanh::tanh16(_mm512_mul_ps(vg, xr)), vc);
            } else {
                wl = xl;
                wr = xr;
            }
            if (cr) {
                wl = crush16(wl, vq, rq);
                wr = crush16(wr, vq, rq);
            }
        }
        mix16(L + i, R + i, s + i, k, xl, xr, wl, wr);
        lane = n - 1;
    }
    float t[16];
    _mm512_storeu_ps(t, wl);
    last[0] = t[lane];
    _mm512_storeu_ps(t, wr);
    last[1] = t[lane];
}
#endif

// The stage in one pass per channel where the settings allow it; false
// leaves the chunk to the separate passes.
bool drive_fused(FX* f, float* L, float* R, int m, const float* p, const float* s) {
    const int level = simd_level();
    if (level < SIMD_AVX2 || m <= 0) return false;
    const int k = trunc_int(p[P_DS]);
    const bool pairs = k == 2;
    if (k > 2 || (pairs && (f->ds_count != 0 || m % 2 != 0))) return false;
    const float d = held(p[P_DRIVE], P_DRIVE_ROW);
    const bool sat = d > 0.001f;
    float g = 1.0f, c = 1.0f;
    if (sat) {
        g = d * 30.0f * d + 1.0f;
        c = 0.6f / g + 0.4f;
    }
    const int b = trunc_int(p[P_BITS]);
    const float q = b >= 1 && b <= 15 ? (float)(1 << (b - 1)) : 0.0f;
    float hl = 0.0f, hr = 0.0f;
#if VEX_AVX512
    if (level >= SIMD_AVX512) {
        float h[2];
        drive_pass_avx512(L, R, s, m, sat, g, c, q, pairs, h);
        hl = h[0];
        hr = h[1];
    } else
#endif
    {
        if (m % 8 != 0) return false;
#if DRIVE_AVX2
        float h[2];
        drive_pass_avx2(L, R, s, m, sat, g, c, q, pairs, h);
        hl = h[0];
        hr = h[1];
#else
        return false;
#endif
    }
    if (pairs) {
        // Each chunk's hold starts afresh at frame 0 and ends with it.
        f->ds_hold[0] = hl;
        f->ds_hold[1] = hr;
    }
    return true;
}

}  // namespace

void fx_drive(FX* f, float* L, float* R, int m, const float* p) {
    float target = p[P_DRVON] > 0.5f ? 1.0f : 0.0f;
    float g0 = f->g_drv;
    float g1 = ramp(g0, target, m, f->sr, 10.0f);
    if (g0 > 0.0f || g1 > 0.0f) {
        float* s = f->sin_g;
        blend_weights(s, m, g0, g1);
        if (!drive_fused(f, L, R, m, p, s)) {
            drive_block(f, L, R, m, p);
            mix_in(L, f->wL, s, m);
            mix_in(R, f->wR, s, m);
        }
    }
    f->g_drv = g1;
}
