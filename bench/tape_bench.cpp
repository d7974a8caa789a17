// Tape deck hot paths at 48000 Hz with 256-frame blocks: four-track playback
// with the metronome, winding at top speed with the winding sound, and the
// resident memory a one-minute load costs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "eng_parts.h"

#ifdef __linux__
#include <unistd.h>
#endif

namespace {

const int SR = 48000;
const int BLOCK = 256;
const int64_t MINUTE = 60 * (int64_t)SR;

// One minute of a busy signal on each of the four tracks: full-scale noise
// at half scale per track (the mix runs far into both soft clips), or at a
// quarter of that (peaks stay below the clips' knee).
void load_minute(Eng* g, int shift = 0) {
    std::vector<int16_t> d((size_t)MINUTE);
    uint32_t x = 12345u;
    for (int i = 0; i < NTRACK; i++) {
        for (int16_t& v : d) {
            x = x * 1664525u + 1013904223u;
            v = (int16_t)(((int)(x >> 17) - 16384) / (1 << shift));
        }
        eng_tape_load(g, i, d.data(), MINUTE);
    }
}

void rates(benchmark::State& st) {
    const double frames = (double)st.iterations() * BLOCK;
    st.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    st.counters["x_realtime"] = benchmark::Counter(frames / SR, benchmark::Counter::kIsRate);
}

// arg: 0 loud tracks, 1 tracks a quarter as loud (no soft clipping)
void BM_TapePlayFourTracksWithClick(benchmark::State& st) {
    static Eng* engines[2] = {nullptr, nullptr};
    const int quiet = (int)st.range(0);
    Eng*& g = engines[quiet];
    if (!g) {
        g = eng_create(SR, BLOCK);
        load_minute(g, quiet ? 2 : 0);
    }
    st.SetLabel(quiet ? "peaks below the soft clip" : "loud, soft clip busy");
    g->tape->tp[TP_MET] = 1.0f;
    g->tape->tp[TP_CLICK] = 0.5f;
    for (int i = 0; i < NTRACK; i++) g->tape->tp[TP_PAN + i] = -0.6f + 0.4f * (float)i;
    eng_tape(g, TC_PLAY, 0);
    std::vector<float> out(2 * BLOCK);
    for (int b = 0; b < 8; b++) eng_render(g, out.data());
    for (auto _ : st) {
        eng_render(g, out.data());
        benchmark::DoNotOptimize(out.data());
        if (g->tape->P >= MINUTE) g->tape->P = 0;  // stay on the loaded minute
    }
    rates(st);
}
BENCHMARK(BM_TapePlayFourTracksWithClick)->Arg(0)->Arg(1);

// The same block without the input pull, effects and output stage: the tape
// step and the metronome alone.
void BM_TapeStepFourTracksWithClick(benchmark::State& st) {
    static Eng* g = nullptr;
    if (!g) {
        g = eng_create(SR, BLOCK);
        load_minute(g);
    }
    g->tape->tp[TP_MET] = 1.0f;
    g->tape->tp[TP_CLICK] = 0.5f;
    eng_tape(g, TC_PLAY, 0);
    std::vector<float> out(2 * BLOCK);
    for (int b = 0; b < 8; b++) eng_render(g, out.data());
    for (auto _ : st) {
        ELockHold h(&g->core.lock);
        for (int k = 0; k < BLOCK; k++) g->core.L[k] = g->core.R[k] = 0.0f;
        tape_process(g, BLOCK);
        click(g, BLOCK);
        benchmark::DoNotOptimize(g->core.L);
        if (g->tape->P >= MINUTE) g->tape->P = 0;
    }
    rates(st);
}
BENCHMARK(BM_TapeStepFourTracksWithClick);

void BM_TapeWindAtTopSpeed(benchmark::State& st) {
    static Eng* g = nullptr;
    if (!g) {
        g = eng_create(SR, BLOCK);
        load_minute(g);
    }
    g->tape->tp[TP_SCRUB] = 1.0f;
    g->tape->tp[TP_WIND] = 30.0f;
    {
        ELockHold h(&g->core.lock);
        g->tape->ts = g->tape->wts = TS_FF;
        g->tape->tpaused = g->tape->wpaused = 0;
        g->tape->wsp = 30.0;  // top speed: 30 frames per track and output frame
        g->tape->sg = 1.0f;
    }
    std::vector<float> out(2 * BLOCK);
    for (auto _ : st) {
        eng_render(g, out.data());
        benchmark::DoNotOptimize(out.data());
        if (g->tape->P >= MINUTE - 30 * BLOCK) g->tape->P = 0;
    }
    rates(st);
}
BENCHMARK(BM_TapeWindAtTopSpeed);

#ifdef __linux__
// Resident set size in bytes, from /proc/self/statm.
double rss_bytes() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0.0;
    long size = 0, res = 0;
    int got = std::fscanf(f, "%ld %ld", &size, &res);
    std::fclose(f);
    return got == 2 ? (double)res * (double)sysconf(_SC_PAGESIZE) : 0.0;
}

// Loading one minute into track 0 should cost about one minute of 16-bit
// samples plus the envelope, not the ten-minute tape or its undo copies.
void BM_TapeLoadMinuteResident(benchmark::State& st) {
    std::vector<int16_t> d((size_t)MINUTE, 1000);
    double created = 0.0, loaded = 0.0;
    for (auto _ : st) {
        const double r0 = rss_bytes();
        Eng* g = eng_create(SR, BLOCK);
        const double r1 = rss_bytes();
        eng_tape_load(g, 0, d.data(), MINUTE);
        const double r2 = rss_bytes();
        created = r1 - r0;
        loaded = r2 - r1;
        benchmark::DoNotOptimize(g);
    }
    const double MiB = 1024.0 * 1024.0;
    st.counters["create_rss_MiB"] = created / MiB;
    st.counters["load_rss_MiB"] = loaded / MiB;
    st.counters["minute_samples_MiB"] = (double)MINUTE * 2.0 / MiB;
    st.counters["tape_all_MiB"] = (double)NTRACK * (2.0 * 2.0 * 600.0 * SR + 14063.0) / MiB;
}
BENCHMARK(BM_TapeLoadMinuteResident)->Iterations(1);
#endif

}  // namespace
