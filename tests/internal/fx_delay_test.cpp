// Delay internals: the running state, the silence test, the 21-second tail
// limit, clearing on stop, and the delay time in samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/cpu.h"
#include "dsp/fxmath.h"
#include "fx_models.h"
#include "fx_proc.h"
#include "stage_model.h"

using Proc = ts::FxProc;
using fxm::model_delay;

namespace {

void delay_on(Proc& a, float time, float fb, float tone = 1.0f) {
    a.p[P_DLYON] = 1;
    a.p[P_DTIME] = time;
    a.p[P_DFB] = fb;
    a.p[P_DTONE] = tone;
    a.p[P_DMIX] = 1;
}

// Chunks of m frames until the delay stops; returns how many ran, or 0.
int chunks_until_stop(Proc& a, int m, int limit) {
    for (int k = 1; k <= limit; k++) {
        a.block(m);
        if (!a.f->d_run) return k;
    }
    return 0;
}

}  // namespace

TEST(FxDelayStage, StopsAfterSilenceLongerThanTheTimePlus03s) {
    struct Case {
        int sr, m;
        float seconds;
        int chunks;  // first k with k * m / sr > seconds + 0.3, plus fading
    } cases[] = {
        {1000, 64, 0.5f, 13},      // 0.832 > 0.8; 12 give 0.768
        {1000, 64, 0.0f, 5},       // 16-frame minimum, yet 0.3 s: 0.32
        // Clamped to 262140 frames, yet 10.3 s of silence: 444 chunks of
        // 1024 frames, after a first one in which the input still fades
        // (30 ms are 1323 frames).
        {44100, 1024, 10.0f, 1 + 444},
    };
    for (const Case& c : cases) {
        Proc a(c.sr);
        delay_on(a, c.seconds, 0.5f);
        a.blocks(2, c.m);
        EXPECT_EQ(a.f->d_run, 1);
        a.p[P_DLYON] = 0;
        EXPECT_EQ(chunks_until_stop(a, c.m, 1000), c.chunks) << c.seconds;
        EXPECT_EQ(a.f->dcur, -1.0f);
        EXPECT_EQ(a.f->gin_d, 0.0f);
    }
}

TEST(FxDelayStage, EchoesRestartTheSilenceCount) {
    // Echoes every 0.2 s decaying by 0.5: the last one above 0.000032
    // (0.5 * 0.5^13 = 0.000061) comes 14 * 0.2 = 2.8 s after the impulse,
    // and only 0.5 s of silence after it stops the delay.
    Proc a(1000);
    delay_on(a, 0.2f, 0.5f);
    a.blocks(2, 100);
    a.block(100, 0.5f);
    a.p[P_DLYON] = 0;
    int k = chunks_until_stop(a, 100, 1000);
    // Chunks are 0.1 s: the 28th ends at 2.9 s (last echo at 2.8 s), and
    // the silence runs out in the 6th chunk after it.
    EXPECT_EQ(k, 28 + 6);
    EXPECT_TRUE(ts::all_zero(a.f->dbuf[0], FX_DLEN));
    EXPECT_TRUE(ts::all_zero(a.f->dbuf[1], FX_DLEN));
    EXPECT_EQ(a.f->tone[0], 0.0f);
}

TEST(FxDelayStage, TailFadesDuringThe21stSecondThenStops) {
    // Echoes every 0.2 s with feedback 0.95 never fall silent within 21 s.
    // A twin that stays switched on hears the same echoes (the input is
    // silent either way) without the fade.
    Proc off(1000), on(1000);
    delay_on(off, 0.2f, 0.95f);
    delay_on(on, 0.2f, 0.95f);
    off.blocks(1, 64);
    on.blocks(1, 64);
    off.block(64, 0.5f);
    on.block(64, 0.5f);
    off.p[P_DLYON] = 0;
    int k = 1;
    for (;; k++) {
        std::vector<float> a = off.block(64), b = on.block(64);
        float d_off = off.f->d_off;
        float tg = d_off > 20.0f ? std::fmax(0.0f, 1.0f - (d_off - 20.0f)) : 1.0f;
        if (tg == 1.0f) {
            ASSERT_EQ(a, b) << k;
        } else if (off.f->d_run) {
            for (int i = 0; i < 64; i++) ASSERT_FLOAT_EQ(a[(size_t)i], b[(size_t)i] * tg) << k;
        }
        if (!off.f->d_run) break;
        ASSERT_LT(k, 400);
    }
    // 21 / 0.064 = 328.1: the 329th chunk passes 21 s.
    EXPECT_EQ(k, 329);
    EXPECT_TRUE(ts::all_zero(off.f->dbuf[0], FX_DLEN));
    EXPECT_TRUE(ts::all_zero(off.f->dbuf[1], FX_DLEN));
    EXPECT_EQ(on.f->d_run, 1);
}

TEST(FxDelayStage, ClearKeepsASwitchedOnDelayRunningAtItsTime) {
    Proc a(8000);
    delay_on(a, 0.1f, 0.5f);
    a.blocks(4, 256);
    a.p[P_DTIME] = 0.05f;  // gliding toward 400 samples
    a.block(256);
    EXPECT_GT(a.f->dcur, 400.0f);
    fx_clear(a.f);
    EXPECT_EQ(a.f->d_run, 0);
    a.block(256);
    EXPECT_EQ(a.f->d_run, 1);
    EXPECT_EQ(a.f->dcur, 400.0f);  // no glide after a clear
}

