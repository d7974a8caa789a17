// The drive stage's tanh: accuracy over a dense sample of all floats, the
// special values, and every vector path against the scalar function bit for
// bit. (tools/dev/tanh_check covers all 2^32 floats.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dsp/cpu.h"
#include "dsp/fxmath.h"
#include "dsp/vtanh.h"
#include "test_support.h"

namespace {

uint32_t f_bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
float bits_f(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}
// Adjacent floats are one apart; -0 and +0 coincide.
int64_t ordinal(float f) {
    const uint32_t u = f_bits(f);
    return (u & 0x80000000u) ? -(int64_t)(u & 0x7fffffffu) : (int64_t)u;
}

// Error of y against tanh(x) in units of the float spacing at tanh(x); the
// double tanh is within about 1e-16 relative, far finer than this measures.
double ulp_error(float x, float y) {
    const double t = std::tanh((double)x);
    int e;
    std::frexp(t, &e);  // |t| = m 2^e with 0.5 <= m < 1
    const double ulp = std::ldexp(1.0, std::max(e - 24, -149));
    return std::fabs((double)y - t) / ulp;
}

// Every float bit pattern on a stride, plus the edges that matter.
std::vector<float> dense_inputs() {
    std::vector<float> x;
    for (uint64_t u = 0; u < (1ull << 32); u += 4093) x.push_back(bits_f((uint32_t)u));
    // Every float around the arguments with the largest errors over all
    // floats (small |x|, where the polynomial's own error counts most, and
    // the middle range), where a weaker kernel would break the bound first.
    const float worst[] = {0x1.e9e2b4p-11f, 0x1.fab05ap-10f, 0x1.feae12p-9f, 0x1.ffab9cp-8f,
                           0x1.62e5e4p-3f,  0x1.0a2bfcp-1f,  0x1.368b04p+0f};
    for (float w : worst)
        for (int d = -4096; d <= 4096; d++) x.push_back(bits_f(f_bits(w) + (uint32_t)d));
    const float edges[] = {0.0f,     -0.0f,    1e-45f,  -1e-45f, 1.17549435e-38f, 1e-4f,
                           0.17328f, 0.34657f, 0.5f,    1.0f,    4.5f,            8.9f,
                           9.0f,     9.01f,    10.0f,   10.5f,   88.0f,           3.4e38f,
                           INFINITY, -INFINITY};
    for (float e : edges) {
        x.push_back(e);
        x.push_back(-e);
    }
    return x;
}

}  // namespace

TEST(FxTanh, WithinOneUlpOfTheExactValue) {
    for (float x : dense_inputs()) {
        const float y = vex_tanhf(x);
        if (x != x) {
            ASSERT_TRUE(y != y);
            continue;
        }
        ASSERT_LE(ulp_error(x, y), 1.0) << std::hexfloat << x << " gives " << y;
        // Within 1 ulp of tanh also means at most one float from the
        // rounded double tanh.
        const float ref = (float)std::tanh((double)x);
        ASSERT_LE(std::llabs(ordinal(y) - ordinal(ref)), 1) << x;
        ASSERT_EQ(std::signbit(y), std::signbit(x)) << x;
        ASSERT_LE(std::fabs(y), 1.0f) << x;
    }
}

TEST(FxTanh, SpecialValues) {
    EXPECT_EQ(f_bits(vex_tanhf(0.0f)), f_bits(0.0f));
    EXPECT_EQ(f_bits(vex_tanhf(-0.0f)), f_bits(-0.0f));
    EXPECT_EQ(vex_tanhf(INFINITY), 1.0f);
    EXPECT_EQ(vex_tanhf(-INFINITY), -1.0f);
    EXPECT_EQ(vex_tanhf(9.1f), 1.0f);
    EXPECT_LT(vex_tanhf(8.0f), 1.0f);
    // NaN comes out as x + x does: quiet, with its sign and payload.
    for (uint32_t nan : {0x7fc00000u, 0xffc00000u, 0x7f800001u, 0xff812345u, 0x7fbfffffu}) {
        const float x = bits_f(nan);
        EXPECT_EQ(f_bits(vex_tanhf(x)), f_bits(x + x)) << std::hex << nan;
    }
    EXPECT_EQ(vex_tanhf(1e-30f), 1e-30f);    // tanh x = x for tiny x
    EXPECT_EQ(vex_tanhf(1e-45f), 1e-45f);    // smallest subnormal
    EXPECT_EQ(vex_tanhf(0.5f), 0.46211715726f);  // the correctly rounded value
    EXPECT_EQ(vex_tanhf(9.02f), 1.0f);           // rounds to 1 from about 9.01
    EXPECT_EQ(vex_tanhf(-3.4e38f), -1.0f);
}

