// tanh(x) = e / (e + 2) with e = exp(2a) - 1, a = |x|, in double precision:
// a = k ln2/2 + s with |s| <= ln2/4, exp(2s) - 1 = s R(s) with R a degree-5
// polynomial fitted for relative error (below 2^-26.4), and
// e = 2^k s R(s) + (2^k - 1), which keeps that relative accuracy for small a
// (k = 0 gives e = s R(s) with s = a exactly). Every other step is one
// double rounding, so the quotient is within about 2^-26.3 relative of tanh,
// under 0.2 ulp of the float result; the final rounding to float adds at most
// half an ulp. The largest error over all floats is 0.68 ulp (tools/dev/tanh_check);
// about 0.4 % of the results are the neighbour of the correctly rounded one.
// Arguments are limited to a <= 10, where tanh already rounds to 1.
//
// Cost per 8 floats on the AVX2 path: two 4-lane double kernels of about 23
// operations each, one of them a division; the short polynomial rather than
// a long series is what makes it fast. The vector paths repeat the scalar
// operations lane by lane; nothing may be contracted into fused multiply-adds
// (the build passes -ffp-contract=off), and rounding is to nearest.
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

const float LIMIT = 10.0f;
// Rounds a * TWO_OVER_LN2 to the nearest integer k: adding MAGIC leaves k + 1023
// in the low mantissa bits (so shifting them up by 52 gives 2^k), and
// subtracting MAGIC again gives k exactly.
const double TWO_OVER_LN2 = 2.8853900817779268;
const double MAGIC = 0x1.8p52 + 1023.0;
const double HALF_LN2 = 0.34657359027997264;
// exp(2s) - 1 = s * R(s) for |s| <= ln2 / 4, R of degree 5, relative error
// below 1.1e-8 (2^-26.4).
const double R0 = 0x1.0000002e31fa9p+1, R1 = 0x1.fffffeb9f645dp+0, R2 = 0x1.55547c42917f6p+0,
             R3 = 0x1.555653703ca05p-1, R4 = 0x1.123e090b59ebep-2, R5 = 0x1.6c16a5b76c26ep-4;

}  // namespace

float vex_tanhf(float x) {
    if (x != x) return x + x;
    float af = x < 0.0f ? -x : x;
    af = LIMIT < af ? LIMIT : af;
    const double a = (double)af;
    const double y = a * TWO_OVER_LN2 + MAGIC;
    const double kd = y - MAGIC;
    const double s = a - kd * HALF_LN2;
    // R by its even and odd parts, and 2^k s apart from R: short chains of
    // dependent operations, so that more lanes are in flight at once.
    const double s2 = s * s;
    const double r = ((R4 * s2 + R2) * s2 + R0) + s * ((R5 * s2 + R3) * s2 + R1);
    uint64_t yb;
    std::memcpy(&yb, &y, sizeof yb);
    yb <<= 52;
    double sc;
    std::memcpy(&sc, &yb, sizeof sc);
    const double e = (sc * s) * r + (sc - 1.0);
    const float t = (float)(e / (e + 2.0));
    uint32_t tb, xb;
    std::memcpy(&tb, &t, sizeof tb);
    std::memcpy(&xb, &x, sizeof xb);
    tb |= xb & 0x80000000u;
    float out;
    std::memcpy(&out, &tb, sizeof out);
    return out;
}

namespace {

void tanh_gain_scalar(float* out, const float* in, int i, int m, float g, float c) {
    for (; i < m; i++) out[i] = vex_tanhf(g * in[i]) * c;
}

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

VEX_TARGET_AVX2 void tanh_gain_avx2(float* out, const float* in, int m, float g, float c) {
    const __m256 vg = _mm256_set1_ps(g), vc = _mm256_set1_ps(c);
    int i = 0;
    for (; i + 8 <= m; i += 8)
        _mm256_storeu_ps(out + i,
                         _mm256_mul_ps(tanh8(_mm256_mul_ps(vg, _mm256_loadu_ps(in + i))), vc));
    tanh_gain_scalar(out, in, i, m, g, c);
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

// Sixteen samples at a time; the last few through masked loads and stores,
// lane for lane the same operations.
VEX_TARGET_AVX512 void tanh_gain_avx512(float* out, const float* in, int m, float g, float c) {
    const __m512 vg = _mm512_set1_ps(g), vc = _mm512_set1_ps(c);
    int i = 0;
    for (; i + 16 <= m; i += 16)
        _mm512_storeu_ps(out + i,
                         _mm512_mul_ps(tanh16(_mm512_mul_ps(vg, _mm512_loadu_ps(in + i))), vc));
    if (i < m) {
        const __mmask16 k = (__mmask16)((1u << (m - i)) - 1u);
        const __m512 v = _mm512_mul_ps(vg, _mm512_maskz_loadu_ps(k, in + i));
        _mm512_mask_storeu_ps(out + i, k, _mm512_mul_ps(tanh16(v), vc));
    }
}
#endif

}  // namespace

void tanh_gain_on(int level, float* out, const float* in, int m, float g, float c) {
#if VEX_AVX512
    if (level >= SIMD_AVX512 && simd_max() >= SIMD_AVX512)
        return tanh_gain_avx512(out, in, m, g, c);
#endif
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
