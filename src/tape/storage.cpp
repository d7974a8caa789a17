// Tape storage: loading, resetting and envelope cells.
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/eng.h"
#include "machine.h"
#include "tape.h"

namespace {
// Peak magnitude of n samples, from the largest and the smallest (so that
// -32768 counts as 32768). A whole cell has a fixed length, which lets the
// compiler use vector min/max: loading a ten-minute track rebuilds 14 000
// cells.
inline int span_peak(const int16_t* p, int64_t n) {
    int16_t hi = 0, lo = 0;
    for (int64_t i = 0; i < n; i++) {
        hi = p[i] > hi ? p[i] : hi;
        lo = p[i] < lo ? p[i] : lo;
    }
    const int a = hi, b = -(int)lo;
    return a > b ? a : b;
}
int cell_peak(const int16_t* p) {
    int16_t hi = 0, lo = 0;
    for (int i = 0; i < CELL; i++) {
        hi = p[i] > hi ? p[i] : hi;
        lo = p[i] < lo ? p[i] : lo;
    }
    const int a = hi, b = -(int)lo;
    return a > b ? a : b;
}
}  // namespace

bool tape_alloc(Eng* g) {
    Tape* tp = new (std::nothrow) Tape();  // value-initialised: every field zero
    if (!tp) return false;
    g->tape = tp;
    const int sr = g->core.sr;
    tp->maxt = (int64_t)sr * 600;
    tp->ncell = tp->maxt / CELL + 1;
    tp->gin_s = 1.0f;
    bool ok = true;
    for (TTrack& t : tp->tt) {
        t.d = zalloc<int16_t>(tp->maxt);
        t.u = zalloc<int16_t>(tp->maxt);
        t.env = zalloc<uint8_t>(tp->ncell);
        t.rin = -1;
        t.take = -1;
        t.pg = 1.0f;
        ok = ok && t.d && t.u && t.env;
    }
    ok = ok && click_prepare(tp, sr);
    tp->undo_take = -1;
    const float tape_def[TP_COUNT] = VEXDSP_TAPE_DEFAULTS;
    std::memcpy(tp->tp, tape_def, sizeof tp->tp);
    return ok;
}

void tape_free(Eng* g) {
    Tape* tp = g->tape;
    if (!tp) return;
    for (TTrack& t : tp->tt) {
        std::free(t.d);
        std::free(t.u);
        std::free(t.env);
    }
    std::free(tp->click_wave);
    delete tp;
    g->tape = nullptr;
}

void env_rebuild(Eng* g, int t, int64_t a, int64_t b) {
    if (t < 0 || t >= NTRACK) return;
    TTrack& tr = g->tape->tt[t];
    if (a < 0) a = 0;
    if (b > g->tape->maxt) b = g->tape->maxt;
    int64_t c = a / CELL;
    for (int64_t s = c * CELL; s < b && c < g->tape->ncell; c++, s += CELL) {
        const int64_t e = s + CELL < g->tape->maxt ? s + CELL : g->tape->maxt;
        const int m = e - s == CELL ? cell_peak(tr.d + s) : span_peak(tr.d + s, e - s);
        const int byte = m / 128;
        tr.env[c] = (uint8_t)(byte < 255 ? byte : 255);
    }
}

extern "C" VEX_API int64_t eng_tape_max(Eng* g) { return g ? g->tape->maxt : 0; }

extern "C" VEX_API int64_t eng_tape_cells(Eng* g) { return g ? g->tape->ncell : 0; }

extern "C" VEX_API int16_t* eng_tape_data(Eng* g, int i) {
    if (!g || i < 0 || i >= NTRACK) return nullptr;
    return g->tape->tt[i].d;
}

extern "C" VEX_API uint8_t* eng_tape_env(Eng* g, int i) {
    if (!g || i < 0 || i >= NTRACK) return nullptr;
    return g->tape->tt[i].env;
}

extern "C" VEX_API void eng_tape_load(Eng* g, int i, const int16_t* d, int64_t n) {
    if (!g || !d || i < 0 || i >= NTRACK || n < 1) return;
    ELockHold h(&g->core.lock);
    if (n > g->tape->maxt) n = g->tape->maxt;
    // Frames beyond n keep their content, which a pending undo may still
    // have to bring.
    tape_exchange(g, -1);
    TTrack& t = g->tape->tt[i];
    std::memmove(t.d, d, (size_t)n * sizeof(int16_t));  // d may be a track itself
    t.hi = n;
    if (t.top < n) t.top = n;
    t.take = -1;  // loaded material belongs to no take: undo never touches it
    env_rebuild(g, i, 0, n);
    t.ver++;
}

extern "C" VEX_API void eng_tape_reset(Eng* g) {
    if (!g) return;
    ELockHold h(&g->core.lock);
    g->tape->P = 0;
    g->tape->undo_st = 0;
    g->tape->tg = 0.0f;
    g->tape->ts = g->tape->tpaused = g->tape->wts = g->tape->wpaused = 0;
    g->tape->recm = 0;
    g->tape->engaged = 0;
    for (TTrack& t : g->tape->tt) {
        // Up to top, not hi: a shorter load after a longer one leaves older
        // material beyond hi that would still play. Frames beyond top never
        // held anything, so their pages stay untouched.
        std::memset(t.d, 0, (size_t)t.top * sizeof(int16_t));
        std::memset(t.env, 0, (size_t)g->tape->ncell);
        t.hi = 0;
        t.top = 0;
        t.rin = -1;
        t.take = -1;
        t.pg = 1.0f;
        t.xa = t.xb = 0;
        t.za = t.zb = 0;  // zeroed above: top still covered them
        t.ver++;
    }
}
