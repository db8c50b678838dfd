#include "autograd/ops/relu_op.h"

#include "autograd/ops/shape_checks.h"
#include "autograd/kernels.h"
#include "autograd/parallel.h"

namespace tarvic::autograd::ops {

void ReLUOp::forward() {
    prepare_output(*out, input->value.rows(), input->value.cols());
    const float* x = input->value.data();
    float* y = out->value.data();
    const Eigen::Index cols = input->value.cols();
    const auto& kernel = kernels();
    for_row_blocks(input->value.rows(), cols, [&](Eigen::Index first, Eigen::Index count) {
        kernel.relu_forward(x + first * cols, y + first * cols, count * cols);
    });
}

void ReLUOp::backward() {
    if (!input->requires_grad) return;
    check_grad_shape(*input, "ReLUOp", "input");
    check_out_grad(*out, input->value.rows(), input->value.cols(), "ReLUOp");
    // Strictly positive inputs pass the gradient; 0 and NaN pass none.
    const float* x = input->value.data();
    const float* g = out->grad.data();
    float* dx = input->grad.data();
    const Eigen::Index cols = input->value.cols();
    const auto& kernel = kernels();
    for_row_blocks(input->value.rows(), cols, [&](Eigen::Index first, Eigen::Index count) {
        const Eigen::Index at = first * cols;
        kernel.relu_backward(x + at, g + at, dx + at, count * cols);
    });
}

}  // namespace tarvic::autograd::ops
