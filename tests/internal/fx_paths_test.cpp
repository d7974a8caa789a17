// Every vector path gives the same bits: the whole effects chain (the
// drive's tanh, the reverb's combs) on the same input, once per path the
// CPU can run, at rates whose reverb lines wrap often (11025 Hz) or are too
// short for the widest kernels (4000 Hz). The tanh kernels alone are
// compared in fx_tanh_test.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dsp/cpu.h"
#include "fx_proc.h"

namespace {

// A minute-long program of parameter changes over all stages, in blocks of
// varying length; returns everything the chain produced.
std::vector<float> run_chain(int level, int sr) {
    simd_force(level);
    ts::FxProc a(sr);
    std::vector<float> out;
    unsigned seed = 5;
    const int sizes[] = {256, 64, 1024, 3, 333, 1500};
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
        const int m = sizes[blk % 6];
        std::vector<float> L = ts::noise(m, seed++, 0.9f), R = ts::noise(m, seed++, 0.6f);
        fx_process(a.f, L.data(), R.data(), m, p.data());
        out.insert(out.end(), L.begin(), L.end());
        out.insert(out.end(), R.begin(), R.end());
    }
    return out;
}

}  // namespace

TEST(SimdPaths, EffectsChainIsBitIdenticalOnEveryPath) {
    for (int sr : {48000, 11025, 4000}) {
        const std::vector<float> base = run_chain(SIMD_SSE2, sr);
        for (int level = SIMD_SSE2 + 1; level <= simd_max(); level++) {
            const std::vector<float> got = run_chain(level, sr);
            ASSERT_EQ(got.size(), base.size());
            EXPECT_EQ(0, std::memcmp(got.data(), base.data(), base.size() * sizeof(float)))
                << simd_name(level) << " path at " << sr << " Hz";
        }
    }
    simd_force(simd_max());
    // No emulator for the wider paths is at hand (qemu has no AVX-512), so a
    // CPU without them leaves them untested here.
    if (simd_max() < SIMD_AVX512)
        GTEST_SKIP() << "this CPU has no " << simd_name(simd_max() + 1) << ": compared the paths up to "
                     << simd_name(simd_max()) << " only";
}
