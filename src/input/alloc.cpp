// Creation and release of the live input's parts: the input ring and the
// tap with the microphone and capture flags.
#include <cstdlib>
#include <new>

#include "engine/eng.h"
#include "ring.h"
#include "tapmic.h"

bool input_alloc(Eng* g) {
    // Value-initialised: every field zero.
    InRing* in = new (std::nothrow) InRing();
    TapMic* tap = new (std::nothrow) TapMic();
    g->in = in;
    g->tap = tap;
    if (!in || !tap) return false;
    const int block = g->core.block;
    in->inL = zalloc<float>(block);
    in->inR = zalloc<float>(block);
    in->ring = zalloc<float>(2 * RING_FRAMES);
    in->ring_target = 512;
    tap->buf = zalloc<float>(TAP_LEN);
    return in->inL && in->inR && in->ring && tap->buf;
}

void input_free(Eng* g) {
    if (InRing* in = g->in) {
        std::free(in->inL);
        std::free(in->inR);
        std::free(in->ring);
        delete in;
        g->in = nullptr;
    }
    if (TapMic* tap = g->tap) {
        std::free(tap->buf);
        delete tap;
        g->tap = nullptr;
    }
}
