// Reverb: per channel eight damped combs in parallel and four allpasses in
// series, fed with the mono sum. A faded send like the delay; a
// switched-off reverb rings out until it is quiet or 21 s have passed.
//
// The network runs filter by filter over the chunk rather than frame by
// frame: each filter keeps its state in registers, and each frame still sums
// the combs in the same order, so the result equals stepping all 24 filters
// once per frame. Within a run of frames in which no position wraps, every
// slot of a buffer is read and rewritten at most once, so a run needs no
// wrap test and its frames can be handled four at a time. With AVX2 the
// combs of both channels run together, one channel in each vector half.
// With AVX-512 the whole network runs sixteen frames at a time, the sixteen
// combs of both channels in one register (see network_avx512).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dsp/cpu.h"
#include "fx.h"
#include "dsp/fxmath.h"
#include "dsp/peak.h"
#include "dsp/simd.h"

namespace {

// Frames from pos until the buffer wraps, at most n.
inline int run_len(int len, int pos, int n) { return len - pos < n ? len - pos : n; }

// The eight combs of one channel over m frames; adds their outputs to acc
// in comb order.
void combs(Comb* cb, const float* in, float* acc, int m, float fb, float d, float d1) {
    float s[8];
    int pos[8];
    for (int j = 0; j < 8; j++) {
        s[j] = cb[j].store;
        pos[j] = cb[j].pos;
    }
    for (int i = 0; i < m;) {
        int n = m - i;
        for (int j = 0; j < 8; j++) n = run_len(cb[j].len, pos[j], n);
        float* b[8];
        for (int j = 0; j < 8; j++) b[j] = cb[j].buf + pos[j];
        const float* x = in + i;
        float* o = acc + i;
        int k = 0;
#if FX_SSE2
        // Four frames at a time: the buffers are read frame-wise, transposed
        // so that each vector holds one frame of four combs for the damping
        // recursion, and transposed back for writing.
        if (n >= 4) {
            const __m128 vd = _mm_set1_ps(d), vd1 = _mm_set1_ps(d1), vfb = _mm_set1_ps(fb);
            __m128 sa = _mm_loadu_ps(s), sb = _mm_loadu_ps(s + 4);
            for (; k + 4 <= n; k += 4) {
                __m128 a0 = _mm_loadu_ps(b[0] + k), a1 = _mm_loadu_ps(b[1] + k);
                __m128 a2 = _mm_loadu_ps(b[2] + k), a3 = _mm_loadu_ps(b[3] + k);
                __m128 c0 = _mm_loadu_ps(b[4] + k), c1 = _mm_loadu_ps(b[5] + k);
                __m128 c2 = _mm_loadu_ps(b[6] + k), c3 = _mm_loadu_ps(b[7] + k);
                __m128 sum = _mm_add_ps(_mm_loadu_ps(o + k), a0);
                sum = _mm_add_ps(_mm_add_ps(_mm_add_ps(sum, a1), a2), a3);
                sum = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_add_ps(sum, c0), c1), c2), c3);
                _mm_storeu_ps(o + k, sum);
                _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
                _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
                __m128 x0 = _mm_set1_ps(x[k]), x1 = _mm_set1_ps(x[k + 1]);
                __m128 x2 = _mm_set1_ps(x[k + 2]), x3 = _mm_set1_ps(x[k + 3]);
                sa = _mm_add_ps(_mm_mul_ps(a0, vd1), _mm_mul_ps(sa, vd));
                sb = _mm_add_ps(_mm_mul_ps(c0, vd1), _mm_mul_ps(sb, vd));
                a0 = _mm_add_ps(x0, _mm_mul_ps(sa, vfb));
                c0 = _mm_add_ps(x0, _mm_mul_ps(sb, vfb));
                sa = _mm_add_ps(_mm_mul_ps(a1, vd1), _mm_mul_ps(sa, vd));
                sb = _mm_add_ps(_mm_mul_ps(c1, vd1), _mm_mul_ps(sb, vd));
                a1 = _mm_add_ps(x1, _mm_mul_ps(sa, vfb));
                c1 = _mm_add_ps(x1, _mm_mul_ps(sb, vfb));
                sa = _mm_add_ps(_mm_mul_ps(a2, vd1), _mm_mul_ps(sa, vd));
                sb = _mm_add_ps(_mm_mul_ps(c2, vd1), _mm_mul_ps(sb, vd));
                a2 = _mm_add_ps(x2, _mm_mul_ps(sa, vfb));
                c2 = _mm_add_ps(x2, _mm_mul_ps(sb, vfb));
                sa = _mm_add_ps(_mm_mul_ps(a3, vd1), _mm_mul_ps(sa, vd));
                sb = _mm_add_ps(_mm_mul_ps(c3, vd1), _mm_mul_ps(sb, vd));
                a3 = _mm_add_ps(x3, _mm_mul_ps(sa, vfb));
                c3 = _mm_add_ps(x3, _mm_mul_ps(sb, vfb));
                _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
                _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
                _mm_storeu_ps(b[0] + k, a0), _mm_storeu_ps(b[1] + k, a1);
                _mm_storeu_ps(b[2] + k, a2), _mm_storeu_ps(b[3] + k, a3);
                _mm_storeu_ps(b[4] + k, c0), _mm_storeu_ps(b[5] + k, c1);
                _mm_storeu_ps(b[6] + k, c2), _mm_storeu_ps(b[7] + k, c3);
            }
            _mm_storeu_ps(s, sa);
            _mm_storeu_ps(s + 4, sb);
        }
