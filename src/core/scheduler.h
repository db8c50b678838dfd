#pragma once
#include <atomic>
#include <memory>

#include "core/optimizer.h"

namespace tarvic::core {

// Changes an optimizer's learning rate as training proceeds; co-owns the optimizer.
class Scheduler {
public:
    explicit Scheduler(std::shared_ptr<Optimizer> optimizer);
    virtual ~Scheduler() = default;
    virtual void step() = 0;

protected:
    std::shared_ptr<Optimizer> optimizer;
};

// Multiplies the learning rate by gamma at every step_size-th call of step().
// A step_size of 0 never decays; a negative one behaves like its absolute value.
class StepLR : public Scheduler {
public:
    StepLR(std::shared_ptr<Optimizer> optimizer, int step_size, float gamma)
        : Scheduler(std::move(optimizer)), step_size(step_size), gamma(gamma) {}
    void step() override;

    const int step_size;
    const float gamma;

private:
    std::atomic<int> epoch_counter_{0};
};

}  // namespace tarvic::core
