// Vector kernels of vex_tanhf (vtanh.cpp explains the method), shared by
// tanh_gain and by the effects that fold the tanh into a longer pass. Each
// lane performs the scalar function's operations in the same order.
#pragma once

#include <cstdint>

#include "cpu.h"
#include "simd.h"

#if FX_SSE2 && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VEX_AVX2 1
#define VEX_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define VEX_AVX2 0
#endif

namespace vtanh {

constexpr float LIMIT = 10.0f;
// Rounds a * TWO_OVER_LN2 to the nearest integer k: adding MAGIC leaves k + 1023
// in the low mantissa bits (so shifting them up by 52 gives 2^k), and
// subtracting MAGIC again gives k exactly.
constexpr double TWO_OVER_LN2 = 2.8853900817779268;
constexpr double MAGIC = 0x1.8p52 + 1023.0;
constexpr double HALF_LN2 = 0.34657359027997264;
// exp(2s) - 1 = s * R(s) for |s| <= ln2 / 4, R of degree 5, relative error
// below 1.1e-8 (2^-26.4).
constexpr double R0 = 0x1.0000002e31fa9p+1, R1 = 0x1.fffffeb9f645dp+0, R2 = 0x1.55547c42917f6p+0,
             R3 = 0x1.555653703ca05p-1, R4 = 0x1.123e090b59ebep-2, R5 = 0x1.6c16a5b76c26ep-4;


#if FX_SSE2
// tanh(a) for two doubles 0 <= a <= LIMIT, as in vex_tanhf.
inline __m128d tanh_abs2(__m128d a) {
    const __m128d y = _mm_add_pd(_mm_mul_pd(a, _mm_set1_pd(TWO_OVER_LN2)), _mm_set1_pd(MAGIC));
    const __m128d kd = _mm_sub_pd(y, _mm_set1_pd(MAGIC));
    const __m128d s = _mm_sub_pd(a, _mm_mul_pd(kd, _mm_set1_pd(HALF_LN2)));
    const __m128d s2 = _mm_mul_pd(s, s);
    const __m128d ev =
        _mm_add_pd(_mm_mul_pd(_mm_add_pd(_mm_mul_pd(_mm_set1_pd(R4), s2), _mm_set1_pd(R2)), s2),
                   _mm_set1_pd(R0));
    const __m128d od =
        _mm_add_pd(_mm_mul_pd(_mm_add_pd(_mm_mul_pd(_mm_set1_pd(R5), s2), _mm_set1_pd(R3)), s2),
                   _mm_set1_pd(R1));
    const __m128d r = _mm_add_pd(ev, _mm_mul_pd(s, od));
    const __m128d sc = _mm_castsi128_pd(_mm_slli_epi64(_mm_castpd_si128(y), 52));
    const __m128d e =
        _mm_add_pd(_mm_mul_pd(_mm_mul_pd(sc, s), r), _mm_sub_pd(sc, _mm_set1_pd(1.0)));
    return _mm_div_pd(e, _mm_add_pd(e, _mm_set1_pd(2.0)));
}

inline __m128 tanh4(__m128 x) {
    const __m128 sign = _mm_set1_ps(-0.0f);
    // A NaN lane passes through min (which returns its second operand when
    // either is NaN) and every later step with its payload intact, so it
    // comes out as x + x does.
    const __m128 ax = _mm_min_ps(_mm_set1_ps(LIMIT), _mm_andnot_ps(sign, x));
    const __m128 lo = _mm_cvtpd_ps(tanh_abs2(_mm_cvtps_pd(ax)));
    const __m128 hi = _mm_cvtpd_ps(tanh_abs2(_mm_cvtps_pd(_mm_movehl_ps(ax, ax))));
    return _mm_or_ps(_mm_movelh_ps(lo, hi), _mm_and_ps(sign, x));
}

#endif

#if VEX_AVX2
VEX_TARGET_AVX2 inline __m256d tanh_abs4(__m256d a) {
    const __m256d y =
        _mm256_add_pd(_mm256_mul_pd(a, _mm256_set1_pd(TWO_OVER_LN2)), _mm256_set1_pd(MAGIC));
    const __m256d kd = _mm256_sub_pd(y, _mm256_set1_pd(MAGIC));
    const __m256d s = _mm256_sub_pd(a, _mm256_mul_pd(kd, _mm256_set1_pd(HALF_LN2)));
    const __m256d s2 = _mm256_mul_pd(s, s);
    const __m256d ev = _mm256_add_pd(
        _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(R4), s2), _mm256_set1_pd(R2)), s2),
        _mm256_set1_pd(R0));
    const __m256d od = _mm256_add_pd(
        _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(R5), s2), _mm256_set1_pd(R3)), s2),
        _mm256_set1_pd(R1));
    const __m256d r = _mm256_add_pd(ev, _mm256_mul_pd(s, od));
    const __m256d sc = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_castpd_si256(y), 52));
    const __m256d e = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(sc, s), r),
                                    _mm256_sub_pd(sc, _mm256_set1_pd(1.0)));
    return _mm256_div_pd(e, _mm256_add_pd(e, _mm256_set1_pd(2.0)));
}

