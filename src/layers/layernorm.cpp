// Layer normalisation: each sample normalised over its own F features, then scaled and shifted
// per feature:  xhat = (x - mean) inv_std, inv_std = 1 / sqrt(var + eps) (biased variance),
// y = gamma xhat + beta.
// Backward, per sample, with dxhat = g gamma:
//   dx = inv_std / F (F dxhat - sum dxhat - xhat sum(dxhat xhat));
//   dgamma += g xhat and dbeta += g, summed over the samples in order.
//   N = samples, F = features.
#include <cmath>
#include <stdexcept>
#include <string>

#include "autograd/shape_checks.h"
#include "bindings/layer_binding.h"
#include "bindings/native_units.h"
#include "core/format.h"
#include "runtime/kernel_loader.h"
#include "runtime/parallel.h"

namespace tarvic::autograd::ops {

// Forward caches xhat and inv_std per sample, and backward reads them. Backward therefore needs a
// forward over a batch of the same size first.
class LayerNormOp final : public Op {
public:
    LayerNormOp(Tensor* input, Tensor* weight, Tensor* bias, Tensor* out, float eps)
        : input(input), weight(weight), bias(bias), out(out), eps(eps) {}

    void forward() override {
        // Width is re-checked on every replay, because the input may change between runs while
        // gamma's width stays fixed.
        check_input();
        const Eigen::Index n = input->value.rows(), f = input->value.cols();
        prepare_output(*out, n, f);
        // The caches are sized N x F and N x 1, and each row is written by the one thread that
        // owns it.
        resize_keep_storage(xhat_, n, f);
        resize_keep_storage(inv_std_, n, 1);
        runtime::for_row_blocks(n, f, [&](Eigen::Index first, Eigen::Index count) {
            for (Eigen::Index s = first; s < first + count; ++s) {
                const auto x = input->value.row(s);
                // Example: x = [1, 3] gives mean 2, biased var (1 + 1) / 2 = 1, inv_std = 1 /
                // sqrt(1 + eps), which is about 1, and xhat = [-1, 1]. A constant row gets xhat 0
                // and so outputs beta.
                const float mean = x.sum() / static_cast<float>(f);
                const float var = (x.array() - mean).square().sum() / static_cast<float>(f);
                const float inv_std = 1.0f / std::sqrt(var + eps);
                inv_std_(s, 0) = inv_std;
                xhat_.row(s) = (x.array() - mean) * inv_std;
                out->value.row(s) =
                    xhat_.row(s).cwiseProduct(weight->value.row(0)) + bias->value.row(0);
            }
        });
    }

    void backward() override {
        check_input();
        const Eigen::Index n = input->value.rows(), f = input->value.cols();
        check_out_grad(*out, n, f, "LayerNormOp");
        // The cache shape is the only sign of a prior forward. A forward of a different batch size
        // fails here instead of reading stale rows.
        if (xhat_.rows() != n || xhat_.cols() != f)
            throw std::runtime_error("LayerNormOp: backward needs a forward of the same batch first");
        const auto& kernel = runtime::kernels();
        // dbeta is out's gradient summed over the samples into the 1 x F bias gradient.
        if (bias->requires_grad) {
            check_grad_shape(*bias, "LayerNormOp", "bias");
            kernel.add_rows(out->grad.data(), n, f, bias->grad.data());
        }
        if (weight->requires_grad) {
            check_grad_shape(*weight, "LayerNormOp", "weight");
            resize_keep_storage(scratch_, n, f);
            // scratch_ holds g times xhat element by element, and its rows are then summed into
            // dgamma.
            scratch_ = out->grad.cwiseProduct(xhat_);
            kernel.add_rows(scratch_.data(), n, f, weight->grad.data());
        }
        // Gamma and beta gradients are accumulated before this return, so they are still produced
        // when the input needs no gradient.
        if (!input->requires_grad) return;
        check_grad_shape(*input, "LayerNormOp", "input");
        runtime::for_row_blocks(n, f, [&](Eigen::Index first, Eigen::Index count) {
            for (Eigen::Index s = first; s < first + count; ++s) {
                // Two passes per row: the first gathers sum dxhat and sum(dxhat xhat), and the
                // second applies the formula. Example: xhat = [-1, 1], gamma = [1, 1] and g = [1,
                // 1] give sums 2 and 0, so dx = inv_std / 2 (2 - 2 - 0) = 0.
                float sum_d = 0.0f, sum_dx = 0.0f;
                for (Eigen::Index j = 0; j < f; ++j) {
                    const float d = out->grad(s, j) * weight->value(0, j);
                    sum_d += d;
                    sum_dx += d * xhat_(s, j);
                }
                const float scale = inv_std_(s, 0) / static_cast<float>(f);
                for (Eigen::Index j = 0; j < f; ++j) {
                    // dxhat is recomputed here rather than stored, so no per-row buffer is needed.
                    const float d = out->grad(s, j) * weight->value(0, j);
                    input->grad(s, j) +=
                        scale * (static_cast<float>(f) * d - sum_d - xhat_(s, j) * sum_dx);
                }
            }
        });
    }

