// The voice table fields that eng_status does not show: regions, loop points,
// crossfade, gains, envelope stage and release rate, controllers and the
// LFO's random source. Events go through the public queue and a render.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "eng_parts.h"

namespace {

// One engine at 1000 Hz with 8-frame blocks, so out holds 16 floats for two channels. A released
// voice is still in the table, at stage 3, after the render that released it, so tests can read it
// by index. Level is still 0 after the render that applies a note-on, so tests write it by hand
// when a release needs a known starting level.
struct Engine {
    Eng* g;
    std::vector<float> out;
    std::vector<float> data;
    explicit Engine(int n = 1000) : g(eng_create(1000, 8)), out(16), data(n, 0.5f) {
        EXPECT_NE(g, nullptr);
    }
    void render() { eng_render(g, out.data()); }
    // Installs data and parameters in slot idx; p defaults to gain 1, the
    // whole sample, forward, no loop.
    void slot(int idx, const float* p = nullptr, int n = -1) {
        float def[SP_COUNT] = {0};
        def[SP_GAIN] = 1.0f;
        def[SP_END] = 1.0f;
        eng_set_slot_data(g, idx, data.data(), n < 0 ? (int)data.size() : n);
        eng_set_slot_params(g, idx, p ? p : def);
    }
    const EVoice& v(int i) const { return g->vo.v[i]; }
    // Counts the voices that are not yet in release. nv also includes released records, so the two
    // numbers part after a note-off or a choke.
    int live() const {
        int c = 0;
        for (int i = 0; i < g->vo.nv; i++) c += g->vo.v[i].stage < 3;
        return c;
    }
};

// Starts from the same defaults as Engine::slot and chains changes in one expression. p points
// into the temporary, which lives until the full expression ends: long enough for the slot() call,
// but the pointer must not be kept.
struct Params {
    float p[SP_COUNT] = {0};
    Params() {
        p[SP_GAIN] = 1.0f;
        p[SP_END] = 1.0f;
    }
    Params& set(int i, float x) {
        p[i] = x;
        return *this;
    }
};

}  // namespace

// Each fraction is scaled by the sample length. For fractions within 0 .. 1 the region keeps at
// least two samples: 0.5 .. 0.5 of 1000 gives 500 .. 502, and a start of 1.0 is pulled back to 998
// to leave room. A NaN start counts as 0, and a huge or infinite end stops at the sample length.
TEST(VoiceTable, RegionsFromStartAndEndFractions) {
    struct Case {
        float start, end;
        int n, s, e;
    } cases[] = {
        {0.25f, 0.75f, 1000, 250, 750},
        {0.5f, 0.5f, 1000, 500, 502},
        {1.0f, 1.0f, 1000, 998, 1000},
        {0.7f, 1.0f, 1000, 700, 1000},  // 0.7f * 1000 is 699.99998
        {0.0f, 0.0f, 1000, 0, 2},
        {0.8f, 0.2f, 1000, 800, 802},   // end before start
        {-0.5f, 2.0f, 1000, 0, 1000},
        {0.0f, 1.0f, 2, 0, 2},
        {-1.0f, -1.0f, 1000, 0, -997},  // kept as computed; plays nothing
        {std::numeric_limits<float>::quiet_NaN(), 1e30f, 1000, 0, 1000},
        {-1e30f, std::numeric_limits<float>::infinity(), 1000, 0, 1000},
    };
    for (const Case& c : cases) {
        Engine x(c.n);
        x.slot(0, Params().set(SP_START, c.start).set(SP_END, c.end).p);
        eng_note_on(x.g, 60, 100);
        x.render();
        ASSERT_EQ(x.g->vo.nv, 1);
        EXPECT_EQ(x.v(0).s, c.s) << c.start << " .. " << c.end << " of " << c.n;
        EXPECT_EQ(x.v(0).e, c.e) << c.start << " .. " << c.end << " of " << c.n;
        // A region that begins at sample 250 also starts at 0, so pos is relative to the region.
        EXPECT_EQ(x.v(0).pos, 0.0);
    }
}

