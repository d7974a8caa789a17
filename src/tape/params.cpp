// Tape parameter block and the tape status report.
#include <cstring>

#include "../engine/eng.h"

extern "C" VEX_API void eng_tape_params(Eng* g, const float* p) {
    if (!g || !p) return;
    ELockHold h(&g->lock);
    std::memcpy(g->tp, p, sizeof(g->tp));
}

extern "C" VEX_API int eng_tape_nparams(void) { return TP_COUNT; }

namespace {

// 2 on in full duplex, 1 on otherwise, 0.5 / 0.25 selected but not on (full
// duplex not failed / failed), 0 not selected.
double mic_state(const Eng* g) {
    if (g->mic_on.load(std::memory_order_relaxed))
        return g->duplex.load(std::memory_order_relaxed) ? 2.0 : 1.0;
    if (g->mic_src.load(std::memory_order_relaxed))
        return g->duplex_fail.load(std::memory_order_relaxed) ? 0.25 : 0.5;
    return 0.0;
}

}  // namespace

extern "C" VEX_API int eng_tape_status(Eng* g, double* o, int max) {
    if (!g || !o || max < TAPE_STATUS_LEN) return 0;
    ELockHold h(&g->lock);
    o[0] = (double)g->P;
    o[1] = g->ts;
    o[2] = g->tpaused;
    o[3] = g->recm;
    o[4] = g->wts;
    o[5] = g->wpaused;
    o[6] = (double)g->maxt;
    o[7] = g->in_pk[0];
    o[8] = g->in_pk[1];
    o[9] = g->cap_open.load(std::memory_order_relaxed);
    o[10] = g->cap_period.load(std::memory_order_relaxed);
    o[11] = (double)(uint32_t)(g->rh.load(std::memory_order_acquire) -
                               g->rt_.load(std::memory_order_relaxed));
    o[12] = g->in_under;
    o[13] = g->in_drop;
    o[14] = g->ring_target;
    o[15] = mic_state(g);
#if defined(VEXDSP_BACKEND)
    o[16] = g->cap_reads.load(std::memory_order_relaxed);
    o[17] = g->cap_pk.load(std::memory_order_relaxed);
    o[18] = g->cap_ch.load(std::memory_order_relaxed);
#else
    o[16] = o[17] = o[18] = 0.0;
#endif
    o[19] = g->ratio > 0.0 ? (g->ratio - 1.0) * 1000000.0 : 0.0;
    o[20] = g->undo_st;
    o[21] = g->engaged;
    o[22] = g->tg;
    o[23] = (double)g->G;
    for (int i = 0; i < NTRACK; i++) {
        const TTrack& t = g->tt[i];
        double* r = o + 24 + 8 * i;
        r[0] = (double)t.hi;
        r[1] = t.rin >= 0 ? 1.0 : 0.0;
        r[2] = t.pk;
        r[3] = t.ver;
        r[4] = g->undo_st != 0 && t.take == g->undo_take ? 1.0 : 0.0;
        r[5] = (double)t.rin;
        r[6] = t.rout == ROUT_OPEN ? -1.0 : (double)t.rout;
        r[7] = t.take;
    }
    return TAPE_STATUS_LEN;
}
