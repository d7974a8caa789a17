// Live input ring and its drift-compensating resampler.
//
// One producer (the host through eng_in_push, or the capture thread) appends
// stereo frames; the render cycle takes exactly one block per call with a
// read step close to 1 that a small PI controller steers so that the fill
// stays near its target. The frames pass through an SpscRing (spsc.h), whose
// header states who stores which counter and how they are ordered.
#include <climits>
#include <cmath>
#include <cstdint>

#include "dsp/fxmath.h"
#include "engine/eng.h"
#include "ring.h"
#include "tapmic.h"

namespace {

const uint32_t RING_MASK = SpscRing<RING_FRAMES>::MASK;
// How much slower than nominal the read step may go. A producer exactly
// 1.2 % slow needs a step of 0.988: with no margin below it, the deficit of
// each underrun could never be read back. Reading faster stays limited to
// +1.2 %, where an excess is only dropped, so fast producers are unchanged.
const double SLOW_MAX = 0.015;
// Largest live input sample: far beyond any signal, and small enough that
// the input gain, the mix and every effect along the chain stay far inside
// the float range.
const float IN_LIMIT = 1e20f;
// Bursty sides: seconds of running without the fill falling below the dead
// band after which an underrun's step down of the integral term is given
// back, and the largest proportional term (see pull_input).
const double KICK_BACK_S = 10.0;
const double P_MAX_BURSTY = 0.00008;
// Longest window, in pulls, over which the fill's minimum is taken.
const int FILL_WIN = (int)(sizeof(((InRing*)nullptr)->fill_hist) / sizeof(uint32_t));
static_assert((FILL_WIN & (FILL_WIN - 1)) == 0, "the fill history is indexed by a mask");

// Pulls that make up one cycle of how the two sides move audio. A capture
// device hands over a period at a time and a device-paced renderer takes a
// device period of blocks back to back, then waits: within that cycle the
// fill swings by thousands of frames while the clocks agree. One pull per
// cycle would alias the swing; the minimum over a whole cycle does not, and
// it is also the fill that decides whether a block can be served. Sides that
// move no more than a block at a time give 1: the fill at each pull, as it
// always was. The window is one pull longer than the cycle, so that it always
// holds a whole one whatever the phase.
int cycle_pulls(const Eng* g, int n) {
    int64_t span = g->core.out_burst.load(std::memory_order_relaxed);
    const int64_t cp = g->tap->cap_period.load(std::memory_order_relaxed);
    if (cp > span) span = cp;
    if (span <= n) return 1;
    const int64_t w = (span + n - 1) / n + 1;
    return w > FILL_WIN ? FILL_WIN : (int)w;
}

void silence(Eng* g, int n) {
    for (int k = 0; k < n; k++) g->in->inL[k] = g->in->inR[k] = 0.0f;
}

// Counters that are never reset must not overflow a signed int after years
// of running; they wrap instead.
void add_count(int& c, uint32_t v) { c = (int)((uint32_t)c + v); }

}  // namespace

void ring_push(Eng* g, const float* st, int n) {
    if (!g || !st || n <= 0) return;
    SpscRing<RING_FRAMES>& q = g->in->spsc;
    const uint32_t h = q.write_at();
    const uint32_t count = q.room(h, (uint32_t)n);
    if (!count) return;
    float* ring = g->in->ring;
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
    q.publish(h + count);
}

void ring_shift(Eng* g, int64_t frames) {
    if (g) g->in->shift_req = frames;
}

extern "C" VEX_API void eng_in_push(Eng* g, const float* st, int n) { ring_push(g, st, n); }

void input_block(Eng* g, int n) {
    if (g->tap->mic_direct.load(std::memory_order_acquire))
        g->tap->mic_direct.store(0, std::memory_order_relaxed);
    else
        pull_input(g, n);
}

