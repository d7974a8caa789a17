// Engine cycle costs: the effects driver with every stage off, one awake
// and one idle render, and creation with its resident memory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "eng_parts.h"

namespace {

// Times single blocks through fx_process and through eng_render, then engine creation together
// with the memory it makes resident. The block benchmarks build their FX or Eng outside the timed
// loop and share frame_counters, which turns iterations into audio throughput. Creation instead
// builds a new engine per iteration and brackets it with two rss_bytes readings.
const int SR = 48000;

void frame_counters(benchmark::State& st, int block) {
    // Each iteration is one block: 1000 iterations of 256 frames give 256000 frames, or 5.33
    // seconds of audio at 48 kHz.
    double frames = (double)st.iterations() * block;
    st.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    st.counters["x_realtime"] =
        benchmark::Counter(frames / SR, benchmark::Counter::kIsRate);
}

// No stage's on switch is set, so they all stay at zero.
std::vector<float> default_fx() {
    std::vector<float> p(P_COUNT, 0.0f);
    p[P_BITS] = 16;
    p[P_DS] = 1;
    p[P_CUTOFF] = 18000;
    p[P_MASTER] = 1;
    return p;
}

void BM_FxAllOff(benchmark::State& st) {
    int block = (int)st.range(0);
    FX* f = fx_create(SR);
    // The buffers are not refilled between iterations, so what fx_process leaves in them is the
    // next block's input.
    std::vector<float> L(block, 0.25f), R(block, -0.25f), p = default_fx();
    for (auto _ : st) {
        fx_process(f, L.data(), R.data(), block, p.data());
        benchmark::ClobberMemory();
    }
    frame_counters(st, block);
    fx_destroy(f);
}

void BM_RenderAwake(benchmark::State& st) {
    int block = (int)st.range(0);
    Eng* g = eng_create(SR, block);
    std::vector<float> out(2 * (size_t)block);
    for (auto _ : st) {
        g->core.quiet_blocks = 0;  // keeps the engine from going idle
        eng_render(g, out.data());
        benchmark::ClobberMemory();
    }
    frame_counters(st, block);
    eng_release(g);
}

void BM_RenderIdle(benchmark::State& st) {
    int block = (int)st.range(0);
    Eng* g = eng_create(SR, block);
    std::vector<float> out(2 * (size_t)block);
    // Reaches the idle state before timing starts; the cap bounds the wait, at 64 frames to 640000
    // frames or about 13 seconds of audio.
    for (int i = 0; i < 10000 && !g->core.idle; i++) eng_render(g, out.data());
    for (auto _ : st) {
        eng_render(g, out.data());
        benchmark::ClobberMemory();
    }
    frame_counters(st, block);
    eng_release(g);
}

// Resident set size in bytes, or -1 where it cannot be read.
double rss_bytes() {
#if defined(__linux__)
    long pages_total = 0, pages_res = 0;
    FILE* fp = std::fopen("/proc/self/statm", "r");
    if (!fp) return -1;
    // The resident count is the second field; the first is read only to get past it.
    int got = std::fscanf(fp, "%ld %ld", &pages_total, &pages_res);
    std::fclose(fp);
    return got == 2 ? (double)pages_res * 4096.0 : -1;
#else
    return -1;
#endif
}

void BM_Create(benchmark::State& st) {
    double grown = 0;
    for (auto _ : st) {
        double before = rss_bytes();
        Eng* g = eng_create(SR, 256);
        double after = rss_bytes();
        benchmark::DoNotOptimize(g);
        grown += after - before;
        // Release stays out of the time, and out of the growth because `after` is already read.
        st.PauseTiming();
        eng_release(g);
        st.ResumeTiming();
    }
    st.counters["rss_growth_MiB"] = grown / (double)st.iterations() / (1024.0 * 1024.0);
    // Computed, not measured: 28800000 / 2048 truncates to 14062, and the total is about 439.5
    // MiB.
    st.counters["tape_MiB"] = 4.0 * (2.0 * 2.0 * SR * 600 + SR * 600 / 2048 + 1) / (1024.0 * 1024.0);
}

}  // namespace

BENCHMARK(BM_FxAllOff)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(BM_RenderAwake)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(BM_RenderIdle)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(BM_Create)->Iterations(20)->Unit(benchmark::kMicrosecond);
