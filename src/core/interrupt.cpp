/*
 * Holds the bindings' signal check; SignalPoll calls it when one is set.
 */
#include "core/interrupt.h"

#include <atomic>

namespace tarvic::core {

namespace {
std::atomic<SignalCheck> g_signal_check{nullptr};
}  // namespace

void set_signal_check(SignalCheck check) { g_signal_check.store(check); }

void SignalPoll::check() {
    // Unset, polling does nothing.
    if (SignalCheck check = g_signal_check.load()) check();
}

}  // namespace tarvic::core
