// Stereo delay: a faded send with a gliding, interpolated delay time, a tone
// filter inside the feedback loop and optional ping-pong routing. A
// switched-off delay rings out until it is silent or 21 s have passed.
#include <cmath>
#include <cstring>

#include "fx.h"
#include "biquad.h"
#include "dsp/cpu.h"
#include "dsp/fxmath.h"
#include "dsp/simd.h"

#if FX_SSE2 && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define DELAY_AVX2 1
#else
#define DELAY_AVX2 0
#endif

namespace {

const float MIN_TIME = 16.0f, MAX_TIME = 262140.0f;

// Delay time in samples. A NaN time maps to the shortest time, like any
// time at or below zero: a NaN read position would need an undefined
// conversion and would poison the lines for good.
float target_time(float seconds, float sr) {
    float t = seconds * sr;
    return t > MIN_TIME ? (t < MAX_TIME ? t : MAX_TIME) : MIN_TIME;
}

// Input gain and wet level for each frame of the chunk.
void frame_gains(float* gin, float* mix, int m, float gi0, float gi1, float m0, float m1,
                 float tg) {
    const float nf = (float)m, dg = gi1 - gi0, dm = m1 - m0;
    int i = 0;
    if (dg == 0.0f && dm == 0.0f) {
        // Steady gains: dg * u and dm * u are the same zero for every frame.
        const float u = 1.0f / nf;
        const float g = scurve(gi0 + dg * u), w = (m0 + dm * u) * tg;
        for (; i < m; i++) {
            gin[i] = g;
            mix[i] = w;
        }
        return;
    }
#if FX_SSE2
    const __m128 vnf = _mm_set1_ps(nf), vg0 = _mm_set1_ps(gi0), vdg = _mm_set1_ps(dg);
    const __m128 vm0 = _mm_set1_ps(m0), vdm = _mm_set1_ps(dm), vtg = _mm_set1_ps(tg);
    const __m128 two = _mm_set1_ps(2.0f), three = _mm_set1_ps(3.0f), four = _mm_set1_ps(4.0f);
    __m128 idx = _mm_setr_ps(1.0f, 2.0f, 3.0f, 4.0f);  // i + 1, exact
    for (; i + 4 <= m; i += 4) {
        __m128 u = _mm_div_ps(idx, vnf);
        __m128 g = _mm_add_ps(vg0, _mm_mul_ps(vdg, u));
        _mm_storeu_ps(gin + i, _mm_mul_ps(_mm_mul_ps(g, g), _mm_sub_ps(three, _mm_mul_ps(two, g))));
        _mm_storeu_ps(mix + i, _mm_mul_ps(_mm_add_ps(vm0, _mm_mul_ps(vdm, u)), vtg));
        idx = _mm_add_ps(idx, four);
    }
#endif
    for (; i < m; i++) {
        float u = (float)(i + 1) / nf;
        gin[i] = scurve(gi0 + dg * u);
        mix[i] = (m0 + dm * u) * tg;
    }
}

struct Line {
    float* d0;
    float* d1;
    int w;
    float dcur, t0, t1;
};

// The per-frame loop. GLIDE is false when the time already sits on its
// target, where the glide would leave it unchanged; PING selects the
// routing. Returns the largest echo magnitude.
template <bool GLIDE, bool PING>
float run(Line& ln, float* L, float* R, const float* gin, const float* mix, int m, float T,
          float c, float fb) {
    float* __restrict d0 = ln.d0;
    float* __restrict d1 = ln.d1;
    int w = ln.w;
    float dcur = ln.dcur, t0 = ln.t0, t1 = ln.t1, pk = 0.0f;
    const float c1 = 1.0f - c;
    for (int i = 0; i < m; i++) {
        if (GLIDE) dcur = dcur + (T - dcur) * 0.0004f;
        // dcur stays within 16 ... 262140, so rp fits an int.
        float rp = (float)w - dcur;
        float fl = std::floor(rp);
        int r0 = (int)fl;
        float fr = rp - fl;
        unsigned ia = (unsigned)r0 & FX_DMASK;
        unsigned ib = (unsigned)(r0 + 1) & FX_DMASK;
        float rl = d0[ia] + (d0[ib] - d0[ia]) * fr;
        float rr = d1[ia] + (d1[ib] - d1[ia]) * fr;
        t0 = t0 * c + rl * c1;
        t1 = t1 * c + rr * c1;
        float il = L[i] * gin[i], ir = R[i] * gin[i];
        if (PING) {
            d0[w] = (il + ir) * 0.5f + fb * t1;
            d1[w] = fb * t0;
        } else {
            d0[w] = il + fb * t0;
            d1[w] = ir + fb * t1;
        }
        L[i] = L[i] + t0 * mix[i];
        R[i] = R[i] + t1 * mix[i];
        float ae = std::fabs(t0), ar = std::fabs(t1);
        pk = ae > pk ? ae : pk;
        pk = ar > pk ? ar : pk;
        w = (w + 1) & FX_DMASK;
    }
    ln.w = w;
    ln.dcur = dcur;
    ln.t0 = t0;
    ln.t1 = t1;
    return pk;
}

#if FX_SSE2
// The per-frame loop for a delay time that stays put, eight frames at a
// time. Every read of a batch lies at least 15 frames behind its frame (the
// time is at least 16 samples), or, near the longest times, ahead of every
// write of the batch, so all eight frames can read the lines before any of
// them writes. The reads, the interpolation, the writes, the mix and the
// peak then run four frames at a time, and only the tone filters' recursion
// stays frame by frame. Every value gets the operations of run() in the same
// order, so the results are the same bits. With FILT the filter stage's
// biquads (pre) run too, one batch ahead of the delay: the two recursions
// then overlap, and nothing that waits for the biquads' output holds up the
// batch in which they run.
template <bool PING, bool FILT>
float run_steady(Line& ln, float* L, float* R, const float* gin, const float* mix, int m, float T,
                 float c, float fb, Biquads* pre) {
    float* __restrict d0 = ln.d0;
    float* __restrict d1 = ln.d1;
    int w = ln.w;
    const float dcur = ln.dcur, c1 = 1.0f - c;
    float t0 = ln.t0, t1 = ln.t1;
    const __m128 vdcur = _mm_set1_ps(dcur), vc1 = _mm_set1_ps(c1), vfb = _mm_set1_ps(fb);
    const __m128 one = _mm_set1_ps(1.0f), half = _mm_set1_ps(0.5f), sign = _mm_set1_ps(-0.0f);
    const __m128i mask = _mm_set1_epi32(FX_DMASK), ione = _mm_set1_epi32(1);
    const __m128i step = _mm_setr_epi32(0, 1, 2, 3);
    __m128 vpk = _mm_setzero_ps();
    BiquadsV bq;
    int fd = 0;  // frames the biquads have done
    // Eight frames from k through the biquads, in place.
    auto filter8 = [&](int k) {
        for (int h = k; h < k + 8; h += 4) {
            __m128 l = _mm_loadu_ps(L + h), r = _mm_loadu_ps(R + h);
            biquad4(bq, l, r, pre->s + h);
            _mm_storeu_ps(L + h, l);
            _mm_storeu_ps(R + h, r);
        }
        fd = k + 8;
    };
    if (FILT) {
        bq = biquad_load(*pre);
        if (m >= 8) filter8(0);
    }
    alignas(16) float xl[8], xr[8];
    int i = 0;
    for (; i + 8 <= m; i += 8) {
        if (FILT && i + 16 <= m) filter8(i + 8);
        __m128 fr[2];
        __m128i r0v[2];
        for (int h = 0; h < 8; h += 4) {
            // (w + t) & mask, then rp = w - dcur; floor by truncation and a
            // step down where that rounded up (|rp| < 2^19, never -0).
            const __m128i wi = _mm_and_si128(_mm_add_epi32(_mm_set1_epi32(w + h), step), mask);
            const __m128 rp = _mm_sub_ps(_mm_cvtepi32_ps(wi), vdcur);
            const __m128 tr = _mm_cvtepi32_ps(_mm_cvttps_epi32(rp));
            const __m128 fl = _mm_sub_ps(tr, _mm_and_ps(_mm_cmpgt_ps(tr, rp), one));
            r0v[h / 4] = _mm_cvttps_epi32(fl);
            fr[h / 4] = _mm_sub_ps(rp, fl);
        }
        // Mostly the eight frames read eight consecutive slots that do not
        // wrap: then plain vector loads fetch them. Rounding of the read
        // position, or the end of the lines, can break the run; then each
        // slot is fetched on its own.
        const int base = _mm_cvtsi128_si32(r0v[0]);
        const __m128i vb = _mm_add_epi32(_mm_set1_epi32(base), step);
        const bool run = base >= 0 && base + 8 < FX_DLEN &&
                         _mm_movemask_epi8(_mm_and_si128(
                             _mm_cmpeq_epi32(r0v[0], vb),
                             _mm_cmpeq_epi32(r0v[1], _mm_add_epi32(vb, _mm_set1_epi32(4))))) ==
                             0xFFFF;
        for (int h = 0; h < 8; h += 4) {
            __m128 a, bl, b, br;
            if (run) {
                a = _mm_loadu_ps(d0 + base + h);
                bl = _mm_loadu_ps(d0 + base + h + 1);
                b = _mm_loadu_ps(d1 + base + h);
                br = _mm_loadu_ps(d1 + base + h + 1);
            } else {
                // The line values go straight into vectors: scalar stores
                // read back as one vector would stall on store forwarding.
                alignas(16) int a4[4], b4[4];
                _mm_store_si128((__m128i*)a4, _mm_and_si128(r0v[h / 4], mask));
                _mm_store_si128((__m128i*)b4,
                                _mm_and_si128(_mm_add_epi32(r0v[h / 4], ione), mask));
                a = _mm_setr_ps(d0[a4[0]], d0[a4[1]], d0[a4[2]], d0[a4[3]]);
                bl = _mm_setr_ps(d0[b4[0]], d0[b4[1]], d0[b4[2]], d0[b4[3]]);
                b = _mm_setr_ps(d1[a4[0]], d1[a4[1]], d1[a4[2]], d1[a4[3]]);
                br = _mm_setr_ps(d1[b4[0]], d1[b4[1]], d1[b4[2]], d1[b4[3]]);
            }
            const __m128 f = fr[h / 4];
            const __m128 rl = _mm_add_ps(a, _mm_mul_ps(_mm_sub_ps(bl, a), f));
            const __m128 rr = _mm_add_ps(b, _mm_mul_ps(_mm_sub_ps(br, b), f));
            _mm_store_ps(xl + h, _mm_mul_ps(rl, vc1));
            _mm_store_ps(xr + h, _mm_mul_ps(rr, vc1));
        }
        __m128 ev0[2], ev1[2];
        for (int h = 0; h < 8; h += 4) {
            const float l0 = t0 * c + xl[h], r0 = t1 * c + xr[h];
            const float l1 = l0 * c + xl[h + 1], r1 = r0 * c + xr[h + 1];
            const float l2 = l1 * c + xl[h + 2], r2 = r1 * c + xr[h + 2];
            const float l3 = l2 * c + xl[h + 3], r3 = r2 * c + xr[h + 3];
            ev0[h / 4] = _mm_setr_ps(l0, l1, l2, l3);
            ev1[h / 4] = _mm_setr_ps(r0, r1, r2, r3);
            t0 = l3;
            t1 = r3;
        }
        const bool flat = w + 8 <= FX_DLEN;  // the eight writes do not wrap
        for (int h = 0; h < 8; h += 4) {
            const int k = i + h;
            const __m128 g = _mm_loadu_ps(gin + k);
            const __m128 lv = _mm_loadu_ps(L + k), rv = _mm_loadu_ps(R + k);
            const __m128 il = _mm_mul_ps(lv, g), ir = _mm_mul_ps(rv, g);
            const __m128 v0 = ev0[h / 4], v1 = ev1[h / 4];
            __m128 w0, w1;
            if (PING) {
                w0 = _mm_add_ps(_mm_mul_ps(_mm_add_ps(il, ir), half), _mm_mul_ps(vfb, v1));
                w1 = _mm_mul_ps(vfb, v0);
            } else {
                w0 = _mm_add_ps(il, _mm_mul_ps(vfb, v0));
                w1 = _mm_add_ps(ir, _mm_mul_ps(vfb, v1));
            }
            if (flat) {
                _mm_storeu_ps(d0 + w + h, w0);
                _mm_storeu_ps(d1 + w + h, w1);
            } else {
                alignas(16) float o0[4], o1[4];
                _mm_store_ps(o0, w0);
                _mm_store_ps(o1, w1);
                for (int t = 0; t < 4; t++) {
                    d0[(w + h + t) & FX_DMASK] = o0[t];
                    d1[(w + h + t) & FX_DMASK] = o1[t];
                }
            }
            const __m128 mx = _mm_loadu_ps(mix + k);
            _mm_storeu_ps(L + k, _mm_add_ps(lv, _mm_mul_ps(v0, mx)));
            _mm_storeu_ps(R + k, _mm_add_ps(rv, _mm_mul_ps(v1, mx)));
            // maxps(a, pk) is a > pk ? a : pk, the comparison of run().
            vpk = _mm_max_ps(_mm_andnot_ps(sign, v0), vpk);
            vpk = _mm_max_ps(_mm_andnot_ps(sign, v1), vpk);
        }
        w = (w + 8) & FX_DMASK;
    }
    ln.w = w;
    ln.t0 = t0;
    ln.t1 = t1;
    if (FILT) {
        biquad_store(bq, *pre);
        biquad_frames(*pre, L, R, fd, m);
    }
    float pk = run<false, PING>(ln, L + i, R + i, gin + i, mix + i, m - i, T, c, fb);
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, vpk);
    for (float a : lanes) pk = a > pk ? a : pk;
    return pk;
}
#endif

