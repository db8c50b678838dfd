#pragma once
#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "core/layer.h"
#include "core/regularizer.h"
#include "kernels/kernel_table.h"

namespace tarvic::core {

// A saved optimizer state, read and checked against an optimizer's parameters but not yet
// applied (see Optimizer::read_state).
struct OptimizerState {
    virtual ~OptimizerState() = default;
};

// An update rule over a list of parameters. Never clears gradients: the training driver does.
class Optimizer {
public:
    // Throws std::invalid_argument unless the rate is finite and not negative.
    explicit Optimizer(float learning_rate);
    virtual ~Optimizer() = default;
    virtual void set_parameters(const ParameterList& list);
    virtual void step() = 0;
    virtual void save_state(std::ostream& out) const;
    // Reads and checks a whole saved state without changing anything; throws on a damaged
    // stream, or one that does not fit this optimizer (another kind, other parameters).
    // `source` names the stream in messages.
    virtual std::unique_ptr<OptimizerState> read_state(std::istream& in,
                                                       const std::string& source) const;
    // Applies a state that read_state returned.
    virtual void apply_state(std::unique_ptr<OptimizerState> state);
    void load_state(std::istream& in, const std::string& source) {
        apply_state(read_state(in, source));
    }
    virtual float get_learning_rate() const { return learning_rate_.load(std::memory_order_relaxed); }
    virtual void set_learning_rate(float rate) {
        learning_rate_.store(rate, std::memory_order_relaxed);
    }
    // The graph this optimizer trains: the one built last with it (JITGraph ids), so that a
    // graph built again with the same optimizer takes it over from the one before.
    void take_over(std::uint64_t graph_id) { trainer_.store(graph_id); }
    bool trained_by(std::uint64_t graph_id) const { return trainer_.load() == graph_id; }

    // Held by the graph operation that steps or reads it (autograd/ownership.h).
    autograd::Claim& claim() const { return claim_; }

protected:
    ParameterList params;
    std::atomic<float> learning_rate_;

private:
    std::atomic<std::uint64_t> trainer_{0};
    mutable autograd::Claim claim_;
};

// w -= learning_rate * g for every parameter that requires gradients.
class SGD : public Optimizer {
public:
    using Optimizer::Optimizer;
    void step() override;
    // SGD keeps no state: its saved state is empty, and only an empty one fits it.
    std::unique_ptr<OptimizerState> read_state(std::istream& in,
                                               const std::string& source) const override;
};

// Adam with bias corrections folded into the update:
// w -= (m * lr) / ((sqrt(v / c2) + eps) * c1), c1 = 1 - beta1^t, c2 = 1 - beta2^t.
class Adam : public Optimizer {
public:
    using Optimizer::Optimizer;
    void set_parameters(const ParameterList& list) override;
    void step() override;
    // Exactly `l2.apply` on the registered parameters followed by `step()`, returning the
    // penalty, in one sweep that decays and updates each chunk of a parameter while it is in
    // cache. Only for a list that names no parameter twice (the two passes would then see
    // different values).
    float step_with_l2(const L2Regularizer& l2);
    // Layout: i32 step count, u64 N, N x (i64 rows, i64 cols, values) first moments,
    // then N blocks of second-moment values shaped like the matching first moment.
    void save_state(std::ostream& out) const override;
    // Refuses a stream that is truncated, empty (an SGD state), or whose entry count or
    // shapes do not match the registered parameters.
    std::unique_ptr<OptimizerState> read_state(std::istream& in,
                                               const std::string& source) const override;
    void apply_state(std::unique_ptr<OptimizerState> state) override;

    const float beta1 = 0.9f;
    const float beta2 = 0.999f;
    const float epsilon = 1e-8f;

private:
    // The step's constants, fixed once per step.
    using StepConstants = kernels::AdamConstants;
    StepConstants begin_step();
    // Whether parameter i's moments have its value's shape.
    bool moments_match(std::size_t i) const;
    // Checks parameter i and its moments; false when the parameter takes no update.
    bool ready_for_update(std::size_t i) const;
    // The update of parameter i's elements [begin, end).
    void update_range(std::size_t i, const StepConstants& k, Eigen::Index begin,
                      Eigen::Index end);

    std::vector<Matrix> first_moments_;
    std::vector<Matrix> second_moments_;
    int step_count_ = 0;
};

}  // namespace tarvic::core
