#pragma once
#include "autograd/tensor.h"

namespace tarvic::core {

using autograd::Tensor;

// Turns a batch of predictions and targets (same shape, samples in rows) into a scalar;
// backward() seeds backpropagation by adding dLoss/dPredictions into the predictions' gradient.
// A loss keeps no state between calls, so one loss object can serve several graphs at once.
// A loss weighted per sample reads each sample's weight from one more target column, the last:
// the loader shuffles it with its row, so every batch carries its own weights.
class Loss {
public:
    virtual ~Loss() = default;
    // The loss of a batch. Throws std::invalid_argument when the shapes differ.
    float forward(const Tensor& predictions, const Tensor& targets) const;
    // Adds dLoss/dPredictions into the predictions' gradient; nothing when the predictions do
    // not require gradients.
    void backward(Tensor& predictions, const Tensor& targets) const;

    // Target columns beyond the predictions' (1 for a loss weighted per sample, else 0).
    virtual Eigen::Index extra_target_columns() const { return 0; }

protected:
    // Both called with shapes already checked.
    virtual float compute_loss(const Tensor& predictions, const Tensor& targets) const = 0;
    virtual void add_gradient(Tensor& predictions, const Tensor& targets) const = 0;
};

// Sum of squared errors over all elements, divided by the number of rows.
class MSELoss : public Loss {
protected:
    float compute_loss(const Tensor& predictions, const Tensor& targets) const override;
    void add_gradient(Tensor& predictions, const Tensor& targets) const override;
};

// Row-wise log-softmax cross-entropy against target rows of class weights, averaged over rows.
class SoftmaxCrossEntropyLoss : public Loss {
protected:
    float compute_loss(const Tensor& predictions, const Tensor& targets) const override;
    void add_gradient(Tensor& predictions, const Tensor& targets) const override;
};

}  // namespace tarvic::core
