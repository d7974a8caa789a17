// Checks vex_tanhf over every one of the 2^32 floats: against the correctly
// rounded tanh (double-precision tanh, settled with MPFR at 200 bits wherever
// the double lies near a halfway point between two floats), and every vector
// path against the scalar function bit for bit, for tanh_gain and for the
// soft clip (clip_gain against soft_clip). Prints the largest error in ulps,
// how many results differ from the correctly rounded one, the largest
// distance in floats, and the same figures for the C library's tanhf.
// Exit status 1 when any result is more than 1 ulp away, a NaN does not come
// out as x + x does, or a path differs.
//
// Build: cmake --build build --target tanh_check (needs libmpfr-dev).
// Takes a few minutes on one core.
#include <mpfr.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dsp/cpu.h"
#include "dsp/fxmath.h"
#include "dsp/vtanh.h"

namespace {

float bits_f(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}
uint32_t f_bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
// Position on a line where adjacent floats are one apart (-0 and +0 meet).
int64_t ordinal(float f) {
    const uint32_t u = f_bits(f);
    return (u & 0x80000000u) ? -(int64_t)(u & 0x7fffffffu) : (int64_t)u;
}

mpfr_t mx, my;

float correctly_rounded(float x) {
    const double d = std::tanh((double)x);
    const float r = (float)d;
    if (r == 0.0f || std::fabs(r) >= 1.0f) return r;
    const double up = (double)std::nextafter(r, INFINITY), dn = (double)std::nextafter(r, -INFINITY);
    const double m1 = ((double)r + up) / 2, m2 = ((double)r + dn) / 2;
    const double tol = std::fabs(d) * 0x1p-40;
    if (std::fabs(d - m1) > tol && std::fabs(d - m2) > tol) return r;
    mpfr_set_flt(mx, x, MPFR_RNDN);
    mpfr_tanh(my, mx, MPFR_RNDN);
    return mpfr_get_flt(my, MPFR_RNDN);
}

struct Stat {
    double max_ulp = 0;
    float worst_x = 0;
    uint64_t not_cr = 0;
    int64_t max_dist = 0;
    void add(float x, float y, float cr) {
        if (y != cr) not_cr++;
        const int64_t dist = std::llabs(ordinal(y) - ordinal(cr));
        if (dist > max_dist) max_dist = dist;
        const double exact = std::tanh((double)x);  // within 1e-16 relative
        float a = std::fabs(cr);
        double ulp = a == 0.0f ? 0x1p-149 : (double)a - (double)std::nextafter(a, 0.0f);
        if (ulp < 0x1p-149) ulp = 0x1p-149;
        const double e = std::fabs((double)y - exact) / ulp;
        if (e > max_ulp) max_ulp = e, worst_x = x;
    }
};

}  // namespace

int main() {
    mpfr_init2(mx, 200);
    mpfr_init2(my, 200);
    const int paths = simd_max() + 1;
    // clip_gain multiplies by the gain first, which quiets a signalling NaN;
    // volatile keeps the compiler from dropping the multiplication by one.
    static volatile float one_v = 1.0f;
    const float one = one_v;
    const int B = 1 << 16;
    std::vector<float> in(B), out[SIMD_AVX512 + 1], clip[SIMD_AVX512 + 1];
    for (int l = 0; l < paths; l++) {
        out[l].resize(B);
        clip[l].resize(B);
    }
    Stat mine, libc;
    uint64_t path_diff = 0, clip_diff = 0, nan_bad = 0;
    for (uint64_t base = 0; base < (1ull << 32); base += B) {
        for (int i = 0; i < B; i++) in[i] = bits_f((uint32_t)(base + (uint64_t)i));
        for (int l = 0; l < paths; l++) {
            tanh_gain_on(l, out[l].data(), in.data(), B, 1.0f, 1.0f);
            clip[l] = in;
            clip_gain_on(l, clip[l].data(), B, one);
        }
        for (int i = 0; i < B; i++) {
            const float x = in[i], y = vex_tanhf(x), sc = soft_clip(x * one);
            for (int l = 0; l < paths; l++) {
                if (f_bits(out[l][i]) != f_bits(y)) path_diff++;
                if (f_bits(clip[l][i]) != f_bits(sc)) clip_diff++;
            }
            if (x != x) {
                if (f_bits(y) != f_bits(x + x)) nan_bad++;
                continue;
            }
            const float cr = correctly_rounded(x);
            mine.add(x, y, cr);
            libc.add(x, tanhf(x), cr);
        }
        if ((base & 0x0fffffffu) == 0)
            std::fprintf(stderr, "%3d/16\n", (int)(base >> 28));
    }
    std::printf("vector paths checked: %d (0 = SSE2, 1 = AVX2); results differing from scalar: "
                "%llu tanh, %llu soft clip\n",
                paths, (unsigned long long)path_diff, (unsigned long long)clip_diff);
    std::printf("NaN inputs not giving x + x: %llu\n", (unsigned long long)nan_bad);
    std::printf("vex_tanhf: max error %.9f ulp (x = %a), %llu results not correctly rounded, "
                "max distance %lld float(s)\n",
                mine.max_ulp, (double)mine.worst_x, (unsigned long long)mine.not_cr,
                (long long)mine.max_dist);
    std::printf("C library tanhf: max error %.9f ulp (x = %a), %llu results not correctly rounded, "
                "max distance %lld float(s)\n",
                libc.max_ulp, (double)libc.worst_x, (unsigned long long)libc.not_cr,
                (long long)libc.max_dist);
    const bool ok = path_diff == 0 && clip_diff == 0 && nan_bad == 0 && mine.max_dist <= 1 &&
                    mine.max_ulp <= 1.0;
    std::printf("%s\n", ok ? "PASS: within 1 ulp everywhere" : "FAIL");
    return ok ? 0 : 1;
}