void pull_input(Eng* g, int n) {
    if (n <= 0) return;
    SpscRing<RING_FRAMES>& q = g->in->spsc;
    uint32_t t = q.read_at();
    uint32_t avail = q.ready(t);

    // Fill target: two capture periods (at least 256) or 512 without a capture
    // device, never less than one block. 64-bit so that no period overflows.
    const int cp = g->tap->cap_period.load(std::memory_order_relaxed);
    int64_t target = 512;
    if (cp > 0) target = 2 * (int64_t)cp > 256 ? 2 * (int64_t)cp : 256;
    if (target < n) target = n;
    // Bursty sides: two of the longer of the capture period and the output's
    // burst, so that a server that holds one side off for about a burst does
    // not run the ring dry.
    const int w = cycle_pulls(g, n);
    const int64_t ob = g->core.out_burst.load(std::memory_order_relaxed);
    if (w > 1 && 2 * ob > target) target = 2 * ob;
    if (target > INT_MAX / 16) target = INT_MAX / 16;  // far beyond the ring anyway
    g->in->ring_target = (int)target;
    // The aim is for the lowest fill of a cycle. Running starts, and an
    // over-full ring is cut back, with the rest of a cycle on top, so that
    // the first cycle, whatever its phase, bottoms out at the aim.
    const int64_t aim = target + n;
    const int64_t swing = w > 1 ? (int64_t)(w - 2) * n : 0;  // a cycle's pulls after the first
    const int64_t start = aim + swing;

    if (!g->in->in_started) {
        if ((int64_t)avail >= start) {
            // The first time, input piled up between two bursts is not
            // kept beyond what the aim needs: read down at the controller's
            // pace it would bend the pitch for seconds. After an underrun
            // everything stays, since it follows a gap in the take.
            if (w > 1 && !g->in->in_lowered && (int64_t)avail > start) {
                t += (uint32_t)((int64_t)avail - start);
                avail = (uint32_t)start;
            }
            g->in->in_started = 1;
            g->in->rfrac = 0.0;
            g->in->fill_f = (double)avail - (double)swing;
            g->in->fill_n = 0;
            // A ring that took much longer to refill than a producer at the
            // nominal rate would need was not read too fast: the producer
            // paused. The integral term it had then still holds.
            g->in->kick_back = 0.0;
            g->in->kick_wait = 0;
            if (g->in->in_lowered && (int64_t)g->in->prime_blocks > 2 * (aim / n + 1) + 2) {
                g->in->drift_i = g->in->drift_keep;
            } else if (g->in->in_lowered && w > 1) {
                g->in->kick_back = g->in->drift_keep - g->in->drift_i;
                g->in->kick_wait = (int)(KICK_BACK_S * g->core.sr / n) + 1;
            }
            g->in->in_lowered = 0;
        } else {
            if (g->in->prime_blocks < INT_MAX) g->in->prime_blocks++;
            silence(g, n);
            q.release(t);
            return;
        }
    }

    // Far too full: drop the oldest frames down to the aimed level.
    int64_t too_full = 8 * target + 4096 + swing;
    // Bursty targets are large: cut back before the ring itself is full,
    // which would lose the newest input instead of the oldest.
    if (w > 1 && too_full > RING_FRAMES * 3 / 4) too_full = RING_FRAMES * 3 / 4;
    if ((int64_t)avail > too_full) {
        const uint32_t skip = (uint32_t)((int64_t)avail - start);
        t += skip;
        add_count(g->in->in_drop, skip);
        avail = (uint32_t)start;
        g->in->fill_f = (double)avail - (double)swing;
        g->in->fill_n = 0;
    }

    // A change of delay asked for: dropped frames go at once (never the
    // block's own), held ones are silence in front of this block and the
    // next ones.
    if (g->in->shift_req > 0) {
        if (g->in->shift_req + n + 2 < (int64_t)avail) {
            const uint32_t skip = (uint32_t)g->in->shift_req;
            t += skip;
            avail -= skip;
            g->in->fill_f -= (double)skip;
            for (uint32_t& f : g->in->fill_hist) f = f > skip ? f - skip : 0;
        }
    } else if (g->in->shift_req < 0 && -g->in->shift_req < RING_FRAMES) {
        g->in->hold_left += (int)-g->in->shift_req;
    }
    g->in->shift_req = 0;

    // The fill this pull acts on: the lowest of the latest w pulls.
    g->in->fill_pos = (g->in->fill_pos + 1) & (FILL_WIN - 1);
    g->in->fill_hist[g->in->fill_pos] = avail;
    if (g->in->fill_n < FILL_WIN) g->in->fill_n++;
    uint32_t low = avail;
    const int seen = w < g->in->fill_n ? w : g->in->fill_n;
    for (int k = 1; k < seen; k++) {
        const uint32_t v = g->in->fill_hist[(g->in->fill_pos - k) & (FILL_WIN - 1)];
        if (v < low) low = v;
    }
    g->in->fill_f = g->in->fill_f + ((double)low - g->in->fill_f) * 0.02;
    // The error is a fraction of the target. Bursty sides see the fill move
    // in steps of about a capture period that are not a clock's drift: the
    // capture's pieces land at a phase that walks against the bursts, and a
    // sound server moves its own buffering by as much when it catches up
    // after a late moment; and the lowest fill of a cycle is itself up to a
    // capture period below the usual one when the pieces fall late. Chasing
    // them bends the pitch for seconds, so the controller leaves alone any
    // error within two capture periods of the aim (the ring has the room:
    // the aim is two bursts) and acts on the rest. The target also sets
    // how fast the loop answers; the integral gain, set for targets of about
    // a block, is scaled down by block / target for them, which keeps the
    // damping the steady constants give (at the full gain a target of six
    // blocks rang, a swing a minute). Steady sides keep every constant.
    //
    // Two more rules for bursty sides, from ten-minute takes through
    // PulseAudio (one clock, a true drift of 0). An underrun there comes
    // from a moment the machine held a thread off far more often than from
    // a slow producer, yet its step down of the integral (below) stayed for
    // good: inside the dead band nothing takes it back, and each one left
    // the pitch about 30 ppm low (-109 to -188 ppm after a few). So the
    // step is given back once the input has run KICK_BACK_S without the
    // fill falling below the band; a producer that really is slow falls
    // below it again and keeps the step. And the proportional term is held
    // within P_MAX_BURSTY: a step of the servers' buffering just past the
    // band asked for several hundred ppm for seconds, heard as a bend; the
    // integral term still follows a real offset of any size.
    double dev = g->in->fill_f - (double)aim, ki = 0.000002;
    if (w > 1) {
        const double band = 2.0 * (cp > n ? (double)cp : (double)n);
        if (g->in->kick_wait > 0) {
            if (dev < -band) {
                g->in->kick_wait = 0;
            } else if (--g->in->kick_wait == 0) {
                g->in->drift_i += g->in->kick_back;
            }
        }
        dev = dev > band ? dev - band : (dev < -band ? dev + band : 0.0);
        ki *= (double)n / (double)target;
    }
    const double err = dev / (double)target;
    double di = g->in->drift_i + err * ki;
    di = di < -SLOW_MAX ? -SLOW_MAX : (di > 0.012 ? 0.012 : di);
    g->in->drift_i = di;
    double p = err * 0.003;
    if (w > 1) p = p < -P_MAX_BURSTY ? -P_MAX_BURSTY : (p > P_MAX_BURSTY ? P_MAX_BURSTY : p);
    double r = 1.0 + p + di;
    r = r < 1.0 - SLOW_MAX ? 1.0 - SLOW_MAX : (r > 1.012 ? 1.012 : r);
    g->in->ratio = r;

    // Frames of this block still held back: silence, read from the ring
    // after them.
    const int hold = g->in->hold_left < n ? g->in->hold_left : n;
    const double end = g->in->rfrac + (double)(n - hold) * r;
    if ((double)avail < end + 2.0) {
        add_count(g->in->in_under, 1);
        g->in->in_started = 0;
        g->in->hold_left = 0;
        // Running dry means reading faster than the producer delivers: the
        // integral term moves to at most 0 and then 500 ppm further toward
        // slower reading. Otherwise a slow producer that pushes large chunks
        // re-primes above the aim each time, the proportional term reads
        // fast again, and the slow integral never gathers the offset.
        // Bursty sides run dry mostly when a server or the machine held
        // one side off; their smaller integral gain takes the step down in
        // the same proportion, or undoing it would take minutes.
        const double kick = w > 1 ? 0.0005 * (double)n / (double)target : 0.0005;
        const double lowered = (g->in->drift_i < 0.0 ? g->in->drift_i : 0.0) - kick;
        // A step not yet given back counts as part of what was there.
        g->in->drift_keep = g->in->drift_i + (g->in->kick_wait > 0 ? g->in->kick_back : 0.0);
        g->in->kick_wait = 0;
        g->in->in_lowered = 1;
        g->in->prime_blocks = 0;
        g->in->drift_i = lowered < -SLOW_MAX ? -SLOW_MAX : lowered;
        silence(g, n);
        q.release(t);
        return;
    }

    const float* ring = g->in->ring;
    const double rf = g->in->rfrac;
    for (int k = 0; k < hold; k++) g->in->inL[k] = g->in->inR[k] = 0.0f;
    g->in->hold_left -= hold;
    for (int k = hold; k < n; k++) {
        const double x = rf + (double)(k - hold) * r;
        const uint32_t i = (uint32_t)x;
        const float fr = (float)(x - (double)i);
        const uint32_t i0 = (t + i) & RING_MASK;
        const uint32_t i1 = (t + i + 1) & RING_MASK;
        const float l0 = ring[2 * i0], r0 = ring[2 * i0 + 1];
        g->in->inL[k] = l0 + (ring[2 * i1] - l0) * fr;
        g->in->inR[k] = r0 + (ring[2 * i1 + 1] - r0) * fr;
    }
    const uint32_t adv = (uint32_t)end;
    g->in->rfrac = end - (double)adv;
    t += adv;
    q.release(t);
}
