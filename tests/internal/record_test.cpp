// Recording routines called directly: offsets, window states, source
// selection, the undo guard and the saved range. The end-to-end behaviour
// through the public interface is in tests/api/recording_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "eng_parts.h"
#include "tape/tape.h"

namespace {

// An engine in unpaused play and record mode with track 0 armed, as step 4
// sees it once the transport has switched.
Eng* rolling(int block = 64, int sr = 8000) {
    Eng* g = eng_create(sr, block);
    EXPECT_NE(g, nullptr);
    g->tape->ts = g->tape->wts = TS_PLAY;
    g->tape->recm = 1;
    g->tape->tp[TP_ARM] = 1.0f;
    return g;
}

// Steps 4, 6, 8 and 9 of one moving block with inL/inR as they are.
void block(Eng* g) {
    const int n = g->core.block;
    const int64_t ci = tcomp_i(g), ce = tcomp_e(g);
    rec_windows(g, ci, ce);
    rec_end_take(g);
    for (int i = 0; i < NTRACK; i++) rec_track(g, i, ce, n);
    g->tape->P += n;
}

void fill_input(Eng* g, float l, float r) {
    for (int k = 0; k < g->core.block; k++) {
        g->in->inL[k] = l;
        g->in->inR[k] = r;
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
                 {79999.9f, 79999},
                 {-80000.0f, -80000},
                 {80001.0f, 80000},  // held within +-10 s
                 {1e30f, 80000},
                 {-std::numeric_limits<float>::infinity(), -80000}};
    for (const Case& c : cases) {
        g->tape->tp[TP_COMPI] = c.v;
        g->tape->tp[TP_COMPE] = c.v;
        EXPECT_EQ(tcomp_i(g), c.want) << c.v;
        EXPECT_EQ(tcomp_e(g), c.want) << c.v;
    }
    g->tape->tp[TP_COMPI] = 100.0f;
    g->tape->tp[TP_COMPE] = 5000.0f;
    g->tap->mic_on = 1;
    g->tap->mic_period = 480;
    EXPECT_EQ(tcomp_e(g), 100);  // half duplex: the punch offset alone
    g->tap->duplex = 1;
    EXPECT_EQ(tcomp_e(g), 100 + 480 + 256);
    g->tap->mic_on = 0;
    EXPECT_EQ(tcomp_e(g), 5000);
}

TEST(Record, WindowOpensClosesAndAPunchOutCanBeCancelled) {
    Eng* g = rolling();
    g->tape->P = 1000;
    g->tape->tp[TP_COMPE] = 200.0f;
    block(g);
    TTrack& t = g->tape->tt[0];
    EXPECT_EQ(t.rin, 1000);
    EXPECT_EQ(t.rout, ROUT_OPEN);
    EXPECT_EQ(g->tape->engaged, 1);
    EXPECT_EQ(g->tape->take_no, 1);
    EXPECT_EQ(t.take, 1);
    EXPECT_EQ(g->tape->tt[1].rin, -1);  // not armed

    // Disarming sets the punch-out point; the window stays open until the
    // write position has passed it.
    for (int b = 0; b < 3; b++) block(g);
    g->tape->tp[TP_ARM] = 0.0f;
    block(g);
    EXPECT_EQ(t.rout, 1256);
    EXPECT_GE(t.rin, 0);
    // Re-arming before it closes cancels the punch-out: same window, same take.
    g->tape->tp[TP_ARM] = 1.0f;
    block(g);
    EXPECT_EQ(t.rin, 1000);
    EXPECT_EQ(t.rout, ROUT_OPEN);
    g->tape->tp[TP_ARM] = 0.0f;
    block(g);  // P = 1384: punch-out there
    EXPECT_EQ(t.rout, 1384);
    int closing_blocks = 0;
    while (t.rin >= 0 && closing_blocks < 10) {
        block(g);
        closing_blocks++;
    }
    // Closes in the first block whose write position P - 200 reaches 1384.
    EXPECT_EQ(g->tape->P - 64, 1384 + 256);
    EXPECT_EQ(closing_blocks, 4);
    EXPECT_EQ(g->tape->engaged, 1);  // record mode is still on
    g->tape->recm = 0;
    block(g);
    EXPECT_EQ(g->tape->engaged, 0);
    EXPECT_EQ(g->tape->undo_take, 1);
    EXPECT_EQ(g->tape->undo_st, 1);
    EXPECT_EQ(t.hi, 1384);
}

TEST(Record, PunchOffsetAheadOfTheTapeStartWaitsForTheHead) {
    Eng* g = rolling();
    g->tape->tp[TP_COMPI] = 300.0f;
    g->tape->tp[TP_COMPE] = 300.0f;
    fill_input(g, 0.5f, 0.5f);
    block(g);  // P = 0: punch-in at -300 keeps the window closed
    TTrack& t = g->tape->tt[0];
    EXPECT_LT(t.rin, 0);
    EXPECT_EQ(g->tape->engaged, 1);
    EXPECT_EQ(t.take, 1);
    EXPECT_EQ(t.blo, 0);
    EXPECT_EQ(t.ver, 0);
    for (int b = 0; b < 4; b++) block(g);  // P up to 256
    EXPECT_LT(t.rin, 0);
    block(g);  // P = 320
    EXPECT_EQ(t.rin, 20);
    EXPECT_EQ(g->tape->take_no, 1);  // still the same take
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
        g->tape->P = 4096;
        g->tape->tp[TP_IN] = c.sel;
        fill_input(g, 0.25f, -0.5f);
        block(g);
        EXPECT_EQ(g->tape->tt[0].d[4096 + 50], c.want) << c.sel;  // past the fade-in
    }
}

