// Engine record, event ring, setters and render-cycle details that the
// public interface does not show.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <vector>

#include "eng_parts.h"
#include "dsp/fxmath.h"

namespace {

// The low default rate keeps the tape short, so a test that does not depend on the rate gets a
// cheap engine.
Eng* make(int sr = 8000, int block = 64) {
    Eng* g = eng_create(sr, block);
    EXPECT_NE(g, nullptr);
    return g;
}

// Calls the render cycle directly to get its result, 1 for a block that was worked out and 0 for
// an idle one. The core lock is held for the whole call and released by the hold's destructor
// after the result is taken.
int render_locked(Eng* g) {
    ELockHold h(&g->core.lock);
    return render(g);
}

}  // namespace

// Reads the engine's fields before any event or render has touched them. The tables are written
// out here as plain numbers, so a change to a default must be made in this test as well.
TEST(EngineCore, DefaultsOfANewEngine) {
    Eng* g = make(48000, 256);
    EXPECT_EQ(g->core.sr, 48000);
    EXPECT_EQ(g->core.block, 256);
    EXPECT_EQ(g->vo.max_voices, 8);
    EXPECT_EQ(g->vo.kit_base, 36);
    EXPECT_EQ(g->vo.bend_range, 2.0f);
    EXPECT_EQ(g->vo.kit, 0);
    EXPECT_EQ(g->vo.nv, 0);
    EXPECT_EQ(g->vo.rng, 22222u);
    const float fx_defaults[P_COUNT] = {0, 16, 1, 0, 18000, 0, 0, 0, 0, 0,
                                        0, 0,  0, 0, 1,     0, 0, 0, 0};
    for (int i = 0; i < P_COUNT; i++) EXPECT_EQ(g->core.fxp[i], fx_defaults[i]) << "fxp " << i;
    for (int i = 0; i < LP_COUNT; i++) EXPECT_EQ(g->vo.lfop[i], i == LP_RATE ? 5.0f : 0.0f);
    const float tp_defaults[TP_COUNT] = {0, 0, 1, 1, 1, 0, 120, 4, 0, 30, 0, 0, 0, 0, 2, 2,
                                         2, 2, 0.8f, 0.8f, 0.8f, 0.8f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < TP_COUNT; i++) EXPECT_EQ(g->tape->tp[i], tp_defaults[i]) << "tp " << i;
    // 600 seconds at 48000 Hz. The cell count below follows from it: 28800000 / 2048 = 14062.5,
    // rounded up so that the last half cell is covered.
    EXPECT_EQ(g->tape->maxt, 28800000);
    EXPECT_EQ(g->tape->ncell, 14063);
    EXPECT_EQ(g->tape->gin_s, 1.0f);
    EXPECT_EQ(g->tape->undo_take, -1);
    for (const TTrack& t : g->tape->tt) {
        EXPECT_NE(t.d, nullptr);
        EXPECT_NE(t.u, nullptr);
        // The -1 values mean "none": 0 would be a valid index or position, so it could not say
        // that nothing is in progress.
        EXPECT_NE(t.env, nullptr);
        EXPECT_EQ(t.rin, -1);
        EXPECT_EQ(t.take, -1);
        EXPECT_EQ(t.pg, 1.0f);
        EXPECT_EQ(t.hi, 0);
    }
    EXPECT_EQ(g->in->ring_target, 512);
    EXPECT_NE(g->in->ring, nullptr);
    EXPECT_NE(g->tap->buf, nullptr);
    EXPECT_NE(g->in->inL, nullptr);
    EXPECT_NE(g->in->inR, nullptr);
    EXPECT_NE(g->core.fx, nullptr);
    EXPECT_EQ(g->core.fx->sr, 48000.0f);
}

