// Tape step details that need live input or a hand-set transport: input
// gain, monitoring, input and track meters, the winding sound's averaging,
// gain ramps, the activity result and absurd parameters.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "eng_parts.h"
#include "dsp/cpu.h"
#include "tape/mix.h"
#include "tape/tape.h"

// A namespace of its own: the test program is compiled in batches of files.
namespace tape_core_test {

namespace {

Eng* make(int sr = 8000, int block = 64) {
    Eng* g = eng_create(sr, block);
    EXPECT_NE(g, nullptr);
    return g;
}

// One tape step on cleared output buffers, as the render cycle runs it.
int step(Eng* g) {
    ELockHold h(&g->core.lock);
    for (int k = 0; k < g->core.block; k++) g->core.L[k] = g->core.R[k] = 0.0f;
    return tape_process(g, g->core.block);
}

void set_input(Eng* g, float l, float r) {
    for (int k = 0; k < g->core.block; k++) {
        g->in->inL[k] = l;
        g->in->inR[k] = r;
    }
}

}  // namespace

TEST(TapeCore, InputGainRampsInPlace) {
    Eng* g = make();
    const int n = g->core.block;
    g->tape->tp[TP_MON] = 0.0f;
    g->tape->tp[TP_INGAIN] = 4.0f;
    const float want[] = {1.52f, 2.04f, 2.56f, 3.08f, 3.60f, 4.0f};
    float g0 = 1.0f;
    for (float w : want) {
        set_input(g, 1.0f, -0.5f);
        step(g);
        const float g1 = g->tape->gin_s;
        EXPECT_NEAR(g1, w, 2e-6f);
        EXPECT_EQ(g->in->inL[n - 1], g1);
        EXPECT_EQ(g->in->inR[n - 1], -0.5f * g1);
        EXPECT_EQ(g->in->inL[0], (1.0f * (g1 - g0)) / (float)n + g0);
        g0 = g1;
    }
    EXPECT_EQ(g->tape->gin_s, 4.0f);
    for (int b = 0; b < 50; b++) {
        set_input(g, 1.0f, -0.5f);
        step(g);
        ASSERT_EQ(g->tape->gin_s, 4.0f);
        ASSERT_EQ(g->in->inL[0], 4.0f);
    }
    // The scaled input feeds the input meters.
    EXPECT_EQ(g->tape->in_pk[0], 4.0f);
    EXPECT_EQ(g->tape->in_pk[1], 2.0f);
    // Down toward 0.5: steps of max(0.5, 1) * 0.13.
    g->tape->tp[TP_INGAIN] = 0.5f;
    step(g);
    EXPECT_NEAR(g->tape->gin_s, 3.87f, 1e-6f);
    // A small change lands at once. NaN counts as the default 1 and the gain
    // ramps there; an infinite gain is held at 1000, reached by the ramp.
    g->tape->tp[TP_INGAIN] = 3.9f;
    step(g);
    EXPECT_EQ(g->tape->gin_s, 3.9f);
    g->tape->tp[TP_INGAIN] = NAN;
    step(g);
    EXPECT_NEAR(g->tape->gin_s, 3.77f, 1e-6f);
    for (int b = 0; b < 30; b++) step(g);
    EXPECT_EQ(g->tape->gin_s, 1.0f);
    g->tape->tp[TP_INGAIN] = INFINITY;
    for (int b = 0; b < 10; b++) step(g);
    EXPECT_EQ(g->tape->gin_s, 1000.0f);
    g->tape->tp[TP_INGAIN] = 1.0f;
    for (int b = 0; b < 7700; b++) step(g);  // down by 0.13 a block
    set_input(g, 0.25f, 0.25f);
    step(g);
    EXPECT_EQ(g->tape->gin_s, 1.0f);
    EXPECT_EQ(g->in->inL[5], 0.25f);
}

TEST(TapeCore, MonitoringFadesOverEightBlocks) {
    Eng* g = make();
    const int n = g->core.block;
    // Default: TP_MON on, the monitor gain starting at 0.
    float m0 = 0.0f;
    for (int b = 1; b <= 8; b++) {
        set_input(g, 0.5f, -0.25f);
        step(g);
        const float m1 = g->tape->mon_s;
        EXPECT_NEAR(m1, b < 8 ? 0.13f * (float)b : 1.0f, 1e-6f) << b;
        EXPECT_EQ(g->core.L[n - 1], 0.5f * m1);
        EXPECT_EQ(g->core.R[n - 1], -0.25f * m1);
        EXPECT_EQ(g->core.L[0], 0.5f * ((1.0f * (m1 - m0)) / (float)n + m0));
        m0 = m1;
    }
    EXPECT_EQ(g->tape->mon_s, 1.0f);
    // While the microphone path is on, TP_MICMON (default off) decides.
    g->tap->mic_on = 1;
    for (int b = 0; b < 8; b++) step(g);
    EXPECT_EQ(g->tape->mon_s, 0.0f);
    set_input(g, 0.5f, 0.5f);
    step(g);
    EXPECT_EQ(g->core.L[n - 1], 0.0f);
    g->tape->tp[TP_MICMON] = 1.0f;
    step(g);
    EXPECT_NEAR(g->tape->mon_s, 0.13f, 1e-7f);
    g->tap->mic_on = 0;
    g->tape->tp[TP_MON] = 0.5f;  // not above 0.5: off
    step(g);
    EXPECT_EQ(g->tape->mon_s, 0.0f);
}

TEST(TapeCore, InputAndTrackMeters) {
    Eng* g = make();
    const int n = g->core.block;
    for (int k = 0; k < n; k++) {
        g->in->inL[k] = k == 3 ? 0.8f : 0.1f;
        g->in->inR[k] = k == 5 ? -0.6f : 0.1f;
    }
    // Per track: armed switch and input selection; mono = |(L + R) * 0.5|.
    struct Case {
        float arm, in, pk;
    } cases[] = {{1, 0, 0.8f}, {1, 1.9f, 0.6f}, {1, -3, 0.45f}, {0.5f, 0, 0.0f}};
    for (int i = 0; i < 4; i++) {
        g->tape->tp[TP_ARM + i] = cases[i].arm;
        g->tape->tp[TP_IN + i] = cases[i].in;
    }
    step(g);
    for (int i = 0; i < 4; i++) EXPECT_FLOAT_EQ(g->tape->tt[i].pk, cases[i].pk) << i;
    EXPECT_EQ(g->tape->in_pk[0], 0.8f);
    EXPECT_EQ(g->tape->in_pk[1], 0.6f);
    // Silence: meters decay by 0.85 per block; other selections of the mix.
    for (float in : {2.0f, 7.0f, NAN, 1e30f, -1e30f}) {
        g->tape->tp[TP_IN + 3] = in;
        g->tape->tp[TP_ARM + 3] = 1.0f;
        for (int k = 0; k < n; k++) {
            g->in->inL[k] = k == 3 ? 0.8f : 0.1f;
            g->in->inR[k] = k == 5 ? -0.6f : 0.1f;
        }
        step(g);
        EXPECT_FLOAT_EQ(g->tape->tt[3].pk, 0.45f) << in;
    }
    const float pk0 = g->tape->tt[0].pk;
    g->tape->tp[TP_ARM] = 0.0f;
    set_input(g, 0.0f, 0.0f);
    step(g);
    EXPECT_EQ(g->tape->tt[0].pk, pk0 * 0.85f);
    EXPECT_EQ(g->tape->in_pk[0], 0.8f * 0.85f);
}

TEST(TapeCore, PlaybackGainDucksWhileAWindowRecords) {
    Eng* g = make();
    TTrack& t = g->tape->tt[1];
    const float ipk[3] = {0, 0, 0};
    t.rin = 100;
    t.rout = ROUT_OPEN;
    const float down[] = {0.75f, 0.5f, 0.25f, 0.0f, 0.0f, 0.0f};
    for (float w : down) {
        mix_track(g, 1, g->core.block, 1, 1.0f, 1.0f, ipk);
        EXPECT_EQ(t.pg, w);
    }
    t.rout = 5000;  // punch-out point set: fades back in and holds
    const float up[] = {0.25f, 0.5f, 0.75f, 1.0f, 1.0f, 1.0f, 1.0f};
    for (float w : up) {
        mix_track(g, 1, g->core.block, 1, 1.0f, 1.0f, ipk);
        EXPECT_EQ(t.pg, w);
    }
    t.rout = ROUT_OPEN;
    mix_track(g, 1, g->core.block, 0, 1.0f, 1.0f, ipk);  // only while moving
    EXPECT_EQ(t.pg, 1.0f);
}

namespace {

// The winding sound of one block, computed frame by frame as the tape step
// must: w frames averaged per output frame, smoothed, on a gain ramp.
void wind_reference(const Eng* g, double sp, float s0, float s1, std::vector<float>& L,
                    std::vector<float>& R) {
    const int n = g->core.block;
    const int64_t w = sp >= 1.0 ? (int64_t)sp : 1;
    const bool fwd = g->tape->ts == TS_FF;
    float z0 = g->tape->sz[0], z1 = g->tape->sz[1];
    for (int k = 0; k < n; k++) {
        const int64_t p0 = g->tape->P + (int64_t)((double)k * sp * (fwd ? 1.0 : -1.0)) - (fwd ? 0 : w);
        const int64_t lo = std::max<int64_t>(p0, 0);
        const int64_t up = std::min<int64_t>(p0 + w, g->tape->maxt);
        float l = 0.0f, r = 0.0f;
        if (up > lo) {
            for (int i = 0; i < 4; i++) {
                const float vol = g->tape->tp[TP_MUTE + i] > 0.5f ? 0.0f : g->tape->tp[TP_VOL + i];
                float gl, gr;
                pan_gains(g->tape->tp[TP_PAN + i], &gl, &gr);
                const float tl = vol * gl, tr = vol * gr;
                if ((tl == 0.0f && tr == 0.0f) || lo >= g->tape->tt[i].hi) continue;
                int64_t sum = 0;
                for (int64_t q = lo; q < up; q++) sum += g->tape->tt[i].d[q];
                const float x = (float)sum / (float)(up - lo) / 32768.0f;
                l += tl * x;
                r += tr * x;
            }
        }
        const float gk = (((float)(k + 1) * (s1 - s0)) / (float)n + s0) * 0.9f;
        z0 = z0 + (l - z0) * 0.6f;
        z1 = z1 + (r - z1) * 0.6f;
        L[(size_t)k] = z0 * gk;
        R[(size_t)k] = z1 * gk;
    }
}

void wind_at(Eng* g, int dir, int64_t p, double speed, float sg) {
    g->tape->ts = g->tape->wts = dir;
    g->tape->tpaused = g->tape->wpaused = 0;
    g->tape->P = p;
    g->tape->wsp = speed;
    g->tape->sg = sg;
}

}  // namespace

TEST(TapeCore, WindingSoundAveragesTheTapePassingTheHead) {
    Eng* g = make(8000, 64);
    const int n = g->core.block;
    g->tape->tp[TP_MON] = 0.0f;
    g->tape->tp[TP_SCRUB] = 1.0f;
    // Four tracks: centre, left at half volume, muted, and one whose content
    // lies beyond its length (not heard).
    for (int i = 0; i < 4; i++)
        for (int q = 0; q < 6000; q++) g->tape->tt[i].d[q] = (int16_t)((q * 37 + i * 1000) % 20000 - 10000);
    g->tape->tt[0].hi = g->tape->tt[1].hi = g->tape->tt[2].hi = 6000;
    g->tape->tt[3].hi = 0;
    g->tape->tp[TP_VOL] = 1.0f;
    g->tape->tp[TP_VOL + 1] = 0.5f;
    g->tape->tp[TP_PAN + 1] = -1.0f;
    g->tape->tp[TP_MUTE + 2] = 1.0f;

    struct Case {
        int dir;
        int64_t p;
        double speed;
        float sg;
    } cases[] = {
        {TS_REW, 10, 30.0, 1.0f},    // first frame averages frames 0 ... 9
        {TS_FF, 1000, 30.0, 1.0f},
        {TS_FF, 1000, 7.7, 0.5f},    // gain ramp 0.5 -> 0.6
        {TS_REW, 5000, 2.009, 0.0f}, // fading in from silence
        {TS_FF, 5990, 30.0, 1.0f},   // runs off the loaded length
    };
    for (const Case& c : cases) {
        wind_at(g, c.dir, c.p, c.speed, c.sg);
        g->tape->sz[0] = g->tape->sz[1] = 0.0f;
        std::vector<float> L((size_t)n), R((size_t)n);
        const float s1 = std::min(c.sg + 0.1f, 1.0f);
        wind_reference(g, c.speed, c.sg, s1, L, R);
        EXPECT_EQ(step(g), 1);
        for (int k = 0; k < n; k++) {
            ASSERT_EQ(g->core.L[k], L[(size_t)k]) << c.p << " frame " << k;
            ASSERT_EQ(g->core.R[k], R[(size_t)k]) << c.p << " frame " << k;
        }
        EXPECT_EQ(g->tape->sg, s1);
    }
    // The REW case by hand: frames 0 ... 9 of tracks 0 and 1.
    wind_at(g, TS_REW, 10, 30.0, 1.0f);
    g->tape->sz[0] = g->tape->sz[1] = 0.0f;
    step(g);
    int64_t s0 = 0, s1 = 0;
    for (int q = 0; q < 10; q++) {
        s0 += g->tape->tt[0].d[q];
        s1 += g->tape->tt[1].d[q];
    }
    const float x0 = (float)s0 / 10.0f / 32768.0f, x1 = (float)s1 / 10.0f / 32768.0f;
    EXPECT_FLOAT_EQ(g->core.L[0], (x0 + 0.5f * 1.41421354f * x1) * 0.6f * 0.9f);
    EXPECT_FLOAT_EQ(g->core.R[0], (x0 + 0.5f * 8.6595606e-17f * x1) * 0.6f * 0.9f);
}

TEST(TapeCore, WindingSoundGainRampsAndHolds) {
    Eng* g = make(8000, 64);
    g->tape->tp[TP_SCRUB] = 1.0f;
    wind_at(g, TS_FF, 0, 0.0, 0.0f);
    for (int b = 1; b <= 10; b++) {
        step(g);
        EXPECT_NEAR(g->tape->sg, 0.1f * (float)b, 1e-6f);
    }
    for (int b = 0; b < 100; b++) {
        step(g);
        ASSERT_EQ(g->tape->sg, 1.0f) << b;
    }
    g->tape->tp[TP_SCRUB] = 0.0f;
    const float down[] = {0.75f, 0.5f, 0.25f, 0.0f};
    for (float w : down) {
        step(g);
        EXPECT_EQ(g->tape->sg, w);
    }
    // No sound and a gain of 0: the smoothing state is cleared.
    g->tape->sz[0] = g->tape->sz[1] = 0.3f;
    step(g);
    EXPECT_EQ(g->tape->sz[0], 0.0f);
    EXPECT_EQ(g->tape->sz[1], 0.0f);
}

TEST(TapeCore, SwitchToANonMovingStateClosesWindows) {
    Eng* g = make();
    g->tape->ts = TS_PLAY;
    g->tape->tpaused = 1;
    g->tape->wts = TS_STOP;
    g->tape->P = 0;
    g->tape->tt[2].rin = 5;
    g->tape->tt[2].rout = ROUT_OPEN;
    step(g);
    EXPECT_EQ(g->tape->ts, TS_STOP);
    EXPECT_LT(g->tape->tt[2].rin, 0);
}

TEST(TapeCore, ActivityResult) {
    Eng* g = make();
    g->tape->tp[TP_MON] = 0.0f;
    EXPECT_EQ(step(g), 0);
    g->in->in_started = 1;
    EXPECT_EQ(step(g), 1);
    g->in->in_started = 0;
    g->tap->cap_open = 1;
    EXPECT_EQ(step(g), 1);
    g->tap->cap_open = 0;
    EXPECT_EQ(step(g), 0);
    g->tape->tg = 0.5f;  // still fading out after this block
    EXPECT_EQ(step(g), 1);
    EXPECT_EQ(step(g), 0);  // reached 0 in this block
    EXPECT_EQ(g->tape->tg, 0.0f);
    wind_at(g, TS_FF, 0, 0.0, 0.0f);
    EXPECT_EQ(step(g), 1);  // winding
    g->tape->wts = TS_STOP;
    EXPECT_EQ(step(g), 0);  // switches at once: nothing pending any more
    EXPECT_EQ(g->tape->ts, TS_STOP);
    wind_at(g, TS_REW, 1000, 5.0, 0.5f);
    g->tape->wts = TS_STOP;
    EXPECT_EQ(step(g), 1);  // waits for the winding sound to fade
    EXPECT_EQ(g->tape->ts, TS_REW);
    g->tape->tpaused = g->tape->wpaused = 1;
    g->tape->ts = g->tape->wts = TS_PLAY;
    g->tape->sg = 0.0f;
    EXPECT_EQ(step(g), 0);  // paused play is quiet
}

TEST(TapeCore, AbsurdParametersAndSpeedsStayOnTheTape) {
    const float bad[] = {NAN, INFINITY, -INFINITY, 1e30f, -1e30f, 3e9f, -3e9f, -1.0f, 0.0f};
    for (float v : bad) {
        Eng* g = make(1000, 64);
        for (int i = 0; i < 4; i++) {
            for (int q = 0; q < 3000; q++) g->tape->tt[i].d[q] = (int16_t)(q * 11);
            g->tape->tt[i].hi = g->tape->tt[i].top = 3000;
        }
        for (int i = 0; i < TP_COUNT; i++) g->tape->tp[i] = v;
        g->tape->tp[TP_SCRUB] = 1.0f;  // the winding sound reads the tape
        const int cmds[] = {TC_PLAY, TC_FF, TC_REW, TC_FF, TC_PAUSE, TC_STOP, TC_REW};
        for (int c : cmds) {
            tape_cmd(g, c, 0);
            for (int b = 0; b < 12; b++) {
                set_input(g, 0.5f, -0.5f);
                step(g);
                ASSERT_GE(g->tape->P, 0);
                ASSERT_LE(g->tape->P, g->tape->maxt);
            }
        }
        // Speeds far beyond the tape, both directions, at either end.
        g->tape->tp[TP_WIND] = INFINITY;
        for (double sp : {1e12, 1e300, (double)INFINITY}) {
            for (int dir : {TS_FF, TS_REW}) {
                for (int64_t p : {(int64_t)0, (int64_t)1500, g->tape->maxt}) {
                    wind_at(g, dir, p, sp, 1.0f);
                    step(g);
                    EXPECT_EQ(g->tape->P, dir == TS_FF ? g->tape->maxt : 0) << v << " " << sp;
                }
            }
        }
        click(g, g->core.block);
    }
}

// Track playback, frame by frame as written down, against the tape step's
// vector pass on every path the CPU can run: moving and settled gains,
// blocks with frames left over after groups of eight and sixteen, and a
// block cut short by the end of the tape.
TEST(TapeCore, TrackPlaybackMatchesTheFrameByFrameFormulaBitForBit) {
    struct Case {
        int block;
        float p0, g0, g1;  // playback gain before, tape gain ramp
        bool ducked;       // playback gain falls by 0.25 (else rises toward 1)
        int64_t room;      // frames left before the end of the tape
    } cases[] = {{256, 1.0f, 1.0f, 1.0f, false, 1 << 20},  {61, 1.0f, 0.25f, 0.5f, false, 1 << 20},
                 {64, 0.75f, 1.0f, 1.0f, true, 1 << 20},   {1024, 1.0f, 0.9f, 0.65f, true, 1 << 20},
                 {256, 1.0f, 1.0f, 1.0f, false, 101},       {13, 0.5f, 0.3f, 0.3f, false, 1 << 20},
                 {61, 1.0f, 0.8f, 0.8f, false, 1 << 20},    {40, 0.5f, 1.0f, 1.0f, true, 1 << 20}};
    for (int level = SIMD_SSE2; level <= simd_max(); level++)
    for (const Case& c : cases) {
        simd_force(level);
        Eng* g = make(8000, c.block);
        const int i = 2;
        TTrack& t = g->tape->tt[i];
        for (int64_t k = 0; k < 4096; k++) t.d[k] = (int16_t)((k * 7919) % 65536 - 32768);
        t.hi = t.top = 4096;  // playback reads no frame from top on
        g->tape->tp[TP_VOL + i] = 0.7f;
        g->tape->tp[TP_PAN + i] = -0.3f;
        g->tape->P = 1000;
        g->tape->maxt = g->tape->P + c.room;
        t.pg = c.p0;
        t.rin = c.ducked ? 0 : -1;
        t.rout = ROUT_OPEN;
        for (int k = 0; k < c.block; k++) g->core.L[k] = g->core.R[k] = 0.25f;
        const float ipk[3] = {0, 0, 0};
        mix_track(g, i, c.block, 1, c.g0, c.g1, ipk);

        float gl, gr;
        pan_gains(-0.3f, &gl, &gr);
        const float p1 = c.ducked ? c.p0 - 0.25f : std::fmin(c.p0 + 0.25f, 1.0f);
        const float dp = p1 - c.p0, dg = c.g1 - c.g0;
        const int m = c.room < c.block ? (int)c.room : c.block;
        float pk = 0.0f;
        for (int k = 0; k < c.block; k++) {
            float l = 0.25f, r = 0.25f;
            if (k < m) {
                const float w = (float)(k + 1) / (float)c.block;
                const float s = (w * dp + c.p0) *
                                ((w * dg + c.g0) * ((float)t.d[g->tape->P + k] / 32768.0f)) * 0.7f;
                l += gl * s;
                r += gr * s;
                pk = std::fabs(s) > pk ? std::fabs(s) : pk;
            }
            ASSERT_EQ(g->core.L[k], l) << "path " << level << " block " << c.block << " frame " << k;
            ASSERT_EQ(g->core.R[k], r) << "path " << level << " block " << c.block << " frame " << k;
        }
        EXPECT_EQ(t.pk, pk) << c.block;
        EXPECT_EQ(t.pg, p1);
    }
    simd_force(simd_max());
}

}  // namespace tape_core_test
