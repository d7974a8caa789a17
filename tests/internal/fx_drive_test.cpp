// Drive stage internals: the crossfade gain and the downsampler's state.
#include <gtest/gtest.h>

#include "fx_stage_util.h"

using fxt::Proc;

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
