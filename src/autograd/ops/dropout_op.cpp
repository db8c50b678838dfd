/*
 * Applies inverted dropout in training mode, scaling survivors by 1 / (1 - p) so the expected
 * value is unchanged, and copies the input otherwise. Backward multiplies the gradient by the mask
 * kept from the training forward.
 */
#include "autograd/ops/dropout_op.h"

#include "runtime/kernel_loader.h"
#include "autograd/ops/shape_checks.h"
#include "runtime/random.h"

namespace tarvic::autograd::ops {

void DropoutOp::forward() {
    prepare_output(*out, input->value.rows(), input->value.cols());
    // The mode is read on every call, so an EvaluationScope on this thread or a flag switch turns
    // the op into a plain copy.
    if (!training_now(*training)) {
        out->value = input->value;
        return;
    }
    resize_keep_storage(mask, input->value.rows(), input->value.cols());
    // For example, p = 0.25 gives keep 0.75 and scale 4/3, so a kept 3.0 becomes 4.0.
    const float keep = 1.0f - p;
    // p = 1 keeps no element, so there is no survivor to scale (and no 1 / 0 to take).
    const float scale = keep > 0.0f ? 1.0f / keep : 0.0f;
    {
        // One Bernoulli(keep) draw per element in storage order.
        runtime::RngLock lock;
        runtime::kernels().dropout_mask(lock.generator(), mask.data(), mask.size(),
                               static_cast<double>(keep), scale);
    }
    out->value.array() = input->value.array() * mask.array();
}

void DropoutOp::backward() {
    if (!input->requires_grad) return;
    check_grad_shape(*input, "DropoutOp", "input");
    check_out_grad(*out, input->value.rows(), input->value.cols(), "DropoutOp");
    if (!training_now(*training)) {
        // The evaluation-mode forward was an identity, so the gradient passes through unscaled.
        input->grad += out->grad;
        return;
    }
    if (mask.rows() != input->value.rows() || mask.cols() != input->value.cols())
        throw std::runtime_error(
            "DropoutOp: backward in training mode needs a training-mode forward of the same "
            "batch first (mask " + shape_text(mask) + ", input " + shape_text(input->value) + ")");
    // The mask scales the gradient exactly as it scaled the value: zero for dropped elements and 1
    // / keep for kept ones.
    input->grad.array() += out->grad.array() * mask.array();
}

}  // namespace tarvic::autograd::ops