// Loop fractions refer to the whole sample, but ls and le are offsets into the region 250 .. 750
// in play order. Forward, 500 .. 600 becomes 500 - 250 = 250 and 600 - 250 = 350. Reversed, the
// offsets count back from the region's end: 750 - 600 = 150 and 750 - 500 = 250. A loop pushed
// against either edge keeps two samples.
TEST(VoiceTable, LoopPointsFollowThePlayDirection) {
    struct Case {
        float lstart, lend, xfade, reverse;
        int ls, le;
        double xf;
    } cases[] = {
        {0.5f, 0.6f, 0.5f, 0, 250, 350, 50.0},  // absolute 500 .. 600, avail 500
        {0.5f, 0.6f, 0.5f, 1, 150, 250, 50.0},  // avail 1000 - 600 = 400
        {0.5f, 0.6f, 0.009f, 0, 250, 350, 0.0},  // 0.9 samples: no crossfade
        {0.5f, 0.6f, 0.0101f, 0, 250, 350, (double)0.0101f * 100},  // just above 1
        {0.5f, 0.6f, 3.0f, 0, 250, 350, 100.0},  // at most the loop's length
        {0.0f, 0.0f, 1.0f, 0, 0, 2, 2.0},        // loop clamped to the region start
        {0.9f, 0.95f, 1.0f, 0, 498, 500, 2.0},   // and to its end
        {0.9f, 0.95f, 1.0f, 1, 0, 2, 2.0},       // reversed: avail 1000 - 750 = 250
        {0.2f, 0.3f, 0.5f, 0, 0, 50, 25.0},      // loop start raised to the region's
    };
    for (const Case& c : cases) {
        Engine x;
        x.slot(0, Params()
                      .set(SP_START, 0.25f)
                      .set(SP_END, 0.75f)
                      .set(SP_LOOP, 1)
                      .set(SP_LSTART, c.lstart)
                      .set(SP_LEND, c.lend)
                      .set(SP_XFADE, c.xfade)
                      .set(SP_REVERSE, c.reverse)
                      .p);
        eng_note_on(x.g, 60, 100);
        x.render();
        const EVoice& v = x.v(0);
        EXPECT_EQ(v.s, 250);
        EXPECT_EQ(v.e, 750);
        EXPECT_EQ(v.loop, 1);
        EXPECT_EQ(v.reverse, c.reverse != 0);
        EXPECT_EQ(v.ls, c.ls) << c.lstart << " " << c.lend << " rev " << c.reverse;
        EXPECT_EQ(v.le, c.le) << c.lstart << " " << c.lend << " rev " << c.reverse;
        // The crossfade is a share of the loop after clamping: the last row's loop shrinks to 50
        // samples, so 0.5 gives 25. Fractional lengths are kept, but anything under one sample
        // becomes 0.
        EXPECT_EQ(v.xf, c.xf) << c.lstart << " " << c.lend << " xfade " << c.xfade;
    }
}

// With xfade 1 each row asks for 500 samples. A loop from sample 3 gets 3, one from sample 0 gets
// none, and one from 400 gets 400.
TEST(VoiceTable, CrossfadeIsLimitedByMaterialBeforeTheLoop) {
    // Region 0 .. 1000, loop 500 samples long from lstart: a full-length
    // crossfade may only borrow the samples that lie before the loop start.
    struct Case {
        float lstart, lend;
        double xf;
    } cases[] = {{0.003f, 0.503f, 3.0}, {0.0f, 0.5f, 0.0}, {0.4f, 0.9f, 400.0}};
    for (const Case& c : cases) {
        Engine x;
        x.slot(0, Params().set(SP_LOOP, 1).set(SP_LSTART, c.lstart).set(SP_LEND, c.lend)
                      .set(SP_XFADE, 1.0f).p);
        eng_note_on(x.g, 60, 100);
        x.render();
        EXPECT_EQ(x.v(0).le - x.v(0).ls, 500);
        EXPECT_EQ(x.v(0).xf, c.xf) << c.lstart;
    }
}

