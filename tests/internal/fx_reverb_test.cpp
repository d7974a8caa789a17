// Reverb internals: the silence test, the 21-second tail limit and clearing
// on stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/fxmath.h"
#include "fx_models.h"
#include "fx_proc.h"
#include "stage_model.h"

using Proc = ts::FxProc;
using fxm::model_reverb;

namespace {

bool network_silent(const FX* f) {
    for (int c = 0; c < 2; c++) {
        for (const Comb& cb : f->comb[c])
            if (cb.store != 0.0f || !ts::all_zero(cb.buf, cb.len)) return false;
        for (const Allpass& a : f->ap[c])
            if (!ts::all_zero(a.buf, a.len)) return false;
    }
    return true;
}

}  // namespace

TEST(FxReverbStage, StopsAfter04sOfQuiet) {
    // With the wet level at 1 the output is 3 times the raw network output,
    // the very value the silence test compares with 0.000032.
    Proc a(1000);
    a.p[P_REVON] = 1;
    a.p[P_VMIX] = 1;
    a.p[P_VSIZE] = 0.5f;
    a.blocks(2, 64);
    a.block(64, 0.5f);
    a.p[P_REVON] = 0;
    std::vector<int> loud;  // per chunk: 1 if any output reached the threshold
    int pos[2] = {a.f->comb[0][3].pos, a.f->ap[1][2].pos};
    while (a.f->v_run) {
        std::vector<float> L(64, 0.0f), R(64, 0.0f);
        fx_process(a.f, L.data(), R.data(), 64, a.p.data());
        int l = 0;
        for (int i = 0; i < 64; i++)
            if (std::fabs(L[(size_t)i]) >= 0.000032f || std::fabs(R[(size_t)i]) >= 0.000032f) l = 1;
        loud.push_back(l);
        ASSERT_LT(loud.size(), 500u);
    }
    // 7 quiet chunks (0.448 s > 0.4 s; 6 give 0.384 s) after the last loud
    // one; the first chunk still fades the input (80 ms > 64 frames).
    ASSERT_GT(loud.size(), 8u);
    size_t n = loud.size();
    for (size_t i = n - 7; i < n; i++) EXPECT_EQ(loud[i], 0) << i;
    EXPECT_EQ(loud[n - 8], 1);
    EXPECT_TRUE(network_silent(a.f));
    // Positions are left where they were (both advanced by whole chunks).
    EXPECT_EQ(a.f->comb[0][3].pos, (pos[0] + 64 * (int)n) % a.f->comb[0][3].len);
    EXPECT_EQ(a.f->ap[1][2].pos, (pos[1] + 64 * (int)n) % a.f->ap[1][2].len);
}

TEST(FxReverbStage, TailFadesDuringThe21stSecondThenStops) {
    // A huge impulse keeps the tail above the silence threshold for 21 s at
    // the longest size. A twin that stays switched on rings the same (silent
    // input) without the fade.
    Proc off(1000), on(1000);
    for (Proc* a : {&off, &on}) {
        a->p[P_REVON] = 1;
        a->p[P_VMIX] = 1;
        a->p[P_VSIZE] = 1.0f;    // feedback 0.98
        a->p[P_MASTER] = 1e-9f;  // keeps the output below the soft clipper's knee
        a->blocks(2, 64);
        a->block(64, 1e6f);
    }
    off.p[P_REVON] = 0;
    int k = 1;
    for (;; k++) {
        std::vector<float> a = off.block(64), b = on.block(64);
        float v_off = off.f->v_off;
        float tg = v_off > 20.0f ? std::fmax(0.0f, 1.0f - (v_off - 20.0f)) : 1.0f;
        if (tg == 1.0f) {
            ASSERT_EQ(a, b) << k;
        } else if (off.f->v_run) {
            for (int i = 0; i < 64; i++) ASSERT_FLOAT_EQ(a[(size_t)i], b[(size_t)i] * tg) << k;
        }
        if (!off.f->v_run) break;
        ASSERT_LT(k, 400);
    }
    EXPECT_EQ(k, 329);  // 21 / 0.064 = 328.1
    EXPECT_TRUE(network_silent(off.f));
    EXPECT_EQ(on.f->v_run, 1);
    EXPECT_FALSE(network_silent(on.f));
}

TEST(FxReverbStage, ParameterMapping) {
    // Size 1: feedback 0.98; damping 1: d = 0.4. With an impulse the first
    // comb's second pass shows both: store = y * 0.6 and the rewrite is
    // store * 0.98.
    Proc a(44100);
    a.p[P_REVON] = 1;
    a.p[P_VSIZE] = 1;
    a.p[P_VDAMP] = 1;
    a.blocks(5, 1024);
    a.block(1024, 0.5f);
    a.block(1116 - 1024 + 1);  // up to the frame where comb 0 first outputs
    const Comb& cb = a.f->comb[0][0];
    float y = 0.5f * 0.015f;
    EXPECT_FLOAT_EQ(cb.store, y * 0.6f);
    int w = (cb.pos + cb.len - 1) % cb.len;
    EXPECT_FLOAT_EQ(cb.buf[w], y * 0.6f * 0.98f);
}

TEST(FxReverbStage, MatchesTheFrameByFrameModel) {
    // Low rates give short lines that wrap inside chunks; odd chunk lengths
    // exercise the frames left over after groups of four.
    struct Case {
        int sr, m;
    } cases[] = {{44100, 256}, {48000, 1024}, {1000, 61}, {160, 7}, {8000, 1}, {22050, 333}};
    for (const Case& c : cases) {
        Proc a(c.sr), b(c.sr);
        std::vector<float> p = ts::fx_defaults();
        p[P_REVON] = 1;
        p[P_VMIX] = 0.7f;
        p[P_VDAMP] = 0.35f;
        unsigned seed = 1;
        int stops = 0;
        // On for 1 s with a size change, off and silent for 2 s, a short
        // second run, then off and silent again.
        const int blocks = (int)(5.5 * c.sr / c.m) + 1;
        for (int blk = 0; blk < blocks; blk++) {
            int was = a.f->v_run;
            double t = (double)blk * c.m / c.sr;
            bool on = t < 1.0 || (t >= 3.0 && t < 3.5);
            p[P_REVON] = on ? 1.0f : 0.0f;
            p[P_VSIZE] = t > 0.5 && t < 3.2 ? 0.3f : 0.5f;
            std::vector<float> L = ts::noise(c.m, seed++, 0.5f), R = ts::noise(c.m, seed++, 0.5f);
            if (!on) {
                std::fill(L.begin(), L.end(), 0.0f);
                std::fill(R.begin(), R.end(), 0.0f);
            }
            ASSERT_TRUE(ts::stage_matches_model(fx_reverb, a.f, model_reverb, b.f, L, R, p.data()))
                << c.sr << " Hz, block " << blk;
            ASSERT_EQ(a.f->v_run, b.f->v_run);
            ASSERT_EQ(a.f->v_quiet, b.f->v_quiet);
            stops += was && !a.f->v_run;
        }
        EXPECT_GT(stops, 0) << c.sr;
        for (int ch = 0; ch < 2; ch++) {
            for (int j = 0; j < 8; j++) {
                EXPECT_EQ(a.f->comb[ch][j].pos, b.f->comb[ch][j].pos);
                EXPECT_EQ(a.f->comb[ch][j].store, b.f->comb[ch][j].store);
            }
            for (int j = 0; j < 4; j++) EXPECT_EQ(a.f->ap[ch][j].pos, b.f->ap[ch][j].pos);
        }
    }
}