TEST(FxDelayStage, NonFiniteTimeNeverReachesTheReadPosition) {
    Proc a(8000);
    delay_on(a, 0.1f, 0.5f);
    a.blocks(2, 256);
    a.p[P_DTIME] = NAN;
    a.block(256, 0.5f);
    EXPECT_TRUE(std::isfinite(a.f->dcur));
    EXPECT_GE(a.f->dcur, 16.0f);
    a.p[P_DTIME] = 0.1f;
    a.block(256);
    EXPECT_TRUE(std::isfinite(a.f->dcur));
    // A non-finite time left in the record counts as unset: the next chunk
    // starts at the requested time.
    a.f->dcur = NAN;
    a.block(1);
    EXPECT_FLOAT_EQ(a.f->dcur, 800.0f);
    a.f->dcur = INFINITY;
    a.block(1);
    EXPECT_FLOAT_EQ(a.f->dcur, 800.0f);
}

TEST(FxDelayStage, TimeGlidesWithCoefficient00004) {
    Proc a(44100);
    delay_on(a, 0.1f, 0.0f);
    a.block(64);
    EXPECT_FLOAT_EQ(a.f->dcur, 4410.0f);
    a.p[P_DTIME] = 0.2f;
    // 99 % of the way after about 0.26 s.
    a.blocks(11466 / 64, 64);
    float left = (8820.0f - a.f->dcur) / 4410.0f;
    EXPECT_GT(left, 0.009f);
    EXPECT_LT(left, 0.0105f);
}

TEST(FxDelayStage, MatchesTheFrameByFrameModel) {
    struct Case {
        int sr, m;
    } cases[] = {{44100, 256}, {48000, 1024}, {8000, 61}, {1000, 7}, {2000, 1}};
    for (const Case& c : cases) {
        Proc a(c.sr), b(c.sr);
        std::vector<float> p = ts::fx_defaults();
        delay_on(a, 0.013f, 0.7f, 0.4f);
        p = a.p;
        p[P_DMIX] = 0.6f;
        unsigned seed = 1;
        int stops = 0;
        // On for 1 s with time and routing changes, off and silent for 2 s,
        // a short second run, then off and silent again.
        const int blocks = (int)(5.5 * c.sr / c.m) + 1;
        for (int blk = 0; blk < blocks; blk++) {
            int was = a.f->d_run;
            double t = (double)blk * c.m / c.sr;
            bool on = t < 1.0 || (t >= 3.0 && t < 3.5);
            p[P_DLYON] = on ? 1.0f : 0.0f;
            p[P_DTIME] = (t < 0.4 || t > 0.7) ? 0.0113f : 0.0371f;  // glides
            p[P_DPING] = (t > 0.2 && t < 0.6) || t > 3.2 ? 1.0f : 0.0f;
            std::vector<float> L = ts::noise(c.m, seed++, 0.5f), R = ts::noise(c.m, seed++, 0.5f);
            if (!on) {
                std::fill(L.begin(), L.end(), 0.0f);
                std::fill(R.begin(), R.end(), 0.0f);
            }
            ASSERT_TRUE(ts::stage_matches_model(fx_delay, a.f, model_delay, b.f, L, R, p.data()))
                << c.sr << " Hz, block " << blk;
            ASSERT_EQ(a.f->d_run, b.f->d_run);
            ASSERT_EQ(a.f->dcur, b.f->dcur);
            ASSERT_EQ(a.f->dw, b.f->dw);
            stops += was && !a.f->d_run;
        }
        EXPECT_GT(stops, 0) << c.sr;
    }
}

// The longest times read just ahead of the write index, and a chunk that
// is not a multiple of eight frames makes the writes straddle the end of the
// lines: on every vector path the stage must still match the model frame
// for frame, and the lines must hold the same bits (what is written near
// the end is read back only a line length later).
TEST(FxDelayStage, MatchesTheModelAtTheLongestTimesAcrossTheLineEnd) {
    for (int level = SIMD_SSE2; level <= simd_max(); level++) {
        simd_force(level);
        for (float seconds : {40.0f, 32.7671875f}) {  // 262140 and 262137.5 samples
            Proc a(8000), b(8000);
            std::vector<float> p = ts::fx_defaults();
            p[P_DLYON] = 1;
            p[P_DTIME] = seconds;
            p[P_DFB] = 0.9f;
            p[P_DTONE] = 0.3f;
            p[P_DMIX] = 0.8f;
            unsigned seed = 11;
            const int m = 333;
            for (int blk = 0; blk * m < 270000; blk++) {
                p[P_DPING] = (float)((blk / 100) % 2);
                std::vector<float> L = ts::noise(m, seed++, 0.5f), R = ts::noise(m, seed++, 0.5f);
                ASSERT_TRUE(
                    ts::stage_matches_model(fx_delay, a.f, model_delay, b.f, L, R, p.data()))
                    << simd_name(level) << " block " << blk;
            }
            EXPECT_LT(a.f->dw, 10000);  // the write index has wrapped
            for (int c = 0; c < 2; c++)
                EXPECT_EQ(std::memcmp(a.f->dbuf[c], b.f->dbuf[c], FX_DLEN * sizeof(float)), 0)
                    << simd_name(level) << " line " << c;
        }
    }
    simd_force(simd_max());
}
