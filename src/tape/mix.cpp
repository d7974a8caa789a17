// Tape mix: input gain and peaks, track playback and meters, the winding
// sound and the monitoring of the live input.
#include "mix.h"

#include <cmath>

#include "dsp/cpu.h"
#include "dsp/fxmath.h"
#include "dsp/peak.h"
#include "dsp/simd.h"
#include "engine/eng.h"
#include "input/ring.h"
#include "input/tapmic.h"
#include "machine.h"

#if FX_SSE2 && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define MIX_AVX2 1
#define MIX_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define MIX_AVX2 0
#endif

namespace {

// Not every C library defines M_PI in strict standard mode.
const double PI = 3.14159265358979323846;

// 0 left, 1 right, 2 the mono mix: the input selection of a track. Values
// that do not truncate to 0 or 1 (NaN and huge ones included) mean the mix.
int input_sel(float v) {
    if (v > -1.0f && v < 1.0f) return 0;
    if (v >= 1.0f && v < 2.0f) return 1;
    return 2;
}

// Frames k ... m-1 of track_play frame by frame, eight at a time into the
// peak; returns max(pk, their peak).
float track_play_rest(float* __restrict L, float* __restrict R, const int16_t* __restrict d,
                      int k, int m, float fn, float p0, float dp, float g0, float dg, float vol,
                      float gl, float gr, float pk) {
    float sb[8];
    for (; k < m;) {
        const int c = m - k < 8 ? m - k : 8;
        for (int j = 0; j < c; j++, k++) {
            const float w = (float)(k + 1) / fn;
            sb[j] = (w * dp + p0) * ((w * dg + g0) * ((float)d[k] / 32768.0f)) * vol;
            L[k] += gl * sb[j];
            R[k] += gr * sb[j];
        }
        pk = peak_abs(sb, c, pk);
    }
    return pk;
}

// Plays one track into L/R for frames 0 ... m-1 of an n-frame block and
// returns max(lv, peak of its signal). The signal is
// (w dp + p0) ((w dg + g0) x) vol with w = (k + 1) / n and x the sample
// over 32768; L gets gl times it, R gr times it. While neither gain moves
// (dp = dg = 0) the two factors are exactly p0 and g0, so the ramp
// arithmetic is left out; the results are the same bits either way.
float track_play_sse2(float* __restrict L, float* __restrict R, const int16_t* __restrict d,
                      int m, int n, float p0, float dp, float g0, float dg, float vol, float gl,
                      float gr, float lv) {
    const float fn = (float)n;
    const bool steady = dp == 0.0f && dg == 0.0f;
    float pk = lv;
    int k = 0;
#if FX_SSE2
    const __m128 vp0 = _mm_set1_ps(p0), vdp = _mm_set1_ps(dp), vg0 = _mm_set1_ps(g0);
    const __m128 vdg = _mm_set1_ps(dg), vvol = _mm_set1_ps(vol), vfn = _mm_set1_ps(fn);
    const __m128 vl = _mm_set1_ps(gl), vr = _mm_set1_ps(gr), sign = _mm_set1_ps(-0.0f);
    const __m128 scale = _mm_set1_ps(1.0f / 32768.0f);  // exact, as the division
    const __m128 four = _mm_set1_ps(4.0f);
    __m128 idx = _mm_setr_ps(1.0f, 2.0f, 3.0f, 4.0f);  // k + 1, exact
    __m128 pk0 = _mm_set1_ps(lv), pk1 = pk0;
    for (; k + 8 <= m; k += 8) {
        const __m128i raw = _mm_loadu_si128((const __m128i*)(d + k));
        const __m128 x0 = _mm_mul_ps(
            _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(raw, raw), 16)), scale);
        const __m128 x1 = _mm_mul_ps(
            _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(raw, raw), 16)), scale);
        __m128 s0, s1;
        if (steady) {
            s0 = _mm_mul_ps(_mm_mul_ps(vp0, _mm_mul_ps(vg0, x0)), vvol);
            s1 = _mm_mul_ps(_mm_mul_ps(vp0, _mm_mul_ps(vg0, x1)), vvol);
        } else {
            const __m128 w0 = _mm_div_ps(idx, vfn);
            idx = _mm_add_ps(idx, four);
            const __m128 w1 = _mm_div_ps(idx, vfn);
            idx = _mm_add_ps(idx, four);
            const __m128 a0 = _mm_add_ps(_mm_mul_ps(w0, vdp), vp0);
            const __m128 a1 = _mm_add_ps(_mm_mul_ps(w1, vdp), vp0);
            const __m128 b0 = _mm_add_ps(_mm_mul_ps(w0, vdg), vg0);
            const __m128 b1 = _mm_add_ps(_mm_mul_ps(w1, vdg), vg0);
            s0 = _mm_mul_ps(_mm_mul_ps(a0, _mm_mul_ps(b0, x0)), vvol);
            s1 = _mm_mul_ps(_mm_mul_ps(a1, _mm_mul_ps(b1, x1)), vvol);
        }
        _mm_storeu_ps(L + k, _mm_add_ps(_mm_loadu_ps(L + k), _mm_mul_ps(vl, s0)));
        _mm_storeu_ps(L + k + 4, _mm_add_ps(_mm_loadu_ps(L + k + 4), _mm_mul_ps(vl, s1)));
        _mm_storeu_ps(R + k, _mm_add_ps(_mm_loadu_ps(R + k), _mm_mul_ps(vr, s0)));
        _mm_storeu_ps(R + k + 4, _mm_add_ps(_mm_loadu_ps(R + k + 4), _mm_mul_ps(vr, s1)));
        // maxps(a, acc) is a > acc ? a : acc, as dsp/peak.h counts a sample.
        pk0 = _mm_max_ps(_mm_andnot_ps(sign, s0), pk0);
        pk1 = _mm_max_ps(_mm_andnot_ps(sign, s1), pk1);
    }
    float lanes[8];
    _mm_storeu_ps(lanes, pk0);
    _mm_storeu_ps(lanes + 4, pk1);
    for (float a : lanes) pk = a > pk ? a : pk;
