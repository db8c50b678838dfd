#pragma once
#include "autograd/matrix.h"

namespace tarvic::autograd {

// A forward value and, when it takes part in differentiation, a gradient of the same shape.
// Plain value type: owned by a tape (transient tensors) or a layer (parameters).
struct Tensor {
    Matrix value;
    Matrix grad;
    bool requires_grad = false;

    Tensor() = default;
    Tensor(Matrix initial_value, bool needs_grad)
        : value(std::move(initial_value)), requires_grad(needs_grad) {
        if (requires_grad && (value.rows() != 0 || value.cols() != 0))
            grad = Matrix::Zero(value.rows(), value.cols());
    }
};

}  // namespace tarvic::autograd
