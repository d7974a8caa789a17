// The soft clips (master stage and engine output): x = soft_clip(x * g).
//
// Loud material puts only some samples beyond the knee, but they are spread
// over nearly every group of vector lanes, so running the tanh on every group
// with a lane beyond the knee costs the tanh of almost the whole block. Instead
// each piece of up to CLIP_PIECE samples is done in two passes:
//  1. scale every sample and store it back, and append |x| and the index of
//     each sample beyond the knee to two short lists (branch-free);
//  2. run the vector tanh densely over the listed (|x| - 0.8) / 0.2 and write
//     0.8 + 0.2 t, with the sample's sign, back to the listed places.
// Every sample sees exactly soft_clip's operations in soft_clip's order (the
// tanh through tanh_gain with gain and scale 1, which are exact), so every path
// gives soft_clip's bits. NaN is not beyond the knee and passes as x * g.
#include <cstdint>
#include <cstring>

#include "cpu.h"
#include "simd.h"
#include "vtanh.h"

#if FX_SSE2 && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define CLIP_AVX2 1
#define CLIP_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define CLIP_AVX2 0
#endif

namespace {

const float KNEE = 0.8f;
const float WIDTH = 0.2f;

// Samples per piece: the lists live on the stack, with room for one full
// vector store past the last entry.
const int CLIP_PIECE = 256;
const int CLIP_SLACK = 16;

struct ClipLists {
    float a[CLIP_PIECE + CLIP_SLACK];  // |x| of the listed samples, then the tanh argument
    float t[CLIP_PIECE + CLIP_SLACK];  // tanh of the argument
    int32_t at[CLIP_PIECE + CLIP_SLACK];
};

// Pass 1 for samples i ... end-1, one at a time; returns the new list length.
int clip_list_scalar(float* x, int i, int end, float g, ClipLists& s, int cnt) {
    for (; i < end; i++) {
        const float v = x[i] * g;
        x[i] = v;
        const float a = v < 0.0f ? -v : v;
        s.a[cnt] = a;
        s.at[cnt] = i;
        cnt += a > KNEE ? 1 : 0;
    }
    return cnt;
}

#if FX_SSE2
int clip_list_sse2(float* x, int i, int end, float g, ClipLists& s, int cnt) {
    const __m128 vg = _mm_set1_ps(g), knee = _mm_set1_ps(KNEE), sign = _mm_set1_ps(-0.0f);
    for (; i + 4 <= end; i += 4) {
        const __m128 v = _mm_mul_ps(_mm_loadu_ps(x + i), vg);
        _mm_storeu_ps(x + i, v);
        const __m128 a = _mm_andnot_ps(sign, v);
        const int over = _mm_movemask_ps(_mm_cmpgt_ps(a, knee));
        if (!over) continue;
        float l[4];
        _mm_storeu_ps(l, a);
        for (int j = 0; j < 4; j++) {
            s.a[cnt] = l[j];
            s.at[cnt] = i + j;
            cnt += (over >> j) & 1;
        }
    }
    return clip_list_scalar(x, i, end, g, s, cnt);
}
#endif

#if CLIP_AVX2
// For each 8-lane mask: the set lanes in order (to gather them to the front
// with one permute), and how many there are.
struct PackTable {
    uint8_t lane[256][8];
    uint8_t count[256];
};

constexpr PackTable make_pack_table() {
    PackTable t{};
    for (int m = 0; m < 256; m++) {
        int c = 0;
        for (int j = 0; j < 8; j++)
            if ((m >> j) & 1) t.lane[m][c++] = (uint8_t)j;
        t.count[m] = (uint8_t)c;
    }
    return t;
}

constexpr PackTable PACK = make_pack_table();

CLIP_TARGET_AVX2 int clip_list_avx2(float* x, int i, int end, float g, ClipLists& s, int cnt) {
    const __m256 vg = _mm256_set1_ps(g), knee = _mm256_set1_ps(KNEE);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    for (; i + 8 <= end; i += 8) {
        const __m256 v = _mm256_mul_ps(_mm256_loadu_ps(x + i), vg);
        _mm256_storeu_ps(x + i, v);
        const __m256 a = _mm256_andnot_ps(sign, v);
        const int over = _mm256_movemask_ps(_mm256_cmp_ps(a, knee, _CMP_GT_OQ));
        const __m256i perm =
            _mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i*)PACK.lane[over]));
        _mm256_storeu_ps(s.a + cnt, _mm256_permutevar8x32_ps(a, perm));
        _mm256_storeu_si256((__m256i*)(s.at + cnt),
                            _mm256_add_epi32(_mm256_set1_epi32(i), perm));
        cnt += PACK.count[over];
    }
    // Clean upper register halves for the SSE code of the remainder.
    _mm256_zeroupper();
    return clip_list_scalar(x, i, end, g, s, cnt);
}
#endif

#if CLIP_AVX2
// a[j] = (a[j] - 0.8) / 0.2 and, after the tanh, t[j] = 0.8 + 0.2 t[j] for
// whole vectors (m a multiple of 8).
CLIP_TARGET_AVX2 void clip_args_avx2(float* a, int m) {
    const __m256 knee = _mm256_set1_ps(KNEE), w = _mm256_set1_ps(WIDTH);
    for (int j = 0; j < m; j += 8)
        _mm256_storeu_ps(a + j, _mm256_div_ps(_mm256_sub_ps(_mm256_loadu_ps(a + j), knee), w));
}

