// Peak and integrated loudness (EBU R128 through libebur128).
#include "deck.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

Loudness loudness(const float* inter, int64_t frames, int channels, int rate) {
    Loudness l{-HUGE_VAL, -HUGE_VAL, 0};
    for (int64_t i = 0; i < frames * channels; ++i) {
        double a = std::fabs(inter[i]);
        if (a > l.peak) l.peak = a;
    }
    if (l.peak > 0) l.peak_db = 20 * std::log10(l.peak);
    if (frames <= 0) return l;
    ebur128_state* st = ebur128_init((unsigned)channels, (unsigned long)rate, EBUR128_MODE_I);
    if (!st) fail("loudness meter: out of memory");
    if (channels == 1) ebur128_set_channel(st, 0, EBUR128_DUAL_MONO);
    const int64_t chunk = 65536;
    for (int64_t p = 0; p < frames; p += chunk) {
        int64_t n = std::min(chunk, frames - p);
        ebur128_add_frames_float(st, inter + p * channels, (size_t)n);
    }
    double v;
    if (ebur128_loudness_global(st, &v) == EBUR128_SUCCESS && std::isfinite(v)) l.lufs = v;
    ebur128_destroy(&st);
    return l;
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