#endif
        for (; k < n; k++) {
            float sum = o[k];
            for (int j = 0; j < 8; j++) {
                float y = b[j][k];
                sum = sum + y;
                s[j] = y * d1 + s[j] * d;
                b[j][k] = x[k] + s[j] * fb;
            }
            o[k] = sum;
        }
        i += n;
        for (int j = 0; j < 8; j++) {
            pos[j] += n;
            if (pos[j] == cb[j].len) pos[j] = 0;
        }
    }
    for (int j = 0; j < 8; j++) {
        cb[j].store = s[j];
        cb[j].pos = pos[j];
    }
}

#if FX_SSE2 && (defined(__GNUC__) || defined(__clang__))
#define REVERB_AVX2 1
#include <immintrin.h>

// 4x4 transposes inside each 128-bit half, as _MM_TRANSPOSE4_PS does.
__attribute__((target("avx2"))) inline void transpose2x4(__m256& r0, __m256& r1, __m256& r2,
                                                           __m256& r3) {
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
    const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
    r0 = _mm256_shuffle_ps(t0, t2, 0x44);
    r1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    r2 = _mm256_shuffle_ps(t1, t3, 0x44);
    r3 = _mm256_shuffle_ps(t1, t3, 0xEE);
}

__attribute__((target("avx2"))) inline __m256 load2(const float* lo, const float* hi) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(lo)), _mm_loadu_ps(hi), 1);
}

__attribute__((target("avx2"))) inline void store2(float* lo, float* hi, __m256 v) {
    _mm_storeu_ps(lo, _mm256_castps256_ps128(v));
    _mm_storeu_ps(hi, _mm256_extractf128_ps(v, 1));
}

