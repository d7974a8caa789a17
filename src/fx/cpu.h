// Which vector instruction set the effects and the tape mix use, chosen once
// from the CPU when a processor or an engine is created. Every path performs
// the same IEEE operations in the same order (no fused multiply-add anywhere),
// so the choice changes only the speed, never a single bit of the output.
#pragma once

enum { SIMD_SSE2 = 0, SIMD_AVX2 = 1 };

// Detects the CPU once (later calls return at once); safe to call from
// several threads.
void simd_init();
// The path in use: SIMD_SSE2 (or plain scalar code off x86) or SIMD_AVX2.
int simd_level();
// Highest path this CPU can run; tests run every path up to it.
int simd_max();
// Forces a path (clamped to what the CPU can run); for tests and benchmarks.
void simd_force(int level);
