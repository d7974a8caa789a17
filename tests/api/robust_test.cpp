// No parameter value can poison or silence the engine for good: extreme
// values in every entry of every parameter block keep the output finite and
// inside the soft clipper's range, and the sound comes back once the value
// is put back.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include "vexdsp.h"

namespace {

const float BAD[] = {-1.5f,
                     -0.01f,
                     0.0f,
                     1.01f,
                     2.5f,
                     1e6f,
                     1e19f,
                     -1e19f,
                     FLT_MAX,
                     -FLT_MAX,
                     std::numeric_limits<float>::infinity(),
                     -std::numeric_limits<float>::infinity(),
                     std::numeric_limits<float>::quiet_NaN(),
                     std::numeric_limits<float>::denorm_min()};

// Every stage on, with settings a musician might use.
std::vector<float> busy_fx() {
    std::vector<float> p(P_COUNT, 0.0f);
    p[P_DRIVE] = 0.3f;
    p[P_BITS] = 12;
    p[P_DS] = 2;
    p[P_FTYPE] = 1;
    p[P_CUTOFF] = 2500;
    p[P_RESO] = 0.4f;
    p[P_DTIME] = 0.05f;
    p[P_DFB] = 0.6f;
    p[P_DTONE] = 0.3f;
    p[P_DPING] = 1;
    p[P_DMIX] = 0.4f;
    p[P_VSIZE] = 0.8f;
    p[P_VDAMP] = 0.3f;
    p[P_VMIX] = 0.3f;
    p[P_MASTER] = 1;
    p[P_DRVON] = p[P_FLTON] = p[P_DLYON] = p[P_REVON] = 1;
    return p;
}

struct BusyRig {
    static const int SR = 8000, N = 64;
    Eng* g = nullptr;
    std::vector<float> fx = busy_fx(), tp, slot, lfo;
    std::vector<float> out = std::vector<float>(2 * N);
    std::vector<float> in = std::vector<float>(2 * N);
    std::vector<float> sample = std::vector<float>(4000);
    double ph = 0.0;

    BusyRig() {
        g = eng_create(SR, N);
        // Two and a half minutes of tone on every track, all playing.
        std::vector<int16_t> tone(150 * SR);
        for (size_t i = 0; i < tone.size(); i++)
            tone[i] = (int16_t)(8000.0 * std::sin(0.05 * (double)i));
        for (int i = 0; i < 4; i++) eng_tape_load(g, i, tone.data(), (int64_t)tone.size());
        for (size_t i = 0; i < sample.size(); i++) sample[i] = (float)std::sin(0.1 * (double)i);
        eng_set_slot_data(g, 0, sample.data(), (int)sample.size());
        tp.assign(TP_COUNT, 0.0f);
        tp[TP_MON] = 1;
        tp[TP_INGAIN] = 1;
        tp[TP_OUTVOL] = 1;
        tp[TP_MET] = 1;
        tp[TP_BPM] = 120;
        tp[TP_BEATS] = 4;
        tp[TP_CLICK] = 0.3f;
        tp[TP_WIND] = 30;
        for (int i = 0; i < 4; i++) {
            tp[TP_IN + i] = 2;
            tp[TP_VOL + i] = 0.5f;
            tp[TP_PAN + i] = -0.6f + 0.4f * (float)i;
        }
        slot.assign(SP_COUNT, 0.0f);
        slot[SP_ROOT] = 60;
        slot[SP_GAIN] = 1;
        slot[SP_END] = 1;
        slot[SP_LOOP] = 1;
        slot[SP_ATTACK] = 0.01f;
        slot[SP_DECAY] = 0.1f;
        slot[SP_SUSTAIN] = 0.7f;
        slot[SP_RELEASE] = 0.1f;
        slot[SP_LEND] = 1;
        slot[SP_XFADE] = 0.01f;
        lfo.assign(LP_COUNT, 0.0f);
        lfo[LP_WAVE] = 1;
        lfo[LP_RATE] = 5;
        lfo[LP_PITCH] = 0.5f;
        lfo[LP_VOLUME] = 0.5f;
        lfo[LP_CUTOFF] = 0.5f;
        apply();
        eng_tape(g, TC_PLAY, 0);
    }