    Tensor* input;
    Tensor* weight;  // gamma, 1 x F
    Tensor* bias;    // beta, 1 x F
    Tensor* out;
    const float eps;

private:
    void check_input() const {
        if (input->value.cols() != weight->value.cols())
            throw std::invalid_argument("LayerNorm: input has " +
                                        std::to_string(input->value.cols()) +
                                        " features but the layer normalises " +
                                        std::to_string(weight->value.cols()));
    }

    // xhat_ and inv_std_ come from the last forward and feed backward. scratch_ is reused for
    // dgamma's products.
    Matrix xhat_, inv_std_, scratch_;
};

}  // namespace tarvic::autograd::ops

namespace tarvic::layers {

// Gamma starts as ones and beta as zeros, both 1 x F. Construction validates num_features and eps
// before weight's storage is made.
class LayerNormLayer : public core::Layer {
public:
    // num_features 0 takes the width of the first input at build().
    LayerNormLayer(int num_features, float eps)
        : weight(this, Matrix::Ones(1, checked(num_features, eps)), true),
          bias(this, Matrix::Zero(1, num_features), true), eps(eps) {
        declare("weight", weight, true);
        declare("bias", bias, true);
    }

    autograd::Tensor* forward(autograd::Tensor* input) override {
        core::require_input(input, "LayerNormLayer");
        // Input features must equal gamma's width. With num_features 0, gamma is 1 x 0 until
        // build() sets it.
        core::require_size(input->value.cols(), weight.value.cols(), "LayerNormLayer", "input",
                           "features");
        return record({input, &weight, &bias}, core::same_shape(*input), [&](autograd::Tensor* out) {
            return std::make_shared<autograd::ops::LayerNormOp>(input, &weight, &bias, out, eps);
        });
    }

    // Returns false without changes once built. Otherwise gamma, beta and their gradients are
    // reset to the example's width.
    bool build(const autograd::Tensor& example_input) override {
        if (built()) return false;
        claim().require_free("LayerNormLayer.build", describe());
        const Eigen::Index features = example_input.value.cols();
        // A width of 0 would leave gamma 1 x 0, so built() would stay false; such an example is
        // refused.
        if (features < 1)
            throw std::invalid_argument("LayerNormLayer: cannot normalise inputs of 0 features");
        weight.value = Matrix::Ones(1, features);
        weight.grad = Matrix::Zero(1, features);
        bias.value = Matrix::Zero(1, features);
        bias.grad = Matrix::Zero(1, features);
        return true;
    }
    // A layer constructed with num_features >= 1 is built from the start, and its build() then
    // returns false.
    bool built() const override { return weight.value.cols() > 0; }
    std::string describe() const override { return "LayerNormLayer"; }

    autograd::Tensor weight, bias;
    const float eps;

private:
    // num_features 0 is allowed and defers the width to build(); only negative values are refused.
    static int checked(int num_features, float eps) {
        if (num_features < 0)
            throw std::invalid_argument("LayerNormLayer: num_features must be positive, got " +
                                        std::to_string(num_features));
        // The negated test also rejects NaN, since NaN fails every comparison.
        if (!(eps >= 0.0f && std::isfinite(eps)))
            throw std::invalid_argument("LayerNormLayer: eps must be finite and not negative, "
                                        "got " + core::format_float(eps));
        return num_features;
    }
};

}  // namespace tarvic::layers

namespace {

void bind(pybind11::module_& m) {
    using tarvic::layers::LayerNormLayer;
    // num_features is required, and eps defaults to 1e-5.
    crv_bindings::bind_layer<LayerNormLayer>(
        m, "LayerNormLayer", "Normalises each sample over its features, with a learned scale "
                             "and shift per feature.")
        .def(pybind11::init<int, float>(), pybind11::arg("num_features"),
             pybind11::arg("eps") = 1e-5f);
}

}  // namespace

CRV_NATIVE_UNIT(layernorm, bind);
