// The input resampler against a producer whose clock runs fast or slow,
// pushing irregular chunks: after settling no underruns and no drops, and
// the drift in the tape status converges to the true offset. Generous
// bounds; tools/dev/drift_report prints the measured figures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "../../tools/dev/drift_sim.h"

namespace {

// The controller works per block, so a low rate with the usual block of 256
// shows the same dynamics as 48 kHz, with a much smaller tape.
DriftRun run_at(double ppm, int64_t blocks) {
    DriftRun r;
    r.sr = 8000;
    r.block = 256;
    r.ppm = ppm;
    r.blocks = blocks;
    r.seed = 3;
    r.chunk_min = 16;
    r.chunk_max = 128;
    r.tol_ppm = 100.0;
    return r;
}

}  // namespace

TEST(Drift, ReportedDriftConvergesWithoutUnderrunsOrDrops) {
    struct Case {
        double ppm;
        int64_t blocks;
        int64_t settle_within;   // blocks (187.5 blocks = 1 s at 48 kHz)
        int64_t events_before;   // underruns allowed while the integral winds up
    } cases[] = {
        {500.0, 12000, 8000, 0},
        {-500.0, 12000, 8000, 0},
        {10000.0, 24000, 14000, 0},
        {-10000.0, 36000, 24000, 20000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ppm);
        const DriftRun r = run_at(c.ppm, c.blocks);
        const DriftResult res = drift_run(r);
        RecordProperty("settle_blocks_" + std::to_string((int)c.ppm), (int)res.settle_block);
        EXPECT_EQ(res.drop, 0);
        if (c.events_before == 0) {
            EXPECT_EQ(res.under, 0);
        } else {
            EXPECT_LT(res.last_event, c.events_before);
        }
        ASSERT_GE(res.settle_block, 0);
        EXPECT_LE(res.settle_block, c.settle_within);
        EXPECT_LT(std::fabs(res.resid_mean), 10.0);
        EXPECT_LT(res.resid_rms, 40.0);
        EXPECT_LT(res.resid_avg_max, 60.0);
    }
}

// A slow producer pushing large chunks, irregular or one block per render:
// the underruns of the first seconds steer the integral toward slower
// reading, none follows after the first minute, and the reported drift
// averages to the true offset.
TEST(Drift, SlowProducerWithLargeChunksSettles) {
    struct Case {
        double ppm;
        int lo, hi;
    } cases[] = {{-10000.0, 256, 256}, {-11500.0, 256, 256}, {-12000.0, 256, 256},
                 {-10000.0, 32, 480},  {-11500.0, 32, 480},  {-12000.0, 32, 480}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ppm) + " ppm, chunks " + std::to_string(c.lo) + ".." +
                     std::to_string(c.hi));
        DriftRun r = run_at(c.ppm, 24000);
        r.chunk_min = c.lo;
        r.chunk_max = c.hi;
        r.late_block = 11250;  // one minute at 48 kHz
        const DriftResult res = drift_run(r);
        EXPECT_EQ(res.drop, 0);
        EXPECT_EQ(res.late_under, 0);
        EXPECT_GT(res.under, 0);
        EXPECT_LT(std::fabs(res.resid_mean), 100.0);
        EXPECT_LT(res.resid_avg_max, 200.0);
    }
}

// The producer stops for two seconds once settled: one underrun, silence
// until the ring has primed again, then the same drift as before.
TEST(Drift, RingRunningDryRecovers) {
    for (double ppm : {500.0, -500.0}) {
        SCOPED_TRACE(ppm);
        DriftRun r = run_at(ppm, 14000);
        r.stop_block = 8000;
        r.resume_block = 8000 + 375;
        const DriftResult res = drift_run(r);
        EXPECT_EQ(res.under, 1);
        EXPECT_EQ(res.drop, 0);
        EXPECT_GE(res.last_event, r.stop_block);
        EXPECT_LT(res.last_event, r.resume_block);
        EXPECT_NEAR(res.drift[(size_t)r.stop_block - 1], ppm, 100.0);
        // Fill back near its aim and the drift back within 100 ppm by the end.
        ASSERT_GE(res.settle_block, r.resume_block);
        EXPECT_LE(res.settle_block, r.resume_block + 3000);
        EXPECT_LT(std::fabs(res.resid_mean), 25.0);  // still settling after the gap
    }
}

