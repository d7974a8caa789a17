// A capture recorded to tape from a paced device whose clock runs 0.5 %
// fast against the engine's: once the input resampler has followed the
// offset, the recorded signal has no lost or repeated frame. The device
// delivers a rising 16-bit counter (8 per frame); on tape every step between
// neighbouring frames must then be 8 times the resampler's step (about
// 8.04): a lost frame shows as a step near 16, a repeated one near 0, an
// underrun as silence.
//
// The test device stands for real hardware: when the capture thread is
// held off longer than the device buffer (6 ms; on a loaded or virtual
// machine this happens), the device overruns and loses input itself, and
// a hold-off of a few ms already drains the input ring (it runs about two
// periods ahead). The device logs every moment its reader falls more than
// half a buffer behind, the render loop every moment it wakes more than
// 3 ms late (the input then piles up), and every glitch on tape, ring
// underrun and drop must be explained by one: the engine adds none of its
// own.
//
// The short form runs by default; the long form is the quality run (label
// quality, left out of the default run), for VEXDSP_CAPTURE_MINUTES=N
// minutes (3 by default), and prints its figures:
//   VEXDSP_CAPTURE_MINUTES=3 ctest --test-dir build -L quality -V
// (VEXDSP_CAPTURE_PPM=N sets the device's offset, 5000 by default;
// VEXDSP_CAPTURE_DUMP=FILE writes the drift, counters and ring fill of every
// block and the late moments to FILE).
#include <pthread.h>
#include <sched.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "capture_util.h"

using namespace captest;

