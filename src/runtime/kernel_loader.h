#pragma once
// The kernel object the engine computes with (kernels/kernel_table.h): the one compiled for the
// widest instruction set this CPU runs, or a lower one that CRV_ISA names ("x86-64", "avx2",
// "avx512"; "armv8-a" on arm64; a set the CPU lacks means its best). Loaded once, at import.
#include <atomic>
#include <string>

#include "kernels/kernel_table.h"

namespace tarvic::runtime {

namespace detail {
extern std::atomic<const kernels::Table*> g_kernels;
const kernels::Table& load_kernels_once();
}  // namespace detail

// The loaded table; loads it on first use. Throws std::runtime_error when the object cannot be
// loaded, std::invalid_argument for an unknown CRV_ISA.
inline const kernels::Table& kernels() {
    const kernels::Table* table = detail::g_kernels.load(std::memory_order_acquire);
    return table != nullptr ? *table : detail::load_kernels_once();
}

struct KernelChoice {
    std::string instruction_set;  // what the loaded object was compiled for
    std::string requested;        // CRV_ISA, empty when unset
    std::string best;             // the widest set this CPU runs
    std::string products;         // which library computes products
    std::string path;             // the object's file
};
// What was loaded, and why (loads it if needed).
KernelChoice kernel_choice();

}  // namespace tarvic::runtime
