// tanh(x) = e / (e + 2) with e = exp(2|x|) - 1, in double precision:
// 2|x| = k ln2 + r with |r| <= ln2 / 2, exp(r) - 1 by its Taylor series to
// r^11 (truncation below 2e-14 relative; Estrin's scheme, whose short
// dependency chains let more lanes run at once), e = 2^k (exp(r) - 1) + (2^k - 1),
// which keeps full relative accuracy for small |x| (k = 0 gives e exactly the
// series). The double result is within about 1e-15 relative of tanh, so the
// single rounding to float lands on the correctly rounded value or, only when
// tanh lies within that distance of a halfway point, on its neighbour.
// Arguments are limited to |x| <= 10, where tanh already rounds to 1.
//
// The vector paths repeat the scalar operations lane by lane; nothing may be
// contracted into fused multiply-adds (the build passes -ffp-contract=off).
#include "vtanh.h"

#include <cstdint>
#include <cstring>

#include "cpu.h"
#include "simd.h"

#if FX_SSE2 && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VEX_AVX2 1
#define VEX_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define VEX_AVX2 0
#endif

namespace {

const double LIMIT = 10.0;
const double INV_LN2 = 1.4426950408889634;
// ln 2 in two parts; k * LN2_HI is exact for every k used here (k <= 29).
const double LN2_HI = 6.93147180369123816490e-01;
const double LN2_LO = 1.90821492927058770002e-10;
// 1/n! for n = 11 down to 2.
const double C11 = 1.0 / 39916800.0, C10 = 1.0 / 3628800.0, C9 = 1.0 / 362880.0,
             C8 = 1.0 / 40320.0, C7 = 1.0 / 5040.0, C6 = 1.0 / 720.0, C5 = 1.0 / 120.0,
             C4 = 1.0 / 24.0, C3 = 1.0 / 6.0, C2 = 0.5;

}  // namespace

float vex_tanhf(float x) {
    if (x != x) return x + x;
    double a = (double)x;
    a = a < 0.0 ? -a : a;
    a = a < LIMIT ? a : LIMIT;
    const double t = a + a;
    const int k = (int)(t * INV_LN2 + 0.5);
    const double kd = (double)k;
    const double r = (t - kd * LN2_HI) - kd * LN2_LO;
    // Estrin's scheme: short dependency chains, so more lanes are in flight.
    const double r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
    const double a0 = 1.0 + C2 * r, a1 = C3 + C4 * r, a2 = C5 + C6 * r, a3 = C7 + C8 * r,
                 a4 = C9 + C10 * r;
    const double b0 = a0 + a1 * r2, b1 = a2 + a3 * r2, b2 = a4 + C11 * r2;
    const double p = ((b0 + b1 * r4) + b2 * r8) * r;
    const uint64_t sb = (uint64_t)(k + 1023) << 52;
    double s;
    std::memcpy(&s, &sb, sizeof s);
    const double e = s * p + (s - 1.0);
    const float y = (float)(e / (e + 2.0));
    uint32_t yb, xb;
    std::memcpy(&yb, &y, sizeof yb);
    std::memcpy(&xb, &x, sizeof xb);
    yb |= xb & 0x80000000u;
    float out;
    std::memcpy(&out, &yb, sizeof out);
    return out;
}

