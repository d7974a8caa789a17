// Recording through the public interface: live input pushed with
// eng_in_push lands on tape frame by frame where the punch and record
// offsets place it; takes end, undo and redo exchange exactly what a take
// changed; clear, source selection and sample conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vexdsp.h"

namespace {

// Tape codes of the input stream: frame s carries integer codes on both
// channels, so that a stored sample tells which input frame it came from.
int code_l(int64_t s) { return (int)((s * 37) % 20000) - 10000; }
int code_r(int64_t s) { return (int)((s * 53) % 20000) - 10000; }

// A host that renders block by block and pushes exactly one block of input
// before each render, after priming the ring with its target. Every pull
// then finds the ring at target + block: the resampler runs at a step of
// exactly 1 and render k delivers input frames k*n ... k*n + n-1 unchanged.
struct Deck {
    Eng* g;
    int n;
    int64_t pushed = 0;  // input frames pushed so far
    int64_t rendered = 0;
    float tp[TP_COUNT];
    std::vector<float> out, in;
    // When set, the input is this constant pair instead of the codes.
    bool constant = false;
    float cl = 0.0f, cr = 0.0f;

    Deck(int sr, int block) : g(eng_create(sr, block)), n(block) {
        EXPECT_NE(g, nullptr);
        const float defaults[TP_COUNT] = VEXDSP_TAPE_DEFAULTS;
        for (int i = 0; i < TP_COUNT; i++) tp[i] = defaults[i];
        out.resize(2 * (size_t)n);
    }
    void push(int frames) {
        in.resize(2 * (size_t)frames);
        for (int k = 0; k < frames; k++) {
            const int64_t s = pushed + k;
            in[2 * k] = constant ? cl : (float)code_l(s) / 32767.0f;
            in[2 * k + 1] = constant ? cr : (float)code_r(s) / 32767.0f;
        }
        eng_in_push(g, in.data(), frames);
        pushed += frames;
    }
    void params() { eng_tape_params(g, tp); }
    void cmd(int c, int arg = 0) { eng_tape(g, c, arg); }
    void block() {
        if (rendered == 0) push(n > 512 ? n : 512);  // the ring's fill target
        push(n);
        eng_render(g, out.data());
        rendered++;
    }
    std::vector<double> status() {
        std::vector<double> o(TST_COUNT);
        EXPECT_EQ(eng_tape_status(g, o.data(), TST_COUNT), TST_COUNT);
        return o;
    }
    const int16_t* d(int i) { return eng_tape_data(g, i); }
    // Renders until the transport has stopped with nothing requested.
    int until_stopped(int limit = 200) {
        for (int b = 0; b < limit; b++) {
            std::vector<double> s = status();
            if (s[TST_STATE] == TS_STOP && s[TST_WANT_STATE] == TS_STOP) return b;
            block();
        }
        return -1;
    }
    std::vector<int16_t> snapshot(int i, int64_t len) { return {d(i), d(i) + len}; }
};

// Old material of a track: a pattern that differs from every input code.
int16_t old_at(int64_t p) { return (int16_t)((p * 11) % 4000 - 2000); }

std::vector<int16_t> old_material(int64_t len) {
    std::vector<int16_t> v((size_t)len);
    for (int64_t p = 0; p < len; p++) v[(size_t)p] = old_at(p);
    return v;
}

}  // namespace

