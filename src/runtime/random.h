#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>

namespace tarvic::runtime {

// The one process-wide generator behind initialisation, dropout masks and shuffling.
// Created on first use from one 32-bit value of the system random device.
std::mt19937& shared_rng();

// Gives a consumer call (a mask fill, a shuffle, an initialisation) the generator it draws
// from: the calling thread's own while a GeneratorScope is open on it, else the shared one,
// locked for the whole call so that two threads drawing at once cannot corrupt its state;
// within one thread the sequence is exact.
class RngLock {
public:
    RngLock();
    std::mt19937& generator() { return rng_; }

private:
    std::mt19937& rng_;
    std::unique_lock<std::mutex> guard_;
};

// Makes `rng` the calling thread's generator until the scope closes, so that a seeded run on
// one thread draws the same numbers whatever other threads draw meanwhile. Scopes nest on a
// thread; each restores the one it replaced.
// The thread shares ownership while the scope is open: a generator dropped meanwhile stays
// valid for the thread's draws.
class GeneratorScope {
public:
    explicit GeneratorScope(std::shared_ptr<std::mt19937> rng);
    ~GeneratorScope();
    GeneratorScope(const GeneratorScope&) = delete;
    GeneratorScope& operator=(const GeneratorScope&) = delete;

private:
    std::shared_ptr<std::mt19937> replaced_;
};

// The generator the innermost open GeneratorScope gave this thread, or nullptr.
const std::mt19937* thread_generator();

// Reseeds the shared generator (and the C library's) so that its next outputs are those of
// a freshly constructed std::mt19937(seed).
void set_seed(std::uint32_t seed);

// Uniform integer in [0, k) by masking to the bit width of k - 1 and rejecting; k >= 1.
std::uint32_t draw_below(std::mt19937& rng, std::uint32_t k);

}  // namespace tarvic::runtime
