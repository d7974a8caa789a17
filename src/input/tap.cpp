// Input tap: a mono copy of the captured input that the host reads back.
//
// Single producer (the capture thread, through tap_push) and single consumer
// (the host, through eng_tap and eng_tap_read). Both counters run free and
// wrap modulo 2^32; the fill is their unsigned difference and every index a
// mask. When the host does not read, new samples are lost and the oldest
// stay: the host later sees an older stretch followed by a gap.
#include <cstdint>

#include "engine/eng.h"
#include "tapmic.h"

namespace {
const uint32_t TAP_MASK = TAP_LEN - 1;
}

void tap_push(Eng* g, const float* x, int n) {
    if (!g || !x || n <= 0) return;
    const uint32_t h = g->tap->head.load(std::memory_order_relaxed);  // our own counter
    const uint32_t t = g->tap->tail.load(std::memory_order_acquire);
    const uint32_t fill = h - t;
    if (fill >= (uint32_t)TAP_LEN) return;
    const uint32_t space = (uint32_t)TAP_LEN - fill;
    const uint32_t count = (uint32_t)n < space ? (uint32_t)n : space;
    float* tap = g->tap->buf;
    for (uint32_t k = 0; k < count; k++) tap[(h + k) & TAP_MASK] = x[k];
    // Publishes the samples written above.
    g->tap->head.store(h + count, std::memory_order_release);
}

extern "C" VEX_API void eng_tap(Eng* g, int on) {
    if (!g) return;
    // Switching on starts from an empty tap, so the host hears only what is
    // captured from now on; switching on twice keeps what is there.
    if (on && !g->tap->tap_on.load(std::memory_order_relaxed))
        g->tap->tail.store(g->tap->head.load(std::memory_order_acquire), std::memory_order_release);
    g->tap->tap_on.store(on, std::memory_order_release);
}

extern "C" VEX_API int eng_tap_read(Eng* g, float* out, int max) {
    if (!g || !out || max <= 0) return 0;
    const uint32_t h = g->tap->head.load(std::memory_order_acquire);
    const uint32_t t = g->tap->tail.load(std::memory_order_relaxed);  // our own counter
    uint32_t fill = h - t;
    if (fill > (uint32_t)TAP_LEN) fill = TAP_LEN;  // never beyond what the tap holds
    const uint32_t n = fill < (uint32_t)max ? fill : (uint32_t)max;
    const float* tap = g->tap->buf;
    for (uint32_t k = 0; k < n; k++) out[k] = tap[(t + k) & TAP_MASK];
    // Releases the samples read above to the producer.
    g->tap->tail.store(t + n, std::memory_order_release);
    return (int)n;
}
