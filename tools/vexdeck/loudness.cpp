// Peak and integrated loudness (EBU R128 / ITU-R BS.1770): K-weighting,
// mean square per 100 ms, 400 ms gating blocks with 75 % overlap, the
// absolute gate at -70 LUFS and the relative gate 10 LU below the mean.
//
// The meter is our own rather than libebur128's: a render meters every
// frame of the mix, and libebur128 spent more CPU time on that than the
// engine did on the mix itself. Both channels run through the filters
// side by side in one pair of doubles, and the gating blocks are built
// from the 100 ms sums instead of summing 400 ms again every 100 ms. The
// tests hold it to libebur128's figures.
#include "deck.h"
#include "truepeak.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The meter's state (Meter::st).
struct MeterState {
    // Two biquads (shelf, then high-pass), transposed direct form II; lane
    // 0 left, lane 1 right (a mono meter feeds its channel to both lanes,
    // which weighs it as dual mono).
    double b[2][3], a[2][3];
    alignas(16) double z[2][2][2];   // [stage][state][lane]
    double sum = 0;                  // squares of both lanes in this 100 ms
    int64_t in_step = 0, step = 1;   // frames in this 100 ms, frames per 100 ms
    double q[3] = {0, 0, 0};         // the three 100 ms sums before this one
    int have = 0;                    // 100 ms sums seen so far (up to 3 kept)
    std::vector<double> blocks;      // energies of the gating blocks above -70 LUFS
};

namespace {

// BS.1770's K-weighting for any rate, from its analog prototypes (the
// same design libebur128 uses).
void k_weighting(MeterState& m, double rate) {
    double f0 = 1681.974450955533, G = 3.999843853973347, Q = 0.7071752369554196;
    double K = std::tan(M_PI * f0 / rate);
    double Vh = std::pow(10.0, G / 20.0), Vb = std::pow(Vh, 0.4996667741545416);
    double a0 = 1.0 + K / Q + K * K;
    m.b[0][0] = (Vh + Vb * K / Q + K * K) / a0;
    m.b[0][1] = 2.0 * (K * K - Vh) / a0;
    m.b[0][2] = (Vh - Vb * K / Q + K * K) / a0;
    m.a[0][0] = 1;
    m.a[0][1] = 2.0 * (K * K - 1.0) / a0;
    m.a[0][2] = (1.0 - K / Q + K * K) / a0;
    f0 = 38.13547087602444;
    Q = 0.5003270373238773;
    K = std::tan(M_PI * f0 / rate);
    a0 = 1.0 + K / Q + K * K;
    m.b[1][0] = 1.0;
    m.b[1][1] = -2.0;
    m.b[1][2] = 1.0;
    m.a[1][0] = 1;
    m.a[1][1] = 2.0 * (K * K - 1.0) / a0;
    m.a[1][2] = (1.0 - K / Q + K * K) / a0;
}

const double kAbsGate = std::pow(10.0, (-70.0 + 0.691) / 10.0);

// Squares of n frames (x[2k], x[2k+1]) after K-weighting, added up; the
// largest magnitude among the samples goes into *pk (NaNs passed over, as
// std::max passes them over). With pcm24 (stereo only) the samples are
// also packed there as pack_pcm24 packs them, 6 bytes a frame, and up to 2
// bytes past the last frame are overwritten. The filters' recursion keeps
// the CPU waiting most of each frame, so the peak and the packing ride
// along nearly for free.
double filter_frames(MeterState& m, const float* x, int64_t n, int channels, float* pk, uint8_t* pcm24) {
#if defined(__SSE2__) && defined(__x86_64__)
    const __m128d b00 = _mm_set1_pd(m.b[0][0]), b01 = _mm_set1_pd(m.b[0][1]), b02 = _mm_set1_pd(m.b[0][2]);
    const __m128d a01 = _mm_set1_pd(m.a[0][1]), a02 = _mm_set1_pd(m.a[0][2]);
    const __m128d b10 = _mm_set1_pd(m.b[1][0]), b11 = _mm_set1_pd(m.b[1][1]), b12 = _mm_set1_pd(m.b[1][2]);
    const __m128d a11 = _mm_set1_pd(m.a[1][1]), a12 = _mm_set1_pd(m.a[1][2]);
    __m128d z01 = _mm_load_pd(m.z[0][0]), z02 = _mm_load_pd(m.z[0][1]);
    __m128d z11 = _mm_load_pd(m.z[1][0]), z12 = _mm_load_pd(m.z[1][1]);
    __m128d acc = _mm_setzero_pd();
    const __m128 sign = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 full = _mm_set1_ps(2147483648.0f);
    __m128 vpk = _mm_set1_ps(*pk);
    for (int64_t k = 0; k < n; ++k) {
        __m128 f;
        if (channels == 2) {
            f = _mm_castsi128_ps(_mm_loadl_epi64((const __m128i*)(x + 2 * k)));
            if (pcm24) {
                const __m128 sc = _mm_mul_ps(f, full);
                __m128i w = _mm_cvtps_epi32(sc);
                w = _mm_srai_epi32(_mm_xor_si128(w, _mm_castps_si128(_mm_cmpge_ps(sc, full))), 8);
                const uint64_t two = (uint64_t)_mm_cvtsi128_si64(w);
                const uint64_t packed = (two & 0xffffff) | ((two >> 8) & 0xffffff000000ull);
                memcpy(pcm24 + 6 * k, &packed, 8);
            }
        } else {
            f = _mm_set1_ps(x[k]);
        }
        vpk = _mm_max_ps(_mm_and_ps(f, sign), vpk);
        __m128d v = _mm_cvtps_pd(f);
        __m128d y = _mm_add_pd(_mm_mul_pd(b00, v), z01);
        z01 = _mm_add_pd(_mm_sub_pd(_mm_mul_pd(b01, v), _mm_mul_pd(a01, y)), z02);
        z02 = _mm_sub_pd(_mm_mul_pd(b02, v), _mm_mul_pd(a02, y));
        __m128d w = _mm_add_pd(_mm_mul_pd(b10, y), z11);
        z11 = _mm_add_pd(_mm_sub_pd(_mm_mul_pd(b11, y), _mm_mul_pd(a11, w)), z12);
        z12 = _mm_sub_pd(_mm_mul_pd(b12, y), _mm_mul_pd(a12, w));
        acc = _mm_add_pd(acc, _mm_mul_pd(w, w));
    }
    _mm_store_pd(m.z[0][0], z01);
    _mm_store_pd(m.z[0][1], z02);
    _mm_store_pd(m.z[1][0], z11);
    _mm_store_pd(m.z[1][1], z12);
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, vpk);
    *pk = std::max(*pk, std::max(lanes[0], lanes[1]));
    alignas(16) double s[2];
    _mm_store_pd(s, acc);
    return s[0] + s[1];
#else
    if (pcm24) pack_pcm24(x, (size_t)(n * 2), pcm24);
    *pk = abs_peak(x, n * channels, *pk);
    double acc = 0;
    for (int64_t k = 0; k < n; ++k) {
        for (int c = 0; c < 2; ++c) {
            double v = channels == 2 ? x[2 * k + c] : x[k];
            double y = m.b[0][0] * v + m.z[0][0][c];
            m.z[0][0][c] = m.b[0][1] * v - m.a[0][1] * y + m.z[0][1][c];
            m.z[0][1][c] = m.b[0][2] * v - m.a[0][2] * y;
            double w = m.b[1][0] * y + m.z[1][0][c];
            m.z[1][0][c] = m.b[1][1] * y - m.a[1][1] * w + m.z[1][1][c];
            m.z[1][1][c] = m.b[1][2] * y - m.a[1][2] * w;
            acc += w * w;
        }
    }
    return acc;
#endif
}

