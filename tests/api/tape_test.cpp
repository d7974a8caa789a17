// The tape deck seen from a host: storage, status, transport, mix and
// metronome, driven through eng_tape, eng_tape_params, eng_render and
// eng_tape_status.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "vexdsp.h"

namespace {

const double PI = 3.14159265358979323846;

// A tape deck with its parameter block at the defaults.
struct Deck {
    Eng* g;
    int n;
    std::vector<float> out;
    float tp[TP_COUNT];

    explicit Deck(int sr = 1000, int block = 64) : g(eng_create(sr, block)), n(block) {
        EXPECT_NE(g, nullptr);
        out.assign(2 * (size_t)block, 0.0f);
        const float def[TP_COUNT] = VEXDSP_TAPE_DEFAULTS;
        for (int i = 0; i < TP_COUNT; i++) tp[i] = def[i];
    }
    void send() { eng_tape_params(g, tp); }
    void cmd(int c, int arg = 0) { eng_tape(g, c, arg); }
    void render(int blocks = 1) {
        for (int b = 0; b < blocks; b++) eng_render(g, out.data());
    }
    std::vector<double> status() {
        std::vector<double> o(TAPE_LEN, -99.0);
        EXPECT_EQ(eng_tape_status(g, o.data(), TAPE_LEN), 56);
        return o;
    }
    double st(int i) { return status()[(size_t)i]; }
    double tr(int track, int field) { return st(TST_AT(track, field)); }
    float L(int k) const { return out[2 * (size_t)k]; }
    float R(int k) const { return out[2 * (size_t)k + 1]; }
    // Loads n frames of value v into track i.
    void fill(int i, int64_t frames, int16_t v) {
        std::vector<int16_t> d((size_t)frames, v);
        eng_tape_load(g, i, d.data(), frames);
    }
    static const int TAPE_LEN = 60;
};

}  // namespace

// ---------------------------------------------------------------- storage

TEST(TapeStorage, SizesAndTrackPointers) {
    Deck a(1000);
    EXPECT_EQ(eng_tape_max(a.g), 600000);
    EXPECT_EQ(eng_tape_cells(a.g), 600000 / 2048 + 1);
    // 2048 Hz: the capacity is a whole number of cells and the last cell
    // covers no frame.
    Deck b(2048);
    EXPECT_EQ(eng_tape_max(b.g), 1228800);
    EXPECT_EQ(eng_tape_cells(b.g), 601);
    for (int i : {-1, 4, 100, -100000}) {
        EXPECT_EQ(eng_tape_data(a.g, i), nullptr) << i;
        EXPECT_EQ(eng_tape_env(a.g, i), nullptr) << i;
    }
    for (int i = 0; i < 4; i++) {
        ASSERT_NE(eng_tape_data(a.g, i), nullptr);
        ASSERT_NE(eng_tape_env(a.g, i), nullptr);
        for (int j = 0; j < i; j++) EXPECT_NE(eng_tape_data(a.g, i), eng_tape_data(a.g, j));
    }
    EXPECT_EQ(eng_tape_max(nullptr), 0);
    EXPECT_EQ(eng_tape_cells(nullptr), 0);
    EXPECT_EQ(eng_tape_data(nullptr, 0), nullptr);
    EXPECT_EQ(eng_tape_env(nullptr, 0), nullptr);
}

TEST(TapeStorage, LoadCopiesAndBuildsEnvelopeBytes) {
    Deck a;
    // One cell per case; the cell's largest magnitude decides its byte.
    struct Case {
        int16_t peak;
        uint8_t byte;
    } cases[] = {{127, 0},     {128, 1},     {-128, 1},   {255, 1},  {256, 2},
                 {32639, 254}, {32640, 255}, {32767, 255}, {-32768, 255}, {0, 0}};
    const int nc = (int)(sizeof cases / sizeof cases[0]);
    std::vector<int16_t> d((size_t)nc * 2048 + 100, 0);
    for (int c = 0; c < nc; c++) {
        d[(size_t)c * 2048 + 5] = 3;  // smaller values around the peak
        d[(size_t)c * 2048 + 700 + c] = cases[c].peak;
    }
    d[(size_t)nc * 2048 + 99] = -300;  // last, partly loaded cell
    double ver0 = a.tr(1, TRK_VERSION);
    eng_tape_load(a.g, 1, d.data(), (int64_t)d.size());
    const int16_t* t = eng_tape_data(a.g, 1);
    const uint8_t* e = eng_tape_env(a.g, 1);
    for (size_t i = 0; i < d.size(); i++) ASSERT_EQ(t[i], d[i]) << "frame " << i;
    for (int c = 0; c < nc; c++) EXPECT_EQ(e[c], cases[c].byte) << "peak " << cases[c].peak;
    EXPECT_EQ(e[nc], 2);
    EXPECT_EQ(e[nc + 1], 0);
    EXPECT_EQ(a.tr(1, TRK_LENGTH), (double)d.size());
    EXPECT_EQ(a.tr(1, TRK_VERSION), ver0 + 1);
    EXPECT_EQ(a.tr(1, TRK_TAKE), -1);
    EXPECT_EQ(a.tr(0, TRK_LENGTH), 0);  // other tracks untouched
    EXPECT_EQ(eng_tape_env(a.g, 0)[0], 0);

    // One frame of -32768.
    const int16_t one = -32768;
    eng_tape_load(a.g, 2, &one, 1);
    EXPECT_EQ(a.tr(2, TRK_LENGTH), 1);
    EXPECT_EQ(eng_tape_env(a.g, 2)[0], 255);
    EXPECT_EQ(a.tr(2, TRK_VERSION), 1);
}

