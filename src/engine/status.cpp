// Engine status report: one consistent snapshot for a host's displays.
#include "eng.h"

extern "C" VEX_API int eng_status(Eng* g, float* o, int max) {
    // A buffer too small for the header gets nothing at all.
    if (!g || !o || max < ST_COUNT) return 0;
    ELockHold h(&g->core.lock);
    o[ST_VOICES] = (float)g->vo.nv;
    o[ST_PEAK_L] = g->core.peak[0];
    o[ST_PEAK_R] = g->core.peak[1];
    o[ST_LOAD] = g->core.load.load(std::memory_order_relaxed);
    o[ST_IDLE] = (float)g->core.idle;
    o[ST_UNDERRUNS] = (float)g->core.underruns.load(std::memory_order_relaxed);
#if defined(VEXDSP_BACKEND)
    backend_status(g, o);
#else
    o[ST_BUFFER] = o[ST_RT] = o[ST_OPEN] = 0.0f;
#endif
    o[ST_BLOCKS] = (float)g->core.blocks.load(std::memory_order_relaxed);
    o[ST_LFO] = g->vo.lfo_val;
    o[ST_LFO_DEPTH] = g->vo.lfo_scale;

    int count = ST_COUNT;
    for (int j = 0; j < g->vo.nv && count + ST_VOICE_SIZE <= max; j++) {
        const EVoice& v = g->vo.v[j];
        // A one-way voice never reports beyond its last sample.
        double x = v.pos;
        if (!v.loop) {
            double last = (double)v.e - v.s - 1;
            if (last < x) x = last;
        }
        x = v.reverse ? ((double)v.e - 1) - x : x + v.s;
        const int n = g->vo.slot[v.slot].n;
        o[count + ST_VOICE_SLOT] = (float)v.slot;
        o[count + ST_VOICE_POS] = n ? (float)(x / n) : 0.0f;
        count += ST_VOICE_SIZE;
    }
    return count;
}
