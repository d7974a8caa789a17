// Input ring and resampler: priming, over-fill drop, coverage, wrap-around
// and interpolation, seen from inside the engine record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "eng_parts.h"

// A namespace of its own: the test program is compiled in batches of files.
namespace input_ring_test {

namespace {

Eng* make(int block, int sr = 8000) {
    Eng* g = eng_create(sr, block);
    EXPECT_NE(g, nullptr);
    return g;
}

// Frames whose left channel is the stream index and right channel its
// negative, starting at stream frame s0.
std::vector<float> ramp(uint32_t s0, int n) {
    std::vector<float> v(2 * (size_t)n);
    for (int k = 0; k < n; k++) {
        v[2 * k] = (float)(s0 + k);
        v[2 * k + 1] = -(float)(s0 + k);
    }
    return v;
}

void push_ramp(Eng* g, uint32_t s0, int n) {
    std::vector<float> v = ramp(s0, n);
    eng_in_push(g, v.data(), n);
}

uint32_t fill(const Eng* g) { return g->in->spsc.head.load() - g->in->spsc.tail.load(); }

}  // namespace

TEST(InputRing, NoInputGivesSilenceWithoutUnderruns) {
    Eng* g = make(64);
    for (int b = 0; b < 50; b++) {
        g->in->inL[0] = g->in->inR[5] = 7.0f;
        pull_input(g, 64);
        for (int k = 0; k < 64; k++) ASSERT_EQ(g->in->inL[k], 0.0f) << k;
        for (int k = 0; k < 64; k++) ASSERT_EQ(g->in->inR[k], 0.0f) << k;
    }
    EXPECT_EQ(g->in->in_under, 0);
    EXPECT_EQ(g->in->in_started, 0);
    EXPECT_EQ(g->in->ratio, 0.0);
    EXPECT_EQ(g->in->spsc.tail.load(), 0u);
}

TEST(InputRing, PrimesFromTheFirstPullThatFindsTargetPlusBlock) {
    Eng* g = make(256, 48000);
    push_ramp(g, 0, 767);
    pull_input(g, 256);
    EXPECT_EQ(g->in->in_started, 0);
    EXPECT_EQ(g->in->spsc.tail.load(), 0u);  // priming leaves the tail in place
    EXPECT_EQ(g->in->inL[0], 0.0f);
    EXPECT_EQ(g->in->ring_target, 512);

    push_ramp(g, 767, 1);  // exactly 768 = target + block
    pull_input(g, 256);
    EXPECT_EQ(g->in->in_started, 1);
    EXPECT_EQ(g->in->ratio, 1.0);
    EXPECT_EQ(g->in->drift_i, 0.0);
    EXPECT_EQ(g->in->rfrac, 0.0);
    EXPECT_EQ(g->in->fill_f, 768.0);
    EXPECT_EQ(g->in->spsc.tail.load(), 256u);
    for (int k = 0; k < 256; k++) {
        ASSERT_EQ(g->in->inL[k], (float)k) << k;
        ASSERT_EQ(g->in->inR[k], -(float)k) << k;
    }
}

TEST(InputRing, TargetFollowsCapturePeriodAndBlock) {
    struct Case {
        int block, period, target;
    } cases[] = {{256, 0, 512}, {256, 100, 256}, {512, 100, 512}, {256, 300, 600},
                 {1024, 0, 1024}, {64, 2000, 4000}};
    for (const Case& c : cases) {
        Eng* g = make(c.block);
        g->tap->cap_period = c.period;
        pull_input(g, c.block);
        EXPECT_EQ(g->in->ring_target, c.target) << c.block << " " << c.period;
    }
}

TEST(InputRing, OverFullRingDropsDownToTargetPlusBlock) {
    Eng* g = make(256, 48000);
    push_ramp(g, 0, 8289);  // above 8 * 512 + 4096 = 8192
    pull_input(g, 256);
    EXPECT_EQ(g->in->in_drop, 7521);
    EXPECT_EQ(g->in->ratio, 1.0);  // resampled from a fill of exactly 768
    EXPECT_EQ(g->in->fill_f, 768.0);
    EXPECT_EQ(fill(g), 512u);
    // The oldest frames went; the output is continuous from there.
    for (int k = 0; k < 256; k++) ASSERT_EQ(g->in->inL[k], (float)(7521 + k)) << k;

    Eng* h = make(256, 48000);
    push_ramp(h, 0, 8192);  // at the limit: nothing is dropped
    pull_input(h, 256);
    EXPECT_EQ(h->in->in_drop, 0);
    EXPECT_EQ(h->in->inL[0], 0.0f);
    EXPECT_EQ(h->in->ratio, 1.012);  // far above the aim: the fastest step
    EXPECT_EQ(fill(h), 8192u - 259u);
}

// The step clamps at 0.985 when the integral term sits at its lower bound and
// the ring is short; 200 frames at that step end exactly at 197.0.
TEST(InputRing, CoverageNeedsExactlyEndPlusTwoFrames) {
    ASSERT_EQ(200 * 0.985, 197.0);
    for (int extra : {0, -1}) {
        Eng* g = make(200);
        g->in->in_started = 1;
        g->in->rfrac = 0.0;
        g->in->fill_f = 199.0;
        g->in->drift_i = -0.015;
        push_ramp(g, 0, 199 + extra);
        pull_input(g, 200);
        EXPECT_EQ(g->in->ratio, 0.985);
        if (extra == 0) {
            EXPECT_EQ(g->in->in_started, 1);
            EXPECT_EQ(g->in->in_under, 0);
            EXPECT_EQ(g->in->spsc.tail.load(), 197u);
            EXPECT_EQ(g->in->rfrac, 0.0);
            EXPECT_NEAR(g->in->inL[199], 199 * 0.985, 1e-3);
        } else {
            EXPECT_EQ(g->in->in_started, 0);
            EXPECT_EQ(g->in->in_under, 1);
            EXPECT_EQ(g->in->spsc.tail.load(), 0u);
            EXPECT_EQ(g->in->inL[199], 0.0f);
        }
        EXPECT_EQ(g->in->drift_i, -0.015);
    }
}

TEST(InputRing, AppendStoresOnlyTheFreeSpace) {
    Eng* g = make(256);
    push_ramp(g, 0, 40000);
    EXPECT_EQ(g->in->spsc.head.load(), 32768u);
    for (uint32_t f = 0; f < 32768; f += 1111) EXPECT_EQ(g->in->ring[2 * f], (float)f);
    EXPECT_EQ(g->in->ring[2 * 32767 + 1], -32767.0f);
    push_ramp(g, 0, 5);  // full: nothing more
    EXPECT_EQ(g->in->spsc.head.load(), 32768u);

    // Once frames were consumed their space is free again.
    g->in->spsc.tail.store(100);
    push_ramp(g, 50000, 300);
    EXPECT_EQ(g->in->spsc.head.load(), 32868u);
    EXPECT_EQ(g->in->ring[0], 50000.0f);
    EXPECT_EQ(g->in->ring[2 * 99], 50099.0f);
    EXPECT_EQ(g->in->ring[2 * 100], 100.0f);
}

TEST(InputRing, EmptyNegativeAndNullAppendsChangeNothing) {
    Eng* g = make(256);
    std::vector<float> v = ramp(1, 4);
    eng_in_push(g, v.data(), 0);
    eng_in_push(g, v.data(), -3);
    eng_in_push(g, nullptr, 4);
    eng_in_push(nullptr, v.data(), 4);
    EXPECT_EQ(g->in->spsc.head.load(), 0u);
    for (int i = 0; i < 16; i++) EXPECT_EQ(g->in->ring[i], 0.0f);
}

TEST(InputRing, CountersWrapPast32Bits) {
    Eng* g = make(64);
    const uint32_t start = 0xFFFFFF00u;  // wraps after 256 frames
    g->in->spsc.head.store(start);
    g->in->spsc.tail.store(start);
    uint32_t s = 0;
    push_ramp(g, s, 576);  // target 512 + block 64
    s += 576;
    for (int b = 0; b < 20; b++) {
        pull_input(g, 64);
        ASSERT_EQ(g->in->in_started, 1);
        for (int k = 0; k < 64; k++) ASSERT_EQ(g->in->inL[k], (float)(64 * b + k)) << b << " " << k;
        push_ramp(g, s, 64);
        s += 64;
    }
    EXPECT_EQ(g->in->ratio, 1.0);
    EXPECT_EQ(g->in->spsc.tail.load(), start + 20u * 64u);
    EXPECT_LT(g->in->spsc.tail.load(), start);  // wrapped
    EXPECT_EQ(fill(g), 576u);
    EXPECT_EQ(g->in->in_under + g->in->in_drop, 0);
}

// At a step other than 1 every output frame is the straight line between
// its two ring frames, and the fraction carries from block to block.
TEST(InputRing, InterpolatesAndCarriesTheFraction) {
    Eng* g = make(64);
    push_ramp(g, 0, 4000);
    g->in->in_started = 1;
    g->in->fill_f = 4000.0;  // far above the aim: the step runs fast
    double pos = 0.0;    // stream position of the next output frame
    for (int b = 0; b < 20; b++) {
        const double rf = g->in->rfrac;
        const uint32_t t = g->in->spsc.tail.load();
        ASSERT_NEAR(pos, t + rf, 1e-6);
        pull_input(g, 64);
        const double r = g->in->ratio;
        ASSERT_GT(r, 1.0);
        ASSERT_LE(r, 1.012);
        for (int k = 0; k < 64; k++) {
            const double x = rf + k * r;
            ASSERT_NEAR(g->in->inL[k], t + x, 2e-3) << b << " " << k;
            ASSERT_NEAR(g->in->inR[k], -(t + x), 2e-3);
        }
        pos += 64 * r;
    }
    EXPECT_EQ(g->in->in_drop, 0);
}

TEST(InputRing, UnderrunGivesSilenceThenPrimesAgain) {
    Eng* g = make(64);
    uint32_t s = 0;
    push_ramp(g, s, 576);
    s += 576;
    pull_input(g, 64);
    ASSERT_EQ(g->in->in_started, 1);
    // The producer stops: the ring drains, then one block is an underrun.
    int blocks = 0;
    while (g->in->in_under == 0 && blocks < 100) {
        pull_input(g, 64);
        blocks++;
    }
    ASSERT_EQ(g->in->in_under, 1);
    EXPECT_EQ(g->in->in_started, 0);
    EXPECT_EQ(g->in->inL[0], 0.0f);
    EXPECT_EQ(g->in->inL[63], 0.0f);
    const double di = g->in->drift_i;
    EXPECT_LT(di, 0.0);  // the short ring had pulled the integral down
    const uint32_t tail = g->in->spsc.tail.load();
    // Silent blocks while the ring refills below the aim; the integral and
    // the tail hold still.
    for (int b = 0; b < 5; b++) {
        push_ramp(g, s, 64);
        s += 64;
        pull_input(g, 64);
        EXPECT_EQ(g->in->in_started, 0);
        EXPECT_EQ(g->in->inL[10], 0.0f);
        EXPECT_EQ(g->in->drift_i, di);
        EXPECT_EQ(g->in->spsc.tail.load(), tail);
    }
    push_ramp(g, s, 576);
    s += 576;
    pull_input(g, 64);
    EXPECT_EQ(g->in->in_started, 1);
    EXPECT_EQ(g->in->in_under, 1);
    // Delivery resumes at the oldest frame still in the ring.
    EXPECT_EQ(g->in->inL[0], (float)tail);
}

TEST(InputRing, RenderSkipsTheRingWhenTheMicrophoneFilledTheBlock) {
    Eng* g = make(64);
    push_ramp(g, 0, 576);
    g->tap->mic_direct = 1;
    for (int k = 0; k < 64; k++) g->in->inL[k] = g->in->inR[k] = 0.25f;
    float out[128];
    eng_render(g, out);
    EXPECT_EQ(g->tap->mic_direct.load(), 0);
    EXPECT_EQ(g->in->spsc.tail.load(), 0u);
    EXPECT_EQ(g->in->in_started, 0);
    EXPECT_EQ(g->in->inL[7], 0.25f);
    eng_render(g, out);  // next block reads the ring again
    EXPECT_EQ(g->in->in_started, 1);
    EXPECT_EQ(g->in->inL[7], 7.0f);
}

// A change of delay asked for between renders: dropped frames are skipped
// at the next pull, held ones come out as silence in front of the input,
// over as many blocks as they take, and the input carries on from the
// frame after the last one delivered. An underrun forgets what is still
// held.
TEST(InputRing, ShiftDropsOrHoldsBackTheInput) {
    Eng* g = make(256, 48000);
    push_ramp(g, 0, 768);
    pull_input(g, 256);  // starts: frames 0..255
    ASSERT_EQ(g->in->inL[255], 255.0f);
    uint32_t pushed = 768;
    auto pull = [&] {
        push_ramp(g, pushed, 256);
        pushed += 256;
        pull_input(g, 256);
    };
    // Each delivered frame is a stream frame to within the resampler's
    // step from the one before it.
    auto next_after = [&](float last, int from) {
        for (int k = from; k < 256; k++) {
            EXPECT_NEAR(g->in->inL[k], last + 1.0f, 0.02f) << k;
            last = g->in->inL[k];
        }
        return last;
    };
    ring_shift(g, 100);
    pull();
    EXPECT_NEAR(g->in->inL[0], 356.0f, 0.02f);
    float last = next_after(g->in->inL[0], 1);

    ring_shift(g, -300);
    pull();
    for (int k = 0; k < 256; k++) ASSERT_EQ(g->in->inL[k], 0.0f) << k;
    pull();
    for (int k = 0; k < 44; k++) ASSERT_EQ(g->in->inL[k], 0.0f) << k;
    last = next_after(last, 44);
    pull();
    next_after(last, 0);
    EXPECT_EQ(g->in->in_under, 0);
    EXPECT_EQ(g->in->in_drop, 0);  // a shift is not a loss

    // A drop that would leave less than the block is not made.
    const uint32_t before = g->in->spsc.tail.load();
    ring_shift(g, (int64_t)fill(g));
    pull_input(g, 256);
    EXPECT_LT(g->in->spsc.tail.load() - before, 300u);
    EXPECT_EQ(g->in->shift_req, 0);

    // Held frames do not outlive an underrun.
    ring_shift(g, -1000);
    pull_input(g, 256);
    EXPECT_GT(g->in->hold_left, 0);
    while (g->in->in_started) pull_input(g, 256);
    EXPECT_EQ(g->in->hold_left, 0);
}

// Bursty sides (a 768-frame capture period, a 2048-frame output burst: aim
// 4352, dead band +-1536): an underrun's step down of the integral term is
// given back after 10 s of input whose fill stays out of the band's low
// side, and kept when the fill stays low (a producer that is slow); the
// proportional term never goes past 80 ppm.
TEST(InputRing, BurstySidesGiveAnUnderrunsStepBackAndHoldTheProportionalTerm) {
    const int sr = 48000, n = 256;
    const long ten_s = 10L * sr / n + 2;
    for (bool slow : {false, true}) {
        SCOPED_TRACE(slow ? "slow producer" : "held-off producer");
        Eng* g = make(n, sr);
        g->tap->cap_period.store(768);
        g->core.out_burst.store(2048);
        uint32_t s0 = 0;
        auto pull_at = [&](uint32_t want) {  // tops the fill up to want, then pulls
            const uint32_t f = fill(g);
            if (f < want) {
                push_ramp(g, s0, (int)(want - f));
                s0 += want - f;
            }
            pull_input(g, n);
        };
        pull_at(6144);  // starts
        for (int k = 0; k < 2000; k++) pull_at(4864);  // in the band
        ASSERT_EQ(g->in->in_started, 1);
        ASSERT_EQ(g->in->drift_i, 0.0);
        while (g->in->in_under == 0) pull_input(g, n);  // the producer stops
        const double kick = -0.0005 * 256.0 / 4096.0;
        EXPECT_DOUBLE_EQ(g->in->drift_i, kick);
        pull_at(6144);  // and comes back with all it had
        ASSERT_EQ(g->in->in_started, 1);
        for (long k = 0; k < ten_s; k++) pull_at(slow ? 2300 : 4864);
        if (slow)
            EXPECT_LT(g->in->drift_i, kick);
        else
            EXPECT_NEAR(g->in->drift_i, 0.0, 1e-12);
        EXPECT_EQ(g->in->in_under, 1);
    }
    Eng* g = make(n, sr);
    g->tap->cap_period.store(768);
    g->core.out_burst.store(2048);
    uint32_t s0 = 0;
    double most = 0;
    for (int k = 0; k < 3000; k++) {
        const uint32_t f = fill(g);
        if (f < 12000) {  // well above the band
            push_ramp(g, s0, (int)(12000 - f));
            s0 += 12000 - f;
        }
        pull_input(g, n);
        if (g->in->in_started) most = std::max(most, g->in->ratio - 1.0 - g->in->drift_i);
    }
    EXPECT_GT(most, 79e-6);
    EXPECT_LE(most, 80e-6 + 1e-12);
    EXPECT_EQ(g->in->in_drop, 0);
}

}  // namespace input_ring_test