// Punch-in at frame 4096 + block (the window opens one block after TC_REC
// from stop), punch-out by TC_PLAY before block 10, at 8000 Hz (F = 40) and
// blocks of 64. Input frame s is written at tape frame s + 4096 - ce.
TEST(Recording, InputLandsFrameByFrameWhereTheOffsetsPlaceIt) {
    struct Case {
        int ci, ce;
        int64_t rin, rout;  // window
        int64_t w0, w1;     // frames written
        bool fade_out;      // the close waited for the record offset
    } cases[] = {
        {0, 0, 4160, 4736, 4160, 4736, false},       // hard punch-out
        {0, 300, 4160, 4736, 4160, 4736, true},      // 5 ms fade back
        {0, 1000, 4160, 4736, 4160, 4736, true},
        {300, 300, 3860, 4436, 3860, 4436, false},   // both offsets equal
        {700, 300, 3460, 4036, 3860, 4436, false},   // window starts before the
                                                     // first write: hard cut-in
        {300, 500, 3860, 4436, 3860, 4436, true},
    };
    const int64_t P0 = 4096, F = 40, LEN = 8192;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ci " << c.ci << " ce " << c.ce);
        Deck k(8000, 64);
        std::vector<int16_t> old = old_material(LEN);
        eng_tape_load(k.g, 0, old.data(), LEN);
        k.tp[TP_COMPI] = (float)c.ci;
        k.tp[TP_COMPE] = (float)c.ce;
        k.tp[TP_ARM] = 1.0f;
        k.tp[TP_IN] = 0.0f;
        k.params();
        k.cmd(TC_LOCATE, (int)P0);
        k.cmd(TC_REC);
        for (int b = 0; b < 10; b++) k.block();
        std::vector<double> s = k.status();
        EXPECT_EQ(s[TST_AT(0, TRK_WIN_START)], (double)c.rin);
        EXPECT_EQ(s[TST_AT(0, TRK_WIN_END)], -1.0);  // open-ended
        k.cmd(TC_PLAY);  // record mode off: punch-out, the tape keeps playing
        k.block();
        s = k.status();
        if (c.fade_out) {
            EXPECT_EQ(s[TST_AT(0, TRK_WINDOW)], 1.0);
            EXPECT_EQ(s[TST_AT(0, TRK_WIN_END)], (double)c.rout);
        } else {
            EXPECT_EQ(s[TST_AT(0, TRK_WINDOW)], 0.0);  // closed in the block that set the end
        }
        for (int b = 0; b < 30; b++) k.block();
        s = k.status();
        ASSERT_EQ(s[TST_AT(0, TRK_WINDOW)], 0.0);
        EXPECT_EQ(s[TST_TAKE], 0.0);
        EXPECT_EQ(s[TST_UNDO], 1.0);
        EXPECT_EQ(s[TST_AT(0, TRK_LENGTH)], (double)LEN);

        const int16_t* d = k.d(0);
        for (int64_t p = 0; p < LEN; p++) {
            if (p < c.w0 || p >= c.w1) {
                ASSERT_EQ(d[p], old[(size_t)p]) << p;
                continue;
            }
            const int want = code_l(p - P0 + c.ce);
            double r = p - c.rin < F ? (double)(p - c.rin) / F : 1.0;
            if (c.fade_out && c.rout - p < F) r = std::fmin(r, (double)(c.rout - p) / F);
            if (r == 1.0) {
                ASSERT_EQ(d[p], want) << p;
            } else {
                const double o = old[(size_t)p] / 32768.0;
                ASSERT_NEAR(d[p], (o + (want / 32767.0 - o) * r) * 32767.0, 1.0) << p;
            }
        }
    }
}