TEST(FxTanh, EveryVectorPathGivesTheScalarBits) {
    std::vector<float> x = dense_inputs();
    for (uint32_t nan : {0x7fc00000u, 0xffc00000u, 0x7f800001u, 0xff812345u})
        x.push_back(bits_f(nan));
    struct Case {
        float g, c;
    } cases[] = {{1.0f, 1.0f}, {8.5f, 0.47058824f}, {31.0f, 0.41935484f}, {2.875f, 0.6086956f}};
    for (const Case& k : cases)
        for (int len : {(int)x.size(), 1, 3, 7, 13}) {
            std::vector<float> want((size_t)len);
            for (int i = 0; i < len; i++) want[(size_t)i] = vex_tanhf(k.g * x[(size_t)i]) * k.c;
            for (int level = SIMD_SSE2; level <= simd_max(); level++) {
                std::vector<float> got((size_t)len, 123.0f);
                tanh_gain_on(level, got.data(), x.data(), len, k.g, k.c);
                ASSERT_EQ(0, std::memcmp(got.data(), want.data(), (size_t)len * sizeof(float)))
                    << "path " << level << " length " << len << " gain " << k.g;
            }
        }
}

// The soft clips (master and engine output) run the same tanh: every vector
// path gives soft_clip's bits, with groups that mix lanes below and beyond
// the knee and the non-finite values.
TEST(FxTanh, SoftClipOnEveryVectorPathGivesTheScalarBits) {
    std::vector<float> x = dense_inputs();
    x.push_back(NAN);
    x.push_back(-NAN);
    for (int i = 0; i < 4000; i++) x.push_back(-1.3f + 0.00065f * (float)i);  // around both knees
    for (float gain : {1.0f, -2.0f, 0.3f, 1.7f})
        for (int len : {(int)x.size(), 1, 3, 7, 13}) {
            std::vector<float> want((size_t)len);
            for (int i = 0; i < len; i++) want[(size_t)i] = soft_clip(x[(size_t)i] * gain);
            for (int level = SIMD_SSE2; level <= simd_max(); level++) {
                std::vector<float> got(x.begin(), x.begin() + len);
                clip_gain_on(level, got.data(), len, gain);
                ASSERT_EQ(0, std::memcmp(got.data(), want.data(), (size_t)len * sizeof(float)))
                    << "path " << level << " length " << len << " gain " << gain;
            }
        }
}

// The soft clip gathers the samples beyond the knee a piece at a time and
// runs the tanh over whole vectors of them: every share of such samples, in
// runs and scattered, lengths that end inside a vector or exactly on a piece
// boundary, and negative and NaN samples among them, give soft_clip's bits.
TEST(FxTanh, SoftClipGivesTheScalarBitsForEveryShareBeyondTheKnee) {
    struct Pattern {
        const char* name;
        int every;   // every `every`-th sample lies beyond the knee (0: none)
        int offset;  // where the first of them lies
    } patterns[] = {{"none", 0, 0},         {"all", 1, 0},        {"every other", 2, 1},
                    {"one in seven", 7, 3}, {"one in a hundred", 100, 99},
                    {"one per piece", 256, 255}};
    const int lengths[] = {1, 7, 8, 9, 255, 256, 257, 263, 511, 1024, 1031, 3000};
    for (const Pattern& pt : patterns)
        for (int len : lengths)
            for (float gain : {1.0f, -1.25f}) {
                std::vector<float> x((size_t)len);
                uint32_t s = 77u + (uint32_t)len;
                for (int i = 0; i < len; i++) {
                    const float r = (float)(ts::lcg(s) >> 8) / 16777216.0f;  // 0 ... 1
                    const bool over = pt.every > 0 && i % pt.every == pt.offset % pt.every;
                    // Beyond the knee: 0.81 ... 5 either sign; else within +-0.79.
                    float v = over ? 0.81f + 4.19f * r : 0.79f * (2.0f * r - 1.0f);
                    if (over && (s & 1)) v = -v;
                    if (i % 97 == 13) v = NAN;
                    x[(size_t)i] = v / std::fabs(gain);
                }
                std::vector<float> want((size_t)len);
                for (int i = 0; i < len; i++) want[(size_t)i] = soft_clip(x[(size_t)i] * gain);
                for (int level = SIMD_SSE2; level <= simd_max(); level++) {
                    std::vector<float> got = x;
                    clip_gain_on(level, got.data(), len, gain);
                    for (int i = 0; i < len; i++)
                        ASSERT_EQ(f_bits(got[(size_t)i]), f_bits(want[(size_t)i]))
                            << pt.name << ", path " << level << ", length " << len << ", gain "
                            << gain << ", sample " << i;
                }
            }
}
