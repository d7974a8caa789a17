// Round-trip measurement: a maximum-length sequence as the test signal and
// its cross-correlation with what came back, to a fraction of a frame.
#include "roundtrip.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>

namespace {

// In-place radix-2 transform; n must be a power of two.
void fft(std::vector<std::complex<double>>& a, bool inverse) {
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const double ang = 2 * M_PI / (double)len * (inverse ? 1 : -1);
        const std::complex<double> wl(std::cos(ang), std::sin(ang));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> w(1);
            for (size_t k = 0; k < len / 2; ++k) {
                const auto u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= wl;
            }
        }
    }
    if (inverse)
        for (auto& x : a) x /= (double)n;
}

}  // namespace

std::vector<float> mls_signal(int order) {
    // Galois LFSR with a primitive feedback polynomial for each order: its
    // state runs through every non-zero value once per period.
    static const unsigned taps[] = {0,     0,     0,     0x6,    0xC,    0x14,
                                    0x30,  0x60,  0xB8,  0x110,  0x240,  0x500,
                                    0x829, 0x100D, 0x2015, 0x6000, 0xD008};
    if (order < 3 || order > 16) order = 15;
    const unsigned n = (1u << order) - 1, t = taps[order];
    std::vector<float> out(n);
    unsigned s = 1;
    for (unsigned i = 0; i < n; ++i) {
        const unsigned bit = s & 1;
        out[i] = bit ? 1.0f : -1.0f;
        s >>= 1;
        if (bit) s ^= t;
    }
    return out;
}

RoundTrip find_round_trip(const std::vector<float>& played, const std::vector<float>& heard,
                          int64_t max_lag) {
    RoundTrip r;
    double pk = 0, sq = 0;
    for (float x : heard) {
        pk = std::max(pk, (double)std::fabs(x));
        sq += (double)x * x;
    }
    r.level = pk;
    r.rms = heard.empty() ? 0 : std::sqrt(sq / (double)heard.size());
    if (played.empty() || heard.empty() || max_lag < 1) return r;
    size_t n = 1;
    while (n < played.size() + heard.size()) n <<= 1;
    std::vector<std::complex<double>> a(n), b(n);
    for (size_t i = 0; i < heard.size(); ++i) a[i] = heard[i];
    for (size_t i = 0; i < played.size(); ++i) b[i] = played[i];
    fft(a, false);
    fft(b, false);
    for (size_t i = 0; i < n; ++i) a[i] *= std::conj(b[i]);
    fft(a, true);
    // c[L] = sum over k of heard[k + L] * played[k], for L = 0 .. max_lag.
    const int64_t lags = std::min<int64_t>(max_lag, (int64_t)heard.size() - 1);
    std::vector<double> c((size_t)lags + 1);
    for (int64_t L = 0; L <= lags; ++L) c[(size_t)L] = a[(size_t)L].real();
    int64_t best = 0;
    for (int64_t L = 1; L <= lags; ++L)
        if (std::fabs(c[(size_t)L]) > std::fabs(c[(size_t)best])) best = L;
    const double peak = std::fabs(c[(size_t)best]);
    // The largest side lobe: anything further than a few frames from the
    // peak (its main lobe is a frame or two wide after band limiting).
    double side = 0;
    for (int64_t L = 0; L <= lags; ++L)
        if (std::llabs(L - best) > kMainLobe) side = std::max(side, std::fabs(c[(size_t)L]));
    r.psr = side > 0 ? peak / side : (peak > 0 ? 1e9 : 0);
    r.inverted = c[(size_t)best] < 0;
    // Between frames: both signals are band-limited, and so is their
    // correlation, which a windowed sinc through the frames around the peak
    // rebuilds; its maximum within a frame either side, searched to a
    // thousandth of a frame. (A parabola through three frames is off by up
    // to a quarter of a frame on a broadband peak.)
    auto at = [&](double x) {
        const int64_t c0 = (int64_t)std::floor(x);
        double acc = 0;
        for (int64_t k = c0 - kMainLobe + 1; k <= c0 + kMainLobe; ++k) {
            if (k < 0 || k > lags) continue;
            const double t = x - (double)k;
            const double sinc = t == 0 ? 1 : std::sin(M_PI * t) / (M_PI * t);
            const double w = 0.5 + 0.5 * std::cos(M_PI * t / (double)kMainLobe);
            acc += c[(size_t)k] * sinc * w;
        }
        return std::fabs(acc);
    };
    double frac = 0, top = at((double)best);
    for (int i = -1000; i <= 1000; ++i) {
        const double v = at((double)best + i / 1000.0);
        if (v > top) {
            top = v;
            frac = i / 1000.0;
        }
    }
    r.frames = (double)best + frac;
    r.found = true;
    return r;
}