// The header's default blocks are exactly what a new engine holds.
TEST(EngineCore, HeaderDefaultBlocksEqualTheEngine) {
    // Uses another rate and block size than the test above, so the defaults are also shown not to
    // depend on them.
    Eng* g = make(44100, 128);
    const float fx[P_COUNT] = VEXDSP_FX_DEFAULTS;
    const float tp[TP_COUNT] = VEXDSP_TAPE_DEFAULTS;
    const float slot[SP_COUNT] = VEXDSP_SLOT_DEFAULTS;
    const float lfo[LP_COUNT] = VEXDSP_LFO_DEFAULTS;
    for (int i = 0; i < P_COUNT; i++) EXPECT_EQ(fx[i], g->core.fxp[i]) << "P " << i;
    for (int i = 0; i < TP_COUNT; i++) EXPECT_EQ(tp[i], g->tape->tp[i]) << "TP " << i;
    for (int s = 0; s < NSLOT; s++)
        for (int i = 0; i < SP_COUNT; i++) EXPECT_EQ(slot[i], g->vo.slot[s].p[i]) << s << " SP " << i;
    for (int i = 0; i < LP_COUNT; i++) EXPECT_EQ(lfo[i], g->vo.lfop[i]) << "LP " << i;
}

// The ring counts as empty when head equals tail, so a full ring must stop one short of meeting
// its head. Pushes past that point are dropped and the oldest events stay: of 600 pushed, 0 to 510
// remain in order.
TEST(EngineCore, EventRingHolds511AndKeepsOrder) {
    Eng* g = make();
    for (int i = 0; i < 600; i++) push(g, EV_CC, i, 0);
    // Adding QLEN before the remainder keeps the count from going negative once the tail has
    // wrapped below the head.
    EXPECT_EQ((g->core.qt - g->core.qh + QLEN) % QLEN, 511);
    for (int i = 0; i < 511; i++) EXPECT_EQ(g->core.q[(g->core.qh + i) % QLEN].a, i);
    render_locked(g);
    EXPECT_EQ(g->core.qh, g->core.qt);
    // The first round left head and tail at index 511, so this second fill crosses the end of the
    // array and checks the wrapped case.
    for (int i = 0; i < 600; i++) eng_note_off(g, i);
    EXPECT_EQ((g->core.qt - g->core.qh + QLEN) % QLEN, 511);
    EXPECT_EQ(g->core.q[g->core.qh].kind, EV_OFF);
}

// Nothing renders here, so the events stay in the ring from index 0 and can be read in push order.
// Arguments that an event does not use are stored as 0.
TEST(EngineCore, PushersUseTheirEventKinds) {
    Eng* g = make();
    eng_note_on(g, 60, 100);
    eng_note_off(g, 61);
    eng_cc(g, 64, 127);
    eng_bend(g, 9000);
    eng_all_off(g);
    eng_tape(g, TC_LOCATE, 777);
    const EEv want[] = {{EV_ON, 60, 100}, {EV_OFF, 61, 0},  {EV_CC, 64, 127},
                        {EV_BEND, 9000, 0}, {EV_ALLOFF, 0, 0}, {EV_LOOP, TC_LOCATE, 777}};
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(g->core.q[i].kind, want[i].kind);
        EXPECT_EQ(g->core.q[i].a, want[i].a);
        EXPECT_EQ(g->core.q[i].b, want[i].b);
    }
}

// Only the upper bound is enforced: 12 becomes 8, while 0 and -4 are stored as given. Code that
// reads the voice limit must therefore cope with zero and negative values.
TEST(EngineCore, ConfigClampsTheVoiceLimitFromAbove) {
    Eng* g = make();
    struct Case {
        int in, stored;
    } cases[] = {{12, 8}, {8, 8}, {3, 3}, {0, 0}, {-4, -4}};
    for (const Case& c : cases) {
        eng_config(g, 1, c.in, 40, 7.0f);
        EXPECT_EQ(g->vo.max_voices, c.stored);
    }
    EXPECT_EQ(g->vo.kit, 1);
    EXPECT_EQ(g->vo.kit_base, 40);
    EXPECT_EQ(g->vo.bend_range, 7.0f);
}