TEST(Recording, TakeFromStopOpensInTheSecondBlockAndEndsUndoable) {
    Deck k(8000, 64);
    const int n = 64;
    k.tp[TP_ARM] = 1.0f;
    k.params();
    k.cmd(TC_REC);
    k.block();
    std::vector<double> s = k.status();
    EXPECT_EQ(s[TST_STATE], TS_PLAY);
    EXPECT_EQ(s[TST_HEAD], n);
    EXPECT_EQ(s[TST_AT(0, TRK_WINDOW)], 0.0);  // the first block only switches to play
    EXPECT_EQ(s[TST_TAKE], 0.0);
    const double ver0 = s[TST_AT(0, TRK_VERSION)];
    k.block();
    s = k.status();
    EXPECT_EQ(s[TST_AT(0, TRK_WINDOW)], 1.0);
    EXPECT_EQ(s[TST_AT(0, TRK_WIN_START)], n);
    EXPECT_EQ(s[TST_AT(0, TRK_WIN_END)], -1.0);
    EXPECT_EQ(s[TST_TAKE], 1.0);
    for (int b = 1; b < 10; b++) k.block();
    s = k.status();
    EXPECT_EQ(s[TST_AT(0, TRK_LENGTH)], 11 * n);
    EXPECT_EQ(s[TST_AT(0, TRK_TAKE)], 1.0);
    EXPECT_EQ(s[TST_AT(0, TRK_VERSION)], ver0 + 10);
    EXPECT_EQ(s[TST_AT(0, TRK_UNDOABLE)], 0.0);  // in progress: not yet undoable
    EXPECT_EQ(s[TST_AT(1, TRK_LENGTH)], 0.0);
    EXPECT_EQ(s[TST_AT(1, TRK_TAKE)], -1.0);

    k.cmd(TC_STOP);
    EXPECT_EQ(k.until_stopped(), 5);  // four blocks of fade-out, then the switch
    s = k.status();
    EXPECT_EQ(s[TST_AT(0, TRK_LENGTH)], 11 * n);  // closed at once at the punch-out point
    EXPECT_EQ(s[TST_TAKE], 0.0);
    EXPECT_EQ(s[TST_UNDO], 1.0);
    EXPECT_EQ(s[TST_AT(0, TRK_UNDOABLE)], 1.0);
    EXPECT_EQ(s[TST_AT(1, TRK_UNDOABLE)], 0.0);
    const int16_t* d = k.d(0);
    // Mono mix of the two codes, at full level past the 40-frame fade-in.
    for (int64_t p = n + 40; p < 11 * n; p++) {
        const int64_t src = p;  // render k delivers frames kn ..., written at P = kn
        ASSERT_NEAR(d[p], (code_l(src) + code_r(src)) * 0.5, 1.0) << p;
    }
    EXPECT_EQ(d[11 * n], 0);
}

TEST(Recording, UndoAndRedoExchangeTheTakeTwice) {
    Deck k(8000, 64);
    std::vector<int16_t> old(300, 1234);
    eng_tape_load(k.g, 0, old.data(), 300);
    k.tp[TP_ARM] = 1.0f;
    k.params();
    k.cmd(TC_REC);
    for (int b = 0; b < 11; b++) k.block();
    k.cmd(TC_STOP);
    ASSERT_GE(k.until_stopped(), 0);
    std::vector<double> s = k.status();
    ASSERT_EQ(s[TST_UNDO], 1.0);
    ASSERT_EQ(s[TST_AT(0, TRK_LENGTH)], 704.0);
    const std::vector<int16_t> before = [&] {
        std::vector<int16_t> v(2048, 0);
        for (int p = 0; p < 300; p++) v[p] = 1234;
        return v;
    }();
    const std::vector<int16_t> take = k.snapshot(0, 2048);
    const uint8_t* env = eng_tape_env(k.g, 0);
    const double ver = s[TST_AT(0, TRK_VERSION)];
    int take_max = 0;
    for (int16_t v : take) take_max = std::max(take_max, std::abs((int)v));

    for (int round = 0; round < 2; round++) {
        k.cmd(TC_UNDO);
        k.block();
        s = k.status();
        EXPECT_EQ(s[TST_UNDO], 2.0);
        EXPECT_EQ(s[TST_AT(0, TRK_UNDOABLE)], 1.0);
        EXPECT_EQ(s[TST_AT(0, TRK_LENGTH)], 300.0);
        EXPECT_EQ(s[TST_AT(0, TRK_VERSION)], ver + 1 + 2 * round);
        EXPECT_EQ(k.snapshot(0, 2048), before);
        EXPECT_EQ(env[0], 1234 / 128);

        k.cmd(TC_UNDO);
        k.block();
        s = k.status();
        EXPECT_EQ(s[TST_UNDO], 1.0);
        EXPECT_EQ(s[TST_AT(0, TRK_LENGTH)], 704.0);
        EXPECT_EQ(s[TST_AT(0, TRK_VERSION)], ver + 2 + 2 * round);
        EXPECT_EQ(k.snapshot(0, 2048), take);
        EXPECT_EQ(env[0], std::min(take_max / 128, 255));
    }
}