TEST(TapeStorage, LoadBeyondTheTapeIsCut) {
    Deck a;
    const int64_t maxt = eng_tape_max(a.g);
    std::vector<int16_t> d((size_t)maxt + 100);
    for (size_t i = 0; i < d.size(); i++) d[i] = (int16_t)(i % 1000);
    eng_tape_load(a.g, 3, d.data(), (int64_t)d.size());
    EXPECT_EQ(a.tr(3, TRK_LENGTH), (double)maxt);
    const int16_t* t = eng_tape_data(a.g, 3);
    EXPECT_EQ(t[0], 0);
    EXPECT_EQ(t[maxt - 1], (int16_t)((maxt - 1) % 1000));
    const uint8_t* e = eng_tape_env(a.g, 3);
    const int64_t cells = eng_tape_cells(a.g);
    EXPECT_EQ(e[0], 999 / 128);
    // The last cell holds frames 598016 ... 599999 only.
    EXPECT_EQ(e[cells - 1], 999 / 128);
}

TEST(TapeStorage, BadLoadsChangeNothing) {
    Deck a;
    std::vector<int16_t> d(100, 1000);
    eng_tape_load(a.g, 0, nullptr, 100);
    eng_tape_load(a.g, -1, d.data(), 100);
    eng_tape_load(a.g, 4, d.data(), 100);
    eng_tape_load(a.g, 0, d.data(), 0);
    eng_tape_load(a.g, 0, d.data(), -5);
    eng_tape_load(a.g, 0, d.data(), INT64_MIN);
    eng_tape_load(nullptr, 0, d.data(), 100);
    eng_tape_reset(nullptr);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(a.tr(i, TRK_LENGTH), 0);
        EXPECT_EQ(a.tr(i, TRK_VERSION), 0);
        EXPECT_EQ(eng_tape_data(a.g, i)[0], 0);
    }
}

TEST(TapeStorage, PartialReloadKeepsOlderFramesAndRebuildsOnlyItsCells) {
    Deck a;
    a.fill(0, 5000, 3000);  // cells 0..2, byte 23
    int16_t* t = eng_tape_data(a.g, 0);
    t[3000] = 32000;  // the host writes through the pointer; cell 1 not rebuilt
    a.fill(0, 1000, 200);
    EXPECT_EQ(a.tr(0, TRK_LENGTH), 1000);
    EXPECT_EQ(t[999], 200);
    for (int i = 1000; i < 5000; i++) ASSERT_EQ(t[i], i == 3000 ? 32000 : 3000) << i;
    const uint8_t* e = eng_tape_env(a.g, 0);
    EXPECT_EQ(e[0], 23);  // rescanned whole: frames 1000..2047 still hold 3000
    EXPECT_EQ(e[1], 23);  // untouched by the second load
    EXPECT_EQ(e[2], 23);
    EXPECT_EQ(a.tr(0, TRK_VERSION), 2);

    // The older frames beyond hi still play.
    a.tp[TP_VOL] = 1.0f;
    a.send();
    a.cmd(TC_LOCATE, 1500);
    a.cmd(TC_PLAY);
    a.render(6);
    EXPECT_FLOAT_EQ(a.L(0), 3000.0f / 32768.0f);
}

