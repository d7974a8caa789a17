// The capture thread's per-read work: decoding one device period and
// converting it to the engine rate (Linux build only).
#if defined(VEXDSP_BACKEND)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "backend_linux/capdec.h"

namespace {

const double SR = 48000;

void counters(benchmark::State& state, double frames) {
    state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["x_realtime"] = benchmark::Counter(frames / SR, benchmark::Counter::kIsRate);
}

// Decode one stereo read of 256 frames in the given format, stereo mode.
void BM_CaptureDecode(benchmark::State& state) {
    const int code = (int)state.range(0), frames = 256;
    std::vector<uint8_t> raw((size_t)frames * 2 * fmt_bytes(code));
    uint32_t rng = 1;
    for (auto& b : raw) b = (uint8_t)((rng = rng * 1664525u + 1013904223u) >> 24);
    std::vector<float> st(2 * frames), mono(frames);
    float pk[2];
    double total = 0;
    for (auto _ : state) {
        total += cap_decode(raw.data(), raw.size(), code, 2, 2, st.data(), mono.data(), frames, pk);
        benchmark::DoNotOptimize(st.data());
    }
    counters(state, total);
}
BENCHMARK(BM_CaptureDecode)->Arg(CF_S16)->Arg(CF_S24)->Arg(CF_S32)->Arg(CF_S24_3);

// Convert reads of 256 device frames from 48 kHz to 44.1 kHz.
void BM_CaptureConvert(benchmark::State& state) {
    const int frames = 256;
    std::vector<float> in(2 * frames), out(2 * CAP_CONV_MAX), mono(CAP_CONV_MAX);
    for (int k = 0; k < 2 * frames; k++) in[k] = (float)(k % 97) / 97.0f;
    CapConv c;
    conv_reset(&c);
    double total = 0;
    for (auto _ : state) {
        int at = 0;
        while (at < frames)
            conv_run(&c, in.data(), frames, &at, 48000.0 / 44100.0, 2, out.data(), mono.data(),
                     CAP_CONV_MAX);
        total += frames;
        benchmark::DoNotOptimize(out.data());
    }
    counters(state, total);
}
BENCHMARK(BM_CaptureConvert);

}  // namespace
#endif