    void apply() {
        eng_set_fx(g, fx.data());
        eng_tape_params(g, tp.data());
        for (int s = 0; s < 17; s++) eng_set_slot_params(g, s, slot.data());
        eng_set_lfo(g, lfo.data());
    }

    // One block with input pushed and a note now and then; returns the
    // block's peak, or infinity when a sample is not finite.
    float render() {
        for (int i = 0; i < N; i++) {
            in[2 * (size_t)i] = in[2 * (size_t)i + 1] = (float)(0.3 * std::sin(ph));
            ph += 0.07;
        }
        eng_in_push(g, in.data(), N);
        if (((int)(ph * 10.0) & 7) == 0) eng_note_on(g, 60, 100);
        if (((int)(ph * 10.0) & 7) == 4) eng_note_off(g, 60);
        eng_render(g, out.data());
        float pk = 0.0f;
        for (float x : out) {
            if (!std::isfinite(x)) return std::numeric_limits<float>::infinity();
            pk = std::fabs(x) > pk ? std::fabs(x) : pk;
        }
        return pk;
    }
};

}  // namespace

TEST(Robustness, ExtremeParametersKeepTheEngineFiniteAndItRecovers) {
    BusyRig r;
    ASSERT_NE(r.g, nullptr);
    for (int b = 0; b < 20; b++) r.render();
    struct Block {
        const char* name;
        std::vector<float>* p;
    } blocks[] = {{"fx", &r.fx}, {"tape", &r.tp}, {"slot", &r.slot}, {"lfo", &r.lfo}};
    for (const Block& blk : blocks) {
        for (size_t idx = 0; idx < blk.p->size(); idx++) {
            for (float v : BAD) {
                const float good = (*blk.p)[idx];
                (*blk.p)[idx] = v;
                r.apply();
                for (int b = 0; b < 4; b++) {
                    float pk = r.render();
                    ASSERT_LE(pk, 1.0f) << blk.name << "[" << idx << "] = " << v;
                }
                (*blk.p)[idx] = good;
                r.apply();
                float pk = 0.0f;
                for (int b = 0; b < 12; b++) {
                    float q = r.render();
                    ASSERT_LE(q, 1.0f) << blk.name << "[" << idx << "] = " << v << " put back";
                    if (b >= 8) pk = q > pk ? q : pk;
                }
                ASSERT_GT(pk, 0.05f) << blk.name << "[" << idx << "] = " << v
                                     << ": no sound after it was put back";
            }
        }
    }
    double st[TST_COUNT];
    ASSERT_EQ(eng_tape_status(r.g, st, TST_COUNT), TST_COUNT);
    EXPECT_EQ(st[TST_STATE], TS_PLAY);  // still playing: every case ran on a busy engine
}