TEST(Record, WritesTheLargestBlock) {
    Eng* g = rolling(1024);
    g->tape->P = 2048;
    for (int k = 0; k < 1024; k++) g->in->inL[k] = g->in->inR[k] = (float)k / 2048.0f;
    block(g);
    const TTrack& t = g->tape->tt[0];
    EXPECT_EQ(t.hi, 3072);
    EXPECT_EQ(t.d[2048 + 1023], (int16_t)std::nearbyint(1023.0f / 2048.0f * 32767.0f));
    // Envelope: the cell holds the largest written magnitude, trunc(|v| * 255).
    EXPECT_EQ(t.env[1], (uint8_t)(1023.0f / 2048.0f * 255.0f));
}

TEST(Record, NonFiniteInputIsStoredAsSilenceOrFullScale) {
    Eng* g = rolling();
    g->tape->P = 4096;
    fill_input(g, std::numeric_limits<float>::quiet_NaN(),
               std::numeric_limits<float>::infinity());
    g->tape->tp[TP_IN] = 0.0f;
    g->tape->tp[TP_ARM + 1] = 1.0f;
    g->tape->tp[TP_IN + 1] = 1.0f;
    block(g);
    EXPECT_EQ(g->tape->tt[0].d[4096 + 50], 0);
    EXPECT_EQ(g->tape->tt[1].d[4096 + 50], 32766);
    EXPECT_EQ(g->tape->tt[0].env[2], 0);
}

TEST(Record, UndoWaitsUntilNoTakeIsInProgressAndNoWindowOpen) {
    Eng* g = rolling();
    g->tape->P = 4096;
    fill_input(g, 0.5f, 0.5f);
    for (int b = 0; b < 3; b++) block(g);
    TTrack& t = g->tape->tt[0];
    const int16_t rec = t.d[4200];
    ASSERT_NE(rec, 0);
    // Even with something marked undoable, a take in progress blocks undo.
    g->tape->undo_st = 1;
    g->tape->undo_take = 1;
    tape_undo(g);
    tape_exchange(g, -1);
    EXPECT_EQ(t.d[4200], rec);
    EXPECT_EQ(g->tape->undo_st, 1);
    // Record mode off, window still closing.
    g->tape->tp[TP_COMPE] = 500.0f;
    g->tape->recm = 0;
    block(g);
    ASSERT_GE(t.rin, 0);
    g->tape->engaged = 0;
    tape_undo(g);
    tape_exchange(g, -1);
    EXPECT_EQ(t.d[4200], rec);
    EXPECT_EQ(g->tape->undo_st, 1);
    g->tape->engaged = 1;
    while (g->tape->engaged) block(g);
    EXPECT_EQ(g->tape->undo_st, 1);
    tape_undo(g);
    tape_exchange(g, -1);
    EXPECT_EQ(t.d[4200], 0);
    EXPECT_EQ(g->tape->undo_st, 2);
}

