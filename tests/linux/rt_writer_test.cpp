// Real-time safety of the writer thread: its block loop (render, convert to
// 16-bit, write) and the microphone path's read-deliver-render make no heap
// call, take no lock but the engine's two and make no blocking or system
// call outside the device calls, on any thread. Counted by the interposers
// in rt_watch.cpp against the paced test devices of tests/alsa.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "backend_linux/writer.h"
#include "eng_parts.h"
#include "rt_watch.h"
#include "test_support.h"
#include "vexdsp.h"

namespace {

void sleep_ms(int ms) {
    RtExempt e;  // the test's own pacing
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Waits for something that happens however slow the machine (the seconds
// only keep a broken build from hanging); the waiting is the test's own,
// not counted while a watch is armed.
bool wait_until(const std::function<bool()>& pred, double seconds = 20) {
    RtExempt e;
    return ts::wait_for(pred, seconds);
}

// A busy engine: every effect, four tracks playing, the metronome, track 0
// armed for recording.
Eng* busy_engine(int block) {
    Eng* g = eng_create(48000, block);
    if (!g) return nullptr;
    rt_clear_allowed();
    rt_allow_lock(g->core.lock.m);
    rt_allow_lock(g->core.qlock.m);
    float p[P_COUNT] = {0.5f, 10, 2, 2, 800, 0.4f, 0.1f, 0.5f, 0.7f, 1, 0.5f,
                        0.7f, 0.3f, 0.5f, 1, 1, 1, 1, 1};
    eng_set_fx(g, p);
    std::vector<int16_t> tone(48000 * 3);
    for (size_t i = 0; i < tone.size(); i++) tone[i] = (int16_t)(6000 * std::sin(0.05 * (double)i));
    for (int t = 1; t < 4; t++) eng_tape_load(g, t, tone.data(), (int64_t)tone.size());
    float tp[TP_COUNT];
    std::copy(g->tape->tp, g->tape->tp + TP_COUNT, tp);
    tp[TP_MET] = 1;
    tp[TP_CLICK] = 0.5f;
    tp[TP_ARM] = 1;
    eng_tape_params(g, tp);
    return g;
}

}  // namespace

TEST(RtWriter, BlockLoopWhileRecordingPushedInput) {
    Eng* g = busy_engine(128);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(eng_start(g, "paced", 512), 1);
    ASSERT_TRUE(wait_until([&] { return g->core.blocks.load() > 20; }));
    std::vector<float> in(2 * 480);
    for (size_t i = 0; i < in.size(); i++) in[i] = 0.3f * std::sin(0.02f * (float)i);

    rt_arm();
    eng_tape(g, TC_REC, 0);
    // 80 pushes at least, and at least 80 blocks recorded however late the
    // writer runs on a busy machine.
    const int b0 = g->core.blocks.load();
    for (int i = 0; i < 80 || g->core.blocks.load() < b0 + 80; i++) {
        eng_in_push(g, in.data(), 480);  // about 10 ms of input per 10 ms
        sleep_ms(10);
        ASSERT_LT(i, 2000) << "the writer stopped";
    }
    eng_tape(g, TC_STOP, 0);
    sleep_ms(50);
    rt_disarm();

    std::string r = rt_report();
    EXPECT_TRUE(r.empty()) << r;
    double s[TST_COUNT];
    eng_tape_status(g, s, TST_COUNT);
    EXPECT_GT(s[TST_AT(0, TRK_LENGTH)], 0.0) << "the writer recorded the pushed input";

    // The writer thread is watched: a planted fault in its renders counts
    // (planted where the filter computes coefficients: new cutoffs force it).
    float p[P_COUNT] = {0.5f, 10, 2, 2, 800, 0.4f, 0.1f, 0.5f, 0.7f, 1, 0.5f,
                        0.7f, 0.3f, 0.5f, 1, 1, 1, 1, 1};
    rt_plant(true);
    rt_arm();
    for (float cutoff : {1600.0f, 800.0f, 1600.0f}) {
        p[P_CUTOFF] = cutoff;
        eng_set_fx(g, p);
        sleep_ms(10);
    }
    rt_disarm();
    rt_plant(false);
    EXPECT_GT(rt_total(RT_HEAP), 0);
    writer_stop(g);
}

TEST(RtWriter, MicrophonePathReadDeliverRender) {
    ts::ScratchDir scratch("vexdsp-rtmic");
    const std::string dir = scratch.path();
    ASSERT_FALSE(dir.empty());
    setenv("VXDIR", dir.c_str(), 1);  // read by libasound at each open
    setenv("VXHW_CH", "0", 1);
    setenv("VXPLUG_CH", "0", 1);
    {
        std::vector<short> d(48000 * 20);
        for (size_t i = 0; i < d.size(); i++) d[i] = (short)(8000 * std::sin(0.03 * (double)i));
        std::ofstream(dir + "/mic.raw", std::ios::binary)
            .write((const char*)d.data(), (std::streamsize)(d.size() * 2));
    }
    Eng* g = busy_engine(256);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(eng_start(g, "paced", 1024), 1);
    ASSERT_TRUE(wait_until([&] { return g->core.blocks.load() > 2; }));
    eng_mic(g, 1);
    ASSERT_TRUE(wait_until([&] { return g->tap->mic_on.load() == 1; })) << "the microphone opens";
    const int b0 = g->core.blocks.load();
    ASSERT_TRUE(wait_until([&] { return g->core.blocks.load() > b0 + 10; }));

    rt_arm();
    eng_tape(g, TC_REC, 0);
    // 300 ms at least, and at least 50 blocks (about 270 ms of the
    // microphone) however late the writer runs on a busy machine.
    const int b1 = g->core.blocks.load();
    sleep_ms(300);
    EXPECT_TRUE(wait_until([&] { return g->core.blocks.load() >= b1 + 50; })) << "the writer stopped";
    eng_tape(g, TC_STOP, 0);
    sleep_ms(50);
    rt_disarm();

    std::string r = rt_report();
    EXPECT_TRUE(r.empty()) << r;
    double s[TST_COUNT];
    eng_tape_status(g, s, TST_COUNT);
    EXPECT_GT(s[TST_AT(0, TRK_LENGTH)], 0.0) << "the microphone was recorded";
    writer_stop(g);
}
