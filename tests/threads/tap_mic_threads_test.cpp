// The input tap with its producer (the capture thread's side) and its
// reader on different threads, and the microphone switch against a
// rendering thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "eng_parts.h"
#include "test_support.h"

// The producer only pushes what fits, so every sample must arrive once and
// in order, across many wraps of the tap's index.
TEST(TapThreads, EverySampleArrivesOnceAndInOrder) {
    Eng* g = eng_create(8000, 64);
    ASSERT_NE(g, nullptr);
    eng_tap(g, 1);
    const uint32_t total = 600000;
    std::atomic<bool> failed{false};
    std::thread producer([&] {
        std::vector<float> v(512);
        uint32_t s = 0, rng = 7;
        while (s < total && !failed.load(std::memory_order_relaxed)) {
            const uint32_t fill = g->tap->spsc.head.load(std::memory_order_relaxed) -
                                  g->tap->spsc.tail.load(std::memory_order_relaxed);
            uint32_t n = 1 + (ts::lcg(rng) >> 16) % 512;
            if (n > TAP_LEN - fill) n = TAP_LEN - fill;
            if (n > total - s) n = total - s;
            if (n == 0) {
                std::this_thread::yield();
                continue;
            }
            for (uint32_t k = 0; k < n; k++) v[k] = (float)(s + k);
            tap_push(g, v.data(), (int)n);
            s += n;
        }
    });
    std::vector<float> out(700);
    uint32_t next = 0, rng = 3;
    while (next < total) {
        const int got = eng_tap_read(g, out.data(), 1 + (int)((ts::lcg(rng) >> 16) % 700));
        if (got == 0) std::this_thread::yield();
        for (int k = 0; k < got; k++) {
            if (out[k] != (float)next) {
                failed = true;
                ADD_FAILURE() << "sample " << next << " read as " << out[k];
                break;
            }
            next++;
        }
        if (failed) break;
    }
    producer.join();
    eng_release(g);
}

// A render that checked the selection just before eng_mic(g, 0) must not
// leave the request raised after the host has deselected.
TEST(MicThreads, DeselectingWinsOverARenderInFlight) {
    Eng* g = eng_create(8000, 16);
    ASSERT_NE(g, nullptr);
    std::atomic<bool> stop{false};
    std::thread renderer([&] {
        std::vector<float> out(32);
        while (!stop.load(std::memory_order_relaxed)) eng_render(g, out.data());
    });
    for (int i = 0; i < 3000; i++) {
        eng_mic(g, 1);
        std::this_thread::yield();
        eng_mic(g, 0);
        // Any render that overlapped the switch has finished once the lock
        // is ours; later renders see the microphone deselected.
        elock_take(&g->core.lock);
        const int want = g->tap->mic_want.load();
        elock_give(&g->core.lock);
        if (want != 0) {
            ADD_FAILURE() << "microphone still wanted after deselecting, round " << i;
            break;
        }
    }
    stop = true;
    renderer.join();
    eng_release(g);
}
