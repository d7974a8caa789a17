// The deck's true-peak meter against libebur128's true-peak mode on a
// minute of stereo at 48 kHz: both in times real time per CPU second.
#ifdef VEXDSP_BENCH_DECK
#include <benchmark/benchmark.h>
#include <ebur128.h>

#include "truepeak.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

const int SR = 48000;

// Fills the buffer on the first call and returns the same one afterwards, so both benchmarks
// measure identical interleaved samples; each calls it before its timed loop.
const std::vector<float>& minute() {
    static std::vector<float> x;
    if (!x.empty()) return x;
    x.resize((size_t)SR * 60 * 2);
    uint32_t s = 7;
    for (size_t k = 0; k < x.size() / 2; ++k) {
        s = s * 1664525u + 1013904223u;
        // The top 12 bits give 0..4095, so n runs from -0.25 to just under 0.25 and the left
        // channel stays within 0.85.
        double t = (double)k / SR, n = ((int)(s >> 20) - 2048) / 8192.0;
        x[2 * k] = (float)(0.6 * std::sin(2 * M_PI * 220 * t) + n);
        x[2 * k + 1] = (float)(0.5 * std::sin(2 * M_PI * 330 * t) - n);
    }
    return x;
}

void report(benchmark::State& st) {
    // kIsRate divides by the measured CPU time: 10 iterations in 2 s give 600 / 2 = 300.
    st.counters["x_realtime"] = benchmark::Counter(60.0 * (double)st.iterations(), benchmark::Counter::kIsRate);
    st.counters["frames/s"] =
        benchmark::Counter((double)SR * 60 * (double)st.iterations(), benchmark::Counter::kIsRate);
}

void BM_TruePeakDeck(benchmark::State& st) {
    const auto& x = minute();
    for (auto _ : st) {
        TruePeak t = true_peak_open(2, SR);
        // at counts frames, hence 2 * at for the float offset; of 2,880,000 frames, the 704th
        // block holds the last 512.
        for (size_t at = 0; at < x.size() / 2; at += 4096)
            true_peak_add(t, x.data() + 2 * at, (int64_t)std::min<size_t>(4096, x.size() / 2 - at));
        benchmark::DoNotOptimize(true_peak_value(t));
    }
    report(st);
}
BENCHMARK(BM_TruePeakDeck)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_TruePeakLibebur128(benchmark::State& st) {
    const auto& x = minute();
    for (auto _ : st) {
        // A fresh state per iteration keeps earlier peaks out; its setup and release are timed
        // too.
        ebur128_state* e = ebur128_init(2, SR, EBUR128_MODE_TRUE_PEAK);
        for (size_t at = 0; at < x.size() / 2; at += 4096)
            ebur128_add_frames_float(e, x.data() + 2 * at, std::min<size_t>(4096, x.size() / 2 - at));
        double v = 0;
        ebur128_true_peak(e, 0, &v);
        benchmark::DoNotOptimize(v);
        ebur128_destroy(&e);
    }
    report(st);
}
BENCHMARK(BM_TruePeakLibebur128)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
#endif