// Replacing a slot's data must drop the voices playing it, since they would go on reading the old
// buffer. The rest close up without changing order: notes 100 to 105 sit on slots 3, 1, 3, 5, 3,
// 2, so 101, 103 and 105 remain.
TEST(EngineCore, SlotDataRemovesThatSlotsVoicesInOrder) {
    Eng* g = make();
    const int slots[] = {3, 1, 3, 5, 3, 2};
    for (int i = 0; i < 6; i++) {
        g->vo.v[i] = EVoice{};
        g->vo.v[i].slot = slots[i];
        g->vo.v[i].note = 100 + i;
    }
    g->vo.nv = 6;
    std::vector<float> data(5000, 0.25f);
    eng_set_slot_data(g, 3, data.data(), 5000);
    // The slot holds the caller's own pointer, not a copy, so the buffer has to outlive its use by
    // the engine.
    EXPECT_EQ(g->vo.slot[3].d, data.data());
    EXPECT_EQ(g->vo.slot[3].n, 5000);
    ASSERT_EQ(g->vo.nv, 3);
    EXPECT_EQ(g->vo.v[0].note, 101);
    EXPECT_EQ(g->vo.v[1].note, 103);
    EXPECT_EQ(g->vo.v[2].note, 105);

    g->vo.slot[3].p[SP_GAIN] = 0.7f;
    // A null pointer forces the length to 0 whatever count comes with it, so no voice can be given
    // a length without data.
    eng_set_slot_data(g, 3, nullptr, 5000);
    EXPECT_EQ(g->vo.slot[3].d, nullptr);
    EXPECT_EQ(g->vo.slot[3].n, 0);
    EXPECT_EQ(g->vo.slot[3].p[SP_GAIN], 0.7f);  // parameters stay

    // Valid slots end at 16, so 17 is the first index past them. Both setters must ignore such an
    // index; otherwise they would write outside the slot array.
    for (int idx : {17, -1, 1000}) {
        eng_set_slot_data(g, idx, data.data(), 10);
        float p[SP_COUNT];
        for (float& x : p) x = 9.0f;
        eng_set_slot_params(g, idx, p);
    }
    EXPECT_EQ(g->vo.nv, 3);
    // Looks for the 9.0 marker in the valid slots too, in case a bad index was wrapped or clamped
    // onto one of them.
    for (const ESlot& s : g->vo.slot) EXPECT_NE(s.p[SP_ROOT], 9.0f);
}

// Nearly every element gets its own value, so a copy that is too short or shifted shows up at the
// index where it goes wrong. Slot 16 is used because it is the last valid one.
TEST(EngineCore, SettersCopyWholeBlocks) {
    Eng* g = make();
    float p[P_COUNT], l[LP_COUNT], sp[SP_COUNT];
    for (int i = 0; i < P_COUNT; i++) p[i] = (float)i + 0.5f;
    for (int i = 0; i < LP_COUNT; i++) l[i] = (float)-i;
    for (int i = 0; i < SP_COUNT; i++) sp[i] = (float)i * 2.0f;
    eng_set_fx(g, p);
    eng_set_lfo(g, l);
    eng_set_slot_params(g, 16, sp);
    for (int i = 0; i < P_COUNT; i++) EXPECT_EQ(g->core.fxp[i], p[i]);
    for (int i = 0; i < LP_COUNT; i++) EXPECT_EQ(g->vo.lfop[i], l[i]);
    for (int i = 0; i < SP_COUNT; i++) EXPECT_EQ(g->vo.slot[16].p[i], sp[i]);
}

// At 1000 Hz the 0.5 s tail is 500 frames, or five blocks of 100. Those five still render, and the
// sixth enters idle and clears the effects.
TEST(EngineCore, FxClearedOnceOnEnteringIdle) {
    Eng* g = make(1000, 100);  // tail 0.5 s = 6th quiet block
    for (int b = 0; b < 5; b++) EXPECT_EQ(render_locked(g), 1);
    // A reverb line: the delay's lines are left alone while it is stopped,
    // since a stop has silenced them already.
    float* line = g->core.fx->comb[0][0].buf;
    line[5] = 1.0f;
    EXPECT_EQ(render_locked(g), 0);
    EXPECT_EQ(g->core.idle, 1);
    EXPECT_EQ(line[5], 0.0f);  // cleared on entry
    line[5] = 1.0f;
    EXPECT_EQ(render_locked(g), 0);
    EXPECT_EQ(line[5], 1.0f);  // not again while idle
    // Five active blocks, the one that entered idle and one more while idle make seven.
    EXPECT_EQ(g->core.G, 7 * 100);            // the clock runs while idle
    // A ringing send wakes the engine; the next idle entry clears again.
    g->core.fx->d_run = 1;
    // Set by hand together with the run flag above, this stands for a delay still being fed. That
    // alone must end idle and restart the quiet count, with no note played.
    g->core.fx->gin_d = 0.5f;
    EXPECT_EQ(render_locked(g), 1);
    EXPECT_EQ(g->core.idle, 0);
    EXPECT_EQ(g->core.quiet_blocks, 0);
}