// Gaps (silent stretches) in a recorded sawtooth and the frames where it
// does not rise by one producer frame: within a stretch the rise must be
// DRIFT_RISE (the resampler's interpolation moves it by a step or two); across
// a gap it may also be less, since reading resumes at the frame it stopped
// at, but never more: that would be input lost in the gap.
struct TakeCheck {
    int gaps = 0;
    int64_t bad = 0, first_bad = -1, checked = 0;
};

TakeCheck check_saw(const std::vector<int16_t>& d, int64_t from) {
    TakeCheck c;
    auto at_tooth = [](int v) { return v > 16384 - 4 * DRIFT_RISE || v < -16384 + 4 * DRIFT_RISE; };
    int64_t prev = -1;  // last loud frame
    bool gap = false;
    for (int64_t k = from; k + 1 < (int64_t)d.size(); k++) {
        if (d[(size_t)k] == 0 && d[(size_t)k + 1] == 0) {
            if (!gap && prev >= 0) c.gaps++;
            gap = true;
            continue;
        }
        if (d[(size_t)k] == 0 && gap) continue;  // the last silent frame
        if (prev >= 0) {
            const int a = d[(size_t)prev], b = d[(size_t)k];
            const int rise = ((b - a) % 32768 + 32768) % 32768;
            const bool ok = gap ? (rise <= DRIFT_RISE + 2 || rise >= 32766)
                                : (rise >= DRIFT_RISE - 2 && rise <= DRIFT_RISE + 2);
            c.checked++;
            // Where the tooth falls, interpolation gives a frame anywhere between.
            const bool wraps = at_tooth(a) || at_tooth(b) || std::abs(b - a) > 16384;
            if (!ok && !wraps) {
                if (c.first_bad < 0) c.first_bad = k;
                c.bad++;
            }
        }
        prev = k;
        gap = false;
    }
    return c;
}

// A producer held off now and then, as a capture thread on a busy machine
// is: it pushes nothing for a while, then its whole backlog at once. A hold
// within the ring's headroom changes nothing; a longer one costs exactly one
// underrun and one gap in the take, loses no input, and the fill is back
// near its earlier level before the next hold.
TEST(Drift, HeldOffProducerCostsOneUnderrunPerLongHold) {
    const int64_t every = 3750, from = 8000, blocks = 8000 + 4 * 3750;
    for (double ppm : {300.0, -300.0, 5000.0, -5000.0}) {
        SCOPED_TRACE(ppm);
        DriftRun base = run_at(ppm, blocks);
        const DriftResult plain = drift_run(base);
        ASSERT_EQ(plain.drop, 0);

        DriftRun shortr = base;
        shortr.hold_every = every;
        shortr.hold_len = 1;  // 256 frames: less than the fill above one block
        shortr.hold_from = from;
        const DriftResult s = drift_run(shortr);
        EXPECT_EQ(s.under, plain.under);
        EXPECT_EQ(s.drop, 0);
        EXPECT_LT(std::fabs(s.resid_mean - plain.resid_mean), 30.0);

        DriftRun longr = shortr;
        longr.hold_len = 3;  // 768 frames: the whole fill
        longr.record_from = from - 200;
        const DriftResult l = drift_run(longr);
        EXPECT_EQ(l.under, plain.under + 4);
        EXPECT_EQ(l.drop, 0);
        // From a few blocks into the take to a few before its end.
        ASSERT_GT(l.take.size(), (size_t)(blocks - from) * 256);
        std::vector<int16_t> take(l.take.begin(), l.take.end() - 4 * 256);
        const TakeCheck c = check_saw(take, 4 * 256);
        EXPECT_EQ(c.gaps, 4);
        EXPECT_EQ(c.bad, 0) << "first at frame " << c.first_bad;
        EXPECT_GT(c.checked, (int64_t)(blocks - from) * 256 * 9 / 10);
        auto fill_before = [&](int64_t b) {
            double m = 0.0;
            for (int64_t k = b - 188; k < b; k++) m += l.fill[(size_t)k];
            return m / 188.0;
        };
        for (int64_t h = from + every; h < blocks; h += every)
            EXPECT_NEAR(fill_before(h), fill_before(from), 64.0) << "hold at block " << h;
    }
}
