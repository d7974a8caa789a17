// Live input values a faulty source may deliver: non-finite samples enter
// as silence, so monitoring, the effects and the tape stay finite.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "vexdsp.h"

// Runs one engine for 400 blocks of 64 frames, 3.2 seconds at 8000 Hz, while track 0 records a
// sine laced with bad samples. Effects and tape settings go in first, then the record command,
// then a push and a render for each block. The status read afterwards gives the length over which
// the tape data is searched.
TEST(InputValues, NonFiniteSamplesEnterAsSilence) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    Eng* g = eng_create(8000, 64);
    ASSERT_NE(g, nullptr);
    float fx[P_COUNT] = {0.5f, 16, 1, 1, 2000, 0.3f, 0.05f, 0.5f, 1, 0, 0.5f,
                         0.5f, 0.5f, 0.5f, 1, 1, 1, 1, 1};
    eng_set_fx(g, fx);
    float tp[TP_COUNT] = {0};
    tp[TP_MON] = tp[TP_INGAIN] = tp[TP_OUTVOL] = 1;
    tp[TP_BPM] = 120;
    tp[TP_BEATS] = 4;
    tp[TP_WIND] = 30;
    tp[TP_ARM] = 1;
    for (int i = 0; i < 4; i++) tp[TP_IN + i] = 2, tp[TP_VOL + i] = 0.8f;
    eng_tape_params(g, tp);
    eng_tape(g, TC_REC, 0);
    std::vector<float> in(128), out(128);
    const float bad[] = {nan, inf, -inf, -nan};
    for (int b = 0; b < 400; b++) {
        for (int i = 0; i < 64; i++) {
            float v = 0.5f * std::sin((float)(b * 64 + i) * 0.1f);
            // Adding b rotates the kind of bad value from block to block: frame 0 gets nan on the
            // left in block 0 and inf in block 1. The differing strides, 7 and 5, mostly spoil one
            // channel at a time; both are hit at frames 0 and 35.
            in[2 * (size_t)i] = (i % 7 == 0) ? bad[(b + i) % 4] : v;
            in[2 * (size_t)i + 1] = (i % 5 == 0) ? bad[(b + i + 1) % 4] : v;
        }
        eng_in_push(g, in.data(), 64);
        eng_render(g, out.data());
        for (float v : out) ASSERT_TRUE(std::isfinite(v) && std::fabs(v) <= 1.0f) << "block " << b;
    }
    double st[TST_COUNT];
    // Must stop here on failure, since st is uninitialised until the call fills it.
    ASSERT_EQ(eng_tape_status(g, st, TST_COUNT), TST_COUNT);
    EXPECT_GT(st[TST_AT(0, TRK_LENGTH)], 0.0);  // recorded
    for (int i = 7; i <= 8; i++) EXPECT_TRUE(std::isfinite(st[i]));
    const int16_t* d = eng_tape_data(g, 0);
    bool some = false;
    for (int64_t i = 0; i < (int64_t)st[TST_AT(0, TRK_LENGTH)]; i++) some = some || d[i] != 0;
    EXPECT_TRUE(some);  // the finite samples were kept
}