namespace {

struct Figures {
    double seconds = 0;
    double settle_s = -1;     // first time from which the 1 s mean drift stays near the offset
    double ppm_mean = 0, ppm_rms = 0;  // drift after settling, against the offset
    long frames_checked = 0, bad_steps = 0;
    long first_bad = -1;
    int xruns = 0;            // moments the device's reader fell behind (and overruns)
    int render_late = 0;      // moments this test's render loop woke more than 3 ms late
    int unexplained_drop = 0;  // drops with no late read or late render near
    long unexplained_steps = 0;  // bad steps with no device overrun near
    int unexplained_under = 0;   // ring underruns with no device overrun near
    double step_min = 1e9, step_max = -1e9;
    // Seconds after settling with no underrun or drop in them or in the 15 s
    // before: how many, the mean of their mean drifts against the offset, and
    // the largest such error. An underrun's silence is read back afterwards
    // (nothing is lost), so the drift around it is off by design.
    int quiet_n = 0;
    double quiet_mean = 0, quiet_max = 0;
    int under_after = 0, drop_after = 0;  // after settling
    int under_total = 0, drop_total = 0;
    std::string trace;  // drift and counters every 10 s, underrun times
};

double tape_status(Eng* g, int i) {
    std::vector<double> o(TST_COUNT);
    eng_tape_status(g, o.data(), TST_COUNT);
    return o[i];
}

Figures run(double seconds, int ppm) {
    Figures f;
    f.seconds = seconds;
    const int sr = 48000, block = 256;
    Scratch s;
    Stderr err(s);
    Engine e(sr, block);
    float tp[TP_COUNT];
    std::memcpy(tp, e.g->tape->tp, sizeof tp);
    tp[TP_ARM + 0] = 1.0f;
    tp[TP_IN + 0] = 0.0f;  // left
    eng_tape_params(e.g, tp);
    const std::string dev =
        "vcap:RAMP=8,PPM=" + std::to_string(ppm) + ",XRUNS=" + s.path("xruns");
    EXPECT_EQ(eng_cap_open(e.g, dev.c_str(), 2), 1);
    EXPECT_TRUE(wait_for([&] { return e.g->tap->cap_open.load() == 1; }, 3.0));

    // This thread renders like the writer thread: real-time when allowed,
    // one block per block period of the engine's clock.
    sched_param sp{};
    sp.sched_priority = 50;
    const bool rt = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0;
    eng_tape(e.g, TC_REC, 0);
    std::vector<float> out(2 * block);
    const long blocks = (long)(seconds * sr / block);
    std::vector<double> drift((size_t)blocks), under((size_t)blocks), drop((size_t)blocks), fill((size_t)blocks);
    const auto t0 = std::chrono::steady_clock::now();
    const double t0s = now();  // the same clock, in seconds
    // A render loop held off longer than the ring's headroom lets the input
    // pile up: the moments it woke late explain drops and glitches as the
    // device's late reads do.
    std::vector<double> rl;
    bool was_late = false;
    for (long b = 0; b < blocks; b++) {
        std::this_thread::sleep_until(t0 + std::chrono::duration<double>((double)b * block / sr));
        const double due = (double)b * block / sr;
        const bool late = now() - t0s > due + 0.003;
        if (late && !was_late) rl.push_back(due);
        was_late = late;
        eng_render(e.g, out.data());
        std::vector<double> o(TST_COUNT);
        eng_tape_status(e.g, o.data(), TST_COUNT);
        drift[b] = o[TST_DRIFT];
        under[b] = o[TST_IN_UNDERRUNS];
        drop[b] = o[TST_IN_DROPPED];
        fill[b] = o[TST_RING_FILL];
    }
    sp.sched_priority = 0;
    if (rt) pthread_setschedparam(pthread_self(), SCHED_OTHER, &sp);
    eng_tape(e.g, TC_STOP, 0);
    for (int b = 0; b < 8; b++) eng_render(e.g, out.data());
    cap_stop(e.g);

    // Settling: from the first second whose mean drift, and that of every
    // second in the following ten (or up to the end), is within 150 ppm of
    // the offset.
    const long per_s = sr / block;
    auto mean_ok = [&](long b0) {
        double m = 0;
        for (long b = b0; b < b0 + per_s; b++) m += drift[b];
        return std::fabs(m / per_s - ppm) < 150;
    };
    long settle = blocks;
    for (long b0 = 0; b0 + per_s <= blocks && settle == blocks; b0 += per_s / 4) {
        bool ok = true;
        for (long w = b0; ok && w < b0 + 10 * per_s && w + per_s <= blocks; w += per_s / 4)
            ok = mean_ok(w);
        if (ok) settle = b0;
    }
    if (settle < blocks) {
        f.settle_s = (double)settle * block / sr;
        double sum = 0, sq = 0;
        for (long b = settle; b < blocks; b++) {
            sum += drift[b] - ppm;
            sq += (drift[b] - ppm) * (drift[b] - ppm);
        }
        const long n = blocks - settle;
        f.ppm_mean = sum / n;
        f.ppm_rms = std::sqrt(sq / n);
        f.under_after = (int)(under[blocks - 1] - under[settle]);
        const long calm = 15 * per_s;
        double qs = 0;
        for (long b0 = settle; b0 + per_s <= blocks; b0 += per_s) {
            const long w = b0 - calm > 0 ? b0 - calm : 0;
            if (under[b0 + per_s - 1] != under[w] || drop[b0 + per_s - 1] != drop[w]) continue;
            double m = 0;
            for (long b = b0; b < b0 + per_s; b++) m += drift[b];
            const double e = m / per_s - ppm;
            qs += e;
            f.quiet_max = std::max(f.quiet_max, std::fabs(e));
            f.quiet_n++;
        }
        if (f.quiet_n) f.quiet_mean = qs / f.quiet_n;
        f.drop_after = (int)(drop[blocks - 1] - drop[settle]);
    }

    // Moments the reader fell behind, in seconds from the start of the run.
    std::vector<double> xr;
    {
        std::ifstream in(s.path("xruns"));
        double t;
        while (in >> t) xr.push_back(t - t0s);
    }
    f.xruns = (int)xr.size();
    f.render_late = (int)rl.size();
    xr.insert(xr.end(), rl.begin(), rl.end());
    // An input disturbance reaches the ring within a few ms and the tape
    // within a few blocks; allow a generous window either side.
    auto explained = [&](double t) {
        for (double x : xr)
            if (t > x - 0.3 && t < x + 0.5) return true;
        return false;
    };
    for (long b = 1; b < blocks; b++) {
        if (under[b] != under[b - 1] && !explained((double)b * block / sr)) f.unexplained_under++;
        if (drop[b] != drop[b - 1] && !explained((double)b * block / sr)) f.unexplained_drop++;
    }

    char line[160];
    for (long b = 0; b < blocks; b++) {
        const double t = (double)b * block / sr;
        if (b > 0 && under[b] != under[b - 1]) {
            snprintf(line, sizeof line, "  underrun at %.2f s (drift %+.0f ppm)\n", t, drift[b - 1]);
            f.trace += line;
        }
        if (b % (10 * sr / block) == 0) {
            snprintf(line, sizeof line, "  %5.0f s: drift %+.0f ppm, underruns %.0f, drops %.0f\n", t,
                     drift[b], under[b], drop[b]);
            f.trace += line;
        }
    }
    if (const char* dump = getenv("VEXDSP_CAPTURE_DUMP")) {
        FILE* fp = fopen(dump, "w");
        if (fp) {
            fprintf(fp, "# seconds, drift ppm, underruns, drops, ring fill after the render\n");
            for (long b = 0; b < blocks; b++)
                fprintf(fp, "%.4f %.1f %.0f %.0f %.0f\n", (double)b * block / sr, drift[b], under[b],
                        drop[b], fill[b]);
            for (double x : xr) fprintf(fp, "# late %.4f\n", x);
            fclose(fp);
        }
    }
    f.under_total = (int)under[blocks - 1];
    f.drop_total = (int)drop[blocks - 1];

    // The recorded counter, from half a second after the take began (the
    // take starts at tape frame 0 in the first blocks of the run, so tape
    // frame j was recorded about j / sr seconds into it).
    const int16_t* d = eng_tape_data(e.g, 0);
    const long hi = (long)tape_status(e.g, 24);
    long from = 0;
    while (from < hi && d[from] == 0) from++;
    from += sr / 2;
    for (long j = from + 3; j + 4 < hi - sr / 10; j++) {
        bool wrap = false;
        for (long i = j - 3; i <= j + 4; i++) wrap = wrap || std::abs(d[i]) > 32000;
        if (wrap) continue;
        const double step = d[j + 1] - d[j];
        f.frames_checked++;
        f.step_min = std::min(f.step_min, step);
        f.step_max = std::max(f.step_max, step);
        if (step < 6 || step > 10) {
            if (f.first_bad < 0) f.first_bad = j;
            f.bad_steps++;
            if (!explained((double)j / sr)) f.unexplained_steps++;
        }
    }
    EXPECT_EQ(err.lines().size(), 1u) << "only the opened line";
    return f;
}

void print(const Figures& f, int ppm) {
    printf("capture quality: %.0f s at %+d ppm: settled (1 s means within 150 ppm for 10 s) after %.1f s; "
           "drift after settling: mean %+.1f ppm, rms %.1f ppm (per block); %d quiet seconds (15 s "
           "from any underrun or drop): mean drift %+.1f ppm, largest 1 s error %.1f ppm; capture thread late "
           "(over half the device buffer, 3 ms) %d times, render loop late (over 3 ms) %d times; "
           "ring underruns %d (%d after settling, %d not explained by a late read or render), "
           "drops %d (%d after, %d events not explained); %ld frames checked, steps %.0f .. %.0f, "
           "%ld bad (%ld not explained by a late read or render; first at frame %ld)\n",
           f.seconds, ppm, f.settle_s, f.ppm_mean, f.ppm_rms, f.quiet_n, f.quiet_mean, f.quiet_max, f.xruns, f.render_late,
           f.under_total, f.under_after, f.unexplained_under, f.drop_total, f.drop_after,
           f.unexplained_drop, f.frames_checked,
           f.step_min, f.step_max, f.bad_steps, f.unexplained_steps, f.first_bad);
    if (getenv("VEXDSP_CAPTURE_TRACE")) printf("%s", f.trace.c_str());
}

}  // namespace