TEST(TapeStorage, ResetSilencesEveryTrackAndStops) {
    Deck a;
    a.tp[TP_VOL] = a.tp[TP_VOL + 1] = 1.0f;
    a.send();
    a.fill(0, 9000, 12000);
    a.fill(0, 1000, 500);  // shorter load after a longer one
    a.fill(1, 300, -7000);
    a.cmd(TC_LOCATE, 2000);
    a.cmd(TC_PLAY);
    a.render(8);
    ASSERT_NE(a.L(0), 0.0f);
    ASSERT_EQ(a.st(TST_STATE), TS_PLAY);
    std::vector<double> before = a.status();
    eng_tape_reset(a.g);
    std::vector<double> s = a.status();
    for (int i : {TST_HEAD, TST_STATE, TST_PAUSED, TST_RECORD, TST_WANT_STATE, TST_WANT_PAUSED,
                  TST_UNDO, TST_TAKE, TST_OUT_GAIN})
        EXPECT_EQ(s[(size_t)i], 0) << i;
    for (int i = 0; i < 4; i++) {
        const double* r = &s[(size_t)TST_AT(i, 0)];
        EXPECT_EQ(r[TRK_LENGTH], 0);
        EXPECT_EQ(r[TRK_WINDOW], 0);
        EXPECT_EQ(r[TRK_VERSION], before[(size_t)TST_AT(i, TRK_VERSION)] + 1);
        EXPECT_EQ(r[TRK_WIN_START], -1);
        EXPECT_EQ(r[TRK_TAKE], -1);
        const int16_t* t = eng_tape_data(a.g, i);
        for (int f = 0; f < 12000; f++) ASSERT_EQ(t[f], 0) << "track " << i << " frame " << f;
        const uint8_t* e = eng_tape_env(a.g, i);
        for (int64_t c = 0; c < eng_tape_cells(a.g); c++) ASSERT_EQ(e[c], 0);
    }
    // Playing the reset tape is silent everywhere.
    a.cmd(TC_PLAY);
    for (int b = 0; b < 200; b++) {
        a.render();
        for (int k = 0; k < a.n; k++) ASSERT_EQ(a.L(k), 0.0f) << "block " << b;
    }
    // A second reset, and a load after it, behave as on a fresh tape.
    eng_tape_reset(a.g);
    a.fill(2, 10, 100);
    EXPECT_EQ(a.tr(2, TRK_LENGTH), 10);
}

// ----------------------------------------------------------------- status

TEST(TapeStatus, LayoutOfAFreshEngineAndItsLength) {
    Deck a(8000, 64);
    EXPECT_EQ(eng_tape_nparams(), 32);
    std::vector<double> o(100, -99.0);
    EXPECT_EQ(eng_tape_status(a.g, o.data(), 55), 0);
    for (double v : o) EXPECT_EQ(v, -99.0);
    EXPECT_EQ(eng_tape_status(a.g, o.data(), 0), 0);
    EXPECT_EQ(eng_tape_status(a.g, o.data(), -56), 0);
    EXPECT_EQ(eng_tape_status(a.g, nullptr, 56), 0);
    EXPECT_EQ(eng_tape_status(nullptr, o.data(), 56), 0);
    EXPECT_EQ(eng_tape_status(a.g, o.data(), 100), 56);
    for (size_t i = 56; i < 100; i++) EXPECT_EQ(o[i], -99.0) << i;
    // Expected values of every index on a fresh engine.
    double want[TST_COUNT] = {0};
    want[TST_CAPACITY] = 8000.0 * 600;
    want[TST_RING_TARGET] = 512;
    for (int i = 0; i < 4; i++) {
        want[TST_AT(i, TRK_WIN_START)] = -1;
        want[TST_AT(i, TRK_TAKE)] = -1;
    }
    for (int i = 0; i < TST_COUNT; i++) EXPECT_EQ(o[(size_t)i], want[i]) << "index " << i;
    a.render(3);
    EXPECT_EQ(a.st(TST_FRAMES), 3 * 64);
    eng_tape_params(a.g, nullptr);  // ignored
    eng_tape_params(nullptr, a.tp);
}

// -------------------------------------------------------------- transport

TEST(TapeTransport, PlayFadesInAndHoldsItsGain) {
    Deck a;
    a.cmd(TC_PLAY);
    const double want[] = {0.25, 0.5, 0.75, 1.0};
    for (int b = 0; b < 4; b++) {
        a.render();
        EXPECT_EQ(a.st(TST_OUT_GAIN), want[b]);
        EXPECT_EQ(a.st(TST_HEAD), 64.0 * (b + 1));
    }
    for (int b = 0; b < 100; b++) {
        a.render();
        ASSERT_EQ(a.st(TST_OUT_GAIN), 1.0) << "block " << b;
    }
}

