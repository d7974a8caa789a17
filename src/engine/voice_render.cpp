// Sample playback kernel: one block of one sampled voice, linear
// interpolation, forward or reverse, one-way or looping, added to L/R.
//
// Two implementations with identical results for valid calls: a fast one,
// specialised per direction and mode and working four frames at a time, for
// the calls a host makes every block (position and increment non-negative,
// positions below 2^52), and a general one that keeps every other call
// inside the region and the block.
#include <cmath>
#include <cstdint>

#include "vexdsp.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Below this every integer is exact in a double, so multiples of the
// region length and the differences taken from them are exact too.
const double EXACT_LIMIT = 4503599627370496.0;  // 2^52

struct Gains {
    float e0, step, amp, gl, gr;
};

// Frame k's output from the two neighbouring samples. Every path performs
// these operations in this order, so all give the same bits.
inline void emit(const Gains& g, int k, float da, float db, float fr, float* L,
                 float* R) {
    const float v = da + (db - da) * fr;
    const float y = (g.e0 + g.step * (float)(k + 1)) * v * g.amp;
    L[k] += g.gl * y;
    R[k] += g.gr * y;
}

// trunc(x) limited to 0 .. hi; NaN gives 0. Equals trunc(x) for every x in
// (-1, hi + 1), which covers all positions of a valid call.
int64_t index_in(double x, int64_t hi) {
    if (!(x > 0.0)) return 0;
    if (x >= (double)hi) return hi;
    return (int64_t)x;
}

// Any arguments: positions that are negative, NaN, infinite or huge are
// held to the region so that nothing outside it is read.
int render_any(const float* d, int s, int e, int64_t len, double* pos, double inc,
               int loop, int reverse, const Gains& g, float* L, float* R, int n) {
    const double dlen = (double)len;
    const double p0 = *pos;
    for (int k = 0; k < n; k++) {
        double x = p0 + (double)k * inc;
        int64_t i0, i1;
        if (loop) {
            x = std::fmod(x, dlen);
            if (x < 0.0) x += dlen;
            i0 = index_in(x, len - 1);
            i1 = i0 + 1 >= len ? 0 : i0 + 1;
        } else {
            if (x >= dlen - 1.0) {
                *pos = p0 + (double)n * inc;
                return 1;
            }
            i0 = index_in(x, len - 2);
            i1 = i0 + 1;
        }
        const float fr = (float)(x - std::floor(x));
        const int64_t a = reverse ? (int64_t)e - 1 - i0 : s + i0;
        const int64_t b = reverse ? (int64_t)e - 1 - i1 : s + i1;
        emit(g, k, d[a], d[b], fr, L, R);
    }
    double p = p0 + (double)n * inc;
    if (loop) p = std::fmod(p, dlen);
    *pos = p;
    return 0;
}

// The fast path. base points at the region's first sample in play
// direction; every position it sees is >= 0 and below 2^52.
//
// Looping: fmod(x, len) is x - q for the multiple q of len with
// q <= x < q + len, and that subtraction is exact below 2^52, so q is
// tracked as the position advances instead of dividing every frame.
// Positions never decrease (inc >= 0), so q only moves forward, and a group
// of four frames whose last position is below q + len shares one q.
template <bool REV, bool LOOP>
struct Player {
    const float* base;
    int len;
    double p0, inc;
    Gains g;
    float* L;
    float* R;

    float sample(int i) const { return REV ? base[-i] : base[i]; }

    // The multiple of len at or below x (x >= 0, below 2^52).
    double floor_multiple(double x) const {
        const double dlen = (double)len;
        double m = std::floor(x / dlen) * dlen;  // off by at most one length
        if (m > x)
            m -= dlen;
        else if (m + dlen <= x)
            m += dlen;
        return m;
    }

    // Frame k; q is the current multiple of len when looping.
    void frame(int k, double& q) const {
        double x = p0 + (double)k * inc;
        int i0, i1;
        if (LOOP) {
            if (x >= q + (double)len) q = floor_multiple(x);
            x -= q;
            i0 = (int)x;
            i1 = i0 + 1 == len ? 0 : i0 + 1;
        } else {
            i0 = (int)x;  // x >= 0: trunc and floor agree
            i1 = i0 + 1;
        }
        emit(g, k, sample(i0), sample(i1), (float)(x - (double)i0), L, R);
    }