#if FX_SSE2
#define DELAY_INLINE inline __attribute__((always_inline))

// The recursions of the wide steady loops below, frame by frame on both
// channels in one register (lanes left, right; the other two lanes are
// never used), reading their inputs from pairs (left, right) in memory and
// storing their outputs the same way. A pair is read on its own (zeros in
// the other lanes): a wider read could span two of the vector stores that
// wrote the pairs, which the processor cannot forward, and the step would
// wait until they reach the cache.

// The pair at p, zeros in the other lanes.
DELAY_INLINE __m128 pair_at(const float* p) {
    return _mm_castsi128_ps(_mm_loadl_epi64((const __m128i*)p));
}

// One frame of both biquads: the pair at o.
DELAY_INLINE void bq_step(int o, const float* bx0, const float* bx1, const float* bx2, float* yp,
                          __m128 a1, __m128 a2, __m128& z1, __m128& z2) {
    const __m128 y = _mm_add_ps(pair_at(bx0 + o), z1);
    z1 = _mm_add_ps(_mm_sub_ps(pair_at(bx1 + o), _mm_mul_ps(a1, y)), z2);
    z2 = _mm_sub_ps(pair_at(bx2 + o), _mm_mul_ps(a2, y));
    _mm_storel_pi((__m64*)(yp + o), y);
}

