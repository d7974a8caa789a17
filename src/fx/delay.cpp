// Stereo delay: a faded send with a gliding, interpolated delay time, a tone
// filter inside the feedback loop and optional ping-pong routing. A
// switched-off delay rings out until it is silent or 21 s have passed.
#include <cmath>
#include <cstring>

#include "fx.h"
#include "fxmath.h"

namespace {

const float MIN_TIME = 16.0f, MAX_TIME = 262140.0f;

// Delay time in samples. A NaN time maps to the shortest time, like any
// time at or below zero: a NaN read position would need an undefined
// conversion and would poison the lines for good.
float target_time(float seconds, float sr) {
    float t = seconds * sr;
    return t > MIN_TIME ? (t < MAX_TIME ? t : MAX_TIME) : MIN_TIME;
}

void stop(FX* f) {
    f->d_run = 0;
    f->dcur = -1.0f;
    std::memset(f->dbuf[0], 0, FX_DLEN * sizeof(float));
    std::memset(f->dbuf[1], 0, FX_DLEN * sizeof(float));
    f->tone[0] = f->tone[1] = 0.0f;
}

}  // namespace

void fx_delay(FX* f, float* L, float* R, int m, const float* p) {
    const float nf = (float)m;
    bool on = p[P_DLYON] > 0.5f;
    float gi0 = f->gin_d;
    float gi1 = ramp(gi0, on ? 1.0f : 0.0f, m, f->sr, 30.0f);
    if (on) {
        f->d_run = 1;
        f->d_quiet = 0.0f;
        f->d_off = 0.0f;
    }
    float m0 = f->dmix_c;
    float m1 = ramp(m0, p[P_DMIX], m, f->sr, 30.0f);
    f->dmix_c = m1;
    if (f->d_run) {
        float T = target_time(p[P_DTIME], f->sr);
        // Unset after creation, a clear or a stop; anything non-finite is
        // treated the same way.
        if (!(f->dcur >= 0.0f && f->dcur <= MAX_TIME)) f->dcur = T;
        float c = (1.0f - p[P_DTONE]) * 0.85f;
        float fb = p[P_DFB] < 0.95f ? p[P_DFB] : 0.95f;
        bool ping = p[P_DPING] > 0.5f;
        float pk = 0.0f, tg = 1.0f;
        if (!on) {
            f->d_off += nf / f->sr;
            if (f->d_off > 20.0f) {
                float t = 1.0f - (f->d_off - 20.0f);
                tg = t > 0.0f ? t : 0.0f;
            }
        }
        float* d0 = f->dbuf[0];
        float* d1 = f->dbuf[1];
        int w = f->dw;
        float dcur = f->dcur;
        float t0 = f->tone[0], t1 = f->tone[1];
        for (int i = 0; i < m; i++) {
            float u = (float)(i + 1) / nf;
            float gin = scurve(gi0 + (gi1 - gi0) * u);
            float mix = (m0 + (m1 - m0) * u) * tg;
            dcur = dcur + (T - dcur) * 0.0004f;
            // dcur stays within 16 ... 262140, so rp fits an int.
            float rp = (float)w - dcur;
            float fl = std::floor(rp);
            int r0 = (int)fl;
            float fr = rp - fl;
            unsigned ia = (unsigned)r0 & FX_DMASK;
            unsigned ib = (unsigned)(r0 + 1) & FX_DMASK;
            float rl = d0[ia] + (d0[ib] - d0[ia]) * fr;
            float rr = d1[ia] + (d1[ib] - d1[ia]) * fr;
            t0 = t0 * c + rl * (1.0f - c);
            t1 = t1 * c + rr * (1.0f - c);
            float el = t0, er = t1;
            float il = L[i] * gin, ir = R[i] * gin;
            if (ping) {
                d0[w] = (il + ir) * 0.5f + fb * er;
                d1[w] = fb * el;
            } else {
                d0[w] = il + fb * el;
                d1[w] = ir + fb * er;
            }
            L[i] = L[i] + el * mix;
            R[i] = R[i] + er * mix;
            float ae = std::fabs(el), ar = std::fabs(er);
            if (ae > pk) pk = ae;
            if (ar > pk) pk = ar;
            w = (w + 1) & FX_DMASK;
        }
        f->dw = w;
        f->dcur = dcur;
        f->tone[0] = t0;
        f->tone[1] = t1;
        if (!on && !(gi1 > 0.0f)) {
            if (tg <= 0.0f || pk < 0.000032f)
                f->d_quiet += nf / f->sr;
            else
                f->d_quiet = 0.0f;
            if (tg <= 0.0f || f->d_quiet > p[P_DTIME] + 0.3f) stop(f);
        }
    }
    f->gin_d = gi1;
}