// Silence decays the filter state into subnormals, which are slow.
void flush_tiny(MeterState& m) {
    for (auto& st : m.z)
        for (auto& zz : st)
            for (double& v : zz)
                if (std::fabs(v) < 1e-300) v = 0;
}

}  // namespace

Meter meter_open(int channels, int rate) {
    Meter m;
    m.channels = channels;
    MeterState* st = new (std::nothrow) MeterState();
    if (!st) fail("loudness meter: out of memory");
    k_weighting(*st, rate);
    st->step = (rate + 5) / 10;
    m.st = st;
    return m;
}

void meter_add(Meter& m, const float* inter, int64_t frames, uint8_t* pcm24) {
    MeterState& st = *(MeterState*)m.st;
    const int ch = m.channels;
    if (ch != 2 && pcm24) {
        pack_pcm24(inter, (size_t)(frames * ch), pcm24);
        pcm24 = nullptr;
    }
    float pk = (float)m.peak;
    while (frames > 0) {
        int64_t n = std::min(frames, st.step - st.in_step);
        st.sum += filter_frames(st, inter, n, ch, &pk, pcm24);
        m.peak = pk;
        if (pcm24) pcm24 += n * 6;
        inter += n * ch;
        frames -= n;
        st.in_step += n;
        if (st.in_step < st.step) break;
        // A 100 ms sum is complete; with the three before it, it closes a
        // 400 ms gating block.
        if (st.have >= 3) {
            double e = (st.q[0] + st.q[1] + st.q[2] + st.sum) / (4.0 * (double)st.step);
            if (e >= kAbsGate) st.blocks.push_back(e);
        } else {
            ++st.have;
        }
        st.q[0] = st.q[1];
        st.q[1] = st.q[2];
        st.q[2] = st.sum;
        st.sum = 0;
        st.in_step = 0;
        flush_tiny(st);
    }
}

Loudness meter_close(Meter& m) {
    Loudness l{-HUGE_VAL, -HUGE_VAL, m.peak};
    if (m.peak > 0) l.peak_db = 20 * std::log10(m.peak);
    MeterState* st = (MeterState*)m.st;
    if (st && !st->blocks.empty()) {
        double mean = 0;
        for (double e : st->blocks) mean += e;
        mean /= (double)st->blocks.size();
        double rel = mean * 0.1, sum = 0;   // -10 LU
        int64_t n = 0;
        for (double e : st->blocks)
            if (e >= rel) {
                sum += e;
                ++n;
            }
        if (n > 0 && sum > 0) l.lufs = 10 * std::log10(sum / (double)n) - 0.691;
    }
    delete st;
    m.st = nullptr;
    return l;
}

Loudness loudness(const float* inter, int64_t frames, int channels, int rate) {
    Meter m = meter_open(channels, rate);
    meter_add(m, inter, frames);
    return meter_close(m);
}

std::string fmt_lufs(double v) {
    if (!std::isfinite(v)) return "silent";
    char b[32];
    snprintf(b, sizeof b, "%.1f LUFS", v);
    return b;
}

std::string fmt_db(double v) {
    if (!std::isfinite(v)) return "-inf dBFS";
    char b[32];
    snprintf(b, sizeof b, "%.1f dBFS", v);
    return b;
}
