// A short text written by a backend thread and read by host threads.
//
// The writer never waits for a reader: it bumps a sequence counter to an odd
// value, stores the words, and bumps it back to even. A reader copies the
// words and retries when the counter was odd or moved meanwhile, so it never
// sees a torn or unterminated text. The words are atomics stored with
// release and loaded with acquire, which orders them against the counter
// without fences, so the copy is free of data races. Two backend threads may
// write the same text (the microphone path and the capture thread share
// one): writers take turns through the counter and never block on a reader.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

// Backs off after a few failed tries: a real-time thread spinning against a
// preempted lower-priority writer on the same core would never let it finish.
inline void text_backoff(int& tries) {
    if (++tries > 64) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

template <size_t N>
struct SText {
    static_assert(N >= 8 && N % 8 == 0, "whole 64-bit words");
    std::atomic<uint32_t> seq;  // odd while a write is under way
    std::atomic<uint64_t> w[N / 8];

    static constexpr size_t size() { return N; }

    // Stores s (cut to N - 1 characters; null counts as empty).
    void set(const char* s) {
        uint64_t tmp[N / 8] = {};
        if (s) {
            size_t n = ::strnlen(s, N - 1);
            std::memcpy(tmp, s, n);
        }
        uint32_t q = seq.load(std::memory_order_relaxed);
        for (int tries = 0;;) {
            if (!(q & 1u) && seq.compare_exchange_weak(q, q + 1u,
                                                       std::memory_order_acq_rel,
                                                       std::memory_order_relaxed))
                break;
            text_backoff(tries);
            q = seq.load(std::memory_order_relaxed);
        }
        // A reader that sees any of these words also sees the odd counter.
        for (size_t i = 0; i < N / 8; i++)
            w[i].store(tmp[i], std::memory_order_release);
        seq.store(q + 2u, std::memory_order_release);
    }

    // printf-style set; the result is cut like set's.
    void setf(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        char tmp[N];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(tmp, sizeof tmp, fmt, ap);
        va_end(ap);
        set(tmp);
    }

    // Copies the latest complete text into out (out_size >= 1 bytes, always
    // terminated, cut to out_size - 1 characters).
    void get(char* out, size_t out_size) const {
        if (!out || !out_size) return;
        uint64_t tmp[N / 8];
        for (int tries = 0;; text_backoff(tries)) {
            uint32_t a = seq.load(std::memory_order_acquire);
            if (a & 1u) continue;
            // Acquire loads keep the second counter read after the copy.
            for (size_t i = 0; i < N / 8; i++)
                tmp[i] = w[i].load(std::memory_order_acquire);
            if (seq.load(std::memory_order_relaxed) == a) break;
        }
        size_t n = ::strnlen((const char*)tmp, N - 1);
        if (n > out_size - 1) n = out_size - 1;
        std::memcpy(out, tmp, n);
        out[n] = 0;
    }

    bool empty() const {
        char c[8];
        get(c, sizeof c);
        return c[0] == 0;
    }
};
