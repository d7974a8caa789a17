// Prefaulting: the tape (ten minutes on four tracks, their undo copies) and
// the delay lines are mapped lazily, and a render that writes or reads a
// page for the first time waits for the kernel to supply it. This makes the
// pages present beforehand, outside the render: the writer thread after
// each block, a host that renders itself through eng_prefault.
//
// Only a window around where the tape is going is prepared, so an engine
// keeps costing nothing for tape it never reaches:
// - playback reads of every track ahead of the head, below the top of its
//   material (beyond it playback reads nothing);
// - the recording writes of armed tracks and their undo copies, from the
//   record offset behind the head on;
// - the winding sound's reads ahead in the winding direction, scaled by the
//   winding speed;
// - the next slices of a clear still being carried out;
// - the envelope cells of tracks in use and the delay lines while the delay
//   runs.
// A pending locate counts as the head's new place.
#include <climits>
#include <cstdint>

#include "engine/eng.h"
#include "engine/pages.h"
#include "machine.h"
#include "tape.h"

namespace {

// Seconds of tape prepared ahead of the head at play speed.
const int PF_SECONDS = 2;
// Blocks of a clear prepared ahead of its progress.
const int64_t PF_CLEAR_BLOCKS = 16;
// Pages one array is extended by before the next array's turn, so that the
// pages nearest to use come first when the budget is short.
const int64_t PF_STEP = 8;

enum { SPAN_D, SPAN_U, SPAN_WIND, SPAN_Z, SPAN_ENV, SPANS_PER_TRACK };
const int SPAN_FX = SPANS_PER_TRACK * NTRACK;  // two per delay line
static_assert(SPAN_FX + 4 == PF_SPANS, "a span for every range");

// One range wanted present: bytes [lo, hi) of the array at base, filled
// upward from lo (up) or downward from hi.
struct Want {
    char* base;
    int64_t lo, hi;
    bool up, write;
    int span;
};

struct Plan {
    Want w[PF_SPANS];
    int n;
};

int64_t clamp64(int64_t x, int64_t lo, int64_t hi) { return x < lo ? lo : (x > hi ? hi : x); }

void want(Plan& p, void* base, int64_t elem, int64_t lo, int64_t hi, int64_t len, bool up,
          bool write, int span) {
    lo = clamp64(lo, 0, len);
    hi = clamp64(hi, 0, len);
    if (!base || hi <= lo) return;
    p.w[p.n++] = Want{(char*)base, lo * elem, hi * elem, up, write, span};
}

// The frame a pending locate will move the stopped head to, else the head.
int64_t head_to_be(Eng* g) {
    int64_t at = g->tape->P;
    if (g->tape->ts != TS_STOP) return at;
    ELockHold q(&g->core.qlock);
    for (int k = g->core.qh; k != g->core.qt; k = (k + 1) % QLEN) {
        const EEv& e = g->core.q[k];
        if (e.kind == EV_LOOP && e.a == TC_LOCATE) at = clamp64(e.b, 0, g->tape->maxt);
    }
    return at;
}

// The windows, from the engine's state (g->core.lock held).
void plan(Eng* g, Plan& p) {
    p.n = 0;
    const int64_t maxt = g->tape->maxt;
    const int64_t W = (int64_t)PF_SECONDS * g->core.sr;
    const int64_t P = head_to_be(g);
    const int64_t ce = tcomp_e(g);
    const bool wind = g->tape->wts == TS_FF || g->tape->wts == TS_REW || g->tape->ts == TS_FF || g->tape->ts == TS_REW;
    const bool rew = wind && (g->tape->ts == TS_REW || (g->tape->ts != TS_FF && g->tape->wts == TS_REW));
    // The winding sound reads as far as the tape travels, at most its top
    // speed times the play distance.
    double speed = 0.0;
    if (wind && g->tape->tp[TP_SCRUB] > 0.5f) {
        const float tw = g->tape->tp[TP_WIND];
        speed = tw > 2.0f ? (double)tw : 2.0;
        if (!(speed < (double)maxt)) speed = (double)maxt;  // NaN and huge values
    }
    const double ahead = speed * (double)W;
    const int64_t reach = ahead < (double)maxt ? (int64_t)ahead : maxt;
    const int64_t lead = (int64_t)speed * g->core.block;  // one block of winding
    for (int i = 0; i < NTRACK; i++) {
        TTrack& t = g->tape->tt[i];
        const bool rec = g->tape->tp[TP_ARM + i] > 0.5f || t.rin >= 0;
        const int s = SPANS_PER_TRACK * i;
        // Playback reads from the head, also while stopped or winding: play
        // may start at the next block. Armed tracks are written from the
        // record offset behind the head on. Reads map memory too (kernels
        // without a shared zero page, Windows), so reading ahead stays
        // within what playback will read.
        if (rec) {
            const int64_t w0 = P - ce;
            const int64_t lo = w0 < P ? w0 : P, hi = (w0 > P ? w0 : P) + W;
            want(p, t.d, 2, lo, hi, maxt, true, true, s + SPAN_D);
            want(p, t.u, 2, w0, w0 + W, maxt, true, true, s + SPAN_U);
        } else {
            // Playback reads nothing from a block that starts at top or
            // beyond (mix.cpp); a block across top reads up to a block on.
            const int64_t end = t.top + g->core.block;
            if (P < t.top) want(p, t.d, 2, P, P + W < end ? P + W : end, maxt, true, false, s + SPAN_D);
        }
        // The winding sound reads frames below the material's top only
        // (plus one block of winding).
        const int64_t top = (t.top > t.hi ? t.top : t.hi) + lead;
        if (rew)
            want(p, t.d, 2, P - reach, P < top ? P : top, maxt, false, false, s + SPAN_WIND);
        else if (wind)
            want(p, t.d, 2, P, P + reach < top ? P + reach : top, maxt, true, false, s + SPAN_WIND);
        if (t.za < t.zb)
            want(p, t.d, 2, t.za, t.za + PF_CLEAR_BLOCKS * EXCHANGE_FRAMES < t.zb
                                      ? t.za + PF_CLEAR_BLOCKS * EXCHANGE_FRAMES
                                      : t.zb,
                 maxt, true, true, s + SPAN_Z);
        if (rec || t.top > 0 || t.hi > 0)
            want(p, t.env, 1, 0, g->tape->ncell, g->tape->ncell, true, true, s + SPAN_ENV);
    }
    const FX* f = g->core.fx;
    if (f && (f->d_run || g->core.fxp[P_DLYON] > 0.5f)) {
        // From the write position on, around the ring.
        const int64_t dw = f->dw & FX_DMASK;
        for (int c = 0; c < 2; c++) {
            want(p, f->dbuf[c], 4, dw, FX_DLEN, FX_DLEN, true, true, SPAN_FX + 2 * c);
            want(p, f->dbuf[c], 4, 0, dw, FX_DLEN, true, true, SPAN_FX + 2 * c + 1);
        }
    }
}

// Extends want w's span by up to max pages toward the wanted range; returns
// the pages asked for (0 once the range is present).
int64_t advance(PfSpan& s, const Want& w, int64_t max) {
    const uintptr_t page0 = (uintptr_t)w.base & ~(uintptr_t)(PAGE_BYTES - 1);
    const int64_t off = (int64_t)((uintptr_t)w.base - page0);
    const int64_t wa = (off + w.lo) / (int64_t)PAGE_BYTES;
    const int64_t wb = (off + w.hi - 1) / (int64_t)PAGE_BYTES + 1;
    // A span is only ever extended at one end; a head that went elsewhere
    // (or a write wanted where only reads were prepared) starts a new one.
    const bool weaker = w.write && !s.w;
    int64_t a, b;
    if (w.up) {
        if (weaker || wa < s.a || wa > s.b) s = PfSpan{wa, wa, w.write};
        if (s.b >= wb) return 0;
        a = s.b;
        b = wb - a > max ? a + max : wb;
        s.b = b;
    } else {
        if (weaker || wb > s.b || wb < s.a) s = PfSpan{wb, wb, w.write};
        if (s.a <= wa) return 0;
        b = s.a;
        a = b - wa > max ? b - max : wa;
        s.a = a;
    }
    // The bytes of those pages inside the wanted range.
    int64_t lo = a * (int64_t)PAGE_BYTES - off, hi = b * (int64_t)PAGE_BYTES - off;
    lo = lo > w.lo ? lo : w.lo;
    hi = hi < w.hi ? hi : w.hi;
    if (hi > lo) pages_populate(w.base + lo, (size_t)(hi - lo), w.write);
    return b - a;
}

}  // namespace