namespace {

void tanh_gain_scalar(float* out, const float* in, int i, int m, float g, float c) {
    for (; i < m; i++) out[i] = vex_tanhf(g * in[i]) * c;
}

#if FX_SSE2
// tanh of |x| for two doubles (x never NaN here).
inline __m128d tanh_abs2(__m128d a) {
    a = _mm_min_pd(a, _mm_set1_pd(LIMIT));
    const __m128d t = _mm_add_pd(a, a);
    const __m128i ki =
        _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(t, _mm_set1_pd(INV_LN2)), _mm_set1_pd(0.5)));
    const __m128d kd = _mm_cvtepi32_pd(ki);
    const __m128d r = _mm_sub_pd(_mm_sub_pd(t, _mm_mul_pd(kd, _mm_set1_pd(LN2_HI))),
                                 _mm_mul_pd(kd, _mm_set1_pd(LN2_LO)));
    const __m128d r2 = _mm_mul_pd(r, r), r4 = _mm_mul_pd(r2, r2), r8 = _mm_mul_pd(r4, r4);
    const __m128d a0 = _mm_add_pd(_mm_set1_pd(1.0), _mm_mul_pd(_mm_set1_pd(C2), r));
    const __m128d a1 = _mm_add_pd(_mm_set1_pd(C3), _mm_mul_pd(_mm_set1_pd(C4), r));
    const __m128d a2 = _mm_add_pd(_mm_set1_pd(C5), _mm_mul_pd(_mm_set1_pd(C6), r));
    const __m128d a3 = _mm_add_pd(_mm_set1_pd(C7), _mm_mul_pd(_mm_set1_pd(C8), r));
    const __m128d a4 = _mm_add_pd(_mm_set1_pd(C9), _mm_mul_pd(_mm_set1_pd(C10), r));
    const __m128d b0 = _mm_add_pd(a0, _mm_mul_pd(a1, r2));
    const __m128d b1 = _mm_add_pd(a2, _mm_mul_pd(a3, r2));
    const __m128d b2 = _mm_add_pd(a4, _mm_mul_pd(_mm_set1_pd(C11), r2));
    const __m128d p = _mm_mul_pd(_mm_add_pd(_mm_add_pd(b0, _mm_mul_pd(b1, r4)), _mm_mul_pd(b2, r8)), r);
    const __m128i eb = _mm_unpacklo_epi32(_mm_add_epi32(ki, _mm_set1_epi32(1023)),
                                          _mm_setzero_si128());
    const __m128d s = _mm_castsi128_pd(_mm_slli_epi64(eb, 52));
    const __m128d e = _mm_add_pd(_mm_mul_pd(s, p), _mm_sub_pd(s, _mm_set1_pd(1.0)));
    return _mm_div_pd(e, _mm_add_pd(e, _mm_set1_pd(2.0)));
}

inline __m128 tanh4(__m128 x) {
    const __m128 sign = _mm_set1_ps(-0.0f);
    const __m128 ax = _mm_andnot_ps(sign, x);
    const __m128 lo = _mm_cvtpd_ps(tanh_abs2(_mm_cvtps_pd(ax)));
    const __m128 hi = _mm_cvtpd_ps(tanh_abs2(_mm_cvtps_pd(_mm_movehl_ps(ax, ax))));
    __m128 y = _mm_or_ps(_mm_movelh_ps(lo, hi), _mm_and_ps(sign, x));
    const __m128 nan = _mm_cmpunord_ps(x, x);
    return _mm_or_ps(_mm_andnot_ps(nan, y), _mm_and_ps(nan, _mm_add_ps(x, x)));
}

void tanh_gain_sse2(float* out, const float* in, int m, float g, float c) {
    const __m128 vg = _mm_set1_ps(g), vc = _mm_set1_ps(c);
    int i = 0;
    for (; i + 4 <= m; i += 4)
        _mm_storeu_ps(out + i, _mm_mul_ps(tanh4(_mm_mul_ps(vg, _mm_loadu_ps(in + i))), vc));
    tanh_gain_scalar(out, in, i, m, g, c);
}
#endif