// In real time, on whatever machine runs it: what is lost must line up with
// a moment the machine was late (reported above), never anything else.
TEST(CaptureQuality, ShortRecordingIsContinuous) {
    const Figures f = run(4.0, 5000);
    print(f, 5000);
    EXPECT_EQ(f.unexplained_drop, 0);
    EXPECT_EQ(f.unexplained_under, 0);
    EXPECT_GT(f.frames_checked, 3 * 48000 - 10000);
    EXPECT_EQ(f.unexplained_steps, 0) << "first bad step at frame " << f.first_bad;
}

TEST(CaptureQuality, Long) {
    // Minutes of recording (VEXDSP_CAPTURE_MINUTES, default 3).
    const char* m = getenv("VEXDSP_CAPTURE_MINUTES");
    const double minutes = m && atof(m) > 0 ? atof(m) : 3.0;
    // The device's clock offset in ppm (VEXDSP_CAPTURE_PPM, default 5000).
    const char* p = getenv("VEXDSP_CAPTURE_PPM");
    const int ppm = p ? atoi(p) : 5000;
    const Figures f = run(minutes * 60.0, ppm);
    print(f, ppm);
    ASSERT_GT(f.settle_s, 0.0) << "never settled";
    // Away from underruns the resampler reads at the device's rate.
    if (f.quiet_n >= 30) {
        EXPECT_LT(std::fabs(f.quiet_mean), 100.0);
    }
    EXPECT_EQ(f.unexplained_drop, 0);
    EXPECT_EQ(f.unexplained_under, 0);
    EXPECT_EQ(f.unexplained_steps, 0) << "first bad step at frame " << f.first_bad;
    EXPECT_GT(f.frames_checked, (long)((f.seconds - 2) * 48000 * 0.9));
}

