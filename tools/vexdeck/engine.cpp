// The engine as the deck uses it: one per process, loaded from a session.
#include "deck.h"

#include <algorithm>

Eng* engine_for(const Session& s, int block) {
    static Eng* made = nullptr;
    if (made) fail("internal: one engine per process");
    Eng* g = eng_create(s.rate, block);
    if (!g) fail("cannot create an engine at " + std::to_string(s.rate) + " Hz (out of memory?)");
    made = g;
    if (eng_tape_max(g) < tape_capacity(s.rate)) fail("the engine's tape is shorter than expected");
    engine_load(g, s);
    return g;
}

void engine_load(Eng* g, const Session& s) {
    for (int t = 0; t < 4; ++t)
        if (!s.track[t].empty()) eng_tape_load(g, t, s.track[t].data(), (int64_t)s.track[t].size());
    eng_tape_params(g, s.tp);
    eng_set_fx(g, s.fx);
}

void tape_status(Eng* g, double* st) {
    if (eng_tape_status(g, st, 56) != 56) fail("internal: tape status unavailable");
}

void tracks_from_engine(Eng* g, Session& s) {
    double st[56];
    tape_status(g, st);
    for (int t = 0; t < 4; ++t) {
        int64_t hi = std::min<int64_t>((int64_t)st[24 + 8 * t], eng_tape_max(g));
        const int16_t* d = eng_tape_data(g, t);
        s.track[t].assign(d, d + hi);
    }
}