#endif
    return track_play_rest(L, R, d, k, m, fn, p0, dp, g0, dg, vol, gl, gr, pk);
}

#if MIX_AVX2
// track_play_sse2 eight lanes at a time: the same operations on each frame.
MIX_TARGET_AVX2 float track_play_avx2(float* __restrict L, float* __restrict R,
                                      const int16_t* __restrict d, int m, int n, float p0,
                                      float dp, float g0, float dg, float vol, float gl, float gr,
                                      float lv) {
    const float fn = (float)n;
    const bool steady = dp == 0.0f && dg == 0.0f;
    const __m256 vp0 = _mm256_set1_ps(p0), vdp = _mm256_set1_ps(dp), vg0 = _mm256_set1_ps(g0);
    const __m256 vdg = _mm256_set1_ps(dg), vvol = _mm256_set1_ps(vol), vfn = _mm256_set1_ps(fn);
    const __m256 vl = _mm256_set1_ps(gl), vr = _mm256_set1_ps(gr), sign = _mm256_set1_ps(-0.0f);
    const __m256 scale = _mm256_set1_ps(1.0f / 32768.0f);  // exact, as the division
    __m256 pk0 = _mm256_set1_ps(lv), pk1 = pk0;
    int k = 0;
    if (steady) {
        for (; k + 16 <= m; k += 16) {
            const __m256 x0 = _mm256_mul_ps(
                _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_loadu_si128((const __m128i*)(d + k)))),
                scale);
            const __m256 x1 = _mm256_mul_ps(
                _mm256_cvtepi32_ps(
                    _mm256_cvtepi16_epi32(_mm_loadu_si128((const __m128i*)(d + k + 8)))),
                scale);
            const __m256 s0 = _mm256_mul_ps(_mm256_mul_ps(vp0, _mm256_mul_ps(vg0, x0)), vvol);
            const __m256 s1 = _mm256_mul_ps(_mm256_mul_ps(vp0, _mm256_mul_ps(vg0, x1)), vvol);
            _mm256_storeu_ps(L + k, _mm256_add_ps(_mm256_loadu_ps(L + k), _mm256_mul_ps(vl, s0)));
            _mm256_storeu_ps(L + k + 8,
                             _mm256_add_ps(_mm256_loadu_ps(L + k + 8), _mm256_mul_ps(vl, s1)));
            _mm256_storeu_ps(R + k, _mm256_add_ps(_mm256_loadu_ps(R + k), _mm256_mul_ps(vr, s0)));
            _mm256_storeu_ps(R + k + 8,
                             _mm256_add_ps(_mm256_loadu_ps(R + k + 8), _mm256_mul_ps(vr, s1)));
            pk0 = _mm256_max_ps(_mm256_andnot_ps(sign, s0), pk0);
            pk1 = _mm256_max_ps(_mm256_andnot_ps(sign, s1), pk1);
        }
    } else {
        const __m256 eight = _mm256_set1_ps(8.0f);
        __m256 idx = _mm256_setr_ps(1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f);  // k + 1
        for (; k + 8 <= m; k += 8) {
            const __m256 x = _mm256_mul_ps(
                _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_loadu_si128((const __m128i*)(d + k)))),
                scale);
            const __m256 w = _mm256_div_ps(idx, vfn);
            idx = _mm256_add_ps(idx, eight);
            const __m256 a = _mm256_add_ps(_mm256_mul_ps(w, vdp), vp0);
            const __m256 b = _mm256_add_ps(_mm256_mul_ps(w, vdg), vg0);
            const __m256 s = _mm256_mul_ps(_mm256_mul_ps(a, _mm256_mul_ps(b, x)), vvol);
            _mm256_storeu_ps(L + k, _mm256_add_ps(_mm256_loadu_ps(L + k), _mm256_mul_ps(vl, s)));
            _mm256_storeu_ps(R + k, _mm256_add_ps(_mm256_loadu_ps(R + k), _mm256_mul_ps(vr, s)));
            pk0 = _mm256_max_ps(_mm256_andnot_ps(sign, s), pk0);
        }
    }
    // maxps(a, acc) is a > acc ? a : acc, as dsp/peak.h counts a sample;
    // the order of the lanes does not matter to a maximum without NaNs.
    float lanes[16];
    _mm256_storeu_ps(lanes, pk0);
    _mm256_storeu_ps(lanes + 8, pk1);
    // The remainder calls SSE code; left dirty, the upper register halves
    // would slow every SSE instruction until the next clear.
    _mm256_zeroupper();
    float pk = lv;
    for (float a : lanes) pk = a > pk ? a : pk;
    return track_play_rest(L, R, d, k, m, fn, p0, dp, g0, dg, vol, gl, gr, pk);
}
#endif