// The same recording with the device on the test's clock, in lockstep with
// the renders: before each block the device's time moves on by a block at
// its offset rate, and the capture thread reads every whole period of it.
// Nothing is ever late, so nothing may be lost: no drop, and every step on
// tape is the resampler's. A device running slow underruns the ring a few
// times while the resampler learns its rate (by design: the gap is silence
// and the input carries on where it stopped); a fast one never does.
TEST(CaptureQuality, LockstepRecordingIsContinuous) {
    for (int ppm : {5000, -5000}) {
        SCOPED_TRACE(std::to_string(ppm) + " ppm");
        const int sr = 48000, block = 256;
        const long blocks = 6 * sr / block;
        Scratch s;
        DevClock clk(s.path("clock"));
        ASSERT_TRUE(clk.ok());
        Stderr err(s);
        Engine e(sr, block, &clk);
        float tp[TP_COUNT];
        std::memcpy(tp, e.g->tape->tp, sizeof tp);
        tp[TP_ARM + 0] = 1.0f;
        tp[TP_IN + 0] = 0.0f;  // left
        eng_tape_params(e.g, tp);
        const std::string dev = "vcap:RAMP=8,CLOCK=" + clk.path;
        ASSERT_EQ(eng_cap_open(e.g, dev.c_str(), 2), 1);
        ASSERT_TRUE(wait_for([&] { return e.g->tap->cap_open.load() == 1; }, 10.0));
        const uint64_t per = (uint64_t)e.g->tap->cap_period.load();
        // The device's time passes a period at most at a time, each read
        // taken before the next, as a device's buffer of a few periods
        // requires.
        uint64_t given = 0;
        auto pass_to = [&](uint64_t to) {
            while (given < to) {
                const uint64_t n = std::min(per, to - given);
                clk.advance(n);
                given += n;
                if (!wait_for([&] { return e.g->tap->cap_reads.load() == (double)(given / per); }, 10.0))
                    return false;
            }
            return true;
        };
        // The device started a little before the first render, as a real
        // one does: the ring's aim (two periods, at least 256 frames) and a
        // block are there when the renders begin.
        ASSERT_TRUE(pass_to((uint64_t)block + std::max<uint64_t>(2 * per, 256)));
        eng_tape(e.g, TC_REC, 0);
        std::vector<float> out(2 * block);
        std::vector<double> drift((size_t)blocks);
        std::vector<long> under_at;  // blocks that ran the ring dry
        double due = (double)given;
        for (long b = 0; b < blocks; b++) {
            due += block * (1.0 + ppm * 1e-6);
            ASSERT_TRUE(pass_to((uint64_t)due)) << "block " << b;
            const double u = tape_status(e.g, TST_IN_UNDERRUNS);
            eng_render(e.g, out.data());
            drift[(size_t)b] = tape_status(e.g, TST_DRIFT);
            if (tape_status(e.g, TST_IN_UNDERRUNS) != u) under_at.push_back(b);
        }
        EXPECT_EQ(tape_status(e.g, TST_IN_DROPPED), 0.0) << "drops";
        EXPECT_EQ(clk.xruns(), 0u);
        if (ppm > 0) {
            EXPECT_TRUE(under_at.empty()) << under_at.size() << " underruns";
        }
        EXPECT_LE(under_at.size(), 8u);
        eng_tape(e.g, TC_STOP, 0);
        for (int b = 0; b < 8; b++) eng_render(e.g, out.data());
        // The last second's mean drift has gone most of the way to the
        // offset (the integral settles over tens of seconds).
        double m = 0;
        for (long b = blocks - sr / block; b < blocks; b++) m += drift[(size_t)b];
        m /= sr / block;
        EXPECT_GT(m / ppm, 0.3) << m;
        EXPECT_LT(m / ppm, 1.5) << m;
        // Every step of the recorded counter, from half a second into the
        // take (past the punch-in's fade), except across an underrun's gap.
        const int16_t* d = eng_tape_data(e.g, 0);
        const long hi = (long)tape_status(e.g, 24);
        auto gap = [&](long j) {
            for (long u : under_at)
                if (j / block >= u - 1 && j / block <= u + 2) return true;
            return false;
        };
        long checked = 0, bad = 0, first_bad = -1;
        for (long j = sr / 2; j + 4 < hi && j / block < blocks; j++) {
            bool wrap = false;
            for (long i = j - 3; i <= j + 4; i++) wrap = wrap || std::abs(d[i]) > 32000;
            if (wrap || gap(j)) continue;
            const int step = d[j + 1] - d[j];
            checked++;
            if (step < 6 || step > 10) {
                if (first_bad < 0) first_bad = j;
                bad++;
            }
        }
        EXPECT_GT(checked, (long)((blocks * block - sr / 2) * 0.9));
        EXPECT_EQ(bad, 0) << "first bad step at tape frame " << first_bad << " of " << hi;
        EXPECT_EQ(err.lines().size(), 1u) << "only the opened line";
    }
}
