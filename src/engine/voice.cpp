// Voice table: note, controller, bend and all-off events.
//
// Everything here runs inside the render cycle with g->core.lock held. The table
// is bookkeeping only: no stage of the render cycle plays these voices.
#include <climits>
#include <cmath>
#include <cstdint>

#include "dsp/param_rows.h"
#include "eng.h"

namespace {

// trunc(x) as an integer; values beyond the int range saturate and NaN
// gives 0, so absurd slot parameters stay well-defined.
int64_t trunc_sat(double x) {
    if (!(x == x)) return 0;
    if (x <= (double)INT_MIN) return INT_MIN;
    if (x >= (double)INT_MAX) return INT_MAX;
    return (int64_t)x;
}

int to_int(int64_t x) {
    return x < INT_MIN ? INT_MIN : x > INT_MAX ? INT_MAX : (int)x;
}

// A fraction of the slot's length as a sample index; the 0.001 lets
// fractions meant to land on an index land on it despite rounding.
int64_t frac_index(float f, int n) { return trunc_sat((double)f * n + 0.001); }

void v_release(Eng* g, EVoice& v, int fast) {
    if (!fast && v.stage > 2) return;
    float r;
    if (fast) {
        r = 0.004f;
    } else {
        float rel = g->vo.slot[v.slot].p[SP_RELEASE];
        r = rel > SP_RELEASE_ROW.held_lo ? rel : SP_RELEASE_ROW.held_lo;
    }
    v.stage = 3;
    v.rel_rate = (v.level > 0.0001f ? v.level : 0.0001f) / r;
}

void lcg_draw(Eng* g) {
    g->vo.rng = g->vo.rng * 1664525u + 1013904223u;
    g->vo.lfo_sh = (float)(g->vo.rng >> 8) * (1.0f / 8388608.0f) - 1.0f;
}

void v_start(Eng* g, int idx, int note, int vel, int keytrack) {
    if (g->vo.nv == NVOICE) {
        for (int i = 1; i < NVOICE; i++) g->vo.v[i - 1] = g->vo.v[i];
        g->vo.nv--;
    }
    EVoice& v = g->vo.v[g->vo.nv++];
    v = EVoice{};
    const float* p = g->vo.slot[idx].p;
    const int n = g->vo.slot[idx].n;

    // Region; 64-bit so that saturated extremes cannot overflow.
    int64_t s = frac_index(p[SP_START], n);
    int64_t e = frac_index(p[SP_END], n);
    if (e < s + 2) e = s + 2;
    if (e > n) e = n;
    if (s > e - 2) s = e - 2;
    if (s < 0) s = 0;

    v.slot = idx;
    v.note = note;
    v.keytrack = keytrack;
    v.s = to_int(s);
    v.e = to_int(e);
    v.reverse = p[SP_REVERSE] != 0.0f;
    v.oneshot = p[SP_TRIGGER] != 0.0f;
    v.loop = p[SP_LOOP] != 0.0f && !v.oneshot;

    int64_t ls = frac_index(p[SP_LSTART], n);
    int64_t le = frac_index(p[SP_LEND], n);
    if (ls < s) ls = s;
    if (ls > e - 2) ls = e - 2;
    if (le > e) le = e;
    if (le < ls + 2) le = ls + 2;

    // Loop points in play direction; avail is the material ahead of the
    // loop start in play direction (outside the region too) that a
    // crossfade may borrow.
    int64_t rls, rle, avail;
    if (v.reverse) {
        rls = e - le;
        rle = e - ls;
        avail = n - le;
    } else {
        rls = ls - s;
        rle = le - s;
        avail = ls;
    }
    v.ls = to_int(rls);
    v.le = to_int(rle);

    double span = (double)(rle - rls);
    double xf = (double)avail;
    double want = (double)p[SP_XFADE] * span;
    if (want < xf) xf = want;
    if (span < xf) xf = span;
    if (xf < 1.0) xf = 0.0;
    v.xf = xf;

    const float vs = p[SP_VELSENS];
    const float vf = (1.0f - vs) + vs * std::pow((float)vel / 127.0f, 1.5f);
    v.amp = p[SP_GAIN] * vf;
    const float angle = (p[SP_PAN] + 1.0f) * 3.1415927f * 0.25f;
    v.gl = std::cos(angle) * 1.4142135f;
    v.gr = std::sin(angle) * 1.4142135f;
    v.rel_rate = 1.0f;
}

void note_on(Eng* g, int note, int vel) {
    int idx, keytrack;
    if (g->vo.kit) {
        int64_t pad = (int64_t)note - g->vo.kit_base;
        if (pad < 0 || pad > 15) return;
        idx = (int)pad + 1;
        keytrack = 0;
    } else {
        idx = 0;
        keytrack = 1;
    }
    if (!g->vo.slot[idx].d || g->vo.slot[idx].n < 2) return;

    // Re-striking a pad cuts its previous sound.
    if (g->vo.kit)
        for (int i = 0; i < g->vo.nv; i++)
            if (g->vo.v[i].slot == idx) v_release(g, g->vo.v[i], 1);

    int live = 0;
    EVoice* oldest = nullptr;
    for (int i = 0; i < g->vo.nv; i++) {
        if (g->vo.v[i].stage < 3) {
            if (!oldest) oldest = &g->vo.v[i];
            live++;
        }
    }
    // One steal per note-on, even when a lowered limit leaves more over.
    if (live >= g->vo.max_voices && oldest) v_release(g, *oldest, 1);

    if (live == 0) {
        g->vo.lfo_phase = 0.0;
        g->vo.lfo_t = 0.0;
        lcg_draw(g);
    }
    v_start(g, idx, note, vel, keytrack);
}

void note_off(Eng* g, int note) {
    for (int i = 0; i < g->vo.nv; i++) {
        EVoice& v = g->vo.v[i];
        if (v.note != note || v.oneshot || v.stage > 2) continue;
        if (g->vo.sustain)
            v.sustained = 1;
        else
            v_release(g, v, 0);
    }
}

void controller(Eng* g, int num, int val) {
    switch (num) {
        case 1:
            g->vo.mw = (float)val / 127.0f;
            break;
        case 64:
            g->vo.sustain = val >= 64;
            if (!g->vo.sustain) {
                for (int i = 0; i < g->vo.nv; i++) {
                    EVoice& v = g->vo.v[i];
                    if (!v.sustained) continue;
                    v.sustained = 0;
                    v_release(g, v, 0);
                }
            }
            break;
        case 120:
            for (int i = 0; i < g->vo.nv; i++) v_release(g, g->vo.v[i], 1);
            break;
        case 123:
            for (int i = 0; i < g->vo.nv; i++) v_release(g, g->vo.v[i], 0);
            break;
        default:
            break;
    }
}

}  // namespace

void voice_event(Eng* g, const EEv& ev) {
    switch (ev.kind) {
        case EV_ON:
            note_on(g, ev.a, ev.b);
            break;
        case EV_OFF:
            note_off(g, ev.a);
            break;
        case EV_CC:
            controller(g, ev.a, ev.b);
            break;
        case EV_BEND:
            // 64-bit difference: any int the host sends stays defined.
            g->vo.bend = (float)((int64_t)ev.a - 8192) * (1.0f / 8192.0f) * g->vo.bend_range;
            break;
        case EV_ALLOFF:
            for (int i = 0; i < g->vo.nv; i++) v_release(g, g->vo.v[i], 1);
            g->vo.sustain = 0;
            break;
        default:
            break;
    }
}
