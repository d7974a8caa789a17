// Renders must not touch the heap: every heap call the process makes while
// a render runs on this thread is counted. The library's calls to malloc and
// friends resolve to the definitions below.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "heap_hook.h"
#include "vexdsp.h"

namespace {
thread_local bool counting = false;
thread_local long heap_calls = 0;

void note() {
    if (counting) heap_calls++;
}
}  // namespace

// Installed before main, so that every later heap call is seen.
const bool hooked = (heap_hook.store(note), true);

TEST(Alloc, RendersMakeNoHeapCalls) {
    Eng* g = eng_create(8000, 256);
    ASSERT_NE(g, nullptr);
    float p[P_COUNT] = {0};
    p[P_BITS] = 8;
    p[P_DS] = 2;
    p[P_CUTOFF] = 1800;
    p[P_MASTER] = 1;
    p[P_DRVON] = p[P_FLTON] = p[P_DLYON] = p[P_REVON] = 1;
    p[P_DRIVE] = 0.5f;
    p[P_FTYPE] = 3;
    p[P_DMIX] = p[P_VMIX] = 0.5f;
    p[P_DTIME] = 0.1f;
    eng_set_fx(g, p);
    float tp[TP_COUNT] = {0};
    tp[TP_MON] = tp[TP_INGAIN] = tp[TP_OUTVOL] = 1;
    tp[TP_MET] = 1;
    tp[TP_BPM] = 120;
    tp[TP_BEATS] = 4;
    tp[TP_CLICK] = 0.5f;
    tp[TP_WIND] = 30;
    tp[TP_SCRUB] = 1;
    tp[TP_ARM] = 1;
    for (int i = 0; i < 4; i++) {
        tp[TP_IN + i] = 2;
        tp[TP_VOL + i] = 0.8f;
    }
    eng_tape_params(g, tp);
    std::vector<float> out(512), in(512, 0.25f);
    std::vector<float> slot(1000, 0.5f);
    eng_set_slot_data(g, 1, slot.data(), 1000);
    eng_config(g, 1, 8, 36, 2.0f);

    // Recording with live input, effects, metronome and voices; then
    // winding with its sound; then a stop, undo and idle blocks.
    counting = true;
    eng_tape(g, TC_REC, 0);
    for (int b = 0; b < 600; b++) {
        eng_in_push(g, in.data(), 256);
        if (b % 7 == 0) eng_note_on(g, 37, 100);
        if (b == 200) eng_tape(g, TC_STOP, 0);
        if (b == 220) eng_tape(g, TC_UNDO, 0);
        if (b == 230) eng_tape(g, TC_FF, 0);
        if (b == 300) eng_tape(g, TC_REW, 0);
        if (b == 400) eng_tape(g, TC_STOP, 0);
        eng_render(g, out.data());
    }
    counting = false;
    EXPECT_EQ(heap_calls, 0);
    double st[TST_COUNT];
    ASSERT_EQ(eng_tape_status(g, st, TST_COUNT), TST_COUNT);
    EXPECT_GT(st[TST_AT(0, TRK_VERSION)], 100.0);  // track 0's version: recorded block by block
    EXPECT_EQ(st[TST_UNDO], 2.0);                  // and the take was undone
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
