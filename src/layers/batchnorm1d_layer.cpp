/*
 * Builds the batch normalisation layer with validated settings. On each forward it records a
 * BatchNorm1dOp on the active tape, and that op shares the layer's weight, bias, running
 * statistics and mode flag by pointer.
 */
#include "layers/batchnorm1d_layer.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "autograd/ops/batchnorm1d_op.h"
#include "core/format.h"

namespace tarvic::layers {

namespace {
int checked_features(int num_features) {
    // Zero or negative feature counts are refused before any 1 x num_features tensor is built.
    if (num_features < 1)
        throw std::invalid_argument("BatchNorm1dLayer: num_features must be positive, got " +
                                    std::to_string(num_features));
    return num_features;
}

// eps = 0 normalises by the batch's own deviation (a constant feature then gives NaN, as the
// formula does); momentum above 1 extrapolates past the batch statistics. Only negative and
// non-finite values are refused: they turn every later output into NaN.
float checked_non_negative(float value, const char* name) {
    // The negated test also catches NaN, because comparisons with NaN are false; isfinite then
    // rejects infinity.
    if (!(value >= 0.0f && std::isfinite(value)))
        throw std::invalid_argument(std::string("BatchNorm1dLayer: ") + name +
                                    " must be non-negative and finite, got " +
                                    core::format_float(value));
    return value;
}
}  // namespace

// checked_features runs in weight's initialiser, which is declared first, so the later members
// reuse a count that is already validated.
BatchNorm1dLayer::BatchNorm1dLayer(int num_features, float eps, float momentum)
    : weight(this, Matrix::Ones(1, checked_features(num_features)), true),
      bias(this, Matrix::Zero(1, num_features), true),
      running_mean(this, Matrix::Zero(1, num_features), false),
      running_var(this, Matrix::Ones(1, num_features), false),
      momentum(checked_non_negative(momentum, "momentum")),
      eps(checked_non_negative(eps, "eps")) {}

Tensor* BatchNorm1dLayer::forward(Tensor* input) {
    core::require_input(input, "BatchNorm1dLayer");
    // Width is checked here so that a mismatch fails before anything is allocated or recorded.
    if (input->value.cols() != weight.value.cols())
        throw std::invalid_argument("BatchNorm1dLayer: input has " +
                                    std::to_string(input->value.cols()) +
                                    " features but the layer expects " +
                                    std::to_string(weight.value.cols()));
    autograd::Tape& tape = autograd::Tape::active();
    // The output is N x D and needs a gradient only when the tape records ops and at least one of
    // input, weight or bias wants one.
    Tensor* output = tape.alloc_tensor(
        static_cast<int>(input->value.rows()), static_cast<int>(input->value.cols()),
        tape.record_ops && (input->requires_grad || weight.requires_grad || bias.requires_grad));
    record(tape,
           std::make_shared<autograd::ops::BatchNorm1dOp>(input, &weight, &bias, output,
                                                          &running_mean.value, &running_var.value,
                                                          &training, momentum, eps),
           *input);
    return output;
}

}  // namespace tarvic::layers
