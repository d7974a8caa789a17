// The writer on a device paced in real time (the test PCM plugin at
// 48 kHz): the whole effects chain on and four tracks playing, for a minute
// per block size (VEXDSP_BENCH_SECONDS changes that). Reports underruns and
// the render time per block (thread CPU time) as a fraction of the block
// period: median, 99.9th percentile and maximum.
#if defined(VEXDSP_BACKEND)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "backend_linux/writer.h"
#include "eng_parts.h"

#ifndef VEXDSP_ALSA_CONF
#error "needs the hermetic libasound configuration"
#endif

namespace {

const int SR = 48000;
std::vector<double> samples;  // reserved before the writer starts
std::atomic<size_t> nsamples{0};

void collect(Eng*, double seconds) {
    size_t i = nsamples.load(std::memory_order_relaxed);
    if (i < samples.size()) {
        samples[i] = seconds;
        nsamples.store(i + 1, std::memory_order_relaxed);
    }
}

void BM_PacedDevice(benchmark::State& st) {
    setenv("ALSA_CONFIG_PATH", VEXDSP_ALSA_CONF, 1);
    const int block = (int)st.range(0);
    const char* env = std::getenv("VEXDSP_BENCH_SECONDS");
    const double secs = env ? std::atof(env) : 60.0;
    for (auto _ : st) {
        Eng* g = eng_create(SR, block);
        float p[P_COUNT] = {0};
        p[P_DRIVE] = 0.5f;
        p[P_BITS] = 12;
        p[P_DS] = 2;
        p[P_FTYPE] = 1;
        p[P_CUTOFF] = 4000;
        p[P_RESO] = 0.3f;
        p[P_DTIME] = 0.3f;
        p[P_DFB] = 0.5f;
        p[P_DTONE] = 0.7f;
        p[P_DPING] = 1;
        p[P_DMIX] = 0.4f;
        p[P_VSIZE] = 0.8f;
        p[P_VDAMP] = 0.4f;
        p[P_VMIX] = 0.3f;
        p[P_MASTER] = 1;
        p[P_DRVON] = p[P_FLTON] = p[P_DLYON] = p[P_REVON] = 1;
        eng_set_fx(g, p);
        // Material for the whole run, so that all four tracks keep playing.
        std::vector<int16_t> tone((size_t)(SR * (secs + 5)));
        for (int t = 0; t < 4; t++) {
            for (size_t i = 0; i < tone.size(); i++)
                tone[i] = (int16_t)(8000 * std::sin(2 * M_PI * (220.0 * (t + 1)) * i / SR));
            eng_tape_load(g, t, tone.data(), (int64_t)tone.size());
        }
        eng_tape(g, TC_PLAY, 0);

        samples.assign((size_t)(secs * SR / block) + 1000, 0.0);
        nsamples = 0;
        writer_probe.store(collect);
        if (!eng_start(g, "paced", 4 * block)) {
            st.SkipWithError("device did not start");
            break;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(secs));
        writer_stop(g);
        writer_probe.store(nullptr);

        std::vector<double> v(samples.begin(), samples.begin() + (long)nsamples.load());
        std::sort(v.begin(), v.end());
        const double period = (double)block / SR;
        auto at = [&](double q) { return v.empty() ? 0.0 : v[(size_t)(q * (v.size() - 1))] / period; };
        st.counters["blocks"] = (double)v.size();
        st.counters["underruns"] = g->core.underruns.load();
        st.counters["median"] = at(0.5);
        st.counters["p99.9"] = at(0.999);
        st.counters["max"] = v.empty() ? 0.0 : v.back() / period;
        st.counters["rt"] = g->be->rt.load();
        eng_release(g);
    }
}

}  // namespace

BENCHMARK(BM_PacedDevice)->Arg(64)->Arg(256)->Arg(1024)->Iterations(1)->Unit(benchmark::kSecond)
    ->UseRealTime();
#endif
