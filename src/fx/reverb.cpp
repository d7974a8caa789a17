// Reverb: per channel eight damped combs in parallel and four allpasses in
// series, fed with the mono sum. A faded send like the delay; a
// switched-off reverb rings out until it is quiet or 21 s have passed.
#include <cmath>
#include <cstring>

#include "fx.h"
#include "fxmath.h"

namespace {

void stop(FX* f) {
    f->v_run = 0;
    for (int c = 0; c < 2; c++) {
        for (Comb& cb : f->comb[c]) {
            std::memset(cb.buf, 0, (size_t)cb.len * sizeof(float));
            cb.store = 0.0f;
        }
        for (Allpass& a : f->ap[c]) std::memset(a.buf, 0, (size_t)a.len * sizeof(float));
    }
}

}  // namespace

void fx_reverb(FX* f, float* L, float* R, int m, const float* p) {
    const float nf = (float)m;
    bool on = p[P_REVON] > 0.5f;
    float gi0 = f->gin_v;
    float gi1 = ramp(gi0, on ? 1.0f : 0.0f, m, f->sr, 80.0f);
    if (on) {
        f->v_run = 1;
        f->v_quiet = 0.0f;
        f->v_off = 0.0f;
    }
    float m0 = f->vmix_c;
    float m1 = ramp(m0, p[P_VMIX], m, f->sr, 30.0f);
    f->vmix_c = m1;
    if (f->v_run) {
        float fb = p[P_VSIZE] * 0.28f + 0.7f;
        float d = p[P_VDAMP] * 0.4f;
        float d1 = 1.0f - d;
        float pk = 0.0f, tg = 1.0f;
        if (!on) {
            f->v_off += nf / f->sr;
            if (f->v_off > 20.0f) {
                float t = 1.0f - (f->v_off - 20.0f);
                tg = t > 0.0f ? t : 0.0f;
            }
        }
        float* ch[2] = {L, R};
        for (int i = 0; i < m; i++) {
            float u = (float)(i + 1) / nf;
            float gin = scurve(gi0 + (gi1 - gi0) * u);
            float wet = (m0 + (m1 - m0) * u) * 3.0f * tg;
            float in = (L[i] + R[i]) * 0.015f * gin;
            for (int c = 0; c < 2; c++) {
                float out = 0.0f;
                for (Comb& cb : f->comb[c]) {
                    float y = cb.buf[cb.pos];
                    out = out + y;
                    cb.store = y * d1 + cb.store * d;
                    cb.buf[cb.pos] = in + cb.store * fb;
                    if (++cb.pos >= cb.len) cb.pos = 0;
                }
                for (Allpass& a : f->ap[c]) {
                    float b = a.buf[a.pos];
                    a.buf[a.pos] = out + b * 0.5f;
                    out = b - out;
                    if (++a.pos >= a.len) a.pos = 0;
                }
                ch[c][i] = ch[c][i] + wet * out;
                float ao = std::fabs(out);
                if (ao > pk) pk = ao;
            }
        }
        if (!on && !(gi1 > 0.0f)) {
            if (tg <= 0.0f || pk * 3.0f < 0.000032f)
                f->v_quiet += nf / f->sr;
            else
                f->v_quiet = 0.0f;
            if (tg <= 0.0f || f->v_quiet > 0.4f) stop(f);
        }
    }
    f->gin_v = gi1;
}
