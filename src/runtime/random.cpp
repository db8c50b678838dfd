#include "runtime/random.h"

#include <pthread.h>

#include <cstdlib>

namespace tarvic::runtime {

namespace {
std::mutex& rng_mutex() {
    static std::mutex m;
    // A fork copies the lock as it is: held by a thread that trains (a shuffle, a dropout
    // mask), the child, where that thread does not exist, would wait for it forever. The
    // forking thread takes the lock across the fork, so both processes start with it free.
    static const int registered = pthread_atfork([] { m.lock(); }, [] { m.unlock(); },
                                                 [] { m.unlock(); });
    static_cast<void>(registered);
    return m;
}
}  // namespace

std::mt19937& shared_rng() {
    // A throwing initialiser leaves the static uncreated; the next call tries again.
    static std::mt19937 rng([] {
        std::random_device device("/dev/urandom");
        return static_cast<std::mt19937::result_type>(device());
    }());
    return rng;
}

namespace {
thread_local std::shared_ptr<std::mt19937> scoped_rng;
}  // namespace

const std::mt19937* thread_generator() { return scoped_rng.get(); }

// A thread's own generator is never drawn from by another thread: no lock.
RngLock::RngLock()
    : rng_(scoped_rng ? *scoped_rng : shared_rng()),
      guard_(scoped_rng ? std::unique_lock<std::mutex>()
                        : std::unique_lock<std::mutex>(rng_mutex())) {}

GeneratorScope::GeneratorScope(std::shared_ptr<std::mt19937> rng)
    : replaced_(std::move(scoped_rng)) {
    scoped_rng = std::move(rng);
}

GeneratorScope::~GeneratorScope() { scoped_rng = std::move(replaced_); }

// Always the shared generator, also inside a GeneratorScope.
void set_seed(std::uint32_t seed) {
    std::lock_guard<std::mutex> guard(rng_mutex());
    shared_rng().seed(seed);
    std::srand(seed);
}

std::uint32_t draw_below(std::mt19937& rng, std::uint32_t k) {
    if (k <= 1) return 0;
    const std::uint32_t top = k - 1;
    int bits = 0;
    while (bits < 32 && (top >> bits) != 0) ++bits;
    const std::uint32_t mask = bits == 32 ? 0xFFFFFFFFu : ((1u << bits) - 1u);
    for (;;) {
        const std::uint32_t candidate = static_cast<std::uint32_t>(rng()) & mask;
        if (candidate < k) return candidate;
    }
}

}  // namespace tarvic::runtime
