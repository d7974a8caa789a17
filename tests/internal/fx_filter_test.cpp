// Filter stage internals: the type-change fade, coefficient recomputation
// thresholds and clamps, type -1, and recovery from non-finite parameters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "dsp/fxmath.h"
#include "fx_models.h"
#include "fx_proc.h"
#include "stage_model.h"

using Proc = ts::FxProc;
using fxm::model_filter;

namespace {

// The first block only installs the type, as the gain is still zero; the next one fades in (882
// frames at 44100 Hz), so eight blocks leave ample room. Type 0 would never reach full gain.
// ASSERT_EQ returns from this helper only, so the caller runs on after a failure.
void engage(Proc& a, float type, float cut = 1000, float reso = 0) {
    a.p[P_FLTON] = 1;
    a.p[P_FTYPE] = type;
    a.p[P_CUTOFF] = cut;
    a.p[P_RESO] = reso;
    a.blocks(8, 1024);
    ASSERT_EQ(a.f->g_flt, 1.0f);
}

// Exact equality fits because both sides run the same formula on the same numbers; a NaN on either
// side gives false.
bool same_coefficients(const FX* a, const FX* b) {
    return a->b0 == b->b0 && a->b1 == b->b1 && a->b2 == b->b2 && a->a1 == b->a1 &&
           a->a2 == b->a2;
}

}  // namespace

TEST(FxFilterStage, TypeChangeFadesOutClearsAndFadesIn) {
    Proc a(44100);
    engage(a, 1);
    a.p[P_FTYPE] = 2;
    // The 20 ms fade is 882 frames at 44100 Hz, so a block of 256 takes off 256 / 882 = 0.2902.
    // The fourth step would pass zero and stops there.
    const float out[4] = {0.7098f, 0.4195f, 0.1293f, 0.0f};
    for (int b = 0; b < 4; b++) {
        std::vector<float> L = ts::noise(256, 1 + (unsigned)b, 0.5f), R = L;
        fx_process(a.f, L.data(), R.data(), 256, a.p.data());
        EXPECT_NEAR(a.f->g_flt, out[b], 1e-4f) << b;
        EXPECT_EQ(a.f->flt_cur, b < 3 ? 1 : 2) << b;
        if (b < 3) {
            EXPECT_NE(a.f->z1[0], 0.0f) << b;
        }
    }
    EXPECT_EQ(a.f->g_flt, 0.0f);
    EXPECT_EQ(a.f->z1[0], 0.0f);
    EXPECT_EQ(a.f->z2[1], 0.0f);
    EXPECT_EQ(a.f->f_set, 0);
    // The fade-in starts a block after the swap, since a block picks its target gain from the type
    // engaged when it begins.
    const float in[4] = {0.2902f, 0.5805f, 0.8707f, 1.0f};
    for (int b = 0; b < 4; b++) {
        a.block(256, 0.3f);
        EXPECT_NEAR(a.f->g_flt, in[b], 1e-4f) << b;
        EXPECT_EQ(a.f->f_type, 2);
    }
    EXPECT_EQ(a.f->g_flt, 1.0f);
}

TEST(FxFilterStage, TurningBackBeforeSilenceKeepsTheState) {
    Proc a(44100);
    engage(a, 1);
    a.p[P_FLTON] = 0;
    // One block off brings the gain only to 0.7098, short of the zero at which the type is swapped
    // and the state cleared; the next block on adds the 0.2902 back.
    a.block(256, 0.5f);
    float z = a.f->z1[0];
    EXPECT_NE(z, 0.0f);
    a.p[P_FLTON] = 1;
    a.block(256);
    EXPECT_EQ(a.f->flt_cur, 1);
    EXPECT_NEAR(a.f->g_flt, 1.0f, 1e-6f);
    EXPECT_NE(a.f->z1[0], 0.0f);
}

TEST(FxFilterStage, RecomputesOnlyBeyondThresholds) {
    struct Case {
        int idx;
        float delta;
        bool recompute;
    } cases[] = {{P_CUTOFF, 0.04f, false}, {P_CUTOFF, 0.06f, true},
                 {P_CUTOFF, -0.06f, true}, {P_RESO, 0.0004f, false},
                 {P_RESO, 0.0006f, true}};
    for (const Case& c : cases) {
        Proc a(44100);
        engage(a, 1, 1000, 0.2f);
        float cut = a.f->f_cut, reso = a.f->f_reso, b0 = a.f->b0;
        a.p[(size_t)c.idx] += c.delta;
        a.block(64, 0.1f);
        if (c.recompute) {
            EXPECT_EQ(c.idx == P_CUTOFF ? a.f->f_cut : a.f->f_reso, a.p[(size_t)c.idx]);
            EXPECT_NE(a.f->b0, b0);
        } else {
            EXPECT_EQ(a.f->f_cut, cut);
            EXPECT_EQ(a.f->f_reso, reso);
            EXPECT_EQ(a.f->b0, b0);
        }
    }
}

