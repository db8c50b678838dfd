#pragma once
// Shape checks shared by the ops: every op refuses operands that would make it read or
// write outside a matrix, quoting the offending sizes.
#include <stdexcept>
#include <string>

#include "autograd/tensor.h"

namespace tarvic::autograd {

template <typename Dense>
std::string shape_text(const Dense& m) {
    return "(" + std::to_string(m.rows()) + ", " + std::to_string(m.cols()) + ")";
}

// A tensor whose gradient is about to be accumulated into must carry one of its value's shape.
inline void check_grad_shape(const Tensor& t, const char* op, const char* role) {
    if (t.grad.rows() != t.value.rows() || t.grad.cols() != t.value.cols())
        throw std::runtime_error(std::string(op) + ": the " + role + " gradient has shape " +
                                 shape_text(t.grad) + " but its value has shape " +
                                 shape_text(t.value));
}

// The output gradient read by backward must have the shape the inputs imply.
inline void check_out_grad(const Tensor& out, Eigen::Index rows, Eigen::Index cols,
                           const char* op) {
    if (out.grad.rows() != rows || out.grad.cols() != cols)
        throw std::runtime_error(std::string(op) + ": the output gradient has shape " +
                                 shape_text(out.grad) + " but the inputs imply (" +
                                 std::to_string(rows) + ", " + std::to_string(cols) + ")");
}

}  // namespace tarvic::autograd