VEX_TARGET_AVX2 inline __m256 tanh8(__m256 x) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 ax = _mm256_min_ps(_mm256_set1_ps(LIMIT), _mm256_andnot_ps(sign, x));
    const __m128 lo = _mm256_cvtpd_ps(tanh_abs4(_mm256_cvtps_pd(_mm256_castps256_ps128(ax))));
    const __m128 hi = _mm256_cvtpd_ps(tanh_abs4(_mm256_cvtps_pd(_mm256_extractf128_ps(ax, 1))));
    return _mm256_or_ps(_mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1),
                        _mm256_and_ps(sign, x));
}

#endif

#if VEX_AVX512
VEX_TARGET_AVX512 inline __m512d tanh_abs8(__m512d a) {
    const __m512d y =
        _mm512_add_pd(_mm512_mul_pd(a, _mm512_set1_pd(TWO_OVER_LN2)), _mm512_set1_pd(MAGIC));
    const __m512d kd = _mm512_sub_pd(y, _mm512_set1_pd(MAGIC));
    const __m512d s = _mm512_sub_pd(a, _mm512_mul_pd(kd, _mm512_set1_pd(HALF_LN2)));
    const __m512d s2 = _mm512_mul_pd(s, s);
    const __m512d ev = _mm512_add_pd(
        _mm512_mul_pd(_mm512_add_pd(_mm512_mul_pd(_mm512_set1_pd(R4), s2), _mm512_set1_pd(R2)), s2),
        _mm512_set1_pd(R0));
    const __m512d od = _mm512_add_pd(
        _mm512_mul_pd(_mm512_add_pd(_mm512_mul_pd(_mm512_set1_pd(R5), s2), _mm512_set1_pd(R3)), s2),
        _mm512_set1_pd(R1));
    const __m512d r = _mm512_add_pd(ev, _mm512_mul_pd(s, od));
    const __m512d sc = _mm512_castsi512_pd(_mm512_slli_epi64(_mm512_castpd_si512(y), 52));
    const __m512d e = _mm512_add_pd(_mm512_mul_pd(_mm512_mul_pd(sc, s), r),
                                    _mm512_sub_pd(sc, _mm512_set1_pd(1.0)));
    return _mm512_div_pd(e, _mm512_add_pd(e, _mm512_set1_pd(2.0)));
}

VEX_TARGET_AVX512 inline __m512 tanh16(__m512 x) {
    const __m512 sign = _mm512_set1_ps(-0.0f);
    // min keeps a NaN lane (its second operand), as tanh4 does.
    const __m512 ax = _mm512_min_ps(_mm512_set1_ps(LIMIT), _mm512_andnot_ps(sign, x));
    const __m256 lo = _mm512_cvtpd_ps(tanh_abs8(_mm512_cvtps_pd(_mm512_castps512_ps256(ax))));
    const __m256 hi = _mm512_cvtpd_ps(tanh_abs8(_mm512_cvtps_pd(_mm512_extractf32x8_ps(ax, 1))));
    return _mm512_or_ps(_mm512_insertf32x8(_mm512_castps256_ps512(lo), hi, 1),
                        _mm512_and_ps(sign, x));
}

#endif

}  // namespace vtanh
