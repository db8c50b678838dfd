#include "runtime/parallel.h"

#include <pthread.h>

#include <exception>
#include <mutex>

namespace tarvic::runtime {

namespace {
void compute_on_one_thread() { omp_set_num_threads(1); }
}  // namespace

void single_thread_in_forked_children() {
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, &compute_on_one_thread); });
}

namespace detail {

void run_chunks(Eigen::Index chunks, ChunkFunction function, void* context) {
    if (chunks <= 0) return;
    const int threads = in_parallel_chunk() ? 1 : max_threads();
    if (threads <= 1 || chunks == 1) {
        for (Eigen::Index chunk = 0; chunk < chunks; ++chunk) function(context, chunk, 0);
        return;
    }
    // Chunks are handed out one at a time, so a thread whose core is busy with another process
    // delays only the chunk it holds. The failure of the lowest chunk wins, whichever thread
    // got there first.
    const FloatMode mode = current_float_mode();
    std::exception_ptr failure;
    Eigen::Index failed_chunk = chunks;
    std::mutex failure_lock;
#pragma omp parallel num_threads(static_cast<int>(std::min<Eigen::Index>(threads, chunks)))
    {
        FloatModeScope caller_mode(mode);
        const int slot = omp_get_thread_num();
#pragma omp for schedule(dynamic, 1)
        for (Eigen::Index chunk = 0; chunk < chunks; ++chunk) {
            try {
                function(context, chunk, slot);
            } catch (...) {
                std::lock_guard<std::mutex> lock(failure_lock);
                if (chunk < failed_chunk) {
                    failed_chunk = chunk;
                    failure = std::current_exception();
                }
            }
        }
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace detail

}  // namespace tarvic::runtime
