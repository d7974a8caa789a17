// Drive stage: tanh saturation, bit reduction and sample-and-hold
// downsampling on a copy of the chunk, crossfaded against the dry signal.
#include <cmath>
#include <cstring>

#include "fx.h"
#include "fxmath.h"

namespace {

void saturate(float* x, int m, float g, float c) {
    for (int i = 0; i < m; i++) x[i] = tanhf(g * x[i]) * c;
}

void crush(float* x, int m, float q) {
    for (int i = 0; i < m; i++) x[i] = roundf(x[i] * q) / q;
}

void drive_block(FX* f, int m, const float* p) {
    float d = p[P_DRIVE];
    if (d > 0.001f) {
        float g = d * 30.0f * d + 1.0f;
        float c = 0.6f / g + 0.4f;
        saturate(f->wL, m, g, c);
        saturate(f->wR, m, g, c);
    }
    int b = trunc_int(p[P_BITS]);
    if (b >= 1 && b <= 15) {
        float q = (float)(1 << (b - 1));
        crush(f->wL, m, q);
        crush(f->wR, m, q);
    }
    int k = trunc_int(p[P_DS]);
    if (k > 1) {
        // cnt < k <= INT_MAX, so cnt + 1 cannot overflow.
        int cnt = f->ds_count;
        float hl = f->ds_hold[0], hr = f->ds_hold[1];
        for (int i = 0; i < m; i++) {
            if (cnt == 0) {
                hl = f->wL[i];
                hr = f->wR[i];
            }
            f->wL[i] = hl;
            f->wR[i] = hr;
            cnt = cnt + 1 >= k ? 0 : cnt + 1;
        }
        f->ds_count = cnt;
        f->ds_hold[0] = hl;
        f->ds_hold[1] = hr;
    }
}

}  // namespace

void fx_drive(FX* f, float* L, float* R, int m, const float* p) {
    float target = p[P_DRVON] > 0.5f ? 1.0f : 0.0f;
    float g0 = f->g_drv;
    float g1 = ramp(g0, target, m, f->sr, 10.0f);
    if (g0 > 0.0f || g1 > 0.0f) {
        std::memcpy(f->wL, L, (size_t)m * sizeof(float));
        std::memcpy(f->wR, R, (size_t)m * sizeof(float));
        drive_block(f, m, p);
        blend(L, R, f->wL, f->wR, m, g0, g1);
    }
    f->g_drv = g1;
}
