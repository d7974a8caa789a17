// Flush-to-zero and denormals-are-zero for the duration of a scope.
//
// A decaying delay or reverb tail reaches the subnormal range, where x86
// arithmetic becomes many times slower. Holding this guard while the effects
// run keeps the cost of a silent tail equal to that of a loud one. The
// caller's mode is restored on return, so a host thread's floating-point
// state is never changed behind its back. Elsewhere the guard does nothing.
#pragma once

#if defined(__x86_64__) || defined(_M_X64) || defined(__SSE__) || \
    (defined(_M_IX86_FP) && _M_IX86_FP >= 1)
#include <xmmintrin.h>
#define VEX_HAVE_MXCSR 1
#else
#define VEX_HAVE_MXCSR 0
#endif

struct DenormalGuard {
#if VEX_HAVE_MXCSR
    // MXCSR bit 15 flushes subnormal results to zero (FTZ); bit 6 reads
    // subnormal operands as zero (DAZ).
    enum : unsigned { FTZ_DAZ = 0x8040u };
    unsigned saved;
    DenormalGuard() : saved(_mm_getcsr()) {
        if ((saved & FTZ_DAZ) != FTZ_DAZ) _mm_setcsr(saved | FTZ_DAZ);
    }
    ~DenormalGuard() {
        if (_mm_getcsr() != saved) _mm_setcsr(saved);
    }
#else
    DenormalGuard() {}
#endif
    DenormalGuard(const DenormalGuard&) = delete;
    DenormalGuard& operator=(const DenormalGuard&) = delete;
};
