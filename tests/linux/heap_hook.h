// Interposes malloc, calloc, realloc and free for a test program: every call
// the process makes (the library's included) first runs heap_hook, when one
// is set, then the C library's own function. Never linked with a sanitizer
// runtime, which owns malloc itself.
#pragma once

#include <atomic>

extern std::atomic<void (*)()> heap_hook;
