// CPU feature detection for the vector paths.
#include "cpu.h"

#include <atomic>

namespace {

// Holds -1 until simd_init or simd_force stores a level; simd_level reports that unset state as
// SIMD_SSE2.
std::atomic<int> g_level{-1};

int detect() {
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
    // libgcc also checks that the operating system saves the wide registers.
    __builtin_cpu_init();
#if VEX_AVX512
    // All four subsets are needed, since VEX_TARGET_AVX512 lets the kernels use each; a CPU
    // lacking one drops to the AVX2 test.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw"))
        return SIMD_AVX512;
#endif
    if (__builtin_cpu_supports("avx2")) return SIMD_AVX2;
#endif
    return SIMD_SSE2;
}

}  // namespace

int simd_max() {
    static const int m = detect();
    return m;
}

void simd_init() {
    // Only an unset level is filled in, so one forced earlier survives later calls.
    if (g_level.load(std::memory_order_relaxed) < 0) g_level.store(simd_max(), std::memory_order_relaxed);
}

int simd_level() {
    const int l = g_level.load(std::memory_order_relaxed);
    return l < 0 ? SIMD_SSE2 : l;
}

void simd_force(int level) {
    const int m = simd_max();
    // With a maximum of SIMD_AVX2, 2 becomes 1 and -1 becomes 0, so forcing never restores the
    // unset state.
    g_level.store(level < 0 ? 0 : (level > m ? m : level), std::memory_order_relaxed);
}

const char* simd_name(int level) {
    return level >= SIMD_AVX512 ? "AVX-512" : (level == SIMD_AVX2 ? "AVX2" : "SSE2");
}
