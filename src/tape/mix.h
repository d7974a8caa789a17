// Tape mix: the sound and meters the tape step adds to a block.
#pragma once

#include <cstdint>

struct Eng;

// Gain ramp of the transport and track gains: moves toward a target of 0 or
// 1 by `up` or `down`, bounded to 0 ... 1. A gain that has reached its
// target holds (it would otherwise wobble between 1 and 1 - down).
inline float gain_step(float g, float target, float up, float down) {
    if (target > g) {
        float r = g + up;
        return r < 1.0f ? r : 1.0f;
    }
    if (target < g) {
        float r = g - down;
        return r > 0.0f ? r : 0.0f;
    }
    return g;
}

// Left and right gains of the pan law for pan value x (clamped to -1 ... 1):
// sqrt(2) cos and sin of (x + 1) pi/4, so the centre gives exactly 1 and 1.
void pan_gains(float x, float* gl, float* gr);

// Step 2: ramps gin_s toward TP_INGAIN and scales inL/inR in place.
void mix_input_gain(Eng* g, int n);
// Step 3: peaks of the scaled input: ipk[0] left, ipk[1] right, ipk[2] the
// mono mix (L + R) * 0.5.
void mix_input_peaks(const Eng* g, int n, float ipk[3]);
// Step 8 for track i, without the recording write: meter source, playback
// gain ramp and playback into L/R while moving (tape gain ramp g0 -> g1),
// and the meter.
void mix_track(Eng* g, int i, int n, int moving, float g0, float g1, const float ipk[3]);
// The winding sound of one output frame averages the tape frames passed in
// that frame; beyond this many it averages this many evenly spread ones.
// Above 64 times the play speed the average is a dull rumble either way, and
// the bound keeps a block's reads at most 64 * 4 per frame at any speed.
const int64_t WIND_POINTS = 64;

// Step 10, the sound: the winding sound with gain ramp s0 -> s1. Returns 1
// when it was produced in this block.
int mix_wind(Eng* g, int n, float s0, float s1, int winding);
// Step 12: monitoring of the scaled input and the input meters.
void mix_monitor(Eng* g, int n, const float ipk[3]);

// Integer part of x clamped to lo ... hi; NaN gives lo. Exact truncation
// toward zero for every x inside the range.
int64_t trunc_clamp(double x, int64_t lo, int64_t hi);
