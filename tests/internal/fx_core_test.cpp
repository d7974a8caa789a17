// Effects processor internals: line lengths, clearing, ramp helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fx/fx.h"
#include "dsp/fxmath.h"

// Lengths are the 44100 Hz figures scaled by the rate and cut to whole samples: 1116 * 48000 /
// 44100 = 1214.7 gives 1214. 441 and 1617 scale to exactly 480 and 1760, so a factor rounded
// slightly low would lose a sample there. The second channel's lines are 23 samples longer at
// 44100 Hz.
TEST(FxCore, LineLengthsScaleWithTheRate) {
    struct Case {
        int sr;
        int comb[2][8];
        int ap[2][4];
    } cases[] = {
        {44100,
         {{1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617},
          {1139, 1211, 1300, 1379, 1445, 1514, 1580, 1640}},
         {{556, 441, 341, 277}, {579, 464, 364, 300}}},
        {48000,
         {{1214, 1293, 1389, 1475, 1547, 1622, 1694, 1760},
          {1239, 1318, 1414, 1500, 1572, 1647, 1719, 1785}},
         {{605, 480, 371, 301}, {630, 505, 396, 326}}},
    };
    for (const Case& c : cases) {
        FX* f = fx_create(c.sr);
        ASSERT_NE(f, nullptr);
        for (int ch = 0; ch < 2; ch++) {
            for (int i = 0; i < 8; i++) EXPECT_EQ(f->comb[ch][i].len, c.comb[ch][i]);
            for (int i = 0; i < 4; i++) EXPECT_EQ(f->ap[ch][i].len, c.ap[ch][i]);
        }
        fx_destroy(f);
    }
}

TEST(FxCore, NewProcessorIsSilentAndOff) {
    FX* f = fx_create(44100);
    ASSERT_NE(f, nullptr);
    // The -1 values mark a delay time and filter type not yet set; 0 is a real filter type.
    EXPECT_EQ(f->dcur, -1.0f);
    EXPECT_EQ(f->f_type, -1);
    EXPECT_EQ(f->flt_cur, 0);
    EXPECT_EQ(f->g_drv, 0.0f);
    EXPECT_EQ(f->gin_d, 0.0f);
    EXPECT_EQ(f->d_run, 0);
    EXPECT_EQ(f->v_run, 0);
    fx_destroy(f);
}

// Plants a mark in each kind of memory, then checks which ones a clear removes. Positions, gains
// and current settings must survive it.
TEST(FxCore, ClearSilencesMemoriesAndKeepsPositionsAndGains) {
    FX* f = fx_create(8000);
    ASSERT_NE(f, nullptr);
    for (int c = 0; c < 2; c++) {
        f->dbuf[c][123] = 1.0f;
        // The last sample of the last comb, so a clear that stops one line or one sample early is
        // caught.
        f->comb[c][7].buf[f->comb[c][7].len - 1] = 1.0f;
        f->comb[c][2].store = 0.3f;
        f->ap[c][3].buf[0] = 1.0f;
        f->z1[c] = f->z2[c] = f->tone[c] = 0.2f;
    }
    f->d_run = f->v_run = 1;
    f->d_quiet = f->v_quiet = 2.0f;
    f->dcur = 500.0f;
    f->dw = 77;
    f->comb[0][0].pos = 9;
    f->ds_count = 2;
    f->ds_hold[0] = 0.4f;
    f->g_drv = f->g_flt = f->gin_d = f->gin_v = 1.0f;
    f->flt_cur = 2;
    f->d_off = 3.0f;
    f->dmix_c = 0.6f;
    fx_clear(f);
    for (int c = 0; c < 2; c++) {
        EXPECT_EQ(f->dbuf[c][123], 0.0f);
        EXPECT_EQ(f->comb[c][7].buf[f->comb[c][7].len - 1], 0.0f);
        EXPECT_EQ(f->comb[c][2].store, 0.0f);
        EXPECT_EQ(f->ap[c][3].buf[0], 0.0f);
        EXPECT_EQ(f->z1[c], 0.0f);
        EXPECT_EQ(f->z2[c], 0.0f);
        EXPECT_EQ(f->tone[c], 0.0f);
    }
    EXPECT_EQ(f->d_run, 0);
    EXPECT_EQ(f->v_run, 0);
    EXPECT_EQ(f->d_quiet, 0.0f);
    // Back to the value a new processor has, so the old delay time of 500 is forgotten along with
    // the audio.
    EXPECT_EQ(f->dcur, -1.0f);
    // What clearing leaves alone.
    EXPECT_EQ(f->dw, 77);
    EXPECT_EQ(f->comb[0][0].pos, 9);
    EXPECT_EQ(f->ds_count, 2);
    EXPECT_EQ(f->ds_hold[0], 0.4f);
    EXPECT_EQ(f->g_drv, 1.0f);
    EXPECT_EQ(f->gin_v, 1.0f);
    EXPECT_EQ(f->flt_cur, 2);
    EXPECT_EQ(f->d_off, 3.0f);
    EXPECT_EQ(f->dmix_c, 0.6f);
    fx_destroy(f);
}

