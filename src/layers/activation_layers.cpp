/*
 * Each forward first rejects a missing input, then records the matching elementwise op on that
 * input; the leaky variant also passes its alpha to the op.
 */
#include "layers/activation_layers.h"

#include "autograd/ops/leaky_relu_op.h"
#include "autograd/ops/relu_op.h"

namespace tarvic::layers {

autograd::Tensor* ReLULayer::forward(autograd::Tensor* input) {
    core::require_input(input, "ReLULayer");
    return record_elementwise<autograd::ops::ReLUOp>(input);
}

autograd::Tensor* LeakyReLULayer::forward(autograd::Tensor* input) {
    core::require_input(input, "LeakyReLULayer");
    return record_elementwise<autograd::ops::LeakyReLUOp>(input, alpha);
}

}  // namespace tarvic::layers
