#pragma once
#include "runtime/buffer.h"
#include "autograd/ownership.h"

namespace tarvic::autograd {

// A forward value and, when it takes part in differentiation, a gradient of the same shape.
// Owned by a tape (transient tensors) or a layer (parameters), which `owner` names; see
// autograd/ownership.h.
struct Tensor {
    MatrixBuffer value;
    MatrixBuffer grad;
    bool requires_grad = false;
    TensorOwner* owner = nullptr;

    Tensor(TensorOwner* owner_in, MatrixBuffer initial_value, bool needs_grad)
        : value(std::move(initial_value)), requires_grad(needs_grad), owner(owner_in) {
        if (requires_grad && (value.rows() != 0 || value.cols() != 0))
            grad = Matrix::Zero(value.rows(), value.cols());
    }
};

}  // namespace tarvic::autograd
