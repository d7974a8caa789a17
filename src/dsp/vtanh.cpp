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

#include "vtanh_simd.h"

using namespace vtanh;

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
void tanh_gain_sse2(float* out, const float* in, int m, float g, float c) {
    const __m128 vg = _mm_set1_ps(g), vc = _mm_set1_ps(c);
    int i = 0;
    for (; i + 4 <= m; i += 4)
        _mm_storeu_ps(out + i, _mm_mul_ps(tanh4(_mm_mul_ps(vg, _mm_loadu_ps(in + i))), vc));
    tanh_gain_scalar(out, in, i, m, g, c);
}
#endif

#if VEX_AVX2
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
