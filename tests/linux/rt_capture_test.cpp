// Real-time safety of the capture thread: its steady loop (read, decode,
// convert, deliver to the ring and the tap) and the renders that take its
// input make no heap call, take no lock but the engine's two and make no
// blocking or system call outside its device reads, on any thread. Counted
// by the interposers in rt_watch.cpp against a paced test capture device.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "eng_parts.h"
#include "rt_watch.h"
#include "vexdsp.h"

namespace {

double tape_status(Eng* g, int i) {
    double o[TST_COUNT];
    eng_tape_status(g, o, TST_COUNT);
    return o[i];
}

void sleep_ms(int ms) {
    RtExempt e;  // the test's own pacing
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

// Converting (device 48 kHz, engine 44.1 kHz) and at the engine rate, with
// the tap on, while the test thread records the captured input and drains
// the tap.
TEST(RtCapture, CaptureLoopAndRendersAfterOpening) {
    for (int rate : {48000, 0}) {
        Eng* g = eng_create(44100, 256);
        ASSERT_NE(g, nullptr);
        rt_clear_allowed();
        rt_allow_lock(g->core.lock.m);
        rt_allow_lock(g->core.qlock.m);
        eng_tap(g, 1);
        eng_cap_config(g, "S24_3LE", rate);
        ASSERT_EQ(eng_cap_open(g, "vcap:RAMP=3", 2), 1);
        for (int i = 0; i < 20000 && tape_status(g, 16) < 20; i++) sleep_ms(1);
        ASSERT_GE(tape_status(g, 16), 20) << "the device does not deliver";
        float tp[TP_COUNT];
        std::copy(g->tape->tp, g->tape->tp + TP_COUNT, tp);
        tp[TP_ARM] = 1;
        eng_tape_params(g, tp);
        std::vector<float> out(512), tap(4096);
        const double reads = tape_status(g, 16);

        rt_arm();
        eng_tape(g, TC_REC, 0);
        // 60 renders at least, and at least 20 reads however late the
        // capture thread runs on a busy machine (the bound only keeps a
        // broken build from hanging).
        auto read_count = [&] {
            RtExempt e;  // the test's own look
            return tape_status(g, 16);
        };
        for (int b = 0; b < 60 || read_count() < reads + 21; b++) {
            eng_render(g, out.data());
            eng_tap_read(g, tap.data(), (int)tap.size());
            sleep_ms(5);
            if (b > 4000) break;
        }
        eng_tape(g, TC_STOP, 0);
        eng_render(g, out.data());
        rt_disarm();

        EXPECT_GT(tape_status(g, 16), reads + 20) << "the capture thread kept reading";
        EXPECT_GT(tape_status(g, 24), 0.0) << "the input was recorded";
        std::string r = rt_report();
        EXPECT_TRUE(r.empty()) << "device rate " << rate << ":\n" << r;
        // The device stays open: the next round also watches this thread
        // delivering to an engine that nobody renders (its ring runs full).
    }
}