// The combs of both channels at once: the low half of every vector is the
// left channel, the high half the right, and each half does exactly what
// combs() does for its channel, so the results are the same bits.
__attribute__((target("avx2"))) void combs_both(Comb* cl, Comb* cr, const float* in, float* accL,
                                                float* accR, int m, float fb, float d, float d1) {
    Comb* cb[2] = {cl, cr};
    float s[2][8];
    int pos[2][8];
    for (int c = 0; c < 2; c++)
        for (int j = 0; j < 8; j++) {
            s[c][j] = cb[c][j].store;
            pos[c][j] = cb[c][j].pos;
        }
    float* acc[2] = {accL, accR};
    for (int i = 0; i < m;) {
        int n = m - i;
        for (int c = 0; c < 2; c++)
            for (int j = 0; j < 8; j++) n = run_len(cb[c][j].len, pos[c][j], n);
        float* b[2][8];
        for (int c = 0; c < 2; c++)
            for (int j = 0; j < 8; j++) b[c][j] = cb[c][j].buf + pos[c][j];
        const float* x = in + i;
        float* oL = accL + i;
        float* oR = accR + i;
        int k = 0;
        if (n >= 4) {
            const __m256 vd = _mm256_set1_ps(d), vd1 = _mm256_set1_ps(d1), vfb = _mm256_set1_ps(fb);
            __m256 sa = load2(s[0], s[1]), sb = load2(s[0] + 4, s[1] + 4);
            for (; k + 4 <= n; k += 4) {
                __m256 a0 = load2(b[0][0] + k, b[1][0] + k), a1 = load2(b[0][1] + k, b[1][1] + k);
                __m256 a2 = load2(b[0][2] + k, b[1][2] + k), a3 = load2(b[0][3] + k, b[1][3] + k);
                __m256 c0 = load2(b[0][4] + k, b[1][4] + k), c1 = load2(b[0][5] + k, b[1][5] + k);
                __m256 c2 = load2(b[0][6] + k, b[1][6] + k), c3 = load2(b[0][7] + k, b[1][7] + k);
                __m256 sum = _mm256_add_ps(load2(oL + k, oR + k), a0);
                sum = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(sum, a1), a2), a3);
                sum = _mm256_add_ps(
                    _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(sum, c0), c1), c2), c3);
                store2(oL + k, oR + k, sum);
                transpose2x4(a0, a1, a2, a3);
                transpose2x4(c0, c1, c2, c3);
                const __m256 x0 = _mm256_set1_ps(x[k]), x1 = _mm256_set1_ps(x[k + 1]);
                const __m256 x2 = _mm256_set1_ps(x[k + 2]), x3 = _mm256_set1_ps(x[k + 3]);
                sa = _mm256_add_ps(_mm256_mul_ps(a0, vd1), _mm256_mul_ps(sa, vd));
                sb = _mm256_add_ps(_mm256_mul_ps(c0, vd1), _mm256_mul_ps(sb, vd));
                a0 = _mm256_add_ps(x0, _mm256_mul_ps(sa, vfb));
                c0 = _mm256_add_ps(x0, _mm256_mul_ps(sb, vfb));
                sa = _mm256_add_ps(_mm256_mul_ps(a1, vd1), _mm256_mul_ps(sa, vd));
                sb = _mm256_add_ps(_mm256_mul_ps(c1, vd1), _mm256_mul_ps(sb, vd));
                a1 = _mm256_add_ps(x1, _mm256_mul_ps(sa, vfb));
                c1 = _mm256_add_ps(x1, _mm256_mul_ps(sb, vfb));
                sa = _mm256_add_ps(_mm256_mul_ps(a2, vd1), _mm256_mul_ps(sa, vd));
                sb = _mm256_add_ps(_mm256_mul_ps(c2, vd1), _mm256_mul_ps(sb, vd));
                a2 = _mm256_add_ps(x2, _mm256_mul_ps(sa, vfb));
                c2 = _mm256_add_ps(x2, _mm256_mul_ps(sb, vfb));
                sa = _mm256_add_ps(_mm256_mul_ps(a3, vd1), _mm256_mul_ps(sa, vd));
                sb = _mm256_add_ps(_mm256_mul_ps(c3, vd1), _mm256_mul_ps(sb, vd));
                a3 = _mm256_add_ps(x3, _mm256_mul_ps(sa, vfb));
                c3 = _mm256_add_ps(x3, _mm256_mul_ps(sb, vfb));
                transpose2x4(a0, a1, a2, a3);
                transpose2x4(c0, c1, c2, c3);
                store2(b[0][0] + k, b[1][0] + k, a0), store2(b[0][1] + k, b[1][1] + k, a1);
                store2(b[0][2] + k, b[1][2] + k, a2), store2(b[0][3] + k, b[1][3] + k, a3);
                store2(b[0][4] + k, b[1][4] + k, c0), store2(b[0][5] + k, b[1][5] + k, c1);
                store2(b[0][6] + k, b[1][6] + k, c2), store2(b[0][7] + k, b[1][7] + k, c3);
            }
            store2(s[0], s[1], sa);
            store2(s[0] + 4, s[1] + 4, sb);
        }
        for (int c = 0; c < 2; c++) {
            float* o = acc[c] + i;
            for (int kk = k; kk < n; kk++) {
                float sum = o[kk];
                for (int j = 0; j < 8; j++) {
                    float y = b[c][j][kk];
                    sum = sum + y;
                    s[c][j] = y * d1 + s[c][j] * d;
                    b[c][j][kk] = x[kk] + s[c][j] * fb;
                }
                o[kk] = sum;
            }
        }
        i += n;
        for (int c = 0; c < 2; c++)
            for (int j = 0; j < 8; j++) {
                pos[c][j] += n;
                if (pos[c][j] == cb[c][j].len) pos[c][j] = 0;
            }
    }
    for (int c = 0; c < 2; c++)
        for (int j = 0; j < 8; j++) {
            cb[c][j].store = s[c][j];
            cb[c][j].pos = pos[c][j];
        }
}
#else
#define REVERB_AVX2 0
#endif

// One frame through the four allpasses in series.
inline float allpass_frame(float* const b[4], int k, float v) {
    for (int j = 0; j < 4; j++) {
        const float bv = b[j][k];
        b[j][k] = v + bv * 0.5f;
        v = bv - v;
    }
    return v;
}

#if REVERB_AVX2
// Eight frames of a run through the four allpasses; returns where it stopped.
__attribute__((target("avx2"))) int allpass_run_avx2(float* const b[4], float* x, int n) {
    const __m256 half = _mm256_set1_ps(0.5f);
    int k = 0;
    for (; k + 8 <= n; k += 8) {
        __m256 v = _mm256_loadu_ps(x + k);
        for (int j = 0; j < 4; j++) {
            const __m256 bv = _mm256_loadu_ps(b[j] + k);
            _mm256_storeu_ps(b[j] + k, _mm256_add_ps(v, _mm256_mul_ps(bv, half)));
            v = _mm256_sub_ps(bv, v);
        }
        _mm256_storeu_ps(x + k, v);
    }
    return k;
}
#endif

