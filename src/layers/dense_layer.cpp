#include "layers/dense_layer.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "autograd/ops/add_bias_op.h"
#include "autograd/ops/matmul_op.h"
#include "runtime/random.h"

namespace tarvic::layers {

namespace {
// A zero dimension is a valid, empty layer (it draws nothing); a negative one is a mistake.
Matrix checked_zeros(int rows, int cols) {
    if (rows < 0 || cols < 0)
        throw std::invalid_argument("DenseLayer dimensions must be non-negative, got (" +
                                    std::to_string(rows) + ", " + std::to_string(cols) + ")");
    return Matrix::Zero(rows, cols);
}
}  // namespace

DenseLayer::DenseLayer(int input_dim, int output_dim)
    : weight(this, checked_zeros(input_dim, output_dim), true),
      bias(this, checked_zeros(1, output_dim), true) {
    // Glorot-style uniform on [-limit, limit): one generator output u per element, row-major,
    // mapped as the fused multiply-add (limit * 2^-31) * float(u) - limit.
    // The sum is an int sum, taken in 64 bits so that no valid pair of dimensions overflows it.
    // An empty weight draws nothing (and DenseLayer(0, 0) would divide by zero).
    if (weight.value.size() == 0) return;
    const float limit = std::sqrt(
        6.0f / static_cast<float>(static_cast<long long>(input_dim) + output_dim));
    const float step = limit * 0x1p-31f;
    runtime::RngLock lock;
    std::mt19937& rng = lock.generator();
    float* w = weight.value.data();
    for (Eigen::Index i = 0; i < weight.value.size(); ++i)
        w[i] = std::fma(step, static_cast<float>(rng()), -limit);
}

Tensor* DenseLayer::forward(Tensor* input) {
    core::require_input(input, "DenseLayer");
    if (input->value.cols() != weight.value.rows())
        throw std::invalid_argument("DenseLayer: input has " +
                                    std::to_string(input->value.cols()) +
                                    " columns but the layer expects " +
                                    std::to_string(weight.value.rows()));
    autograd::Tape& tape = autograd::Tape::active();
    Tensor* hidden = tape.alloc_tensor(static_cast<int>(input->value.rows()),
                                       static_cast<int>(weight.value.cols()),
                                       tape.record_ops && (input->requires_grad || weight.requires_grad));
    record(tape, std::make_shared<autograd::ops::MatMulOp>(input, &weight, hidden), *input);

    Tensor* output = tape.alloc_tensor(static_cast<int>(hidden->value.rows()),
                                       static_cast<int>(bias.value.cols()),
                                       tape.record_ops && (hidden->requires_grad || bias.requires_grad));
    record(tape, std::make_shared<autograd::ops::AddBiasOp>(hidden, &bias, output), *hidden);
    return output;
}

}  // namespace tarvic::layers
