// Input tap (filled the way the capture thread fills it) and the
// microphone want rule, seen from inside the engine record.
#include <gtest/gtest.h>

#include <vector>

#include "eng_parts.h"
#include "tape/tape.h"

// A namespace of its own: the test program is compiled in batches of files.
namespace tap_mic_test {

namespace {

Eng* make() {
    Eng* g = eng_create(8000, 64);
    EXPECT_NE(g, nullptr);
    return g;
}

// Pushes samples s0, s0 + 1, ... in chunks of at most 1000.
void push_count(Eng* g, int s0, int n) {
    std::vector<float> v(1000);
    while (n > 0) {
        const int c = n < 1000 ? n : 1000;
        for (int k = 0; k < c; k++) v[k] = (float)(s0 + k);
        tap_push(g, v.data(), c);
        s0 += c;
        n -= c;
    }
}

}  // namespace

TEST(Tap, KeepsTheFirst65536WhenNobodyReads) {
    Eng* g = make();
    eng_tap(g, 1);
    push_count(g, 0, 70000);
    EXPECT_EQ(g->tap->spsc.head.load(), 65536u);  // the rest was not counted either
    std::vector<float> out(100000, -1.0f);
    ASSERT_EQ(eng_tap_read(g, out.data(), 100000), 65536);
    for (int k = 0; k < 65536; k++) ASSERT_EQ(out[k], (float)k) << k;
    EXPECT_EQ(out[65536], -1.0f);
    EXPECT_EQ(eng_tap_read(g, out.data(), 100000), 0);
    // Room again: the next samples follow on.
    push_count(g, 500, 3);
    ASSERT_EQ(eng_tap_read(g, out.data(), 10), 3);
    EXPECT_EQ(out[0], 500.0f);
    EXPECT_EQ(out[2], 502.0f);
}

TEST(Tap, ReadsInPiecesOldestFirstAndNonPositiveMaxConsumesNothing) {
    Eng* g = make();
    eng_tap(g, 1);
    push_count(g, 0, 10);
    std::vector<float> out(10, -1.0f);
    EXPECT_EQ(eng_tap_read(g, out.data(), 0), 0);
    EXPECT_EQ(eng_tap_read(g, out.data(), -1), 0);
    EXPECT_EQ(out[0], -1.0f);
    ASSERT_EQ(eng_tap_read(g, out.data(), 4), 4);
    EXPECT_EQ(out[3], 3.0f);
    ASSERT_EQ(eng_tap_read(g, out.data(), 10), 6);
    EXPECT_EQ(out[0], 4.0f);
    EXPECT_EQ(out[5], 9.0f);
}

TEST(Tap, SwitchingOffAndOnDiscardsSwitchingOnTwiceDoesNot) {
    Eng* g = make();
    std::vector<float> out(100);
    eng_tap(g, 1);
    push_count(g, 0, 10);
    eng_tap(g, 1);
    EXPECT_EQ(eng_tap_read(g, out.data(), 3), 3);  // kept: 7 remain
    eng_tap(g, 0);
    EXPECT_EQ(g->tap->tap_on.load(), 0);
    // Off: the remainder can still be drained...
    EXPECT_EQ(eng_tap_read(g, out.data(), 2), 2);
    EXPECT_EQ(out[0], 3.0f);
    // ... until the tap is switched on again, which starts afresh.
    eng_tap(g, 1);
    EXPECT_EQ(eng_tap_read(g, out.data(), 100), 0);
    push_count(g, 40, 2);
    ASSERT_EQ(eng_tap_read(g, out.data(), 100), 2);
    EXPECT_EQ(out[0], 40.0f);
}

TEST(Tap, CountersWrapPast32Bits) {
    Eng* g = make();
    g->tap->spsc.head.store(0xFFFFFFF0u);
    g->tap->spsc.tail.store(0xFFFFFFF0u);
    eng_tap(g, 1);
    push_count(g, 0, 40);
    EXPECT_EQ(g->tap->spsc.head.load(), 24u);
    std::vector<float> out(64);
    ASSERT_EQ(eng_tap_read(g, out.data(), 64), 40);
    for (int k = 0; k < 40; k++) ASSERT_EQ(out[k], (float)k) << k;
}

// The want rule in isolation: a table of the conditions it weighs.
TEST(MicWant, RuleTable) {
    struct Case {
        int src, duplex_fail, recm;
        float arm;        // TP_ARM + 2
        int window;       // track 1 has a record-in point
        int want_before;  // mic_want before the rule
        int want;
    } cases[] = {
        {0, 0, 0, 0.0f, 0, 1, 1},  // not selected: untouched
        {0, 1, 1, 1.0f, 1, 0, 0},
        {1, 0, 0, 0.0f, 0, 0, 1},  // full duplex possible: always wanted
        {1, 1, 0, 0.0f, 0, 1, 0},  // half duplex, nothing to record
        {1, 1, 1, 0.0f, 0, 1, 0},  // record mode without an armed track
        {1, 1, 1, 0.5f, 0, 1, 0},  // exactly 0.5 is not armed
        {1, 1, 1, 0.51f, 0, 0, 1},
        {1, 1, 0, 1.0f, 0, 1, 0},  // armed but not in record mode
        {1, 1, 0, 0.0f, 1, 0, 1},  // a punch window pending
    };
    for (const Case& c : cases) {
        Eng* g = make();
        g->tap->mic_src.store(c.src);
        g->tap->duplex_fail.store(c.duplex_fail);
        g->tape->recm = c.recm;
        g->tape->tp[TP_ARM + 2] = c.arm;
        if (c.window) g->tape->tt[1].rin = 100;
        g->tap->mic_want.store(c.want_before);
        mic_rule(g, rec_could_capture(g));
        EXPECT_EQ(g->tap->mic_want.load(), c.want)
            << "src " << c.src << " fail " << c.duplex_fail << " recm " << c.recm
            << " arm " << c.arm << " window " << c.window;
        eng_release(g);
    }
}

// The same rule through whole render cycles, with the transport in record
// mode and the switch calls of the interface.
TEST(MicWant, FollowsSelectionArmingAndFailureBlockByBlock) {
    Eng* g = make();
    std::vector<float> out(128);
    float tp[TP_COUNT];
    for (int i = 0; i < TP_COUNT; i++) tp[i] = g->tape->tp[i];

    eng_mic(g, 1);
    EXPECT_EQ(g->tap->mic_want.load(), 0);  // raised by the render cycle, not the switch
    eng_render(g, out.data());
    EXPECT_EQ(g->tap->mic_want.load(), 1);  // full duplex untried: wanted with nothing armed

    // Full duplex fails (the writer thread's doing): in record mode with no
    // armed track and no window, the next block withdraws the request.
    g->tap->duplex_fail.store(1);
    eng_tape(g, TC_REC, 0);
    eng_render(g, out.data());
    EXPECT_NE(g->tape->recm, 0);
    EXPECT_EQ(g->tap->mic_want.load(), 0);
    tp[TP_ARM + 3] = 0.5f;
    eng_tape_params(g, tp);
    eng_render(g, out.data());
    EXPECT_EQ(g->tap->mic_want.load(), 0);
    tp[TP_ARM + 3] = 1.0f;
    eng_tape_params(g, tp);
    eng_render(g, out.data());
    EXPECT_EQ(g->tap->mic_want.load(), 1);

    // Deselecting clears the request at once, before any block.
    eng_mic(g, 0);
    EXPECT_EQ(g->tap->mic_want.load(), 0);
    eng_render(g, out.data());
    EXPECT_EQ(g->tap->mic_want.load(), 0);

    // Selecting again forgets the failure: wanted even without a recording.
    eng_tape(g, TC_STOP, 0);
    tp[TP_ARM + 3] = 0.0f;
    eng_tape_params(g, tp);
    eng_mic(g, 1);
    EXPECT_EQ(g->tap->duplex_fail.load(), 0);
    for (int b = 0; b < 8; b++) eng_render(g, out.data());
    EXPECT_EQ(g->tape->recm, 0);
    EXPECT_EQ(g->tap->mic_want.load(), 1);
}

}  // namespace tap_mic_test
