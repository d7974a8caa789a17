// Which vector instruction set the effects and the tape mix use, chosen once
// from the CPU when a processor or an engine is created. Every path performs
// the same IEEE operations in the same order (no fused multiply-add anywhere),
// so the choice changes only the speed, never a single bit of the output.
#pragma once

enum { SIMD_SSE2 = 0, SIMD_AVX2 = 1, SIMD_AVX512 = 2 };

// The AVX-512 kernels are compiled where GCC or clang target x86-64 outside
// Windows. Windows x64 aligns the stack to 16 bytes only and GCC cannot
// realign it there (GCC bug 54412); some mingw-w64 builds of GCC spill wide
// vectors with aligned moves all the same. Rather than depend on which
// compiler built it, the Windows DLL stops at AVX2.
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__) && !defined(_WIN32)
#define VEX_AVX512 1
#define VEX_TARGET_AVX512 __attribute__((target("avx512f,avx512dq,avx512vl,avx512bw")))
// GCC 12 warns inside its own AVX-512 headers (the idiom behind their
// undefined vectors) once their functions are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#else
#define VEX_AVX512 0
#endif

// Detects the CPU once (later calls return at once); safe to call from
// several threads.
void simd_init();
// The path in use: SIMD_SSE2 (or plain scalar code off x86), SIMD_AVX2 or
// SIMD_AVX512.
int simd_level();
// Highest path this CPU can run; tests run every path up to it.
int simd_max();
// Forces a path (clamped to what the CPU can run); for tests and benchmarks.
void simd_force(int level);
// "SSE2", "AVX2" or "AVX-512", for messages and benchmark labels.
const char* simd_name(int level);
