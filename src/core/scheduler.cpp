/*
 * Scheduler refuses a null optimizer. StepLR checks gamma, counts calls of step() atomically, and
 * scales the optimizer's rate on every step_size-th call.
 */
#include "core/scheduler.h"

#include <cmath>
#include <stdexcept>

#include "core/format.h"

namespace tarvic::core {

Scheduler::Scheduler(std::shared_ptr<Optimizer> controlled) : optimizer(std::move(controlled)) {
    if (!optimizer) throw std::invalid_argument("StepLR expects an Optimizer, got None");
}

StepLR::StepLR(std::shared_ptr<Optimizer> controlled, int step_size, float gamma)
    : Scheduler(std::move(controlled)), step_size(step_size), gamma(gamma) {
    if (!(std::isfinite(gamma) && gamma >= 0.0f))
        throw std::invalid_argument("StepLR: gamma must be finite and not negative, got " +
                                    format_float(gamma));
}

void StepLR::step() {
    const int count = ++epoch_counter_;
    // The zero test comes first to avoid a division by zero. With step_size 3, counts 3, 6 and 9
    // decay. C++'s remainder takes the dividend's sign, so a step_size of -3 acts the same.
    if (step_size == 0 || count % step_size != 0) return;
    optimizer->set_learning_rate(optimizer->get_learning_rate() * gamma);
}

}  // namespace tarvic::core