// Compares the whole object byte for byte, so any field that moves is noticed without being named
// here.
TEST(FxCore, NonPositiveCountChangesNoField) {
    FX* f = fx_create(8000);
    ASSERT_NE(f, nullptr);
    std::vector<unsigned char> before(sizeof(FX));
    std::memcpy(before.data(), f, sizeof(FX));
    float p[P_COUNT] = {0};
    // With every stage switched on, the gains have somewhere to go; with all of them off, a stray
    // update could pass unseen.
    p[P_DRVON] = p[P_FLTON] = p[P_DLYON] = p[P_REVON] = 1.0f;
    p[P_FTYPE] = 1;
    float L = 1, R = 1;
    fx_process(f, &L, &R, 0, p);
    // A negative count matters separately: the ramp step is proportional to it, so a gain would
    // move away from its target.
    fx_process(f, &L, &R, -1, p);
    EXPECT_EQ(0, std::memcmp(before.data(), f, sizeof(FX)));
    fx_destroy(f);
}

TEST(FxCore, RampStopsOnItsTarget) {
    // step = n / (sr * ms / 1000): 200 frames at 1000 Hz over 1000 ms = 0.2.
    EXPECT_EQ(ramp(0.95f, 1.0f, 200, 1000.0f, 1000.0f), 1.0f);
    // An overshoot stops at the target in either direction: 0.05 - 0.2 gives 0, not -0.15.
    EXPECT_EQ(ramp(0.05f, 0.0f, 200, 1000.0f, 1000.0f), 0.0f);
    EXPECT_FLOAT_EQ(ramp(0.5f, 1.0f, 200, 1000.0f, 1000.0f), 0.7f);
    EXPECT_FLOAT_EQ(ramp(0.5f, 0.0f, 200, 1000.0f, 1000.0f), 0.3f);
    EXPECT_EQ(ramp(1.0f, 1.0f, 200, 1000.0f, 1000.0f), 1.0f);
    // 100-frame blocks at 44100 Hz over 10 ms: 0.2268 a block, 1 after five.
    float g = 0.0f;
    for (int b = 1; b <= 5; b++) {
        g = ramp(g, 1.0f, 100, 44100.0f, 10.0f);
        if (b == 1) {
            EXPECT_NEAR(g, 0.2268f, 1e-4f);
        }
        if (b < 5) {
            EXPECT_LT(g, 1.0f);
        }
    }
    // Five steps add up to 1.134, so the last is cut short. The comparison is exact because the
    // ramp must land on its target, not just near it.
    EXPECT_EQ(g, 1.0f);
}

TEST(FxCore, ScurveAndBlend) {
    EXPECT_EQ(scurve(0.0f), 0.0f);
    EXPECT_EQ(scurve(0.5f), 0.5f);
    EXPECT_EQ(scurve(1.0f), 1.0f);
    // Weight reaches g1 on the last frame and has moved one step at the first.
    float L[4] = {0, 0, 0, 0}, R[4] = {1, 1, 1, 1};
    // Dry left is 0 and wet left is 1, so the left output is the wet weight itself; the right
    // channel is the reverse and shows the dry weight.
    float wL[4] = {1, 1, 1, 1}, wR[4] = {0, 0, 0, 0};
    // Writes the mix over L and R. The weight before shaping is 0.25, 0.5, 0.75 and 1 over the
    // four frames, so the next block can start from 1 without repeating a step.
    blend(L, R, wL, wR, 4, 0.0f, 1.0f);
    EXPECT_FLOAT_EQ(L[0], scurve(0.25f));
    EXPECT_FLOAT_EQ(L[1], 0.5f);
    EXPECT_FLOAT_EQ(L[3], 1.0f);
    EXPECT_FLOAT_EQ(R[3], 0.0f);
}
