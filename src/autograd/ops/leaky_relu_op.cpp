#include "autograd/ops/leaky_relu_op.h"

#include "autograd/ops/shape_checks.h"
#include "autograd/parallel.h"

namespace tarvic::autograd::ops {

void LeakyReLUOp::forward() {
    prepare_output(*out, input->value.rows(), input->value.cols());
    for_row_blocks(input->value.rows(), input->value.cols(), [&](Eigen::Index first,
                                                                 Eigen::Index count) {
        const auto x = input->value.middleRows(first, count).array();
        out->value.middleRows(first, count).array() = (x > 0.0f).select(x, x * alpha);
    });
}

void LeakyReLUOp::backward() {
    if (!input->requires_grad) return;
    check_grad_shape(*input, "LeakyReLUOp", "input");
    check_out_grad(*out, input->value.rows(), input->value.cols(), "LeakyReLUOp");
    for_row_blocks(input->value.rows(), input->value.cols(), [&](Eigen::Index first,
                                                                 Eigen::Index count) {
        const auto g = out->grad.middleRows(first, count).array();
        input->grad.middleRows(first, count).array() +=
            (input->value.middleRows(first, count).array() > 0.0f).select(g, g * alpha);
    });
}

}  // namespace tarvic::autograd::ops
