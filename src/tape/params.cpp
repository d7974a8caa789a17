// Tape parameter block and the tape status report.
#include <cstring>

#include "dsp/fxmath.h"
#include "engine/eng.h"
#include "input/ring.h"
#include "input/tapmic.h"
#include "machine.h"

// Copies the host's parameter block into the tape and reports the tape's state back as an array of
// doubles, both under the engine lock. Parameters are stored as given; readers such as out_volume
// bound a value with held when they use it, so tp itself may contain out-of-range values. No
// length is passed, so p must supply sizeof(tp) bytes.
extern "C" VEX_API void eng_tape_params(Eng* g, const float* p) {
    if (!g || !p) return;
    ELockHold h(&g->core.lock);
    std::memcpy(g->tape->tp, p, sizeof(g->tape->tp));
}

extern "C" VEX_API int eng_tape_nparams(void) { return TP_COUNT; }

float out_volume(const Eng* g) { return held(g->tape->tp[TP_OUTVOL], TP_OUTVOL_ROW); }

namespace {

// 2 on in full duplex, 1 on otherwise, 0.5 / 0.25 selected but not on (full
// duplex not failed / failed), 0 not selected.
double mic_state(const Eng* g) {
    // mic_on is tested first, so it outranks mic_src. The flags are separate relaxed loads and may
    // come from slightly different moments.
    if (g->tap->mic_on.load(std::memory_order_relaxed))
        return g->tap->duplex.load(std::memory_order_relaxed) ? 2.0 : 1.0;
    if (g->tap->mic_src.load(std::memory_order_relaxed))
        return g->tap->duplex_fail.load(std::memory_order_relaxed) ? 0.25 : 0.5;
    return 0.0;
}

}  // namespace

extern "C" VEX_API int eng_tape_status(Eng* g, double* o, int max) {
    // A max below TST_COUNT returns 0 with nothing written, so callers never get a partial report.
    if (!g || !o || max < TST_COUNT) return 0;
    ELockHold h(&g->core.lock);
    o[TST_HEAD] = (double)g->tape->P;
    o[TST_STATE] = g->tape->ts;
    o[TST_PAUSED] = g->tape->tpaused;
    o[TST_RECORD] = g->tape->recm;
    o[TST_WANT_STATE] = g->tape->wts;
    o[TST_WANT_PAUSED] = g->tape->wpaused;
    o[TST_CAPACITY] = (double)g->tape->maxt;
    o[TST_IN_L] = g->tape->in_pk[0];
    o[TST_IN_R] = g->tape->in_pk[1];
    o[TST_CAP_OPEN] = g->tap->cap_open.load(std::memory_order_relaxed);
    o[TST_CAP_PERIOD] = g->tap->cap_period.load(std::memory_order_relaxed);
    // The difference is taken modulo 2^32, so it survives counter wraparound: head 3 and tail
    // 4294967294 give 5.
    o[TST_RING_FILL] = (double)(uint32_t)(g->in->spsc.head.load(std::memory_order_acquire) -
                                          g->in->spsc.tail.load(std::memory_order_relaxed));
    o[TST_IN_UNDERRUNS] = g->in->in_under;
    o[TST_IN_DROPPED] = g->in->in_drop;
    o[TST_RING_TARGET] = g->in->ring_target;
    o[TST_MIC] = mic_state(g);
    o[TST_CAP_READS] = g->tap->cap_reads.load(std::memory_order_relaxed);
    o[TST_CAP_PEAK] = g->tap->cap_pk.load(std::memory_order_relaxed);
    o[TST_CAP_CHANNELS] = g->tap->cap_ch.load(std::memory_order_relaxed);
    // Parts per million: a ratio of 1.0001 gives about 100; a ratio not above zero reports 0.
    o[TST_DRIFT] = g->in->ratio > 0.0 ? (g->in->ratio - 1.0) * 1000000.0 : 0.0;
    o[TST_UNDO] = g->tape->undo_st;
    o[TST_TAKE] = g->tape->engaged;
    o[TST_OUT_GAIN] = g->tape->tg;
    o[TST_FRAMES] = (double)g->core.G;
    for (int i = 0; i < NTRACK; i++) {
        const TTrack& t = g->tape->tt[i];
        double* r = o + TST_AT(i, 0);
        r[TRK_LENGTH] = (double)t.hi;
        r[TRK_WINDOW] = t.rin >= 0 ? 1.0 : 0.0;
        r[TRK_METER] = t.pk;
        r[TRK_VERSION] = t.ver;
        // Only tracks whose take matches undo_take count, and only while undo_st is nonzero.
        r[TRK_UNDOABLE] = g->tape->undo_st != 0 && t.take == g->tape->undo_take ? 1.0 : 0.0;
        r[TRK_WIN_START] = (double)t.rin;
        // An open end is reported as -1 instead of the ROUT_OPEN marker.
        r[TRK_WIN_END] = t.rout == ROUT_OPEN ? -1.0 : (double)t.rout;
        r[TRK_TAKE] = t.take;
    }
    return TST_COUNT;
}
