// pages_populate on Linux: madvise(MADV_POPULATE_WRITE / _READ) faults the
// whole range in with one call, then every page is touched once. The touch
// is needed on a virtual machine whose hypervisor maps a page into the
// guest process only at that process's first access to it, populated or
// not: about 3 us a page, and up to a millisecond for the first page of a
// fresh 2 MB region (the first block of a take at a new place on the undo
// copy). Populating alone left that cost to the render. Kernels before 5.14
// refuse the madvise; the touch then faults the pages in itself.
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
        if (madvise((void*)a, b - a, write ? MADV_POPULATE_WRITE : MADV_POPULATE_READ) != 0) {
            if (errno != EINVAL) return;  // ENOMEM and the like: the render faults as before
            no_populate.store(1, std::memory_order_relaxed);
        }
    }
    pages_touch(p, n, write);
}