// The first render brings the counter to INT_MAX and the second must leave it there. One more
// increment would overflow a signed int, and a negative count would look like an engine that has
// only just gone quiet.
TEST(EngineCore, QuietCounterSaturates) {
    Eng* g = make(1000, 100);
    g->core.quiet_blocks = INT_MAX - 1;
    render_locked(g);
    render_locked(g);
    EXPECT_EQ(g->core.quiet_blocks, INT_MAX);
    EXPECT_EQ(g->core.idle, 1);
}

// The tail stays between 0.5 and 6 seconds in these cases. A mix of 0.0005 counts as off, while
// 0.0006 lets a 4 s delay reach the upper figure. A NaN delay time must fall back to 0.5, or
// comparisons with the tail would always be false.
TEST(EngineCore, TailTime) {
    Eng* g = make();
    struct Case {
        float dmix, dtime, vmix, tail;
    } cases[] = {{0, 0, 0, 0.5f},         {0.5f, 0.4f, 0.3f, 3.6f}, {0.0005f, 4, 0, 0.5f},
                 {0.0006f, 4, 0, 6.0f},   {0, 0, 0.0005f, 0.5f},    {0.5f, 0.1f, 0, 0.5f},
                 {0.5f, NAN, 0, 0.5f}};
    for (const Case& c : cases) {
        g->core.fxp[P_DMIX] = c.dmix;
        g->core.fxp[P_DTIME] = c.dtime;
        g->core.fxp[P_VMIX] = c.vmix;
        EXPECT_NEAR(tail_time(g), c.tail, 1e-6f);
    }
}

TEST(EngineCore, OutputStageClipsAndMeters) {
    Eng* g = make(8000, 4);
    // The clipper passes levels up to 0.8 and bends the rest as 0.8 + 0.2 * tanh((x - 0.8) / 0.2).
    // For 2.0 the argument is 1.2 / 0.2 = 6.
    const float knee = 0.8f + 0.2f * std::tanh(6.0f);
    float in[4] = {0.8f, 2.0f, -2.0f, 0.1f};
    // Halved here and doubled again by the output volume, so the clipper sees the listed values
    // only if the volume is applied first.
    for (int i = 0; i < 4; i++) g->core.L[i] = g->core.R[i] = in[i] * 0.5f;
    g->tape->tp[TP_OUTVOL] = 2.0f;
    output_stage(g, 4);
    EXPECT_FLOAT_EQ(g->core.L[0], 0.8f);
    EXPECT_FLOAT_EQ(g->core.L[1], knee);
    EXPECT_FLOAT_EQ(g->core.R[2], -knee);
    EXPECT_FLOAT_EQ(g->core.R[3], 0.1f);
    // The meter reads the clipped level, not the 2.0 that went in.
    EXPECT_FLOAT_EQ(g->core.peak[0], knee);

    // Meters: 0.5 then a block peaking at 0.3 reads 0.45; at 0.6 reads 0.6.
    g->tape->tp[TP_OUTVOL] = 1.0f;
    struct Case {
        float blockpk, meter;
    } cases[] = {{0.3f, 0.45f}, {0.6f, 0.6f}};
    for (const Case& c : cases) {
        // Each case starts from the same old reading. It falls to nine tenths per block, 0.5 to
        // 0.45, and a louder block replaces it at once.
        g->core.peak[0] = g->core.peak[1] = 0.5f;
        // The peak is negative, so the meter has to take magnitudes.
        for (int i = 0; i < 4; i++) g->core.L[i] = g->core.R[i] = (i == 2) ? -c.blockpk : 0.0f;
        output_stage(g, 4);
        EXPECT_FLOAT_EQ(g->core.peak[0], c.meter);
        EXPECT_FLOAT_EQ(g->core.peak[1], c.meter);
    }
}

TEST(EngineCore, IdleZeroesTheMeters) {
    Eng* g = make(1000, 100);
    g->core.peak[0] = g->core.peak[1] = 0.7f;
    // The sixth block enters idle. Decay alone would still leave about 0.41 after five blocks, so
    // the exact zeros below come from the idle path.
    for (int b = 0; b < 6; b++) render_locked(g);
    EXPECT_EQ(g->core.peak[0], 0.0f);
    EXPECT_EQ(g->core.peak[1], 0.0f);
}
