// Every vector path gives the bits of the written-down chain: the whole
// effects chain (the drive's tanh, the filter run inside the delay's loop,
// the reverb's combs) on the same input, once per path the CPU can run and
// once through the frame-by-frame stage models, at rates whose reverb lines
// wrap often (11025 Hz) or are too short for the widest kernels (4000 Hz).
// The tanh kernels alone are compared in fx_tanh_test.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dsp/cpu.h"
#include "dsp/denormal.h"
#include "fx_models.h"
#include "fx_proc.h"

namespace {

// fx_process with the stages replaced by their models (fx_models.h) and the
// master stage sample by sample.
void model_process(FX* f, float* L, float* R, int n, const float* p) {
    DenormalGuard ftz;
    for (int o = 0; o < n;) {
        const int m = n - o < FX_CHUNK ? n - o : FX_CHUNK;
        float *l = L + o, *r = R + o;
        fxm::model_drive(f, l, r, m, p);
        fxm::model_filter(f, l, r, m, p);
        fxm::model_delay(f, l, r, m, p);
        fxm::model_reverb(f, l, r, m, p);
        for (int i = 0; i < m; i++) {
            l[i] = soft_clip(l[i] * p[P_MASTER]);
            r[i] = soft_clip(r[i] * p[P_MASTER]);
        }
        o += m;
    }
}

const int MODEL = -1;

// A minute-long program of parameter changes over all stages, in blocks of
// varying length, on a vector path or (MODEL) through the models; returns
// everything the chain produced.
std::vector<float> run_chain(int level, int sr) {
    simd_force(level == MODEL ? SIMD_SSE2 : level);
    ts::FxProc a(sr);
    // The delay lines' write index starts near their end, so that the
    // writes and then the reads wrap within the program.
    a.f->dw = FX_DLEN - 20000;
    std::vector<float> out;
    unsigned seed = 5;
    const int sizes[] = {256, 64, 1024, 3, 333, 1500, 200};
    for (int blk = 0; blk < 400; blk++) {
        std::vector<float>& p = a.p;
        p[P_DRVON] = blk % 97 < 80 ? 1.0f : 0.0f;
        p[P_DRIVE] = 0.1f * (float)(blk % 11);
        p[P_BITS] = (float)(4 + blk % 13);
        p[P_DS] = (float)(blk % 3);
        p[P_FLTON] = blk % 89 < 70 ? 1.0f : 0.0f;
        p[P_FTYPE] = (float)(1 + (blk / 50) % 3);
        p[P_CUTOFF] = 300.0f + 41.0f * (float)(blk % 60);
        p[P_RESO] = 0.05f * (float)(blk % 9);
        p[P_DLYON] = blk % 150 < 120 ? 1.0f : 0.0f;
        p[P_DTIME] = blk < 200 ? 0.05f : 0.0123f;
        p[P_DFB] = 0.7f;
        p[P_DTONE] = 0.4f;
        p[P_DPING] = (float)((blk / 30) % 2);
        p[P_DMIX] = 0.5f;
        p[P_REVON] = blk % 130 < 110 ? 1.0f : 0.0f;
        p[P_VSIZE] = 0.8f;
        p[P_VDAMP] = 0.3f;
        p[P_VMIX] = 0.4f;
        const int m = sizes[blk % 7];
        std::vector<float> L = ts::noise(m, seed++, 0.9f), R = ts::noise(m, seed++, 0.6f);
        (level == MODEL ? model_process : fx_process)(a.f, L.data(), R.data(), m, p.data());
        out.insert(out.end(), L.begin(), L.end());
        out.insert(out.end(), R.begin(), R.end());
    }
    return out;
}

}  // namespace

TEST(SimdPaths, EffectsChainIsBitIdenticalOnEveryPath) {
    for (int sr : {48000, 11025, 4000}) {
        const std::vector<float> base = run_chain(MODEL, sr);
        for (int level = SIMD_SSE2; level <= simd_max(); level++) {
            const std::vector<float> got = run_chain(level, sr);
            ASSERT_EQ(got.size(), base.size());
            size_t i = 0;
            while (i < base.size() && std::memcmp(&got[i], &base[i], sizeof(float)) == 0) i++;
            EXPECT_EQ(i, base.size()) << simd_name(level) << " path at " << sr
                                      << " Hz differs from the models first at sample " << i;
        }
    }
    simd_force(simd_max());
    // No emulator for the wider paths is at hand (qemu has no AVX-512), so a
    // CPU without them leaves them untested here.
    if (simd_max() < SIMD_AVX512)
        GTEST_SKIP() << "this CPU has no " << simd_name(simd_max() + 1) << ": compared the paths up to "
                     << simd_name(simd_max()) << " only";
}
