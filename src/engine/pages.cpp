// The portable page toucher, and pages_populate for builds without the
// Linux backend (the Windows DLL), where the touch itself faults pages in.
// The Linux pages_populate touches every page too, after its madvise.
#include "pages.h"

#include <cstdint>

// Left out of the thread sanitizer's view: a render on another thread may
// write the same words meanwhile, and neither the atomic read nor the
// atomic OR with zero can change or lose what it writes.
#if defined(__GNUC__) || defined(__clang__)
__attribute__((no_sanitize("thread")))
#endif
void pages_touch(void* p, size_t n, bool write) {
    if (!p || n < 2) return;
    uintptr_t a = (uintptr_t)p & ~(uintptr_t)1;
    const uintptr_t end = (uintptr_t)p + n - 2;  // last even address inside
    while (a <= end) {
        // Atomic, so that a render writing the same word meanwhile loses
        // nothing: the OR with zero rewrites what it reads in one locked
        // step. volatile keeps the compiler from dropping either access.
        volatile uint16_t* w = (volatile uint16_t*)a;
        if (write)
            (void)__atomic_fetch_or(w, (uint16_t)0, __ATOMIC_RELAXED);
        else
            (void)__atomic_load_n(w, __ATOMIC_RELAXED);
        a = (a & ~(uintptr_t)(PAGE_BYTES - 1)) + PAGE_BYTES;
    }
}

#if !defined(VEXDSP_BACKEND)
void pages_populate(void* p, size_t n, bool write) { pages_touch(p, n, write); }
#endif
