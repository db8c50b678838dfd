#include "autograd/ops/leaky_relu_op.h"

#include "autograd/ops/shape_checks.h"

namespace tarvic::autograd::ops {

void LeakyReLUOp::forward() {
    prepare_output(*out, input->value.rows(), input->value.cols());
    const auto x = input->value.array();
    out->value.array() = (x > 0.0f).select(x, x * alpha);
}

void LeakyReLUOp::backward() {
    if (!input->requires_grad) return;
    check_grad_shape(*input, "LeakyReLUOp", "input");
    check_out_grad(*out, input->value.rows(), input->value.cols(), "LeakyReLUOp");
    const auto g = out->grad.array();
    input->grad.array() += (input->value.array() > 0.0f).select(g, g * alpha);
}

}  // namespace tarvic::autograd::ops
