// Metronome click locked to the tape position: beat 0, the accented first
// beat of a bar, lies at tape frame 0, so the clicks keep their place on the
// tape however the transport moves. Stateless: each frame's value follows
// from its tape position alone.
#include <cmath>

#include "../engine/eng.h"
#include "../fx/fxmath.h"

void click(Eng* g, int n) {
    const float* tp = g->tp;
    if (!(tp[TP_MET] >= 0.5f) || !g->click_on) return;

    // Whole beats per bar; fmod keeps the accent test exact for any count.
    double beats = std::trunc((double)tp[TP_BEATS]);
    if (!(beats >= 1.0)) beats = 4.0;
    float bpm = tp[TP_BPM];
    if (!(bpm >= 20.0f)) bpm = 120.0f;
    // An infinite tempo would give beats of zero frames.
    if (bpm > 1000.0f) bpm = 1000.0f;

    const double sr = (double)g->sr;
    const double beat = 60.0 * sr / (double)bpm;
    const double len = 0.03 * sr;
    const double tau = 0.006 * sr;
    const float vol = gain_in(tp[TP_CLICK], 0.0f) * g->tg;
    const double two_pi = 2.0 * 3.14159265358979323846;

    float* L = g->L;
    float* R = g->R;
    for (int k = 0; k < n; k++) {
        const double x = (double)g->click_p + (double)k;
        const double b = std::floor(x / beat);
        const double ph = x - b * beat;
        if (ph >= len) continue;
        double r = std::fmod(b, beats);
        if (r < 0.0) r += beats;
        const bool accent = r == 0.0;
        const double f = accent ? 1760.0 : 1100.0;
        const float amp = accent ? 0.9f : 0.6f;
        float a = (float)(std::sin(two_pi * f * ph / sr) * std::exp(-ph / tau));
        a = a * vol * amp;
        L[k] += a;
        R[k] += a;
    }
}
