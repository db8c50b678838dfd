#include "core/loss.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace tarvic::core {

namespace {
std::string shape_of(const Matrix& m) {
    return "(" + std::to_string(m.rows()) + ", " + std::to_string(m.cols()) + ")";
}
}  // namespace

float Loss::forward(Tensor* new_predictions, Tensor* new_targets) {
    if (new_predictions == nullptr || new_targets == nullptr)
        throw std::invalid_argument("Loss.forward expects two Tensors, got None");
    predictions = new_predictions;
    targets = new_targets;
    check_bound();
    return compute_loss();
}

void Loss::check_bound() const {
    if (predictions == nullptr || targets == nullptr)
        throw std::runtime_error("Loss: backward called before any forward");
    if (predictions->value.rows() != targets->value.rows() ||
        predictions->value.cols() != targets->value.cols())
        throw std::invalid_argument("Loss: targets of shape " + shape_of(targets->value) +
                                    " do not match predictions of shape " +
                                    shape_of(predictions->value));
}

namespace {
// The predictions' gradient must have the predictions' shape before anything is added to it.
void check_prediction_grad(const Tensor& p) {
    if (p.grad.rows() != p.value.rows() || p.grad.cols() != p.value.cols())
        throw std::runtime_error("Loss: predictions gradient of shape " + shape_of(p.grad) +
                                 " does not match predictions of shape " + shape_of(p.value));
}
}  // namespace

float MSELoss::compute_loss() {
    check_bound();
    const float n = static_cast<float>(predictions->value.rows());
    const float sum = (predictions->value - targets->value).squaredNorm();
    return sum / n;
}

void MSELoss::backward() {
    check_bound();
    if (!predictions->requires_grad) return;
    check_prediction_grad(*predictions);
    const float scale = 2.0f / static_cast<float>(predictions->value.rows());
    predictions->grad.array() += (predictions->value - targets->value).array() * scale;
}

float SoftmaxCrossEntropyLoss::compute_loss() {
    check_bound();
    const Matrix& p = predictions->value;
    const Matrix& t = targets->value;
    float total = 0.0f;
    // Per row: s = p - max(p), L = log(sum(exp(s))), contribution sum((s - L) * t).
    for (Eigen::Index r = 0; r < p.rows(); ++r) {
        if (p.cols() == 0) break;
        const auto row = p.row(r).array();
        const float row_max = row.maxCoeff();
        const float log_z = std::log((row - row_max).exp().sum());
        total += (((row - row_max) - log_z) * t.row(r).array()).sum();
    }
    return -total / static_cast<float>(p.rows());
}

void SoftmaxCrossEntropyLoss::backward() {
    check_bound();
    if (!predictions->requires_grad) return;
    check_prediction_grad(*predictions);
    const Matrix& p = predictions->value;
    const Matrix& t = targets->value;
    Matrix& g = predictions->grad;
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
