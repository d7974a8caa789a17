// Turns a fuzzer's byte string into values. Reading past the end gives
// zeros, so every byte string is a valid input.
#pragma once

#include <cfloat>
#include <cstdio>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include <cstdlib>

#include "vexdsp.h"

#if defined(__linux__)
#include <time.h>
#endif

struct FuzzIn {
    const uint8_t* p;
    size_t n;
    size_t at = 0;

    FuzzIn(const uint8_t* data, size_t size) : p(data), n(size) {}
    bool more() const { return at < n; }
    uint8_t u8() { return at < n ? p[at++] : 0; }
    uint16_t u16() {
        uint16_t v = u8();
        return (uint16_t)(v | (uint16_t)(u8() << 8));
    }
    uint32_t u32() {
        uint32_t v = u16();
        return v | ((uint32_t)u16() << 16);
    }
    uint64_t u64() {
        uint64_t v = u32();
        return v | ((uint64_t)u32() << 32);
    }
    int32_t i32() {
        uint32_t v = u32();
        int32_t r;
        std::memcpy(&r, &v, 4);
        return r;
    }
    // A host integer: mostly small, sometimes anything.
    int32_t num() {
        uint8_t t = u8();
        if (t < 0xf0) return (int32_t)t - 16;  // -16 .. 223
        if (t < 0xf8) return (int32_t)(int16_t)u16();
        return i32();
    }
    // A parameter value: a scaled 16-bit number, a special value or raw bits.
    float value() {
        static const float special[] = {
            NAN, INFINITY, -INFINITY, 0.0f, -0.0f, FLT_MIN, FLT_MIN / 4.0f,
            FLT_MAX, -FLT_MAX, 1e19f, -1e19f, 1.0f, -1.0f, 0.5f, -0.5f,
            2.5f, 1e9f, -1e9f, 0.999999f, 1.000001f};
        static const float scale[] = {1.0f, 0.001f, 0.01f, 0.1f,
                                      1.0f, 10.0f,  1e-6f, 1000.0f};
        uint8_t t = u8();
        if (t == 0xff) {
            uint32_t v = u32();
            float f;
            std::memcpy(&f, &v, 4);
            return f;
        }
        if (t == 0xfe) return special[u8() % (sizeof special / sizeof *special)];
        return (float)(int16_t)u16() * scale[t % 8];
    }
    double dvalue() {
        uint8_t t = u8();
        if (t == 0xff) {
            uint64_t v = u64();
            double d;
            std::memcpy(&d, &v, 8);
            return d;
        }
        if (t == 0xfe) {
            static const double sd[] = {NAN, INFINITY, -INFINITY, DBL_MAX,
                                        -DBL_MAX, 1e195, -1e195, DBL_MIN,
                                        4.9e-324, 0.0, 1e15, 4503599627370496.0};
            return sd[u8() % (sizeof sd / sizeof *sd)];
        }
        t = (uint8_t)(t % 8);
        return (double)(int16_t)u16() * (t == 0 ? 1.0 : t == 1 ? 0.001 : t == 2 ? 0.01 : 0.1);
    }
};

// VEXDSP_FUZZ_TAME=1 keeps parameter values inside ranges a host would use
// and leaves out undo bursts, so that a run can look for other faults while
// the extreme-value ones are open.
inline bool tame() {
    static bool t = [] {
        const char* e = std::getenv("VEXDSP_FUZZ_TAME");
        return e && *e == '1';
    }();
    return t;
}

struct Range {
    float lo, hi;
};
// Ranges a host would use for the effects block.
inline const Range FX_RANGE[P_COUNT] = {
    {0, 1}, {1, 16}, {1, 64}, {0, 3}, {20, 20000}, {0, 1}, {0, 2}, {0, 0.95f}, {0, 1}, {0, 1},
    {0, 1}, {0, 1},  {0, 1},  {0, 1}, {0, 2},      {0, 1}, {0, 1}, {0, 1},     {0, 1}};
inline float tamed(float v, Range r) {
    if (!tame()) return v;
    return std::isfinite(v) && v >= r.lo && v <= r.hi ? v : r.lo;
}

// CPU time of the calling thread in seconds (0 where not available): a
// render's cost without the time the scheduler gave to other processes.
inline double thread_cpu_s() {
#if defined(__linux__)
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
#else
    return 0.0;
#endif
}

// Fails the run the way every fuzzer and the replay driver understand.
#define FUZZ_CHECK(cond, ...)                                              \
    do {                                                                   \
        if (!(cond)) {                                                     \
            std::fprintf(stderr, "invariant failed: %s: ", #cond);        \
            std::fprintf(stderr, __VA_ARGS__);                             \
            std::fprintf(stderr, "\n");                                    \
            std::abort();                                                  \
        }                                                                  \
    } while (0)
