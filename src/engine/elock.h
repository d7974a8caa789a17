// The engine's lock type: a mutex on Linux, a critical section on Windows.
#pragma once

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

struct elock_t {
    CRITICAL_SECTION cs;
};
inline void elock_init(elock_t* l) { InitializeCriticalSection(&l->cs); }
inline void elock_take(elock_t* l) { EnterCriticalSection(&l->cs); }
inline void elock_give(elock_t* l) { LeaveCriticalSection(&l->cs); }
#else
#include <mutex>

struct elock_t {
    std::mutex m;
};
inline void elock_init(elock_t*) {}
inline void elock_take(elock_t* l) { l->m.lock(); }
inline void elock_give(elock_t* l) { l->m.unlock(); }
#endif

// Holds a lock for one scope.
struct ELockHold {
    elock_t* l;
    explicit ELockHold(elock_t* x) : l(x) { elock_take(l); }
    ~ELockHold() { elock_give(l); }
    ELockHold(const ELockHold&) = delete;
    ELockHold& operator=(const ELockHold&) = delete;
};
