/*
 * Applies ReLU elementwise through the loaded kernel table, over blocks of elements that may run
 * on several threads. Backward keeps no mask and reads the input again.
 */
#include "autograd/ops/relu_op.h"

#include "autograd/ops/shape_checks.h"
#include "runtime/kernel_loader.h"
#include "runtime/parallel.h"

namespace tarvic::autograd::ops {

void ReLUOp::forward() {
    prepare_output(*out, input->value.rows(), input->value.cols());
    const float* x = input->value.data();
    float* y = out->value.data();
    const auto& kernel = runtime::kernels();
    // Element blocks ignore rows, treating the matrix as one flat array of value.size() floats.
    runtime::for_element_blocks(input->value.size(), [&](Eigen::Index begin, Eigen::Index end) {
        kernel.relu_forward(x + begin, y + begin, end - begin);
    });
}

void ReLUOp::backward() {
    if (!input->requires_grad) return;
    check_grad_shape(*input, "ReLUOp", "input");
    check_out_grad(*out, input->value.rows(), input->value.cols(), "ReLUOp");
    // Strictly positive inputs pass the gradient; 0 and NaN pass none.
    const float* x = input->value.data();
    // Because the mask comes from the input at backward time, a changed input value changes which
    // elements pass.
    const float* g = out->grad.data();
    float* dx = input->grad.data();
    const auto& kernel = runtime::kernels();
    runtime::for_element_blocks(input->value.size(), [&](Eigen::Index begin, Eigen::Index end) {
        kernel.relu_backward(x + begin, g + begin, dx + begin, end - begin);
    });
}

}  // namespace tarvic::autograd::ops
