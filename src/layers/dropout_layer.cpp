#include "layers/dropout_layer.h"

#include "autograd/ops/dropout_op.h"
#include "layers/record.h"

namespace tarvic::layers {

autograd::Tensor* DropoutLayer::forward(autograd::Tensor* input) {
    core::require_input(input, "DropoutLayer");
    autograd::Tape& tape = autograd::Tape::active();
    autograd::Tensor* output = record_elementwise<autograd::ops::DropoutOp>(
        tape, input, input->requires_grad, p, static_cast<const bool*>(&training));
    keep_alive_on(tape);
    return output;
}

}  // namespace tarvic::layers
