#include "layers/activation_layers.h"

#include "autograd/ops/leaky_relu_op.h"
#include "autograd/ops/relu_op.h"
#include "layers/record.h"

namespace tarvic::layers {

autograd::Tensor* ReLULayer::forward(autograd::Tensor* input) {
    core::require_input(input, "ReLULayer");
    autograd::Tape& tape = autograd::Tape::active();
    return record_elementwise<autograd::ops::ReLUOp>(tape, input, input->requires_grad);
}

autograd::Tensor* LeakyReLULayer::forward(autograd::Tensor* input) {
    core::require_input(input, "LeakyReLULayer");
    autograd::Tape& tape = autograd::Tape::active();
    return record_elementwise<autograd::ops::LeakyReLUOp>(tape, input, input->requires_grad,
                                                          alpha);
}

}  // namespace tarvic::layers