TEST(VoiceTable, OneShotIgnoresNoteOffAndNeverLoops) {
    Engine x;
    x.slot(0, Params().set(SP_TRIGGER, 1).set(SP_LOOP, 1).p);
    eng_note_on(x.g, 60, 100);
    eng_note_off(x.g, 60);
    x.render();
    ASSERT_EQ(x.g->vo.nv, 1);
    EXPECT_EQ(x.v(0).oneshot, 1);
    // The slot asked for a loop, but the one-shot trigger overrides it.
    EXPECT_EQ(x.v(0).loop, 0);
    EXPECT_EQ(x.v(0).stage, 0);
    // All notes off reaches one-shot voices too.
    eng_cc(x.g, 123, 0);
    x.render();
    EXPECT_EQ(x.v(0).stage, 3);
}

// Queued events apply in order, so the note-off finds the voice that was started just before it.
// The release rate is the current level divided by the release time. A voice still at level 0
// counts as 0.0001, which keeps the rate above zero.
TEST(VoiceTable, NoteOnThenOffInOneBlockReleasesWithTheSlotsTime) {
    Engine x;
    x.slot(0, Params().set(SP_RELEASE, 0.5f).p);
    eng_note_on(x.g, 60, 100);
    eng_note_on(x.g, 61, 100);
    eng_note_off(x.g, 60);
    eng_note_off(x.g, 99);  // matches nothing
    x.render();
    EXPECT_EQ(x.v(0).stage, 3);
    EXPECT_EQ(x.v(0).rel_rate, 0.0001f / 0.5f);
    EXPECT_EQ(x.v(1).stage, 0);
    // A voice that has not been released carries a rate of 1.
    EXPECT_EQ(x.v(1).rel_rate, 1.0f);
    // A second note-off leaves a released voice as it is.
    x.g->vo.v[0].level = 0.8f;
    eng_note_off(x.g, 60);
    x.render();
    // Had the rate been worked out again from the new level, it would be 0.8 / 0.5 = 1.6.
    EXPECT_EQ(x.v(0).rel_rate, 0.0001f / 0.5f);
}

// From level 0.5 each of these times must give 0.5 / 0.002 = 250 per second. NaN takes the minimum
// too, so it never reaches the rate.
TEST(VoiceTable, ReleaseTimesBelowTheMinimumCountAsTwoMilliseconds) {
    const float rel[] = {0.0f, 0.001f, -3.0f, std::numeric_limits<float>::quiet_NaN()};
    for (float r : rel) {
        Engine x;
        x.slot(0, Params().set(SP_RELEASE, r).p);
        eng_note_on(x.g, 60, 100);
        x.render();
        x.g->vo.v[0].level = 0.5f;
        eng_note_off(x.g, 60);
        x.render();
        EXPECT_EQ(x.v(0).rel_rate, 0.5f / 0.002f) << r;
    }
}

// In pad mode with base note 36, note 36 plays slot 1 and note 37 slot 2, while 38 falls on a slot
// with no data. The choke ignores the slot's own release time and uses 4 ms: 0.6 / 0.004 = 150.
TEST(VoiceTable, RestrikingAPadChokesItWithTheFastRelease) {
    Engine x;
    eng_config(x.g, 1, 8, 36, 2.0f);
    x.slot(1);
    x.slot(2);
    eng_note_on(x.g, 36, 100);
    x.render();
    x.g->vo.v[0].level = 0.6f;
    const unsigned rng1 = x.g->vo.rng;
    eng_note_on(x.g, 36, 100);
    x.render();
    ASSERT_EQ(x.g->vo.nv, 2);
    EXPECT_EQ(x.v(0).stage, 3);
    EXPECT_EQ(x.v(0).rel_rate, 0.6f / 0.004f);
    EXPECT_EQ(x.v(1).stage, 0);
    EXPECT_EQ(x.v(1).note, 36);
    EXPECT_EQ(x.v(1).keytrack, 0);
    // The choked voice was the only live one: the LFO restarted.
    EXPECT_NE(x.g->vo.rng, rng1);

    // Another pad does not choke; an empty pad changes nothing at all.
    const unsigned rng2 = x.g->vo.rng;
    eng_note_on(x.g, 37, 100);
    eng_note_on(x.g, 38, 100);
    x.render();
    // Only note 37 added a record.
    EXPECT_EQ(x.g->vo.nv, 3);
    EXPECT_EQ(x.v(1).stage, 0);
    EXPECT_EQ(x.v(2).slot, 2);
    EXPECT_EQ(x.g->vo.rng, rng2);
}

