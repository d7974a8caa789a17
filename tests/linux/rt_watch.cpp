// Interposers for rt_watch.h. Definitions in the executable take the place
// of the C library's for every caller (the static engine library, the C++
// runtime); each counts, then calls the C library's own function.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "rt_watch.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C" {
// The heap interposers forward to these glibc entry points rather than to a pointer from dlsym:
// dlsym may allocate itself, and a malloc that needed dlsym first would then call itself.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

// Slots are claimed once and not given back, so this bounds the distinct thread ids over the whole
// process run, not the threads alive at one time. Calls from a thread that finds no slot are made
// but not counted.
const int MAX_THREADS = 64;
// One thread's counters. tid 0 marks a free slot, as no Linux thread has that id. n counts by
// RtKind; first names the call that took the count from 0 to 1, and its strings are literals, so
// nothing is copied or freed.
struct Slot {
    std::atomic<pid_t> tid;
    std::atomic<long> n[RT_KINDS];
    std::atomic<const char*> first[RT_KINDS];
};
Slot slots[MAX_THREADS];
std::atomic<int> armed{0};
// Addresses of the mutexes that may be taken without being counted; null marks a free entry.
std::atomic<const void*> allowed[4];
// A depth rather than a flag, so RtExempt scopes can nest: leaving the inner of two takes it from
// 2 to 1 and the thread stays exempt. Being per thread, it hides nothing that other threads do.
thread_local int exempt = 0;
// Set while this thread is inside note_from, so that an intercepted call made by the bookkeeping
// itself (dladdr, for one) is neither counted nor noted recursively.
thread_local int in_note = 0;
std::atomic<int> planted{0};

// Finds the calling thread's slot without a lock or an allocation, since it runs inside malloc and
// pthread_mutex_lock. The pointer is cached per thread, so the table is searched once. A later
// thread that is given an ended thread's id takes over that slot, and their counts add up there.
Slot* my_slot() {
    static thread_local Slot* mine = nullptr;
    if (mine) return mine;
    pid_t me = gettid();
    for (Slot& s : slots) {
        pid_t t = s.tid.load();
        if (t == me) return mine = &s;
        if (t == 0) {
            pid_t z = 0;
            // Two threads may see the same free slot; the exchange lets one of them have it, and
            // the loser moves on to the next.
            if (s.tid.compare_exchange_strong(z, me) || z == me) return mine = &s;
        }
    }
    return nullptr;
}

// Calls that the sound library (or a device plugin it loaded) makes inside
// a device call are the device's business, not the engine's: a thread's
// documented device calls may block.
bool from_device(const void* caller) {
    Dl_info info;
    if (!caller || !dladdr(caller, &info) || !info.dli_fname) return false;
    // Matches anywhere in the path, so libasound.so.2 passes as well as a plugin called
    // libasound_module_pcm_x.so. An address that cannot be resolved to an object counts against
    // the engine.
    return std::strstr(info.dli_fname, "libasound") != nullptr;
}

// The common path of the interposers. caller is the return address of the interposer, hence the
// code that made the call. The cheap tests come first, so dladdr runs only for calls made while
// armed and not exempt.
void note_from(RtKind k, const char* what, const void* caller) {
    // The acquire pairs with the release in rt_arm: a thread that sees the watch armed also sees
    // the counters zeroed.
    if (!armed.load(std::memory_order_acquire) || exempt || in_note) return;
    in_note = 1;
    if (from_device(caller)) {
        in_note = 0;
        return;
    }
    if (Slot* s = my_slot()) {
        // fetch_add returns the old value, so exactly one call after arming sees 0 and leaves its
        // name.
        if (s->n[k].fetch_add(1) == 0) s->first[k].store(what);
    }
    in_note = 0;
}

// The C library's function behind an interposer, looked up on first use.
// The cache is constant-initialised, so no guard (and no lock) is involved.
#define note(k, what) note_from(k, what, __builtin_return_address(0))

void* real(std::atomic<void*>& cache, const char* name) {
    void* f = cache.load(std::memory_order_relaxed);
    if (!f) {
        // RTLD_NEXT searches the objects loaded after the executable, so it finds the C library's
        // function and not the interposer of the same name. Threads racing here store the same
        // pointer, which is why relaxed order is enough.
        f = dlsym(RTLD_NEXT, name);
        if (!f) std::abort();
        cache.store(f, std::memory_order_relaxed);
    }
    return f;
}

