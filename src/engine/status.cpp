// Engine status report: one consistent snapshot for a host's displays.
#include "eng.h"

extern "C" VEX_API int eng_status(Eng* g, float* o, int max) {
    // A buffer too small for the header gets nothing at all.
    if (!g || !o || max < ST_COUNT) return 0;
    ELockHold h(&g->lock);
    o[ST_VOICES] = (float)g->nv;
    o[ST_PEAK_L] = g->peak[0];
    o[ST_PEAK_R] = g->peak[1];
    o[ST_LOAD] = g->load.load(std::memory_order_relaxed);
    o[ST_IDLE] = (float)g->idle;
    o[ST_UNDERRUNS] = (float)g->underruns.load(std::memory_order_relaxed);
#if defined(VEXDSP_BACKEND)
    o[ST_BUFFER] = (float)g->buffer_frames.load(std::memory_order_relaxed);
    o[ST_RT] = (float)g->rt.load(std::memory_order_relaxed);
    o[ST_OPEN] = g->pcmh.load(std::memory_order_relaxed) ? 1.0f : 0.0f;
#else
    o[ST_BUFFER] = o[ST_RT] = o[ST_OPEN] = 0.0f;
#endif
    o[ST_BLOCKS] = (float)g->blocks.load(std::memory_order_relaxed);
    o[ST_LFO] = g->lfo_val;
    o[ST_LFO_DEPTH] = g->lfo_scale;

    int count = ST_COUNT;
    for (int j = 0; j < g->nv && count + ST_VOICE_SIZE <= max; j++) {
        const EVoice& v = g->v[j];
        // A one-way voice never reports beyond its last sample.
        double x = v.pos;
        if (!v.loop) {
            double last = (double)v.e - v.s - 1;
            if (last < x) x = last;
        }
        x = v.reverse ? ((double)v.e - 1) - x : x + v.s;
        const int n = g->slot[v.slot].n;
        o[count + ST_VOICE_SLOT] = (float)v.slot;
        o[count + ST_VOICE_POS] = n ? (float)(x / n) : 0.0f;
        count += ST_VOICE_SIZE;
    }
    return count;
}
