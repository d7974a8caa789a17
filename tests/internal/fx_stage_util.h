// Small helpers shared by the effects stage tests.
#pragma once

#include <vector>

#include "fx/fx.h"

namespace fxt {

inline std::vector<float> defaults() {
    std::vector<float> p(P_COUNT, 0.0f);
    p[P_BITS] = 16;
    p[P_DS] = 1;
    p[P_CUTOFF] = 18000;
    p[P_MASTER] = 1;
    return p;
}

inline std::vector<float> noise(int n, unsigned seed, float amp) {
    std::vector<float> x((size_t)n);
    for (float& v : x) {
        seed = seed * 1664525u + 1013904223u;
        v = amp * ((float)(seed >> 8) / 8388608.0f - 1.0f);
    }
    return x;
}

// One processor and its parameters, released at the end of a test.
struct Proc {
    FX* f;
    std::vector<float> p = defaults();
    explicit Proc(int sr) : f(fx_create(sr)) {}
    ~Proc() { fx_destroy(f); }
    Proc(const Proc&) = delete;
    Proc& operator=(const Proc&) = delete;

    // One call of m frames; the input is silence unless given.
    std::vector<float> block(int m, float first = 0.0f) {
        std::vector<float> L((size_t)m, 0.0f), R((size_t)m, 0.0f);
        L[0] = first;
        fx_process(f, L.data(), R.data(), m, p.data());
        return L;
    }
    void blocks(int count, int m) {
        for (int i = 0; i < count; i++) block(m);
    }
};

inline bool all_zero(const float* x, int n) {
    for (int i = 0; i < n; i++)
        if (x[i] != 0.0f) return false;
    return true;
}

}  // namespace fxt
