// The writer's block loop makes no heap call: every heap call made by a
// thread other than the test's own is counted while the writer plays a
// busy engine (every effect, four tracks, metronome) on a device that runs
// on the test's clock, a block at a time: every block is an ordinary one
// (never an underrun's recovery), however slow the machine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "../alsa/devclock.h"
#include "../linux/heap_hook.h"
#include "test_support.h"
#include "vexdsp.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<long> heap_calls{0};
thread_local bool test_thread = false;

void note() {
    if (counting.load(std::memory_order_relaxed) && !test_thread) heap_calls++;
}
}  // namespace

// Installed before main, so that every later heap call is seen.
const bool hooked = (heap_hook.store(note), true);

TEST(WriterAlloc, BlockLoopMakesNoHeapCalls) {
    test_thread = true;
    const int sr = 48000, block = 128;
    Eng* g = eng_create(sr, block);
    ASSERT_NE(g, nullptr);
    float p[P_COUNT] = {0};
    p[P_DRIVE] = 0.5f;
    p[P_BITS] = 10;
    p[P_DS] = 2;
    p[P_FTYPE] = 2;
    p[P_CUTOFF] = 800;
    p[P_DTIME] = 0.1f;
    p[P_DFB] = 0.5f;
    p[P_DMIX] = p[P_VMIX] = 0.5f;
    p[P_VSIZE] = 0.7f;
    p[P_MASTER] = 1;
    p[P_DRVON] = p[P_FLTON] = p[P_DLYON] = p[P_REVON] = 1;
    eng_set_fx(g, p);
    std::vector<int16_t> tone(sr * 3);
    for (size_t i = 0; i < tone.size(); i++) tone[i] = (int16_t)(6000 * std::sin(0.05 * i));
    for (int t = 0; t < 4; t++) eng_tape_load(g, t, tone.data(), (int64_t)tone.size());
    float tp[TP_COUNT];
    for (float& x : tp) x = 0;
    tp[TP_MON] = tp[TP_INGAIN] = tp[TP_OUTVOL] = 1;
    tp[TP_MET] = 1;
    tp[TP_BPM] = 120;
    tp[TP_BEATS] = 4;
    tp[TP_CLICK] = 0.5f;
    tp[TP_WIND] = 30;
    for (int i = 0; i < 4; i++) {
        tp[TP_IN + i] = 2;
        tp[TP_VOL + i] = 0.8f;
    }
    eng_tape_params(g, tp);
    eng_tape(g, TC_PLAY, 0);

    ts::ScratchDir dir("vexdsp-writer-alloc");
    ASSERT_FALSE(dir.path().empty());
    DevClock clk(dir / "clock");
    ASSERT_TRUE(clk.ok());
    const std::string dev = "paced:CLOCK=" + clk.path;
    ASSERT_EQ(eng_start(g, dev.c_str(), 4 * block), 1);
    float o[ST_COUNT] = {0};
    auto blocks = [&] {
        eng_status(g, o, ST_COUNT);
        return (long)o[ST_BLOCKS];
    };
    // Waits (the seconds only keep a broken build from hanging).
    auto wait_blocks = [&](long n) { return ts::wait_for([&] { return blocks() >= n; }, 20); };
    // Four blocks fill the buffer; the writer waits in the fifth write.
    ASSERT_TRUE(wait_blocks(5));
    for (long b = 6; b < 30; b++) {
        clk.advance(block);
        ASSERT_TRUE(wait_blocks(b));
    }
    counting = true;
    for (long b = 30; b < 130; b++) {
        clk.advance(block);
        ASSERT_TRUE(wait_blocks(b));
    }
    counting = false;
    eng_status(g, o, ST_COUNT);
    EXPECT_EQ(heap_calls.load(), 0);
    EXPECT_EQ(o[ST_UNDERRUNS], 0.0f) << "no underrun";
    EXPECT_EQ(o[ST_IDLE], 0.0f) << "the engine was busy";
    EXPECT_EQ(clk.xruns(), 0u);
    // The writer runs on until the process ends, as it does for a host
    // (the clock is let go: it no longer waits for the test; the scratch
    // folder goes, the device keeps its mapping of the clock).
}
