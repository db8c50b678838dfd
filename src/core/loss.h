#pragma once
#include "autograd/tensor.h"

namespace tarvic::core {

using autograd::Tensor;

// Turns a batch of predictions and targets (same shape, samples in rows) into a scalar;
// backward() seeds backpropagation by adding dLoss/dPredictions into the predictions' gradient.
class Loss {
public:
    virtual ~Loss() = default;
    // Binds both tensors (non-owning) and returns compute_loss().
    virtual float forward(Tensor* predictions, Tensor* targets);
    virtual float compute_loss() = 0;
    virtual void backward() = 0;

protected:
    // Throws unless a forward has bound tensors whose shapes still agree.
    void check_bound() const;

    Tensor* predictions = nullptr;
    Tensor* targets = nullptr;
};

// Sum of squared errors over all elements, divided by the number of rows.
class MSELoss : public Loss {
public:
    float compute_loss() override;
    void backward() override;
};

// Row-wise log-softmax cross-entropy against target rows of class weights, averaged over rows.
class SoftmaxCrossEntropyLoss : public Loss {
public:
    float compute_loss() override;
    void backward() override;
};

}  // namespace tarvic::core
