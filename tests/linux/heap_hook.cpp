/*
 * Wraps the C heap functions so that an optional hook runs first, then forwards to glibc's own
 * entry points, since calling malloc here would recurse.
 */
#include "heap_hook.h"

#include <cstddef>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

std::atomic<void (*)()> heap_hook{nullptr};

namespace {
void note() {
    if (void (*h)() = heap_hook.load(std::memory_order_acquire)) h();
}
}  // namespace

extern "C" void* malloc(size_t n) {
    note();
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
    note();
    return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
    note();
    return __libc_realloc(p, n);
}
extern "C" void free(void* p) {
    // Freeing null does no heap work, so it is not reported.
    if (p) note();
    __libc_free(p);
}