TEST(Record, TakeReachingBelowItsFirstPunchInSavesThoseFramesToo) {
    Eng* g = rolling();
    TTrack& t = g->tape->tt[0];
    for (int64_t p = 0; p < 20000; p++) t.d[p] = (int16_t)(p % 1000);
    t.hi = t.top = 20000;
    g->tape->P = 10000;
    fill_input(g, -0.5f, -0.5f);
    for (int b = 0; b < 4; b++) block(g);
    EXPECT_EQ(t.blo, 10000);
    EXPECT_EQ(t.bhi, 10256);
    g->tape->tp[TP_ARM] = 0.0f;
    block(g);  // punch-out, closes at once
    ASSERT_LT(t.rin, 0);
    g->tape->tp[TP_COMPI] = 3000.0f;
    g->tape->tp[TP_COMPE] = 3000.0f;
    g->tape->tp[TP_ARM] = 1.0f;
    block(g);  // punch-in at 10320 - 3000 = 7320, below blo
    EXPECT_EQ(t.rin, 7320);
    EXPECT_EQ(t.blo, 7320);
    EXPECT_EQ(t.bhi, 10256);
    for (int64_t p = 7320; p < 10000; p++) ASSERT_EQ(t.u[p], (int16_t)(p % 1000)) << p;

    g->tape->recm = 0;
    for (int b = 0; b < 100 && g->tape->engaged; b++) block(g);
    ASSERT_EQ(g->tape->undo_st, 1);
    tape_undo(g);
    tape_exchange(g, -1);
    for (int64_t p = 0; p < 20000; p++) ASSERT_EQ(t.d[p], (int16_t)(p % 1000)) << p;
}

namespace {

// Tracks 0 and 1 carry an undoable take over [1000, 1000 + len): the take
// wrote a ramp, the frames before it held p % 1000.
Eng* undoable(int64_t len) {
    Eng* g = eng_create(8000, 64);
    EXPECT_NE(g, nullptr);
    for (int i = 0; i < 2; i++) {
        TTrack& t = g->tape->tt[i];
        for (int64_t p = 0; p < 1000 + len + 500; p++) {
            t.d[p] = (int16_t)(p >= 1000 && p < 1000 + len ? -(p % 7000) : p % 1000);
            t.u[p] = (int16_t)(p % 1000);
        }
        t.hi = t.top = 1000 + len + 500;
        t.uhi = t.hi;
        t.take = 1;
        t.blo = 1000;
        t.bhi = 1000 + len;
        env_rebuild(g, i, 0, t.hi);
    }
    g->tape->take_no = g->tape->undo_take = 1;
    g->tape->undo_st = 1;
    return g;
}

// Frame p of track t as playback sees it.
int16_t heard(const TTrack& t, int64_t p) {
    int16_t tmp[1];
    return tape_view(t, p, 1, tmp)[0];
}

}  // namespace

// An undo of a long take is exchanged a slice per block, and playback reads
// the finished result from the first block on.
TEST(Record, LongUndoIsSpreadOverBlocksAndPlaysFinishedAtOnce) {
    const int64_t len = 3 * EXCHANGE_FRAMES + 123;
    Eng* g = undoable(len);
    const int ver0 = g->tape->tt[0].ver;
    tape_undo(g);
    EXPECT_EQ(g->tape->undo_st, 2);
    int slices = 0;
    for (; g->tape->tt[0].xa < g->tape->tt[0].xb || g->tape->tt[1].xa < g->tape->tt[1].xb; slices++) {
        for (int i = 0; i < 2; i++)
            for (int64_t p = 0; p < 1000 + len + 500; p += 997)
                ASSERT_EQ(heard(g->tape->tt[i], p), (int16_t)(p % 1000)) << i << " " << p;
        EXPECT_EQ(g->tape->tt[1].ver, ver0) << "a version changes only once the track is done";
        tape_exchange(g, EXCHANGE_FRAMES);
    }
    EXPECT_EQ(slices, (int)((2 * len + EXCHANGE_FRAMES - 1) / EXCHANGE_FRAMES));
    for (int i = 0; i < 2; i++) {
        const TTrack& t = g->tape->tt[i];
        EXPECT_EQ(t.ver, ver0 + 1);
        for (int64_t p = 0; p < 1000 + len + 500; p++) ASSERT_EQ(t.d[p], (int16_t)(p % 1000));
        for (int64_t c = 0; c <= (1000 + len + 500) / CELL; c++) {
            int m = 0;
            for (int64_t p = c * CELL; p < (c + 1) * CELL && p < g->tape->maxt; p++)
                m = std::max(m, std::abs((int)t.d[p]));
            ASSERT_EQ(t.env[c], (uint8_t)std::min(255, m / 128)) << c;
        }
    }
}

