// The effects stages as their algorithms are written down, frame by frame
// (the reverb: all 24 filters per frame) and without vector code. The stage
// tests compare the real stages with them bit for bit; the benchmarks time
// the real chain against them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>

#include "fx/fx.h"
#include "dsp/fxmath.h"
#include "dsp/vtanh.h"

namespace fxm {

// The drive stage as the algorithm is written down, with the shared blend
// and a given tanh; with the stage's own vex_tanhf the stage must match it
// bit for bit.
inline void model_drive(FX* f, float* L, float* R, int m, const float* p,
                 float (*tanh_fn)(float) = vex_tanhf) {
    float g0 = f->g_drv;
    float g1 = ramp(g0, p[P_DRVON] > 0.5f ? 1.0f : 0.0f, m, f->sr, 10.0f);
    // Testing both ends of the ramp keeps the chunk that fades to zero running. With both at zero
    // the input passes untouched and the downsampler's counter stands still.
    if (g0 > 0.0f || g1 > 0.0f) {
        std::memcpy(f->wL, L, (size_t)m * sizeof(float));
        std::memcpy(f->wR, R, (size_t)m * sizeof(float));
        float* w[2] = {f->wL, f->wR};
        float d = p[P_DRIVE];
        if (d > 0.001f) {
            // The gain c makes up for the drive g: d = 0.5 gives g = 8.5 and c = 0.47. Near d = 0
            // both approach 1, so crossing the 0.001 limit makes no jump in level.
            float g = d * 30.0f * d + 1.0f, c = 0.6f / g + 0.4f;
            for (float* x : w)
                for (int i = 0; i < m; i++) x[i] = tanh_fn(g * x[i]) * c;
        }
        int b = (int)p[P_BITS];  // finite, in range here
        if (b >= 1 && b <= 15) {
            // Four bits give q = 8, steps of 1/8: 0.3 becomes 2.4, then 2, then 0.25. roundf takes
            // halves away from zero, so 0.0625 becomes 0.125.
            float q = std::ldexp(1.0f, b - 1);
            for (float* x : w)
                for (int i = 0; i < m; i++) x[i] = roundf(x[i] * q) / q;
        }
        int k = (int)p[P_DS];
        if (k > 1) {
            for (int i = 0; i < m; i++) {
                // A frame is taken at count 0 and repeated until the count wraps: k = 3 holds it
                // for three frames, across chunk ends too. The >= below also wraps a count left
                // above a k that has since shrunk.
                if (f->ds_count == 0) f->ds_hold[0] = f->wL[i], f->ds_hold[1] = f->wR[i];
                f->wL[i] = f->ds_hold[0];
                f->wR[i] = f->ds_hold[1];
                f->ds_count = f->ds_count + 1 >= k ? 0 : f->ds_count + 1;
            }
        }
        blend(L, R, f->wL, f->wR, m, g0, g1);
    }
    f->g_drv = g1;
}

// The filter stage as the algorithm is written down, one channel after the
// other and with the shared blend; the stage must match it bit for bit.
inline void model_filter(FX* f, float* L, float* R, int m, const float* p) {
    // Switch and type fold into one number with 0 for off, so switching off and changing type
    // share the same fade to zero.
    int want = p[P_FLTON] > 0.5f ? (int)p[P_FTYPE] : 0;  // finite here
    float g0 = f->g_flt;
    float g1 = ramp(g0, want != 0 && want == f->flt_cur ? 1.0f : 0.0f, m, f->sr, 20.0f);
    if (f->flt_cur != 0 && (g0 > 0.0f || g1 > 0.0f)) {
        // A cutoff outside the clamp range differs from the stored clamped one, so it is
        // recomputed each chunk, with the same result.
        if (!f->f_set || f->flt_cur != f->f_type || std::fabs(p[P_CUTOFF] - f->f_cut) > 0.05f ||
            std::fabs(p[P_RESO] - f->f_reso) > 0.0005f) {
            int type = f->flt_cur;
            float fc = clampf(p[P_CUTOFF], 20.0f, 0.45f * f->sr), reso = p[P_RESO];
            // Resonance 0 gives Q = 0.707 and 1 gives about 16; G then drops from 1 to 0.21, which
            // lowers the low-pass and high-pass as their peak grows.
            float Q = 0.707f * exp2f(4.5f * reso);
            float w0 = 2.0f * 3.14159265f * fc / f->sr;
            float c = cosf(w0), s = sinf(w0), al = s / (2.0f * Q), G = sqrtf(0.707f / Q);
            // These are the band-pass terms, kept for each type other than 1 and 2, -1 included.
            float b0 = al, b1 = 0.0f, b2 = -al;
            if (type == 1) b0 = b2 = (1.0f - c) * 0.5f * G, b1 = (1.0f - c) * G;
            if (type == 2) b0 = b2 = (1.0f + c) * 0.5f * G, b1 = -(1.0f + c) * G;
            float a0 = 1.0f + al;
            f->b0 = b0 / a0, f->b1 = b1 / a0, f->b2 = b2 / a0;
            f->a1 = -2.0f * c / a0, f->a2 = (1.0f - al) / a0;
            f->f_type = type, f->f_cut = fc, f->f_reso = reso, f->f_set = 1;
        }
        std::memcpy(f->wL, L, (size_t)m * sizeof(float));
        std::memcpy(f->wR, R, (size_t)m * sizeof(float));
        float* w[2] = {f->wL, f->wR};
        for (int ch = 0; ch < 2; ch++) {
            for (int i = 0; i < m; i++) {
                float x = w[ch][i];
                float y = f->b0 * x + f->z1[ch];
                // z1 needs the z2 of the previous frame, so it must be updated before z2 is
                // overwritten.
                f->z1[ch] = f->b1 * x - f->a1 * y + f->z2[ch];
                f->z2[ch] = f->b2 * x - f->a2 * y;
                w[ch][i] = y;
            }
        }
        blend(L, R, f->wL, f->wR, m, g0, g1);
    }
    f->g_flt = g1;
    // The swap waits for zero gain, where clearing the state cannot click. f_set must drop as
    // well, because the -1 put in f_type is also a type that can be engaged.
    if (!(g1 > 0.0f) && f->flt_cur != want) {
        f->flt_cur = want;
        f->z1[0] = f->z1[1] = f->z2[0] = f->z2[1] = 0.0f;
        f->f_type = -1, f->f_set = 0;
    }
}

// The delay stepped frame by frame as the algorithm is written down; the
// stage must match it bit for bit.
inline void model_delay(FX* f, float* L, float* R, int m, const float* p) {
    const float nf = (float)m;
    bool on = p[P_DLYON] > 0.5f;
    float gi0 = f->gin_d;
    float gi1 = ramp(gi0, on ? 1.0f : 0.0f, m, f->sr, 30.0f);
    if (on) f->d_run = 1, f->d_quiet = 0.0f, f->d_off = 0.0f;
    float m0 = f->dmix_c;
    float m1 = ramp(m0, p[P_DMIX], m, f->sr, 30.0f);
    f->dmix_c = m1;
    if (f->d_run) {
        float T = clampf(p[P_DTIME] * f->sr, 16.0f, 262140.0f);
        // A negative dcur means no time is set yet, so the first chunk starts at T instead of
        // gliding there.
        if (f->dcur < 0.0f) f->dcur = T;
        float c = (1.0f - p[P_DTONE]) * 0.85f;
        float fb = std::fmin(p[P_DFB], 0.95f);
        bool ping = p[P_DPING] > 0.5f;
        float pk = 0.0f, tg = 1.0f;
        if (!on) {
            // Time off is counted in whole chunks and tg holds for the chunk: 20.25 s gives 0.75.
            f->d_off += nf / f->sr;
            if (f->d_off > 20.0f) tg = std::fmax(0.0f, 1.0f - (f->d_off - 20.0f));
        }
        for (int i = 0; i < m; i++) {
            int w = f->dw;
            float u = (float)(i + 1) / nf;
            float gin = scurve(gi0 + (gi1 - gi0) * u);
            float mix = (m0 + (m1 - m0) * u) * tg;
            f->dcur = f->dcur + (T - f->dcur) * 0.0004f;
            float rp = (float)w - f->dcur;
            // Near the start of the line rp is negative, so floor is needed: w = 10 and dcur =
            // 16.5 give -6.5, r0 = -7 and fr = 0.5, where a cast would give -6 and a negative
            // fraction. The mask then wraps r0 to the line's end.
            int r0 = (int)std::floor(rp);
            float fr = rp - (float)r0;
            int ia = r0 & FX_DMASK, ib = (r0 + 1) & FX_DMASK;
            float rl = f->dbuf[0][ia] + (f->dbuf[0][ib] - f->dbuf[0][ia]) * fr;
            float rr = f->dbuf[1][ia] + (f->dbuf[1][ib] - f->dbuf[1][ia]) * fr;
            f->tone[0] = f->tone[0] * c + rl * (1.0f - c);
            f->tone[1] = f->tone[1] * c + rr * (1.0f - c);
            float el = f->tone[0], er = f->tone[1];
            float il = L[i] * gin, ir = R[i] * gin;
            // With ping the summed input enters the left line only and each line feeds the other,
            // so echoes alternate, left first.
            if (ping) {
                f->dbuf[0][w] = (il + ir) * 0.5f + fb * er;
                f->dbuf[1][w] = fb * el;
            } else {
                f->dbuf[0][w] = il + fb * el;
                f->dbuf[1][w] = ir + fb * er;
            }
            L[i] = L[i] + el * mix;
            R[i] = R[i] + er * mix;
            // The peak is taken before the mix, so a mix of zero does not pass for silence.
            pk = std::fmax(pk, std::fmax(std::fabs(el), std::fabs(er)));
            f->dw = (w + 1) & FX_DMASK;
        }
        if (!on && !(gi1 > 0.0f)) {
            if (tg <= 0.0f || pk < 0.000032f)
                f->d_quiet += nf / f->sr;
            else
                f->d_quiet = 0.0f;
            // An echo may still be travelling through the line, so silence must outlast the delay
            // time. The lines are zeroed on stopping, or the next start would replay old echoes.
            if (tg <= 0.0f || f->d_quiet > p[P_DTIME] + 0.3f) {
                f->d_run = 0;
                f->dcur = -1.0f;
                std::fill(f->dbuf[0], f->dbuf[0] + FX_DLEN, 0.0f);
                std::fill(f->dbuf[1], f->dbuf[1] + FX_DLEN, 0.0f);
                f->tone[0] = f->tone[1] = 0.0f;
            }
        }
    }
    f->gin_d = gi1;
}

// The reverb stepped frame by frame, all 24 filters per frame, as the
// algorithm is written down; the stage must match it bit for bit.
inline void model_reverb(FX* f, float* L, float* R, int m, const float* p) {
    const float nf = (float)m;
    bool on = p[P_REVON] > 0.5f;
    float gi0 = f->gin_v;
    float gi1 = ramp(gi0, on ? 1.0f : 0.0f, m, f->sr, 80.0f);
    if (on) f->v_run = 1, f->v_quiet = 0.0f, f->v_off = 0.0f;
    float m0 = f->vmix_c;
    float m1 = ramp(m0, p[P_VMIX], m, f->sr, 30.0f);
    f->vmix_c = m1;
    if (f->v_run) {
        // Size 0 to 1 maps to a feedback of 0.7 to 0.98, below 1 so that the tail decays.
        float fb = p[P_VSIZE] * 0.28f + 0.7f;
        float d = p[P_VDAMP] * 0.4f, d1 = 1.0f - d;
        float pk = 0.0f, tg = 1.0f;
        if (!on) {
            f->v_off += nf / f->sr;
            if (f->v_off > 20.0f) tg = std::fmax(0.0f, 1.0f - (f->v_off - 20.0f));
        }
        float* ch[2] = {L, R};
        for (int i = 0; i < m; i++) {
            float u = (float)(i + 1) / nf;
            float gin = scurve(gi0 + (gi1 - gi0) * u);
            float wet = (m0 + (m1 - m0) * u) * 3.0f * tg;
            // The input must be read before the channel loop, which writes the left output into
            // L[i]. Both sides get the same mono signal.
            float in = (L[i] + R[i]) * 0.015f * gin;
            for (int c = 0; c < 2; c++) {
                float out = 0.0f;
                for (Comb& cb : f->comb[c]) {
                    float y = cb.buf[cb.pos];
                    out = out + y;
                    // This one-pole low-pass sits inside the feedback loop, so highs fade faster
                    // with each pass; d = 0 turns it off.
                    cb.store = y * d1 + cb.store * d;
                    cb.buf[cb.pos] = in + cb.store * fb;
                    if (++cb.pos >= cb.len) cb.pos = 0;
                }
                for (Allpass& a : f->ap[c]) {
                    float b = a.buf[a.pos];
                    // The line must take the incoming value before the next statement replaces out
                    // with the filter's result.
                    a.buf[a.pos] = out + b * 0.5f;
                    out = b - out;
                    if (++a.pos >= a.len) a.pos = 0;
                }
                ch[c][i] = ch[c][i] + wet * out;
                if (std::fabs(out) > pk) pk = std::fabs(out);
            }
        }
        if (!on && !(gi1 > 0.0f)) {
            // The factor 3 matches the one in wet, so the test sees the level at full mix.
            if (tg <= 0.0f || pk * 3.0f < 0.000032f)
                f->v_quiet += nf / f->sr;
            else
                f->v_quiet = 0.0f;
            // In chunks of 1024 frames at 48000 Hz (0.0213 s) the 19th quiet one in a row passes
            // 0.4 s.
            if (tg <= 0.0f || f->v_quiet > 0.4f) {
                f->v_run = 0;
                for (int c = 0; c < 2; c++) {
                    for (Comb& cb : f->comb[c]) {
                        std::fill(cb.buf, cb.buf + cb.len, 0.0f);
                        cb.store = 0.0f;
                    }
                    for (Allpass& a : f->ap[c]) std::fill(a.buf, a.buf + a.len, 0.0f);
                }
            }
        }
    }
    f->gin_v = gi1;
}

}  // namespace fxm
