// Engine creation, versions and the idle logic seen through eng_render.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "test_support.h"
#include "vexdsp.h"

// Tests the engine through its public C interface: versions, default blocks, argument checks, and
// when eng_render switches to its idle signal. The two functions declared here are defined in a
// C99 file, so calling them also proves that the header compiles and links as C. The idle tests
// share a helper that renders block after block until the exact idle pattern appears, and its
// block number then measures the tail time.
extern "C" int vexdsp_c_header_check(void);
extern "C" const float* vexdsp_c_defaults(int which, int* count);

namespace {

// About 3.0824e-5, one percent above 1/32767. The idle test compares floats exactly, so this has
// to come out as the very value the engine writes.
const float IDLE_V = 1.01f / 32767.0f;

// Frame 0 must be positive, so a block that began on the negative half would not count as idle.
// Both channels carry the same value.
bool is_idle_block(const std::vector<float>& out) {
    for (size_t i = 0; i < out.size() / 2; i++) {
        float want = (i & 1) ? -IDLE_V : IDLE_V;
        if (out[2 * i] != want || out[2 * i + 1] != want) return false;
    }
    return true;
}

// Renders until the first idle block; returns its 1-based number, or 0.
int first_idle_block(Eng* g, int block, int limit) {
    // The block argument must equal the engine's own block size, since eng_render takes no length
    // and fills this buffer. Counting starts at the call, so only a fresh engine gives the time
    // since creation.
    std::vector<float> out(2 * (size_t)block);
    for (int b = 1; b <= limit; b++) {
        eng_render(g, out.data());
        if (is_idle_block(out)) return b;
    }
    return 0;
}

}  // namespace

TEST(Engine, VersionsAndCHeader) {
    EXPECT_EQ(vexdsp_version(), 1);
    EXPECT_EQ(nimdsp_version(), 5);
    // The terms follow the order of the sum in the C function: two versions, four block sizes,
    // then EV_LOOP, TC_CLEAR, TS_REW and the two status indices, 172 in all.
    EXPECT_EQ(vexdsp_c_header_check(), 1 + 5 + 19 + 18 + 7 + 32 + 6 + 9 + 3 + 17 + 55);
}

// The default blocks compile as C initialisers with the right lengths and
// the same values as in C++.
TEST(Engine, DefaultBlocksAreUsableFromC) {
    const float fx[] = VEXDSP_FX_DEFAULTS;
    const float tp[] = VEXDSP_TAPE_DEFAULTS;
    const float slot[] = VEXDSP_SLOT_DEFAULTS;
    const float lfo[] = VEXDSP_LFO_DEFAULTS;
    // The order must match the switch in vexdsp_c_defaults: 0 effects, 1 tape, 2 slot, 3 LFO.
    const struct {
        const float* p;
        int n;
    } cpp[] = {{fx, P_COUNT}, {tp, TP_COUNT}, {slot, SP_COUNT}, {lfo, LP_COUNT}};
    // These arrays have no declared size, so a list that is too short shows up here. The C arrays
    // are declared with the full count and would be padded with zeros.
    static_assert(sizeof fx / sizeof fx[0] == P_COUNT, "effects defaults");
    static_assert(sizeof tp / sizeof tp[0] == TP_COUNT, "tape defaults");
    static_assert(sizeof slot / sizeof slot[0] == SP_COUNT, "slot defaults");
    static_assert(sizeof lfo / sizeof lfo[0] == LP_COUNT, "LFO defaults");
    for (int w = 0; w < 4; w++) {
        int n = 0;
        const float* c = vexdsp_c_defaults(w, &n);
        // Stops the test on a wrong length, before the loop could read past the end of the shorter
        // array.
        ASSERT_EQ(n, cpp[w].n);
        for (int i = 0; i < n; i++) EXPECT_EQ(c[i], cpp[w].p[i]) << w << " " << i;
    }
}

// The obvious host code, starting from the defaults and switching one
// stage on, plays: the tone pushed into the monitored input is heard.
TEST(Engine, HostStartingFromTheDefaultsIsHeard) {
    Eng* g = eng_create(8000, 64);
    ASSERT_NE(g, nullptr);
    float fx[P_COUNT] = VEXDSP_FX_DEFAULTS;
    fx[P_REVON] = 1;
    fx[P_VMIX] = 0.2f;
    eng_set_fx(g, fx);
    float tp[TP_COUNT] = VEXDSP_TAPE_DEFAULTS;
    tp[TP_CLICK] = 0.5f;
    eng_tape_params(g, tp);
    std::vector<float> in(128), out(128);
    float pk = 0.0f;
    for (int b = 0; b < 40; b++) {
        for (int i = 0; i < 64; i++)
            in[2 * (size_t)i] = in[2 * (size_t)i + 1] = (float)(0.5 * std::sin(0.2 * (b * 64 + i)));
        eng_in_push(g, in.data(), 64);
        eng_render(g, out.data());
        // The first 20 blocks (0.16 s) are left out of the peak, leaving time for the input and
        // the fades to settle.
        if (b >= 20)
            for (float x : out) pk = std::fmax(pk, std::fabs(x));
    }
    EXPECT_GT(pk, 0.3f);
}

