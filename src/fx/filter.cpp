// Filter stage: a resonant low-pass, high-pass or band-pass biquad on a copy
// of the chunk, crossfaded against the dry signal. A type change fades the
// old type out completely before the new one fades in from cleared state.
#include <cmath>

#include "fx.h"
#include "biquad.h"
#include "dsp/fxmath.h"
#include "dsp/simd.h"

namespace {

void set_filter(FX* f, int type, float fc, float reso) {
    fc = clampf(fc, P_CUTOFF_ROW.held_lo, 0.45f * f->sr);
    float Q = 0.707f * exp2f(4.5f * reso);
    float w0 = 6.28318531f * fc / f->sr;
    float c = cosf(w0), s = sinf(w0);
    float alpha = s / (2.0f * Q);
    float G = sqrtf(0.707f / Q);
    float b0, b1, b2;
    if (type == 1) {
        b0 = b2 = (1.0f - c) * 0.5f * G;
        b1 = (1.0f - c) * G;
    } else if (type == 2) {
        b0 = b2 = (1.0f + c) * 0.5f * G;
        b1 = -(1.0f + c) * G;
    } else {
        b0 = alpha;
        b1 = 0.0f;
        b2 = -alpha;
    }
    float a0 = 1.0f + alpha;
    f->b0 = b0 / a0;
    f->b1 = b1 / a0;
    f->b2 = b2 / a0;
    f->a1 = -2.0f * c / a0;
    f->a2 = (1.0f - alpha) / a0;
    f->f_type = type;
    f->f_cut = fc;
    f->f_reso = reso;
    f->f_set = 1;
}

}  // namespace

bool fx_filter_begin(FX* f, int m, const float* p, Biquads* q) {
    // A NaN cutoff counts as the default; resonance is held where the
    // biquad stays stable (Q 0.031 ... 362). The cutoff itself is clamped
    // to 20 Hz ... 0.45 sr in set_filter.
    const float cut = param_in(p[P_CUTOFF], -HUGE_VALF, HUGE_VALF, P_CUTOFF_ROW.def);
    const float reso = held(p[P_RESO], P_RESO_ROW);
    int want = p[P_FLTON] > 0.5f ? trunc_int(p[P_FTYPE]) : 0;
    float target = (want != 0 && want == f->flt_cur) ? 1.0f : 0.0f;
    float g0 = f->g_flt;
    float g1 = ramp(g0, target, m, f->sr, 20.0f);
    // Nothing between here and fx_filter_end reads the gain.
    f->g_flt = g1;
    if (f->flt_cur == 0 || !(g0 > 0.0f || g1 > 0.0f)) return false;
    // Written as "not within" so that a NaN cutoff or resonance left in
    // f_cut/f_reso forces a recomputation once the value is good.
    if (!f->f_set || f->flt_cur != f->f_type || !(std::fabs(cut - f->f_cut) <= 0.05f) ||
        !(std::fabs(reso - f->f_reso) <= 0.0005f)) {
        set_filter(f, f->flt_cur, cut, reso);
    }
    // State poisoned by non-finite input would ring on forever.
    for (int c = 0; c < 2; c++) {
        if (!std::isfinite(f->z1[c]) || !std::isfinite(f->z2[c])) f->z1[c] = f->z2[c] = 0.0f;
    }
    // The weights go to wL, which no stage touches between the two halves.
    blend_weights(f->wL, m, g0, g1);
    *q = {f->b0, f->b1, f->b2, f->a1, f->a2, f->z1[0], f->z2[0], f->z1[1], f->z2[1], f->wL};
    return true;
}

void fx_filter_end(FX* f, const float* p, const Biquads* q) {
    if (q) {
        f->z1[0] = q->z1l, f->z2[0] = q->z2l;
        f->z1[1] = q->z1r, f->z2[1] = q->z2r;
    }
    int want = p[P_FLTON] > 0.5f ? trunc_int(p[P_FTYPE]) : 0;
    if (!(f->g_flt > 0.0f) && f->flt_cur != want) {
        f->flt_cur = want;
        f->z1[0] = f->z1[1] = f->z2[0] = f->z2[1] = 0.0f;
        f->f_type = -1;
        f->f_set = 0;
    }
}

void fx_filter(FX* f, float* L, float* R, int m, const float* p) {
    Biquads q;
    const bool run = fx_filter_begin(f, m, p, &q);
    if (run) biquad_run(q, L, R, m);
    fx_filter_end(f, p, run ? &q : nullptr);
}
