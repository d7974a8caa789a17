// One effects processor with the header's default parameters, released at
// the end of a test. Header-only: it calls the library, which the interface
// tests reach through the shared library and the internal tests through the
// static copy.
#pragma once

#include <vector>

#include "test_support.h"
#include "vexdsp.h"

namespace ts {

struct FxProc {
    FX* f;
    int sr;
    std::vector<float> p = fx_defaults();

    explicit FxProc(int rate) : f(fx_create(rate)), sr(rate) {}
    ~FxProc() { fx_destroy(f); }
    FxProc(const FxProc&) = delete;
    FxProc& operator=(const FxProc&) = delete;

    // Processes L and R in place in calls of `block` frames.
    void run(std::vector<float>& L, std::vector<float>& R, int block = 256) {
        const int n = (int)L.size();
        for (int o = 0; o < n; o += block) {
            const int m = n - o < block ? n - o : block;
            fx_process(f, L.data() + o, R.data() + o, m, p.data());
        }
    }
    // `frames` of silence in calls of `block` frames.
    void silence(int frames, int block = 1024) {
        std::vector<float> L((size_t)frames, 0.0f), R((size_t)frames, 0.0f);
        run(L, R, block);
    }
    // `frames` of silence but for h on the left at frame 0, into L and R.
    void impulse(int frames, float h, std::vector<float>& L, std::vector<float>& R, int block = 256) {
        L.assign((size_t)frames, 0.0f);
        R.assign((size_t)frames, 0.0f);
        L[0] = h;
        run(L, R, block);
    }
    // One call of m frames, silent but for `first` on the left at frame 0;
    // returns the left channel.
    std::vector<float> block(int m, float first = 0.0f) {
        std::vector<float> L((size_t)m, 0.0f), R((size_t)m, 0.0f);
        L[0] = first;
        fx_process(f, L.data(), R.data(), m, p.data());
        return L;
    }
    // `count` silent calls of m frames.
    void blocks(int count, int m) {
        for (int i = 0; i < count; i++) block(m);
    }
};

}  // namespace ts
