// Drive stage internals: the crossfade gain and the downsampler's state.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "dsp/fxmath.h"
#include "dsp/vtanh.h"
#include "fx_models.h"
#include "fx_proc.h"
#include "stage_model.h"

using Proc = ts::FxProc;
using fxm::model_drive;

namespace {
// The model with the stage's own tanh.
void drive_model(FX* f, float* L, float* R, int m, const float* p) { model_drive(f, L, R, m, p); }
}  // namespace

TEST(FxDriveStage, GainRampsInFiveBlocksOf100At44100) {
    Proc a(44100);
    a.p[P_DRVON] = 1;
    const float want[5] = {0.2268f, 0.4535f, 0.6803f, 0.9070f};
    for (int b = 0; b < 4; b++) {
        a.block(100);
        EXPECT_NEAR(a.f->g_drv, want[b], 1e-4f) << b;
    }
    a.block(100);
    EXPECT_EQ(a.f->g_drv, 1.0f);  // stops on its target
    a.block(100);
    EXPECT_EQ(a.f->g_drv, 1.0f);
}

TEST(FxDriveStage, DownsamplerStandsStillWhileOffAndSurvivesAClear) {
    Proc a(8000);
    a.p[P_DRVON] = 1;
    a.blocks(1, 100);  // faded in; the downsampler has not moved
    EXPECT_EQ(a.f->ds_count, 0);
    a.p[P_DS] = 3;
    std::vector<float> L = {0.1f, 0.2f, 0.3f, 0.4f}, R = L;
    fx_process(a.f, L.data(), R.data(), 4, a.p.data());
    EXPECT_EQ(a.f->ds_count, 1);
    EXPECT_EQ(a.f->ds_hold[0], 0.4f);
    // k <= 1: the counter keeps its value.
    a.p[P_DS] = 1.9f;
    a.block(16);
    EXPECT_EQ(a.f->ds_count, 1);
    // A clear keeps the held frame: the next frames still repeat it.
    a.p[P_DS] = 3;
    fx_clear(a.f);
    EXPECT_EQ(a.f->ds_count, 1);
    L = {0.7f, 0.7f, 0.7f};
    R = L;
    fx_process(a.f, L.data(), R.data(), 3, a.p.data());
    EXPECT_FLOAT_EQ(L[0], 0.4f);
    EXPECT_FLOAT_EQ(L[1], 0.4f);
    EXPECT_FLOAT_EQ(L[2], 0.7f);
    // Switched off: once faded out the counter no longer moves.
    a.p[P_DRVON] = 0;
    a.blocks(4, 64);
    EXPECT_EQ(a.f->g_drv, 0.0f);
    int c = a.f->ds_count;
    a.blocks(3, 7);
    EXPECT_EQ(a.f->ds_count, c);
}

TEST(FxDriveStage, HugeFactorHoldsWithoutOverflow) {
    Proc a(8000);
    a.p[P_DRVON] = 1;
    a.p[P_DS] = 1e30f;
    a.blocks(3, 1024);
    EXPECT_EQ(a.f->ds_count, 3 * 1024);
    a.p[P_DS] = 2;  // lowered below the count: wraps after one more frame
    a.block(1);
    EXPECT_EQ(a.f->ds_count, 0);
}

TEST(FxDriveStage, MatchesTheModelIncludingExactHalves) {
    // Inputs that land exactly on halves of the quantiser's grid, whole
    // steps, values beyond 2^23 steps and infinities, besides noise.
    const int sizes[] = {1, 3, 64, 333, 1024};
    Proc a(44100), b(44100);
    std::vector<float> p = ts::fx_defaults();
    p[P_DRVON] = 1;
    unsigned seed = 7;
    for (int blk = 0; blk < 200; blk++) {
        int m = sizes[blk % 5];
        p[P_BITS] = (float)(1 + blk % 16);  // 16: no reduction
        p[P_DRIVE] = (blk / 5) % 3 == 0 ? 0.0f : 0.1f * (float)(blk % 7);
        // Holds shorter and longer than a chunk, and a count left beyond a
        // hold that has since shrunk (7 or 300, then 2).
        const int holds[] = {0, 1, 2, 3, 7, 2, 300, 2, 5, 4};
        p[P_DS] = (float)holds[blk % 10];
        if (blk % 50 == 40) p[P_DRVON] = 1.0f - p[P_DRVON];
        float q = std::ldexp(1.0f, (int)p[P_BITS] - 1);
        std::vector<float> L = ts::noise(m, seed++, 1.5f), R = ts::noise(m, seed++, 0.01f);
        for (int i = 0; i < m; i++) {
            int k = (int)(L[(size_t)i] * 100.0f);
            switch (i % 6) {
                case 0: L[(size_t)i] = ((float)k + 0.5f) / q; break;
                case 1: L[(size_t)i] = -((float)k + 0.5f) / q; break;
                case 2: L[(size_t)i] = (float)k / q; break;
                case 3: L[(size_t)i] = (float)(k + 1) * 1e7f; break;
                case 4: L[(size_t)i] = i % 12 == 4 ? INFINITY : -INFINITY; break;
                default: break;
            }
        }
        ASSERT_TRUE(ts::stage_matches_model(fx_drive, a.f, drive_model, b.f, L, R, p.data())) << blk;
        ASSERT_EQ(a.f->ds_count, b.f->ds_count);
    }
}

// Against the written-down stage with the C library's tanhf instead of the
// stage's own: the two tanh may differ by the stage's bound plus the C
// library's own error (2 floats for glibc, about 2^-22 relative); after the
// compensation gain that is at most 2^-21 of the saturated value, and the
// crossfade's three roundings add up to 2^-22.4 of |dry| + |wet|, so the
// outputs stay within 2^-20 of |dry| + |wet|.
float tanh_libc(float x) { return tanhf(x); }

TEST(FxDriveStage, SaturationWithinTheBoundOfTheCLibraryTanh) {
    Proc a(48000), b(48000);
    std::vector<float> p = ts::fx_defaults();
    p[P_DRVON] = 1;
    unsigned seed = 99;
    for (int blk = 0; blk < 120; blk++) {
        const int m = blk % 3 == 0 ? 1024 : 61;
        p[P_DRIVE] = 0.002f + 0.05f * (float)(blk % 21);
        if (blk == 60) p[P_DRVON] = 0;  // fade out through the crossfade
        std::vector<float> L = ts::noise(m, seed++, blk % 2 ? 1.5f : 0.001f);
        std::vector<float> R = ts::noise(m, seed++, 0.2f);
        std::vector<float> L2 = L, R2 = R, L0 = L, R0 = R;
        {
            DenormalGuard ftz;
            fx_drive(a.f, L.data(), R.data(), m, p.data());
            model_drive(b.f, L2.data(), R2.data(), m, p.data(), tanh_libc);
        }
        for (int i = 0; i < m; i++) {
            const size_t k = (size_t)i;
            const float tl = 0x1p-20f * (std::fabs(L0[k]) + std::fabs(b.f->wL[k]));
            const float tr = 0x1p-20f * (std::fabs(R0[k]) + std::fabs(b.f->wR[k]));
            ASSERT_LE(std::fabs(L[k] - L2[k]), tl) << blk << " " << i;
            ASSERT_LE(std::fabs(R[k] - R2[k]), tr) << blk << " " << i;
        }
    }
}
