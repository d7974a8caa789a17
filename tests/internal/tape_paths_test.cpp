// Every vector path gives the same bits for a whole block cycle of the tape
// machine: four loud tracks with moving gains, monitored input, the
// metronome and both soft clips, at block lengths that leave frames over
// after whole vectors.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "eng_parts.h"
#include "dsp/cpu.h"
#include "test_support.h"

namespace {

// A session of a few seconds at 48000 Hz: play, monitoring switched on and
// off (its gain ramps), a track muted, louder output, stop (the tape gain
// fades) and play again. Returns everything eng_render produced.
std::vector<float> run_session(int level, int block) {
    simd_force(level);
    Eng* g = eng_create(48000, block);
    EXPECT_NE(g, nullptr);
    const int64_t len = 5 * 48000;
    std::vector<int16_t> d((size_t)len);
    uint32_t s = 99u;
    for (int i = 0; i < NTRACK; i++) {
        // Loud enough that the mix runs into both clips.
        for (int16_t& v : d) v = (int16_t)((int)(ts::lcg(s) >> 16) - 32768);
        eng_tape_load(g, i, d.data(), len);
    }
    float tp[TP_COUNT] = VEXDSP_TAPE_DEFAULTS;
    tp[TP_MET] = 1.0f;
    tp[TP_CLICK] = 0.7f;
    tp[TP_BPM] = 97.3f;  // beats of a fractional number of frames
    tp[TP_BEATS] = 3.0f;
    for (int i = 0; i < NTRACK; i++) {
        tp[TP_PAN + i] = -0.9f + 0.55f * (float)i;
        tp[TP_VOL + i] = 0.5f + 0.15f * (float)i;
    }
    eng_tape_params(g, tp);
    eng_tape(g, TC_PLAY, 0);
    std::vector<float> out, buf(2 * (size_t)block), in(2 * (size_t)block);
    for (int b = 0; b < 3 * 48000 / block; b++) {
        for (float& v : in) v = (float)(int)(ts::lcg(s) >> 8) / 16777216.0f - 0.5f;
        eng_in_push(g, in.data(), block);
        const int sec10 = b * block / 4800;  // tenths of a second
        tp[TP_MON] = sec10 % 7 < 4 ? 1.0f : 0.0f;
        tp[TP_MUTE + 1] = sec10 % 9 < 3 ? 1.0f : 0.0f;
        tp[TP_OUTVOL] = sec10 % 5 < 2 ? 1.4f : 0.9f;
        eng_tape_params(g, tp);
        if (sec10 == 17 && b * block % 4800 < block) eng_tape(g, TC_STOP, 0);
        if (sec10 == 19 && b * block % 4800 < block) eng_tape(g, TC_PLAY, 0);
        eng_render(g, buf.data());
        out.insert(out.end(), buf.begin(), buf.end());
    }
    return out;
}

}  // namespace

TEST(SimdPaths, TapeBlockCycleIsBitIdenticalOnEveryPath) {
    if (simd_max() == SIMD_SSE2) GTEST_SKIP() << "only the SSE2 path runs on this CPU";
    for (int block : {256, 61}) {
        const std::vector<float> base = run_session(SIMD_SSE2, block);
        for (int level = SIMD_SSE2 + 1; level <= simd_max(); level++) {
            const std::vector<float> got = run_session(level, block);
            ASSERT_EQ(got.size(), base.size());
            for (size_t i = 0; i < base.size(); i++) {
                uint32_t a, b;
                std::memcpy(&a, &base[i], 4);
                std::memcpy(&b, &got[i], 4);
                ASSERT_EQ(a, b) << "path " << level << ", block " << block << ", frame "
                                << i / 2 << (i % 2 ? " right" : " left");
            }
        }
    }
    simd_force(simd_max());
    if (simd_max() < SIMD_AVX512)
        GTEST_SKIP() << "this CPU has no AVX-512: compared the paths up to "
                     << simd_name(simd_max()) << " only";
}
