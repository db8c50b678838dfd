#include "autograd/ops/relu_op.h"

#include "autograd/ops/shape_checks.h"

namespace tarvic::autograd::ops {

void ReLUOp::forward() {
    prepare_output(*out, input->value.rows(), input->value.cols());
    out->value = input->value.cwiseMax(0.0f);
}

void ReLUOp::backward() {
    if (!input->requires_grad) return;
    check_grad_shape(*input, "ReLUOp", "input");
    check_out_grad(*out, input->value.rows(), input->value.cols(), "ReLUOp");
    // Strictly positive inputs pass the gradient; 0 and NaN pass none.
    input->grad.array() +=
        (input->value.array() > 0.0f).select(out->grad.array(), 0.0f);
}

}  // namespace tarvic::autograd::ops