// The four allpasses of one channel in series, frame by frame: each frame
// passes all four before the next enters, which gives the same values as
// running each allpass over the whole chunk in turn. Within a run of frames
// in which no buffer wraps, every slot is read and rewritten once, so the
// frames go through several at a time.
void allpasses(Allpass* ap, float* io, int m) {
    int pos[4];
    for (int j = 0; j < 4; j++) pos[j] = ap[j].pos;
    for (int i = 0; i < m;) {
        int n = m - i;
        for (int j = 0; j < 4; j++) n = run_len(ap[j].len, pos[j], n);
        float* const b[4] = {ap[0].buf + pos[0], ap[1].buf + pos[1], ap[2].buf + pos[2],
                             ap[3].buf + pos[3]};
        float* x = io + i;
        int k = 0;
#if REVERB_AVX2
        if (simd_level() >= SIMD_AVX2) k = allpass_run_avx2(b, x, n);
#endif
#if FX_SSE2
        const __m128 half = _mm_set1_ps(0.5f);
        for (; k + 4 <= n; k += 4) {
            __m128 v = _mm_loadu_ps(x + k);
            for (int j = 0; j < 4; j++) {
                const __m128 bv = _mm_loadu_ps(b[j] + k);
                _mm_storeu_ps(b[j] + k, _mm_add_ps(v, _mm_mul_ps(bv, half)));
                v = _mm_sub_ps(bv, v);
            }
            _mm_storeu_ps(x + k, v);
        }
#endif
        for (; k < n; k++) x[k] = allpass_frame(b, k, x[k]);
        i += n;
        for (int j = 0; j < 4; j++) {
            pos[j] += n;
            if (pos[j] == ap[j].len) pos[j] = 0;
        }
    }
    for (int j = 0; j < 4; j++) ap[j].pos = pos[j];
}

// Mono input and wet level for frames i ... m-1 of the chunk.
void frame_gains(const float* L, const float* R, float* in, float* wet, int m, float gi0,
                 float gi1, float m0, float m1, float tg, int i) {
    const float nf = (float)m, dg = gi1 - gi0, dm = m1 - m0;
    if (dg == 0.0f && dm == 0.0f) {
        // Steady gains: dg * u and dm * u are the same zero for every frame.
        const float u = 1.0f / nf;
        const float gin = scurve(gi0 + dg * u), w = (m0 + dm * u) * 3.0f * tg;
#if FX_SSE2
        const __m128 k015 = _mm_set1_ps(0.015f), vg = _mm_set1_ps(gin), vw = _mm_set1_ps(w);
        for (; i + 4 <= m; i += 4) {
            _mm_storeu_ps(wet + i, vw);
            const __m128 lr = _mm_add_ps(_mm_loadu_ps(L + i), _mm_loadu_ps(R + i));
            _mm_storeu_ps(in + i, _mm_mul_ps(_mm_mul_ps(lr, k015), vg));
        }
#endif
        for (; i < m; i++) {
            wet[i] = w;
            in[i] = (L[i] + R[i]) * 0.015f * gin;
        }
        return;
    }
#if FX_SSE2
    const __m128 vnf = _mm_set1_ps(nf), vg0 = _mm_set1_ps(gi0), vdg = _mm_set1_ps(dg);
    const __m128 vm0 = _mm_set1_ps(m0), vdm = _mm_set1_ps(dm), vtg = _mm_set1_ps(tg);
    const __m128 two = _mm_set1_ps(2.0f), three = _mm_set1_ps(3.0f);
    const __m128 k015 = _mm_set1_ps(0.015f), four = _mm_set1_ps(4.0f);
    // i + 1, exact
    __m128 idx = _mm_setr_ps((float)(i + 1), (float)(i + 2), (float)(i + 3), (float)(i + 4));
    for (; i + 4 <= m; i += 4) {
        __m128 u = _mm_div_ps(idx, vnf);
        __m128 g = _mm_add_ps(vg0, _mm_mul_ps(vdg, u));
        __m128 gin = _mm_mul_ps(_mm_mul_ps(g, g), _mm_sub_ps(three, _mm_mul_ps(two, g)));
        __m128 w = _mm_mul_ps(_mm_mul_ps(_mm_add_ps(vm0, _mm_mul_ps(vdm, u)), three), vtg);
        _mm_storeu_ps(wet + i, w);
        __m128 lr = _mm_add_ps(_mm_loadu_ps(L + i), _mm_loadu_ps(R + i));
        _mm_storeu_ps(in + i, _mm_mul_ps(_mm_mul_ps(lr, k015), gin));
        idx = _mm_add_ps(idx, four);
    }
#endif
    for (; i < m; i++) {
        float u = (float)(i + 1) / nf;
        float gin = scurve(gi0 + dg * u);
        wet[i] = (m0 + dm * u) * 3.0f * tg;
        in[i] = (L[i] + R[i]) * 0.015f * gin;
    }
}

