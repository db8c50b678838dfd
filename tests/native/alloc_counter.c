/*
 * Heap-allocation counter, loaded with LD_PRELOAD.
 *
 * Replaces malloc, calloc, realloc and the aligned allocators (aligned_alloc, posix_memalign,
 * memalign, valloc, pvalloc) with wrappers that count each request and then hand it to glibc's
 * own implementation (__libc_*). C++ operator new is covered because libstdc++ implements it
 * with malloc. Counting is off until alloc_counter_start(); the counters are read through the
 * tiny C API below, for example with ctypes.CDLL(path_of_this_library).
 *
 * With ALLOC_COUNTER_BACKTRACE=N in the environment, the first N counted allocations print a
 * stack trace to standard error, to find where an unexpected allocation comes from.
 */
#define _GNU_SOURCE
#include <execinfo.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *ptr, size_t size);
extern void *__libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void *ptr);

static volatile int counting = 0;
static unsigned long long calls = 0;
static unsigned long long bytes = 0;
static unsigned long long largest = 0;
static long backtraces_left = 0;
static __thread int inside = 0; /* the backtrace machinery allocates too: do not count that */

static void count(size_t size) {
    if (!counting || inside) return;
    __atomic_add_fetch(&calls, 1, __ATOMIC_RELAXED);
    __atomic_add_fetch(&bytes, (unsigned long long)size, __ATOMIC_RELAXED);
    unsigned long long seen = __atomic_load_n(&largest, __ATOMIC_RELAXED);
    while (size > seen &&
           !__atomic_compare_exchange_n(&largest, &seen, (unsigned long long)size, 0,
                                        __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    if (__atomic_load_n(&backtraces_left, __ATOMIC_RELAXED) > 0 &&
        __atomic_sub_fetch(&backtraces_left, 1, __ATOMIC_RELAXED) >= 0) {
        inside = 1;
        void *frames[48];
        int n = backtrace(frames, 48);
        char header[64];
        int len = snprintf(header, sizeof header, "alloc_counter: %zu bytes at\n", size);
        if (len > 0) (void)!write(2, header, (size_t)len);
        backtrace_symbols_fd(frames, n, 2);
        inside = 0;
    }
}

void *malloc(size_t size) {
    count(size);
    return __libc_malloc(size);
}

void *calloc(size_t n, size_t size) {
    size_t total;
    count(__builtin_mul_overflow(n, size, &total) ? SIZE_MAX : total);
    return __libc_calloc(n, size);
}

void *realloc(void *ptr, size_t size) {
    count(size);
    return __libc_realloc(ptr, size);
}

void free(void *ptr) { __libc_free(ptr); }

void *memalign(size_t alignment, size_t size) {
    count(size);
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) {
    count(size);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size) {
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) return 22; /* EINVAL */
    count(size);
    void *p = __libc_memalign(alignment, size);
    if (p == NULL && size != 0) return 12; /* ENOMEM */
    *out = p;
    return 0;
}

void *valloc(size_t size) {
    count(size);
    return __libc_memalign((size_t)sysconf(_SC_PAGESIZE), size);
}

void *pvalloc(size_t size) {
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    size_t rounded = (size + page - 1) / page * page;
    count(rounded);
    return __libc_memalign(page, rounded);
}

/* ---- API ---- */

void alloc_counter_start(void) {
    __atomic_store_n(&calls, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&bytes, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&largest, 0, __ATOMIC_RELAXED);
    const char *env = getenv("ALLOC_COUNTER_BACKTRACE");
    __atomic_store_n(&backtraces_left, env ? atol(env) : 0, __ATOMIC_RELAXED);
    __atomic_store_n(&counting, 1, __ATOMIC_SEQ_CST);
}

void alloc_counter_stop(void) { __atomic_store_n(&counting, 0, __ATOMIC_SEQ_CST); }

unsigned long long alloc_counter_calls(void) { return __atomic_load_n(&calls, __ATOMIC_RELAXED); }

unsigned long long alloc_counter_bytes(void) { return __atomic_load_n(&bytes, __ATOMIC_RELAXED); }

unsigned long long alloc_counter_largest(void) {
    return __atomic_load_n(&largest, __ATOMIC_RELAXED);
}