// Presses while an exchange is still going on: each reverses only what is
// already exchanged, so any burst costs at most one exchange, and an even
// number leaves the tape as it was.
TEST(Record, UndoBurstsCostAtMostOneExchange) {
    const int64_t len = 5 * EXCHANGE_FRAMES;
    for (int presses : {1, 2, 3, 510, 511}) {
        Eng* g = undoable(len);
        tape_undo(g);
        tape_exchange(g, EXCHANGE_FRAMES + 77);  // part way through
        for (int k = 1; k < presses; k++) {
            tape_undo(g);
            if (k % 3 == 0) tape_exchange(g, 5000 + k);  // renders between some presses
        }
        int64_t left = 0;
        for (const TTrack& t : g->tape->tt) left += t.xb > t.xa ? t.xb - t.xa : 0;
        EXPECT_LE(left, 2 * len) << presses;
        const bool undone = presses % 2 == 1;
        EXPECT_EQ(g->tape->undo_st, undone ? 2 : 1);
        for (int64_t p = 1000; p < 1000 + len; p += 101)
            ASSERT_EQ(heard(g->tape->tt[0], p), undone ? (int16_t)(p % 1000) : (int16_t)-(p % 7000))
                << presses << " " << p;
        tape_exchange(g, -1);
        for (int i = 0; i < 2; i++)
            for (int64_t p = 1000; p < 1000 + len; p += 13)
                ASSERT_EQ(g->tape->tt[i].d[p], undone ? (int16_t)(p % 1000) : (int16_t)-(p % 7000))
                    << presses << " " << p;
        EXPECT_EQ(g->tape->tt[0].hi, 1000 + len + 500);
    }
}

// A new take or a clear while an undo is pending: the take finishes the
// exchange first; a clear drops it for its track.
TEST(Record, NewTakeFinishesAPendingUndoAndClearDropsIt) {
    Eng* g = undoable(2 * EXCHANGE_FRAMES);
    tape_undo(g);
    tape_exchange(g, 1000);
    tape_clear(g, 1);
    EXPECT_GE(g->tape->tt[1].xa, g->tape->tt[1].xb);
    for (int64_t p = 0; p < 3 * EXCHANGE_FRAMES; p += 17) ASSERT_EQ(heard(g->tape->tt[1], p), 0);
    g->tape->P = 500000;
    g->tape->ts = g->tape->wts = TS_PLAY;
    g->tape->recm = 1;
    g->tape->tp[TP_ARM] = 1.0f;
    fill_input(g, 0.25f, 0.25f);
    block(g);
    EXPECT_GE(g->tape->tt[0].xa, g->tape->tt[0].xb);
    for (int64_t p = 1000; p < 1000 + 2 * EXCHANGE_FRAMES; p += 17)
        ASSERT_EQ(g->tape->tt[0].d[p], (int16_t)(p % 1000)) << p;
}

// A clear of a long track: silent at once, zeroed a slice per block, its
// version changing once the samples are zero; recording onto the track
// before that finishes the clear first.
TEST(Record, LongClearIsSpreadOverBlocksAndSilentAtOnce) {
    const int64_t len = 3 * EXCHANGE_FRAMES + 5;
    Eng* g = rolling();
    TTrack& t = g->tape->tt[0];
    for (int64_t p = 0; p < len; p++) t.d[p] = (int16_t)(1 + p % 500);
    t.hi = t.top = len;
    env_rebuild(g, 0, 0, len);
    const int ver0 = t.ver;
    g->tape->tp[TP_ARM] = 0.0f;
    tape_clear(g, 0);
    EXPECT_EQ(t.hi, 0);
    EXPECT_EQ(t.top, len);  // still to be zeroed
    EXPECT_EQ(t.env[0], 0);
    int slices = 0;
    for (; t.za < t.zb; slices++) {
        for (int64_t p = 0; p < len; p += 331) ASSERT_EQ(heard(t, p), 0) << p;
        EXPECT_EQ(t.ver, ver0);
        tape_exchange(g, EXCHANGE_FRAMES);
    }
    EXPECT_EQ(slices, 4);
    EXPECT_EQ(t.ver, ver0 + 1);
    EXPECT_EQ(t.top, 0);
    for (int64_t p = 0; p < len; p++) ASSERT_EQ(t.d[p], 0) << p;

    // Again, and a take that punches in on the track meanwhile.
    for (int64_t p = 0; p < len; p++) t.d[p] = 700;
    t.hi = t.top = len;
    tape_clear(g, 0);
    tape_exchange(g, 1000);
    g->tape->engaged = 1;  // a take already running on another track
    g->tape->take_no = 3;
    g->tape->P = 2 * EXCHANGE_FRAMES;
    g->tape->tp[TP_ARM] = 1.0f;
    fill_input(g, 0.0f, 0.0f);
    block(g);
    block(g);
    EXPECT_GE(t.za, t.zb);
    for (int64_t p = 0; p < len; p++) ASSERT_EQ(t.d[p], 0) << p;
}
