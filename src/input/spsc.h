// The ring of the live input and of the input tap: N slots between one
// producer and one consumer, without a lock.
//
// - One producer writes slots and stores `head`; one consumer reads slots
//   and stores `tail`. Each side stores only its own counter and loads the
//   other's.
// - Both count items ever written / consumed and run free, wrapping modulo
//   2^32: the fill is head - tail (unsigned) and never exceeds N; item i
//   lives in slot i & MASK, so N is a power of two.
// - The producer writes its slots, then publishes them with a release store
//   of head; the consumer's acquire load of head makes them visible. The
//   consumer hands slots back with a release store of tail; the producer's
//   acquire load of tail orders its next writes after those reads.
// - Full: the producer writes what fits and drops the rest, so the oldest
//   items stay and the newest are lost. The consumer may hand back more
//   items than it read (skipping the oldest) or none.
// The slots themselves belong to the user; this holds the counters and the
// rules.
#pragma once

#include <atomic>
#include <cstdint>

template <uint32_t N>
struct SpscRing {
    static_assert(N > 0 && (N & (N - 1)) == 0, "the capacity is a power of two");
    enum : uint32_t { CAPACITY = N, MASK = N - 1 };
    std::atomic<uint32_t> head;  // items ever written; stored by the producer only
    std::atomic<uint32_t> tail;  // items ever consumed; stored by the consumer only

    // Producer: its own counter, and how many of n items fit after it.
    uint32_t write_at() const { return head.load(std::memory_order_relaxed); }
    uint32_t room(uint32_t h, uint32_t n) const {
        const uint32_t fill = h - tail.load(std::memory_order_acquire);
        if (fill >= N) return 0;
        return n < N - fill ? n : N - fill;
    }
    // Producer: the items before h are written.
    void publish(uint32_t h) { head.store(h, std::memory_order_release); }

    // Consumer: its own counter, and the items written after it.
    uint32_t read_at() const { return tail.load(std::memory_order_relaxed); }
    uint32_t ready(uint32_t t) const { return head.load(std::memory_order_acquire) - t; }
    // Consumer: the slots before t may be written again.
    void release(uint32_t t) { tail.store(t, std::memory_order_release); }
};
