// The engine's lock type: a priority-inheriting mutex on Linux, a critical
// section on Windows.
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
inline bool elock_try(elock_t* l) { return TryEnterCriticalSection(&l->cs) != 0; }
#elif defined(VEXDSP_BACKEND)
// The writer renders at real-time priority under this lock, and host threads
// (a display polling the status) take it too. With priority inheritance a
// host thread that holds it runs at the waiting writer's priority until it
// lets go, so a busy thread of middle priority cannot keep the writer
// waiting. The mutex lives in src/backend_linux/elock.cpp; here it is only
// storage, so the engine's core includes no POSIX header.
struct elock_t {
    alignas(16) unsigned char m[64];  // a pthread_mutex_t (elock.cpp checks the fit)
};
void elock_init(elock_t* l);
void elock_take(elock_t* l);
void elock_give(elock_t* l);
bool elock_try(elock_t* l);  // takes the lock only when it is free
#else
#include <mutex>

struct elock_t {
    std::mutex m;
};
inline void elock_init(elock_t*) {}
inline void elock_take(elock_t* l) { l->m.lock(); }
inline void elock_give(elock_t* l) { l->m.unlock(); }
inline bool elock_try(elock_t* l) { return l->m.try_lock(); }
#endif

// Holds a lock for one scope.
struct ELockHold {
    elock_t* l;
    explicit ELockHold(elock_t* x) : l(x) { elock_take(l); }
    ~ELockHold() { elock_give(l); }
    ELockHold(const ELockHold&) = delete;
    ELockHold& operator=(const ELockHold&) = delete;
};
