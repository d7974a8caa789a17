// Recording routines called directly: offsets, window states, source
// selection, the undo guard and the saved range. The end-to-end behaviour
// through the public interface is in tests/api/recording_test.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/eng.h"
#include "tape/tape.h"

namespace {

// An engine in unpaused play and record mode with track 0 armed, as step 4
// sees it once the transport has switched.
Eng* rolling(int block = 64, int sr = 8000) {
    Eng* g = eng_create(sr, block);
    EXPECT_NE(g, nullptr);
    g->ts = g->wts = TS_PLAY;
    g->recm = 1;
    g->tp[TP_ARM] = 1.0f;
    return g;
}

// Steps 4, 6, 8 and 9 of one moving block with inL/inR as they are.
void block(Eng* g) {
    const int n = g->block;
    const int64_t ci = tcomp_i(g), ce = tcomp_e(g);
    rec_windows(g, ci, ce);
    rec_end_take(g);
    for (int i = 0; i < NTRACK; i++) rec_track(g, i, ce, n);
    g->P += n;
}

void fill_input(Eng* g, float l, float r) {
    for (int k = 0; k < g->block; k++) {
        g->inL[k] = l;
        g->inR[k] = r;
    }
}

}  // namespace

TEST(Record, OffsetsAreTruncatedAndMicrophoneAddsItsLatency) {
    Eng* g = rolling(256);
    struct Case {
        float v;
        int64_t want;
    } cases[] = {{0.0f, 0},
                 {299.9f, 299},
                 {-7.8f, -7},
                 {std::numeric_limits<float>::quiet_NaN(), 0},
                 {1e30f, (int64_t)1 << 60},
                 {-std::numeric_limits<float>::infinity(), -((int64_t)1 << 60)}};
    for (const Case& c : cases) {
        g->tp[TP_COMPI] = c.v;
        g->tp[TP_COMPE] = c.v;
        EXPECT_EQ(tcomp_i(g), c.want) << c.v;
        EXPECT_EQ(tcomp_e(g), c.want) << c.v;
    }
    g->tp[TP_COMPI] = 100.0f;
    g->tp[TP_COMPE] = 5000.0f;
    g->mic_on = 1;
    g->mic_period = 480;
    EXPECT_EQ(tcomp_e(g), 100);  // half duplex: the punch offset alone
    g->duplex = 1;
    EXPECT_EQ(tcomp_e(g), 100 + 480 + 256);
    g->mic_on = 0;
    EXPECT_EQ(tcomp_e(g), 5000);
}

TEST(Record, WindowOpensClosesAndAPunchOutCanBeCancelled) {
    Eng* g = rolling();
    g->P = 1000;
    g->tp[TP_COMPE] = 200.0f;
    block(g);
    TTrack& t = g->tt[0];
    EXPECT_EQ(t.rin, 1000);
    EXPECT_EQ(t.rout, ROUT_OPEN);
    EXPECT_EQ(g->engaged, 1);
    EXPECT_EQ(g->take_no, 1);
    EXPECT_EQ(t.take, 1);
    EXPECT_EQ(g->tt[1].rin, -1);  // not armed

    // Disarming sets the punch-out point; the window stays open until the
    // write position has passed it.
    for (int b = 0; b < 3; b++) block(g);
    g->tp[TP_ARM] = 0.0f;
    block(g);
    EXPECT_EQ(t.rout, 1256);
    EXPECT_GE(t.rin, 0);
    // Re-arming before it closes cancels the punch-out: same window, same take.
    g->tp[TP_ARM] = 1.0f;
    block(g);
    EXPECT_EQ(t.rin, 1000);
    EXPECT_EQ(t.rout, ROUT_OPEN);
    g->tp[TP_ARM] = 0.0f;
    block(g);  // P = 1384: punch-out there
    EXPECT_EQ(t.rout, 1384);
    int closing_blocks = 0;
    while (t.rin >= 0 && closing_blocks < 10) {
        block(g);
        closing_blocks++;
    }
    // Closes in the first block whose write position P - 200 reaches 1384.
    EXPECT_EQ(g->P - 64, 1384 + 256);
    EXPECT_EQ(closing_blocks, 4);
    EXPECT_EQ(g->engaged, 1);  // record mode is still on
    g->recm = 0;
    block(g);
    EXPECT_EQ(g->engaged, 0);
    EXPECT_EQ(g->undo_take, 1);
    EXPECT_EQ(g->undo_st, 1);
    EXPECT_EQ(t.hi, 1384);
}

TEST(Record, PunchOffsetAheadOfTheTapeStartWaitsForTheHead) {
    Eng* g = rolling();
    g->tp[TP_COMPI] = 300.0f;
    g->tp[TP_COMPE] = 300.0f;
    fill_input(g, 0.5f, 0.5f);
    block(g);  // P = 0: punch-in at -300 keeps the window closed
    TTrack& t = g->tt[0];
    EXPECT_LT(t.rin, 0);
    EXPECT_EQ(g->engaged, 1);
    EXPECT_EQ(t.take, 1);
    EXPECT_EQ(t.blo, 0);
    EXPECT_EQ(t.ver, 0);
    for (int b = 0; b < 4; b++) block(g);  // P up to 256
    EXPECT_LT(t.rin, 0);
    block(g);  // P = 320
    EXPECT_EQ(t.rin, 20);
    EXPECT_EQ(g->take_no, 1);  // still the same take
    EXPECT_EQ(t.hi, 84);
    EXPECT_EQ(t.d[19], 0);
    EXPECT_EQ(t.d[20], 0);  // first frame of the fade-in
    EXPECT_NEAR(t.d[59], 0.5 * 39.0 / 40.0 * 32767.0, 1.0);  // F = 40 at 8000 Hz
    EXPECT_EQ(t.d[60], 16384);
}

