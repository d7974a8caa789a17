// Effects chain speed: each stage alone and the full chain, at two rates and
// three block lengths; and the cost of a silent tail against a loud one.
//
// Counters: frames/s is processed stereo frames per second of CPU time;
// x_realtime is how many times faster than real time that is at the rate.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>
#if defined(__unix__)
#include <time.h>
#endif

#include "dsp/cpu.h"
#include "fx/fx.h"
#include "fx_models.h"

namespace {

// MASTER has every stage switched off (the cost every chain pays);
// FILTER_DELAY runs the filter's biquads inside the delay's frame loop.
enum Stage { DRIVE, FILTER, DELAY, REVERB, CHAIN, MASTER, FILTER_DELAY };
const char* const STAGE_NAME[] = {"drive", "filter", "delay", "reverb", "chain", "master only",
                                  "filter+delay"};

std::vector<float> params(int stage) {
    std::vector<float> p(P_COUNT, 0.0f);
    p[P_BITS] = 16;
    p[P_DS] = 1;
    p[P_CUTOFF] = 18000;
    p[P_MASTER] = 1;
    bool all = stage == CHAIN;
    if (all || stage == DRIVE) {
        p[P_DRVON] = 1;
        p[P_DRIVE] = 0.5f;
        p[P_BITS] = 8;
        p[P_DS] = 2;
    }
    if (all || stage == FILTER || stage == FILTER_DELAY) {
        p[P_FLTON] = 1;
        p[P_FTYPE] = 3;  // band-pass
        p[P_CUTOFF] = 1200;
        p[P_RESO] = 0.4f;
    }
    if (all || stage == DELAY || stage == FILTER_DELAY) {
        p[P_DLYON] = 1;
        p[P_DTIME] = 0.3f;
        p[P_DFB] = 0.6f;
        p[P_DTONE] = 0.5f;
        p[P_DPING] = 1;
        p[P_DMIX] = 0.4f;
    }
    if (all || stage == REVERB) {
        p[P_REVON] = 1;
        p[P_VSIZE] = 0.8f;
        p[P_VDAMP] = 0.3f;
        p[P_VMIX] = 0.3f;
    }
    return p;
}

std::vector<float> noise(size_t n, unsigned seed, float amp) {
    std::vector<float> x(n);
    for (float& v : x) {
        seed = seed * 1664525u + 1013904223u;
        v = amp * ((float)(seed >> 8) / 8388608.0f - 1.0f);
    }
    return x;
}

void set_counters(benchmark::State& st, int sr, int block) {
    double frames = (double)st.iterations() * block;
    st.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    st.counters["x_realtime"] =
        benchmark::Counter(frames / sr, benchmark::Counter::kIsRate);
}

// One stage (or the chain) on the vector path given.
void run_fx(benchmark::State& st, int stage, int sr, int block, int level) {
    simd_force(level);
    FX* f = fx_create(sr);
    std::vector<float> p = params(stage);
    const size_t len = 1u << 16;  // a second and a half of noise, cycled
    std::vector<float> srcL = noise(len, 1, 0.5f), srcR = noise(len, 2, 0.5f);
    std::vector<float> L((size_t)block), R((size_t)block);
    size_t o = 0;
    auto next = [&] {
        if (o + (size_t)block > len) o = 0;
        std::memcpy(L.data(), srcL.data() + o, (size_t)block * sizeof(float));
        std::memcpy(R.data(), srcR.data() + o, (size_t)block * sizeof(float));
        o += (size_t)block;
    };
    // Let every fade finish and the tails fill before timing.
    for (int i = 0; i < sr / block; i++) {
        next();
        fx_process(f, L.data(), R.data(), block, p.data());
    }
    for (auto _ : st) {
        next();
        fx_process(f, L.data(), R.data(), block, p.data());
        benchmark::DoNotOptimize(L.data());
        benchmark::ClobberMemory();
    }
    set_counters(st, sr, block);
    simd_force(simd_max());
    fx_destroy(f);
}

// args: stage, sample rate, block length; the widest vector path the CPU has.
void BM_Fx(benchmark::State& st) {
    const int stage = (int)st.range(0);
    st.SetLabel(STAGE_NAME[stage]);
    run_fx(st, stage, (int)st.range(1), (int)st.range(2), simd_max());
}

void fx_args(benchmark::internal::Benchmark* b) {
    for (int stage = DRIVE; stage <= FILTER_DELAY; stage++)
        for (int sr : {44100, 48000})
            for (int block : {64, 256, 1024}) b->Args({stage, sr, block});
}
BENCHMARK(BM_Fx)->Apply(fx_args);

// Each stage on each vector path, 256-frame blocks at 48000 Hz. args: stage,
// vector path (0 SSE2, 1 AVX2, 2 AVX-512).
void BM_FxPath(benchmark::State& st) {
    const int stage = (int)st.range(0), level = (int)st.range(1);
    if (level > simd_max()) {
        st.SkipWithError("this CPU cannot run the path");
        return;
    }
    st.SetLabel(std::string(STAGE_NAME[stage]) + ", " + simd_name(level));
    run_fx(st, stage, 48000, 256, level);
}
BENCHMARK(BM_FxPath)->ArgsProduct({{DRIVE, FILTER, DELAY, REVERB, CHAIN, MASTER, FILTER_DELAY},
                                   {SIMD_SSE2, SIMD_AVX2, SIMD_AVX512}});

// The master soft clip as written, with the C library's tanhf.
float libc_soft_clip(float x) {
    const float a = std::fabs(x);
    if (a <= 0.8f) return x;
    const float y = 0.8f + 0.2f * tanhf((a - 0.8f) / 0.2f);
    return x < 0.0f ? -y : y;
}

// The plain chain: the frame-by-frame stage models of the tests, with the C
// library's tanhf, and the master stage sample by sample.
void model_chain(FX* f, float* L, float* R, int n, const float* p) {
    DenormalGuard ftz;
    for (int o = 0; o < n;) {
        const int m = n - o < FX_CHUNK ? n - o : FX_CHUNK;
        float *l = L + o, *r = R + o;
        fxm::model_drive(f, l, r, m, p, [](float x) { return tanhf(x); });
        fxm::model_filter(f, l, r, m, p);
        fxm::model_delay(f, l, r, m, p);
        fxm::model_reverb(f, l, r, m, p);
        for (int i = 0; i < m; i++) {
            l[i] = libc_soft_clip(l[i] * p[P_MASTER]);
            r[i] = libc_soft_clip(r[i] * p[P_MASTER]);
        }
        o += m;
    }
}

// Processor time of the calling thread in seconds: other threads and
// processes on a busy machine do not count.
double thread_seconds() {
#if defined(__unix__)
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
#else
    return (double)std::clock() / CLOCKS_PER_SEC;
#endif
}

// The core clock while this thread runs, in Hz: a chain of dependent integer
// additions retires one per cycle on every x86-64 core. Measured in thread
// time, so that cycles per frame can be given without performance counters
// (a virtual machine often has none). The best of a few tries.
double core_hz() {
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
    double best = 0.0;
    for (int t = 0; t < 5; t++) {
        const long n = 20000000;
        unsigned long x = 0;
        const double t0 = thread_seconds();
        for (long i = 0; i < n; i += 8)
            __asm__ volatile(
                "add $1,%0\n\tadd $1,%0\n\tadd $1,%0\n\tadd $1,%0\n\t"
                "add $1,%0\n\tadd $1,%0\n\tadd $1,%0\n\tadd $1,%0"
                : "+r"(x));
        const double hz = (double)n / (thread_seconds() - t0);
        best = hz > best ? hz : best;
    }
    return best;
#else
    return 0.0;
#endif
}

// The full chain against the plain chain in the same run, in alternating
// batches of blocks, so that a busy machine slows both alike; times are the
// thread's processor time, not wall time. The timed figure (and x_realtime)
// is the real chain's; vs_model is how many times faster it is than the
// plain chain; cycles_per_frame is the chain's time per stereo frame at the
// clock core_hz measured (ghz). args: vector path (0 SSE2, 1 AVX2,
// 2 AVX-512), sample rate, block length.
void BM_ChainVsModel(benchmark::State& st) {
    const int level = (int)st.range(0), sr = (int)st.range(1), block = (int)st.range(2);
    if (level > simd_max()) {
        st.SkipWithError("this CPU cannot run the path");
        return;
    }
    static const double hz = core_hz();
    FX* f = fx_create(sr);
    FX* fm = fx_create(sr);
    simd_force(level);
    st.SetLabel(simd_name(level));
    std::vector<float> p = params(CHAIN);
    const size_t len = 1u << 16;
    std::vector<float> srcL = noise(len, 1, 0.5f), srcR = noise(len, 2, 0.5f);
    std::vector<float> L((size_t)block), R((size_t)block);
    size_t o = 0;
    auto next = [&] {
        if (o + (size_t)block > len) o = 0;
        std::memcpy(L.data(), srcL.data() + o, (size_t)block * sizeof(float));
        std::memcpy(R.data(), srcR.data() + o, (size_t)block * sizeof(float));
        o += (size_t)block;
    };
    for (int i = 0; i < sr / block; i++) {
        next();
        fx_process(f, L.data(), R.data(), block, p.data());
        next();
        model_chain(fm, L.data(), R.data(), block, p.data());
    }
    const int batch = 16384 / block;
    double t_fast = 0, t_model = 0;
    for (auto _ : st) {
        const double t0 = thread_seconds();
        for (int b = 0; b < batch; b++) {
            next();
            fx_process(f, L.data(), R.data(), block, p.data());
            benchmark::DoNotOptimize(L.data());
        }
        const double t1 = thread_seconds();
        for (int b = 0; b < batch; b++) {
            next();
            model_chain(fm, L.data(), R.data(), block, p.data());
            benchmark::DoNotOptimize(L.data());
        }
        const double t2 = thread_seconds();
        const double a = t1 - t0;
        t_fast += a;
        t_model += t2 - t1;
        st.SetIterationTime(a);
    }
    const double frames = (double)st.iterations() * batch * block;
    st.counters["x_realtime"] = frames / sr / t_fast;
    st.counters["model_x_realtime"] = frames / sr / t_model;
    st.counters["vs_model"] = t_model / t_fast;
    st.counters["ghz"] = hz * 1e-9;
    st.counters["cycles_per_frame"] = t_fast * hz / frames;
    simd_force(simd_max());
    fx_destroy(f);
    fx_destroy(fm);
}
BENCHMARK(BM_ChainVsModel)
    ->ArgsProduct({{0, 1, 2}, {48000}, {64, 256, 1024}})
    ->UseManualTime();

// A running delay and reverb fed minutes of silence, so that their tails
// have decayed as far as they will, against the same stages fed loud input.
// args: loud (0/1), guarded (0/1). Both variants run the delay and reverb
// stages directly, the guarded one inside the same DenormalGuard that
// fx_process and the render cycle hold, the other with gradual underflow,
// to show what the guard prevents. The loud input stays below the master
// stage's knee, so the two inputs cost the same arithmetic.
const int TAIL_SR = 44100, TAIL_BLOCK = 256, SILENT_SECONDS = 120;

void run_tail(FX* f, float* L, float* R, const float* p, bool guarded) {
    if (guarded) {
        DenormalGuard ftz;
        fx_delay(f, L, R, TAIL_BLOCK, p);
        fx_reverb(f, L, R, TAIL_BLOCK, p);
    } else {
        fx_delay(f, L, R, TAIL_BLOCK, p);
        fx_reverb(f, L, R, TAIL_BLOCK, p);
    }
}

void BM_Tail(benchmark::State& st) {
    const bool loud = st.range(0) != 0, guarded = st.range(1) != 0;
    st.SetLabel(std::string(loud ? "loud" : "after 2 min of silence") +
                (guarded ? ", FTZ/DAZ" : ", gradual underflow"));
#if VEX_HAVE_MXCSR
    const unsigned csr = _mm_getcsr();
    _mm_setcsr(csr & ~0x8040u);
#endif
    FX* f = fx_create(TAIL_SR);
    std::vector<float> p(P_COUNT, 0.0f);
    p[P_MASTER] = 1;
    p[P_DLYON] = p[P_REVON] = 1;
    p[P_DTIME] = 0.25f;
    p[P_DFB] = 0.7f;
    p[P_DTONE] = 1;
    p[P_DMIX] = 0.5f;
    p[P_VSIZE] = 0.8f;
    p[P_VMIX] = 0.5f;
    const size_t len = 1u << 16;
    std::vector<float> srcL = noise(len, 3, 0.25f), srcR = noise(len, 4, 0.25f);
    std::vector<float> L(TAIL_BLOCK), R(TAIL_BLOCK);
    size_t o = 0;
    auto feed = [&](bool sound) {
        if (o + TAIL_BLOCK > len) o = 0;
        if (sound) {
            std::memcpy(L.data(), srcL.data() + o, TAIL_BLOCK * sizeof(float));
            std::memcpy(R.data(), srcR.data() + o, TAIL_BLOCK * sizeof(float));
        } else {
            std::memset(L.data(), 0, TAIL_BLOCK * sizeof(float));
            std::memset(R.data(), 0, TAIL_BLOCK * sizeof(float));
        }
        o += TAIL_BLOCK;
    };
    const int per_second = TAIL_SR / TAIL_BLOCK;
    for (int i = 0; i < 2 * per_second; i++) {
        feed(true);
        run_tail(f, L.data(), R.data(), p.data(), guarded);
    }
    if (!loud) {
        for (int i = 0; i < SILENT_SECONDS * per_second; i++) {
            feed(false);
            run_tail(f, L.data(), R.data(), p.data(), guarded);
        }
    }
    for (auto _ : st) {
        feed(loud);
        run_tail(f, L.data(), R.data(), p.data(), guarded);
        benchmark::DoNotOptimize(L.data());
        benchmark::ClobberMemory();
    }
    set_counters(st, TAIL_SR, TAIL_BLOCK);
    fx_destroy(f);
#if VEX_HAVE_MXCSR
    _mm_setcsr(csr);
#endif
}
BENCHMARK(BM_Tail)->Args({1, 1})->Args({0, 1})->Args({1, 0})->Args({0, 0});

}  // namespace
