// Engine status report: one consistent snapshot for a host's displays.
#include "eng.h"

enum { STATUS_HEADER = 12 };

extern "C" VEX_API int eng_status(Eng* g, float* o, int max) {
    // A buffer too small for the header gets nothing at all.
    if (!g || !o || max < STATUS_HEADER) return 0;
    ELockHold h(&g->lock);
    o[0] = (float)g->nv;
    o[1] = g->peak[0];
    o[2] = g->peak[1];
    o[3] = g->load.load(std::memory_order_relaxed);
    o[4] = (float)g->idle;
    o[5] = (float)g->underruns.load(std::memory_order_relaxed);
#if defined(VEXDSP_BACKEND)
    o[6] = (float)g->buffer_frames.load(std::memory_order_relaxed);
    o[7] = (float)g->rt.load(std::memory_order_relaxed);
    o[8] = g->pcmh.load(std::memory_order_relaxed) ? 1.0f : 0.0f;
#else
    o[6] = o[7] = o[8] = 0.0f;
#endif
    o[9] = (float)g->blocks.load(std::memory_order_relaxed);
    o[10] = g->lfo_val;
    o[11] = g->lfo_scale;

    int count = STATUS_HEADER;
    for (int j = 0; j < g->nv && count + 2 <= max; j++) {
        const EVoice& v = g->v[j];
        // A one-way voice never reports beyond its last sample.
        double x = v.pos;
        if (!v.loop) {
            double last = (double)v.e - v.s - 1;
            if (last < x) x = last;
        }
        x = v.reverse ? ((double)v.e - 1) - x : x + v.s;
        const int n = g->slot[v.slot].n;
        o[count] = (float)v.slot;
        o[count + 1] = n ? (float)(x / n) : 0.0f;
        count += 2;
    }
    return count;
}
