// Small helpers shared by every effects stage and by the engine output stage.
#pragma once

#include <cmath>

#include "param_rows.h"
#include "vtanh.h"

inline float clampf(float v, float lo, float hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

// A parameter at its point of use: NaN counts as nan_v, everything else is
// held within lo ... hi. Values inside the range pass unchanged.
inline float param_in(float v, float lo, float hi, float nan_v) {
    if (!(v == v)) return nan_v;
    return v < lo ? lo : (v > hi ? hi : v);
}

// A parameter held within its row's range (linear gains within
// +-VEXDSP_GAIN_LIMIT, 60 dB: far beyond any musical use, and small enough
// that no product along the chain can overflow a float); NaN counts as the
// default.
inline float held(float v, const ParamRow& r) { return param_in(v, r.held_lo, r.held_hi, r.def); }

// True when x[0 .. m) holds no NaN or infinity. Eight independent lanes so
// that the check costs little next to the stage it guards.
inline bool all_finite(const float* x, int m) {
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int i = 0;
    for (; i + 8 <= m; i += 8)
        for (int j = 0; j < 8; j++) acc[j] += x[i + j] * 0.0f;
    for (; i < m; i++) acc[0] += x[i] * 0.0f;
    float s = 0.0f;
    for (int j = 0; j < 8; j++) s += acc[j];
    return s == 0.0f;
}

// Moves gain g toward target by one chunk's worth: a full 0 -> 1 change takes
// ms milliseconds whatever the chunk length. Never overshoots.
inline float ramp(float g, float target, int n, float sr, float ms) {
    float step = (float)n / (sr * ms / 1000.0f);
    if (target > g) {
        float r = g + step;
        return r < target ? r : target;
    }
    float r = g - step;
    return r > target ? r : target;
}

// 0 -> 0, 0.5 -> 0.5, 1 -> 1 with zero slope at both ends.
inline float scurve(float g) { return g * g * (3.0f - 2.0f * g); }

// Crossfades the dry L/R toward the processed wL/wR; the weight reaches g1
// on the last frame.
inline void blend(float* L, float* R, const float* wL, const float* wR, int n,
                  float g0, float g1) {
    for (int i = 0; i < n; i++) {
        float s = scurve(g0 + ((g1 - g0) * (float)(i + 1)) / (float)n);
        L[i] = L[i] + (wL[i] - L[i]) * s;
        R[i] = R[i] + (wR[i] - R[i]) * s;
    }
}

// Soft knee above 0.8 toward a ceiling of 1.0, slope 1 at the knee. The tanh
// is vex_tanhf (within 1 ulp), as in the drive stage; clip_gain in
// vtanh.h is the vector form and gives the same bits.
inline float soft_clip(float x) {
    float a = std::fabs(x);
    if (a > 0.8f) {
        float y = 0.8f + 0.2f * vex_tanhf((a - 0.8f) / 0.2f);
        return x < 0.0f ? -y : y;
    }
    return x;
}
