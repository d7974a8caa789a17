// Real-time safety counters: every heap call, lock acquisition (other than
// the engine's own two locks) and blocking or system call made by any
// thread of the process while a watch is armed is counted for that thread.
// The interposed functions live in rt_watch.cpp; the library's calls resolve
// to them. Threads the library starts itself are watched like the test's
// own thread; host-side work of a test runs inside an RtExempt scope.
// Calls made from inside the sound library (a thread's documented device
// calls: reads, writes, polls, the library's own locks) are not counted.
#pragma once

#include <string>

enum RtKind { RT_HEAP = 0, RT_LOCK = 1, RT_CALL = 2, RT_KINDS = 3 };

// Locks that do not count (the engine's lock and queue lock).
void rt_allow_lock(const void* mutex);
void rt_clear_allowed();

// Starts counting on every thread from zero, and stops.
void rt_arm();
void rt_disarm();

// Everything counted since rt_arm, one line per thread and kind with the
// first function seen; empty when nothing was counted.
std::string rt_report();
long rt_total(RtKind k);

// Calls on this thread are not counted while one exists.
struct RtExempt {
    RtExempt();
    ~RtExempt();
    RtExempt(const RtExempt&) = delete;
    RtExempt& operator=(const RtExempt&) = delete;
};

// A planted fault for the test of the counters themselves: while set, every
// call of exp2f (made inside the effects chain) also allocates, locks a
// foreign mutex and writes to /dev/null.
void rt_plant(bool on);