#if VEX_AVX2
VEX_TARGET_AVX2 inline __m256d tanh_abs4(__m256d a) {
    a = _mm256_min_pd(a, _mm256_set1_pd(LIMIT));
    const __m256d t = _mm256_add_pd(a, a);
    const __m128i ki = _mm256_cvttpd_epi32(
        _mm256_add_pd(_mm256_mul_pd(t, _mm256_set1_pd(INV_LN2)), _mm256_set1_pd(0.5)));
    const __m256d kd = _mm256_cvtepi32_pd(ki);
    const __m256d r = _mm256_sub_pd(_mm256_sub_pd(t, _mm256_mul_pd(kd, _mm256_set1_pd(LN2_HI))),
                                    _mm256_mul_pd(kd, _mm256_set1_pd(LN2_LO)));
    const __m256d r2 = _mm256_mul_pd(r, r), r4 = _mm256_mul_pd(r2, r2), r8 = _mm256_mul_pd(r4, r4);
    const __m256d a0 = _mm256_add_pd(_mm256_set1_pd(1.0), _mm256_mul_pd(_mm256_set1_pd(C2), r));
    const __m256d a1 = _mm256_add_pd(_mm256_set1_pd(C3), _mm256_mul_pd(_mm256_set1_pd(C4), r));
    const __m256d a2 = _mm256_add_pd(_mm256_set1_pd(C5), _mm256_mul_pd(_mm256_set1_pd(C6), r));
    const __m256d a3 = _mm256_add_pd(_mm256_set1_pd(C7), _mm256_mul_pd(_mm256_set1_pd(C8), r));
    const __m256d a4 = _mm256_add_pd(_mm256_set1_pd(C9), _mm256_mul_pd(_mm256_set1_pd(C10), r));
    const __m256d b0 = _mm256_add_pd(a0, _mm256_mul_pd(a1, r2));
    const __m256d b1 = _mm256_add_pd(a2, _mm256_mul_pd(a3, r2));
    const __m256d b2 = _mm256_add_pd(a4, _mm256_mul_pd(_mm256_set1_pd(C11), r2));
    const __m256d p = _mm256_mul_pd(_mm256_add_pd(_mm256_add_pd(b0, _mm256_mul_pd(b1, r4)), _mm256_mul_pd(b2, r8)), r);
    const __m256i eb = _mm256_cvtepi32_epi64(_mm_add_epi32(ki, _mm_set1_epi32(1023)));
    const __m256d s = _mm256_castsi256_pd(_mm256_slli_epi64(eb, 52));
    const __m256d e =
        _mm256_add_pd(_mm256_mul_pd(s, p), _mm256_sub_pd(s, _mm256_set1_pd(1.0)));
    return _mm256_div_pd(e, _mm256_add_pd(e, _mm256_set1_pd(2.0)));
}

VEX_TARGET_AVX2 inline __m256 tanh8(__m256 x) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 ax = _mm256_andnot_ps(sign, x);
    const __m128 lo = _mm256_cvtpd_ps(tanh_abs4(_mm256_cvtps_pd(_mm256_castps256_ps128(ax))));
    const __m128 hi = _mm256_cvtpd_ps(tanh_abs4(_mm256_cvtps_pd(_mm256_extractf128_ps(ax, 1))));
    __m256 y = _mm256_or_ps(_mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1),
                            _mm256_and_ps(sign, x));
    const __m256 nan = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
    return _mm256_blendv_ps(y, _mm256_add_ps(x, x), nan);
}

VEX_TARGET_AVX2 void tanh_gain_avx2(float* out, const float* in, int m, float g, float c) {
    const __m256 vg = _mm256_set1_ps(g), vc = _mm256_set1_ps(c);
    int i = 0;
    for (; i + 8 <= m; i += 8)
        _mm256_storeu_ps(out + i,
                         _mm256_mul_ps(tanh8(_mm256_mul_ps(vg, _mm256_loadu_ps(in + i))), vc));
    tanh_gain_scalar(out, in, i, m, g, c);
}
#endif

}  // namespace

void tanh_gain_on(int level, float* out, const float* in, int m, float g, float c) {
#if VEX_AVX2
    if (level >= SIMD_AVX2 && simd_max() >= SIMD_AVX2) return tanh_gain_avx2(out, in, m, g, c);
#endif
#if FX_SSE2
    (void)level;
    tanh_gain_sse2(out, in, m, g, c);
#else
    (void)level;
    tanh_gain_scalar(out, in, 0, m, g, c);
#endif
}

void tanh_gain(float* out, const float* in, int m, float g, float c) {
    tanh_gain_on(simd_level(), out, in, m, g, c);
}
