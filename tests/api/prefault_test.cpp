// eng_prefault through the public interface: what it prepares (counted in
// pages asked for), that an idle engine asks for nothing, and that calling
// it changes nothing a render produces.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "vexdsp.h"

namespace {

const int SR = 48000, BLOCK = 256;
// Pages of two seconds of one track, the window prepared ahead of the head.
const int WINDOW_PAGES = 2 * SR * 2 / 4096;

struct Rig {
    Eng* g = eng_create(SR, BLOCK);
    std::vector<float> out = std::vector<float>(2 * BLOCK), in = std::vector<float>(2 * BLOCK);
    double phase = 0.0;
    float tp[TP_COUNT] = VEXDSP_TAPE_DEFAULTS;

    Rig() { EXPECT_NE(g, nullptr); }
    void arm(int track) {
        tp[TP_ARM + track] = 1;
        eng_tape_params(g, tp);
    }
    // One block of a sine pushed, then a render, with or without a prefault
    // between them.
    void block(bool prefault) {
        for (int i = 0; i < BLOCK; i++) {
            in[2 * i] = 0.5f * (float)std::sin(phase);
            in[2 * i + 1] = 0.3f * (float)std::cos(phase * 0.7);
            phase += 0.023;
        }
        eng_in_push(g, in.data(), BLOCK);
        if (prefault) eng_prefault(g);
        eng_render(g, out.data());
    }
};

}  // namespace

TEST(Prefault, NullEngineDoesNothing) { EXPECT_EQ(eng_prefault(nullptr), 0); }

TEST(Prefault, IdleEngineAsksForNothing) {
    Rig r;
    EXPECT_EQ(eng_prefault(r.g), 0) << "no material, nothing armed, no delay";
    for (int b = 0; b < 200; b++) r.block(false);  // plays silence as the head moves
    eng_tape(r.g, TC_PLAY, 0);
    for (int b = 0; b < 200; b++) r.block(false);
    EXPECT_EQ(eng_prefault(r.g), 0) << "empty tracks play back without being read";
}

TEST(Prefault, WindowsFollowTheHeadTheArmedTracksAndTheDelay) {
    Rig r;
    // One minute of material on track 1: its window ahead of the head.
    std::vector<int16_t> pcm(SR * 60, 1000);
    eng_tape_load(r.g, 1, pcm.data(), (int64_t)pcm.size());
    const int loaded = eng_prefault(r.g);
    EXPECT_GE(loaded, WINDOW_PAGES);
    EXPECT_LE(loaded, WINDOW_PAGES + 8);
    EXPECT_EQ(eng_prefault(r.g), 0) << "the window is ready";

    // Arming adds the track's samples and undo copy (and its envelope).
    r.arm(0);
    const int armed = eng_prefault(r.g);
    EXPECT_GE(armed, 2 * WINDOW_PAGES);
    EXPECT_LE(armed, 2 * WINDOW_PAGES + 16);

    // Recording one second moves every window by a second.
    eng_tape(r.g, TC_REC, 0);
    for (int b = 0; b < SR / BLOCK; b++) r.block(false);
    const int second = eng_prefault(r.g);
    EXPECT_GE(second, 3 * WINDOW_PAGES / 2 - 6);
    EXPECT_LE(second, 3 * WINDOW_PAGES / 2 + 6);

    // A pending locate moves them at once, before the render applies it.
    eng_tape(r.g, TC_STOP, 0);
    for (int b = 0; b < 10; b++) r.block(false);
    eng_tape(r.g, TC_LOCATE, 30 * SR);
    EXPECT_GE(eng_prefault(r.g), 3 * WINDOW_PAGES);

    // The delay's two lines, a megabyte each.
    float fx[P_COUNT] = VEXDSP_FX_DEFAULTS;
    fx[P_DLYON] = 1;
    eng_set_fx(r.g, fx);
    EXPECT_GE(eng_prefault(r.g), 2 * (1 << 20) / 4096);
    EXPECT_EQ(eng_prefault(r.g), 0);
}

TEST(Prefault, ChangesNothingARenderProduces) {
    // Two engines record, undo, redo, clear and play the same input; one has
    // eng_prefault called before every render.
    Rig a, b;
    std::vector<int16_t> pcm(SR * 5);
    for (size_t i = 0; i < pcm.size(); i++) pcm[i] = (int16_t)(5000 * std::sin(0.01 * (double)i));
    float fx[P_COUNT] = {0.3f, 12, 1, 1, 3000, 0.3f, 0.1f, 0.5f, 0.5f, 1, 0.5f,
                         0.5f, 0.3f, 0.4f, 1, 1, 1, 1, 1};
    std::vector<float> outa, outb;
    for (Rig* r : {&a, &b}) {
        eng_tape_load(r->g, 2, pcm.data(), (int64_t)pcm.size());
        eng_set_fx(r->g, fx);
        r->tp[TP_COMPE] = 300;
        r->tp[TP_IN + 1] = 1;
        r->arm(0);
        r->arm(1);
    }
    auto script = [&](Rig& r, bool prefault, std::vector<float>& all) {
        auto run = [&](int blocks) {
            for (int k = 0; k < blocks; k++) {
                r.block(prefault);
                all.insert(all.end(), r.out.begin(), r.out.end());
            }
        };
        eng_tape(r.g, TC_REC, 0);
        run(800);
        eng_tape(r.g, TC_STOP, 0);
        run(20);
        eng_tape(r.g, TC_UNDO, 0);
        run(5);
        eng_tape(r.g, TC_UNDO, 0);
        run(20);
        eng_tape(r.g, TC_CLEAR, 2);
        eng_tape(r.g, TC_LOCATE, 0);
        eng_tape(r.g, TC_PLAY, 0);
        run(300);
    };
    script(a, true, outa);
    script(b, false, outb);
    ASSERT_EQ(outa.size(), outb.size());
    size_t diff = 0;
    for (size_t i = 0; i < outa.size(); i++) diff += outa[i] != outb[i];
    EXPECT_EQ(diff, 0u) << "output samples differ";
    for (int t = 0; t < 4; t++) {
        const int16_t* da = eng_tape_data(a.g, t);
        const int16_t* db = eng_tape_data(b.g, t);
        int64_t bad = 0;
        for (int64_t q = 0; q < 10 * SR; q++) bad += da[q] != db[q];
        EXPECT_EQ(bad, 0) << "track " << t;
    }
    double sa[56], sb[56];
    eng_tape_status(a.g, sa, 56);
    eng_tape_status(b.g, sb, 56);
    for (int k = 0; k < 56; k++) EXPECT_EQ(sa[k], sb[k]) << "status " << k;
}