TEST(Recording, UndoIsRefusedWhileATakeRunsOrAWindowCloses) {
    Deck k(8000, 64);
    k.tp[TP_ARM] = 1.0f;
    k.tp[TP_COMPE] = 300.0f;
    k.params();
    k.cmd(TC_REC);
    for (int b = 0; b < 12; b++) k.block();
    k.cmd(TC_STOP);
    ASSERT_GE(k.until_stopped(), 0);
    ASSERT_EQ(k.status()[TST_UNDO], 1.0);
    const std::vector<int16_t> first = k.snapshot(0, 2048);

    // Record mode with nothing armed starts no take: undo still works.
    k.tp[TP_ARM] = 0.0f;
    k.params();
    k.cmd(TC_REC);
    for (int b = 0; b < 3; b++) k.block();
    k.cmd(TC_UNDO);
    k.block();
    EXPECT_EQ(k.status()[TST_UNDO], 2.0);
    k.cmd(TC_UNDO);  // redo
    k.block();
    EXPECT_EQ(k.status()[TST_UNDO], 1.0);
    EXPECT_EQ(k.snapshot(0, 2048), first);

    // A second take, recorded over the first at another place.
    k.tp[TP_ARM] = 1.0f;
    k.params();
    k.cmd(TC_STOP);
    ASSERT_GE(k.until_stopped(), 0);
    k.cmd(TC_LOCATE, 400);
    k.cmd(TC_REC);
    for (int b = 0; b < 6; b++) k.block();
    std::vector<double> s = k.status();
    ASSERT_EQ(s[TST_TAKE], 1.0);
    k.cmd(TC_UNDO);  // in progress
    k.block();
    s = k.status();
    EXPECT_EQ(s[TST_UNDO], 0.0);
    EXPECT_EQ(s[TST_TAKE], 1.0);
    k.cmd(TC_STOP);
    k.block();
    s = k.status();
    ASSERT_EQ(s[TST_AT(0, TRK_WINDOW)], 1.0);  // closing: the record offset delays the close
    ASSERT_EQ(s[TST_TAKE], 1.0);
    k.cmd(TC_UNDO);
    k.block();
    EXPECT_EQ(k.status()[TST_UNDO], 0.0);
    ASSERT_GE(k.until_stopped(), 0);
    s = k.status();
    EXPECT_EQ(s[TST_UNDO], 1.0);
    const std::vector<int16_t> done = k.snapshot(0, 2048);
    EXPECT_NE(done, first);
    k.cmd(TC_UNDO);  // undoes the second take only
    k.block();
    EXPECT_EQ(k.snapshot(0, 2048), first);
}

