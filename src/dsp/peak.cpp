// The meters' kernel, one loop per instruction set. Several running maxima
// per path, so that the maxima do not wait on each other.
#include "peak.h"

#include <cmath>

#include "cpu.h"
#include "simd.h"

#if FX_SSE2 && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define PEAK_AVX2 1
#define PEAK_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define PEAK_AVX2 0
#endif

namespace {

// The value whose magnitude counts: the sample, or the mono mix of two.
template <bool MID>
inline float value(const float* l, const float* r, int i) {
    return MID ? (l[i] + r[i]) * 0.5f : l[i];
}

template <bool MID>
float peak_scalar(const float* l, const float* r, int i, int n, float acc) {
    for (; i < n; i++) {
        const float a = std::fabs(value<MID>(l, r, i));
        acc = a > acc ? a : acc;
    }
    return acc;
}

#if FX_SSE2
template <bool MID>
inline __m128 value4(const float* l, const float* r, int i) {
    const __m128 v = _mm_loadu_ps(l + i);
    return MID ? _mm_mul_ps(_mm_add_ps(v, _mm_loadu_ps(r + i)), _mm_set1_ps(0.5f)) : v;
}

// Frames from *i in steps of four; *i is left at the first frame not done.
template <bool MID>
float peak_sse2(const float* l, const float* r, int* i, int n, float acc) {
    const __m128 sign = _mm_set1_ps(-0.0f);
    __m128 v0 = _mm_set1_ps(acc), v1 = v0, v2 = v0, v3 = v0;
    int k = *i;
    for (; k + 16 <= n; k += 16) {
        v0 = _mm_max_ps(_mm_andnot_ps(sign, value4<MID>(l, r, k)), v0);
        v1 = _mm_max_ps(_mm_andnot_ps(sign, value4<MID>(l, r, k + 4)), v1);
        v2 = _mm_max_ps(_mm_andnot_ps(sign, value4<MID>(l, r, k + 8)), v2);
        v3 = _mm_max_ps(_mm_andnot_ps(sign, value4<MID>(l, r, k + 12)), v3);
    }
    for (; k + 4 <= n; k += 4) v0 = _mm_max_ps(_mm_andnot_ps(sign, value4<MID>(l, r, k)), v0);
    *i = k;
    // A NaN acc stays NaN in every lane, lane 0 included.
    float lanes[4];
    _mm_storeu_ps(lanes, _mm_max_ps(_mm_max_ps(v1, v0), _mm_max_ps(v3, v2)));
    for (int j = 1; j < 4; j++) lanes[0] = lanes[j] > lanes[0] ? lanes[j] : lanes[0];
    return lanes[0];
}
#endif

#if PEAK_AVX2
template <bool MID>
PEAK_TARGET_AVX2 inline __m256 value8(const float* l, const float* r, int i) {
    const __m256 v = _mm256_loadu_ps(l + i);
    return MID ? _mm256_mul_ps(_mm256_add_ps(v, _mm256_loadu_ps(r + i)), _mm256_set1_ps(0.5f))
               : v;
}

// peak_sse2 eight lanes at a time.
template <bool MID>
PEAK_TARGET_AVX2 float peak_avx2(const float* l, const float* r, int* i, int n, float acc) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 v0 = _mm256_set1_ps(acc), v1 = v0;
    int k = *i;
    for (; k + 16 <= n; k += 16) {
        v0 = _mm256_max_ps(_mm256_andnot_ps(sign, value8<MID>(l, r, k)), v0);
        v1 = _mm256_max_ps(_mm256_andnot_ps(sign, value8<MID>(l, r, k + 8)), v1);
    }
    for (; k + 8 <= n; k += 8) v0 = _mm256_max_ps(_mm256_andnot_ps(sign, value8<MID>(l, r, k)), v0);
    *i = k;
    float lanes[8];
    _mm256_storeu_ps(lanes, _mm256_max_ps(v1, v0));
    for (int j = 1; j < 8; j++) lanes[0] = lanes[j] > lanes[0] ? lanes[j] : lanes[0];
    return lanes[0];
}
#endif

template <bool MID>
float peak_on(int level, const float* l, const float* r, int n, float acc) {
    int i = 0;
#if PEAK_AVX2
    if (level >= SIMD_AVX2 && n >= 8)
        acc = peak_avx2<MID>(l, r, &i, n, acc);
#endif
    (void)level;
#if FX_SSE2
    if (n - i >= 4) acc = peak_sse2<MID>(l, r, &i, n, acc);
#endif
    return peak_scalar<MID>(l, r, i, n, acc);
}

// simd_level() is never above what the CPU can run; a level from a test
// may be.
int runnable(int level) { return level < simd_max() ? level : simd_max(); }

}  // namespace

float peak_abs_on(int level, const float* x, int n, float from) {
    return peak_on<false>(runnable(level), x, x, n, from);
}

float peak_abs_mid_on(int level, const float* l, const float* r, int n, float from) {
    return peak_on<true>(runnable(level), l, r, n, from);
}

float peak_abs(const float* x, int n, float from) {
    return peak_on<false>(simd_level(), x, x, n, from);
}

float peak_abs_mid(const float* l, const float* r, int n, float from) {
    return peak_on<true>(simd_level(), l, r, n, from);
}