// Declares real_name with the interposer's own signature, and one cache for each function that
// uses it.
#define REAL(name)                                    \
    static std::atomic<void*> cache_##name{nullptr}; \
    auto real_##name = (decltype(&::name))real(cache_##name, #name)

}  // namespace

// Takes the first free entry; with all four in use the address is dropped and that lock goes on
// being counted.
void rt_allow_lock(const void* m) {
    for (auto& a : allowed) {
        const void* z = nullptr;
        if (a.compare_exchange_strong(z, m)) return;
    }
}
// Needed before another engine's locks are allowed: at two locks an engine, the four entries are
// full after two engines.
void rt_clear_allowed() {
    for (auto& a : allowed) a.store(nullptr);
}
void rt_arm() {
    // Only counts and names are reset. The tids must stay, because running threads hold cached
    // pointers to their slots.
    for (Slot& s : slots)
        for (int k = 0; k < RT_KINDS; k++) {
            s.n[k].store(0);
            s.first[k].store(nullptr);
        }
    armed.store(1, std::memory_order_release);
}
void rt_disarm() { armed.store(0, std::memory_order_release); }
long rt_total(RtKind k) {
    long t = 0;
    for (Slot& s : slots) t += s.n[k].load();
    return t;
}
// Builds one line for each thread and kind with a count, such as "thread 4711: 2 heap calls, first
// malloc"; an empty string means nothing was counted. The string may allocate, so call it after
// rt_disarm.
std::string rt_report() {
    static const char* kind[RT_KINDS] = {"heap calls", "lock acquisitions", "blocking/system calls"};
    std::string r;
    for (Slot& s : slots)
        for (int k = 0; k < RT_KINDS; k++) {
            long n = s.n[k].load();
            if (!n) continue;
            char line[160];
            std::snprintf(line, sizeof line, "thread %d: %ld %s, first %s\n", (int)s.tid.load(), n,
                          kind[k], s.first[k].load() ? s.first[k].load() : "?");
            r += line;
        }
    return r;
}
RtExempt::RtExempt() { exempt++; }
RtExempt::~RtExempt() { exempt--; }
void rt_plant(bool on) { planted.store(on ? 1 : 0); }

// --- heap ---
extern "C" void* malloc(size_t n) {
    note(RT_HEAP, "malloc");
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
    note(RT_HEAP, "calloc");
    return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
    note(RT_HEAP, "realloc");
    return __libc_realloc(p, n);
}
extern "C" void free(void* p) {
    // Freeing null releases nothing and is not counted.
    if (p) note(RT_HEAP, "free");
    __libc_free(p);
}
extern "C" void* aligned_alloc(size_t a, size_t n) {
    note(RT_HEAP, "aligned_alloc");
    return __libc_memalign(a, n);
}
extern "C" void* memalign(size_t a, size_t n) {
    note(RT_HEAP, "memalign");
    return __libc_memalign(a, n);
}
extern "C" int posix_memalign(void** out, size_t a, size_t n) {
    note(RT_HEAP, "posix_memalign");
    void* p = __libc_memalign(a, n);
    // Reports failure through the return value and leaves *out as it was.
    if (!p) return 12;  // ENOMEM
    *out = p;
    return 0;
}

