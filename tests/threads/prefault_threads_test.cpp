// eng_prefault on a host thread of its own, calling in a loop while the
// rendering thread records, undoes, redoes, clears and winds: the tape and
// the output come out bit for bit as without it (the pages are made present
// and touched without a byte being changed), and ThreadSanitizer sees every
// access the two threads share but the touch itself (engine/pages.cpp).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "vexdsp.h"

namespace {

const int SR = 48000, BLOCK = 128;

// The script on a fresh engine; returns every output sample.
std::vector<float> script(Eng* g) {
    std::vector<float> all, out(2 * BLOCK), in(2 * BLOCK);
    double phase = 0.0;
    auto run = [&](int blocks) {
        for (int k = 0; k < blocks; k++) {
            for (int i = 0; i < BLOCK; i++) {
                in[2 * i] = 0.5f * (float)std::sin(phase);
                in[2 * i + 1] = 0.4f * (float)std::sin(phase * 1.3);
                phase += 0.02;
            }
            eng_in_push(g, in.data(), BLOCK);
            eng_render(g, out.data());
            all.insert(all.end(), out.begin(), out.end());
        }
    };
    std::vector<int16_t> pcm(SR * 3);
    for (size_t i = 0; i < pcm.size(); i++) pcm[i] = (int16_t)(6000 * std::sin(0.02 * (double)i));
    eng_tape_load(g, 3, pcm.data(), (int64_t)pcm.size());
    float fx[P_COUNT] = {0.3f, 12, 1, 1, 3000, 0.3f, 0.05f, 0.5f, 0.5f, 1, 0.5f,
                         0.5f, 0.3f, 0.4f, 1, 1, 1, 1, 1};
    eng_set_fx(g, fx);
    float tp[TP_COUNT] = VEXDSP_TAPE_DEFAULTS;
    tp[TP_ARM] = tp[TP_ARM + 1] = 1;
    tp[TP_IN] = 0;
    tp[TP_IN + 1] = 1;
    tp[TP_COMPE] = 200;
    tp[TP_SCRUB] = 1;
    eng_tape_params(g, tp);
    eng_tape(g, TC_REC, 0);
    run(1500);  // four seconds
    eng_tape(g, TC_STOP, 0);
    run(10);
    eng_tape(g, TC_UNDO, 0);
    run(3);
    eng_tape(g, TC_UNDO, 0);
    run(10);
    eng_tape(g, TC_REW, 0);
    run(200);
    eng_tape(g, TC_CLEAR, 3);
    eng_tape(g, TC_STOP, 0);
    run(20);
    eng_tape(g, TC_LOCATE, SR);
    eng_tape(g, TC_REC, 0);
    run(400);
    return all;
}

}  // namespace

TEST(PrefaultThreads, AHostThreadPrefaultingChangesNothing) {
    Eng* plain = eng_create(SR, BLOCK);
    Eng* g = eng_create(SR, BLOCK);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(g, nullptr);
    const std::vector<float> want = script(plain);

    std::atomic<bool> stop{false};
    std::atomic<long> asked{0};
    std::thread host([&] {
        while (!stop.load()) {
            asked += eng_prefault(g);
            std::this_thread::yield();
        }
    });
    const std::vector<float> got = script(g);
    stop = true;
    host.join();

    EXPECT_GT(asked.load(), 0);
    ASSERT_EQ(got.size(), want.size());
    size_t diff = 0;
    for (size_t i = 0; i < got.size(); i++) diff += got[i] != want[i];
    EXPECT_EQ(diff, 0u) << "output samples differ";
    for (int t = 0; t < 4; t++) {
        int64_t bad = 0;
        for (int64_t q = 0; q < 8 * SR; q++) bad += eng_tape_data(g, t)[q] != eng_tape_data(plain, t)[q];
        EXPECT_EQ(bad, 0) << "track " << t;
    }
}