// Outside pad mode the same key may sound several times, and one note-off releases every voice
// with that note.
TEST(VoiceTable, MelodicNotesStackWithoutChoke) {
    Engine x;
    x.slot(0);
    eng_note_on(x.g, 60, 100);
    eng_note_on(x.g, 60, 100);
    x.render();
    ASSERT_EQ(x.g->vo.nv, 2);
    EXPECT_EQ(x.live(), 2);
    EXPECT_EQ(x.v(1).keytrack, 1);
    eng_note_off(x.g, 60);  // releases both
    x.render();
    EXPECT_EQ(x.live(), 0);
}

// The limit counts live voices, not records: the fifth note makes nv 5 while live stays at 4. The
// voice that gives way takes the 4 ms release.
TEST(VoiceTable, VoiceLimitReleasesExactlyTheOldestLiveVoice) {
    Engine x;
    x.slot(0);
    eng_config(x.g, 0, 4, 36, 2.0f);
    for (int i = 0; i < 4; i++) eng_note_on(x.g, 60 + i, 100);
    x.render();
    x.g->vo.v[0].level = 0.2f;
    eng_note_on(x.g, 64, 100);
    x.render();
    ASSERT_EQ(x.g->vo.nv, 5);
    EXPECT_EQ(x.v(0).stage, 3);
    EXPECT_EQ(x.v(0).rel_rate, 0.2f / 0.004f);
    EXPECT_EQ(x.live(), 4);

    // A lowered limit still releases only one voice per note-on, and it
    // skips voices already released.
    eng_config(x.g, 0, 2, 36, 2.0f);
    eng_note_on(x.g, 65, 100);
    x.render();
    EXPECT_EQ(x.v(1).stage, 3);
    EXPECT_EQ(x.v(2).stage, 0);
    // Four were live; one was released and one added, so the count stays above the new limit of 2.
    EXPECT_EQ(x.live(), 4);

    // A limit of 0 releases one voice per note-on while any is live; with
    // none live it releases nothing.
    eng_config(x.g, 0, 0, 36, 2.0f);
    eng_all_off(x.g);
    eng_note_on(x.g, 70, 100);
    x.render();
    // The new note sounds even though the limit is 0.
    EXPECT_EQ(x.live(), 1);
}

// The table holds 12 records, live or not. Notes 41 .. 51 are already released, yet the held note
// 40 goes because it is the oldest, and the others move down one index.
TEST(VoiceTable, ThirteenthRecordDropsTheOldestEvenWhileHeld) {
    Engine x;
    x.slot(0);
    eng_note_on(x.g, 40, 100);
    for (int i = 1; i < 12; i++) {
        eng_note_on(x.g, 40 + i, 100);
        eng_note_off(x.g, 40 + i);
    }
    x.render();
    ASSERT_EQ(x.g->vo.nv, 12);
    EXPECT_EQ(x.v(0).stage, 0);
    eng_note_on(x.g, 90, 100);
    x.render();
    ASSERT_EQ(x.g->vo.nv, 12);
    for (int i = 0; i < 11; i++) EXPECT_EQ(x.v(i).note, 41 + i);
    EXPECT_EQ(x.v(11).note, 90);
    EXPECT_EQ(x.live(), 1);
}

