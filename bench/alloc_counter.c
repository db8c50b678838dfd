/* Heap-allocation counter, loaded with LD_PRELOAD.
 *
 * Wraps malloc, calloc, realloc and the aligned allocators (operator new ends in malloc) and
 * counts calls from every thread while counting is switched on. Python reaches the switches
 * through ctypes: alloc_counter_start(), alloc_counter_stop() -> calls counted since start.
 * With ALLOC_COUNTER_BACKTRACES=N the first N counted calls print a backtrace to stderr.
 *
 * Build: cc -O2 -shared -fPIC -o alloc_counter.so alloc_counter.c -ldl
 */
#define _GNU_SOURCE
#include <execinfo.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <unistd.h>

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);

static atomic_int counting;
static atomic_long calls;
static atomic_long bytes;
static atomic_long traces_left;
static __thread int in_trace;  /* backtrace() may allocate: do not count or recurse */

static void note(size_t size) {
    if (!atomic_load_explicit(&counting, memory_order_relaxed) || in_trace) return;
    atomic_fetch_add(&calls, 1);
    atomic_fetch_add(&bytes, (long)size);
    if (atomic_load(&traces_left) > 0 && atomic_fetch_sub(&traces_left, 1) > 0) {
        void *frames[40];
        in_trace = 1;
        int n = backtrace(frames, 40);
        static const char header[] = "--- counted allocation ---\n";
        write(2, header, sizeof header - 1);
        backtrace_symbols_fd(frames, n, 2);
        in_trace = 0;
    }
}

void *malloc(size_t size) { note(size); return __libc_malloc(size); }
void *calloc(size_t n, size_t size) { note(n * size); return __libc_calloc(n, size); }
void *realloc(void *p, size_t size) { note(size); return __libc_realloc(p, size); }
void *memalign(size_t align, size_t size) { note(size); return __libc_memalign(align, size); }
void *aligned_alloc(size_t align, size_t size) { note(size); return __libc_memalign(align, size); }
int posix_memalign(void **out, size_t align, size_t size) {
    note(size);
    void *p = __libc_memalign(align, size);
    if (!p) return 12; /* ENOMEM */
    *out = p;
    return 0;
}

void alloc_counter_start(void) {
    const char *env = getenv("ALLOC_COUNTER_BACKTRACES");
    atomic_store(&traces_left, env ? atol(env) : 0);
    if (env) { void *warm[2]; in_trace = 1; backtrace(warm, 2); in_trace = 0; }
    atomic_store(&calls, 0);
    atomic_store(&bytes, 0);
    atomic_store(&counting, 1);
}

long alloc_counter_stop(void) {
    atomic_store(&counting, 0);
    return atomic_load(&calls);
}

long alloc_counter_bytes(void) { return atomic_load(&bytes); }