// Plays one track on the vector path in use (every path gives the same bits).
float track_play(float* __restrict L, float* __restrict R, const int16_t* __restrict d, int m,
                 int n, float p0, float dp, float g0, float dg, float vol, float gl, float gr,
                 float lv) {
#if MIX_AVX2
    if (simd_level() >= SIMD_AVX2)
        return track_play_avx2(L, R, d, m, n, p0, dp, g0, dg, vol, gl, gr, lv);
#endif
    return track_play_sse2(L, R, d, m, n, p0, dp, g0, dg, vol, gl, gr, lv);
}

// Exact sum of c samples. Up to 65536 of them fit 32-bit sums; four of them
// keep the additions from waiting on each other.
int64_t sum16(const int16_t* d, int64_t c) {
    if (c > 65536) {
        int64_t s = 0;
        for (int64_t q = 0; q < c; q++) s += d[q];
        return s;
    }
    const int m = (int)c;
    int32_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    int k = 0;
    for (; k + 4 <= m; k += 4) {
        a0 += d[k];
        a1 += d[k + 1];
        a2 += d[k + 2];
        a3 += d[k + 3];
    }
    for (; k < m; k++) a0 += d[k];
    return (int64_t)a0 + a1 + a2 + a3;
}

// Sum of WIND_POINTS samples spread evenly over the c frames from d, for
// spans too long to read whole within a block's budget.
int64_t spread16(const int16_t* d, int64_t c) {
    int64_t s = 0;
    for (int64_t j = 0; j < WIND_POINTS; j++) s += d[(j * c) / WIND_POINTS];
    return s;
}