// The processor on its own: the values that used to poison it for good,
// then any value in any entry, always give finite output; after the value
// is put back the output is finite and audible within a few chunks.
TEST(Robustness, ProcessorStaysFiniteForEveryParameterValue) {
    const int n = 256;
    FX* f = fx_create(11025);
    ASSERT_NE(f, nullptr);
    std::vector<float> good = busy_fx(), p = good, L(n), R(n);
    double ph = 0.0;
    auto run = [&](int blocks) {
        float pk = 0.0f;
        for (int b = 0; b < blocks; b++) {
            for (int i = 0; i < n; i++) {
                L[(size_t)i] = (float)(0.5 * std::sin(ph));
                R[(size_t)i] = (float)(0.5 * std::cos(ph));
                ph += 0.05;
            }
            fx_process(f, L.data(), R.data(), n, p.data());
            for (int i = 0; i < n; i++) {
                if (!std::isfinite(L[(size_t)i]) || !std::isfinite(R[(size_t)i]))
                    return std::numeric_limits<float>::infinity();
                pk = std::fmax(pk, std::fmax(std::fabs(L[(size_t)i]), std::fabs(R[(size_t)i])));
            }
        }
        return pk;
    };
    struct Case {
        int idx;
        float v;
    } reported[] = {{P_DTONE, -0.5f}, {P_VSIZE, 2.5f}, {P_VDAMP, -1.0f}, {P_DRIVE, 1e19f}};
    for (const Case& c : reported) {
        p[(size_t)c.idx] = c.v;
        EXPECT_LE(run(40), 1.0f) << c.idx << " = " << c.v;
        p = good;
        EXPECT_LE(run(4), 1.0f) << c.idx << " = " << c.v << " put back";
    }
    for (size_t idx = 0; idx < P_COUNT; idx++) {
        for (float v : BAD) {
            p[idx] = v;
            ASSERT_LE(run(3), 1.0f) << idx << " = " << v;
            p = good;
            ASSERT_LE(run(2), 1.0f) << idx << " = " << v << " put back";
            ASSERT_GT(run(2), 0.05f) << idx << " = " << v << " put back";
        }
    }
    fx_destroy(f);
}

// A block of non-finite audio is a fault of its own; it must not live on in
// the delay lines, the reverb or the filter.
TEST(Robustness, NonFiniteInputDoesNotLast) {
    const int n = 256;
    std::vector<float> p = busy_fx(), L(n), R(n);
    p[P_DFB] = 0.9f;
    p[P_DTONE] = 1;  // an unfiltered echo path carries a NaN without keeping it
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(), 1e38f};
    for (float v : bad) {
        FX* f = fx_create(11025);
        ASSERT_NE(f, nullptr);
        for (int b = 0; b < 70; b++) {
            for (int i = 0; i < n; i++) {
                L[(size_t)i] = (float)(0.5 * std::sin(0.05 * (double)(b * n + i)));
                R[(size_t)i] = L[(size_t)i];
            }
            if (b == 10) L[100] = R[7] = v;
            fx_process(f, L.data(), R.data(), n, p.data());
            if (b < 16) continue;  // the faulty block and the reverb's first pass
            for (int i = 0; i < n; i++)
                ASSERT_TRUE(std::isfinite(L[(size_t)i]) && std::isfinite(R[(size_t)i]))
                    << v << ": block " << b << " frame " << i;
        }
        fx_destroy(f);
    }
}

TEST(Robustness, VoicePositionThatIsNotFiniteEndsTheVoice) {
    std::vector<float> d(100, 0.5f);
    struct Case {
        double pos, inc;
        int loop;
    } cases[] = {
        {1e195, std::numeric_limits<double>::infinity(), 0},
        {DBL_MAX, DBL_MAX, 1},
        {DBL_MAX, DBL_MAX, 0},
        {std::numeric_limits<double>::quiet_NaN(), 1.0, 1},
        {std::numeric_limits<double>::infinity(), 1.0, 0},
        {3.0, std::numeric_limits<double>::quiet_NaN(), 1},
        {3.0, -std::numeric_limits<double>::infinity(), 1},
    };
    for (const Case& c : cases) {
        for (int rev = 0; rev < 2; rev++) {
            std::vector<float> L(16, 0.25f), R(16, 0.25f);
            double pos = c.pos;
            EXPECT_EQ(voice_render(d.data(), 0, 100, &pos, c.inc, c.loop, rev, 1, 1, 1, 1, 1,
                                   L.data(), R.data(), 16),
                      1)
                << c.pos << " " << c.inc;
            EXPECT_TRUE(std::isfinite(pos)) << c.pos << " " << c.inc;
            for (int i = 0; i < 16; i++) {
                EXPECT_EQ(L[(size_t)i], 0.25f);
                EXPECT_EQ(R[(size_t)i], 0.25f);
            }
        }
    }
}
