#include "layers/dropout_layer.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "autograd/ops/dropout_op.h"
#include "core/format.h"

namespace tarvic::layers {

namespace {
// p = 1 drops every element (DropoutOp then scales nothing); outside [0, 1] p is no
// probability.
float checked_probability(float p) {
    if (!(p >= 0.0f && p <= 1.0f))
        throw std::invalid_argument("DropoutLayer: p must be in [0, 1], got " + core::format_float(p));
    return p;
}
}  // namespace

DropoutLayer::DropoutLayer(float p) : p(checked_probability(p)) {}

autograd::Tensor* DropoutLayer::forward(autograd::Tensor* input) {
    core::require_input(input, "DropoutLayer");
    return record_elementwise<autograd::ops::DropoutOp>(input, p, &training);
}

}  // namespace tarvic::layers