#if VEX_AVX512
// frame_gains sixteen frames at a time, each lane with the operations of
// the general code; returns the frames done.
VEX_TARGET_AVX512 int frame_gains_avx512(const float* L, const float* R, float* in, float* wet,
                                         int m, float gi0, float gi1, float m0, float m1,
                                         float tg) {
    const float nf = (float)m, dg = gi1 - gi0, dm = m1 - m0;
    const __m512 k015 = _mm512_set1_ps(0.015f);
    int i = 0;
    if (dg == 0.0f && dm == 0.0f) {
        const float u = 1.0f / nf;
        const float gin = scurve(gi0 + dg * u), w = (m0 + dm * u) * 3.0f * tg;
        const __m512 vg = _mm512_set1_ps(gin), vw = _mm512_set1_ps(w);
        for (; i + 16 <= m; i += 16) {
            _mm512_storeu_ps(wet + i, vw);
            const __m512 lr = _mm512_add_ps(_mm512_loadu_ps(L + i), _mm512_loadu_ps(R + i));
            _mm512_storeu_ps(in + i, _mm512_mul_ps(_mm512_mul_ps(lr, k015), vg));
        }
        return i;
    }
    const __m512 vnf = _mm512_set1_ps(nf), vg0 = _mm512_set1_ps(gi0), vdg = _mm512_set1_ps(dg);
    const __m512 vm0 = _mm512_set1_ps(m0), vdm = _mm512_set1_ps(dm), vtg = _mm512_set1_ps(tg);
    const __m512 two = _mm512_set1_ps(2.0f), three = _mm512_set1_ps(3.0f);
    const __m512 sixteen = _mm512_set1_ps(16.0f);
    __m512 idx = _mm512_setr_ps(1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 9.0f, 10.0f,
                                11.0f, 12.0f, 13.0f, 14.0f, 15.0f, 16.0f);  // i + 1, exact
    for (; i + 16 <= m; i += 16) {
        const __m512 u = _mm512_div_ps(idx, vnf);
        const __m512 g = _mm512_add_ps(vg0, _mm512_mul_ps(vdg, u));
        const __m512 gin =
            _mm512_mul_ps(_mm512_mul_ps(g, g), _mm512_sub_ps(three, _mm512_mul_ps(two, g)));
        const __m512 w =
            _mm512_mul_ps(_mm512_mul_ps(_mm512_add_ps(vm0, _mm512_mul_ps(vdm, u)), three), vtg);
        _mm512_storeu_ps(wet + i, w);
        const __m512 lr = _mm512_add_ps(_mm512_loadu_ps(L + i), _mm512_loadu_ps(R + i));
        _mm512_storeu_ps(in + i, _mm512_mul_ps(_mm512_mul_ps(lr, k015), gin));
        idx = _mm512_add_ps(idx, sixteen);
    }
    return i;
}
#endif

// Adds wet * out to the channel; returns the largest of pk and every |out|.
#if REVERB_AVX2
__attribute__((target("avx2"))) int mix_out_avx2(float* __restrict x, const float* __restrict out,
                                                 const float* __restrict wet, int m) {
    int i = 0;
    for (; i + 8 <= m; i += 8)
        _mm256_storeu_ps(x + i, _mm256_add_ps(_mm256_loadu_ps(x + i),
                                              _mm256_mul_ps(_mm256_loadu_ps(wet + i),
                                                            _mm256_loadu_ps(out + i))));
    return i;
}
#endif

float mix_out(float* __restrict x, const float* __restrict out, const float* __restrict wet,
              int m, float pk) {
    int i = 0;
#if REVERB_AVX2
    if (simd_level() >= SIMD_AVX2) i = mix_out_avx2(x, out, wet, m);
#endif
#if FX_SSE2
    for (; i + 4 <= m; i += 4)
        _mm_storeu_ps(x + i, _mm_add_ps(_mm_loadu_ps(x + i),
                                        _mm_mul_ps(_mm_loadu_ps(wet + i), _mm_loadu_ps(out + i))));
#endif
    for (; i < m; i++) x[i] = x[i] + wet[i] * out[i];
    return peak_abs(out, m, pk);
}

