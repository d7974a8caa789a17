// Fuzz target: a byte string becomes a session of interface calls on one
// engine. After every render the output, the status reports and the tape
// are checked, and a render that costs more than a few milliseconds of CPU
// per 256 frames fails the input (work growing with a host value).
//
// Input: rate selector, block selector, then operations until the bytes
// run out (see the switch below; fuzz_input.h decodes values).
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "eng_parts.h"
#include "fuzz_input.h"
#include "vexdsp.h"

namespace {

// High rates are picked rarely: an engine's tape grows with the rate, and
// the sanitizers' bookkeeping for it costs about a second per engine at
// 384 kHz.
const int RATES[] = {48000, 44100, 8000, 22050, 160, 1000, 11025, 16000, 32000};
const int HIGH_RATES[] = {96000, 192000, 384000};
const int BLOCKS[] = {256, 64, 128, 512, 1024, 1, 32, 100, 480, 2, 1023};
// Loads longer than this come from a scratch buffer only when the whole
// tape fits in it; otherwise they are cut to it (keeps memory bounded).
const int64_t LOAD_BUF = (int64_t)1 << 20;
// Longest slot data the harness allocates and installs (16 MB).
const int MAX_SLOT_DATA = 1 << 22;

Range tp_range(int i) {
    if (i <= TP_COMPE) return {-48000, 48000};
    if (i == TP_BPM) return {0, 400};
    if (i == TP_BEATS) return {0, 16};
    if (i == TP_WIND) return {0, 100};
    if (i >= TP_PAN && i < TP_PAN + 4) return {-1, 1};
    if (i >= TP_IN && i < TP_IN + 4) return {0, 2};
    return {0, 2};
}
// CPU time allowed for one render per 256 frames. The instrumented builds
// run several times slower than a release build, and a loaded machine adds
// page-fault and cache costs to a thread's CPU time, so the default leaves
// room; work that grows with a host value costs tens of milliseconds to
// seconds and still fails.
double render_bound_s(int block) {
    static double ms = [] {
        const char* e = std::getenv("VEXDSP_FUZZ_RENDER_MS");
        return e ? std::atof(e) : 20.0;
    }();
    double scale = block > 256 ? block / 256.0 : 1.0;
    return ms * 1e-3 * scale;
}

bool finite_f(float v) { return std::isfinite(v); }

bool all_zero(const void* p, size_t n) {
    static const char zero[4096] = {0};
    const char* c = (const char*)p;
    for (size_t o = 0; o < n; o += sizeof zero) {
        size_t k = n - o < sizeof zero ? n - o : sizeof zero;
        if (std::memcmp(c + o, zero, k) != 0) return false;
    }
    return true;
}

// Fills v with one of a few signal shapes chosen by kind.
void pattern(std::vector<float>& v, uint8_t kind, float amp) {
    for (size_t i = 0; i < v.size(); i++) {
        float x;
        switch (kind % 6) {
            case 0: x = std::sin((float)i * 0.05f); break;
            case 1: x = (float)((i * 2654435761u) >> 16 & 0xffff) / 32768.0f - 1.0f; break;
            case 2: x = (i & 64) ? 1.0f : -1.0f; break;
            case 3: x = 0.0f; break;
            case 4: x = (float)(i % 1000) / 1000.0f; break;
            default: x = (i % 97 == 0) ? NAN : 0.25f; break;
        }
        v[i] = x * amp;
    }
}

struct Session {
    Eng* g = nullptr;
    int sr = 0, block = 0;
    int64_t maxt = 0;
    float fxp[P_COUNT], tp[TP_COUNT], lfo[LP_COUNT], sp[NSLOT][SP_COUNT];
    std::vector<float> slot_data[NSLOT];  // kept while installed
    std::vector<float> out;
    int64_t hmax[NTRACK] = {0, 0, 0, 0};  // highest hi since the last reset
    int64_t frames = 0;
    int renders = 0;

