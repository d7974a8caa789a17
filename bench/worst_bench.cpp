// Worst single render under host values that once made a render's work grow
// without bound: a huge winding speed with the winding sound, bursts of undo
// commands on a ten-minute four-track take, and a record offset of nearly
// minus the tape length. Each reports worst_us, the slowest render seen,
// in processor time, to set beside the ordinary busy block (BM_WorstBusy).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <vector>

#include "eng_parts.h"
#include "tape/tape.h"

namespace {

const int SR = 48000, N = 256;

struct Busy {
    Eng* g;
    std::vector<float> out = std::vector<float>(2 * N);
    std::vector<float> in = std::vector<float>(2 * N, 0.1f);

    explicit Busy(int64_t tape_frames) {
        g = eng_create(SR, N);
        std::vector<int16_t> tone((size_t)tape_frames);
        for (size_t i = 0; i < tone.size(); i++)
            tone[i] = (int16_t)(6000.0 * std::sin(0.03 * (double)i));
        for (int i = 0; i < NTRACK; i++) eng_tape_load(g, i, tone.data(), tape_frames);
        float p[P_COUNT] = {0.3f, 12, 2, 1, 2500, 0.4f, 0.1f, 0.6f, 0.3f, 1,
                            0.4f, 0.8f, 0.3f, 0.3f, 1,    1,    1,    1,    1};
        eng_set_fx(g, p);
        g->tape->tp[TP_SCRUB] = 1.0f;
        g->tape->tp[TP_MET] = 1.0f;
        g->tape->tp[TP_CLICK] = 0.3f;
    }
    ~Busy() { eng_release(g); }

    // One render with a pushed input block; returns the processor time it
    // took in µs (wall time on shared machines mostly measures preemption).
    double render() {
        eng_in_push(g, in.data(), N);
        std::clock_t t0 = std::clock();
        eng_render(g, out.data());
        std::clock_t t1 = std::clock();
        benchmark::ClobberMemory();
        return (double)(t1 - t0) * 1e6 / CLOCKS_PER_SEC;
    }
};

void report(benchmark::State& st, double worst) { st.counters["worst_us"] = worst; }

// The reference: four tracks playing through every effect, the metronome on.
void BM_WorstBusy(benchmark::State& st) {
    Busy b(60 * SR);
    eng_tape(b.g, TC_PLAY, 0);
    for (int i = 0; i < 50; i++) b.render();
    double worst = 0.0;
    for (auto _ : st) {
        if (b.g->tape->P > 50 * SR) eng_tape(b.g, TC_PLAY, 0), b.g->tape->P = 0;
        double t = b.render();
        worst = t > worst ? t : worst;
    }
    report(st, worst);
}

// Winding with its sound at speed range(0) times the play speed, in the
// middle of a full tape.
void BM_WorstWind(benchmark::State& st) {
    Busy b(600 * SR);
    const double speed = (double)st.range(0);
    double worst = 0.0;
    for (auto _ : st) {
        st.PauseTiming();
        b.g->tape->P = b.g->tape->maxt / 2;
        b.g->tape->ts = b.g->tape->wts = TS_FF;
        b.g->tape->tpaused = b.g->tape->wpaused = 0;
        b.g->tape->sg = 1.0f;
        b.g->tape->wsp = speed;
        b.g->tape->tp[TP_WIND] = (float)speed;
        b.g->core.quiet_blocks = 0;
        st.ResumeTiming();
        double t = b.render();
        worst = t > worst ? t : worst;
    }
    report(st, worst);
}

// A ten-minute take on all four tracks marked undoable; each iteration
// queues range(0) undo commands and renders the block that applies them.
void BM_WorstUndoBurst(benchmark::State& st) {
    Busy b(600 * SR);
    Eng* g = b.g;
    for (TTrack& t : g->tape->tt) {
        t.take = 1;
        t.blo = 0;
        t.bhi = g->tape->maxt;
        t.uhi = t.hi;
    }
    g->tape->take_no = g->tape->undo_take = 1;
    g->tape->undo_st = 1;
    // One whole exchange, for the record; the first one also maps the undo
    // copies' pages.
    tape_undo(g);
    tape_exchange(g, -1);
    auto t0 = std::chrono::steady_clock::now();
    tape_undo(g);
    tape_exchange(g, -1);
    auto t1 = std::chrono::steady_clock::now();
    st.counters["one_exchange_ms"] = std::chrono::duration<double, std::milli>(t1 - t0).count();
    const int burst = (int)st.range(0);
    double worst = 0.0;
    for (auto _ : st) {
        for (int i = 0; i < burst; i++) eng_tape(g, TC_UNDO, 0);
        double t = b.render();
        worst = t > worst ? t : worst;
    }
    report(st, worst);
}

// The first block of a take with the record offset at nearly minus the tape
// length on four armed tracks: what that block saves for undo.
void BM_WorstRecordOffset(benchmark::State& st) {
    Busy b(600 * SR);
    Eng* g = b.g;
    for (int i = 0; i < NTRACK; i++) g->tape->tp[TP_ARM + i] = 1.0f;
    g->tape->tp[TP_COMPE] = -(float)(g->tape->maxt - SR);
    double worst = 0.0;
    for (auto _ : st) {
        st.PauseTiming();
        g->tape->P = 2 * SR;
        g->tape->ts = g->tape->wts = TS_PLAY;
        g->tape->recm = 1;
        g->tape->engaged = 0;
        for (TTrack& t : g->tape->tt) t.rin = -1;
        st.ResumeTiming();
        b.render();  // opens the windows
        double t = b.render();  // first write of the take
        worst = t > worst ? t : worst;
        st.PauseTiming();
        g->tape->recm = 0;
        for (TTrack& t : g->tape->tt) t.rin = -1;
        g->tape->engaged = 0;
        st.ResumeTiming();
    }
    report(st, worst);
}

// TC_CLEAR of a track holding ten minutes: the render that applies it
// zeroes one slice; the rest follows in later blocks.
void BM_WorstClear(benchmark::State& st) {
    Busy b(600 * SR);
    Eng* g = b.g;
    std::vector<int16_t> tone((size_t)g->tape->maxt, 1000);
    double worst = 0.0;
    for (auto _ : st) {
        st.PauseTiming();
        eng_tape_load(g, 0, tone.data(), g->tape->maxt);
        eng_tape(g, TC_CLEAR, 0);
        st.ResumeTiming();
        double t = b.render();
        worst = t > worst ? t : worst;
    }
    report(st, worst);
}

}  // namespace

BENCHMARK(BM_WorstClear)->Iterations(8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorstBusy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorstWind)->Arg(30)->Arg(64)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorstUndoBurst)->Arg(1)->Arg(2)->Arg(511)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorstRecordOffset)->Unit(benchmark::kMicrosecond);
