// pages_populate on Linux: madvise(MADV_POPULATE_WRITE / _READ) faults the
// pages in without touching their bytes (so a render writing meanwhile is
// undisturbed, and sanitizers see no access). Kernels before 5.14 refuse it;
// then every page is touched instead.
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "engine/pages.h"

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {
std::atomic<int> no_populate{0};  // the kernel refused it once
}

void pages_populate(void* p, size_t n, bool write) {
    if (!p || n == 0) return;
    if (!no_populate.load(std::memory_order_relaxed)) {
        // Whole pages around the range: populating never changes a byte,
        // so the neighbours' parts of the end pages are safe.
        const uintptr_t a = (uintptr_t)p & ~(uintptr_t)(PAGE_BYTES - 1);
        const uintptr_t b = ((uintptr_t)p + n + PAGE_BYTES - 1) & ~(uintptr_t)(PAGE_BYTES - 1);
        if (madvise((void*)a, b - a, write ? MADV_POPULATE_WRITE : MADV_POPULATE_READ) == 0)
            return;
        if (errno != EINVAL) return;  // ENOMEM and the like: the render faults as before
        no_populate.store(1, std::memory_order_relaxed);
    }
    pages_touch(p, n, write);
}