// The pedal counts as down from controller value 64 and as up at 63. Lifting it releases the
// marked voices at their level of that moment, here 0.5 / 0.25 = 2.
TEST(VoiceTable, SustainHoldsNoteOffsUntilThePedalRises) {
    Engine x;
    x.slot(0, Params().set(SP_RELEASE, 0.25f).p);
    eng_note_on(x.g, 60, 100);
    eng_note_on(x.g, 62, 100);
    eng_cc(x.g, 64, 64);
    eng_note_off(x.g, 60);
    x.render();
    EXPECT_EQ(x.g->vo.sustain, 1);
    EXPECT_EQ(x.v(0).sustained, 1);
    EXPECT_EQ(x.v(0).stage, 0);
    eng_cc(x.g, 64, 127);  // a second pedal-down changes nothing
    x.render();
    EXPECT_EQ(x.v(0).stage, 0);
    x.g->vo.v[0].level = 0.5f;
    eng_cc(x.g, 64, 63);
    x.render();
    EXPECT_EQ(x.g->vo.sustain, 0);
    EXPECT_EQ(x.v(0).sustained, 0);
    EXPECT_EQ(x.v(0).stage, 3);
    EXPECT_EQ(x.v(0).rel_rate, 0.5f / 0.25f);
    EXPECT_EQ(x.v(1).stage, 0);  // never had its note-off
}

// Controller 123 leaves a voice that is already releasing at its slow rate. Controller 120
// recomputes the rate from the current level with the 4 ms release: 0.3 / 0.004 = 75.
TEST(VoiceTable, SoundOffRetargetsReleasingVoicesNotesOffDoesNot) {
    Engine x;
    x.slot(0, Params().set(SP_RELEASE, 1.0f).p);
    eng_note_on(x.g, 60, 100);
    eng_note_off(x.g, 60);
    x.render();
    ASSERT_EQ(x.v(0).stage, 3);
    const float slow = x.v(0).rel_rate;
    EXPECT_EQ(slow, 0.0001f);
    x.g->vo.v[0].level = 0.3f;
    eng_cc(x.g, 123, 0);
    x.render();
    EXPECT_EQ(x.v(0).rel_rate, slow);
    eng_cc(x.g, 120, 0);
    x.render();
    EXPECT_EQ(x.v(0).rel_rate, 0.3f / 0.004f);
}

// The pedal is holding this voice when everything is switched off, so the slot's one-second
// release must not be used.
TEST(VoiceTable, AllOffReleasesFastAndLiftsThePedal) {
    Engine x;
    x.slot(0, Params().set(SP_RELEASE, 1.0f).p);
    eng_cc(x.g, 64, 100);
    eng_note_on(x.g, 60, 100);
    eng_note_off(x.g, 60);
    eng_all_off(x.g);
    x.render();
    EXPECT_EQ(x.g->vo.sustain, 0);
    EXPECT_EQ(x.v(0).stage, 3);
    EXPECT_EQ(x.v(0).rel_rate, 0.0001f / 0.004f);
    EXPECT_EQ(x.v(0).sustained, 1);  // the mark stays
}

