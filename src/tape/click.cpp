// Metronome click locked to the tape position: beat 0, the accented first
// beat of a bar, lies at tape frame 0, so the clicks keep their place on the
// tape however the transport moves. Stateless: each frame's value follows
// from its tape position alone.
#include <cmath>

#include "dsp/fxmath.h"
#include "engine/eng.h"
#include "machine.h"

namespace {
constexpr double kTwoPi = 2.0 * 3.14159265358979323846;

// The click of frequency f, ph frames after its beat, before the volume.
inline float wave(double f, double ph, double sr, double tau) {
    return (float)(std::sin(kTwoPi * f * ph / sr) * std::exp(-ph / tau));
}
}  // namespace

// Every frame of a click at a whole number of frames from its beat (the
// usual case: a whole number of frames per beat) takes its value from here,
// the same value wave() gives, without a sine and an exponential per frame.
bool click_prepare(Tape* tp, int sr) {
    const double len = 0.03 * (double)sr, tau = 0.006 * (double)sr;
    int n = 0;
    while ((double)n < len) ++n;
    tp->click_n = n;
    tp->click_wave = zalloc<float>(2 * (int64_t)n);
    if (!tp->click_wave) return false;
    for (int j = 0; j < n; ++j) {
        tp->click_wave[j] = wave(1760.0, (double)j, (double)sr, tau);
        tp->click_wave[n + j] = wave(1100.0, (double)j, (double)sr, tau);
    }
    return true;
}

void click(Eng* g, int n) {
    const float* tp = g->tape->tp;
    if (!(tp[TP_MET] >= 0.5f) || !g->tape->click_on) return;

    // Whole beats per bar; fmod keeps the accent test exact for any count.
    // Too few beats or too slow a tempo (or NaN) count as the default.
    double beats = std::trunc((double)tp[TP_BEATS]);
    if (!(beats >= (double)TP_BEATS_ROW.held_lo)) beats = (double)TP_BEATS_ROW.def;
    float bpm = tp[TP_BPM];
    if (!(bpm >= TP_BPM_ROW.held_lo)) bpm = TP_BPM_ROW.def;
    // An infinite tempo would give beats of zero frames.
    if (bpm > TP_BPM_ROW.held_hi) bpm = TP_BPM_ROW.held_hi;

    const double sr = (double)g->core.sr;
    const double beat = 60.0 * sr / (double)bpm;
    const double len = 0.03 * sr;
    const double tau = 0.006 * sr;
    const float vol = held(tp[TP_CLICK], TP_CLICK_ROW) * g->tape->tg;

    float* L = g->core.L;
    float* R = g->core.R;
    // Most blocks lie wholly in the silent part of one beat: x / beat, its
    // floor and x - b * beat all grow with x, so when the first and the last
    // frame share a beat and the first is already past the click, every
    // frame is, and the loop would add nothing.
    if (n > 0) {
        const double x0 = (double)g->tape->click_p, x1 = x0 + (double)(n - 1);
        const double b0 = std::floor(x0 / beat);
        if (b0 == std::floor(x1 / beat) && x0 - b0 * beat >= len) return;
    }
    // The beat and its accent change only where x / beat passes a whole
    // number; x / beat grows with x, so floor(x / beat) stays b while
    // x / beat < b + 1 (exact for any b a tape reaches).
    double b = 0.0, next = -1.0;
    double f = 0.0;
    float amp = 0.0f;
    const float* tab = nullptr;
    for (int k = 0; k < n; k++) {
        const double x = (double)g->tape->click_p + (double)k;
        const double q = x / beat;
        if (!(q < next)) {
            b = std::floor(q);
            next = b + 1.0;
            double r = std::fmod(b, beats);
            if (r < 0.0) r += beats;
            const bool accent = r == 0.0;
            f = accent ? 1760.0 : 1100.0;
            amp = accent ? 0.9f : 0.6f;
            tab = g->tape->click_wave + (accent ? 0 : g->tape->click_n);
        }
        const double ph = x - b * beat;
        if (ph >= len) continue;
        // ph is below len, so j below click_n; a ph a rounding below 0
        // gives j = 0, which differs from it.
        const int j = (int)ph;
        float a = (double)j == ph ? tab[j] : wave(f, ph, sr, tau);
        a = a * vol * amp;
        L[k] += a;
        R[k] += a;
    }
}
