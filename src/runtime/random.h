#pragma once
#include <cstdint>
#include <mutex>
#include <random>

namespace tarvic::runtime {

// The one process-wide generator behind initialisation, dropout masks and shuffling.
// Created on first use from one 32-bit value of the system random device.
std::mt19937& shared_rng();

// Serialises whole consumer calls (a mask fill, a shuffle, an initialisation) so that two
// threads drawing at once cannot corrupt the state; within one thread the sequence is exact.
class RngLock {
public:
    RngLock();
    std::mt19937& generator() { return rng_; }

private:
    std::mt19937& rng_;
    std::lock_guard<std::mutex> guard_;
};

// Reseeds the shared generator (and the C library's) so that its next outputs are those of
// a freshly constructed std::mt19937(seed).
void set_seed(std::uint32_t seed);

// Uniform integer in [0, k) by masking to the bit width of k - 1 and rejecting; k >= 1.
std::uint32_t draw_below(std::mt19937& rng, std::uint32_t k);

}  // namespace tarvic::runtime