int prefault(Eng* g, int max_pages, bool try_lock) {
    if (!g) return 0;
    int idle = 0;
    if (!g->tape->pf_busy.compare_exchange_strong(idle, 1)) return 0;  // the other caller does it
    Plan p;
    if (try_lock) {
        if (!elock_try(&g->core.lock)) {
            g->tape->pf_busy.store(0);
            return 0;
        }
        plan(g, p);
        elock_give(&g->core.lock);
    } else {
        ELockHold h(&g->core.lock);
        plan(g, p);
    }
    // Round by round, every range a few pages further from its urgent end.
    int64_t budget = max_pages < 0 ? INT64_MAX : max_pages;
    int64_t asked = 0;
    for (bool more = true; more && budget > 0;) {
        more = false;
        for (int k = 0; k < p.n && budget > 0; k++) {
            const int64_t step = budget < PF_STEP ? budget : PF_STEP;
            const int64_t got = advance(g->tape->pf[p.w[k].span], p.w[k], step);
            budget -= got;
            asked += got;
            if (got == step) more = true;
        }
    }
    g->tape->pf_busy.store(0);
    return asked < INT32_MAX ? (int)asked : INT32_MAX;
}

extern "C" VEX_API int eng_prefault(Eng* g) { return prefault(g, -1, false); }