// The winding sound's sum over frames lo ... up-1 of track t (exact below
// WIND_POINTS frames, spread above), as the tape holds them while an undo is
// still being exchanged.
int64_t wind_sum(const TTrack& t, int64_t lo, int64_t up) {
    const int64_t c = up - lo;
    if (!tape_pending(t, lo, c))
        return c <= WIND_POINTS ? sum16(t.d + lo, c) : spread16(t.d + lo, c);
    int64_t s = 0;
    if (c <= WIND_POINTS) {
        for (int64_t q = lo; q < up; q++) s += tape_at(t, q);
    } else {
        for (int64_t j = 0; j < WIND_POINTS; j++) s += tape_at(t, lo + (j * c) / WIND_POINTS);
    }
    return s;
}

#if MIX_AVX2
// The vector part of mix_monitor's loop on eight lanes; returns the frames
// done.
MIX_TARGET_AVX2 int monitor_avx2(float* L, float* R, const float* inL, const float* inR, int n,
                                 float m0, float d) {
    const __m256 vd = _mm256_set1_ps(d), vn = _mm256_set1_ps((float)n), vm0 = _mm256_set1_ps(m0);
    const __m256 eight = _mm256_set1_ps(8.0f);
    __m256 idx = _mm256_setr_ps(1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f);  // k + 1, exact
    int k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256 mk = _mm256_add_ps(_mm256_div_ps(_mm256_mul_ps(idx, vd), vn), vm0);
        idx = _mm256_add_ps(idx, eight);
        _mm256_storeu_ps(L + k, _mm256_add_ps(_mm256_loadu_ps(L + k),
                                              _mm256_mul_ps(_mm256_loadu_ps(inL + k), mk)));
        _mm256_storeu_ps(R + k, _mm256_add_ps(_mm256_loadu_ps(R + k),
                                              _mm256_mul_ps(_mm256_loadu_ps(inR + k), mk)));
    }
    return k;
}
#endif

// Asks for the cache lines of frames [p, p + c) of track t.
void prefetch_next(const TTrack& t, int64_t p, int64_t c) {
#if FX_SSE2
    if (c <= 0) return;
    const char* a = (const char*)(t.d + p);
    const int64_t bytes = c * (int64_t)sizeof(int16_t);
    for (int64_t o = 0; o < bytes; o += 64) _mm_prefetch(a + o, _MM_HINT_T0);
#else
    (void)t;
    (void)p;
    (void)c;
#endif
}

}  // namespace

int64_t trunc_clamp(double x, int64_t lo, int64_t hi) {
    if (!(x > (double)lo)) return lo;
    if (x >= (double)hi) return hi;
    return (int64_t)x;
}

void pan_gains(float x, float* gl, float* gr) {
    // Double precision so that the centre comes out as exactly 1.
    // NaN counts as the centre.
    const float lo = TP_PAN_ROW.held_lo, hi = TP_PAN_ROW.held_hi;
    const double c =
        x < lo ? (double)lo : (x > hi ? (double)hi : (x == x ? (double)x : (double)TP_PAN_ROW.def));
    const double ang = (c + 1.0) * (PI / 4.0);
    *gl = (float)(std::sqrt(2.0) * std::cos(ang));
    *gr = (float)(std::sqrt(2.0) * std::sin(ang));
}

void mix_input_gain(Eng* g, int n) {
    const float target = held(g->tape->tp[TP_INGAIN], TP_INGAIN_ROW);
    float g0 = g->tape->gin_s;
    const float step = (target > 1.0f ? target : 1.0f) * 0.13f;
    float g1;
    if (std::isnan(target) || !std::isfinite(g0)) {
        // A NaN target sounds as NaN; a gain lost to an absurd target comes
        // straight back, without a ramp, once the target is usable again.
        g0 = g1 = target;
    } else if (target > g0) {
        g1 = g0 + step;
        if (g1 > target) g1 = target;
    } else {
        g1 = g0 - step;
        if (g1 < target) g1 = target;
    }
    g->tape->gin_s = g1;
    if (g0 == 1.0f && g1 == 1.0f) return;
    float* inL = g->in->inL;
    float* inR = g->in->inR;
    const float d = g1 - g0;
    for (int k = 0; k < n; k++) {
        const float f = ((float)(k + 1) * d) / (float)n + g0;
        inL[k] *= f;
        inR[k] *= f;
    }
}

