// Making memory pages present ahead of use. The tape and the delay lines are
// mapped lazily; the first touch of a page costs a page fault, tens of
// microseconds on a virtual machine, which a render cannot afford. These
// calls fault pages in from another thread or between blocks instead.
#pragma once

#include <cstddef>

// Makes every page holding a byte of [p, p + n) present, writable when write
// is true (readable otherwise), and accessed once (a hypervisor may map a
// page only at its first access), without changing any byte: the render may
// write into the range meanwhile. May make system calls and take page
// faults: never call it inside a render. Implemented by the Linux backend
// (src/backend_linux/pages.cpp) and, in builds without it, by pages_touch.
void pages_populate(void* p, size_t n, bool write);

// The portable way: one atomic read (read) or atomic OR with zero (write) of
// a 16-bit word in every page of [p, p + n). p and n must be even (the tape
// holds 16-bit samples, the delay lines floats).
void pages_touch(void* p, size_t n, bool write);

// Page size assumed for the bookkeeping; larger pages are covered by it.
const size_t PAGE_BYTES = 4096;
