// Input tap: a mono copy of the captured input that the host reads back.
//
// Single producer (the capture thread, through tap_push) and single consumer
// (the host, through eng_tap and eng_tap_read) on an SpscRing (spsc.h). When
// the host does not read, new samples are lost and the oldest stay: the host
// later sees an older stretch followed by a gap.
#include <cstdint>

#include "engine/eng.h"
#include "tapmic.h"

namespace {
const uint32_t TAP_MASK = SpscRing<TAP_LEN>::MASK;
}

void tap_push(Eng* g, const float* x, int n) {
    if (!g || !x || n <= 0) return;
    SpscRing<TAP_LEN>& q = g->tap->spsc;
    const uint32_t h = q.write_at();
    const uint32_t count = q.room(h, (uint32_t)n);
    if (!count) return;
    float* tap = g->tap->buf;
    for (uint32_t k = 0; k < count; k++) tap[(h + k) & TAP_MASK] = x[k];
    q.publish(h + count);
}

extern "C" VEX_API void eng_tap(Eng* g, int on) {
    if (!g) return;
    // Switching on starts from an empty tap, so the host hears only what is
    // captured from now on; switching on twice keeps what is there.
    if (on && !g->tap->tap_on.load(std::memory_order_relaxed))
        g->tap->spsc.release(g->tap->spsc.head.load(std::memory_order_acquire));
    g->tap->tap_on.store(on, std::memory_order_release);
}

extern "C" VEX_API int eng_tap_read(Eng* g, float* out, int max) {
    if (!g || !out || max <= 0) return 0;
    SpscRing<TAP_LEN>& q = g->tap->spsc;
    const uint32_t t = q.read_at();
    uint32_t fill = q.ready(t);
    if (fill > (uint32_t)TAP_LEN) fill = TAP_LEN;  // never beyond what the tap holds
    const uint32_t n = fill < (uint32_t)max ? fill : (uint32_t)max;
    const float* tap = g->tap->buf;
    for (uint32_t k = 0; k < n; k++) out[k] = tap[(t + k) & TAP_MASK];
    q.release(t + n);
    return (int)n;
}
