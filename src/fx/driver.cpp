// fx_process: cuts a block into chunks and runs the stage chain on each.
#include "fx.h"
#include "fxmath.h"
#include "simd.h"

namespace {

// Gain and soft clip; four samples at a time while all of them stay at or
// below the knee, where the clip leaves them as they are.
void master(float* x, int m, float gain) {
    int i = 0;
#if FX_SSE2
    const __m128 vg = _mm_set1_ps(gain), knee = _mm_set1_ps(0.8f), sign = _mm_set1_ps(-0.0f);
    for (; i + 4 <= m; i += 4) {
        __m128 v = _mm_mul_ps(_mm_loadu_ps(x + i), vg);
        if (_mm_movemask_ps(_mm_cmpgt_ps(_mm_andnot_ps(sign, v), knee))) {
            for (int k = i; k < i + 4; k++) x[k] = soft_clip(x[k] * gain);
        } else {
            _mm_storeu_ps(x + i, v);
        }
    }
#endif
    for (; i < m; i++) x[i] = soft_clip(x[i] * gain);
}

void fx_chunk(FX* f, float* L, float* R, int m, const float* p) {
    fx_drive(f, L, R, m, p);
    fx_filter(f, L, R, m, p);
    fx_delay(f, L, R, m, p);
    fx_reverb(f, L, R, m, p);
    const float gain = gain_in(p[P_MASTER], 1.0f);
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