TEST(Recording, TwoTracksTakeLeftAndRightAndClearingOneSurvivesUndo) {
    Deck k(8000, 64);
    std::vector<int16_t> old = old_material(4096);
    eng_tape_load(k.g, 0, old.data(), 4096);
    eng_tape_load(k.g, 1, old.data(), 4096);
    k.tp[TP_ARM] = k.tp[TP_ARM + 1] = 1.0f;
    k.tp[TP_IN] = 0.0f;
    k.tp[TP_IN + 1] = 1.0f;
    k.params();
    k.cmd(TC_REC);
    for (int b = 0; b < 20; b++) {
        if (b == 10) k.cmd(TC_CLEAR, 1);  // refused: the track's window is open
        k.block();
    }
    k.cmd(TC_STOP);
    ASSERT_GE(k.until_stopped(), 0);
    std::vector<double> s = k.status();
    EXPECT_EQ(s[TST_AT(0, TRK_TAKE)], s[TST_AT(1, TRK_TAKE)]);  // one take
    EXPECT_EQ(s[TST_AT(0, TRK_UNDOABLE)], 1.0);
    EXPECT_EQ(s[TST_AT(1, TRK_UNDOABLE)], 1.0);
    EXPECT_EQ(s[TST_AT(1, TRK_LENGTH)], 4096.0);
    for (int64_t p = 64 + 40; p < 20 * 64; p++) {
        ASSERT_EQ(k.d(0)[p], code_l(p)) << p;
        ASSERT_EQ(k.d(1)[p], code_r(p)) << p;
    }

    const double ver1 = k.status()[27 + 8];
    k.cmd(TC_CLEAR, 1);
    k.block();
    s = k.status();
    EXPECT_EQ(s[TST_AT(1, TRK_LENGTH)], 0.0);
    EXPECT_EQ(s[TST_AT(1, TRK_TAKE)], -1.0);
    EXPECT_EQ(s[TST_AT(1, TRK_UNDOABLE)], 0.0);
    EXPECT_EQ(s[TST_AT(1, TRK_VERSION)], ver1 + 1);
    EXPECT_EQ(s[TST_AT(0, TRK_UNDOABLE)], 1.0);
    k.cmd(TC_UNDO);
    k.block();
    s = k.status();
    EXPECT_EQ(s[TST_UNDO], 2.0);
    EXPECT_EQ(k.snapshot(0, 4096), old);  // the other track of the take is undone
    EXPECT_EQ(s[TST_AT(1, TRK_LENGTH)], 0.0);  // the cleared one stays empty
    const int16_t* d1 = k.d(1);
    for (int64_t p = 0; p < 8192; p++) ASSERT_EQ(d1[p], 0) << p;
    const uint8_t* e1 = eng_tape_env(k.g, 1);
    for (int c = 0; c < 8; c++) EXPECT_EQ(e1[c], 0) << c;
}

TEST(Recording, ClearEmptiesMaterialBeyondTheTrackLength) {
    Deck k(8000, 64);
    std::vector<int16_t> longer(5000, 1000), shorter(1000, -1000);
    eng_tape_load(k.g, 2, longer.data(), 5000);
    eng_tape_load(k.g, 2, shorter.data(), 1000);
    k.cmd(TC_CLEAR, 2);
    k.block();
    const int16_t* d = k.d(2);
    for (int64_t p = 0; p < 6000; p++) ASSERT_EQ(d[p], 0) << p;
    const uint8_t* e = eng_tape_env(k.g, 2);
    EXPECT_EQ(e[0], 0);
    EXPECT_EQ(e[1], 0);
    EXPECT_EQ(e[2], 0);
}

TEST(Recording, SamplesAreClampedAndRoundedHalfToEven) {
    struct Case {
        float in;
        int16_t want;
    } cases[] = {{1.5f, 32766}, {-1.5f, -32766}, {0.5f, 16384}, {-0.5f, -16384},
                 {0.99997f, 32766}, {0.0f, 0}};
    for (const Case& c : cases) {
        Deck k(8000, 64);
        k.constant = true;
        k.cl = c.in;
        k.tp[TP_ARM] = 1.0f;
        k.tp[TP_IN] = 0.0f;
        k.tp[TP_MON] = 0.0f;
        k.params();
        k.cmd(TC_REC);
        for (int b = 0; b < 4; b++) k.block();
        const int16_t* d = k.d(0);
        for (int64_t p = 64 + 40; p < 4 * 64; p++) ASSERT_EQ(d[p], c.want) << c.in << " " << p;
        // Envelope of the written cell: trunc(|v| * 255) of the clamped value.
        const float v = std::fmin(std::fabs(c.in), 0.99997f);
        EXPECT_EQ(eng_tape_env(k.g, 0)[0], (uint8_t)(v * 255.0f)) << c.in;
    }
}

