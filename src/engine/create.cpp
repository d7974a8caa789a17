// Engine creation, the direct setters and the version queries.
#include <cstdlib>
#include <cstring>
#include <new>

#include "eng.h"

// Builds an engine, replaces its settings while it runs and tears it down. Creation fills one
// zeroed record, then lets the tape, input and backend layers attach their parts; a failure
// anywhere ends in the release path. The setters copy whole blocks under core.lock, so a block
// rendered under that lock never sees half an update. Release frees the attached parts first,
// because their free routines still need the record.
void eng_release(Eng* g) {
    if (!g) return;
#if defined(VEXDSP_BACKEND)
    backend_free(g);
#endif
    input_free(g);
    tape_free(g);
    fx_destroy(g->core.fx);
    std::free(g->core.L);
    std::free(g->core.R);
    std::free(g->core.pcm);
    delete g;
}

extern "C" VEX_API Eng* eng_create(int sr, int block) {
    if (block < 1 || block > MAX_BLOCK || sr < 160) return nullptr;
    Eng* g = new (std::nothrow) Eng();  // value-initialised: every field zero
    if (!g) return nullptr;
    g->core.sr = sr;
    g->core.block = block;
    g->vo.max_voices = 8;
    g->vo.kit_base = 36;
    g->vo.bend_range = 2.0f;
    g->core.fx = fx_create(sr);
    g->core.L = zalloc<float>(block);
    g->core.R = zalloc<float>(block);
    g->core.pcm = zalloc<short>(2 * (int64_t)block);
    elock_init(&g->core.lock);
    elock_init(&g->core.qlock);

    const float fx_def[P_COUNT] = VEXDSP_FX_DEFAULTS;
    const float lfo_def[LP_COUNT] = VEXDSP_LFO_DEFAULTS;
    const float slot_def[SP_COUNT] = VEXDSP_SLOT_DEFAULTS;
    std::memcpy(g->core.fxp, fx_def, sizeof g->core.fxp);
    std::memcpy(g->vo.lfop, lfo_def, sizeof g->vo.lfop);
    for (ESlot& s : g->vo.slot) std::memcpy(s.p, slot_def, sizeof s.p);
    g->vo.rng = 22222u;

    // Allocations are checked together here; && skips the later allocators after a failure,
    // leaving their pointers null from the zeroed record.
    bool ok = g->core.fx && g->core.L && g->core.R && g->core.pcm;
    ok = ok && tape_alloc(g) && input_alloc(g);
#if defined(VEXDSP_BACKEND)
    ok = ok && backend_alloc(g);
#endif
    if (!ok) {
        // Copes with a half-built engine, since the part routines ignore null parts.
        eng_release(g);
        return nullptr;
    }
    return g;
}

extern "C" VEX_API void eng_config(Eng* g, int kit, int max_voices, int kit_base,
                                   float bend_range) {
    if (!g) return;
    ELockHold h(&g->core.lock);
    g->vo.kit = kit;
    // Caps at 8, below the NVOICE records: 12 becomes 8, 5 stays 5.
    g->vo.max_voices = max_voices < 8 ? max_voices : 8;
    g->vo.kit_base = kit_base;
    g->vo.bend_range = bend_range;
}

extern "C" VEX_API void eng_set_slot_data(Eng* g, int idx, const float* d, int n) {
    // The cast turns a negative idx into a huge value, so one comparison rejects both ends.
    if (!g || (unsigned)idx >= NSLOT) return;
    ELockHold h(&g->core.lock);
    // Voices of the slot stop at once; the others keep their order.
    int k = 0;
    // Compacts in place: slots 2, 5, 2, 7 with idx 2 leave 5, 7 and nv = 2.
    for (int i = 0; i < g->vo.nv; i++)
        if (g->vo.v[i].slot != idx) g->vo.v[k++] = g->vo.v[i];
    g->vo.nv = k;
    // Only the pointer is kept, so the caller's samples must outlive their use here.
    g->vo.slot[idx].d = d;
    g->vo.slot[idx].n = d ? n : 0;
}

extern "C" VEX_API void eng_set_slot_params(Eng* g, int idx, const float* p) {
    if (!g || !p || (unsigned)idx >= NSLOT) return;
    ELockHold h(&g->core.lock);
    std::memcpy(g->vo.slot[idx].p, p, sizeof(g->vo.slot[idx].p));
}

extern "C" VEX_API void eng_set_lfo(Eng* g, const float* p) {
    if (!g || !p) return;
    ELockHold h(&g->core.lock);
    std::memcpy(g->vo.lfop, p, sizeof(g->vo.lfop));
}

extern "C" VEX_API void eng_set_fx(Eng* g, const float* p) {
    if (!g || !p) return;
    ELockHold h(&g->core.lock);
    std::memcpy(g->core.fxp, p, sizeof(g->core.fxp));
}

extern "C" VEX_API int vexdsp_version(void) { return 1; }
extern "C" VEX_API int nimdsp_version(void) { return 5; }
