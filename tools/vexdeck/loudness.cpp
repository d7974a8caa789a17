// Peak and integrated loudness (EBU R128 through libebur128).
#include "deck.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

Meter meter_open(int channels, int rate) {
    Meter m;
    m.channels = channels;
    ebur128_state* st = ebur128_init((unsigned)channels, (unsigned long)rate, EBUR128_MODE_I);
    if (!st) fail("loudness meter: out of memory");
    if (channels == 1) ebur128_set_channel(st, 0, EBUR128_DUAL_MONO);
    m.st = st;
    return m;
}

void meter_add(Meter& m, const float* inter, int64_t frames) {
    for (int64_t i = 0; i < frames * m.channels; ++i) m.peak = std::max<double>(m.peak, std::fabs(inter[i]));
    const int64_t chunk = 65536;
    for (int64_t p = 0; p < frames; p += chunk)
        ebur128_add_frames_float((ebur128_state*)m.st, inter + p * m.channels,
                                 (size_t)std::min(chunk, frames - p));
}

Loudness meter_close(Meter& m) {
    Loudness l{-HUGE_VAL, -HUGE_VAL, m.peak};
    if (m.peak > 0) l.peak_db = 20 * std::log10(m.peak);
    ebur128_state* st = (ebur128_state*)m.st;
    double v;
    if (st && ebur128_loudness_global(st, &v) == EBUR128_SUCCESS && std::isfinite(v)) l.lufs = v;
    if (st) ebur128_destroy(&st);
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