// One frame of both tone filters: the pair at o.
DELAY_INLINE void tone_step(int o, const float* xp, float* ep, __m128 vc, __m128& t) {
    t = _mm_add_ps(_mm_mul_ps(t, vc), pair_at(xp + o));
    _mm_storel_pi((__m64*)(ep + o), t);
}

#endif

#if DELAY_AVX2
#define DELAY_INLINE_AVX2 __attribute__((target("avx2"))) DELAY_INLINE

// Helpers of run_steady8. Pairs of frames 4k, 4k + 1 sit at 4k and those of
// 4k + 2, 4k + 3 at 8 + 4k, the order of an 8-lane unpacklo and unpackhi.

// The biquads' b0 x, b1 x and b2 x of frames k ... k + 7, as pairs.
DELAY_INLINE_AVX2 void bq_in8(const float* L, const float* R, int k, __m256 b0, __m256 b1,
                              __m256 b2, float* bx0, float* bx1, float* bx2) {
    const __m256 l = _mm256_loadu_ps(L + k), r = _mm256_loadu_ps(R + k);
    const __m256 lo = _mm256_unpacklo_ps(l, r), hi = _mm256_unpackhi_ps(l, r);
    _mm256_store_ps(bx0, _mm256_mul_ps(b0, lo));
    _mm256_store_ps(bx0 + 8, _mm256_mul_ps(b0, hi));
    _mm256_store_ps(bx1, _mm256_mul_ps(b1, lo));
    _mm256_store_ps(bx1 + 8, _mm256_mul_ps(b1, hi));
    _mm256_store_ps(bx2, _mm256_mul_ps(b2, lo));
    _mm256_store_ps(bx2 + 8, _mm256_mul_ps(b2, hi));
}

