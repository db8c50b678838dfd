#include "autograd/ops/relu_op.h"

#include "autograd/ops/shape_checks.h"
#include "autograd/parallel.h"

namespace tarvic::autograd::ops {

void ReLUOp::forward() {
    prepare_output(*out, input->value.rows(), input->value.cols());
    const auto& x = input->value;
    for_row_blocks(x.rows(), x.cols(), [&](Eigen::Index first, Eigen::Index count) {
        out->value.middleRows(first, count) = x.middleRows(first, count).cwiseMax(0.0f);
    });
}

void ReLUOp::backward() {
    if (!input->requires_grad) return;
    check_grad_shape(*input, "ReLUOp", "input");
    check_out_grad(*out, input->value.rows(), input->value.cols(), "ReLUOp");
    // Strictly positive inputs pass the gradient; 0 and NaN pass none.
    const auto& x = input->value;
    for_row_blocks(x.rows(), x.cols(), [&](Eigen::Index first, Eigen::Index count) {
        input->grad.middleRows(first, count).array() +=
            (x.middleRows(first, count).array() > 0.0f)
                .select(out->grad.middleRows(first, count).array(), 0.0f);
    });
}

}  // namespace tarvic::autograd::ops
