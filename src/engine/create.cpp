// Engine creation, the direct setters and the version queries.
#include <cstdlib>
#include <cstring>
#include <new>

#include "eng.h"

namespace {

template <class T>
T* zalloc(int64_t count) {
    // calloc of large blocks maps fresh zero pages: untouched tape costs no
    // resident memory.
    if (count <= 0) return nullptr;
    return (T*)std::calloc((size_t)count, sizeof(T));
}

}  // namespace

void eng_release(Eng* g) {
    if (!g) return;
    fx_destroy(g->fx);
    std::free(g->L);
    std::free(g->R);
    std::free(g->pcm);
    for (TTrack& t : g->tt) {
        std::free(t.d);
        std::free(t.u);
        std::free(t.env);
    }
    std::free(g->inL);
    std::free(g->inR);
    std::free(g->ring);
    std::free(g->tap);
    delete g;
}

extern "C" VEX_API Eng* eng_create(int sr, int block) {
    if (block < 1 || block > MAX_BLOCK || sr < 160) return nullptr;
    Eng* g = new (std::nothrow) Eng();  // value-initialised: every field zero
    if (!g) return nullptr;
    g->sr = sr;
    g->block = block;
    g->max_voices = 8;
    g->kit_base = 36;
    g->bend_range = 2.0f;
    g->fx = fx_create(sr);
    g->L = zalloc<float>(block);
    g->R = zalloc<float>(block);
    g->pcm = zalloc<short>(2 * (int64_t)block);
    elock_init(&g->lock);
    elock_init(&g->qlock);

    const float fx_def[P_COUNT] = VEXDSP_FX_DEFAULTS;
    const float lfo_def[LP_COUNT] = VEXDSP_LFO_DEFAULTS;
    const float slot_def[SP_COUNT] = VEXDSP_SLOT_DEFAULTS;
    std::memcpy(g->fxp, fx_def, sizeof g->fxp);
    std::memcpy(g->lfop, lfo_def, sizeof g->lfop);
    for (ESlot& s : g->slot) std::memcpy(s.p, slot_def, sizeof s.p);
    g->rng = 22222u;

    g->maxt = (int64_t)sr * 600;
    g->ncell = g->maxt / CELL + 1;
    g->gin_s = 1.0f;
    bool ok = g->fx && g->L && g->R && g->pcm;
    for (TTrack& t : g->tt) {
        t.d = zalloc<int16_t>(g->maxt);
        t.u = zalloc<int16_t>(g->maxt);
        t.env = zalloc<uint8_t>(g->ncell);
        t.rin = -1;
        t.take = -1;
        t.pg = 1.0f;
        ok = ok && t.d && t.u && t.env;
    }
    g->undo_take = -1;

    const float tape_def[TP_COUNT] = VEXDSP_TAPE_DEFAULTS;
    std::memcpy(g->tp, tape_def, sizeof g->tp);

    g->inL = zalloc<float>(block);
    g->inR = zalloc<float>(block);
    g->ring = zalloc<float>(2 * RING_FRAMES);
    g->tap = zalloc<float>(TAP_LEN);
    g->ring_target = 512;
    ok = ok && g->inL && g->inR && g->ring && g->tap;
    if (!ok) {
        eng_release(g);
        return nullptr;
    }
    return g;
}

extern "C" VEX_API void eng_config(Eng* g, int kit, int max_voices, int kit_base,
                                   float bend_range) {
    if (!g) return;
    ELockHold h(&g->lock);
    g->kit = kit;
    g->max_voices = max_voices < 8 ? max_voices : 8;
    g->kit_base = kit_base;
    g->bend_range = bend_range;
}

extern "C" VEX_API void eng_set_slot_data(Eng* g, int idx, const float* d, int n) {
    if (!g || (unsigned)idx >= NSLOT) return;
    ELockHold h(&g->lock);
    // Voices of the slot stop at once; the others keep their order.
    int k = 0;
    for (int i = 0; i < g->nv; i++)
        if (g->v[i].slot != idx) g->v[k++] = g->v[i];
    g->nv = k;
    g->slot[idx].d = d;
    g->slot[idx].n = d ? n : 0;
}

extern "C" VEX_API void eng_set_slot_params(Eng* g, int idx, const float* p) {
    if (!g || !p || (unsigned)idx >= NSLOT) return;
    ELockHold h(&g->lock);
    std::memcpy(g->slot[idx].p, p, sizeof(g->slot[idx].p));
}

extern "C" VEX_API void eng_set_lfo(Eng* g, const float* p) {
    if (!g || !p) return;
    ELockHold h(&g->lock);
    std::memcpy(g->lfop, p, sizeof(g->lfop));
}

extern "C" VEX_API void eng_set_fx(Eng* g, const float* p) {
    if (!g || !p) return;
    ELockHold h(&g->lock);
    std::memcpy(g->fxp, p, sizeof(g->fxp));
}

extern "C" VEX_API int vexdsp_version(void) { return 1; }
extern "C" VEX_API int nimdsp_version(void) { return 5; }
