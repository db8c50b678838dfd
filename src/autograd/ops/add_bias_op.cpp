/*
 * Adds a one-row bias to every row of an n x f input through the loaded kernel table, cutting the
 * rows into blocks that may run on several threads. Backward passes the output gradient to the
 * input unchanged and sums it down the rows for the bias.
 */
#include "autograd/ops/add_bias_op.h"

#include "autograd/ops/shape_checks.h"
#include "runtime/kernel_loader.h"
#include "runtime/parallel.h"

namespace tarvic::autograd::ops {

namespace {
void check_bias(const Tensor& input, const Tensor& bias) {
    // Only a non-empty bias with the input's column count is required, so a 1 x 3 bias fits any n
    // x 3 input.
    if (bias.value.rows() < 1 || bias.value.cols() != input.value.cols())
        throw std::invalid_argument("AddBiasOp: bias of shape " + shape_text(bias.value) +
                                    " does not fit an input of shape " + shape_text(input.value));
}
}  // namespace

void AddBiasOp::forward() {
    check_bias(*input, *bias);
    prepare_output(*out, input->value.rows(), input->value.cols());
    const float* x = input->value.data();
    const float* b = bias->value.data();
    float* y = out->value.data();
    const Eigen::Index cols = input->value.cols();
    const auto& kernel = runtime::kernels();
    // The offset first * cols reaches row `first` because storage runs row by row, the same layout
    // for input and output.
    runtime::for_row_blocks(input->value.rows(), cols, [&](Eigen::Index first, Eigen::Index count) {
        kernel.add_bias(x + first * cols, b, y + first * cols, count, cols);
    });
}

void AddBiasOp::backward() {
    if (!input->requires_grad && !bias->requires_grad) return;
    // Shapes are checked again here rather than trusted from the forward, since the tensors may
    // have been resized in between.
    check_bias(*input, *bias);
    check_out_grad(*out, input->value.rows(), input->value.cols(), "AddBiasOp");
    const auto& kernel = runtime::kernels();
    const Eigen::Index cols = input->value.cols();
    if (input->requires_grad) {
        check_grad_shape(*input, "AddBiasOp", "input");
        const float* g = out->grad.data();
        float* dx = input->grad.data();
        runtime::for_element_blocks(input->grad.size(), [&](Eigen::Index begin, Eigen::Index end) {
            kernel.add(g + begin, dx + begin, end - begin);
        });
    }
    if (bias->requires_grad) {
        check_grad_shape(*bias, "AddBiasOp", "bias");
        // The bias gradient is each column's sum of the output gradient over all n rows, so this
        // call gets the whole n x f gradient at once.
        kernel.add_rows(out->grad.data(), out->grad.rows(), cols, bias->grad.data());
    }
}

}  // namespace tarvic::autograd::ops