    void run(int count) const {
        double q = LOOP ? floor_multiple(p0) : 0.0;
        int k = 0;
#if defined(__SSE2__)
        const __m128d p0v = _mm_set1_pd(p0), incv = _mm_set1_pd(inc);
        const __m128 e0 = _mm_set1_ps(g.e0), step = _mm_set1_ps(g.step);
        const __m128 amp = _mm_set1_ps(g.amp), gl = _mm_set1_ps(g.gl);
        const __m128 gr = _mm_set1_ps(g.gr);
        const __m128i one = _mm_set1_epi32(1), four = _mm_set1_epi32(4);
        __m128i kk = _mm_setr_epi32(0, 1, 2, 3);
        for (; k + 4 <= count; k += 4, kk = _mm_add_epi32(kk, four)) {
            __m128d x01 = _mm_add_pd(p0v, _mm_mul_pd(_mm_cvtepi32_pd(kk), incv));
            __m128d x23 = _mm_add_pd(
                p0v, _mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(kk, 0xEE)), incv));
            if (LOOP) {
                // A group that reaches the next multiple goes frame by frame.
                if (!(_mm_cvtsd_f64(_mm_unpackhi_pd(x23, x23)) < q + (double)len)) {
                    for (int j = 0; j < 4; j++) frame(k + j, q);
                    continue;
                }
                const __m128d qv = _mm_set1_pd(q);
                x01 = _mm_sub_pd(x01, qv);
                x23 = _mm_sub_pd(x23, qv);
            }
            const __m128i i01 = _mm_cvttpd_epi32(x01);
            const __m128i i23 = _mm_cvttpd_epi32(x23);
            const __m128 fr = _mm_movelh_ps(
                _mm_cvtpd_ps(_mm_sub_pd(x01, _mm_cvtepi32_pd(i01))),
                _mm_cvtpd_ps(_mm_sub_pd(x23, _mm_cvtepi32_pd(i23))));
            const __m128i i0 = _mm_unpacklo_epi64(i01, i23);
            __m128i i1 = _mm_add_epi32(i0, one);
            if (LOOP)  // the last sample interpolates toward the first
                i1 = _mm_andnot_si128(_mm_cmpeq_epi32(i1, _mm_set1_epi32(len)), i1);
            const int a0 = _mm_cvtsi128_si32(i0);
            const int a1 = _mm_cvtsi128_si32(_mm_shuffle_epi32(i0, 0x55));
            const int a2 = _mm_cvtsi128_si32(_mm_shuffle_epi32(i0, 0xAA));
            const int a3 = _mm_cvtsi128_si32(_mm_shuffle_epi32(i0, 0xFF));
            const int b0 = _mm_cvtsi128_si32(i1);
            const int b1 = _mm_cvtsi128_si32(_mm_shuffle_epi32(i1, 0x55));
            const int b2 = _mm_cvtsi128_si32(_mm_shuffle_epi32(i1, 0xAA));
            const int b3 = _mm_cvtsi128_si32(_mm_shuffle_epi32(i1, 0xFF));
            const __m128 da = _mm_setr_ps(sample(a0), sample(a1), sample(a2), sample(a3));
            const __m128 db = _mm_setr_ps(sample(b0), sample(b1), sample(b2), sample(b3));
            const __m128 v = _mm_add_ps(da, _mm_mul_ps(_mm_sub_ps(db, da), fr));
            const __m128 k1 = _mm_cvtepi32_ps(_mm_add_epi32(kk, one));
            const __m128 env = _mm_add_ps(e0, _mm_mul_ps(step, k1));
            const __m128 y = _mm_mul_ps(_mm_mul_ps(env, v), amp);
            _mm_storeu_ps(L + k, _mm_add_ps(_mm_loadu_ps(L + k), _mm_mul_ps(gl, y)));
            _mm_storeu_ps(R + k, _mm_add_ps(_mm_loadu_ps(R + k), _mm_mul_ps(gr, y)));
        }
#endif
        for (; k < count; k++) frame(k, q);
    }
};

// First frame whose position reaches lim (n when none does): positions
// never decrease, so estimate by division and settle with the frame
// arithmetic itself.
int frames_before(double p0, double inc, double lim, int n) {
    if (p0 >= lim) return 0;
    if (!(inc > 0.0)) return n;
    const double t = (lim - p0) / inc;
    int k = t >= (double)n ? n : (int)std::ceil(t);
    while (k > 0 && p0 + (double)(k - 1) * inc >= lim) k--;
    while (k < n && p0 + (double)k * inc < lim) k++;
    return k;
}

template <bool REV, bool LOOP>
void play(const float* base, int len, double p0, double inc, const Gains& g, float* L,
          float* R, int count) {
    const Player<REV, LOOP> pl{base, len, p0, inc, g, L, R};
    pl.run(count);
}

}  // namespace

extern "C" VEX_API int voice_render(const float* d, int s, int e, double* pos,
                                    double inc, int loop, int reverse, float e0,
                                    float e1, float amp, float gl, float gr,
                                    float* L, float* R, int n) {
    const int64_t len = (int64_t)e - s;
    if (len < 2 || !d || !pos || !L || !R) return 1;
    if (n < 0) n = 0;
    const Gains g{e0, n > 0 ? (e1 - e0) / (float)n : 0.0f, amp, gl, gr};
    const double p0 = *pos;
    const double p1 = p0 + (double)n * inc;  // no frame's position exceeds it
    // A position that is not finite, or becomes so within the block, has no
    // place in the region: the voice ends there and writes nothing. Every
    // frame's position lies between p0 and p1.
    if (!std::isfinite(p0) || !std::isfinite(inc) || !std::isfinite(p1)) {
        if (!std::isfinite(p0)) *pos = 0.0;
        return 1;
    }
    if (!(s >= 0 && p0 >= 0.0 && inc >= 0.0 && p1 < EXACT_LIMIT))
        return render_any(d, s, e, len, pos, inc, loop, reverse, g, L, R, n);

    // 0 <= s < e here, so len fits in an int.
    const int ilen = (int)len;
    const float* base = reverse ? d + e - 1 : d + s;
    if (loop) {
        if (reverse)
            play<true, true>(base, ilen, p0, inc, g, L, R, n);
        else
            play<false, true>(base, ilen, p0, inc, g, L, R, n);
        *pos = std::fmod(p1, (double)len);
        return 0;
    }
    // One-way: the frames before the one whose position reaches the last
    // sample are played; that one ends the voice.
    const int kend = frames_before(p0, inc, (double)len - 1.0, n);
    if (reverse)
        play<true, false>(base, ilen, p0, inc, g, L, R, kend);
    else
        play<false, false>(base, ilen, p0, inc, g, L, R, kend);
    *pos = p1;
    return kend < n ? 1 : 0;
}
