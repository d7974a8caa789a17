// The engine lock on Linux: a mutex with priority inheritance (see
// engine/elock.h for why).
#include <pthread.h>

#include <new>

#include "engine/elock.h"

static_assert(sizeof(pthread_mutex_t) <= sizeof(elock_t::m), "the mutex fits its storage");
static_assert(alignof(pthread_mutex_t) <= alignof(elock_t), "the storage is aligned for it");

static pthread_mutex_t* mutex_of(elock_t* l) {
    return std::launder(reinterpret_cast<pthread_mutex_t*>(l->m));
}

void elock_init(elock_t* l) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    // Refused only where the kernel has no priority-inheriting futexes; the
    // lock then works as a plain mutex.
    pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT);
    pthread_mutex_t* m = new (l->m) pthread_mutex_t;
    if (pthread_mutex_init(m, &a) != 0) pthread_mutex_init(m, nullptr);
    pthread_mutexattr_destroy(&a);
}

void elock_take(elock_t* l) { pthread_mutex_lock(mutex_of(l)); }
void elock_give(elock_t* l) { pthread_mutex_unlock(mutex_of(l)); }
bool elock_try(elock_t* l) { return pthread_mutex_trylock(mutex_of(l)) == 0; }
