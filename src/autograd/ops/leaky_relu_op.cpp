/*
 * Applies leaky ReLU elementwise through the loaded kernel table, cutting the rows into blocks
 * that may run on several threads. Backward reads the input values, not the output, to choose each
 * element's slope.
 */
#include "autograd/ops/leaky_relu_op.h"

#include "autograd/ops/shape_checks.h"
#include "autograd/kernels.h"
#include "autograd/parallel.h"

namespace tarvic::autograd::ops {

void LeakyReLUOp::forward() {
    prepare_output(*out, input->value.rows(), input->value.cols());
    const float* x = input->value.data();
    float* y = out->value.data();
    const Eigen::Index cols = input->value.cols();
    const auto& kernel = kernels();
    for_row_blocks(input->value.rows(), cols, [&](Eigen::Index first, Eigen::Index count) {
        // A block of `count` rows is count * cols contiguous elements, starting at row `first`.
        kernel.leaky_relu_forward(x + first * cols, y + first * cols, count * cols, alpha);
    });
}

void LeakyReLUOp::backward() {
    if (!input->requires_grad) return;
    check_grad_shape(*input, "LeakyReLUOp", "input");
    check_out_grad(*out, input->value.rows(), input->value.cols(), "LeakyReLUOp");
    const float* x = input->value.data();
    const float* g = out->grad.data();
    float* dx = input->grad.data();
    const Eigen::Index cols = input->value.cols();
    const auto& kernel = kernels();
    for_row_blocks(input->value.rows(), cols, [&](Eigen::Index first, Eigen::Index count) {
        const Eigen::Index at = first * cols;
        // The same offset indexes the input, the output gradient and the input gradient, since all
        // three have the input's shape.
        kernel.leaky_relu_backward(x + at, g + at, dx + at, count * cols, alpha);
    });
}

}  // namespace tarvic::autograd::ops
