// The saturation kernel alone: tanh_gain (the drive stage's inner loop) and
// clip_gain (the soft clips, every sample beyond the knee) on each vector
// path, against the C library's tanhf in a plain loop.
//
// Counters: ns_per_sample is processor time per sample; vs_libc is how many
// times faster than tanhf the path is, measured in the same run so that a
// busy machine slows both alike. args: vector path (0 SSE2, 1 AVX2, 2 AVX-512),
// length.
#include <benchmark/benchmark.h>

#include <cmath>
#include <ctime>
#include <vector>

#include "dsp/cpu.h"
#include "dsp/vtanh.h"

namespace {

// Uniform in [-4, 4]: every region of the kernel, as a hard-driven signal.
std::vector<float> inputs(int n) {
    std::vector<float> x((size_t)n);
    unsigned s = 1;
    for (float& v : x) {
        s = s * 1664525u + 1013904223u;
        v = -4.0f + 8.0f * (float)(s >> 8) / 16777216.0f;
    }
    return x;
}

template <typename Kernel>
void run(benchmark::State& st, Kernel kernel) {
    const int level = (int)st.range(0), n = (int)st.range(1);
    if (level > simd_max()) {
        st.SkipWithError("this CPU cannot run the path");
        return;
    }
    st.SetLabel(simd_name(level));
    const std::vector<float> in = inputs(n);
    std::vector<float> out((size_t)n);
    const int batch = 1 << 12;
    double t_fast = 0, t_libc = 0;
    for (auto _ : st) {
        const std::clock_t t0 = std::clock();
        for (int b = 0; b < batch; b++) {
            kernel(level, out.data(), in.data(), n);
            benchmark::DoNotOptimize(out.data());
        }
        const std::clock_t t1 = std::clock();
        for (int b = 0; b < batch; b++) {
            for (int i = 0; i < n; i++) out[(size_t)i] = tanhf(in[(size_t)i]);
            benchmark::DoNotOptimize(out.data());
        }
        const std::clock_t t2 = std::clock();
        const double a = (double)(t1 - t0) / CLOCKS_PER_SEC;
        t_fast += a;
        t_libc += (double)(t2 - t1) / CLOCKS_PER_SEC;
        st.SetIterationTime(a);
    }
    const double samples = (double)st.iterations() * batch * n;
    st.counters["ns_per_sample"] = t_fast / samples * 1e9;
    st.counters["vs_libc"] = t_libc / t_fast;
}

void BM_TanhGain(benchmark::State& st) {
    run(st, [](int level, float* out, const float* in, int n) {
        tanh_gain_on(level, out, in, n, 1.0f, 1.0f);
    });
}
BENCHMARK(BM_TanhGain)->ArgsProduct({{0, 1, 2}, {256}})->UseManualTime();

// Every sample beyond the knee (the input is scaled by 1, so |x| > 0.8 for
// most of it): the clip's worst case.
void BM_ClipGain(benchmark::State& st) {
    run(st, [](int level, float* out, const float* in, int n) {
        for (int i = 0; i < n; i++) out[i] = in[i];
        clip_gain_on(level, out, n, 1.0f);
    });
}
BENCHMARK(BM_ClipGain)->ArgsProduct({{0, 1, 2}, {256}})->UseManualTime();

}  // namespace
