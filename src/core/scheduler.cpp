#include "core/scheduler.h"

#include <stdexcept>

namespace tarvic::core {

Scheduler::Scheduler(std::shared_ptr<Optimizer> controlled) : optimizer(std::move(controlled)) {
    if (!optimizer) throw std::invalid_argument("StepLR expects an Optimizer, got None");
}

void StepLR::step() {
    const int count = ++epoch_counter_;
    if (step_size == 0 || count % step_size != 0) return;
    optimizer->set_learning_rate(optimizer->get_learning_rate() * gamma);
}

}  // namespace tarvic::core