// The accepted limits are tested from both sides: blocks of 1 to 1024 frames, and rates from 160
// Hz up, with 159 refused.
TEST(Engine, CreateRejectsUnusableArguments) {
    struct Case {
        int sr, block;
        bool ok;
    } cases[] = {
        {8000, 0, false},   {8000, -1, false},  {8000, 1025, false},
        {159, 64, false},   {0, 64, false},     {-48000, 64, false},
        {8000, 1, true},    {8000, 1024, true}, {160, 64, true},
    };
    for (const Case& c : cases) {
        Eng* g = eng_create(c.sr, c.block);
        EXPECT_EQ(g != nullptr, c.ok) << c.sr << " Hz, " << c.block << " frames";
    }
}

TEST(Engine, NullArgumentsAreIgnored) {
    Eng* g = eng_create(8000, 64);
    ASSERT_NE(g, nullptr);
    eng_render(nullptr, nullptr);
    eng_render(g, nullptr);
    eng_set_fx(g, nullptr);
    eng_set_lfo(g, nullptr);
    eng_set_slot_params(g, 0, nullptr);
    eng_note_on(nullptr, 60, 100);
    eng_tape(nullptr, TC_PLAY, 0);
    eng_config(nullptr, 1, 2, 3, 4.0f);
    // Filled with 7 so that the zero below proves the block was written. The engine is still far
    // from its half second of quiet, so it writes plain silence and not the idle signal.
    std::vector<float> out(128, 7.0f);
    eng_render(g, out.data());
    EXPECT_EQ(out[0], 0.0f);
}

TEST(Engine, FirstIdleBlockAfterHalfASecond) {
    // 93 * 256 / 48000 = 0.496 s, 94 * 256 / 48000 = 0.501 s.
    Eng* g = eng_create(48000, 256);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(first_idle_block(g, 256, 200), 94);
}

// The expected times are 1.5 times the delay time plus 3 s for the reverb, each counted only if
// its level exceeds 0.0005, and at least 0.5 s. The first idle block is the one that reaches that
// time: for 3.6 s, 56 blocks give 3.584 s, so it is the 57th.
TEST(Engine, TailTimeFollowsDelayAndReverbLevels) {
    // At 1000 Hz with 64-frame blocks a quiet block lasts 0.064 s.
    struct Case {
        float dmix, dtime, vmix;
        int first_idle;
    } cases[] = {
        {0.0f, 0.0f, 0.0f, 8},      // 0.5 s: 8 * 0.064 = 0.512
        {0.0005f, 4.0f, 0.0f, 8},   // a level of exactly 0.0005 counts as off
        {0.5f, 0.4f, 0.3f, 57},     // 0.6 + 3.0 s: 57 * 0.064 = 3.648
        {0.5f, 1.0f, 0.0f, 24},     // 1.5 s: 24 * 0.064 = 1.536
        {0.0f, 0.0f, 0.001f, 47},   // 3.0 s: 47 * 0.064 = 3.008
    };
    for (const Case& c : cases) {
        Eng* g = eng_create(1000, 64);
        ASSERT_NE(g, nullptr);
        std::vector<float> p = ts::fx_defaults();
        p[P_DMIX] = c.dmix;
        p[P_DTIME] = c.dtime;
        p[P_VMIX] = c.vmix;
        eng_set_fx(g, p.data());
        EXPECT_EQ(first_idle_block(g, 64, 200), c.first_idle)
            << "dmix " << c.dmix << " dtime " << c.dtime << " vmix " << c.vmix;
    }
}

TEST(Engine, IdleBlockIsAHalfRateSquareWave) {
    Eng* g = eng_create(8000, 100);
    ASSERT_NE(g, nullptr);
    ASSERT_GT(first_idle_block(g, 100, 100), 0);
    std::vector<float> out(200);
    eng_render(g, out.data());  // every block of an idle engine starts positive
    // Written as literals, so a change to the level fails here even if IDLE_V is changed along
    // with it.
    EXPECT_FLOAT_EQ(out[0], 3.0823696e-05f);
    EXPECT_FLOAT_EQ(out[1], 3.0823696e-05f);
    EXPECT_FLOAT_EQ(out[2], -3.0823696e-05f);
    EXPECT_FLOAT_EQ(out[3], -3.0823696e-05f);
    EXPECT_TRUE(is_idle_block(out));
}