#if VEX_AVX512
// Every reverb line has room for FX_LINE_FRONT floats before it and
// FX_LINE_BACK after it (fx.cpp). While v_mirror is set, the sixteen floats
// after a line repeat its first sixteen, so the sixteen slots from any
// position can be read with one load, whether or not they pass the end. A
// block of sixteen writes that passes the end, or touches the first sixteen
// slots, is copied a second time one length away, which keeps the copy up to
// date; the part of that copy outside the line and its repeat lands in the
// room before or after it and is never read. Lines of at least 32
// (network_avx512 checks) keep those two cases apart and the sixteen slots of
// a block distinct, so no frame of a block reads a slot that another frame of
// the same block writes.

// Copies the first sixteen slots of every line after its end; needed after
// any other code has written the lines.
void mirror_lines(FX* f) {
    for (int c = 0; c < 2; c++) {
        for (Comb& cb : f->comb[c]) std::memcpy(cb.buf + cb.len, cb.buf, 16 * sizeof(float));
        for (Allpass& a : f->ap[c]) std::memcpy(a.buf + a.len, a.buf, 16 * sizeof(float));
    }
    f->v_mirror = 1;
}

// Marks in edge[t] (bit q) the blocks t < nb of sixteen frames in which line
// q, at position pos of len, starts within sixteen slots of either end.
void mark_edges(uint32_t* edge, int nb, int q, int len, int pos) {
    for (int t = 0; t < nb;) {
        if (pos >= len - 16) {
            edge[t++] |= 1u << q;
            pos += 16 - len;  // now within the first sixteen
            continue;
        }
        if (pos < 16) edge[t] |= 1u << q;
        const int k = (len - 16 - pos + 15) / 16;  // blocks until the end is near
        t += k;
        pos += 16 * k;
    }
}

// r[i][j] becomes r[j][i].
VEX_TARGET_AVX512 __attribute__((always_inline)) inline void transpose16(__m512 r[16]) {
    __m512 t[16], u[16];
#pragma GCC unroll 8
    for (int i = 0; i < 16; i += 2) {
        t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
        t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
    }
#pragma GCC unroll 4
    for (int i = 0; i < 16; i += 4) {
        const __m512d a = _mm512_castps_pd(t[i]), b = _mm512_castps_pd(t[i + 1]);
        const __m512d c = _mm512_castps_pd(t[i + 2]), e = _mm512_castps_pd(t[i + 3]);
        u[i] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, c));
        u[i + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, c));
        u[i + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(b, e));
        u[i + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(b, e));
    }
    // Each 128-bit lane g of u[4h + k] now holds rows 4h ... 4h+3 of
    // column 4g + k.
#pragma GCC unroll 4
    for (int k = 0; k < 4; k++) {
        t[k] = _mm512_shuffle_f32x4(u[k], u[4 + k], 0x88);
        t[4 + k] = _mm512_shuffle_f32x4(u[k], u[4 + k], 0xDD);
        t[8 + k] = _mm512_shuffle_f32x4(u[8 + k], u[12 + k], 0x88);
        t[12 + k] = _mm512_shuffle_f32x4(u[8 + k], u[12 + k], 0xDD);
    }
#pragma GCC unroll 4
    for (int k = 0; k < 4; k++) {
        r[k] = _mm512_shuffle_f32x4(t[k], t[8 + k], 0x88);
        r[4 + k] = _mm512_shuffle_f32x4(t[4 + k], t[12 + k], 0x88);
        r[8 + k] = _mm512_shuffle_f32x4(t[k], t[8 + k], 0xDD);
        r[12 + k] = _mm512_shuffle_f32x4(t[4 + k], t[12 + k], 0xDD);
    }
}

// One block of the sixteen combs from slot o of each line's read pointer:
// y[k] becomes frame k of every comb, out[c] the sum of channel c's combs
// over the block, from zero and in comb order as in combs().
VEX_TARGET_AVX512 __attribute__((always_inline)) inline void comb_block_in(float* const* rd,
                                                                          ptrdiff_t o,
                                                                          __m512 y[16],
                                                                          __m512 out[2]) {
#pragma GCC unroll 16
    for (int q = 0; q < 16; q++) y[q] = _mm512_loadu_ps(rd[q] + o);
#pragma GCC unroll 2
    for (int c = 0; c < 2; c++) {
        __m512 sum = _mm512_add_ps(_mm512_setzero_ps(), y[8 * c]);
#pragma GCC unroll 8
        for (int j = 1; j < 8; j++) sum = _mm512_add_ps(sum, y[8 * c + j]);
        out[c] = sum;
    }
    transpose16(y);
}