// --- locks ---
namespace {
bool is_allowed(const void* m) {
    for (auto& a : allowed)
        if (a.load() == m) return true;
    return false;
}
}  // namespace
extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
    REAL(pthread_mutex_lock);
    // Noted before the real call, so a lock that blocks is already on record while it waits.
    if (!is_allowed(m)) note(RT_LOCK, "pthread_mutex_lock");
    return real_pthread_mutex_lock(m);
}
extern "C" int pthread_mutex_trylock(pthread_mutex_t* m) {
    REAL(pthread_mutex_trylock);
    // A try does not wait, but it counts whether or not it gets the mutex.
    if (!is_allowed(m)) note(RT_LOCK, "pthread_mutex_trylock");
    return real_pthread_mutex_trylock(m);
}
extern "C" int pthread_mutex_timedlock(pthread_mutex_t* m, const struct timespec* t) {
    REAL(pthread_mutex_timedlock);
    note(RT_LOCK, "pthread_mutex_timedlock");
    return real_pthread_mutex_timedlock(m, t);
}
// Counts even if m is an allowed lock: the allowance covers taking the engine's locks, not
// sleeping until another thread signals.
extern "C" int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) {
    REAL(pthread_cond_wait);
    note(RT_LOCK, "pthread_cond_wait");
    return real_pthread_cond_wait(c, m);
}
extern "C" int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m,
                                      const struct timespec* t) {
    REAL(pthread_cond_timedwait);
    note(RT_LOCK, "pthread_cond_timedwait");
    return real_pthread_cond_timedwait(c, m, t);
}
extern "C" int pthread_cond_signal(pthread_cond_t* c) {
    REAL(pthread_cond_signal);
    note(RT_LOCK, "pthread_cond_signal");
    return real_pthread_cond_signal(c);
}
extern "C" int pthread_cond_broadcast(pthread_cond_t* c) {
    REAL(pthread_cond_broadcast);
    note(RT_LOCK, "pthread_cond_broadcast");
    return real_pthread_cond_broadcast(c);
}
extern "C" int pthread_rwlock_rdlock(pthread_rwlock_t* l) {
    REAL(pthread_rwlock_rdlock);
    note(RT_LOCK, "pthread_rwlock_rdlock");
    return real_pthread_rwlock_rdlock(l);
}
extern "C" int pthread_rwlock_wrlock(pthread_rwlock_t* l) {
    REAL(pthread_rwlock_wrlock);
    note(RT_LOCK, "pthread_rwlock_wrlock");
    return real_pthread_rwlock_wrlock(l);
}
// Joins and semaphores are filed under locks, as they too wait for or wake another thread.
extern "C" int pthread_join(pthread_t t, void** r) {
    REAL(pthread_join);
    note(RT_LOCK, "pthread_join");
    return real_pthread_join(t, r);
}
extern "C" int sem_wait(sem_t* s) {
    REAL(sem_wait);
    note(RT_LOCK, "sem_wait");
    return real_sem_wait(s);
}
extern "C" int sem_post(sem_t* s) {
    REAL(sem_post);
    note(RT_LOCK, "sem_post");
    return real_sem_post(s);
}