// The biquads' output of frames k ... k + 7 crossfaded with the dry frames,
// in place.
DELAY_INLINE_AVX2 void bq_out8(float* L, float* R, int k, const float* s, const float* yp) {
    const __m256 lo = _mm256_load_ps(yp), hi = _mm256_load_ps(yp + 8);
    const __m256 yl = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 yr = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
    const __m256 l = _mm256_loadu_ps(L + k), r = _mm256_loadu_ps(R + k);
    const __m256 sv = _mm256_loadu_ps(s + k);
    _mm256_storeu_ps(L + k, _mm256_add_ps(l, _mm256_mul_ps(_mm256_sub_ps(yl, l), sv)));
    _mm256_storeu_ps(R + k, _mm256_add_ps(r, _mm256_mul_ps(_mm256_sub_ps(yr, r), sv)));
}

// run_steady16 (below) eight frames at a time with the biquads, for the
// AVX2 path: times of 16 samples and more, as run_steady.
template <bool PING>
__attribute__((target("avx2"))) int run_steady8(Line& ln, float* L, float* R, const float* gin,
                                                const float* mix, int m, float c, float fb,
                                                Biquads* pre, float& pk) {
    float* __restrict d0 = ln.d0;
    float* __restrict d1 = ln.d1;
    int w = ln.w;
    const float c1 = 1.0f - c;
    const __m256 vdcur = _mm256_set1_ps(ln.dcur), vc1 = _mm256_set1_ps(c1);
    const __m256 vfb = _mm256_set1_ps(fb), one = _mm256_set1_ps(1.0f);
    const __m256 half = _mm256_set1_ps(0.5f), sign = _mm256_set1_ps(-0.0f);
    const __m256i mask = _mm256_set1_epi32(FX_DMASK), ione = _mm256_set1_epi32(1);
    const __m256i step = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m128 vc = _mm_set1_ps(c);
    __m128 t = _mm_setr_ps(ln.t0, ln.t1, 0.0f, 0.0f);
    __m256 vpk = _mm256_setzero_ps();
    alignas(32) float xp[16], ep[16], bx0[16], bx1[16], bx2[16], yp[16];
    const __m256 b0 = _mm256_set1_ps(pre->b0), b1 = _mm256_set1_ps(pre->b1);
    const __m256 b2 = _mm256_set1_ps(pre->b2);
    const __m128 a1 = _mm_set1_ps(pre->a1), a2 = _mm_set1_ps(pre->a2);
    __m128 z1 = _mm_setr_ps(pre->z1l, pre->z1r, 0.0f, 0.0f);
    __m128 z2 = _mm_setr_ps(pre->z2l, pre->z2r, 0.0f, 0.0f);
#define PAIR8(j) (4 * ((j) / 4) + 2 * ((j) % 2) + 8 * (((j) % 4) / 2))
    bq_in8(L, R, 0, b0, b1, b2, bx0, bx1, bx2);
    for (int j = 0; j < 8; j++) bq_step(PAIR8(j), bx0, bx1, bx2, yp, a1, a2, z1, z2);
    bq_out8(L, R, 0, pre->s, yp);
    int i = 0;
    for (; i + 8 <= m; i += 8) {
        const bool next = i + 16 <= m;
        if (next) bq_in8(L, R, i + 8, b0, b1, b2, bx0, bx1, bx2);
        const __m256i wi = _mm256_and_si256(_mm256_add_epi32(_mm256_set1_epi32(w), step), mask);
        const __m256 rp = _mm256_sub_ps(_mm256_cvtepi32_ps(wi), vdcur);
        const __m256 tr = _mm256_cvtepi32_ps(_mm256_cvttps_epi32(rp));
        const __m256 fl = _mm256_sub_ps(tr, _mm256_and_ps(_mm256_cmp_ps(tr, rp, _CMP_GT_OQ), one));
        const __m256i r0 = _mm256_cvttps_epi32(fl);
        const __m256 fr = _mm256_sub_ps(rp, fl);
        const int base = _mm_cvtsi128_si32(_mm256_castsi256_si128(r0));
        const __m256i run = _mm256_cmpeq_epi32(r0, _mm256_add_epi32(_mm256_set1_epi32(base), step));
        __m256 a, bl, b, br;
        if (base >= 0 && base + 8 < FX_DLEN && _mm256_movemask_epi8(run) == -1) {
            a = _mm256_loadu_ps(d0 + base);
            bl = _mm256_loadu_ps(d0 + base + 1);
            b = _mm256_loadu_ps(d1 + base);
            br = _mm256_loadu_ps(d1 + base + 1);
        } else {
            const __m256i ia = _mm256_and_si256(r0, mask);
            const __m256i ib = _mm256_and_si256(_mm256_add_epi32(r0, ione), mask);
            a = _mm256_i32gather_ps(d0, ia, 4);
            bl = _mm256_i32gather_ps(d0, ib, 4);
            b = _mm256_i32gather_ps(d1, ia, 4);
            br = _mm256_i32gather_ps(d1, ib, 4);
        }
        const __m256 rl = _mm256_add_ps(a, _mm256_mul_ps(_mm256_sub_ps(bl, a), fr));
        const __m256 rr = _mm256_add_ps(b, _mm256_mul_ps(_mm256_sub_ps(br, b), fr));
        const __m256 xl = _mm256_mul_ps(rl, vc1), xr = _mm256_mul_ps(rr, vc1);
        _mm256_store_ps(xp, _mm256_unpacklo_ps(xl, xr));
        _mm256_store_ps(xp + 8, _mm256_unpackhi_ps(xl, xr));
        if (next) {
            for (int j = 0; j < 8; j++) {
                tone_step(PAIR8(j), xp, ep, vc, t);
                bq_step(PAIR8(j), bx0, bx1, bx2, yp, a1, a2, z1, z2);
            }
        } else {
            for (int j = 0; j < 8; j++) tone_step(PAIR8(j), xp, ep, vc, t);
        }
        const __m256 lo = _mm256_load_ps(ep), hi = _mm256_load_ps(ep + 8);
        const __m256 v0 = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
        const __m256 v1 = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
        const __m256 g = _mm256_loadu_ps(gin + i);
        const __m256 lv = _mm256_loadu_ps(L + i), rv = _mm256_loadu_ps(R + i);
        const __m256 il = _mm256_mul_ps(lv, g), ir = _mm256_mul_ps(rv, g);
        __m256 w0, w1;
        if (PING) {
            w0 = _mm256_add_ps(_mm256_mul_ps(_mm256_add_ps(il, ir), half), _mm256_mul_ps(vfb, v1));
            w1 = _mm256_mul_ps(vfb, v0);
        } else {
            w0 = _mm256_add_ps(il, _mm256_mul_ps(vfb, v0));
            w1 = _mm256_add_ps(ir, _mm256_mul_ps(vfb, v1));
        }
        if (w + 8 <= FX_DLEN) {
            _mm256_storeu_ps(d0 + w, w0);
            _mm256_storeu_ps(d1 + w, w1);
        } else {
            alignas(32) float o0[8], o1[8];
            _mm256_store_ps(o0, w0);
            _mm256_store_ps(o1, w1);
            for (int u = 0; u < 8; u++) {
                d0[(w + u) & FX_DMASK] = o0[u];
                d1[(w + u) & FX_DMASK] = o1[u];
            }
        }
        const __m256 mx = _mm256_loadu_ps(mix + i);
        _mm256_storeu_ps(L + i, _mm256_add_ps(lv, _mm256_mul_ps(v0, mx)));
        _mm256_storeu_ps(R + i, _mm256_add_ps(rv, _mm256_mul_ps(v1, mx)));
        vpk = _mm256_max_ps(_mm256_andnot_ps(sign, v0), vpk);
        vpk = _mm256_max_ps(_mm256_andnot_ps(sign, v1), vpk);
        if (next) bq_out8(L, R, i + 8, pre->s, yp);
        w = (w + 8) & FX_DMASK;
    }
#undef PAIR8
    alignas(16) float tt[4];
    _mm_store_ps(tt, t);
    ln.w = w;
    ln.t0 = tt[0];
    ln.t1 = tt[1];
    _mm_store_ps(tt, z1);
    pre->z1l = tt[0], pre->z1r = tt[1];
    _mm_store_ps(tt, z2);
    pre->z2l = tt[0], pre->z2r = tt[1];
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, vpk);
    for (float v : lanes) pk = v > pk ? v : pk;
    return i;
}
#endif

