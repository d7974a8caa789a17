// The capture thread (Linux build).
#pragma once

#include <atomic>

struct Eng;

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