TEST(TapeTransport, StopFadesOutOverFourBlocksThenSwitches) {
    Deck a;
    a.cmd(TC_PLAY);
    a.render(10);
    ASSERT_EQ(a.st(TST_OUT_GAIN), 1.0);
    a.cmd(TC_STOP);
    double p = a.st(TST_HEAD);
    const double want[] = {0.75, 0.5, 0.25, 0.0};
    for (int b = 0; b < 4; b++) {
        a.render();
        std::vector<double> s = a.status();
        EXPECT_EQ(s[TST_STATE], TS_PLAY) << b;
        EXPECT_EQ(s[TST_WANT_STATE], TS_STOP) << b;
        EXPECT_EQ(s[TST_OUT_GAIN], want[b]) << b;
        EXPECT_EQ(s[TST_HEAD], p + 64) << b;
        p = s[TST_HEAD];
    }
    a.render();
    EXPECT_EQ(a.st(TST_STATE), TS_STOP);
    EXPECT_EQ(a.st(TST_HEAD), p);
    a.render(3);
    EXPECT_EQ(a.st(TST_HEAD), p);
}

TEST(TapeTransport, CommandsThatDoNotApply) {
    Deck a;
    // FF twice before a block cancels the wind; so does REW twice.
    a.cmd(TC_FF);
    a.cmd(TC_FF);
    a.cmd(TC_REW);
    a.cmd(TC_REW);
    a.render();
    std::vector<double> s = a.status();
    EXPECT_EQ(s[TST_STATE], TS_STOP);
    EXPECT_EQ(s[TST_WANT_STATE], TS_STOP);
    EXPECT_EQ(s[TST_HEAD], 0);
    // Pause while stopped, unknown commands.
    for (int c : {(int)TC_PAUSE, 0, 10, -1, 1000}) a.cmd(c, 5);
    a.cmd(TC_CLEAR, 4);
    a.cmd(TC_CLEAR, -1);
    a.render();
    s = a.status();
    for (int i : {TST_HEAD, TST_STATE, TST_PAUSED, TST_RECORD, TST_WANT_STATE, TST_WANT_PAUSED})
        EXPECT_EQ(s[(size_t)i], 0) << i;
}

TEST(TapeTransport, PauseStraightFromStopAndBack) {
    Deck a;
    a.cmd(TC_PLAY);
    a.cmd(TC_PAUSE);
    a.render();
    std::vector<double> s = a.status();
    EXPECT_EQ(s[TST_STATE], TS_PLAY);
    EXPECT_EQ(s[TST_PAUSED], 1);
    EXPECT_EQ(s[TST_HEAD], 0);
    EXPECT_EQ(s[TST_OUT_GAIN], 0);
    a.cmd(TC_PAUSE);  // leaves pause at once
    a.render();
    EXPECT_EQ(a.st(TST_PAUSED), 0);
    EXPECT_EQ(a.st(TST_HEAD), 64);
    a.render(5);
    a.cmd(TC_PAUSE);  // from play: fades first
    a.render(4);
    EXPECT_EQ(a.st(TST_PAUSED), 0);
    a.render();
    EXPECT_EQ(a.st(TST_PAUSED), 1);
    double p = a.st(TST_HEAD);
    a.render(3);
    EXPECT_EQ(a.st(TST_HEAD), p);
    a.cmd(TC_REC);  // play and record also leave pause
    a.render();
    EXPECT_EQ(a.st(TST_PAUSED), 0);
    EXPECT_EQ(a.st(TST_RECORD), 1);
}

TEST(TapeTransport, LocateClampsAndWaitsForAFullStop) {
    Deck a;
    const double maxt = (double)eng_tape_max(a.g);
    struct Case {
        int arg;
        double p;
    } cases[] = {{-5, 0}, {12345, 12345}, {700000, maxt}, {INT32_MAX, maxt},
                 {INT32_MIN, 0}, {600000, maxt}, {0, 0}};
    for (const Case& c : cases) {
        a.cmd(TC_LOCATE, c.arg);
        a.render();
        EXPECT_EQ(a.st(TST_HEAD), c.p) << c.arg;
    }
    a.cmd(TC_LOCATE, 1000);
    a.cmd(TC_PLAY);
    a.render(6);
    a.cmd(TC_LOCATE, 50);  // playing: ignored
    a.render();
    EXPECT_EQ(a.st(TST_HEAD), 1000 + 7 * 64);
    a.cmd(TC_STOP);
    a.render();
    a.cmd(TC_LOCATE, 50);  // fade-out still running: ignored
    a.render();
    EXPECT_NE(a.st(TST_HEAD), 50);
    a.render(4);
    ASSERT_EQ(a.st(TST_STATE), TS_STOP);
    const double p = a.st(TST_HEAD);
    a.cmd(TC_PLAY);
    a.cmd(TC_LOCATE, 50);  // stopped, but play requested: ignored
    a.render();
    EXPECT_EQ(a.st(TST_HEAD), p + 64);
}