    void check_tape_status() {
        for (int max : {(int)TST_COUNT, TST_COUNT + 4}) {
            std::vector<double> st((size_t)max);
            FUZZ_CHECK(eng_tape_status(g, st.data(), max) == TST_COUNT, "max %d", max);
            for (int i = 0; i < TST_COUNT; i++)
                FUZZ_CHECK(std::isfinite(st[(size_t)i]), "tape status %d = %g", i, st[(size_t)i]);
            const double head = st[TST_HEAD], state = st[TST_STATE];
            FUZZ_CHECK(head >= 0 && head <= (double)maxt, "head %g of %lld", head, (long long)maxt);
            FUZZ_CHECK(state >= 0 && state <= 3, "state %g", state);
            for (int t = 0; t < NTRACK; t++) {
                double hi = st[TST_AT(t, TRK_LENGTH)];
                FUZZ_CHECK(hi >= 0 && hi <= (double)maxt, "track %d hi %g", t, hi);
                if ((int64_t)hi > hmax[t]) hmax[t] = (int64_t)hi;
            }
        }
    }

    // Nothing may lie beyond the highest length a track ever had: its
    // envelope cells and the frames just past it are silent.
    void check_tape_contents() {
        const int64_t ncell = eng_tape_cells(g);
        for (int t = 0; t < NTRACK; t++) {
            const int16_t* d = eng_tape_data(g, t);
            const uint8_t* env = eng_tape_env(g, t);
            int64_t h = hmax[t];
            int64_t end = h + 4096 < maxt ? h + 4096 : maxt;
            if (end > h && !all_zero(d + h, (size_t)(end - h) * sizeof *d)) {
                int64_t i = h;
                while (d[i] == 0) i++;
                FUZZ_CHECK(false, "track %d frame %lld = %d beyond %lld", t, (long long)i, d[i],
                           (long long)h);
            }
            int64_t c0 = (h + CELL - 1) / CELL;
            if (c0 < ncell && !all_zero(env + c0, (size_t)(ncell - c0))) {
                int64_t c = c0;
                while (env[c] == 0) c++;
                FUZZ_CHECK(false, "track %d cell %lld = %d beyond frame %lld", t, (long long)c,
                           env[c], (long long)h);
            }
        }
    }

    void check_status() {
        const int max = ST_AT(NVOICE, 0);
        std::vector<float> st((size_t)max);
        int k = eng_status(g, st.data(), max);
        FUZZ_CHECK(k >= ST_COUNT && k <= max, "status count %d", k);
        for (int i = 0; i < k; i++)
            FUZZ_CHECK(finite_f(st[(size_t)i]), "status %d = %g", i, (double)st[(size_t)i]);
    }

    void render() {
        double t0 = thread_cpu_s();
        eng_render(g, out.data());
        double dt = thread_cpu_s() - t0;
        FUZZ_CHECK(dt <= render_bound_s(block), "render %d took %.2f ms (block %d, rate %d)",
                   renders, dt * 1e3, block, sr);
        renders++;
        frames += block;
        for (int i = 0; i < 2 * block; i++) {
            float v = out[(size_t)i];
            FUZZ_CHECK(finite_f(v) && std::fabs(v) <= 1.0f, "render %d sample %d = %g",
                       renders, i, (double)v);
        }
        check_status();
        check_tape_status();
        check_tape_contents();
    }

    void voice(FuzzIn& in) {
        int e = (int)(in.u16() % 5000);
        int s = in.num();
        if (s < 0) s = s == INT_MIN ? 0 : -s;
        std::unique_ptr<float[]> d(new float[(size_t)e]);
        std::vector<float> tmp((size_t)e);
        uint8_t kind = in.u8();
        pattern(tmp, (uint8_t)(kind % 5), 1.0f);  // finite data
        for (int i = 0; i < e; i++) d[(size_t)i] = tmp[(size_t)i];
        double pos = in.dvalue(), inc = in.dvalue();
        int loop = in.u8() & 1, rev = in.u8() & 1;
        float e0 = in.value(), e1 = in.value(), amp = in.value(), gl = in.value(),
              gr = in.value();
        int n = in.num();
        if (n > 4096) n = 4096;
        size_t cap = n > 0 ? (size_t)n : 0;
        std::unique_ptr<float[]> L(new float[cap]), R(new float[cap]);
        for (size_t i = 0; i < cap; i++) L[i] = R[i] = 0.0f;
        const float* dp = (in.u8() == 0x5a) ? nullptr : d.get();
        int r = voice_render(dp, s, e, &pos, inc, loop, rev, e0, e1, amp, gl, gr,
                             L.get(), R.get(), n);
        FUZZ_CHECK(r == 0 || r == 1, "voice_render returned %d", r);
        bool sane = true;
        for (float x : {e0, e1, amp, gl, gr}) sane = sane && std::fabs(x) <= 1e6f;
        if (tame()) sane = sane && std::isfinite(pos) && std::isfinite(inc) &&
                           std::fabs(pos) < 1e12 && std::fabs(inc) < 1e6;
        if (sane) {
            for (size_t i = 0; i < cap; i++)
                FUZZ_CHECK(finite_f(L[i]) && finite_f(R[i]), "voice frame %zu: %g %g", i,
                           (double)L[i], (double)R[i]);
            if (r == 0) FUZZ_CHECK(std::isfinite(pos), "voice continues at %g", pos);
        }
    }

