// Simulated live-input producer whose clock runs fast or slow against the
// render clock, driven through the public interface only. Shared by
// tools/dev/drift_report.cpp and the drift test.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "vexdsp.h"

struct DriftRun {
    int sr = 48000;
    int block = 256;
    double ppm = 0.0;      // producer clock offset: +500 delivers 500 ppm more frames
    int64_t blocks = 20000;
    unsigned seed = 1;
    int chunk_min = 32;    // producer chunk sizes, drawn uniformly
    int chunk_max = 480;
    int64_t stop_block = -1;    // producer silent from this block ...
    int64_t resume_block = -1;  // ... until this one (its clock keeps running)
    // Held off (a late capture thread): every hold_every blocks from
    // hold_from on, the producer pushes nothing for hold_len blocks, then
    // everything it captured meanwhile at once. 0: never.
    int64_t hold_every = 0;
    int64_t hold_len = 0;
    int64_t hold_from = 0;
    // Records the left input into track 0 from this block on; -1: never.
    int64_t record_from = -1;
    double tol_ppm = 100.0;     // settled: reported drift within this of the truth
    int avg_blocks = 188;       // about one second at 48 kHz, blocks of 256
    int64_t late_block = 11250; // late underruns: from here on (one minute)
};

struct DriftResult {
    std::vector<double> drift;  // status index 19 after each block
    std::vector<double> fill;   // status index 11 after each block
    int under = 0, drop = 0;    // totals at the end
    int late_under = 0;         // underruns at or after late_block
    int64_t settle_block = -1;  // first block from which every later block is
                                // within tol_ppm with no underrun or drop; -1
                                // when that is not so for the last quarter
    int64_t last_event = -1;    // last block with an underrun or a drop
    // Error of the reported drift over the last quarter of the run, in ppm:
    // mean, rms and largest; and the largest error of its mean over
    // avg_blocks (what a display averaging over about a second would show).
    double resid_mean = 0.0, resid_rms = 0.0, resid_max = 0.0, resid_avg_max = 0.0;
    std::vector<int16_t> take;  // track 0 as recorded, when record_from was set
};

// The producer's signal: a sawtooth rising DRIFT_RISE tape steps per
// producer frame, so that every recorded frame tells where in the input it
// came from.
const int DRIFT_RISE = 8, DRIFT_TOOTH = 4096;
inline float drift_saw(int64_t j) {
    return (float)((j % DRIFT_TOOTH) * DRIFT_RISE - 16384) / 32767.0f;
}

inline DriftResult drift_run(const DriftRun& r) {
    DriftResult res;
    Eng* g = eng_create(r.sr, r.block);
    if (!g) return res;
    if (r.record_from >= 0) {
        float tp[TP_COUNT] = VEXDSP_TAPE_DEFAULTS;
        tp[TP_MON] = 0.0f;
        tp[TP_INGAIN] = 1.0f;
        tp[TP_ARM + 0] = 1.0f;
        tp[TP_IN + 0] = 0.0f;  // left
        eng_tape_params(g, tp);
    }
    const double speed = 1.0 + r.ppm * 1e-6;
    std::vector<float> chunk(2 * (size_t)r.chunk_max, 0.0f);
    std::vector<float> out(2 * (size_t)r.block);
    uint32_t rng = r.seed * 2654435761u + 12345u;
    auto next_chunk = [&] {
        rng = rng * 1664525u + 1013904223u;
        return r.chunk_min + (int)((rng >> 8) % (uint32_t)(r.chunk_max - r.chunk_min + 1));
    };
    // Producer frames delivered so far and the size of the chunk in progress;
    // a chunk is pushed once the producer clock has captured all of it.
    int64_t produced = 0;
    int cur = next_chunk();
    double st[TST_COUNT];
    int prev_under = 0, prev_drop = 0;
    res.drift.reserve((size_t)r.blocks);
    res.fill.reserve((size_t)r.blocks);
    for (int64_t b = 0; b < r.blocks; b++) {
        // Engine time at this render, in engine frames; the producer clock
        // has captured time * speed frames by then.
        const double captured = (double)b * r.block * speed;
        const bool held = r.hold_every > 0 && b >= r.hold_from &&
                          (b - r.hold_from) % r.hold_every < r.hold_len;
        while (!held && (double)(produced + cur) <= captured) {
            const bool silent = b >= r.stop_block && b < r.resume_block;
            for (int k = 0; k < 2 * cur; k++) chunk[(size_t)k] = drift_saw(produced + k / 2);
            if (!silent) eng_in_push(g, chunk.data(), cur);
            produced += cur;
            cur = next_chunk();
        }
        if (b == r.record_from) eng_tape(g, TC_REC, 0);
        eng_render(g, out.data());
        eng_tape_status(g, st, TST_COUNT);
        res.drift.push_back(st[TST_DRIFT]);
        res.fill.push_back(st[TST_RING_FILL]);
        const int u = (int)st[TST_IN_UNDERRUNS], d = (int)st[TST_IN_DROPPED];
        if (u != prev_under || d != prev_drop) res.last_event = b;
        if (b >= r.late_block) res.late_under += u - prev_under;
        prev_under = u;
        prev_drop = d;
        res.under = u;
        res.drop = d;
    }
    if (r.record_from >= 0) {
        eng_tape(g, TC_STOP, 0);
        for (int k = 0; k < 4; k++) eng_render(g, out.data());
        eng_tape_status(g, st, TST_COUNT);
        const int16_t* d = eng_tape_data(g, 0);
        if (d) res.take.assign(d, d + (int64_t)st[TST_AT(0, TRK_LENGTH)]);
    }
    // Settling: the last block that was off by more than the tolerance, or
    // that had an underrun or a drop, and the one after it.
    int64_t last_bad = res.last_event;
    for (int64_t b = 0; b < r.blocks; b++)
        if (std::fabs(res.drift[(size_t)b] - r.ppm) > r.tol_ppm && b > last_bad) last_bad = b;
    // Settling counts only when it leaves at least the last quarter to show it.
    const int64_t from = r.blocks - r.blocks / 4;
    res.settle_block = last_bad + 1 <= from ? last_bad + 1 : -1;
    double s = 0.0, s2 = 0.0, mx = 0.0;
    for (int64_t b = from; b < r.blocks; b++) {
        const double e = res.drift[(size_t)b] - r.ppm;
        s += e;
        s2 += e * e;
        if (std::fabs(e) > mx) mx = std::fabs(e);
    }
    const double cnt = (double)(r.blocks - from);
    res.resid_mean = s / cnt;
    res.resid_rms = std::sqrt(s2 / cnt);
    res.resid_max = mx;
    double acc = 0.0, amx = 0.0;
    for (int64_t b = 0; b < r.blocks; b++) {
        acc += res.drift[(size_t)b];
        if (b >= r.avg_blocks) acc -= res.drift[(size_t)(b - r.avg_blocks)];
        if (b >= from && b >= r.avg_blocks) {
            const double e = std::fabs(acc / r.avg_blocks - r.ppm);
            if (e > amx) amx = e;
        }
    }
    res.resid_avg_max = amx;
    return res;
}
