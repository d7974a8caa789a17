/* The clock a test owns, shared with the test PCM plugin through a mapped
 * file (the plugin's `clock` field names it). The device's position moves
 * only when the test advances `now`, so a test of what the engine does with
 * a device never depends on when the scheduler runs its threads. The plugin
 * publishes what it did in the other fields. Every field is read and
 * written with the compiler's atomic built-ins, from C and C++ alike. */
#pragma once
#include <stdint.h>

typedef struct {
    uint64_t now;    /* device frames so far; only the test advances it */
    uint64_t moved;  /* frames transferred, over every open of the device */
    uint64_t xruns;  /* overruns (capture) and underruns (playback) seen */
    uint64_t opens;  /* opens that succeeded */
    uint64_t loose;  /* not 0: the device no longer waits for the clock but
                        is always ready, so that a thread blocked on it can
                        end (a test's tear-down) */
} VxClock;

static inline uint64_t vxclock_get(const uint64_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
static inline void vxclock_add(uint64_t* p, uint64_t n) { __atomic_fetch_add(p, n, __ATOMIC_ACQ_REL); }