#if VEX_AVX512
#define DELAY_INLINE512 VEX_TARGET_AVX512 DELAY_INLINE

// Helpers of run_steady16. Pairs (left, right) of frames 4k, 4k + 1 sit at
// 4k and those of 4k + 2, 4k + 3 at 16 + 4k, the order of a 16-lane unpacklo
// and unpackhi.

// The biquads' b0 x, b1 x and b2 x of frames k ... k + 15, as pairs.
DELAY_INLINE512 void bq_in(const float* L, const float* R, int k, __m512 b0, __m512 b1, __m512 b2,
                         float* bx0, float* bx1, float* bx2) {
    const __m512 l = _mm512_loadu_ps(L + k), r = _mm512_loadu_ps(R + k);
    const __m512 lo = _mm512_unpacklo_ps(l, r), hi = _mm512_unpackhi_ps(l, r);
    _mm512_store_ps(bx0, _mm512_mul_ps(b0, lo));
    _mm512_store_ps(bx0 + 16, _mm512_mul_ps(b0, hi));
    _mm512_store_ps(bx1, _mm512_mul_ps(b1, lo));
    _mm512_store_ps(bx1 + 16, _mm512_mul_ps(b1, hi));
    _mm512_store_ps(bx2, _mm512_mul_ps(b2, lo));
    _mm512_store_ps(bx2 + 16, _mm512_mul_ps(b2, hi));
}

