/* Test shim, loaded with LD_PRELOAD: regular-file writes fail with ENOSPC
 * once DECK_DISK_BYTES bytes have been written, as on a full disk. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

/* -1 means not read yet; afterwards it holds the bytes left, shared by the regular files this
   process writes. */
static long long budget = -1;

/* Pipes and terminals are not charged, so messages still get out once the disk is "full". Without
   the variable the budget is practically endless. */
static int limited(int fd) {
    struct stat st;
    if (budget < 0) {
        const char* e = getenv("DECK_DISK_BYTES");
        budget = e ? atoll(e) : (1LL << 62);
    }
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

static ssize_t take(int fd, size_t n) {
    if (!limited(fd)) return (ssize_t)n;
    if (budget <= 0) {
        errno = ENOSPC;
        return -1;
    }
    /* With 10 bytes left, a write of 16 is cut to 10, and the next one fails. */
    if ((long long)n > budget) n = (size_t)budget;
    budget -= (long long)n;
    return (ssize_t)n;
}

ssize_t write(int fd, const void* buf, size_t n) {
    static ssize_t (*real)(int, const void*, size_t);
    /* RTLD_NEXT finds the library's own write; calling it by name would recurse. */
    if (!real) real = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    ssize_t k = take(fd, n);
    if (k < 0) return k;
    return real(fd, buf, (size_t)k);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
    static ssize_t (*real)(int, const void*, size_t, off_t);
    if (!real) real = (ssize_t(*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
    ssize_t k = take(fd, n);
    if (k < 0) return k;
    return real(fd, buf, (size_t)k, off);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) { return pwrite(fd, buf, n, off); }
