#pragma once
// Optimizers that keep a fixed number of state matrices ("slots") per parameter, each shaped
// like the parameter (momentum buffers, moment estimates), and a step count. One class does
// what they share: zeroed slots for new parameters, the element-block sweep of a step, and
// their saved state, which names its kind so that another optimizer's state is refused by name.
//
// Saved state layout: 4-byte kind tag, i32 step count, u64 N parameters, u32 K slots, then for
// each slot k, for each parameter i: i64 rows, i64 cols, rows x cols float32 values.
#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "core/optimizer.h"

namespace tarvic::optimizers {

using core::ParameterList;

class SlotOptimizer : public core::Optimizer {
public:
    // `kind` is a 4-character tag; `name` is how messages call the optimizer.
    SlotOptimizer(float learning_rate, const char* kind, const char* name, int slots);

    void set_parameters(const ParameterList& list) final;
    void step() final;
    void save_state(std::ostream& out) const final;
    std::unique_ptr<core::OptimizerState> read_state(std::istream& in,
                                                     const std::string& source) const final;
    void apply_state(std::unique_ptr<core::OptimizerState> state) final;

    int steps() const { return step_count_; }
    const std::string name;

protected:
    static constexpr int kMaxSlots = 3;
    using Slots = std::array<float*, kMaxSlots>;
    // Fixes the step's constants (the learning rate, bias corrections); t counts from 1.
    virtual void begin_step(int t) = 0;
    // Updates elements [0, n) of one parameter: w (value), g (gradient), its slots.
    virtual void update(float* w, const float* g, const Slots& slots, Eigen::Index n) const = 0;

private:
    const std::array<char, 4> kind_;
    const int slot_count_;
    // slots_[k][i]: slot k of parameter i.
    std::vector<std::vector<Matrix>> slots_;
    int step_count_ = 0;
};

}  // namespace tarvic::optimizers
