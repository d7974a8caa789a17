// voice_render: one voice, 256-frame blocks, reported as voices that one core
// could render in real time at 48 kHz.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "vexdsp.h"

namespace {

const int RATE = 48000;
const int BLOCK = 256;
const int LEN = 1 << 17;  // a few seconds of sample: the region never shrinks

// args: loop, reverse, inc in tenths.
void BM_VoiceRender(benchmark::State& st) {
    const int loop = (int)st.range(0);
    const int reverse = (int)st.range(1);
    const double inc = (double)st.range(2) / 10.0;
    std::vector<float> d(LEN);
    for (int i = 0; i < LEN; i++) d[i] = std::sin(0.01f * (float)i);
    std::vector<float> L(BLOCK), R(BLOCK);
    double pos = 0.0;
    for (auto _ : st) {
        if (voice_render(d.data(), 0, LEN, &pos, inc, loop, reverse, 0.5f, 0.6f, 0.8f,
                         0.9f, 1.1f, L.data(), R.data(), BLOCK))
            pos = 0.0;  // a one-way voice restarts; rare, one block in hundreds
        benchmark::DoNotOptimize(L.data());
        benchmark::DoNotOptimize(R.data());
        benchmark::ClobberMemory();
    }
    const double frames = (double)st.iterations() * BLOCK;
    st.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    st.counters["x_realtime"] =
        benchmark::Counter(frames / RATE, benchmark::Counter::kIsRate);
    st.SetLabel(std::string(loop ? "loop" : "one-way") + (reverse ? " reverse" : " forward"));
}

}  // namespace

BENCHMARK(BM_VoiceRender)
    ->ArgNames({"loop", "rev", "inc10"})
    ->ArgsProduct({{0, 1}, {0, 1}, {10, 15}});
