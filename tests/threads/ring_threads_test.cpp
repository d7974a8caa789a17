// The input ring with its producer and its consumer on different threads.
// Synchronisation between the two comes from the ring's own counters only:
// the threads pace each other through relaxed reads, so ThreadSanitizer
// sees every missing release/acquire pair of the ring.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "eng_parts.h"
#include "test_support.h"

// A namespace of its own: the test program is compiled in batches of files.
namespace ring_threads_test {

namespace {

const int BLOCK = 64;
const uint32_t AIM = 512 + BLOCK;  // fill target + one block

// Frame s of the stream: left = s, right = -s (exact in float below 2^24).
void fill_frames(std::vector<float>& v, uint32_t s0, int n) {
    v.resize(2 * (size_t)n);
    for (int k = 0; k < n; k++) {
        v[2 * k] = (float)(s0 + k);
        v[2 * k + 1] = -(float)(s0 + k);
    }
}

uint32_t fill_level(Eng* g) {
    return g->in->spsc.head.load(std::memory_order_relaxed) - g->in->spsc.tail.load(std::memory_order_relaxed);
}

}  // namespace

// The producer tops the ring up to exactly target + block in irregular
// chunks; the renderer renders whenever it finds it there. Every pull then
// runs at a step of exactly 1, which passes frames through unchanged: each
// input frame must come out once, in order, on both channels.
TEST(RingThreads, EveryFrameArrivesOnceAndInOrder) {
    Eng* g = eng_create(8000, BLOCK);
    ASSERT_NE(g, nullptr);
    const int blocks = 4000;
    const uint32_t total = (uint32_t)blocks * BLOCK + AIM;
    std::atomic<bool> failed{false};

    std::thread producer([&] {
        std::vector<float> v;
        uint32_t s = 0, rng = 1;
        while (s < total && !failed.load(std::memory_order_relaxed)) {
            const uint32_t room = AIM - fill_level(g);
            if (room == 0) {
                std::this_thread::yield();
                continue;
            }
            uint32_t n = 1 + (ts::lcg(rng) >> 16) % 97;
            if (n > room) n = room;
            if (n > total - s) n = total - s;
            fill_frames(v, s, (int)n);
            eng_in_push(g, v.data(), (int)n);
            s += n;
        }
    });

    std::thread renderer([&] {
        std::vector<float> out(2 * BLOCK);
        uint32_t next = 0;
        for (int b = 0; b < blocks; b++) {
            while (fill_level(g) != AIM) std::this_thread::yield();
            eng_render(g, out.data());
            for (int k = 0; k < BLOCK; k++) {
                if (g->in->inL[k] != (float)next || g->in->inR[k] != -(float)next) {
                    ADD_FAILURE() << "block " << b << " frame " << k << ": " << g->in->inL[k]
                                  << ", " << g->in->inR[k] << " instead of " << next;
                    failed.store(true, std::memory_order_relaxed);
                    return;
                }
                next++;
            }
        }
    });
    renderer.join();
    failed.store(true, std::memory_order_relaxed);  // stops a producer still waiting
    producer.join();
    EXPECT_EQ(g->in->ratio, 1.0);
    EXPECT_EQ(g->in->in_under, 0);
    EXPECT_EQ(g->in->in_drop, 0);
}

// Overlapping: the producer pushes whenever the ring is below 1200 frames
// and the renderer renders whenever it holds at least 700, so appends run
// during pulls and the step moves away from 1. The output must be the
// stream resampled: consecutive values step by the read step (0.988 ...
// 1.012) and the right channel mirrors the left.
TEST(RingThreads, OverlappingPushesAndPullsKeepTheStreamIntact) {
    Eng* g = eng_create(8000, BLOCK);
    ASSERT_NE(g, nullptr);
    const int blocks = 6000;
    std::atomic<bool> done{false};

    std::thread producer([&] {
        std::vector<float> v;
        uint32_t s = 0, rng = 7;
        while (!done.load(std::memory_order_relaxed)) {
            if (fill_level(g) > 1200 || s > (1u << 23)) {
                std::this_thread::yield();
                continue;
            }
            const int n = 1 + (int)((ts::lcg(rng) >> 16) % 200);
            fill_frames(v, s, n);
            eng_in_push(g, v.data(), n);
            s += (uint32_t)n;
        }
    });

    std::thread renderer([&] {
        std::vector<float> out(2 * BLOCK);
        float last = -1.0f;  // last delivered value, -1 before the first
        int checked = 0;
        for (int b = 0; b < blocks; b++) {
            while (fill_level(g) < 700) std::this_thread::yield();
            eng_render(g, out.data());
            ASSERT_EQ(g->in->in_started, 1) << b;
            for (int k = 0; k < BLOCK; k++) {
                const float v = g->in->inL[k];
                ASSERT_EQ(g->in->inR[k], -v) << b << " " << k;
                // Float spacing is 1/32 at the largest values reached here;
                // a stale or torn frame would be thousands of frames off.
                if (last >= 0.0f) {
                    ASSERT_GE(v - last, 0.988f - 0.07f) << b << " " << k << " " << last;
                    ASSERT_LE(v - last, 1.012f + 0.07f) << b << " " << k << " " << last;
                }
                last = v;
                checked++;
            }
        }
        EXPECT_EQ(checked, blocks * BLOCK);
    });
    renderer.join();
    done.store(true, std::memory_order_relaxed);
    producer.join();
    EXPECT_EQ(g->in->in_under, 0);
    EXPECT_EQ(g->in->in_drop, 0);
    EXPECT_NE(g->in->ratio, 1.0);
}

}  // namespace ring_threads_test
