#include "layers/batchnorm1d_layer.h"

#include <stdexcept>
#include <string>

#include "autograd/ops/batchnorm1d_op.h"

namespace tarvic::layers {

namespace {
int checked_features(int num_features) {
    if (num_features < 0)
        throw std::invalid_argument("BatchNorm1dLayer: num_features must be non-negative, got " +
                                    std::to_string(num_features));
    return num_features;
}
}  // namespace

BatchNorm1dLayer::BatchNorm1dLayer(int num_features, float eps, float momentum)
    : weight(Matrix::Ones(1, checked_features(num_features)), true),
      bias(Matrix::Zero(1, num_features), true),
      running_mean(Matrix::Zero(1, num_features), false),
      running_var(Matrix::Ones(1, num_features), false),
      momentum(momentum),
      eps(eps) {}

Tensor* BatchNorm1dLayer::forward(Tensor* input) {
    core::require_input(input, "BatchNorm1dLayer");
    if (input->value.cols() != weight.value.cols())
        throw std::invalid_argument("BatchNorm1dLayer: input has " +
                                    std::to_string(input->value.cols()) +
                                    " features but the layer expects " +
                                    std::to_string(weight.value.cols()));
    autograd::Tape& tape = autograd::Tape::active();
    Tensor* output = tape.alloc_tensor(
        static_cast<int>(input->value.rows()), static_cast<int>(input->value.cols()),
        tape.record_ops && (input->requires_grad || weight.requires_grad || bias.requires_grad));
    auto op = std::make_shared<autograd::ops::BatchNorm1dOp>(
        input, &weight, &bias, output, &running_mean.value, &running_var.value, &training,
        momentum, eps);
    op->forward();
    tape.record_op(std::move(op));
    keep_alive_on(tape);
    return output;
}

}  // namespace tarvic::layers