// The biquads' output of frames k ... k + 15 crossfaded with the dry
// frames, in place.
DELAY_INLINE512 void bq_out(float* L, float* R, int k, const float* s, const float* yp) {
    const __m512 lo = _mm512_load_ps(yp), hi = _mm512_load_ps(yp + 16);
    const __m512 yl = _mm512_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
    const __m512 yr = _mm512_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
    const __m512 l = _mm512_loadu_ps(L + k), r = _mm512_loadu_ps(R + k);
    const __m512 sv = _mm512_loadu_ps(s + k);
    _mm512_storeu_ps(L + k, _mm512_add_ps(l, _mm512_mul_ps(_mm512_sub_ps(yl, l), sv)));
    _mm512_storeu_ps(R + k, _mm512_add_ps(r, _mm512_mul_ps(_mm512_sub_ps(yr, r), sv)));
}

// run_steady sixteen frames at a time. A batch of sixteen can read before it
// writes only while every read lies at least two frames behind the batch's
// first write, so the caller keeps this for times of 17 samples and more.
//
// Only the recursions run frame by frame, each on both channels in one
// register (lanes left, right): the tone filters of this batch and, with
// FILT, the biquads of the next batch, step by step in turn, so that the
// two chains overlap at every step. Their inputs (the tone filters' read
// values, the biquads' b0 x, b1 x and b2 x) are computed sixteen lanes at a
// time and laid out as pairs by one interleave; the outputs come back the
// same way. Every value gets the operations of run() and biquad_frames() in
// their order. Returns how far it got; the caller runs the rest.
template <bool PING, bool FILT>
VEX_TARGET_AVX512 int run_steady16(Line& ln, float* L, float* R, const float* gin,
                                   const float* mix, int m, float c, float fb, Biquads* pre,
                                   float& pk) {
    float* __restrict d0 = ln.d0;
    float* __restrict d1 = ln.d1;
    int w = ln.w;
    const float c1 = 1.0f - c;
    const __m512 vdcur = _mm512_set1_ps(ln.dcur), vc1 = _mm512_set1_ps(c1);
    const __m512 vfb = _mm512_set1_ps(fb);
    const __m512 one = _mm512_set1_ps(1.0f), half = _mm512_set1_ps(0.5f);
    const __m512i mask = _mm512_set1_epi32(FX_DMASK), ione = _mm512_set1_epi32(1);
    const __m512i step = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128 vc = _mm_set1_ps(c);
    __m128 t = _mm_setr_ps(ln.t0, ln.t1, 0.0f, 0.0f);
    __m512 vpk = _mm512_setzero_ps();
    alignas(64) float xp[32], ep[32], bx0[32], bx1[32], bx2[32], yp[32];
    __m512 b0 = _mm512_setzero_ps(), b1 = b0, b2 = b0;
    __m128 a1 = _mm_setzero_ps(), a2 = a1, z1 = a1, z2 = a1;
    if (FILT) {
        b0 = _mm512_set1_ps(pre->b0), b1 = _mm512_set1_ps(pre->b1), b2 = _mm512_set1_ps(pre->b2);
        a1 = _mm_set1_ps(pre->a1), a2 = _mm_set1_ps(pre->a2);
        z1 = _mm_setr_ps(pre->z1l, pre->z1r, 0.0f, 0.0f);
        z2 = _mm_setr_ps(pre->z2l, pre->z2r, 0.0f, 0.0f);
    }
#define PAIR(j) (4 * ((j) / 4) + 2 * ((j) % 2) + 16 * (((j) % 4) / 2))
    if (FILT) {
        bq_in(L, R, 0, b0, b1, b2, bx0, bx1, bx2);
        for (int j = 0; j < 16; j++) bq_step(PAIR(j), bx0, bx1, bx2, yp, a1, a2, z1, z2);
        bq_out(L, R, 0, pre->s, yp);
    }
    int i = 0;
    for (; i + 16 <= m; i += 16) {
        const bool next = FILT && i + 32 <= m;
        if (next) bq_in(L, R, i + 16, b0, b1, b2, bx0, bx1, bx2);
        const __m512i wi = _mm512_and_si512(_mm512_add_epi32(_mm512_set1_epi32(w), step), mask);
        const __m512 rp = _mm512_sub_ps(_mm512_cvtepi32_ps(wi), vdcur);
        const __m512 tr = _mm512_cvtepi32_ps(_mm512_cvttps_epi32(rp));
        const __m512 fl = _mm512_mask_sub_ps(tr, _mm512_cmp_ps_mask(tr, rp, _CMP_GT_OQ), tr, one);
        const __m512i r0 = _mm512_cvttps_epi32(fl);
        const __m512 fr = _mm512_sub_ps(rp, fl);
        const int base = _mm_cvtsi128_si32(_mm512_castsi512_si128(r0));
        __m512 a, bl, b, br;
        if (base >= 0 && base + 16 < FX_DLEN &&
            _mm512_cmpeq_epi32_mask(r0, _mm512_add_epi32(_mm512_set1_epi32(base), step)) ==
                0xFFFF) {
            a = _mm512_loadu_ps(d0 + base);
            bl = _mm512_loadu_ps(d0 + base + 1);
            b = _mm512_loadu_ps(d1 + base);
            br = _mm512_loadu_ps(d1 + base + 1);
        } else {
            const __m512i ia = _mm512_and_si512(r0, mask);
            const __m512i ib = _mm512_and_si512(_mm512_add_epi32(r0, ione), mask);
            a = _mm512_i32gather_ps(ia, d0, 4);
            bl = _mm512_i32gather_ps(ib, d0, 4);
            b = _mm512_i32gather_ps(ia, d1, 4);
            br = _mm512_i32gather_ps(ib, d1, 4);
        }
        const __m512 rl = _mm512_add_ps(a, _mm512_mul_ps(_mm512_sub_ps(bl, a), fr));
        const __m512 rr = _mm512_add_ps(b, _mm512_mul_ps(_mm512_sub_ps(br, b), fr));
        const __m512 xl = _mm512_mul_ps(rl, vc1), xr = _mm512_mul_ps(rr, vc1);
        _mm512_store_ps(xp, _mm512_unpacklo_ps(xl, xr));
        _mm512_store_ps(xp + 16, _mm512_unpackhi_ps(xl, xr));
        if (next) {
            for (int j = 0; j < 16; j++) {
                tone_step(PAIR(j), xp, ep, vc, t);
                bq_step(PAIR(j), bx0, bx1, bx2, yp, a1, a2, z1, z2);
            }
        } else {
            for (int j = 0; j < 16; j++) tone_step(PAIR(j), xp, ep, vc, t);
        }
        const __m512 lo = _mm512_load_ps(ep), hi = _mm512_load_ps(ep + 16);
        const __m512 v0 = _mm512_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
        const __m512 v1 = _mm512_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
        const __m512 g = _mm512_loadu_ps(gin + i);
        const __m512 lv = _mm512_loadu_ps(L + i), rv = _mm512_loadu_ps(R + i);
        const __m512 il = _mm512_mul_ps(lv, g), ir = _mm512_mul_ps(rv, g);
        __m512 w0, w1;
        if (PING) {
            w0 = _mm512_add_ps(_mm512_mul_ps(_mm512_add_ps(il, ir), half), _mm512_mul_ps(vfb, v1));
            w1 = _mm512_mul_ps(vfb, v0);
        } else {
            w0 = _mm512_add_ps(il, _mm512_mul_ps(vfb, v0));
            w1 = _mm512_add_ps(ir, _mm512_mul_ps(vfb, v1));
        }
        if (w + 16 <= FX_DLEN) {
            _mm512_storeu_ps(d0 + w, w0);
            _mm512_storeu_ps(d1 + w, w1);
        } else {
            _mm512_i32scatter_ps(d0, wi, w0, 4);
            _mm512_i32scatter_ps(d1, wi, w1, 4);
        }
        const __m512 mx = _mm512_loadu_ps(mix + i);
        _mm512_storeu_ps(L + i, _mm512_add_ps(lv, _mm512_mul_ps(v0, mx)));
        _mm512_storeu_ps(R + i, _mm512_add_ps(rv, _mm512_mul_ps(v1, mx)));
        vpk = _mm512_max_ps(_mm512_abs_ps(v0), vpk);
        vpk = _mm512_max_ps(_mm512_abs_ps(v1), vpk);
        if (next) bq_out(L, R, i + 16, pre->s, yp);
        w = (w + 16) & FX_DMASK;
    }
#undef PAIR
    alignas(16) float tt[4];
    _mm_store_ps(tt, t);
    ln.w = w;
    ln.t0 = tt[0];
    ln.t1 = tt[1];
    if (FILT) {
        _mm_store_ps(tt, z1);
        pre->z1l = tt[0], pre->z1r = tt[1];
        _mm_store_ps(tt, z2);
        pre->z2l = tt[0], pre->z2r = tt[1];
    }
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, vpk);
    for (float v : lanes) pk = v > pk ? v : pk;
    return i;
}
#endif

