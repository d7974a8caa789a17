// Tape storage: loading, resetting and envelope cells.
#include <cstring>

#include "../engine/eng.h"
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

void env_rebuild(Eng* g, int t, int64_t a, int64_t b) {
    if (t < 0 || t >= NTRACK) return;
    TTrack& tr = g->tt[t];
    if (a < 0) a = 0;
    if (b > g->maxt) b = g->maxt;
    int64_t c = a / CELL;
    for (int64_t s = c * CELL; s < b && c < g->ncell; c++, s += CELL) {
        const int64_t e = s + CELL < g->maxt ? s + CELL : g->maxt;
        const int m = e - s == CELL ? cell_peak(tr.d + s) : span_peak(tr.d + s, e - s);
        const int byte = m / 128;
        tr.env[c] = (uint8_t)(byte < 255 ? byte : 255);
    }
}

extern "C" VEX_API int64_t eng_tape_max(Eng* g) { return g ? g->maxt : 0; }

extern "C" VEX_API int64_t eng_tape_cells(Eng* g) { return g ? g->ncell : 0; }

extern "C" VEX_API int16_t* eng_tape_data(Eng* g, int i) {
    if (!g || i < 0 || i >= NTRACK) return nullptr;
    return g->tt[i].d;
}

extern "C" VEX_API uint8_t* eng_tape_env(Eng* g, int i) {
    if (!g || i < 0 || i >= NTRACK) return nullptr;
    return g->tt[i].env;
}

extern "C" VEX_API void eng_tape_load(Eng* g, int i, const int16_t* d, int64_t n) {
    if (!g || !d || i < 0 || i >= NTRACK || n < 1) return;
    ELockHold h(&g->lock);
    if (n > g->maxt) n = g->maxt;
    // Frames beyond n keep their content, which a pending undo may still
    // have to bring.
    tape_exchange(g, -1);
    TTrack& t = g->tt[i];
    std::memmove(t.d, d, (size_t)n * sizeof(int16_t));  // d may be a track itself
    t.hi = n;
    if (t.top < n) t.top = n;
    t.take = -1;  // loaded material belongs to no take: undo never touches it
    env_rebuild(g, i, 0, n);
    t.ver++;
}

extern "C" VEX_API void eng_tape_reset(Eng* g) {
    if (!g) return;
    ELockHold h(&g->lock);
    g->P = 0;
    g->undo_st = 0;
    g->tg = 0.0f;
    g->ts = g->tpaused = g->wts = g->wpaused = 0;
    g->recm = 0;
    g->engaged = 0;
    for (TTrack& t : g->tt) {
        // Up to top, not hi: a shorter load after a longer one leaves older
        // material beyond hi that would still play. Frames beyond top never
        // held anything, so their pages stay untouched.
        std::memset(t.d, 0, (size_t)t.top * sizeof(int16_t));
        std::memset(t.env, 0, (size_t)g->ncell);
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