// --- blocking and system calls ---
extern "C" ssize_t read(int fd, void* b, size_t n) {
    REAL(read);
    note(RT_CALL, "read");
    return real_read(fd, b, n);
}
extern "C" ssize_t write(int fd, const void* b, size_t n) {
    REAL(write);
    note(RT_CALL, "write");
    return real_write(fd, b, n);
}
extern "C" int open(const char* p, int f, ...) {
    REAL(open);
    note(RT_CALL, "open");
    va_list a;
    va_start(a, f);
    mode_t m = (f & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(a, int) : 0;
    va_end(a);
    return real_open(p, f, m);
}
extern "C" int open64(const char* p, int f, ...) {
    REAL(open64);
    note(RT_CALL, "open64");
    va_list a;
    va_start(a, f);
    mode_t m = (f & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(a, int) : 0;
    va_end(a);
    return real_open64(p, f, m);
}
extern "C" int openat(int d, const char* p, int f, ...) {
    REAL(openat);
    note(RT_CALL, "openat");
    va_list a;
    va_start(a, f);
    mode_t m = (f & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(a, int) : 0;
    va_end(a);
    return real_openat(d, p, f, m);
}
extern "C" int close(int fd) {
    REAL(close);
    note(RT_CALL, "close");
    return real_close(fd);
}
// Sleeps count like other blocking calls, so a test that paces itself while armed must hold an
// RtExempt.
extern "C" int nanosleep(const struct timespec* r, struct timespec* rem) {
    REAL(nanosleep);
    note(RT_CALL, "nanosleep");
    return real_nanosleep(r, rem);
}
extern "C" int clock_nanosleep(clockid_t c, int f, const struct timespec* r, struct timespec* rem) {
    REAL(clock_nanosleep);
    note(RT_CALL, "clock_nanosleep");
    return real_clock_nanosleep(c, f, r, rem);
}
extern "C" int usleep(useconds_t u) {
    REAL(usleep);
    note(RT_CALL, "usleep");
    return real_usleep(u);
}
extern "C" int poll(struct pollfd* f, nfds_t n, int t) {
    REAL(poll);
    note(RT_CALL, "poll");
    return real_poll(f, n, t);
}
extern "C" int select(int n, fd_set* r, fd_set* w, fd_set* e, struct timeval* t) {
    REAL(select);
    note(RT_CALL, "select");
    return real_select(n, r, w, e, t);
}
extern "C" int ioctl(int fd, unsigned long req, ...) {
    REAL(ioctl);
    note(RT_CALL, "ioctl");
    va_list a;
    va_start(a, req);
    void* arg = va_arg(a, void*);
    va_end(a);
    return real_ioctl(fd, req, arg);
}
extern "C" int sched_yield(void) {
    REAL(sched_yield);
    note(RT_CALL, "sched_yield");
    return real_sched_yield();
}
extern "C" long syscall(long nr, ...) {
    static std::atomic<void*> cache{nullptr};
    auto real_syscall = (long (*)(long, ...))real(cache, "syscall");
    // A raw futex call gets its own name, so that waiting or waking without a pthread function can
    // be told apart in the report. It still counts as RT_CALL, not RT_LOCK.
    if (nr != SYS_gettid) note(RT_CALL, nr == SYS_futex ? "syscall(futex)" : "syscall");
    va_list a;
    va_start(a, nr);
    // A Linux system call takes at most six arguments, and the wrapper cannot tell how many were
    // given, so it hands on all six.
    long x[6];
    for (long& v : x) v = va_arg(a, long);
    va_end(a);
    return real_syscall(nr, x[0], x[1], x[2], x[3], x[4], x[5]);
}
extern "C" void* mmap(void* p, size_t n, int pr, int f, int fd, off_t o) {
    REAL(mmap);
    note(RT_CALL, "mmap");
    return real_mmap(p, n, pr, f, fd, o);
}
extern "C" int munmap(void* p, size_t n) {
    REAL(munmap);
    note(RT_CALL, "munmap");
    return real_munmap(p, n);
}
// stdio writes reach the kernel through the C library's internal calls, so
// the entry points themselves count.
extern "C" int vfprintf(FILE* f, const char* fmt, va_list a) {
    REAL(vfprintf);
    note(RT_CALL, "vfprintf");
    return real_vfprintf(f, fmt, a);
}
extern "C" int fprintf(FILE* f, const char* fmt, ...) {
    // Variable arguments cannot be passed on to fprintf, so the real vfprintf does the work. Using
    // its pointer, not the interposer above, keeps one fprintf from counting twice.
    REAL(vfprintf);
    note(RT_CALL, "fprintf");
    va_list a;
    va_start(a, fmt);
    int r = real_vfprintf(f, fmt, a);
    va_end(a);
    return r;
}
extern "C" int fputs(const char* s, FILE* f) {
    REAL(fputs);
    note(RT_CALL, "fputs");
    return real_fputs(s, f);
}
extern "C" size_t fwrite(const void* p, size_t s, size_t n, FILE* f) {
    REAL(fwrite);
    note(RT_CALL, "fwrite");
    return real_fwrite(p, s, n, f);
}
extern "C" FILE* fopen(const char* p, const char* m) {
    REAL(fopen);
    note(RT_CALL, "fopen");
    return real_fopen(p, m);
}

// The planted fault: a heap call, a foreign lock and a write deep inside a
// render, where the filter stage computes new coefficients (exp2f).
extern "C" float exp2f(float x) {
    static std::atomic<void*> cache{nullptr};
    auto real_exp2f = (float (*)(float))real(cache, "exp2f");
    if (planted.load(std::memory_order_relaxed)) {
        static pthread_mutex_t foreign = PTHREAD_MUTEX_INITIALIZER;
        // volatile keeps the compiler from dropping the malloc and free as a pair without effect.
        static void* volatile keep;
        keep = malloc(16);
        free(keep);
        pthread_mutex_lock(&foreign);
        pthread_mutex_unlock(&foreign);
        static int fd = -1;
        if (fd < 0) {
            // Exempt because the report names only the first call of each kind: otherwise "open"
            // would take the place of "write", which the planted-fault test looks for. The
            // descriptor is kept for later calls.
            RtExempt e;
            fd = open("/dev/null", O_WRONLY);
        }
        if (write(fd, "x", 1) < 0) std::abort();
    }
    return real_exp2f(x);
}
