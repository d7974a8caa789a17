// The meters' kernel: every vector path against a one-chain loop, over every
// length up to a few vector widths (so each path's remainders are reached),
// with NaN, infinity and -0 among the samples and as the starting value.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "dsp/cpu.h"
#include "dsp/peak.h"

namespace {

uint32_t f_bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// One chain, in order: what a meter means.
float peak_ref(const float* l, const float* r, int n, float from) {
    float acc = from;
    for (int i = 0; i < n; i++) {
        const float a = std::fabs(r ? (l[i] + r[i]) * 0.5f : l[i]);
        acc = a > acc ? a : acc;
    }
    return acc;
}

const float NaN = std::numeric_limits<float>::quiet_NaN();
const float Inf = std::numeric_limits<float>::infinity();

TEST(PeakKernel, EveryPathMatchesOneChainAtEveryLength) {
    struct Case {
        const char* name;
        float from;
        float plant;  // written over a sample at each of a few positions
        bool zeros;   // every sample -0
    } cases[] = {
        {"plain", 0.0f, 0.25f, false},
        {"loud start", 3.0f, -0.5f, false},
        {"NaN samples are skipped", 0.0f, NaN, false},
        {"negative NaN", 0.0f, -NaN, false},
        {"infinity", 0.0f, -Inf, false},
        {"NaN start stays", NaN, 2.0f, false},
        {"-0 only", 0.0f, -0.0f, true},
        {"-0 start, -0 only", -0.0f, -0.0f, true},
    };
    for (const Case& c : cases) {
        for (int n = 0; n <= 67; n++) {
            std::vector<float> l(n + 1), r(n + 1);
            for (int i = 0; i < n; i++) {
                // Mixed signs and sizes; the largest sits at a different lane each length.
                l[i] = (i % 3 == 1 ? -1.0f : 1.0f) * (float)((i * 7 + n) % 11) / 16.0f;
                r[i] = (i % 2 ? 1.0f : -1.0f) * (float)((i * 5 + n) % 13) / 16.0f;
            }
            if (c.zeros)
                for (int i = 0; i < n; i++) l[i] = r[i] = -0.0f;
            for (int at : {0, n / 2, n - 1})
                if (at >= 0 && at < n) l[at] = r[n - 1 - at] = c.plant;
            // One element past the end that must not be read into the result.
            l[n] = r[n] = 1e30f;
            const uint32_t want = f_bits(peak_ref(l.data(), nullptr, n, c.from));
            const uint32_t want_mid = f_bits(peak_ref(l.data(), r.data(), n, c.from));
            for (int level = SIMD_SSE2; level <= simd_max(); level++) {
                ASSERT_EQ(f_bits(peak_abs_on(level, l.data(), n, c.from)), want)
                    << c.name << ", length " << n << ", path " << simd_name(level);
                ASSERT_EQ(f_bits(peak_abs_mid_on(level, l.data(), r.data(), n, c.from)), want_mid)
                    << c.name << " (mid), length " << n << ", path " << simd_name(level);
            }
        }
    }
}

}  // namespace
