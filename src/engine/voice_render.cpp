// Sample playback kernel: one block of one sampled voice, linear
// interpolation, forward or reverse, one-way or looping, added to L/R.
#include <cmath>
#include <cstdint>

#include "vexdsp.h"

namespace {

// trunc(x) limited to 0 .. hi; NaN gives 0. Equals trunc(x) for every x in
// (-1, hi + 1), which covers all positions of a valid call.
int64_t index_in(double x, int64_t hi) {
    if (!(x > 0.0)) return 0;
    if (x >= (double)hi) return hi;
    return (int64_t)x;
}

}  // namespace

extern "C" VEX_API int voice_render(const float* d, int s, int e, double* pos,
                                    double inc, int loop, int reverse, float e0,
                                    float e1, float amp, float gl, float gr,
                                    float* L, float* R, int n) {
    const int64_t len = (int64_t)e - s;
    if (len < 2 || !d || !pos || !L || !R) return 1;
    if (n < 0) n = 0;
    const double dlen = (double)len;
    const double p0 = *pos;
    const float step = n > 0 ? (e1 - e0) / (float)n : 0.0f;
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
        int64_t a, b;
        if (reverse) {
            a = (int64_t)e - 1 - i0;
            b = (int64_t)e - 1 - i1;
        } else {
            a = s + i0;
            b = s + i1;
        }
        const float v = d[a] + (d[b] - d[a]) * fr;
        const float y = (e0 + step * (float)(k + 1)) * v * amp;
        L[k] += gl * y;
        R[k] += gr * y;
    }
    double p = p0 + (double)n * inc;
    if (loop) p = std::fmod(p, dlen);
    *pos = p;
    return 0;
}