TEST(TapeTransport, PlayStopsAtTheEndOfTheTape) {
    Deck a;
    const int64_t maxt = eng_tape_max(a.g);
    a.fill(0, maxt, 16384);
    a.tp[TP_VOL] = 1.0f;
    a.send();
    a.cmd(TC_LOCATE, (int)(maxt - 10 - 8 * 64));
    a.cmd(TC_REC);
    a.render(8);
    ASSERT_EQ(a.st(TST_OUT_GAIN), 1.0);
    a.render();
    std::vector<double> s = a.status();
    EXPECT_EQ(s[TST_HEAD], (double)maxt);
    EXPECT_EQ(s[TST_WANT_STATE], TS_STOP);
    EXPECT_EQ(s[TST_RECORD], 0);
    // Frames of the block beyond the tape get nothing from the tracks.
    for (int k = 0; k < 10; k++) EXPECT_FLOAT_EQ(a.L(k), 0.5f) << k;
    for (int k = 10; k < 64; k++) EXPECT_EQ(a.L(k), 0.0f) << k;
    a.render(4);
    EXPECT_EQ(a.st(TST_STATE), TS_PLAY);
    EXPECT_EQ(a.st(TST_OUT_GAIN), 0);
    a.render();
    EXPECT_EQ(a.st(TST_STATE), TS_STOP);
    EXPECT_EQ(a.st(TST_HEAD), (double)maxt);
}

TEST(TapeTransport, WindsStopAtEitherEnd) {
    Deck a;
    const int64_t maxt = eng_tape_max(a.g);
    a.cmd(TC_LOCATE, (int)(maxt - 100));
    a.cmd(TC_FF);
    a.render();
    EXPECT_EQ(a.st(TST_HEAD), (double)maxt);
    EXPECT_EQ(a.st(TST_STATE), TS_FF);
    EXPECT_EQ(a.st(TST_WANT_STATE), TS_STOP);
    a.render();
    EXPECT_EQ(a.st(TST_STATE), TS_STOP);
    a.cmd(TC_LOCATE, 100);
    a.cmd(TC_REW);  // a step of 128 is larger than P
    a.render();
    EXPECT_EQ(a.st(TST_HEAD), 0);
    EXPECT_EQ(a.st(TST_WANT_STATE), TS_STOP);
    a.render();
    EXPECT_EQ(a.st(TST_STATE), TS_STOP);
}

TEST(TapeTransport, WindAcceleratesToTheTopSpeed) {
    struct Case {
        float top;
        int first, second;  // head movement of the first two blocks
        int settled;        // per block at top speed
    } cases[] = {
        {30.0f, 128, 129, 64 * 30},  // trunc(64 * 2.009), trunc(64 * 2.018040)
        {1.0f, 128, 128, 128},       // below 2 means 2
        {2.0f, 128, 128, 128},
        {2.01f, 128, 128, 128},      // trunc(64 * 2.01) = 128
        {NAN, 128, 128, 128},
    };
    for (const Case& c : cases) {
        Deck a;
        a.tp[TP_WIND] = c.top;
        a.send();
        a.cmd(TC_FF);
        a.render();
        EXPECT_EQ(a.st(TST_HEAD), c.first) << c.top;
        a.render();
        EXPECT_EQ(a.st(TST_HEAD), c.first + c.second) << c.top;
        int blocks = 2, step = 0;
        double p = a.st(TST_HEAD);
        while (blocks < 1000 && step != c.settled) {
            a.render();
            blocks++;
            double q = a.st(TST_HEAD);
            step = (int)(q - p);
            p = q;
        }
        EXPECT_EQ(step, c.settled) << c.top;
        if (c.top == 30.0f) {
            EXPECT_GE(blocks, 600);  // about 600 blocks to reach 30
            EXPECT_LE(blocks, 606);
        }
        for (int b = 0; b < 20; b++) {
            a.render();
            double q = a.st(TST_HEAD);
            ASSERT_EQ(q - p, c.settled);
            p = q;
        }
    }
}

