/*
 * Implements the batch normalisation op, its layer and the Python binding. Each layer forward
 * records a BatchNorm1dOp that shares the layer's weight, bias, running statistics and mode flag
 * by pointer. The op reads the mode flag each time it runs. A training forward saves centered,
 * inv_std and normalized, and backward reads them, so backward must follow a training-mode forward
 * of the same batch shape. Evaluation mode updates nothing and propagates nothing.
 */
#include "layers/batchnorm1d.h"

#include <pybind11/pybind11.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "autograd/shape_checks.h"
#include "bindings/built.h"
#include "bindings/python_refs.h"
#include "bindings/registration.h"
#include "core/format.h"

namespace tarvic::autograd::ops {

// N = batch rows, D = features. Row vectors below are 1 x D and apply to every row.

void BatchNorm1dOp::check_features() const {
    // Only row 0 of each 1 x D operand is read later, so an operand fits with at least one row and
    // exactly D columns; the message reports weight's width even when another operand is the one
    // that differs.
    const Eigen::Index d = input->value.cols();
    auto fits = [d](const auto& m) { return m.rows() >= 1 && m.cols() == d; };
    if (!fits(weight->value) || !fits(bias->value) || !fits(*running_mean) || !fits(*running_var))
        throw std::invalid_argument("BatchNorm1d: input has " + std::to_string(d) +
                                    " features but the layer holds " +
                                    std::to_string(weight->value.cols()));
}

void BatchNorm1dOp::forward() {
    check_features();
    const Eigen::Index n = input->value.rows();
    prepare_output(*out, n, input->value.cols());
    // The mode is read from the shared flag on every run, so one recorded op follows later mode
    // switches.
    if (training_now(*training))
        forward_training(n);
    else
        forward_evaluation();
}

void BatchNorm1dOp::forward_training(Eigen::Index n) {
    const Eigen::Index d = input->value.cols();
    const auto& x = input->value;
    // r = 1/N is used for both the mean and the biased variance, e.g. N = 4 gives r = 0.25.
    const float r = 1.0f / static_cast<float>(static_cast<int>(n));

    resize_keep_storage(batch_mean_, 1, d);
    batch_mean_.setZero();
    for (Eigen::Index i = 0; i < n; ++i) batch_mean_ += x.row(i);
    batch_mean_ *= r;

    resize_keep_storage(centered, n, d);
    centered.noalias() = x.rowwise() - batch_mean_.row(0);

    resize_keep_storage(batch_var_, 1, d);
    batch_var_.setZero();
    // Biased variance is the sum of squared deviations times 1/N, e.g. column values 1 and 3 give
    // mean 2 and variance 1.
    for (Eigen::Index i = 0; i < n; ++i) batch_var_.array() += centered.row(i).array().square();
    batch_var_ *= r;

    // Reciprocal first, then the square root.
    resize_keep_storage(inv_std, 1, d);
    inv_std.array() = (1.0f / (batch_var_.array() + eps)).sqrt();

    resize_keep_storage(normalized, n, d);
    normalized.array() = centered.array().rowwise() * inv_std.row(0).array();

    resize_keep_storage(*running_mean, 1, d);
    *running_mean = *running_mean * (1.0f - momentum) + batch_mean_ * momentum;
    // Scaling by N/(N-1) gives the running variance the unbiased estimate, e.g. N = 4 gives 4/3; a
    // one-row batch has no unbiased estimate, so the factor stays 1.
    const float correction =
        n >= 2 ? static_cast<float>(n) / static_cast<float>(n - 1) : 1.0f;
    resize_keep_storage(*running_var, 1, d);
    *running_var = *running_var * (1.0f - momentum) + batch_var_ * (momentum * correction);

    // Output is normalized * gamma + beta, with each 1 x D row broadcast over all N rows.
    out->value.array() = (normalized.array().rowwise() * weight->value.row(0).array()).rowwise() +
                         bias->value.row(0).array();
    // Only a training forward sets this flag, and evaluation clears it, so backward can tell the
    // saved buffers are valid.
    saved_from_training_ = true;
}

void BatchNorm1dOp::forward_evaluation() {
    // The inverse deviation is recomputed on every evaluation call because training forwards can
    // change the running variance between calls.
    resize_keep_storage(eval_inv_std_, running_var->rows(), running_var->cols());
    eval_inv_std_.array() = (1.0f / (running_var->array() + eps)).sqrt();
    const auto mean = running_mean->row(0).array();
    const auto inv = eval_inv_std_.row(0).array();
    const auto gamma = weight->value.row(0).array();
    const auto beta = bias->value.row(0).array();
    for (Eigen::Index i = 0; i < input->value.rows(); ++i)
        out->value.row(i).array() = ((input->value.row(i).array() - mean) * inv) * gamma + beta;
    saved_from_training_ = false;
}

void BatchNorm1dOp::backward() {
    // In evaluation mode no gradient reaches weight, bias or input.
    if (!training_now(*training)) return;
    const Eigen::Index n = input->value.rows();
    const Eigen::Index d = input->value.cols();
    const bool any = weight->requires_grad || bias->requires_grad || input->requires_grad;
    if (!any) return;
    check_features();
    // The saved buffers must come from a training forward over an N x D batch, or they would
    // describe a different batch.
    if (!saved_from_training_ || normalized.rows() != n || normalized.cols() != d)
        throw std::runtime_error(
            "BatchNorm1d: backward in training mode needs a training-mode forward of the same "
            "batch first");
    check_out_grad(*out, n, d, "BatchNorm1dOp");
    const auto& g = out->grad;

    // dgamma sums g * xhat over the rows and dbeta sums g; both add to existing gradients rather
    // than overwrite them.
    if (weight->requires_grad) {
        check_grad_shape(*weight, "BatchNorm1dOp", "weight");
        auto gw = weight->grad.row(0);
        for (Eigen::Index i = 0; i < n; ++i)
            gw.array() += g.row(i).array() * normalized.row(i).array();
    }
    if (bias->requires_grad) {
        check_grad_shape(*bias, "BatchNorm1dOp", "bias");
        auto gb = bias->grad.row(0);
        for (Eigen::Index i = 0; i < n; ++i) gb += g.row(i);
    }
    if (input->requires_grad) {
        check_grad_shape(*input, "BatchNorm1dOp", "input");
        // dx = (1/N) * inv_std * (N * dhat - sum(dhat) - xhat * sum(dhat * xhat)),
        // dhat = g * gamma, evaluated term by term in that order, one row at a time.
        const auto gamma = weight->value.row(0).array();
        resize_keep_storage(sum_dhat_, 1, d);
        resize_keep_storage(sum_dhat_xhat_, 1, d);
        sum_dhat_.setZero();
        sum_dhat_xhat_.setZero();
        // A single pass collects both column sums, sum(dhat) and sum(dhat * xhat), that every row
        // of dx needs.
        for (Eigen::Index i = 0; i < n; ++i) {
            sum_dhat_.array() += g.row(i).array() * gamma;
            sum_dhat_xhat_.array() += (g.row(i).array() * gamma) * normalized.row(i).array();
        }
        const float n_float = static_cast<float>(static_cast<int>(n));
        const float inv_n = 1.0f / n_float;
        resize_keep_storage(input_scale_, 1, d);
        // k = inv_std / N folds in the leading factor, e.g. inv_std 0.5 and N = 4 give 0.125.
        input_scale_ = inv_std * inv_n;
        const auto s1 = sum_dhat_.row(0).array();
        const auto s2 = sum_dhat_xhat_.row(0).array();
        const auto k = input_scale_.row(0).array();
        for (Eigen::Index i = 0; i < n; ++i) {
            const auto dhat = g.row(i).array() * gamma;
            // Each row adds (N*dhat - s1 - xhat*s2) * k to the input gradient, accumulating rather
            // than overwriting.
            input->grad.row(i).array() +=
                ((n_float * dhat - s1) - normalized.row(i).array() * s2) * k;
        }
    }
}

}  // namespace tarvic::autograd::ops

