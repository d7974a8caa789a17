// Effects processor record and the routines its stages share.
#pragma once

#include <climits>

#include "dsp/denormal.h"
#include "vexdsp.h"

struct Comb {
    float* buf;
    int len;
    int pos;
    float store;  // damping low-pass state inside the feedback loop
};

struct Allpass {
    float* buf;
    int len;
    int pos;
};

enum { FX_CHUNK = 1024, FX_DLEN = 262144, FX_DMASK = FX_DLEN - 1 };
// Room in floats before and after every reverb line (comb and allpass) for
// the AVX-512 network's wide loads and stores at the line's ends
// (reverb.cpp); the line itself is buf[0 ... len-1].
enum { FX_LINE_FRONT = 16, FX_LINE_BACK = 32 };

struct FX {
    float sr;
    // drive stage: downsampler
    int ds_count;
    float ds_hold[2];
    // filter stage
    int f_type;  // type the coefficients were computed for; -1 after a change
    // 1 once coefficients are computed for the engaged type, 0 forces a
    // recomputation. Kept apart from f_type because -1 is also a valid
    // (band-pass) type.
    int f_set;
    float f_cut, f_reso;
    float b0, b1, b2, a1, a2;
    float z1[2], z2[2];
    // delay
    float* dbuf[2];
    int dw;
    float dcur;  // smoothed delay time in samples; negative = unset
    float tone[2];
    // reverb
    Comb comb[2][8];
    Allpass ap[2][4];
    // stage gains and send state
    float g_drv, g_flt;
    int flt_cur;
    float gin_d, gin_v;
    int d_run, v_run;
    float d_quiet, v_quiet;
    float d_off, v_off;
    float dmix_c, vmix_c;
    // 1 while the floats after every reverb line repeat its first sixteen
    // (kept by the AVX-512 network, see reverb.cpp)
    int v_mirror;
    // scratch copies of the current chunk for the crossfaded stages; the
    // send stages use them for their network outputs
    float wL[FX_CHUNK], wR[FX_CHUNK];
    // per-frame weights of the current chunk: crossfade weights of the
    // inserts, input gains (reverb: mono input) and wet levels of the sends
    float sin_g[FX_CHUNK], sout_g[FX_CHUNK];
};

// Truncates toward zero like a cast for every value an int can hold, and
// saturates beyond that; NaN gives 0. Parameters arrive as floats from the
// host, and a plain cast of NaN or a huge value is undefined.
inline int trunc_int(float v) {
    if (!(v == v)) return 0;
    if (v >= 2147483648.0f) return INT_MAX;
    if (v < -2147483648.0f) return INT_MIN;
    return (int)v;
}

// Stage bodies, one per file, run by fx_chunk in this order on one chunk of
// m <= FX_CHUNK frames.
void fx_drive(FX* f, float* L, float* R, int m, const float* p);
void fx_filter(FX* f, float* L, float* R, int m, const float* p);
void fx_delay(FX* f, float* L, float* R, int m, const float* p);
// fx_chunk runs the filter stage in two halves around its biquads, which
// the delay runs within its own frame loop (biquad.h): fx_filter_begin
// returns true and sets up q when the biquads run on this chunk;
// fx_delay_with runs them (pre, or null for none) on every frame before the
// delay sees it; fx_filter_end takes q back (null when they did not run) and
// finishes the chunk. fx_filter and fx_delay are the stages on their own.
struct Biquads;
bool fx_filter_begin(FX* f, int m, const float* p, Biquads* q);
void fx_filter_end(FX* f, const float* p, const Biquads* q);
void fx_delay_with(FX* f, float* L, float* R, int m, const float* p, Biquads* pre);
void fx_reverb(FX* f, float* L, float* R, int m, const float* p);
