// The capture thread (Linux build).
#pragma once

#include <atomic>

struct Eng;

// The capture thread's wait after a pass over the list opened nothing
// (1000 ms) and after its device was lost (500 ms): returns early when the
// thread is being stopped or the host has given a list other than the one
// of generation gen. Tests replace it to count the waits, and to let each
// one end when they choose, without spending them.
using CapRetryWait = void (*)(Eng* g, int gen, int ms);
extern std::atomic<CapRetryWait> cap_retry_wait;

// Stops the capture thread and waits for it to end, closing its device.
// Hosts never do this (the thread runs for the process); tests do, so that
// no thread is inside libasound while the process exits.
void cap_stop(Eng* g);

// A held peak that the capture thread raises once per read and the host
// reads and resets (eng_cap_levels), without a lock. The reset is an
// exchange and the raise a compare-and-swap maximum, so neither a raise nor
// a reset is lost: a raise that comes after the exchange lands in the next
// report, and a raise that read the old value before the reset retries.
inline void cap_peak_raise(std::atomic<float>& a, float v) {
    float cur = a.load(std::memory_order_relaxed);
    while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}
inline float cap_peak_take(std::atomic<float>& a) { return a.exchange(0.0f); }
