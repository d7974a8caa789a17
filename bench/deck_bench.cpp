// The deck's offline render: a ten-minute four-track session with every
// effect and the metronome on, played through the public interface the way
// `vexdeck render` does it (one render, one status read and one copy per
// block). The deck needs at least 200x real time on one core; the rates are
// per CPU second of the rendering thread, so a busy machine does not skew them.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include <vexdsp.h>

namespace {

const int SR = 48000;
const int BLOCK = 256;

Eng* ten_minute_session() {
    static Eng* g = nullptr;
    if (g) return g;
    g = eng_create(SR, BLOCK);
    const int64_t len = eng_tape_max(g);
    std::vector<int16_t> d((size_t)len);
    uint32_t x = 99u;
    for (int t = 0; t < 4; ++t) {
        // A tone with a beat and some noise: every stage has work to do.
        double hz = 55.0 * (t + 1);
        for (int64_t k = 0; k < len; ++k) {
            x = x * 1664525u + 1013904223u;
            double env = std::exp(-(double)(k % (SR / 2)) / (0.1 * SR));
            double v = 0.5 * env * std::sin(2 * M_PI * hz * (double)k / SR) + ((int)(x >> 20) - 2048) / 40960.0;
            d[(size_t)k] = (int16_t)std::lrint(v * 32767);
        }
        eng_tape_load(g, t, d.data(), len);
    }
    float fx[P_COUNT] = {};
    fx[P_DRVON] = 1; fx[P_DRIVE] = 0.3f; fx[P_BITS] = 12; fx[P_DS] = 2;
    fx[P_FLTON] = 1; fx[P_FTYPE] = 3; fx[P_CUTOFF] = 2000; fx[P_RESO] = 0.3f;
    fx[P_DLYON] = 1; fx[P_DTIME] = 0.375f; fx[P_DFB] = 0.4f; fx[P_DTONE] = 0.5f; fx[P_DPING] = 1;
    fx[P_DMIX] = 0.3f;
    fx[P_REVON] = 1; fx[P_VSIZE] = 0.8f; fx[P_VDAMP] = 0.4f; fx[P_VMIX] = 0.2f;
    fx[P_MASTER] = 0.9f;
    eng_set_fx(g, fx);
    float tp[TP_COUNT];
    for (float& v : tp) v = 0;
    tp[TP_MON] = 1; tp[TP_INGAIN] = 1; tp[TP_OUTVOL] = 1; tp[TP_MET] = 1; tp[TP_BPM] = 120;
    tp[TP_BEATS] = 4; tp[TP_CLICK] = 0.2f; tp[TP_WIND] = 30;
    for (int t = 0; t < 4; ++t) {
        tp[TP_IN + t] = 2;
        tp[TP_VOL + t] = 0.8f;
        tp[TP_PAN + t] = -0.6f + 0.4f * (float)t;
    }
    eng_tape_params(g, tp);
    return g;
}

void BM_DeckRenderTenMinutesAllEffects(benchmark::State& st) {
    Eng* g = ten_minute_session();
    const int64_t len = eng_tape_max(g);
    // The whole mix is kept, as the deck keeps it before writing the file.
    std::vector<float> mix((size_t)(len + SR) * 2);
    std::vector<float> out(2 * BLOCK);
    double ts[TST_COUNT];
    int64_t frames = 0;
    for (auto _ : st) {
        eng_tape(g, TC_LOCATE, 0);
        eng_tape(g, TC_PLAY, 0);
        int64_t pos = 0;
        for (;;) {
            eng_render(g, out.data());
            if (pos + BLOCK <= (int64_t)mix.size() / 2)
                memcpy(&mix[(size_t)pos * 2], out.data(), sizeof(float) * 2 * BLOCK);
            pos += BLOCK;
            eng_tape_status(g, ts, TST_COUNT);
            if (ts[TST_HEAD] >= (double)len) break;
        }
        eng_tape(g, TC_STOP, 0);
        for (int b = 0; b < 8; ++b) eng_render(g, out.data());   // stop before the next locate
        frames += pos;
        benchmark::DoNotOptimize(mix.data());
    }
    st.counters["frames_per_s"] = benchmark::Counter((double)frames, benchmark::Counter::kIsRate);
    st.counters["x_realtime"] = benchmark::Counter((double)frames / SR, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DeckRenderTenMinutesAllEffects)->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace
