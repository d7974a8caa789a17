// Recording costs: a recorded block early and late in a long take (the
// undo copy saves only newly reached frames, so both must cost the same),
// undo and redo of a one-minute take, and the input resampler alone.
#include <benchmark/benchmark.h>

#include <vector>

#include "eng_parts.h"
#include "tape/tape.h"

namespace {

const int SR = 48000;
const int BLOCK = 256;

// A host that keeps the input ring at its aim and renders block by block.
struct Host {
    Eng* g;
    std::vector<float> in, out;
    uint32_t s = 0;

    Host() : g(eng_create(SR, BLOCK)), in(2 * BLOCK), out(2 * BLOCK) {
        std::vector<float> prime(2 * 512, 0.1f);
        eng_in_push(g, prime.data(), 512);
    }
    void block() {
        for (int k = 0; k < BLOCK; k++) {
            const float v = 0.5f * (float)((s + k) % 200) / 200.0f - 0.25f;
            in[2 * k] = v;
            in[2 * k + 1] = -v;
        }
        s += BLOCK;
        eng_in_push(g, in.data(), BLOCK);
        eng_render(g, out.data());
    }
    void params(bool arm) {
        float tp[TP_COUNT];
        for (int i = 0; i < TP_COUNT; i++) tp[i] = g->tape->tp[i];
        tp[TP_ARM] = arm ? 1.0f : 0.0f;
        eng_tape_params(g, tp);
    }
    // Starts a take at the head and records until it reaches `frames`.
    void record_to(int64_t frames) {
        params(true);
        eng_tape(g, TC_REC, 0);
        while (g->tape->P < frames) block();
    }
};

void counters(benchmark::State& state, int64_t frames) {
    state.counters["frames/s"] = benchmark::Counter((double)frames, benchmark::Counter::kIsRate);
    state.counters["x_realtime"] =
        benchmark::Counter((double)frames / SR, benchmark::Counter::kIsRate);
}

// One recorded block at the given minute of a take that started at 0.
void BM_RecordBlock(benchmark::State& state) {
    static Host* hosts[10] = {};
    const int minute = (int)state.range(0);
    Host*& h = hosts[minute];
    if (!h) {
        h = new Host();
        h->record_to((int64_t)minute * 60 * SR + BLOCK);
    }
    if (h->g->tape->P + state.max_iterations * BLOCK > h->g->tape->maxt) {
        state.SkipWithError("the take would reach the end of the tape");
        return;
    }
    for (auto _ : state) {
        h->block();
        benchmark::DoNotOptimize(h->g->tape->tt[0].d[h->g->tape->P - 1]);
    }
    state.counters["saved_range_s"] = (double)(h->g->tape->tt[0].bhi - h->g->tape->tt[0].blo) / SR;
    counters(state, (int64_t)state.iterations() * BLOCK);
}
// Each run continues the same take: 8000 blocks are 43 s of tape, so the
// late take (from minute 7) has room for four repetitions.
BENCHMARK(BM_RecordBlock)->Arg(0)->Arg(7)->Iterations(8000)->Unit(benchmark::kMicrosecond);

// Undo and redo in turn of a take one minute long over earlier material.
void BM_UndoRedoOneMinute(benchmark::State& state) {
    static Host* h = nullptr;
    if (!h) {
        h = new Host();
        h->record_to((int64_t)60 * SR);  // earlier material under the take
        eng_tape(h->g, TC_STOP, 0);
        while (h->g->tape->ts != TS_STOP) h->block();
        eng_tape(h->g, TC_LOCATE, 0);
        h->block();
        h->record_to((int64_t)60 * SR);
        eng_tape(h->g, TC_STOP, 0);
        while (h->g->tape->ts != TS_STOP) h->block();
    }
    Eng* g = h->g;
    for (auto _ : state) {
        ELockHold lock(&g->core.lock);
        tape_undo(g);
        benchmark::DoNotOptimize(g->tape->undo_st);
    }
    state.counters["take_s"] = (double)(g->tape->tt[0].bhi - g->tape->tt[0].blo) / SR;
}
BENCHMARK(BM_UndoRedoOneMinute)->Unit(benchmark::kMillisecond);

// The resampler alone, the ring kept near its aim.
void BM_PullInput(benchmark::State& state) {
    Eng* g = eng_create(SR, BLOCK);
    std::vector<float> in(2 * BLOCK, 0.25f);
    std::vector<float> prime(2 * 900, 0.25f);
    eng_in_push(g, prime.data(), 900);
    for (auto _ : state) {
        eng_in_push(g, in.data(), BLOCK);
        pull_input(g, BLOCK);
        benchmark::DoNotOptimize(g->in->inL[BLOCK - 1]);
    }
    counters(state, (int64_t)state.iterations() * BLOCK);
}
BENCHMARK(BM_PullInput);

}  // namespace
