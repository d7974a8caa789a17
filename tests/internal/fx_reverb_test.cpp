// Reverb internals: the silence test, the 21-second tail limit and clearing
// on stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "fx/fxmath.h"
#include "fx_stage_util.h"

using fxt::Proc;

namespace {

bool network_silent(const FX* f) {
    for (int c = 0; c < 2; c++) {
        for (const Comb& cb : f->comb[c])
            if (cb.store != 0.0f || !fxt::all_zero(cb.buf, cb.len)) return false;
        for (const Allpass& a : f->ap[c])
            if (!fxt::all_zero(a.buf, a.len)) return false;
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

namespace {

// The reverb stepped frame by frame, all 24 filters per frame, as the
// algorithm is written down; the stage must match it bit for bit.
void model_reverb(FX* f, float* L, float* R, int m, const float* p) {
    const float nf = (float)m;
    bool on = p[P_REVON] > 0.5f;
    float gi0 = f->gin_v;
    float gi1 = ramp(gi0, on ? 1.0f : 0.0f, m, f->sr, 80.0f);
    if (on) f->v_run = 1, f->v_quiet = 0.0f, f->v_off = 0.0f;
    float m0 = f->vmix_c;
    float m1 = ramp(m0, p[P_VMIX], m, f->sr, 30.0f);
    f->vmix_c = m1;
    if (f->v_run) {
        float fb = p[P_VSIZE] * 0.28f + 0.7f;
        float d = p[P_VDAMP] * 0.4f, d1 = 1.0f - d;
        float pk = 0.0f, tg = 1.0f;
        if (!on) {
            f->v_off += nf / f->sr;
            if (f->v_off > 20.0f) tg = std::fmax(0.0f, 1.0f - (f->v_off - 20.0f));
        }
        float* ch[2] = {L, R};
        for (int i = 0; i < m; i++) {
            float u = (float)(i + 1) / nf;
            float gin = scurve(gi0 + (gi1 - gi0) * u);
            float wet = (m0 + (m1 - m0) * u) * 3.0f * tg;
            float in = (L[i] + R[i]) * 0.015f * gin;
            for (int c = 0; c < 2; c++) {
                float out = 0.0f;
                for (Comb& cb : f->comb[c]) {
                    float y = cb.buf[cb.pos];
                    out = out + y;
                    cb.store = y * d1 + cb.store * d;
                    cb.buf[cb.pos] = in + cb.store * fb;
                    if (++cb.pos >= cb.len) cb.pos = 0;
                }
                for (Allpass& a : f->ap[c]) {
                    float b = a.buf[a.pos];
                    a.buf[a.pos] = out + b * 0.5f;
                    out = b - out;
                    if (++a.pos >= a.len) a.pos = 0;
                }
                ch[c][i] = ch[c][i] + wet * out;
                if (std::fabs(out) > pk) pk = std::fabs(out);
            }
        }
        if (!on && !(gi1 > 0.0f)) {
            if (tg <= 0.0f || pk * 3.0f < 0.000032f)
                f->v_quiet += nf / f->sr;
            else
                f->v_quiet = 0.0f;
            if (tg <= 0.0f || f->v_quiet > 0.4f) {
                f->v_run = 0;
                for (int c = 0; c < 2; c++) {
                    for (Comb& cb : f->comb[c]) {
                        std::fill(cb.buf, cb.buf + cb.len, 0.0f);
                        cb.store = 0.0f;
                    }
                    for (Allpass& a : f->ap[c]) std::fill(a.buf, a.buf + a.len, 0.0f);
                }
            }
        }
    }
    f->gin_v = gi1;
}

}  // namespace

TEST(FxReverbStage, MatchesTheFrameByFrameModel) {
    // Low rates give short lines that wrap inside chunks; odd chunk lengths
    // exercise the frames left over after groups of four.
    struct Case {
        int sr, m;
    } cases[] = {{44100, 256}, {48000, 1024}, {1000, 61}, {160, 7}, {8000, 1}, {22050, 333}};
    for (const Case& c : cases) {
        Proc a(c.sr), b(c.sr);
        std::vector<float> p = fxt::defaults();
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
            std::vector<float> L = fxt::noise(c.m, seed++, 0.5f), R = fxt::noise(c.m, seed++, 0.5f);
            if (!on) {
                std::fill(L.begin(), L.end(), 0.0f);
                std::fill(R.begin(), R.end(), 0.0f);
            }
            std::vector<float> L2 = L, R2 = R;
            {
                DenormalGuard ftz;
                fx_reverb(a.f, L.data(), R.data(), c.m, p.data());
                model_reverb(b.f, L2.data(), R2.data(), c.m, p.data());
            }
            ASSERT_EQ(0, std::memcmp(L.data(), L2.data(), L.size() * sizeof(float)))
                << c.sr << " Hz, block " << blk;
            ASSERT_EQ(0, std::memcmp(R.data(), R2.data(), R.size() * sizeof(float)))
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
