#include "autograd/ops/add_bias_op.h"

#include "autograd/ops/shape_checks.h"
#include "autograd/parallel.h"

namespace tarvic::autograd::ops {

namespace {
void check_bias(const Tensor& input, const Tensor& bias) {
    if (bias.value.rows() < 1 || bias.value.cols() != input.value.cols())
        throw std::invalid_argument("AddBiasOp: bias of shape " + shape_text(bias.value) +
                                    " does not fit an input of shape " + shape_text(input.value));
}
}  // namespace

void AddBiasOp::forward() {
    check_bias(*input, *bias);
    prepare_output(*out, input->value.rows(), input->value.cols());
    for_row_blocks(input->value.rows(), input->value.cols(), [&](Eigen::Index first,
                                                                 Eigen::Index count) {
        out->value.middleRows(first, count).noalias() =
            input->value.middleRows(first, count).rowwise() + bias->value.row(0);
    });
}

void AddBiasOp::backward() {
    if (!input->requires_grad && !bias->requires_grad) return;
    check_bias(*input, *bias);
    check_out_grad(*out, input->value.rows(), input->value.cols(), "AddBiasOp");
    if (input->requires_grad) {
        check_grad_shape(*input, "AddBiasOp", "input");
        for_row_blocks(input->grad.rows(), input->grad.cols(), [&](Eigen::Index first,
                                                                   Eigen::Index count) {
            input->grad.middleRows(first, count) += out->grad.middleRows(first, count);
        });
    }
    if (bias->requires_grad) {
        check_grad_shape(*bias, "AddBiasOp", "bias");
        // Row by row: contiguous, vectorised, and no temporary.
        auto bias_grad = bias->grad.row(0);
        for (Eigen::Index i = 0; i < out->grad.rows(); ++i) bias_grad += out->grad.row(i);
    }
}

}  // namespace tarvic::autograd::ops
