// fx_process: cuts a block into chunks and runs the stage chain on each.
#include "fx.h"
#include "biquad.h"
#include "dsp/fxmath.h"
#include "dsp/simd.h"
#include "dsp/vtanh.h"

namespace {

// Gain and soft clip, on the vector path in use.
void master(float* x, int m, float gain) { clip_gain(x, m, gain); }

void fx_chunk(FX* f, float* L, float* R, int m, const float* p) {
    fx_drive(f, L, R, m, p);
    // The filter's biquads run inside the delay's frame loop (biquad.h).
    Biquads q;
    const bool flt = fx_filter_begin(f, m, p, &q);
    fx_delay_with(f, L, R, m, p, flt ? &q : nullptr);
    fx_filter_end(f, p, flt ? &q : nullptr);
    fx_reverb(f, L, R, m, p);
    const float gain = held(p[P_MASTER], P_MASTER_ROW);
    master(L, m, gain);
    master(R, m, gain);
}

}  // namespace

extern "C" VEX_API void fx_process(FX* f, float* L, float* R, int n, const float* p) {
    if (!f || !L || !R || !p) return;
    DenormalGuard ftz;
    // o + m never exceeds n, so counts near INT_MAX cannot overflow.
    for (int o = 0; n - o > 0;) {
        int m = n - o < FX_CHUNK ? n - o : FX_CHUNK;
        fx_chunk(f, L + o, R + o, m, p);
        o += m;
    }
}
