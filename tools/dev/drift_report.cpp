// Drift report: how the input resampler settles when the producer's clock
// runs fast or slow against the render clock, and how it rides out a
// producer that stops and resumes. Prints, per producer chunk profile and
// clock offset, the underruns and drops, the time of the last one, the
// settling time of the reported drift (tape status index 19) and its
// residual error once settled. Slow producers pushing large chunks (32 to
// 480 frames, or one 256-frame block per render) are the hard cases: an
// underrun steers the integral term toward slower reading. Last, a producer
// held off for a few blocks every 4 s and then pushing its backlog at once:
// a hold longer than the ring's headroom costs an underrun, whose silence
// is then read back by reading faster, so the drift is off for seconds
// after each.
//
// Usage: drift_report [seconds [sample-rate [block]]]
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drift_sim.h"

namespace {

struct Profile {
    const char* name;
    int lo, hi;
};

const char USAGE[] =
    "usage: drift_report [seconds [sample-rate [block]]]\n"
    "  simulates producers whose clocks run fast or slow and prints how the\n"
    "  input resampler settles\n"
    "  seconds      simulated per run, above 0 (default 240)\n"
    "  sample-rate  Hz, at least 160 (default 48000)\n"
    "  block        frames per block, 1..1024 (default 256)\n";

// The whole of s as a number within lo ... hi.
bool parse_num(const char* s, double lo, double hi, double* out) {
    char* end;
    errno = 0;
    const double v = std::strtod(s, &end);
    if (errno || end == s || *end || !(v >= lo && v <= hi)) return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::fputs(USAGE, stdout);
            return 0;
        }
    }
    double seconds = 240.0, srv = 48000.0, bv = 256.0;
    if (argc > 4 || (argc > 1 && !parse_num(argv[1], 1e-3, 1e6, &seconds)) ||
        (argc > 2 && (!parse_num(argv[2], 160.0, 1e9, &srv) || srv != (int)srv)) ||
        (argc > 3 && (!parse_num(argv[3], 1.0, 1024.0, &bv) || bv != (int)bv))) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    const int sr = (int)srv;
    const int block = (int)bv;
    const double bps = (double)sr / block;
    const int64_t blocks = (int64_t)(seconds * bps);
    const double tol = 100.0;
    const int64_t minute = (int64_t)(60.0 * bps);
    const int avg_blocks = (int)(bps + 0.5);
    // One run of the whole length at this rate and block.
    auto make_run = [&](double ppm, unsigned seed, int lo, int hi) {
        DriftRun r;
        r.sr = sr;
        r.block = block;
        r.ppm = ppm;
        r.blocks = blocks;
        r.seed = seed;
        r.chunk_min = lo;
        r.chunk_max = hi;
        r.tol_ppm = tol;
        r.avg_blocks = avg_blocks;
        r.late_block = minute;
        return r;
    };
    std::printf("drift report: %d Hz, block %d, %.0f s simulated per run\n", sr, block, seconds);
    std::printf("settle: from then on the reported drift stays within %.0f ppm of the true\n"
                "offset, with no underrun or drop after it. Residual error of the reported\n"
                "drift over the last quarter: mean, rms, largest, and largest of its 1 s mean.\n\n",
                tol);
    const Profile profiles[] = {{"irregular 16..128", 16, 128},
                                {"irregular 32..480", 32, 480},
                                {"fixed 256", 256, 256}};
    const double offsets[] = {0.0,     500.0,    -500.0,   10000.0,
                              -10000.0, 11500.0, -11500.0, -12000.0};
    for (const Profile& p : profiles) {
        std::printf("producer chunks %s frames\n", p.name);
        std::printf("%9s %7s %7s %6s %11s %9s %10s %9s %9s %9s\n", "offset", "under",
                    "after 1m", "drop", "last evt s", "settle s", "mean ppm", "rms ppm",
                    "max ppm", "1s max");
        for (double ppm : offsets) {
            DriftRun r = make_run(ppm, 7, p.lo, p.hi);
            DriftResult res = drift_run(r);
            char settle[32];
            if (res.settle_block < 0)
                std::snprintf(settle, sizeof settle, "never");
            else
                std::snprintf(settle, sizeof settle, "%.1f", res.settle_block / bps);
            std::printf("%+9.0f %7d %7d %6d %11.1f %9s %+10.2f %9.2f %9.2f %9.2f\n", ppm,
                        res.under, res.late_under, res.drop, res.last_event < 0 ? 0.0 : (res.last_event + 1) / bps, settle,
                        res.resid_mean, res.resid_rms, res.resid_max, res.resid_avg_max);
        }
        std::printf("\n");
    }

    // The producer stops for two seconds once settled, then resumes.
    std::printf("ring running dry: producer (chunks 16..128) silent for 2 s at half time\n");
    for (double ppm : {500.0, -500.0, 10000.0, -10000.0}) {
        DriftRun r = make_run(ppm, 11, 16, 128);
        r.stop_block = blocks / 2;
        r.resume_block = blocks / 2 + (int64_t)(2.0 * bps);
        DriftResult res = drift_run(r);
        const double before = res.drift[(size_t)r.stop_block - 1];
        int64_t back = -1;  // from here on within the tolerance, no more events
        for (int64_t b = (int64_t)res.drift.size() - 1; b >= r.resume_block; b--) {
            if (std::fabs(res.drift[(size_t)b] - ppm) > tol || b <= res.last_event) break;
            back = b;
        }
        std::printf("%+7.0f ppm: underruns %d (last %.2f s after the stop), drops %d, drift "
                    "before the stop %+.1f ppm, within %.0f ppm again %.1f s after the resume\n",
                    ppm, res.under, (res.last_event - r.stop_block) / bps, res.drop, before, tol,
                    back < 0 ? -1.0 : (back - r.resume_block) / bps);
    }

    // A producer held off now and then, as a capture thread on a loaded
    // machine is: every 4 s it pushes nothing for a few blocks, then its
    // backlog at once. Holds longer than the fill target run the ring dry.
    if (blocks < minute + 2 * avg_blocks) {
        std::printf("\nheld off: needs runs longer than a minute\n");
        return 0;
    }
    std::printf("\nheld off: producer (chunks of 128) silent for N blocks every 4 s from 1 min on,\n"
                "then its backlog at once; drift error after 1 min: mean, largest of its 1 s mean,\n"
                "and the share of 1 s means more than %.0f ppm off (hold 0: never held)\n", tol);
    std::printf("%9s %5s %7s %6s %10s %9s %9s\n", "offset", "hold", "under", "drop", "mean ppm",
                "1s max", "1s off %");
    for (double ppm : {300.0, -300.0, 5000.0, -5000.0}) {
        for (int hold : {0, 1, 2, 3, 5}) {
            DriftRun r = make_run(ppm, 13, 128, 128);
            r.hold_every = (int64_t)(4.0 * bps);
            r.hold_len = hold;
            r.hold_from = minute;
            DriftResult res = drift_run(r);
            double s = 0.0, amx = 0.0, acc = 0.0;
            int64_t off = 0, cnt = 0;
            for (int64_t b = minute; b < blocks; b++) {
                s += res.drift[(size_t)b] - ppm;
                acc += res.drift[(size_t)b];
                if (b - minute >= avg_blocks) acc -= res.drift[(size_t)(b - avg_blocks)];
                if (b - minute >= avg_blocks - 1) {
                    const double e = std::fabs(acc / avg_blocks - ppm);
                    if (e > amx) amx = e;
                    off += e > tol;
                    cnt++;
                }
            }
            std::printf("%+9.0f %5d %7d %6d %+10.1f %9.1f %9.1f\n", ppm, hold, res.under, res.drop,
                        s / (double)(blocks - minute), amx, cnt ? 100.0 * off / cnt : 0.0);
        }
    }
    return 0;
}
