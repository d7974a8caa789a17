// Live input ring and its drift-compensating resampler.
//
// One producer (the host through eng_in_push, or the capture thread) appends
// stereo frames; the render cycle takes exactly one block per call with a
// read step close to 1 that a small PI controller steers so that the fill
// stays near its target. The counters run free and wrap modulo 2^32: the
// fill is always their unsigned difference and every ring index a mask.
#include <climits>
#include <cmath>
#include <cstdint>

#include "../engine/eng.h"
#include "../fx/fxmath.h"

namespace {

const uint32_t RING_MASK = RING_FRAMES - 1;
// How much slower than nominal the read step may go. A producer exactly
// 1.2 % slow needs a step of 0.988: with no margin below it, the deficit of
// each underrun could never be read back. Reading faster stays limited to
// +1.2 %, where an excess is only dropped, so fast producers are unchanged.
const double SLOW_MAX = 0.015;
// Largest live input sample: far beyond any signal, and small enough that
// the input gain, the mix and every effect along the chain stay far inside
// the float range.
const float IN_LIMIT = 1e20f;

void silence(Eng* g, int n) {
    for (int k = 0; k < n; k++) g->inL[k] = g->inR[k] = 0.0f;
}

// Counters that are never reset must not overflow a signed int after years
// of running; they wrap instead.
void add_count(int& c, uint32_t v) { c = (int)((uint32_t)c + v); }

}  // namespace

void ring_push(Eng* g, const float* st, int n) {
    if (!g || !st || n <= 0) return;
    const uint32_t h = g->rh.load(std::memory_order_relaxed);  // our own counter
    const uint32_t t = g->rt_.load(std::memory_order_acquire);
    const uint32_t fill = h - t;
    if (fill >= (uint32_t)RING_FRAMES) return;
    const uint32_t space = (uint32_t)RING_FRAMES - fill;
    const uint32_t count = (uint32_t)n < space ? (uint32_t)n : space;
    float* ring = g->ring;
    // A non-finite sample from a faulty source enters as silence: it would
    // otherwise reach the output through monitoring and the effects. Finite
    // samples are held within +-IN_LIMIT, so that the input gain cannot
    // overflow them to infinity either.
    for (uint32_t k = 0; k < count; k++) {
        const uint32_t f = (h + k) & RING_MASK;
        const float l = st[2 * k], r = st[2 * k + 1];
        ring[2 * f] = std::isfinite(l) ? clampf(l, -IN_LIMIT, IN_LIMIT) : 0.0f;
        ring[2 * f + 1] = std::isfinite(r) ? clampf(r, -IN_LIMIT, IN_LIMIT) : 0.0f;
    }
    // Publishes the frames written above.
    g->rh.store(h + count, std::memory_order_release);
}

extern "C" VEX_API void eng_in_push(Eng* g, const float* st, int n) { ring_push(g, st, n); }

void pull_input(Eng* g, int n) {
    if (n <= 0) return;
    const uint32_t h = g->rh.load(std::memory_order_acquire);
    uint32_t t = g->rt_.load(std::memory_order_relaxed);  // our own counter
    uint32_t avail = h - t;

    // Fill target: two capture periods (at least 256) or 512 without a capture
    // device, never less than one block. 64-bit so that no period overflows.
    const int cp = g->cap_period.load(std::memory_order_relaxed);
    int64_t target = 512;
    if (cp > 0) target = 2 * (int64_t)cp > 256 ? 2 * (int64_t)cp : 256;
    if (target < n) target = n;
    if (target > INT_MAX / 16) target = INT_MAX / 16;  // far beyond the ring anyway
    g->ring_target = (int)target;
    const int64_t aim = target + n;

    if (!g->in_started) {
        if ((int64_t)avail >= aim) {
            g->in_started = 1;
            g->rfrac = 0.0;
            g->fill_f = (double)avail;
            // A ring that took much longer to refill than a producer at the
            // nominal rate would need was not read too fast: the producer
            // paused. The integral term it had then still holds.
            if (g->in_lowered && (int64_t)g->prime_blocks > 2 * (aim / n + 1) + 2)
                g->drift_i = g->drift_keep;
            g->in_lowered = 0;
        } else {
            if (g->prime_blocks < INT_MAX) g->prime_blocks++;
            silence(g, n);
            g->rt_.store(t, std::memory_order_release);
            return;
        }
    }

    // Far too full: drop the oldest frames down to the aimed level.
    if ((int64_t)avail > 8 * target + 4096) {
        const uint32_t skip = (uint32_t)((int64_t)avail - aim);
        t += skip;
        add_count(g->in_drop, skip);
        avail = (uint32_t)aim;
        g->fill_f = (double)avail;
    }

    g->fill_f = g->fill_f + ((double)avail - g->fill_f) * 0.02;
    const double err = (g->fill_f - (double)aim) / (double)target;
    double di = g->drift_i + err * 0.000002;
    di = di < -SLOW_MAX ? -SLOW_MAX : (di > 0.012 ? 0.012 : di);
    g->drift_i = di;
    double r = 1.0 + err * 0.003 + di;
    r = r < 1.0 - SLOW_MAX ? 1.0 - SLOW_MAX : (r > 1.012 ? 1.012 : r);
    g->ratio = r;

    const double end = g->rfrac + (double)n * r;
    if ((double)avail < end + 2.0) {
        add_count(g->in_under, 1);
        g->in_started = 0;
        // Running dry means reading faster than the producer delivers: the
        // integral term moves to at most 0 and then 500 ppm further toward
        // slower reading. Otherwise a slow producer that pushes large chunks
        // re-primes above the aim each time, the proportional term reads
        // fast again, and the slow integral never gathers the offset.
        const double lowered = (g->drift_i < 0.0 ? g->drift_i : 0.0) - 0.0005;
        g->drift_keep = g->drift_i;
        g->in_lowered = 1;
        g->prime_blocks = 0;
        g->drift_i = lowered < -SLOW_MAX ? -SLOW_MAX : lowered;
        silence(g, n);
        g->rt_.store(t, std::memory_order_release);
        return;
    }

    const float* ring = g->ring;
    const double rf = g->rfrac;
    for (int k = 0; k < n; k++) {
        const double x = rf + (double)k * r;
        const uint32_t i = (uint32_t)x;
        const float fr = (float)(x - (double)i);
        const uint32_t i0 = (t + i) & RING_MASK;
        const uint32_t i1 = (t + i + 1) & RING_MASK;
        const float l0 = ring[2 * i0], r0 = ring[2 * i0 + 1];
        g->inL[k] = l0 + (ring[2 * i1] - l0) * fr;
        g->inR[k] = r0 + (ring[2 * i1 + 1] - r0) * fr;
    }
    const uint32_t adv = (uint32_t)end;
    g->rfrac = end - (double)adv;
    t += adv;
    // Releases the frames read above to the producer.
    g->rt_.store(t, std::memory_order_release);
}