// Silences the lines and the tone filters.
void silence(FX* f) {
    f->dcur = -1.0f;
    std::memset(f->dbuf[0], 0, FX_DLEN * sizeof(float));
    std::memset(f->dbuf[1], 0, FX_DLEN * sizeof(float));
    f->tone[0] = f->tone[1] = 0.0f;
}

void stop(FX* f) {
    f->d_run = 0;
    silence(f);
}

// True when the m frames written from index w0 on are finite in both lines.
bool written_finite(const FX* f, int w0, int m) {
    const int a = FX_DLEN - w0 < m ? FX_DLEN - w0 : m;
    for (int c = 0; c < 2; c++)
        if (!all_finite(f->dbuf[c] + w0, a) || !all_finite(f->dbuf[c], m - a)) return false;
    return true;
}

}  // namespace

void fx_delay(FX* f, float* L, float* R, int m, const float* p) {
    fx_delay_with(f, L, R, m, p, nullptr);
}

void fx_delay_with(FX* f, float* L, float* R, int m, const float* p, Biquads* pre) {
    const float nf = (float)m;
    bool on = p[P_DLYON] > 0.5f;
    float gi0 = f->gin_d;
    float gi1 = ramp(gi0, on ? 1.0f : 0.0f, m, f->sr, 30.0f);
    if (on) {
        f->d_run = 1;
        f->d_quiet = 0.0f;
        f->d_off = 0.0f;
    }
    float m0 = f->dmix_c;
    float m1 = ramp(m0, held(p[P_DMIX], P_DMIX_ROW), m, f->sr, 30.0f);
    f->dmix_c = m1;
    if (f->d_run) {
        float T = target_time(p[P_DTIME], f->sr);
        // Unset after creation, a clear or a stop; anything non-finite is
        // treated the same way.
        if (!(f->dcur >= 0.0f && f->dcur <= MAX_TIME)) f->dcur = T;
        // Tone within 0 ... 1 keeps the echo filter's pole inside 0 ... 0.85
        // and feedback within +-0.95 keeps the loop gain below 1.
        float c = (1.0f - held(p[P_DTONE], P_DTONE_ROW)) * 0.85f;
        float fb = held(p[P_DFB], P_DFB_ROW);
        bool ping = p[P_DPING] > 0.5f;
        float tg = 1.0f;
        if (!on) {
            f->d_off += nf / f->sr;
            if (f->d_off > 20.0f) {
                float t = 1.0f - (f->d_off - 20.0f);
                tg = t > 0.0f ? t : 0.0f;
            }
        }
        float* gin = f->sin_g;
        float* mix = f->sout_g;
        frame_gains(gin, mix, m, gi0, gi1, m0, m1, tg);
        const int w0 = f->dw;
        Line ln = {f->dbuf[0], f->dbuf[1], w0, f->dcur, f->tone[0], f->tone[1]};
        // The glide also ends where one more step no longer changes the
        // time (a step below half a unit in the last place), short of T.
        bool glide = f->dcur + (T - f->dcur) * 0.0004f != f->dcur;
        float pk;
#if DELAY_AVX2
        const int level = simd_level();
        // On the AVX2 path only with the biquads: alone, the delay runs
        // faster in run_steady.
        const bool wide = level >= SIMD_AVX512 ? f->dcur >= MIN_TIME + 1.0f && m >= 16
                                               : level >= SIMD_AVX2 && pre && m >= 8;
        if (!glide && f->dcur >= MIN_TIME && wide) {
            pk = 0.0f;
            int k;
#if VEX_AVX512
            if (level >= SIMD_AVX512) {
                Biquads* q = pre;
                if (q)
                    k = ping ? run_steady16<true, true>(ln, L, R, gin, mix, m, c, fb, q, pk)
                             : run_steady16<false, true>(ln, L, R, gin, mix, m, c, fb, q, pk);
                else
                    k = ping ? run_steady16<true, false>(ln, L, R, gin, mix, m, c, fb, q, pk)
                             : run_steady16<false, false>(ln, L, R, gin, mix, m, c, fb, q, pk);
            } else
#endif
            {
                k = ping ? run_steady8<true>(ln, L, R, gin, mix, m, c, fb, pre, pk)
                         : run_steady8<false>(ln, L, R, gin, mix, m, c, fb, pre, pk);
            }
            // The last few frames as run() would: the biquads first.
            if (pre) biquad_frames(*pre, L, R, k, m);
            float *l = L + k, *r = R + k;
            const float pt = ping ? run<false, true>(ln, l, r, gin + k, mix + k, m - k, T, c, fb)
                                  : run<false, false>(ln, l, r, gin + k, mix + k, m - k, T, c, fb);
            pk = pt > pk ? pt : pk;
        } else
#endif
#if FX_SSE2
        if (!glide && f->dcur >= MIN_TIME) {
            if (pre)
                pk = ping ? run_steady<true, true>(ln, L, R, gin, mix, m, T, c, fb, pre)
                          : run_steady<false, true>(ln, L, R, gin, mix, m, T, c, fb, pre);
            else
                pk = ping ? run_steady<true, false>(ln, L, R, gin, mix, m, T, c, fb, nullptr)
                          : run_steady<false, false>(ln, L, R, gin, mix, m, T, c, fb, nullptr);
        } else
#endif
        {
            // A gliding time: the biquads first, then the delay frame by frame.
            if (pre) biquad_run(*pre, L, R, m);
            if (glide)
                pk = ping ? run<true, true>(ln, L, R, gin, mix, m, T, c, fb)
                          : run<true, false>(ln, L, R, gin, mix, m, T, c, fb);
            else
                pk = ping ? run<false, true>(ln, L, R, gin, mix, m, T, c, fb)
                          : run<false, false>(ln, L, R, gin, mix, m, T, c, fb);
        }
        f->dw = ln.w;
        f->dcur = ln.dcur;
        f->tone[0] = ln.t0;
        f->tone[1] = ln.t1;
        // Non-finite input would circulate in the lines for good.
        if (!std::isfinite(ln.t0) || !std::isfinite(ln.t1) || !written_finite(f, w0, m))
            silence(f);
        if (!on && !(gi1 > 0.0f)) {
            if (tg <= 0.0f || pk < 0.000032f)
                f->d_quiet += nf / f->sr;
            else
                f->d_quiet = 0.0f;
            // A NaN time counts as 0, like the line's own shortest time.
            const float dt = p[P_DTIME] == p[P_DTIME] ? p[P_DTIME] : 0.0f;
            if (tg <= 0.0f || f->d_quiet > dt + 0.3f) stop(f);
        }
    } else if (pre) {
        biquad_run(*pre, L, R, m);
    }
    f->gin_d = gi1;
}
