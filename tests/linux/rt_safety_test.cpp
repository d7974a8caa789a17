// Real-time safety: no render path allocates, frees, takes a lock other
// than the engine's two, or makes a blocking or system call, on any thread,
// once the engine exists. Counted by the interposers in rt_watch.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "eng_parts.h"
#include "rt_watch.h"
#include "vexdsp.h"

namespace {

// Arms the counters around body and expects every count to stay zero.
void expect_clean(const char* what, const std::function<void()>& body) {
    rt_arm();
    body();
    rt_disarm();
    std::string r = rt_report();
    EXPECT_TRUE(r.empty()) << what << ":\n" << r;
}

// One engine with every part in use, owned by the fixture; everything the
// host prepares happens before the watch starts.
class RtSafety : public ::testing::Test {
protected:
    static const int SR = 48000, BLOCK = 256;
    Eng* g = nullptr;
    std::vector<float> out = std::vector<float>(2 * BLOCK);
    std::vector<float> in = std::vector<float>(2 * 4096);
    std::vector<float> slot = std::vector<float>(24000);
    std::vector<int16_t> pcm = std::vector<int16_t>(SR * 4);
    float fx[P_COUNT] = {0}, tp[TP_COUNT] = {0};
    double tst[TST_COUNT];
    float st[ST_AT(NVOICE, 0)];

    void SetUp() override {
        g = eng_create(SR, BLOCK);
        ASSERT_NE(g, nullptr);
        rt_clear_allowed();
        rt_allow_lock(g->core.lock.m);
        rt_allow_lock(g->core.qlock.m);
        for (size_t i = 0; i < in.size(); i++) in[i] = 0.5f * std::sin((float)i * 0.01f);
        for (size_t i = 0; i < slot.size(); i++) slot[i] = std::sin((float)i * 0.03f);
        for (size_t i = 0; i < pcm.size(); i++) pcm[i] = (int16_t)(8000 * std::sin((float)i * 0.02f));
        float f[P_COUNT] = {0.6f, 8, 2, 3, 1500, 0.6f, 0.12f, 0.6f, 0.6f, 1, 0.5f,
                            0.85f, 0.3f, 0.5f, 1, 1, 1, 1, 1};
        std::copy(f, f + P_COUNT, fx);
        std::copy(g->tape->tp, g->tape->tp + TP_COUNT, tp);
        tp[TP_MET] = 1;
        tp[TP_CLICK] = 0.5f;
        tp[TP_SCRUB] = 1;
        tp[TP_COMPI] = 200;
        tp[TP_COMPE] = 500;
        eng_tape_load(g, 1, pcm.data(), (int64_t)pcm.size());
        eng_tape_load(g, 2, pcm.data(), (int64_t)pcm.size() / 2);
        eng_set_slot_data(g, 0, slot.data(), (int)slot.size());
        eng_set_slot_data(g, 1, slot.data(), 4000);
        rt_disarm();
    }
    void TearDown() override { eng_release(g); }