TEST(TapeTransport, LeavingAWindWaitsForItsSoundToFade) {
    Deck a;
    a.tp[TP_SCRUB] = 1.0f;
    a.send();
    a.cmd(TC_FF);
    a.render(20);  // winding sound gain up to 1
    a.cmd(TC_STOP);
    double p = a.st(TST_HEAD);
    for (int b = 0; b < 4; b++) {
        a.render();
        EXPECT_EQ(a.st(TST_STATE), TS_FF) << b;
        EXPECT_EQ(a.st(TST_HEAD), p) << b;  // the head stands still meanwhile
    }
    a.render();
    EXPECT_EQ(a.st(TST_STATE), TS_STOP);
    // Without the winding sound the switch is at once.
    a.tp[TP_SCRUB] = 0.0f;
    a.send();
    a.cmd(TC_REW);
    a.render(3);
    a.cmd(TC_PLAY);
    a.render();
    EXPECT_EQ(a.st(TST_STATE), TS_PLAY);
}

// -------------------------------------------------------------------- mix

TEST(TapeMix, PanLawAndMuteOnAHalfScaleSample) {
    struct Case {
        float pan, mute;
        float l, r;
    } cases[] = {
        {0.0f, 0.0f, 0.5f, 0.5f},
        {-2.0f, 0.0f, 0.70710677f, 0.0f},  // clamped to -1
        {-1.0f, 0.0f, 0.70710677f, 0.0f},
        {0.0f, 1.0f, 0.0f, 0.0f},
        {0.0f, 0.5f, 0.5f, 0.5f},  // a switch needs more than 0.5
    };
    for (const Case& c : cases) {
        Deck a;
        a.fill(2, 20000, 16384);
        a.tp[TP_VOL + 2] = 1.0f;
        a.tp[TP_PAN + 2] = c.pan;
        a.tp[TP_MUTE + 2] = c.mute;
        a.send();
        a.cmd(TC_PLAY);
        a.render(4);
        for (int b = 0; b < 100; b++) {
            a.render();
            for (int k = 0; k < a.n; k++) {
                ASSERT_EQ(a.L(k), c.l) << "pan " << c.pan << " block " << b << " frame " << k;
                ASSERT_EQ(a.R(k), c.r) << "pan " << c.pan << " block " << b << " frame " << k;
            }
        }
        EXPECT_FLOAT_EQ((float)a.tr(2, TRK_METER), c.mute > 0.5f ? 0.0f : 0.5f);
    }
}

// A pan moved while the tape plays takes effect at the next block, back and
// forth, NaN counting as the centre.
TEST(TapeMix, PanFollowsChangesWhilePlaying) {
    Deck a;
    a.fill(2, 20000, 16384);
    a.tp[TP_VOL + 2] = 1.0f;
    a.send();
    a.cmd(TC_PLAY);
    a.render(4);
    for (float pan : {0.0f, -1.0f, -1.0f, 1.0f, NAN, 0.5f, -0.0f, 0.5f}) {
        a.tp[TP_PAN + 2] = pan;
        a.send();
        a.render();
        const double ang = ((pan == pan ? (double)pan : 0.0) + 1.0) * (PI / 4.0);
        const float l = 0.5f * (float)(std::sqrt(2.0) * std::cos(ang)), r = 0.5f * (float)(std::sqrt(2.0) * std::sin(ang));
        for (int k = 0; k < a.n; k++) {
            ASSERT_NEAR(a.L(k), l, 1e-6) << "pan " << pan << " frame " << k;
            ASSERT_NEAR(a.R(k), r, 1e-6) << "pan " << pan << " frame " << k;
        }
    }
}

TEST(TapeMix, PlaybackFollowsTheTapeGainRampAndVolume) {
    Deck a;
    a.fill(0, 5000, 16384);
    a.fill(1, 5000, -16384);
    a.tp[TP_VOL] = 1.0f;
    a.tp[TP_VOL + 1] = 0.5f;
    a.tp[TP_PAN + 1] = 1.0f;
    a.send();
    a.cmd(TC_PLAY);
    a.render();
    // First block: tape gain 0 -> 0.25 as a straight line reaching 0.25 on
    // the last frame; track 1 at the right only, sqrt(2) * 0.5 * -0.5.
    for (int k = 0; k < 64; k++) {
        float w = (float)(k + 1) / 64.0f;
        float s0 = w * 0.25f * 0.5f;
        float s1 = (w * 0.25f * -0.5f) * 0.5f;
        EXPECT_NEAR(a.L(k), s0 + 8.7e-17f * s1, 1e-7) << k;
        EXPECT_NEAR(a.R(k), s0 + 1.41421354f * s1, 1e-7) << k;
    }
    // Meters: the largest |s| of the block, then decaying by 0.85 per block
    // once the tape has stopped.
    EXPECT_FLOAT_EQ((float)a.tr(0, TRK_METER), 0.125f);
    EXPECT_FLOAT_EQ((float)a.tr(1, TRK_METER), 0.0625f);
    a.cmd(TC_STOP);
    a.render(5);
    float pk = (float)a.tr(0, TRK_METER);
    a.render();
    EXPECT_FLOAT_EQ((float)a.tr(0, TRK_METER), pk * 0.85f);
}

