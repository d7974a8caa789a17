// Worst-case render time: a long randomized session at 48 kHz with 64-frame
// blocks and everything on (every effect, the metronome, four tracks
// playing, recording from live input with punches, undo and redo, winding
// with its sound, locates, voices and parameter changes). Each block is
// timed; the counters give the median, the 99.9th percentile and the
// maximum as fractions of the block period (1.333 ms), and the page faults
// taken inside renders (minor faults of the rendering thread).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "eng_parts.h"

#if defined(__linux__)
#include <sys/resource.h>
#include <time.h>
#endif

namespace {

const int SR = 48000, BLOCK = 64;

// CPU time of this thread: the render's own work, without the time the
// scheduler gave to other processes (the wall-clock figures include it).
double cpu_us() {
#if defined(__linux__)
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec * 1e-3;
#else
    return 0.0;
#endif
}

// Minor page faults of this thread so far (first touches of fresh pages).
long minor_faults() {
#if defined(__linux__)
    rusage u;
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt;
#else
    return 0;
#endif
}

struct Rng {
    uint32_t s;
    uint32_t next() {
        s = s * 1664525u + 1013904223u;
        return s >> 8;
    }
    float unit() { return (float)(next() & 0xffff) / 65535.0f; }
    int below(int n) { return (int)(next() % (uint32_t)n); }
};

// Per-block figures of one session.
struct Figures {
    std::vector<double> t_us, c_us;  // wall-clock and CPU time of each render
    long faults = 0, fault_blocks = 0;
};

// The randomized session over `blocks` renders on a fresh engine. With
// prefault, eng_prefault runs before every render, outside the timing, as a
// host's own thread would keep up with it.
void session(int blocks, bool prefault, Figures* fig) {
    Eng* g = eng_create(SR, BLOCK);
    std::vector<float> out(2 * BLOCK), in(2 * BLOCK * 4);
    std::vector<float> slot(SR);
    for (size_t i = 0; i < slot.size(); i++) slot[i] = std::sin((float)i * 0.05f);
    eng_set_slot_data(g, 0, slot.data(), (int)slot.size());
    for (int i = 1; i <= 16; i++) eng_set_slot_data(g, i, slot.data(), SR / 4);
    eng_config(g, 1, 8, 36, 2.0f);
    std::vector<int16_t> pcm((size_t)SR * 120);  // two minutes on every track
    for (size_t i = 0; i < pcm.size(); i++) pcm[i] = (int16_t)(9000 * std::sin((float)i * 0.013f));
    for (int t = 0; t < NTRACK; t++) eng_tape_load(g, t, pcm.data(), (int64_t)pcm.size());

    float fx[P_COUNT] = {0.6f, 10, 2, 1, 2500, 0.6f, 0.25f, 0.7f, 0.6f, 1, 0.5f,
                         0.9f, 0.3f, 0.5f, 1, 1, 1, 1, 1};
    float tp[TP_COUNT];
    std::copy(g->tape->tp, g->tape->tp + TP_COUNT, tp);
    tp[TP_MET] = 1;
    tp[TP_CLICK] = 0.6f;
    tp[TP_SCRUB] = 1;
    tp[TP_WIND] = 60;
    tp[TP_ARM + 3] = 1;
    tp[TP_COMPI] = 128;
    tp[TP_COMPE] = 256;
    eng_set_fx(g, fx);
    eng_tape_params(g, tp);

    if (fig) {
        fig->t_us.reserve((size_t)blocks);
        fig->c_us.reserve((size_t)blocks);
    }
    double phase = 0.0;
    Rng r{12345u};
    eng_tape(g, TC_PLAY, 0);
    for (int b = 0; b < blocks; b++) {
        // Live input, one block per render, a sine.
        for (int i = 0; i < BLOCK; i++) {
            float v = 0.4f * (float)std::sin(phase);
            phase += 0.031;
            in[2 * (size_t)i] = in[2 * (size_t)i + 1] = v;
        }
        eng_in_push(g, in.data(), BLOCK);
        if (b % 8 == 0 && r.below(4) == 0) eng_note_on(g, 36 + r.below(24), 40 + r.below(80));
        if (b % 8 == 4 && r.below(4) == 0) eng_note_off(g, 36 + r.below(24));
        if (b % 50 == 0) eng_cc(g, 1, r.below(128));
        if (b % 64 == 0) {
            fx[P_CUTOFF] = 300.0f + 6000.0f * r.unit();
            fx[P_DTIME] = 0.05f + 0.5f * r.unit();
            fx[P_FTYPE] = (float)(1 + r.below(3));
            eng_set_fx(g, fx);
        }
        if (b % 750 == 0) {  // about once a second: a transport change
            switch (r.below(8)) {
                case 0: eng_tape(g, TC_REC, 0); break;
                case 1: eng_tape(g, TC_PLAY, 0); break;  // punch out
                case 2: eng_tape(g, TC_STOP, 0); eng_tape(g, TC_UNDO, 0); break;
                case 3: eng_tape(g, TC_FF, 0); break;
                case 4: eng_tape(g, TC_REW, 0); break;
                case 5: eng_tape(g, TC_LOCATE, r.below(SR * 100)); eng_tape(g, TC_PLAY, 0); break;
                case 6: eng_tape(g, TC_PAUSE, 0); break;
                default: eng_tape(g, TC_PLAY, 0); eng_tape(g, TC_REC, 0); break;
            }
        }
        if (prefault) eng_prefault(g);
        const long f0 = minor_faults();
        double c0 = cpu_us();
        auto t0 = std::chrono::steady_clock::now();
        eng_render(g, out.data());
        auto t1 = std::chrono::steady_clock::now();
        const double c = cpu_us() - c0;
        const long f = minor_faults() - f0;
        if (fig) {
            fig->c_us.push_back(c);
            fig->t_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            fig->faults += f;
            fig->fault_blocks += f > 0;
        }
    }
    eng_release(g);
}

void worst_render(benchmark::State& st, bool prefault) {
    const int blocks = (int)st.range(0) * SR / BLOCK;
    // The process's first run of each code path faults in its code and
    // tables, which is not the engine's memory: a short session first.
    session(2 * SR / BLOCK, prefault, nullptr);
    Figures fig;
    for (auto _ : st) {
        fig = Figures();
        session(blocks, prefault, &fig);
        benchmark::ClobberMemory();
    }
    const double period_us = 1e6 * BLOCK / SR;
    auto report = [&](std::vector<double>& v, const char* pre) {
        std::sort(v.begin(), v.end());
        auto at = [&](double q) { return v[(size_t)(q * (double)(v.size() - 1))]; };
        std::string p(pre);
        st.counters[p + "median"] = at(0.5) / period_us;
        st.counters[p + "p99.9"] = at(0.999) / period_us;
        st.counters[p + "max"] = v.back() / period_us;
    };
    // The slowest render's block: a block that is slowest in every run is
    // work the engine does there, not the machine.
    st.counters["cpu_max_block"] =
        (double)(std::max_element(fig.c_us.begin(), fig.c_us.end()) - fig.c_us.begin());
    report(fig.t_us, "wall_");
    report(fig.c_us, "cpu_");
    // Page faults taken inside renders, and the blocks that took any.
    st.counters["faults"] = (double)fig.faults;
    st.counters["fault_blocks"] = (double)fig.fault_blocks;
}

// A host calling eng_prefault between renders.
void BM_WorstRender(benchmark::State& st) { worst_render(st, true); }
// The same session without it: every first touch of the lazily mapped tape
// and delay lines faults inside a render.
void BM_WorstRenderNoPrefault(benchmark::State& st) { worst_render(st, false); }

}  // namespace

// Arguments: session length in seconds.
BENCHMARK(BM_WorstRender)->Arg(120)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorstRenderNoPrefault)->Arg(120)->Iterations(1)->Unit(benchmark::kMillisecond);