void mix_input_peaks(const Eng* g, int n, float ipk[3]) {
    ipk[0] = peak_abs(g->in->inL, n, 0.0f);
    ipk[1] = peak_abs(g->in->inR, n, 0.0f);
    ipk[2] = peak_abs_mid(g->in->inL, g->in->inR, n, 0.0f);
}

void mix_track(Eng* g, int i, int n, int moving, float g0, float g1, const float ipk[3]) {
    TTrack& t = g->tape->tt[i];
    const float* tp = g->tape->tp;
    float lv = tp[TP_ARM + i] > 0.5f ? ipk[input_sel(tp[TP_IN + i])] : 0.0f;

    if (moving) {
        const bool ducked = t.rin >= 0 && t.rout == ROUT_OPEN;
        const float p0 = t.pg;
        const float p1 = gain_step(p0, ducked ? 0.0f : 1.0f, 0.25f, 0.25f);
        t.pg = p1;
        const float vol = tp[TP_MUTE + i] > 0.5f ? 0.0f : held(tp[TP_VOL + i], TP_VOL_ROW);
        if (vol > 0.0f && (p0 > 0.0f || p1 > 0.0f) && (g0 > 0.0f || g1 > 0.0f)) {
            const float pan = tp[TP_PAN + i];
            if (!t.pan_ok || !(pan == t.pan_x)) {
                pan_gains(pan, &t.pan_l, &t.pan_r);
                t.pan_x = pan;
                t.pan_ok = 1;
            }
            const float gl = t.pan_l, gr = t.pan_r;
            const int64_t room = g->tape->maxt - g->tape->P;
            const int m = room < (int64_t)n ? (int)(room > 0 ? room : 0) : n;
            int16_t view[MAX_BLOCK];
            // Frames from top on never held material and are zero: they are
            // read from a silent block instead, so that playing on past the
            // material neither faults in nor maps the track's pages.
            static const int16_t silent[MAX_BLOCK] = {};
            const int16_t* __restrict d = g->tape->P >= t.top ? silent : tape_view(t, g->tape->P, m, view);
            float* __restrict L = g->core.L;
            float* __restrict R = g->core.R;
            const float dp = p1 - p0;
            const float dg = g1 - g0;
            lv = track_play(L, R, d, m, n, p0, dp, g0, dg, vol, gl, gr, lv);
            // The next block's frames: a long tape streams from memory, and
            // the hardware prefetcher stops at every page boundary.
            prefetch_next(t, g->tape->P + m, room - m < (int64_t)n ? room - m : (int64_t)n);
        }
    }

    const float dec = t.pk * 0.85f;
    t.pk = dec > lv ? dec : lv;
}

