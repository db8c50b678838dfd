// The engine's thread count for the corvane package, as plain C functions that corvane calls
// through ctypes on this extension's own file (python/corvane/_threads.py): crv_core's Python
// surface is fixed, and these settings are the package's. Counts below 0 are refused in Python.
#include "runtime/parallel.h"

#define CRV_EXPORT extern "C" __attribute__((visibility("default")))

// The process's count (0: back to the default).
CRV_EXPORT void crv_set_num_threads(int n) { tarvic::runtime::set_threads(n); }

// What a parallel call of the calling thread may use now.
CRV_EXPORT int crv_get_num_threads() { return tarvic::runtime::max_threads(); }

// The calling thread's own limit (0: none); returns the previous one.
CRV_EXPORT int crv_set_thread_limit(int n) { return tarvic::runtime::set_thread_limit(n); }

// The count the process starts with (OMP_NUM_THREADS, else the cores it may use).
CRV_EXPORT int crv_default_num_threads() { return tarvic::runtime::default_threads(); }