// The whole network of both channels, sixteen frames at a time: the combs'
// outputs are summed as sixteen frames of each comb, transposed so that one
// register holds one frame of all sixteen combs for the damping recursion,
// and transposed back for writing; the allpasses and the wet mix follow on
// the same block while it is in registers. Each value sees the operations
// of combs(), allpasses() and mix_out() in their order, so the results are
// their bits. Returns the frames done (whole blocks); the caller runs the
// rest through the general code.
VEX_TARGET_AVX512 int network_avx512(FX* f, const float* in, const float* wet, float* L, float* R,
                                     int m, float fb, float d, float d1, float* pk) {
    if (!f->v_mirror) mirror_lines(f);
    const int nb = m / 16;
    // Lines of the sixteen combs (left then right) and the eight allpasses:
    // line q's block t starts at wr[q] + 16 t, and wr[q] steps back a length
    // after each block that passes the end. The addresses stay in memory as
    // pointers, so that each access costs one integer load.
    float* line[24];
    float* wr[24];
    int len[24];
    uint32_t edge[FX_CHUNK / 16] = {};
    alignas(64) float st[16];
    for (int q = 0; q < 24; q++) {
        int pos;
        if (q < 16) {
            const Comb& cb = f->comb[q / 8][q % 8];
            line[q] = cb.buf;
            len[q] = cb.len;
            pos = cb.pos;
            st[q] = cb.store;
        } else {
            const Allpass& ap = f->ap[(q - 16) / 4][q % 4];
            line[q] = ap.buf;
            len[q] = ap.len;
            pos = ap.pos;
        }
        wr[q] = line[q] + pos;
        mark_edges(edge, nb, q, len[q], pos);
    }
    __m512 s = _mm512_load_ps(st);
    const __m512 vd = _mm512_set1_ps(d), vd1 = _mm512_set1_ps(d1), vfb = _mm512_set1_ps(fb);
    const __m512 half = _mm512_set1_ps(0.5f), sign = _mm512_set1_ps(-0.0f);
    __m512 vpk = _mm512_set1_ps(*pk);
    // The next block's comb lines are read, summed and transposed while this
    // block's damping recursion runs, so that the two overlap. A comb whose
    // block passes the end reads its next block one length back (rd); its
    // slots there are not among those the current block writes.
    float* rd[16];
    for (int q = 0; q < 16; q++) rd[q] = wr[q];
    __m512 y[16], out[2];
    if (nb > 0) comb_block_in(rd, 0, y, out);
    for (int t = 0; t < nb; t++) {
        const ptrdiff_t o = 16 * (ptrdiff_t)t;
        for (uint32_t e = edge[t] & 0xFFFFu; e; e &= e - 1) {
            const int q = __builtin_ctz(e);
            if (wr[q] + o >= line[q] + 16) rd[q] = wr[q] - len[q];
        }
#pragma GCC unroll 16
        for (int k = 0; k < 16; k++) {
            s = _mm512_add_ps(_mm512_mul_ps(y[k], vd1), _mm512_mul_ps(s, vd));
            y[k] = _mm512_add_ps(_mm512_set1_ps(in[o + k]), _mm512_mul_ps(s, vfb));
        }
        __m512 yn[16], outn[2];
        if (t + 1 < nb) comb_block_in(rd, o + 16, yn, outn);
        transpose16(y);
#pragma GCC unroll 16
        for (int q = 0; q < 16; q++) _mm512_storeu_ps(wr[q] + o, y[q]);
#pragma GCC unroll 2
        for (int c = 0; c < 2; c++) {
            __m512 v = out[c];
#pragma GCC unroll 4
            for (int q = 16 + 4 * c; q < 20 + 4 * c; q++) {
                float* b = wr[q] + o;
                const __m512 bv = _mm512_loadu_ps(b);
                _mm512_storeu_ps(b, _mm512_add_ps(v, _mm512_mul_ps(bv, half)));
                v = _mm512_sub_ps(bv, v);
            }
            float* x = (c ? R : L) + o;
            _mm512_storeu_ps(x, _mm512_add_ps(_mm512_loadu_ps(x),
                                              _mm512_mul_ps(_mm512_loadu_ps(wet + o), v)));
            vpk = _mm512_max_ps(_mm512_andnot_ps(sign, v), vpk);  // as mix_out
        }
        // The lines whose block began near an end: the copy one length away.
        for (uint32_t e = edge[t]; e; e &= e - 1) {
            const int q = __builtin_ctz(e);
            float* b = wr[q] + o;
            const bool low = b < line[q] + 16;
            _mm512_storeu_ps(low ? b + len[q] : b - len[q], _mm512_loadu_ps(b));
            if (!low) wr[q] -= len[q];
            if (q < 16) rd[q] = wr[q];
        }
#pragma GCC unroll 16
        for (int q = 0; q < 16; q++) y[q] = yn[q];
        out[0] = outn[0];
        out[1] = outn[1];
    }
    _mm512_store_ps(st, s);
    for (int q = 0; q < 24; q++) {
        const int pos = (int)(wr[q] - line[q]) + 16 * nb;
        if (q < 16) {
            Comb& cb = f->comb[q / 8][q % 8];
            cb.store = st[q];
            cb.pos = pos;
        } else {
            f->ap[(q - 16) / 4][q % 4].pos = pos;
        }
    }
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, vpk);
    for (float a : lanes) *pk = a > *pk ? a : *pk;
    return 16 * nb;
}