    void op(FuzzIn& in) {
        static const bool trace = std::getenv("VEXDSP_FUZZ_TRACE") != nullptr;
        const int code = in.u8() % 24;
        if (trace) std::fprintf(stderr, "  op %d at byte %zu (render %d)\n", code, in.at, renders);
        switch (code) {
            case 0:
            case 1: {
                int k = 1 + in.u8() % 16;
                for (int i = 0; i < k && frames < (int64_t)1 << 22 && renders < 6000; i++)
                    render();
                break;
            }
            case 2: { int a = in.num(); eng_note_on(g, a, in.num()); break; }
            case 3: eng_note_off(g, in.num()); break;
            case 4: { int a = in.num(); eng_cc(g, a, in.num()); break; }
            case 5: eng_bend(g, in.i32()); break;
            case 6: eng_all_off(g); break;
            case 7: {
                uint8_t c = in.u8();
                int cmd = c < 0xf0 ? c % 11 : in.i32();
                uint8_t t = in.u8();
                int arg = t < 0x80 ? (int)(t % 6) - 1 : t < 0xc0 ? (int)((uint32_t)in.u16() * 64) : in.i32();
                eng_tape(g, cmd, arg);
                break;
            }
            case 8: {
                int i = in.u8() % P_COUNT;
                fxp[i] = tamed(in.value(), FX_RANGE[i]);
                eng_set_fx(g, fxp);
                break;
            }
            case 9: {
                int i = in.u8() % TP_COUNT;
                tp[i] = tamed(in.value(), tp_range(i));
                eng_tape_params(g, tp);
                break;
            }
            case 10: {
                int i = in.u8() % LP_COUNT;
                lfo[i] = tamed(in.value(), {0, 20});
                eng_set_lfo(g, lfo);
                break;
            }
            case 11: {
                int idx = (int)(in.u8() % 19) - 1;  // -1 .. 17
                if (idx >= 0 && idx < NSLOT) {
                    sp[idx][in.u8() % SP_COUNT] = tamed(in.value(), {0, 100});
                    eng_set_slot_params(g, idx, sp[idx]);
                } else {
                    float junk[SP_COUNT] = {0};
                    eng_set_slot_params(g, idx, junk);
                }
                break;
            }
            case 12: {
                int idx = (int)(in.u8() % 19) - 1;
                uint8_t k = in.u8();
                int n = k < 0xc0 ? (int)in.u16() : in.num();
                // The harness owns the slot data; longer data than it sets
                // aside would only exhaust its own memory.
                if (idx >= 0 && idx < NSLOT && n > 0 && n <= MAX_SLOT_DATA && k % 4 != 3) {
                    std::vector<float> v((size_t)n);
                    pattern(v, k, 1.0f);
                    eng_set_slot_data(g, idx, v.data(), n);
                    slot_data[idx].swap(v);  // the old data is no longer installed
                } else {
                    eng_set_slot_data(g, idx, k % 4 == 3 ? nullptr : slot_data[0].data(),
                                      k % 4 == 3 ? n : 0);
                }
                break;
            }
            case 13: {
                int kit = in.num(), mv = in.num(), base = in.num();
                eng_config(g, kit, mv, base, tamed(in.value(), {0, 48}));
                break;
            }
            case 14: {
                int t = (int)(in.u8() % 6) - 1;  // -1 .. 4
                uint8_t k = in.u8();
                int64_t n = k < 0xe0 ? (int64_t)in.u16() * (1 + k % 16) : (int64_t)in.u64();
                static const std::vector<int16_t> buf = [] {
                    std::vector<int16_t> v((size_t)LOAD_BUF);
                    for (size_t i = 0; i < v.size(); i++) v[i] = (int16_t)((i * 7919u) & 0xffff);
                    return v;
                }();
                const int16_t* src = buf.data() + (k % 16);
                if (k % 8 == 7 && t >= 0 && t < NTRACK)  // from another track
                    src = eng_tape_data(g, (t + 1) % NTRACK);
                if (n > LOAD_BUF - 16 && maxt > LOAD_BUF - 16) n = LOAD_BUF - 16;
                eng_tape_load(g, t, k % 32 == 31 ? nullptr : src, n);
                if (t >= 0 && t < NTRACK && n > 0 && k % 32 != 31) {
                    int64_t h = n < maxt ? n : maxt;
                    if (h > hmax[t]) hmax[t] = h;
                }
                check_tape_status();
                break;
            }
            case 15: {
                eng_tape_reset(g);
                for (int64_t& h : hmax) h = 0;
                check_tape_status();
                check_tape_contents();
                break;
            }
            case 16: {
                uint8_t k = in.u8();
                int n = k < 0xc0 ? (int)(in.u16() % 2048) : (int)((int64_t)in.num() * 512 % 100000) + (int)(k % 7) - 3;
                if (n > 40000) n = 40000;
                std::vector<float> v(n > 0 ? (size_t)n * 2 : 1);
                pattern(v, tame() && k % 6 == 5 ? 0 : k, k & 0x40 ? 1.0f : tamed(in.value(), {-4, 4}));
                eng_in_push(g, k == 0xbf ? nullptr : v.data(), n);
                break;
            }
            case 17: {
                int max = (int)(in.u8() % 48) - 4;
                std::unique_ptr<float[]> st(new float[max > 0 ? (size_t)max : 0]);
                int k = eng_status(g, st.get(), max);
                FUZZ_CHECK(max < ST_COUNT ? k == 0 : (k >= ST_COUNT && k <= max), "status %d of %d", k,
                           max);
                break;
            }
            case 18: {
                int max = (int)(in.u8() % 80) - 4;
                std::unique_ptr<double[]> st(new double[max > 0 ? (size_t)max : 0]);
                int k = eng_tape_status(g, st.get(), max);
                FUZZ_CHECK(k == (max < TST_COUNT ? 0 : TST_COUNT), "tape status %d of %d", k, max);
                break;
            }
            case 19: voice(in); break;
            case 20: {
                int i = in.num();
                bool ok = i >= 0 && i < NTRACK;
                FUZZ_CHECK((eng_tape_data(g, i) != nullptr) == ok, "tape data %d", i);
                FUZZ_CHECK((eng_tape_env(g, i) != nullptr) == ok, "tape env %d", i);
                FUZZ_CHECK(eng_tape_nparams() == TP_COUNT, "nparams");
                break;
            }
            case 21: {  // a whole effects block of raw values
                for (int i = 0; i < P_COUNT; i++) fxp[i] = tamed(in.value(), FX_RANGE[i]);
                eng_set_fx(g, fxp);
                break;
            }
            case 22: {  // a whole tape block
                for (int i = 0; i < TP_COUNT; i++) tp[i] = tamed(in.value(), tp_range(i));
                eng_tape_params(g, tp);
                break;
            }
            default: {  // a burst of one tape command
                int cmd = in.u8() % 10;
                if (tame() && cmd == TC_UNDO) cmd = TC_PLAY;
                int k = 1 + in.u16() % 600;
                for (int i = 0; i < k; i++) eng_tape(g, cmd, 0);
                break;
            }
        }
    }
};

// Engines for the libFuzzer build. Creating and freeing several hundred
// megabytes of tape per input costs ASan about as much as the session
// itself (its shadow of the tape is rewritten on every free), so the fuzzer
// keeps a few engines and returns each to the state creation leaves: the
// tape and effects memories are silenced through the library, every other
// field and small buffer is restored from a copy taken after creation. The
// replay driver always creates a fresh engine.
#if defined(VEXDSP_FUZZ_RECYCLE)
// A copy of one record's bytes, and putting it back.
template <class T>
void snap(std::vector<unsigned char>& v, const T* x) {
    v.resize(sizeof(T));
    std::memcpy(v.data(), (const void*)x, sizeof(T));
}
template <class T>
void restore(T* x, const std::vector<unsigned char>& v) {
    std::memcpy((void*)x, v.data(), sizeof(T));
}

struct Kept {
    Eng* g = nullptr;
    std::vector<unsigned char> eng, fx, tape, in, tap, be;
};
Kept kept[3];
int kept_next = 0;

Eng* get_engine(int sr, int block) {
    for (Kept& k : kept) {
        if (!k.g || k.g->core.sr != sr || k.g->core.block != block) continue;
        Eng* g = k.g;
        eng_tape_reset(g);  // zeroes every frame and cell that held material
        fx_clear(g->core.fx);
        restore(g, k.eng);  // the parts' pointers are kept with it
        restore(g->core.fx, k.fx);
        restore(g->tape, k.tape);
        restore(g->in, k.in);
        restore(g->tap, k.tap);
#if defined(VEXDSP_BACKEND)
        restore(g->be, k.be);
#endif
        for (float* b : {g->core.L, g->core.R, g->in->inL, g->in->inR})
            std::memset(b, 0, (size_t)block * sizeof(float));
        std::memset(g->in->ring, 0, 2 * RING_FRAMES * sizeof(float));
        std::memset(g->tap->buf, 0, TAP_LEN * sizeof(float));
        std::memset(g->core.pcm, 0, 2 * (size_t)block * sizeof(short));
        return g;
    }
    Kept& k = kept[kept_next];
    kept_next = (kept_next + 1) % 3;
    if (k.g) eng_release(k.g);
    k.g = eng_create(sr, block);
    if (!k.g) return nullptr;
    snap(k.eng, k.g);
    snap(k.fx, k.g->core.fx);
    snap(k.tape, k.g->tape);
    snap(k.in, k.g->in);
    snap(k.tap, k.g->tap);
#if defined(VEXDSP_BACKEND)
    snap(k.be, k.g->be);
#endif
    return k.g;
}
void put_engine(Eng*) {}
#else
Eng* get_engine(int sr, int block) { return eng_create(sr, block); }
void put_engine(Eng* g) { eng_release(g); }
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzIn in(data, size);
    Session s;
    uint8_t r = in.u8();
    if (r < 0xf0)
        s.sr = RATES[r % (sizeof RATES / sizeof *RATES)];
    else if (r < 0xf8)
        s.sr = 160 + (int)(in.u32() % (50000 - 160 + 1));
    else if (r < 0xff)
        s.sr = HIGH_RATES[r % 3];
    else
        s.sr = 160 + (int)(in.u32() % (384000 - 160 + 1));
    uint8_t b = in.u8();
    s.block = b < 0xe0 ? BLOCKS[b % (sizeof BLOCKS / sizeof *BLOCKS)] : 1 + (int)(in.u16() % 1024);
    s.g = get_engine(s.sr, s.block);
    FUZZ_CHECK(s.g != nullptr, "eng_create(%d, %d)", s.sr, s.block);
    s.maxt = eng_tape_max(s.g);
    // The host's copies start from what the engine installed.
    std::memcpy(s.fxp, s.g->core.fxp, sizeof s.fxp);
    std::memcpy(s.tp, s.g->tape->tp, sizeof s.tp);
    std::memcpy(s.lfo, s.g->vo.lfop, sizeof s.lfo);
    for (int i = 0; i < NSLOT; i++) std::memcpy(s.sp[i], s.g->vo.slot[i].p, sizeof s.sp[i]);
    s.out.resize((size_t)(2 * s.block));
    int ops = 0;
    while (in.more() && ops++ < 4000) s.op(in);
    s.render();  // every session ends with a checked block
    if (std::getenv("VEXDSP_FUZZ_VERBOSE")) {
        double st[TST_COUNT];
        eng_tape_status(s.g, st, TST_COUNT);
        std::fprintf(stderr, "  %d Hz, block %d: %d ops, %d renders, head %.0f, state %.0f, undo %.0f,"
                     " lengths %.0f %.0f %.0f %.0f, voices %d\n", s.sr, s.block, ops, s.renders,
                     st[TST_HEAD], st[TST_STATE], st[TST_UNDO], st[TST_AT(0, TRK_LENGTH)],
                     st[TST_AT(1, TRK_LENGTH)], st[TST_AT(2, TRK_LENGTH)], st[TST_AT(3, TRK_LENGTH)],
                     s.g->vo.nv);
    }
    put_engine(s.g);
    return 0;
}
