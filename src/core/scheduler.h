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
    // Called after every epoch of fast_fit.
    virtual void step() = 0;
    // Called after every optimizer step of the graph it is set on (every batch).
    virtual void batch_step() {}

    Optimizer& controlled() const { return *optimizer; }
    // Held by the graph operation that steps it (autograd/ownership.h).
    autograd::Claim& claim() const { return claim_; }

protected:
    std::shared_ptr<Optimizer> optimizer;

private:
    mutable autograd::Claim claim_;
};

// Multiplies the learning rate by gamma at every step_size-th call of step().
// A step_size of 0 never decays; a negative one behaves like its absolute value.
class StepLR : public Scheduler {
public:
    // Throws std::invalid_argument unless gamma is finite and not negative.
    StepLR(std::shared_ptr<Optimizer> optimizer, int step_size, float gamma);
    void step() override;

    const int step_size;
    const float gamma;

private:
    std::atomic<int> epoch_counter_{0};
};

}  // namespace tarvic::core
