// Four-lane SSE2 kernels for the effects' inner loops on x86; elsewhere the
// scalar loops that also handle the remainders do all the work.
//
// Every lane performs the same IEEE single-precision operations in the same
// order as the scalar code, so both paths give bit-identical results.
#pragma once

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define FX_SSE2 1
#else
#define FX_SSE2 0
#endif