namespace tarvic::layers {

namespace {
// Zero or negative feature counts are refused before any 1 x D tensor is built.
int checked_features(int num_features) {
    if (num_features < 1)
        throw std::invalid_argument("BatchNorm1dLayer: num_features must be positive, got " +
                                    std::to_string(num_features));
    return num_features;
}

float checked_eps(float eps) {
    // The negated test also rejects NaN, since every comparison with NaN is false; eps must be
    // strictly positive.
    if (!(eps > 0.0f && std::isfinite(eps)))
        throw std::invalid_argument("BatchNorm1dLayer: eps must be positive and finite, got " +
                                    core::format_float(eps));
    return eps;
}

float checked_momentum(float momentum) {
    if (!(momentum >= 0.0f && momentum <= 1.0f))
        throw std::invalid_argument("BatchNorm1dLayer: momentum must be in [0, 1], got " +
                                    core::format_float(momentum));
    return momentum;
}
}  // namespace

// checked_features runs in weight's initialiser, which is declared first, so the later members
// reuse a count that is already validated.
BatchNorm1dLayer::BatchNorm1dLayer(int num_features, float eps, float momentum)
    : weight(this, Matrix::Ones(1, checked_features(num_features)), true),
      bias(this, Matrix::Zero(1, num_features), true),
      running_mean(this, Matrix::Zero(1, num_features), false),
      running_var(this, Matrix::Ones(1, num_features), false),
      momentum(checked_momentum(momentum)),
      eps(checked_eps(eps)) {
    // Weight and bias are declared trainable; the running statistics are declared as non-trainable
    // state.
    declare("weight", weight, true);
    declare("bias", bias, true);
    declare("running_mean", running_mean, false);
    declare("running_var", running_var, false);
}

Tensor* BatchNorm1dLayer::forward(Tensor* input) {
    core::require_input(input, "BatchNorm1dLayer");
    core::require_size(input->value.cols(), weight.value.cols(), "BatchNorm1dLayer", "input",
                       "features");
    // The output has the input's shape; the op keeps raw pointers to this layer's tensors and
    // training flag, so the layer must outlive every run of the recorded op.
    return record({input, &weight, &bias}, core::same_shape(*input), [&](Tensor* out) {
        return std::make_shared<autograd::ops::BatchNorm1dOp>(input, &weight, &bias, out,
                                                              &running_mean.value,
                                                              &running_var.value, &training,
                                                              momentum, eps);
    });
}

}  // namespace tarvic::layers

namespace py = pybind11;

// Exposes the layer to Python with default eps 1e-5 and momentum 0.1; calling the object and
// calling forward go through the same function.
void bind_batchnorm1d(py::module_& m) {
    using tarvic::layers::BatchNorm1dLayer;
    py::class_<BatchNorm1dLayer, tarvic::core::Layer, std::shared_ptr<BatchNorm1dLayer>>(
        m, "BatchNorm1dLayer", R"doc(
Applies Batch Normalization over a 1D input tensor.
)doc")
        .def(py::init<int, float, float>(), py::arg("num_features"), py::arg("eps") = 1e-5f,
             py::arg("momentum") = 0.1f, R"doc(
Construct a Batch Normalization layer.

Args:
  num_features: Number of features in the input.
  eps: Value added to denominator for numerical stability.
  momentum: Value used for running mean and variance computation.
)doc")
        .def("forward", &crv_bindings::forward_of<BatchNorm1dLayer>)
        .def("__call__", &crv_bindings::forward_of<BatchNorm1dLayer>);
}