TEST(TapeMix, WindingSoundFollowsTheScrubSwitchAndMute) {
    struct Case {
        float scrub, mute;
        bool heard;
    } cases[] = {{1, 0, true}, {0, 0, false}, {1, 1, false}};
    for (const Case& c : cases) {
        Deck a;
        a.fill(0, 200000, 8000);
        a.tp[TP_SCRUB] = c.scrub;
        a.tp[TP_MUTE] = c.mute;
        a.send();
        a.cmd(TC_FF);
        float mx = 0.0f;
        for (int b = 0; b < 30; b++) {
            a.render();
            for (int k = 0; k < a.n; k++) mx = std::fmax(mx, std::fabs(a.L(k)));
        }
        if (c.heard) {
            // Constant tape content: once gain and smoothing settle the sound
            // is the content itself, at 0.9 and the volume 0.8.
            EXPECT_NEAR(a.L(a.n - 1), 8000.0f / 32768.0f * 0.8f * 0.9f, 1e-6);
            EXPECT_NEAR(a.R(a.n - 1), 8000.0f / 32768.0f * 0.8f * 0.9f, 1e-6);
        } else {
            EXPECT_EQ(mx, 0.0f) << c.scrub << " " << c.mute;
        }
    }
}

// -------------------------------------------------------------- metronome

namespace {

// One click frame: ph frames after its beat, at 48000 Hz, volume 1.
float click_value(double ph, bool accent, float vol) {
    const double f = accent ? 1760.0 : 1100.0;
    float a = (float)(std::sin(2.0 * PI * f * ph / 48000.0) * std::exp(-ph / 288.0));
    return a * vol * (accent ? 0.9f : 0.6f);
}

// Plays from `from` for `frames` frames and returns the left output.
std::vector<float> play_from(Deck& a, int from, int frames) {
    a.send();
    a.cmd(TC_LOCATE, from);
    a.cmd(TC_PLAY);
    std::vector<float> l;
    while ((int)l.size() < frames) {
        a.render();
        for (int k = 0; k < a.n; k++) l.push_back(a.L(k));
    }
    return l;
}

}  // namespace

TEST(TapeClick, BeatsAccentsAndValuesAt48000Hz) {
    Deck a(48000, 256);
    a.tp[TP_MET] = 1.0f;
    a.tp[TP_CLICK] = 0.8f;  // keeps accents below the output clipper's knee
    const int from = 12000;  // between two beats, gain settled by 24000
    std::vector<float> l = play_from(a, from, 100000 - from);
    for (int x = from; x < 100000; x++) {
        const int beat = x / 24000, ph = x % 24000;
        float want = 0.0f;
        if (ph < 1440) want = click_value(ph, beat % 4 == 0, 0.8f);
        ASSERT_EQ(l[(size_t)(x - from)], want) << "frame " << x;
    }
    EXPECT_EQ(l[(size_t)(24000 - from)], 0.0f);  // every click starts at phase 0
    EXPECT_GT(l[(size_t)(24001 - from)], 0.0f);
    EXPECT_NE(l[(size_t)(25439 - from)], 0.0f);
    EXPECT_EQ(l[(size_t)(25440 - from)], 0.0f);
}

