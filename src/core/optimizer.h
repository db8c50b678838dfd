#pragma once
#include <iosfwd>
#include <string>
#include <vector>

#include "core/layer.h"
#include "core/regularizer.h"

namespace tarvic::core {

// An update rule over a list of parameters. Never clears gradients: the training driver does.
class Optimizer {
public:
    explicit Optimizer(float learning_rate) : learning_rate(learning_rate) {}
    virtual ~Optimizer() = default;
    virtual void set_parameters(const ParameterList& list);
    virtual void step() = 0;
    // `source` names the stream in error messages.
    virtual void save_state(std::ostream& out) const;
    virtual void load_state(std::istream& in, const std::string& source);
    virtual float get_learning_rate() const { return learning_rate; }
    virtual void set_learning_rate(float rate) { learning_rate = rate; }

    const ParameterList& parameters() const { return params; }

protected:
    ParameterList params;
    float learning_rate;
};

// w -= learning_rate * g for every parameter that requires gradients.
class SGD : public Optimizer {
public:
    using Optimizer::Optimizer;
    void step() override;
};

// Adam with bias corrections folded into the update:
// w -= (m * lr) / ((sqrt(v / c2) + eps) * c1), c1 = 1 - beta1^t, c2 = 1 - beta2^t.
class Adam : public Optimizer {
public:
    using Optimizer::Optimizer;
    void set_parameters(const ParameterList& list) override;
    void step() override;
    // Exactly `l2.apply(parameters())` followed by `step()`, returning the penalty, in one
    // sweep that decays and updates each chunk of a parameter while it is in cache. Only for
    // a list that names no parameter twice (the two passes would then see different values).
    float step_with_l2(L2Regularizer& l2);
    // Layout: i32 step count, u64 N, N x (i64 rows, i64 cols, values) first moments,
    // then N blocks of second-moment values shaped like the matching first moment.
    void save_state(std::ostream& out) const override;
    // Refuses (before changing anything) a stream that is truncated or whose entry count or
    // shapes do not match the registered parameters.
    void load_state(std::istream& in, const std::string& source) override;

    int step_count() const { return step_count_; }

    const float beta1 = 0.9f;
    const float beta2 = 0.999f;
    const float epsilon = 1e-8f;

private:
    // The step's constants, fixed once per step.
    struct StepConstants {
        float lr, b1, b2, eps, c1, q;
    };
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
