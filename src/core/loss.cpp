/*
 * Validates shapes in the Loss base, then hands the checked tensors to one of two losses: mean
 * squared error and softmax cross-entropy. Each loss returns its value averaged over rows. Each
 * also adds its gradient into the predictions' existing gradient, so earlier contributions are
 * kept.
 */
#include "core/loss.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "autograd/shape_checks.h"

namespace tarvic::core {

using autograd::shape_text;

namespace {
// Targets need the predictions' row count and their column count plus `extra`. With predictions of
// 32 x 3 and extra 1, targets must be 32 x 4.
void check_shapes(const Tensor& predictions, const Tensor& targets, Eigen::Index extra) {
    if (predictions.value.rows() != targets.value.rows() ||
        predictions.value.cols() + extra != targets.value.cols())
        throw std::invalid_argument(
            "Loss: targets of shape " + shape_text(targets.value) +
            " do not match predictions of shape " + shape_text(predictions.value) +
            (extra ? " (this loss reads one more target column: each sample's weight)" : ""));
}
}  // namespace

float Loss::forward(const Tensor& predictions, const Tensor& targets) const {
    check_shapes(predictions, targets, extra_target_columns());
    return compute_loss(predictions, targets);
}

void Loss::backward(Tensor& predictions, const Tensor& targets) const {
    check_shapes(predictions, targets, extra_target_columns());
    // Shapes are checked before this early return, so a mismatch throws even when no gradient is
    // wanted.
    if (!predictions.requires_grad) return;
    // The gradient buffer's shape is checked before add_gradient writes into it element by
    // element.
    autograd::check_grad_shape(predictions, "Loss", "predictions");
    add_gradient(predictions, targets);
}

float MSELoss::compute_loss(const Tensor& predictions, const Tensor& targets) const {
    // The sum is divided by the row count, not the element count. Two rows of three columns, each
    // off by 1, give 6 / 2 = 3.
    const float n = static_cast<float>(predictions.value.rows());
    const float sum = (predictions.value - targets.value).squaredNorm();
    return sum / n;
}

void MSELoss::add_gradient(Tensor& predictions, const Tensor& targets) const {
    // This is the derivative of sum / n, 2(p - t) / n per element; += accumulates into the
    // existing gradient.
    const float scale = 2.0f / static_cast<float>(predictions.value.rows());
    predictions.grad.array() += (predictions.value - targets.value).array() * scale;
}

float SoftmaxCrossEntropyLoss::compute_loss(const Tensor& predictions,
                                            const Tensor& targets) const {
    const auto& p = predictions.value;
    const auto& t = targets.value;
    float total = 0.0f;
    // Per row: s = p - max(p), L = log(sum(exp(s))), contribution sum((s - L) * t).
    for (Eigen::Index r = 0; r < p.rows(); ++r) {
        // The column count is the same for every row, so an empty row ends the loop at once and
        // the total stays 0.
        if (p.cols() == 0) break;
        const auto row = p.row(r).array();
        // Subtracting the row maximum keeps exp from overflowing: the row [1000, 1000] becomes [0,
        // 0], giving log_z = log 2.
        const float row_max = row.maxCoeff();
        const float log_z = std::log((row - row_max).exp().sum());
        // Each target entry weights its class's log-probability; a one-hot row keeps only the true
        // class's term.
        total += (((row - row_max) - log_z) * t.row(r).array()).sum();
    }
    return -total / static_cast<float>(p.rows());
}

void SoftmaxCrossEntropyLoss::add_gradient(Tensor& predictions, const Tensor& targets) const {
    const auto& p = predictions.value;
    const auto& t = targets.value;
    auto& g = predictions.grad;
    // The gradient adds (softmax - target) / n per element. For one row with softmax [0.5, 0.5]
    // and target [1, 0], it adds [-0.5, 0.5].
    const float inv_n = 1.0f / static_cast<float>(p.rows());
    for (Eigen::Index r = 0; r < p.rows(); ++r) {
        if (p.cols() == 0) break;
        const auto row = p.row(r).array();
        const float row_max = row.maxCoeff();
        const float z = (row - row_max).exp().sum();
        g.row(r).array() += ((row - row_max).exp() / z - t.row(r).array()) * inv_n;
    }
}

}  // namespace tarvic::core