// The head stops at the end of the tape while the record offset still
// delays the close: the window closes there, the take ends undoable and the
// transport stops.
TEST(Recording, TakeRunningIntoTheEndOfTheTapeEnds) {
    for (int ce : {0, 300}) {
        SCOPED_TRACE(ce);
        Deck k(1000, 64);  // maxt 600000, F = 5
        const int64_t maxt = eng_tape_max(k.g);
        const int64_t P0 = maxt - 1000;
        k.tp[TP_ARM] = 1.0f;
        k.tp[TP_IN] = 0.0f;
        k.tp[TP_COMPE] = (float)ce;
        k.params();
        k.cmd(TC_LOCATE, (int)P0);
        k.cmd(TC_REC);
        k.block();
        const int blocks = k.until_stopped(100);
        ASSERT_GT(blocks, 0);
        std::vector<double> s = k.status();
        EXPECT_EQ(s[TST_HEAD], (double)maxt);
        EXPECT_EQ(s[TST_RECORD], 0.0);
        EXPECT_EQ(s[TST_AT(0, TRK_WINDOW)], 0.0);
        EXPECT_EQ(s[TST_TAKE], 0.0);
        EXPECT_EQ(s[TST_UNDO], 1.0);
        EXPECT_EQ(s[TST_AT(0, TRK_UNDOABLE)], 1.0);
        // Frames written by the last moving block; nothing after it, and no
        // frame was written twice with later input.
        const int64_t last_p = P0 + 64 * ((maxt - P0 - 1) / 64);
        const int64_t end = std::min(last_p - ce + 64, maxt);
        EXPECT_EQ(s[TST_AT(0, TRK_LENGTH)], (double)end);
        const int16_t* d = k.d(0);
        for (int64_t p = P0 + 64 + 5; p < end; p++) ASSERT_EQ(d[p], code_l(p - P0 + ce)) << p;
        for (int64_t p = end; p < maxt; p++) ASSERT_EQ(d[p], 0) << p;
        k.cmd(TC_UNDO);
        k.block();
        EXPECT_EQ(k.status()[TST_UNDO], 2.0);
        for (int64_t p = P0 - 400; p < maxt; p++) ASSERT_EQ(d[p], 0) << p;
    }
}

// A punch offset raised during a take moves a later punch-in below the
// first one; undo must still restore every frame the take changed, and redo
// bring all of them back.
TEST(Recording, UndoRestoresFramesBelowTheFirstPunchIn) {
    Deck k(8000, 64);
    const int64_t LEN = 20000;
    std::vector<int16_t> old = old_material(LEN);
    eng_tape_load(k.g, 0, old.data(), LEN);
    k.tp[TP_ARM] = 1.0f;
    k.params();
    k.cmd(TC_LOCATE, 10000);
    k.cmd(TC_REC);
    for (int b = 0; b < 5; b++) k.block();
    k.tp[TP_ARM] = 0.0f;  // punch-out
    k.params();
    k.block();
    ASSERT_EQ(k.status()[TST_AT(0, TRK_WINDOW)], 0.0);
    k.tp[TP_ARM] = 1.0f;
    k.tp[TP_COMPI] = 3000.0f;
    k.tp[TP_COMPE] = 3000.0f;
    k.params();
    k.block();
    std::vector<double> s = k.status();
    ASSERT_EQ(s[TST_AT(0, TRK_WINDOW)], 1.0);
    ASSERT_LT(s[TST_AT(0, TRK_WIN_START)], 10064.0);  // punch-in below the first one
    for (int b = 0; b < 8; b++) k.block();
    k.cmd(TC_STOP);
    ASSERT_GE(k.until_stopped(), 0);
    ASSERT_EQ(k.status()[TST_UNDO], 1.0);
    const std::vector<int16_t> take = k.snapshot(0, LEN);
    ASSERT_NE(take, old);
    int changed_below = 0;
    for (int64_t p = 0; p < 10064; p++) changed_below += take[(size_t)p] != old[(size_t)p];
    ASSERT_GT(changed_below, 500);

    k.cmd(TC_UNDO);
    k.block();
    EXPECT_EQ(k.snapshot(0, LEN), old);
    k.cmd(TC_UNDO);
    k.block();
    EXPECT_EQ(k.snapshot(0, LEN), take);
}
