// Fuzz target: one effects processor fed arbitrary parameter blocks, block
// lengths and audio. Finite audio of bounded level must come out finite and
// within the master soft clipper's ceiling whatever the parameters hold.
//
// Input: rate selector, then blocks: a few parameter changes, a length and
// the audio's shape, until the bytes run out.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz_input.h"
#include "vexdsp.h"

namespace {
const int RATES[] = {44100, 48000, 8000, 96000, 160, 384000, 22050, 1000};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzIn in(data, size);
    uint8_t r = in.u8();
    int sr = r < 0xf0 ? RATES[r % (sizeof RATES / sizeof *RATES)] : (int)(in.u32() % 400000) - 1000;
    FX* f = fx_create(sr);
    if (sr < 160) {
        FUZZ_CHECK(f == nullptr, "fx_create(%d)", sr);
        return 0;
    }
    FUZZ_CHECK(f != nullptr, "fx_create(%d)", sr);
    // Every stage on, mid settings: the fuzzer moves away from here.
    float p[P_COUNT] = {0.5f, 8, 2, 3, 1800, 0.5f, 0.1f, 0.5f, 0.7f, 1, 0.5f,
                        0.8f, 0.3f, 0.5f, 1, 1, 1, 1, 1};
    bool bad_audio = false;  // non-finite or huge audio was fed at some point
    int64_t total = 0;
    std::vector<float> L, R;
    int blocks = 0;
    while (in.more() && blocks++ < 2000 && total < ((int64_t)1 << 21)) {
        int np = in.u8() % 4;
        for (int i = 0; i < np; i++) {
            int k = in.u8() % P_COUNT;
            p[k] = tamed(in.value(), FX_RANGE[k]);
        }
        if (in.u8() == 0xc3) fx_clear(f);
        uint8_t k = in.u8();
        int n = k < 0xe0 ? (int)(in.u16() % 3000) : (int)(int16_t)in.u16();
        uint8_t shape = in.u8();
        float amp = shape & 0x80 ? in.value() : (float)(shape & 0x7f) / 64.0f;
        size_t cap = n > 0 ? (size_t)n : 0;
        L.assign(cap, 0.0f);
        R.assign(cap, 0.0f);
        for (size_t i = 0; i < cap; i++) {
            float x;
            switch (shape % 5) {
                case 0: x = std::sin((float)(total + (int64_t)i) * 0.031f); break;
                case 1: x = (float)(int16_t)in.u16() / 32768.0f; break;
                case 2: x = ((total + (int64_t)i) & 128) ? 1.0f : -1.0f; break;
                case 3: x = 0.0f; break;
                default: x = (float)(((uint32_t)(total + (int64_t)i) * 2654435761u) >> 16) / 65536.0f - 0.5f; break;
            }
            L[i] = x * amp;
            R[i] = -x * amp;
        }
        if (!(std::fabs(amp) <= 1e4f)) bad_audio = true;
        float* pl = L.empty() ? nullptr : L.data();
        float* pr = R.empty() ? nullptr : R.data();
        if (n <= 0) {
            static float dummy[1];
            pl = pr = dummy;
        }
        fx_process(f, pl, pr, n, p);
        total += (int64_t)cap;
        if (bad_audio) continue;
        for (size_t i = 0; i < cap; i++)
            FUZZ_CHECK(std::isfinite(L[i]) && std::isfinite(R[i]) && std::fabs(L[i]) <= 1.0f &&
                           std::fabs(R[i]) <= 1.0f,
                       "block %d frame %zu of %d: %g %g", blocks, i, n, (double)L[i], (double)R[i]);
    }
    fx_destroy(f);
    return 0;
}