int mix_wind(Eng* g, int n, float s0, float s1, int winding) {
    const bool fwd = g->tape->ts == TS_FF;
    if (!((s0 > 0.0f || s1 > 0.0f) && (fwd || g->tape->ts == TS_REW))) {
        if (s1 <= 0.0f) g->tape->sz[0] = g->tape->sz[1] = 0.0f;
        return 0;
    }
    const int64_t maxt = g->tape->maxt;
    // Speeds beyond the tape read the same frames, so conversions are cut
    // at a few tape lengths.
    const int64_t reach = 4 * maxt + 4;
    const double sp = winding ? g->tape->wsp : 0.0;
    const int64_t w = sp >= 1.0 ? trunc_clamp(sp, 1, reach) : 1;
    const double dir = fwd ? 1.0 : -1.0;
    const int64_t back = fwd ? 0 : w;

    float tl[NTRACK], tr[NTRACK];
    int on[NTRACK];
    int non = 0;
    for (int i = 0; i < NTRACK; i++) {
        const float vol = g->tape->tp[TP_MUTE + i] > 0.5f ? 0.0f : held(g->tape->tp[TP_VOL + i], TP_VOL_ROW);
        float gl, gr;
        pan_gains(g->tape->tp[TP_PAN + i], &gl, &gr);
        tl[i] = vol * gl;
        tr[i] = vol * gr;
        if (tl[i] != 0.0f || tr[i] != 0.0f) on[non++] = i;
    }

    float* L = g->core.L;
    float* R = g->core.R;
    float z0 = g->tape->sz[0], z1 = g->tape->sz[1];
    const float ds = s1 - s0;
    for (int k = 0; k < n; k++) {
        const int64_t p0 = g->tape->P + trunc_clamp((double)k * sp * dir, -reach, reach) - back;
        const int64_t lo = p0 > 0 ? p0 : 0;
        const int64_t up = p0 + w < maxt ? p0 + w : maxt;
        float l = 0.0f, r = 0.0f;
        if (up > lo) {
            const float cnt = (float)(up - lo);
            for (int j = 0; j < non; j++) {
                const int i = on[j];
                const TTrack& t = g->tape->tt[i];
                if (lo >= t.hi) continue;
                const float x =
                    up - lo <= WIND_POINTS
                        ? (float)wind_sum(t, lo, up) / cnt / 32768.0f
                        : (float)wind_sum(t, lo, up) / (float)WIND_POINTS / 32768.0f;
                l += tl[i] * x;
                r += tr[i] * x;
            }
        }
        const float gk = (((float)(k + 1) * ds) / (float)n + s0) * 0.9f;
        z0 = z0 + (l - z0) * 0.6f;
        z1 = z1 + (r - z1) * 0.6f;
        L[k] += z0 * gk;
        R[k] += z1 * gk;
    }
    g->tape->sz[0] = z0;
    g->tape->sz[1] = z1;
    return 1;
}

void mix_monitor(Eng* g, int n, const float ipk[3]) {
    const float sw = g->tap->mic_on.load(std::memory_order_relaxed) ? g->tape->tp[TP_MICMON]
                                                                : g->tape->tp[TP_MON];
    const float target = sw > 0.5f ? 1.0f : 0.0f;
    const float m0 = g->tape->mon_s;
    float m1;
    if (target > m0) {
        m1 = m0 + 0.13f;
        if (m1 > target) m1 = target;
    } else {
        m1 = m0 - 0.13f;
        if (m1 < target) m1 = target;
    }
    g->tape->mon_s = m1;
    if (m0 != 0.0f || m1 != 0.0f) {
        const float* inL = g->in->inL;
        const float* inR = g->in->inR;
        float* L = g->core.L;
        float* R = g->core.R;
        const float d = m1 - m0;
        int k = 0;
#if MIX_AVX2
        if (simd_level() >= SIMD_AVX2) k = monitor_avx2(L, R, inL, inR, n, m0, d);
#endif
#if FX_SSE2
        const __m128 vd = _mm_set1_ps(d), vn = _mm_set1_ps((float)n), vm0 = _mm_set1_ps(m0);
        const __m128 four = _mm_set1_ps(4.0f);
        // k + 1, exact; k is where the wider path stopped.
        __m128 idx = _mm_add_ps(_mm_setr_ps(1.0f, 2.0f, 3.0f, 4.0f), _mm_set1_ps((float)k));
        for (; k + 4 <= n; k += 4) {
            const __m128 mk = _mm_add_ps(_mm_div_ps(_mm_mul_ps(idx, vd), vn), vm0);
            idx = _mm_add_ps(idx, four);
            _mm_storeu_ps(L + k, _mm_add_ps(_mm_loadu_ps(L + k), _mm_mul_ps(_mm_loadu_ps(inL + k), mk)));
            _mm_storeu_ps(R + k, _mm_add_ps(_mm_loadu_ps(R + k), _mm_mul_ps(_mm_loadu_ps(inR + k), mk)));
        }
#endif
        for (; k < n; k++) {
            const float mk = ((float)(k + 1) * d) / (float)n + m0;
            L[k] += inL[k] * mk;
            R[k] += inR[k] * mk;
        }
    }
    for (int c = 0; c < 2; c++) {
        const float dec = g->tape->in_pk[c] * 0.85f;
        g->tape->in_pk[c] = dec > ipk[c] ? dec : ipk[c];
    }
}