TEST(FxFilterStage, CutoffClampsAndResonanceDoesNot) {
    struct Case {
        int sr;
        // The limits are 20 Hz and 0.45 times the sample rate: 0.45 * 48000 = 21600 and 0.45 *
        // 44100 = 19845.
        float cut, f_cut;
    } cases[] = {{44100, 10, 20}, {48000, 30000, 21600}, {44100, 25000, 19845},
                 {44100, 1000, 1000}};
    for (const Case& c : cases) {
        Proc a(c.sr);
        engage(a, 2, c.cut, -0.5f);
        EXPECT_FLOAT_EQ(a.f->f_cut, c.f_cut) << c.cut;
        EXPECT_EQ(a.f->f_reso, -0.5f);
    }
    // Low-pass, reso 0: the cookbook low-pass, unity gain at DC.
    Proc a(44100);
    engage(a, 1, 1000, 0);
    // At DC z is 1, so the gain is the sum of the b terms over 1 + a1 + a2; here that is (2 - 2c)
    // / (2 - 2c).
    EXPECT_NEAR((a.f->b0 + a.f->b1 + a.f->b2) / (1.0f + a.f->a1 + a.f->a2), 1.0f, 1e-4f);
}

TEST(FxFilterStage, TypeMinusOneComputesBandPassCoefficients) {
    Proc a(44100), b(44100);
    engage(a, -1, 2000, 0.3f);
    engage(b, 3, 2000, 0.3f);
    EXPECT_EQ(a.f->flt_cur, -1);
    EXPECT_EQ(a.f->f_type, -1);
    EXPECT_EQ(a.f->f_set, 1);
    EXPECT_TRUE(same_coefficients(a.f, b.f));
    EXPECT_EQ(a.f->b1, 0.0f);
    EXPECT_GT(a.f->b0, 0.0f);
    // From a running low-pass to -1: fresh band-pass coefficients.
    Proc c(44100);
    // The swap resets f_type to -1, which equals the wanted type here, so f_set alone tells that
    // the low-pass coefficients are stale.
    engage(c, 1, 2000, 0.3f);
    c.p[P_FTYPE] = -1;
    c.blocks(8, 1024);
    EXPECT_EQ(c.f->flt_cur, -1);
    EXPECT_TRUE(same_coefficients(c.f, b.f));
}

TEST(FxFilterStage, RecoversFromNonFiniteParameters) {
    // A resonance of -200 is finite, but 2^(4.5 * -200) underflows to zero, so Q is zero and
    // dividing by it gives infinity.
    struct Case {
        int idx;
        float v;
    } cases[] = {{P_CUTOFF, NAN},     {P_RESO, NAN},      {P_RESO, -INFINITY},
                 {P_RESO, INFINITY},  {P_RESO, -200},     {P_CUTOFF, -INFINITY},
                 {P_CUTOFF, INFINITY}};
    for (const Case& c : cases) {
        Proc a(44100), ref(44100);
        engage(a, 1, 3000, 0.4f);
        engage(ref, 1, 3000, 0.4f);
        float good = a.p[(size_t)c.idx];
        a.p[(size_t)c.idx] = c.v;
        for (float x : a.block(512, 0.5f)) ASSERT_TRUE(std::isfinite(x)) << c.idx << " " << c.v;
        EXPECT_TRUE(std::isfinite(a.f->b0) && std::isfinite(a.f->a1) && std::isfinite(a.f->a2))
            << c.idx << " " << c.v;
        a.p[(size_t)c.idx] = good;
        a.block(512, 0.5f);  // the next chunk recovers
        EXPECT_TRUE(same_coefficients(a.f, ref.f)) << c.idx << " " << c.v;
        // The filter is recursive: a NaN caught in its state would come back in later samples even
        // with good coefficients.
        EXPECT_TRUE(std::isfinite(a.f->z1[0]) && std::isfinite(a.f->z2[1]));
        std::vector<float> out = a.block(512, 0.5f);
        for (float x : out) ASSERT_TRUE(std::isfinite(x));
    }
}

TEST(FxFilterStage, HugeOrNonFiniteTypesAreWellDefined) {
    // Fractions are cut toward zero, values beyond int stop at its limits and NaN counts as 0; a
    // bare cast of the last two kinds is undefined in C++.
    struct Case {
        float type;
        int engaged;
    } cases[] = {{NAN, 0},          {1e30f, INT_MAX}, {-1e30f, INT_MIN},
                 {2.9f, 2},         {-1.5f, -1},      {0.7f, 0},
                 {INFINITY, INT_MAX}};
    for (const Case& c : cases) {
        Proc a(8000);
        a.p[P_FLTON] = 1;
        a.p[P_FTYPE] = c.type;
        a.blocks(4, 256);
        EXPECT_EQ(a.f->flt_cur, c.engaged) << c.type;
    }
}

TEST(FxFilterStage, MatchesTheModel) {
    const int sizes[] = {256, 1, 7, 1024, 99};
    Proc a(48000), b(48000);
    std::vector<float> p = ts::fx_defaults();
    p[P_FLTON] = 1;
    unsigned seed = 3;
    for (int blk = 0; blk < 400; blk++) {
        int m = sizes[blk % 5];
        const float types[] = {1, 2, 3, -1, 0, 2};
        p[P_FTYPE] = types[(blk / 40) % 6];
        p[P_CUTOFF] = 200.0f + 37.0f * (float)(blk % 50);
        p[P_RESO] = 0.1f * (float)(blk % 9) - 0.2f;
        // Flips at blocks 70, 160, 250 and 340. Types 3 and -1 first come up while the filter is
        // off (80 to 159) and are heard only from block 340 on.
        if (blk % 90 == 70) p[P_FLTON] = 1.0f - p[P_FLTON];
        std::vector<float> L = ts::noise(m, seed++, 0.7f), R = ts::noise(m, seed++, 0.7f);
        ASSERT_TRUE(ts::stage_matches_model(fx_filter, a.f, model_filter, b.f, L, R, p.data()))
            << blk;
    }
}
