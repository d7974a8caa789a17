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
    if (!g || !o || max < TST_COUNT) return 0;
    ELockHold h(&g->lock);
    o[TST_HEAD] = (double)g->P;
    o[TST_STATE] = g->ts;
    o[TST_PAUSED] = g->tpaused;
    o[TST_RECORD] = g->recm;
    o[TST_WANT_STATE] = g->wts;
    o[TST_WANT_PAUSED] = g->wpaused;
    o[TST_CAPACITY] = (double)g->maxt;
    o[TST_IN_L] = g->in_pk[0];
    o[TST_IN_R] = g->in_pk[1];
    o[TST_CAP_OPEN] = g->cap_open.load(std::memory_order_relaxed);
    o[TST_CAP_PERIOD] = g->cap_period.load(std::memory_order_relaxed);
    o[TST_RING_FILL] = (double)(uint32_t)(g->rh.load(std::memory_order_acquire) -
                                          g->rt_.load(std::memory_order_relaxed));
    o[TST_IN_UNDERRUNS] = g->in_under;
    o[TST_IN_DROPPED] = g->in_drop;
    o[TST_RING_TARGET] = g->ring_target;
    o[TST_MIC] = mic_state(g);
#if defined(VEXDSP_BACKEND)
    o[TST_CAP_READS] = g->cap_reads.load(std::memory_order_relaxed);
    o[TST_CAP_PEAK] = g->cap_pk.load(std::memory_order_relaxed);
    o[TST_CAP_CHANNELS] = g->cap_ch.load(std::memory_order_relaxed);
#else
    o[TST_CAP_READS] = o[TST_CAP_PEAK] = o[TST_CAP_CHANNELS] = 0.0;
#endif
    o[TST_DRIFT] = g->ratio > 0.0 ? (g->ratio - 1.0) * 1000000.0 : 0.0;
    o[TST_UNDO] = g->undo_st;
    o[TST_TAKE] = g->engaged;
    o[TST_OUT_GAIN] = g->tg;
    o[TST_FRAMES] = (double)g->G;
    for (int i = 0; i < NTRACK; i++) {
        const TTrack& t = g->tt[i];
        double* r = o + TST_AT(i, 0);
        r[TRK_LENGTH] = (double)t.hi;
        r[TRK_WINDOW] = t.rin >= 0 ? 1.0 : 0.0;
        r[TRK_METER] = t.pk;
        r[TRK_VERSION] = t.ver;
        r[TRK_UNDOABLE] = g->undo_st != 0 && t.take == g->undo_take ? 1.0 : 0.0;
        r[TRK_WIN_START] = (double)t.rin;
        r[TRK_WIN_END] = t.rout == ROUT_OPEN ? -1.0 : (double)t.rout;
        r[TRK_TAKE] = t.take;
    }
    return TST_COUNT;
}