TEST(TapeClick, SwitchTempoAndBarLength) {
    struct Case {
        float met, bpm, beats, vol;
        int beat_frame;  // a frame that starts a click, or -1 for silence
        bool accent;
    } cases[] = {
        {0.5f, 120, 4, 0.8f, 24000, false},  // 0.5 is on for the metronome
        {0.49f, 120, 4, 0.8f, -1, false},
        {1, 19.9f, 4, 0.8f, 24000, false},   // below 20 means 120
        {1, NAN, 4, 0.8f, 24000, false},
        {1, 20, 4, 0.8f, 144000, false},     // 20 itself: 144000 frames a beat
        {1, 120, 0, 0.8f, 96000, true},      // below 1 beat means 4
        {1, 120, 1, 0.8f, 24000, true},      // every beat accented
        {1, 120, 2.9f, 0.8f, 48000, true},   // truncated to 2
        {1, 120, 1e30f, 0.8f, 96000, false}, // a huge bar: only beat 0 accented
        {1, 120, 4, 0, -1, false},           // click volume 0
        {1, 120, 4, 0.5f, 48000, false},
    };
    for (const Case& c : cases) {
        Deck a(48000, 256);
        a.tp[TP_MET] = c.met;
        a.tp[TP_BPM] = c.bpm;
        a.tp[TP_BEATS] = c.beats;
        a.tp[TP_CLICK] = c.vol;
        const int at = c.beat_frame > 0 ? c.beat_frame : 24000;
        const int from = at - 4096;
        std::vector<float> l = play_from(a, from, 4096 + 1600);
        const size_t o = (size_t)(at - from);
        for (int k = 0; k < 4096; k++) ASSERT_EQ(l[(size_t)k], 0.0f) << k;
        for (int ph = 0; ph < 1600; ph++) {
            float want = c.beat_frame < 0 || ph >= 1440 ? 0.0f : click_value(ph, c.accent, c.vol);
            ASSERT_EQ(l[o + (size_t)ph], want) << "bpm " << c.bpm << " beats " << c.beats
                                                 << " ph " << ph;
        }
    }
}

// Tempos whose beats last a fractional number of frames: each frame's beat,
// phase and accent follow from its tape position alone, as written down
// here frame by frame, across blocks that start and end inside beats.
TEST(TapeClick, FractionalBeatsFollowTheTapePositionFrameByFrame) {
    struct Case {
        float bpm, beats;
        int block;
    } cases[] = {{97.3f, 3.0f, 100}, {999.0f, 5.0f, 61}, {133.7f, 4.0f, 1024}};
    for (const Case& c : cases) {
        Deck a(48000, c.block);
        a.tp[TP_MET] = 1.0f;
        a.tp[TP_BPM] = c.bpm;
        a.tp[TP_BEATS] = c.beats;
        a.tp[TP_CLICK] = 0.8f;
        const int from = 70001;
        const int frames = 100000;
        std::vector<float> l = play_from(a, from, frames);
        const double beat = 60.0 * 48000.0 / (double)c.bpm;
        const double len = 0.03 * 48000.0, tau = 0.006 * 48000.0;
        int heard = 0;
        // From the fifth block on the tape gain has settled at 1.
        for (int k = 4 * c.block; k < frames; k++) {
            const double x = (double)(from + k);
            const double b = std::floor(x / beat);
            const double ph = x - b * beat;
            float want = 0.0f;
            if (ph < len) {
                const bool accent = std::fmod(b, (double)c.beats) == 0.0;
                const double f = accent ? 1760.0 : 1100.0;
                want = (float)(std::sin(2.0 * PI * f * ph / 48000.0) * std::exp(-ph / tau));
                want = want * 0.8f * (accent ? 0.9f : 0.6f);
                heard++;
            }
            ASSERT_EQ(l[(size_t)k], want) << "bpm " << c.bpm << ", frame " << from + k;
        }
        EXPECT_GT(heard, 1000) << c.bpm;
    }
}

TEST(TapeClick, FadesWithTheTapeAndIsSilentWhileWinding) {
    Deck a(48000, 250);  // beats fall on block starts
    a.tp[TP_MET] = 1.0f;
    a.tp[TP_CLICK] = 0.8f;
    a.send();
    a.cmd(TC_LOCATE, 23500);
    a.cmd(TC_PLAY);
    a.render(3);  // the third block starts at 24000 with tape gain 0.75
    for (int k = 0; k < 250; k++) ASSERT_EQ(a.L(k), click_value(k, false, 0.8f * 0.75f)) << k;
    a.render(94);  // up to 47750
    a.cmd(TC_STOP);
    a.render(2);  // 48000 starts the second block of the fade, at 0.5
    for (int k = 0; k < 250; k++) ASSERT_EQ(a.L(k), click_value(k, false, 0.8f * 0.5f)) << k;
    a.render(3);
    EXPECT_EQ(a.st(TST_STATE), TS_STOP);
    a.cmd(TC_LOCATE, 71900);
    a.cmd(TC_FF);
    for (int b = 0; b < 4; b++) {
        a.render();
        for (int k = 0; k < 250; k++) ASSERT_EQ(a.L(k), 0.0f) << k;
    }
}