CLIP_TARGET_AVX2 void clip_values_avx2(float* t, int m) {
    const __m256 knee = _mm256_set1_ps(KNEE), w = _mm256_set1_ps(WIDTH);
    for (int j = 0; j < m; j += 8)
        _mm256_storeu_ps(t + j, _mm256_add_ps(knee, _mm256_mul_ps(w, _mm256_loadu_ps(t + j))));
}
#endif

#if VEX_AVX512
// Pass 1 sixteen samples at a time (the last few masked): the samples beyond
// the knee are packed to the front of a vector and stored whole.
VEX_TARGET_AVX512 int clip_list_avx512(float* x, int i, int end, float g, ClipLists& s, int cnt) {
    const __m512 vg = _mm512_set1_ps(g), knee = _mm512_set1_ps(KNEE);
    const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    for (; i < end; i += 16) {
        const __mmask16 k = end - i >= 16 ? (__mmask16)0xFFFF : (__mmask16)((1u << (end - i)) - 1u);
        const __m512 v = _mm512_mul_ps(_mm512_maskz_loadu_ps(k, x + i), vg);
        _mm512_mask_storeu_ps(x + i, k, v);
        const __m512 a = _mm512_abs_ps(v);
        const __mmask16 over = _mm512_mask_cmp_ps_mask(k, a, knee, _CMP_GT_OQ);
        if (!over) continue;
        _mm512_storeu_ps(s.a + cnt, _mm512_maskz_compress_ps(over, a));
        _mm512_storeu_si512(
            s.at + cnt,
            _mm512_maskz_compress_epi32(over, _mm512_add_epi32(_mm512_set1_epi32(i), lane)));
        cnt += __builtin_popcount(over);
    }
    return cnt;
}

// clip_args_avx2 and clip_values_avx2 sixteen lanes at a time (m a
// multiple of 16).
VEX_TARGET_AVX512 void clip_args_avx512(float* a, int m) {
    const __m512 knee = _mm512_set1_ps(KNEE), w = _mm512_set1_ps(WIDTH);
    for (int j = 0; j < m; j += 16)
        _mm512_storeu_ps(a + j, _mm512_div_ps(_mm512_sub_ps(_mm512_loadu_ps(a + j), knee), w));
}

VEX_TARGET_AVX512 void clip_values_avx512(float* t, int m) {
    const __m512 knee = _mm512_set1_ps(KNEE), w = _mm512_set1_ps(WIDTH);
    for (int j = 0; j < m; j += 16)
        _mm512_storeu_ps(t + j, _mm512_add_ps(knee, _mm512_mul_ps(w, _mm512_loadu_ps(t + j))));
}
#endif

bool clip_avx512(int level) {
#if VEX_AVX512
    return level >= SIMD_AVX512 && simd_max() >= SIMD_AVX512;
#else
    (void)level;
    return false;
#endif
}

bool clip_avx2(int level) {
#if CLIP_AVX2
    return level >= SIMD_AVX2 && simd_max() >= SIMD_AVX2;
#else
    (void)level;
    return false;
#endif
}

// Pass 2: soft_clip's tail for every listed sample. The list is padded to
// whole vectors so that the tanh never takes its one-at-a-time remainder
// loop (slow, and on the AVX2 path a call out of wide-register code).
void clip_finish(int level, float* x, ClipLists& s, int cnt) {
    const int width = clip_avx512(level) ? 16 : 8;
    const int whole = (cnt + width - 1) / width * width;
    for (int j = cnt; j < whole; j++) s.a[j] = KNEE;
#if VEX_AVX512
    if (clip_avx512(level)) {
        clip_args_avx512(s.a, whole);
        tanh_gain_on(level, s.t, s.a, whole, 1.0f, 1.0f);
        clip_values_avx512(s.t, whole);
    } else
#endif
#if CLIP_AVX2
    if (clip_avx2(level)) {
        clip_args_avx2(s.a, whole);
        tanh_gain_on(level, s.t, s.a, whole, 1.0f, 1.0f);
        clip_values_avx2(s.t, whole);
    } else
#endif
    {
        for (int j = 0; j < whole; j++) s.a[j] = (s.a[j] - KNEE) / WIDTH;
        tanh_gain_on(level, s.t, s.a, whole, 1.0f, 1.0f);
        for (int j = 0; j < whole; j++) s.t[j] = KNEE + WIDTH * s.t[j];
    }
    for (int j = 0; j < cnt; j++) {
        float* p = x + s.at[j];
        // The sample is beyond the knee, so never zero: its sign bit is
        // soft_clip's x < 0 test.
        uint32_t yb, xb;
        std::memcpy(&yb, &s.t[j], sizeof yb);
        std::memcpy(&xb, p, sizeof xb);
        yb |= xb & 0x80000000u;
        std::memcpy(p, &yb, sizeof yb);
    }
}

}  // namespace

void clip_gain_on(int level, float* x, int m, float g) {
    ClipLists s;
    for (int o = 0; m - o > 0;) {
        const int end = m - o < CLIP_PIECE ? m : o + CLIP_PIECE;
        int cnt;
#if VEX_AVX512
        if (clip_avx512(level))
            cnt = clip_list_avx512(x, o, end, g, s, 0);
        else
#endif
#if CLIP_AVX2
        if (clip_avx2(level))
            cnt = clip_list_avx2(x, o, end, g, s, 0);
        else
            cnt = clip_list_sse2(x, o, end, g, s, 0);
#elif FX_SSE2
        cnt = clip_list_sse2(x, o, end, g, s, 0);
#else
        cnt = clip_list_scalar(x, o, end, g, s, 0);
#endif
        if (cnt > 0) clip_finish(level, x, s, cnt);
        o = end;
    }
}

void clip_gain(float* x, int m, float g) { clip_gain_on(simd_level(), x, m, g); }
