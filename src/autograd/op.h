#pragma once
#include "autograd/tensor.h"

namespace tarvic::autograd {

// A differentiable primitive recorded on a tape. forward() recomputes the output from the
// current input values; backward() accumulates into the gradients of inputs that need them.
// Both may run any number of times and allocate nothing while shapes are unchanged.
class Op {
public:
    virtual ~Op() = default;
    virtual void forward() = 0;
    virtual void backward() = 0;
};

// First step of every op's forward: give the output the target shape. When the shape
// already matches nothing is touched; otherwise the value is resized and a gradient-carrying
// output gets a zeroed gradient of the new shape.
inline void prepare_output(Tensor& out, Eigen::Index rows, Eigen::Index cols) {
    if (out.value.rows() == rows && out.value.cols() == cols) return;
    resize_keep_storage(out.value, rows, cols);
    if (out.requires_grad) {
        resize_keep_storage(out.grad, rows, cols);
        out.grad.setZero();
    }
}

}  // namespace tarvic::autograd