// True when every comb and allpass is long enough for network_avx512 (all
// but the lowest sample rates).
bool long_lines(const FX* f) {
    for (int c = 0; c < 2; c++) {
        for (const Comb& cb : f->comb[c])
            if (cb.len < 32) return false;
        for (const Allpass& a : f->ap[c])
            if (a.len < 32) return false;
    }
    return true;
}
#endif

void silence(FX* f) {
    for (int c = 0; c < 2; c++) {
        for (Comb& cb : f->comb[c]) {
            std::memset(cb.buf, 0, (size_t)cb.len * sizeof(float));
            cb.store = 0.0f;
        }
        for (Allpass& a : f->ap[c]) std::memset(a.buf, 0, (size_t)a.len * sizeof(float));
    }
    f->v_mirror = 0;
}

void stop(FX* f) {
    f->v_run = 0;
    silence(f);
}

// Every value that enters the network passes the comb filters' damping
// state, which keeps a NaN or infinity once it has seen one.
bool combs_finite(const FX* f) {
    float acc = 0.0f;
    for (int c = 0; c < 2; c++)
        for (const Comb& cb : f->comb[c]) acc += cb.store * 0.0f;
    return acc == 0.0f;
}

}  // namespace

void fx_reverb(FX* f, float* L, float* R, int m, const float* p) {
    const float nf = (float)m;
    bool on = p[P_REVON] > 0.5f;
    float gi0 = f->gin_v;
    float gi1 = ramp(gi0, on ? 1.0f : 0.0f, m, f->sr, 80.0f);
    if (on) {
        f->v_run = 1;
        f->v_quiet = 0.0f;
        f->v_off = 0.0f;
    }
    float m0 = f->vmix_c;
    float m1 = ramp(m0, held(p[P_VMIX], P_VMIX_ROW), m, f->sr, 30.0f);
    f->vmix_c = m1;
    if (f->v_run) {
        // Size and damping within 0 ... 1 keep every comb's loop gain at
        // or below 0.98.
        float fb = held(p[P_VSIZE], P_VSIZE_ROW) * 0.28f + 0.7f;
        float d = held(p[P_VDAMP], P_VDAMP_ROW) * 0.4f;
        float d1 = 1.0f - d;
        float tg = 1.0f;
        if (!on) {
            f->v_off += nf / f->sr;
            if (f->v_off > 20.0f) {
                float t = 1.0f - (f->v_off - 20.0f);
                tg = t > 0.0f ? t : 0.0f;
            }
        }
        float* in = f->sin_g;
        float* wet = f->sout_g;
        int g = 0;
#if VEX_AVX512
        if (simd_level() >= SIMD_AVX512) g = frame_gains_avx512(L, R, in, wet, m, gi0, gi1, m0, m1, tg);
#endif
        frame_gains(L, R, in, wet, m, gi0, gi1, m0, m1, tg, g);
        float pk = 0.0f;
        int i = 0;
#if VEX_AVX512
        if (simd_level() >= SIMD_AVX512 && long_lines(f))
            i = network_avx512(f, in, wet, L, R, m, fb, d, d1, &pk);
#endif
        const int n = m - i;
        if (n > 0) {
            // The general code below does not keep the copies of the lines'
            // first slots.
            f->v_mirror = 0;
            float* out[2] = {f->wL, f->wR};
            for (int c = 0; c < 2; c++) std::memset(out[c], 0, (size_t)n * sizeof(float));
#if REVERB_AVX2
            if (simd_level() >= SIMD_AVX2) {
                combs_both(f->comb[0], f->comb[1], in + i, out[0], out[1], n, fb, d, d1);
            } else
#endif
            {
                for (int c = 0; c < 2; c++) combs(f->comb[c], in + i, out[c], n, fb, d, d1);
            }
            for (int c = 0; c < 2; c++) allpasses(f->ap[c], out[c], n);
            pk = mix_out(L + i, out[0], wet + i, n, pk);
            pk = mix_out(R + i, out[1], wet + i, n, pk);
        }
        if (!combs_finite(f)) silence(f);
        if (!on && !(gi1 > 0.0f)) {
            if (tg <= 0.0f || pk * 3.0f < 0.000032f)
                f->v_quiet += nf / f->sr;
            else
                f->v_quiet = 0.0f;
            if (tg <= 0.0f || f->v_quiet > 0.4f) stop(f);
        }
    }
    f->gin_v = gi1;
}
