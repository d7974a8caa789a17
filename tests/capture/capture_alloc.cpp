// The capture thread's steady loop (read, decode, convert, deliver to the
// ring and the tap) makes no heap call. Every heap call of the process is
// counted while the thread reads from a paced device and the test thread
// only sleeps; the library's calls to malloc and friends resolve here.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include "../linux/heap_hook.h"
#include "vexdsp.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<long> heap_calls{0};

void note() {
    if (counting.load(std::memory_order_relaxed)) heap_calls.fetch_add(1);
}

// No heap call of its own: it is also called while counting.
double status(Eng* g, int i) {
    double o[TST_COUNT];
    eng_tape_status(g, o, TST_COUNT);
    return o[i];
}
}  // namespace

// Installed before main, so that every later heap call is seen.
const bool hooked = (heap_hook.store(note), true);

// Converting (device at 48 kHz, engine at 44.1 kHz) with the tap on, and
// at the engine rate.
TEST(CaptureAlloc, SteadyReadingMakesNoHeapCall) {
    for (int rate : {48000, 0}) {
        Eng* g = eng_create(44100, 256);
        ASSERT_NE(g, nullptr);
        eng_tap(g, 1);
        eng_cap_config(g, "S24_3LE", rate);
        ASSERT_EQ(eng_cap_open(g, "vcap:RAMP=3", 2), 1);
        // The waits' bounds only keep a broken build from hanging.
        for (int i = 0; i < 20000 && status(g, 16) < 20; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GE(status(g, 16), 20) << "the device does not deliver";
        const double reads = status(g, 16);
        counting = true;
        // 300 ms at least, and at least 20 reads however late the capture
        // thread runs on a busy machine.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (int i = 0; i < 20000 && status(g, 16) <= reads + 20; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        counting = false;
        EXPECT_GT(status(g, 16), reads + 20);
        EXPECT_EQ(heap_calls.load(), 0) << "device rate " << rate;
        eng_cap_open(g, nullptr, 2);  // the thread stays, idle
        heap_calls = 0;
    }
}