TEST(Record, SourceFollowsTheTruncatedInputSelection) {
    struct Case {
        float sel;
        int16_t want;  // inL = 0.25, inR = -0.5
    } cases[] = {{0.0f, 8192},    {0.9f, 8192},    {-0.9f, 8192}, {1.0f, -16384},
                 {1.99f, -16384}, {2.0f, -4096},   {-1.0f, -4096}, {7.0f, -4096},
                 {std::numeric_limits<float>::quiet_NaN(), -4096}};
    for (const Case& c : cases) {
        Eng* g = rolling();
        g->P = 4096;
        g->tp[TP_IN] = c.sel;
        fill_input(g, 0.25f, -0.5f);
        block(g);
        EXPECT_EQ(g->tt[0].d[4096 + 50], c.want) << c.sel;  // past the fade-in
    }
}

TEST(Record, WritesTheLargestBlock) {
    Eng* g = rolling(1024);
    g->P = 2048;
    for (int k = 0; k < 1024; k++) g->inL[k] = g->inR[k] = (float)k / 2048.0f;
    block(g);
    const TTrack& t = g->tt[0];
    EXPECT_EQ(t.hi, 3072);
    EXPECT_EQ(t.d[2048 + 1023], (int16_t)std::nearbyint(1023.0f / 2048.0f * 32767.0f));
    // Envelope: the cell holds the largest written magnitude, trunc(|v| * 255).
    EXPECT_EQ(t.env[1], (uint8_t)(1023.0f / 2048.0f * 255.0f));
}

TEST(Record, NonFiniteInputIsStoredAsSilenceOrFullScale) {
    Eng* g = rolling();
    g->P = 4096;
    fill_input(g, std::numeric_limits<float>::quiet_NaN(),
               std::numeric_limits<float>::infinity());
    g->tp[TP_IN] = 0.0f;
    g->tp[TP_ARM + 1] = 1.0f;
    g->tp[TP_IN + 1] = 1.0f;
    block(g);
    EXPECT_EQ(g->tt[0].d[4096 + 50], 0);
    EXPECT_EQ(g->tt[1].d[4096 + 50], 32766);
    EXPECT_EQ(g->tt[0].env[2], 0);
}

TEST(Record, UndoWaitsUntilNoTakeIsInProgressAndNoWindowOpen) {
    Eng* g = rolling();
    g->P = 4096;
    fill_input(g, 0.5f, 0.5f);
    for (int b = 0; b < 3; b++) block(g);
    TTrack& t = g->tt[0];
    const int16_t rec = t.d[4200];
    ASSERT_NE(rec, 0);
    // Even with something marked undoable, a take in progress blocks undo.
    g->undo_st = 1;
    g->undo_take = 1;
    tape_undo(g);
    EXPECT_EQ(t.d[4200], rec);
    EXPECT_EQ(g->undo_st, 1);
    // Record mode off, window still closing.
    g->tp[TP_COMPE] = 500.0f;
    g->recm = 0;
    block(g);
    ASSERT_GE(t.rin, 0);
    g->engaged = 0;
    tape_undo(g);
    EXPECT_EQ(t.d[4200], rec);
    EXPECT_EQ(g->undo_st, 1);
    g->engaged = 1;
    while (g->engaged) block(g);
    EXPECT_EQ(g->undo_st, 1);
    tape_undo(g);
    EXPECT_EQ(t.d[4200], 0);
    EXPECT_EQ(g->undo_st, 2);
}

TEST(Record, TakeReachingBelowItsFirstPunchInSavesThoseFramesToo) {
    Eng* g = rolling();
    TTrack& t = g->tt[0];
    for (int64_t p = 0; p < 20000; p++) t.d[p] = (int16_t)(p % 1000);
    t.hi = t.top = 20000;
    g->P = 10000;
    fill_input(g, -0.5f, -0.5f);
    for (int b = 0; b < 4; b++) block(g);
    EXPECT_EQ(t.blo, 10000);
    EXPECT_EQ(t.bhi, 10256);
    g->tp[TP_ARM] = 0.0f;
    block(g);  // punch-out, closes at once
    ASSERT_LT(t.rin, 0);
    g->tp[TP_COMPI] = 3000.0f;
    g->tp[TP_COMPE] = 3000.0f;
    g->tp[TP_ARM] = 1.0f;
    block(g);  // punch-in at 10320 - 3000 = 7320, below blo
    EXPECT_EQ(t.rin, 7320);
    EXPECT_EQ(t.blo, 7320);
    EXPECT_EQ(t.bhi, 10256);
    for (int64_t p = 7320; p < 10000; p++) ASSERT_EQ(t.u[p], (int16_t)(p % 1000)) << p;

    g->recm = 0;
    for (int b = 0; b < 100 && g->engaged; b++) block(g);
    ASSERT_EQ(g->undo_st, 1);
    tape_undo(g);
    for (int64_t p = 0; p < 20000; p++) ASSERT_EQ(t.d[p], (int16_t)(p % 1000)) << p;
}
