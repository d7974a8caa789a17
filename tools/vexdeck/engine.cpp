// The engine as the deck uses it: one per process, loaded from a session.
#include "deck.h"

#include <algorithm>
#include <cstdint>
#include <sys/mman.h>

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

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23   // Linux 5.14
#endif

// The tape's memory is mapped on first touch, a page fault per 4 KB page,
// which on a virtual machine costs more than reading the file. So before a
// track is read into it, the part it will fill is asked for in huge pages
// and mapped in one call. Both are hints: where the system declines,
// nothing changes but the speed.
static void prepare_tape(int16_t* d, int64_t frames) {
    const uintptr_t huge = (uintptr_t)2 << 20, page = 4096;
    uintptr_t a = ((uintptr_t)d + huge - 1) & ~(huge - 1);
    uintptr_t e = ((uintptr_t)(d + frames)) & ~(huge - 1);
    if (e > a) madvise((void*)a, e - a, MADV_HUGEPAGE);
    a = ((uintptr_t)d + page - 1) & ~(page - 1);
    e = ((uintptr_t)(d + frames)) & ~(page - 1);
    if (e > a) madvise((void*)a, e - a, MADV_POPULATE_WRITE);
}

void engine_load(Eng* g, const Session& s) {
    const int64_t cap = std::min<int64_t>(eng_tape_max(g), tape_capacity(s.rate));
    for (int t = 0; t < 4; ++t) {
        const TrackAudio& a = s.track[t];
        if (a.empty()) continue;
        if (a.frames > cap) fail("track " + std::to_string(t + 1) + " is longer than the engine's tape");
        if (a.fresh) {
            eng_tape_load(g, t, a.data(), a.frames);
            continue;
        }
        // The file goes straight into the tape's own memory; loading the
        // track from there sets its length and envelope without a copy
        // of its own.
        int16_t* d = eng_tape_data(g, t);
        prepare_tape(d, a.frames);
        track_read_into(s, a, "track " + std::to_string(t + 1), d);
        eng_tape_load(g, t, d, a.frames);
    }
    eng_tape_params(g, s.tp);
    eng_set_fx(g, s.fx);
}

void tape_status(Eng* g, double* st) {
    if (eng_tape_status(g, st, TST_COUNT) != TST_COUNT) fail("internal: tape status unavailable");
}

void track_from_engine(Eng* g, Session& s, int t) {
    double st[TST_COUNT];
    tape_status(g, st);
    int64_t hi = std::min<int64_t>((int64_t)st[TST_AT(t, TRK_LENGTH)], eng_tape_max(g));
    s.track[t].borrow(eng_tape_data(g, t), hi);
}
