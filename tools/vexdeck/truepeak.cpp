// True peak with libebur128's interpolator (a 49-tap Hann-windowed sinc,
// polyphase), so that the figure is the one libebur128 and the tools built
// on it report; the tests hold it to libebur128's. It is computed here rather
// than through libebur128's true-peak mode because that mode cost about
// 0.2 s of CPU time per minute of stereo at 48 kHz, more than the engine
// spends rendering it; this one runs in vectors over whole chunks (SSE2, or
// AVX2 where present), skips chunks whose samples cannot reach the peak found
// so far, and costs about a twelfth of that (bench/truepeak_bench.cpp).
#include "truepeak.h"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

constexpr int kTaps = 49;
constexpr int kChunk = 512;   // frames per pass

// The largest |sum over d of c[d] * x[i - d]| for i in 0 .. n-1, where x
// points at the chunk's first new sample (hist samples of history before
// it) and c holds nt taps.
float phase_peak(const float* c, int nt, const float* x, int n) {
    int i = 0;
    float m = 0;
#if defined(__SSE2__)
    const __m128 sign = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 vm = _mm_setzero_ps();
    for (; i + 4 <= n; i += 4) {
        __m128 acc = _mm_setzero_ps();
        for (int d = 0; d < nt; ++d) acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(c[d]), _mm_loadu_ps(x + i - d)));
        vm = _mm_max_ps(vm, _mm_and_ps(acc, sign));
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, vm);
    m = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
#endif
    for (; i < n; ++i) {
        float acc = 0;
        for (int d = 0; d < nt; ++d) acc += c[d] * x[i - d];
        m = std::max(m, std::fabs(acc));
    }
    return m;
}

#if defined(__x86_64__)
// The same eight outputs at a time where the CPU has AVX2 (the sums are
// formed in the same order, so both paths give the same figure).
__attribute__((target("avx2"))) float phase_peak_avx2(const float* c, int nt, const float* x, int n) {
    const __m256 sign = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256 vm = _mm256_setzero_ps();
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 acc = _mm256_setzero_ps();
        for (int d = 0; d < nt; ++d)
            acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(c[d]), _mm256_loadu_ps(x + i - d)));
        vm = _mm256_max_ps(vm, _mm256_and_ps(acc, sign));
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, vm);
    float m = 0;
    for (float l : lanes) m = std::max(m, l);
    // The rest (fewer than eight) on the other path.
    if (i < n) m = std::max(m, phase_peak(c, nt, x + i, n - i));
    return m;
}

const bool kAvx2 = __builtin_cpu_supports("avx2");
#endif

// The chunk's frames into one array per channel (r unused for mono).
void split(const float* inter, int ch, int n, float* l, float* r) {
    int i = 0;
    if (ch == 2) {
#if defined(__SSE2__)
        for (; i + 4 <= n; i += 4) {
            const __m128 a = _mm_loadu_ps(inter + 2 * i), b = _mm_loadu_ps(inter + 2 * i + 4);
            _mm_storeu_ps(l + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
            _mm_storeu_ps(r + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
        }
#endif
        for (; i < n; ++i) {
            l[i] = inter[2 * i];
            r[i] = inter[2 * i + 1];
        }
    } else {
        std::copy(inter, inter + n, l);
    }
}

float phase_peak_best(const float* c, int nt, const float* x, int n) {
#if defined(__x86_64__)
    if (kAvx2) return phase_peak_avx2(c, nt, x, n);
#endif
    return phase_peak(c, nt, x, n);
}

}  // namespace

float abs_peak(const float* x, int64_t n, float m) {
    int64_t i = 0;
#if defined(__SSE2__)
    // maxps gives its second operand where either is a NaN, so the peak so
    // far stays second; two running maxima keep the loop off one chain.
    const __m128 sign = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 v0 = _mm_set1_ps(m), v1 = v0;
    for (; i + 8 <= n; i += 8) {
        v0 = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(x + i), sign), v0);
        v1 = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(x + i + 4), sign), v1);
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, _mm_max_ps(v0, v1));
    for (float l : lanes) m = std::max(m, l);
#endif
    for (; i < n; ++i) m = std::max(m, std::fabs(x[i]));
    return m;
}

TruePeak true_peak_open(int channels, int rate) {
    TruePeak t;
    t.channels = std::min(std::max(channels, 1), 2);
    t.factor = rate < 96000 ? 4 : rate < 192000 ? 2 : 1;
    if (t.factor > 1) {
        t.hist = (kTaps + t.factor - 1) / t.factor - 1;
        for (int f = 0; f < t.factor; ++f) t.coef[f].assign((size_t)t.hist + 1, 0.0f);
        for (int j = 0; j < kTaps; ++j) {
            double m = (double)j - (kTaps - 1) / 2.0;
            double c = 1.0;
            if (std::fabs(m) > 1e-6) c = std::sin(m * M_PI / t.factor) / (m * M_PI / t.factor);
            c *= 0.5 * (1 - std::cos(2 * M_PI * j / (kTaps - 1)));
            if (std::fabs(c) > 1e-6) t.coef[j % t.factor][(size_t)(j / t.factor)] = (float)c;
        }
        t.gain = 0;
        for (int f = 1; f < t.factor; ++f) {
            float g = 0;
            for (float c : t.coef[f]) g += std::fabs(c);
            t.gain = std::max(t.gain, g * 1.001f);   // a little over, for rounding
        }
    }
    for (int c = 0; c < t.channels; ++c) t.x[c].assign((size_t)(t.hist + kChunk), 0.0f);
    return t;
}

void true_peak_add(TruePeak& t, const float* inter, int64_t frames) {
    const int ch = t.channels;
    for (int64_t at = 0; at < frames; at += kChunk) {
        const int n = (int)std::min<int64_t>(kChunk, frames - at);
        split(inter + at * ch, ch, n, t.x[0].data() + t.hist, ch == 2 ? t.x[1].data() + t.hist : nullptr);
        for (int c = 0; c < ch; ++c) {
            float* x = t.x[c].data();
            float* in = x + t.hist;
            // The sample peak, of the history too: the filter's output lags
            // its input by hist samples.
            const float sp = abs_peak(in, n, 0), hp = abs_peak(x, t.hist, 0);
            float m = sp;
            // Outputs between samples, unless no phase can reach the peak
            // found so far from these inputs.
            // Phase 0 is the samples themselves (the sinc is zero at every
            // other multiple of the factor), already in sp.
            if (t.factor > 1 && (double)(std::max(sp, hp) * t.gain) > t.peak)
                for (int f = 1; f < t.factor; ++f)
                    m = std::max(m, phase_peak_best(t.coef[f].data(), t.hist + 1, in, n));
            if (!(m <= t.peak) && std::isfinite(m)) t.peak = m;
            // The last hist samples are the next chunk's history.
            std::copy(in + n - t.hist, in + n, x);
        }
    }
}

double true_peak_value(const TruePeak& t) { return t.peak; }