    void render(int k) {
        for (int i = 0; i < k; i++) eng_render(g, out.data());
    }
    void push_render(int k) {
        for (int i = 0; i < k; i++) {
            eng_in_push(g, in.data(), BLOCK);
            eng_render(g, out.data());
        }
    }
};

TEST_F(RtSafety, EveryRenderPathAfterCreation) {
    expect_clean("idle", [&] { render(50); });
    expect_clean("awake with monitored input", [&] { push_render(50); });

    expect_clean("every effect on, the metronome, parameter blocks", [&] {
        eng_set_fx(g, fx);
        eng_tape_params(g, tp);
        eng_tape(g, TC_PLAY, 0);
        push_render(200);
    });
    expect_clean("recording with punch and record offsets, undo, redo, clear", [&] {
        tp[TP_ARM] = 1;
        eng_tape_params(g, tp);
        eng_tape(g, TC_LOCATE, 0);
        eng_tape(g, TC_REC, 0);
        push_render(150);
        eng_tape(g, TC_PLAY, 0);  // punch out
        push_render(20);
        eng_tape(g, TC_REC, 0);  // punch in again
        push_render(40);
        eng_tape(g, TC_STOP, 0);
        push_render(10);
        eng_tape(g, TC_UNDO, 0);
        push_render(2);
        eng_tape(g, TC_UNDO, 0);
        push_render(2);
        eng_tape(g, TC_CLEAR, 2);
        push_render(2);
        eng_tape(g, TC_UNDO, 0);
        push_render(2);
    });
    expect_clean("winding with its sound, locate, pause", [&] {
        tp[TP_ARM] = 0;
        eng_tape_params(g, tp);
        eng_tape(g, TC_FF, 0);
        render(120);
        eng_tape(g, TC_REW, 0);
        render(120);
        eng_tape(g, TC_LOCATE, SR);
        eng_tape(g, TC_PLAY, 0);
        render(10);
        eng_tape(g, TC_PAUSE, 0);
        render(5);
        eng_tape(g, TC_PAUSE, 0);
        render(5);
    });
    expect_clean("events of every kind, voices, a full event queue", [&] {
        eng_config(g, 1, 8, 36, 2.0f);
        float sp[SP_COUNT] = {60, 0, 0, 1, 0, 0, 1, 1, 0, 0, 0.01f, 0.1f, 0.7f, 0.2f, 0.5f,
                              0.1f, 0.9f, 0.05f};
        eng_set_slot_params(g, 1, sp);
        float lfo[LP_COUNT] = {1, 5, 0, 0.5f, 0.5f, 0.5f, 1};
        eng_set_lfo(g, lfo);
        for (int i = 0; i < 40; i++) {
            eng_note_on(g, 36 + i % 16, 100);
            eng_cc(g, 1, i * 3);
            eng_bend(g, 8192 + i * 100);
            if (i % 5 == 0) eng_note_off(g, 36 + i % 16);
            render(1);
        }
        eng_cc(g, 64, 127);
        eng_cc(g, 64, 0);
        eng_cc(g, 120, 0);
        eng_cc(g, 123, 0);
        eng_all_off(g);
        for (int i = 0; i < 600; i++) eng_note_on(g, 40, 90);  // beyond the queue's room
        render(3);
        eng_status(g, st, (int)(sizeof st / sizeof *st));
        eng_tape_status(g, tst, TST_COUNT);
    });
    expect_clean("the playback kernel", [&] {
        std::vector<float>& L = in;  // reuse host buffers as outputs
        double pos = 0.0;
        for (int i = 0; i < 100; i++) {
            voice_render(slot.data(), 0, (int)slot.size(), &pos, 1.37, i & 1, i & 2, 0.5f, 0.6f, 0.8f,
                         0.7f, 0.7f, L.data(), L.data() + 1024, 1024);
        }
    });
    expect_clean("effect tails stopping, then idle", [&] {
        eng_tape(g, TC_STOP, 0);
        fx[P_DLYON] = fx[P_REVON] = fx[P_DRVON] = fx[P_FLTON] = 0;
        eng_set_fx(g, fx);
        render(SR * 25 / BLOCK);  // beyond the 21 s tail limit
    });
    double s[TST_COUNT];
    eng_tape_status(g, s, TST_COUNT);
    float e[ST_COUNT];
    eng_status(g, e, ST_COUNT);
    EXPECT_EQ(e[ST_IDLE], 1.0f);               // idle at the end
    EXPECT_GT(s[TST_AT(0, TRK_LENGTH)], 0.0);  // the take is on track 0
}

TEST_F(RtSafety, EffectsProcessorOnItsOwn) {
    FX* f = fx_create(44100);
    ASSERT_NE(f, nullptr);
    expect_clean("fx_process and fx_clear", [&] {
        for (int n : {1, 64, 1023, 1024, 1025, 4096}) {
            fx_process(f, in.data(), in.data() + 4096, n, fx);
        }
        fx_clear(f);
    });
    fx_destroy(f);
}

// The counters see what a render does deep inside: a fault planted in the
// filter stage's coefficient computation (a heap call, a foreign lock and a
// write) is counted under each kind, and the engine's own locks are not.
TEST_F(RtSafety, PlantedFaultIsCounted) {
    eng_set_fx(g, fx);
    push_render(5);
    rt_plant(true);
    rt_arm();
    for (float cutoff : {3000.0f, 1500.0f}) {  // new coefficients each block
        fx[P_CUTOFF] = cutoff;
        eng_set_fx(g, fx);
        push_render(1);
    }
    rt_disarm();
    rt_plant(false);
    EXPECT_GT(rt_total(RT_HEAP), 0);
    EXPECT_GT(rt_total(RT_LOCK), 0);
    EXPECT_GT(rt_total(RT_CALL), 0);
    std::string r = rt_report();
    EXPECT_NE(r.find("malloc"), std::string::npos) << r;
    EXPECT_NE(r.find("pthread_mutex_lock"), std::string::npos) << r;
    EXPECT_NE(r.find("write"), std::string::npos) << r;

    // Without the allowance, the engine's locks count as well.
    rt_clear_allowed();
    rt_arm();
    render(1);
    rt_disarm();
    EXPECT_GE(rt_total(RT_LOCK), 2);
}

}  // namespace