// amp is gain * (1 - velsens + velsens * (vel / 127)^1.5). Velocity 64 gives 0.5039^1.5 = 0.3577,
// and 254 gives 2^1.5 = 2.828.
TEST(VoiceTable, VelocityAndPanGains) {
    struct Case {
        float gain, velsens, pan;
        int vel;
        float amp, gl, gr;
    } cases[] = {
        {1.0f, 1.0f, 0.0f, 64, 0.3577374f, 1.0f, 1.0f},
        {2.0f, 0.0f, 0.0f, 5, 2.0f, 1.0f, 1.0f},
        {1.0f, 0.5f, -1.0f, 0, 0.5f, 1.4142135f, 0.0f},
        {1.0f, 1.0f, 1.0f, 127, 1.0f, 0.0f, 1.4142135f},
        {1.0f, 1.0f, 0.0f, 254, 2.828427f, 1.0f, 1.0f},  // velocity is not clamped
    };
    for (const Case& c : cases) {
        Engine x;
        x.slot(0, Params().set(SP_GAIN, c.gain).set(SP_VELSENS, c.velsens)
                      .set(SP_PAN, c.pan).p);
        eng_note_on(x.g, 60, c.vel);
        x.render();
        const EVoice& v = x.v(0);
        EXPECT_NEAR(v.amp, c.amp, 1e-5f) << c.vel;
        EXPECT_NEAR(v.gl, c.gl, 1e-6f) << c.pan;
        EXPECT_NEAR(v.gr, c.gr, 1e-6f) << c.pan;
        // Constant power: a centred voice has 1 on both sides, and a hard-panned one has the
        // square root of 2 on one side.
        EXPECT_NEAR(v.gl * v.gl + v.gr * v.gr, 2.0f, 1e-6f);
        EXPECT_EQ(v.rel_rate, 1.0f);
        EXPECT_EQ(v.level, 0.0f);
    }
}

TEST(VoiceTable, LfoDrawsOnlyWhenNoVoiceIsLive) {
    Engine x;
    x.slot(0);
    // Values other than 0 make the reset visible.
    x.g->vo.lfo_phase = 0.3;
    x.g->vo.lfo_t = 2.0;
    eng_note_on(x.g, 60, 100);
    x.render();
    EXPECT_EQ(x.g->vo.rng, 3643240405u);
    EXPECT_FLOAT_EQ(x.g->vo.lfo_sh, 0.6965159f);
    // The top 24 bits of the state map to -1 .. just under 1, and they fit a float exactly.
    EXPECT_EQ(x.g->vo.lfo_sh, (float)(3643240405u >> 8) / 8388608.0f - 1.0f);
    EXPECT_EQ(x.g->vo.lfo_phase, 0.0);
    EXPECT_EQ(x.g->vo.lfo_t, 0.0);

    x.g->vo.lfo_phase = 0.3;
    eng_note_on(x.g, 64, 100);  // 60 is still live
    x.render();
    EXPECT_EQ(x.g->vo.rng, 3643240405u);
    EXPECT_EQ(x.g->vo.lfo_phase, 0.3);

    eng_note_off(x.g, 60);
    eng_note_off(x.g, 64);
    // Both note-offs come first in the queue, so this note finds only releasing voices, and the
    // LFO restarts with the next number of the sequence.
    eng_note_on(x.g, 67, 100);
    x.render();
    EXPECT_EQ(x.g->vo.rng, 3855318832u);
    EXPECT_FLOAT_EQ(x.g->vo.lfo_sh, 0.7952727f);
    EXPECT_EQ(x.g->vo.lfo_phase, 0.0);
}

// Bend is range * (a - 8192) / 8192, so 4096 gives 12 * -0.5 = -6. The value is not clamped: the
// lowest int must give -262145 times the range, although a - 8192 no longer fits a 32-bit int
// there.
TEST(VoiceTable, ModWheelAndBend) {
    Engine x;
    eng_config(x.g, 0, 8, 36, 12.0f);
    struct Case {
        int a;
        float bend;
    } cases[] = {{8192, 0.0f}, {0, -12.0f}, {16383, 12.0f * 8191.0f / 8192.0f},
                 {4096, -6.0f}, {-2147483647 - 1, -12.0f * 262145.0f}};
    for (const Case& c : cases) {
        eng_bend(x.g, c.a);
        x.render();
        EXPECT_EQ(x.g->vo.bend, c.bend) << c.a;
    }
    eng_cc(x.g, 1, 127);
    x.render();
    EXPECT_EQ(x.g->vo.mw, 1.0f);
    eng_cc(x.g, 1, 64);
    eng_cc(x.g, 7, 100);  // not a controller of the voice table
    x.render();
    EXPECT_EQ(x.g->vo.mw, 64.0f / 127.0f);
    EXPECT_EQ(x.g->vo.sustain, 0);
}
