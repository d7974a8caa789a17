// Tape storage: loading, resetting and envelope cells.
#include <cstring>

#include "../engine/eng.h"
#include "tape.h"

void env_rebuild(Eng* g, int t, int64_t a, int64_t b) {
    if (t < 0 || t >= NTRACK) return;
    TTrack& tr = g->tt[t];
    if (a < 0) a = 0;
    if (b > g->maxt) b = g->maxt;
    int64_t c = a / CELL;
    for (int64_t s = c * CELL; s < b && c < g->ncell; c++, s += CELL) {
        const int64_t e = s + CELL < g->maxt ? s + CELL : g->maxt;
        int m = 0;  // unsigned magnitude, so -32768 counts as 32768
        for (int64_t i = s; i < e; i++) {
            const int v = tr.d[i];
            const int a2 = v < 0 ? -v : v;
            if (a2 > m) m = a2;
        }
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
