#include "autograd/parallel.h"

#include <pthread.h>

#include <mutex>

namespace tarvic::autograd {

namespace {
void compute_on_one_thread() { omp_set_num_threads(1); }
}  // namespace

void single_thread_in_forked_children() {
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, &compute_on_one_thread); });
}

}  // namespace tarvic::autograd
