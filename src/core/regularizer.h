#pragma once
#include <vector>

#include "core/layer.h"

namespace tarvic::core {

// Adds a penalty's gradient into the parameters' gradients and returns the penalty.
class Regularizer {
public:
    virtual ~Regularizer() = default;
    virtual float apply(const ParameterList& params) = 0;
};

// Penalty 0.5 * l2 * sum(w^2); gradient l2 * w.
class L2Regularizer : public Regularizer {
public:
    explicit L2Regularizer(float l2) : l2(l2) {}
    float apply(const ParameterList& params) override;

    const float l2;

private:
    // Partial sums of squares, one per fixed-size chunk of the parameter being processed.
    std::vector<float> chunk_sums_;
};

}  // namespace tarvic::core
