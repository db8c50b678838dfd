// Softmax over each row: y_j = exp(x_j - max x) / sum_k exp(x_k - max x).
// Backward, per row: dx_j += y_j (g_j - sum_k g_k y_k).
//   N = samples, C = classes.
#include <algorithm>
#include <cmath>

#include "autograd/shape_checks.h"
#include "bindings/layer_binding.h"
#include "bindings/native_units.h"
#include "runtime/parallel.h"

namespace tarvic::autograd::ops {

class SoftmaxOp final : public Op {
public:
    SoftmaxOp(Tensor* input, Tensor* out) : input(input), out(out) {}

    void forward() override {
        prepare_output(*out, input->value.rows(), input->value.cols());
        const Eigen::Index cols = input->value.cols();
        runtime::for_row_blocks(input->value.rows(), cols, [&](Eigen::Index first, Eigen::Index count) {
            for (Eigen::Index r = first; r < first + count; ++r) {
                const float* x = input->value.row(r).data();
                float* y = out->value.row(r).data();
                // Subtracting the row maximum keeps every exp at most 1, and the maximum itself
                // contributes exp(0) = 1, so total is at least 1; x = (1, 2, 3) gives about
                // (0.090, 0.245, 0.665).
                const float top = *std::max_element(x, x + cols);
                float total = 0.0f;
                // The output row holds the unnormalised exponentials until the scaling loop below.
                for (Eigen::Index j = 0; j < cols; ++j) total += (y[j] = std::exp(x[j] - top));
                const float scale = 1.0f / total;
                for (Eigen::Index j = 0; j < cols; ++j) y[j] *= scale;
            }
        });
    }

    void backward() override {
        // Backward reads the saved softmax from out->value, so that buffer must still hold the
        // forward result.
        if (!input->requires_grad) return;
        check_grad_shape(*input, "SoftmaxOp", "input");
        check_out_grad(*out, input->value.rows(), input->value.cols(), "SoftmaxOp");
        const Eigen::Index cols = input->value.cols();
        runtime::for_row_blocks(input->value.rows(), cols, [&](Eigen::Index first, Eigen::Index count) {
            for (Eigen::Index r = first; r < first + count; ++r) {
                const float* y = out->value.row(r).data();
                const float* g = out->grad.row(r).data();
                float* dx = input->grad.row(r).data();
                // dot is the row's sum of g times y; with y from (1, 2, 3) and g = (1, 0, 0), dot
                // = 0.090 and dx gets about (0.082, -0.022, -0.060), which sums to zero.
                float dot = 0.0f;
                for (Eigen::Index j = 0; j < cols; ++j) dot += g[j] * y[j];
                // The row's gradient is added to input->grad, not written over it.
                for (Eigen::Index j = 0; j < cols; ++j) dx[j] += y[j] * (g[j] - dot);
            }
        });
    }

    Tensor* input;
    Tensor* out;
};

}  // namespace tarvic::autograd::ops

namespace tarvic::layers {

class SoftmaxLayer : public core::Layer {
public:
    autograd::Tensor* forward(autograd::Tensor* input) override {
        core::require_input(input, "SoftmaxLayer");
        // The output shape is the input's rows by columns, passed explicitly.
        return record({input}, {input->value.rows(), input->value.cols()},
                      [&](autograd::Tensor* out) {
                          return std::make_shared<autograd::ops::SoftmaxOp>(input, out);
                      });
    }
    std::string describe() const override { return "SoftmaxLayer"; }
};

}  // namespace tarvic::layers

namespace {

void bind(pybind11::module_& m) {
    crv_bindings::bind_layer<tarvic::layers::SoftmaxLayer>(
        m, "SoftmaxLayer", "Softmax over the features of each sample (probabilities per row).")
        .def(pybind11::init<>());
}

}  // namespace

CRV_NATIVE_UNIT(softmax, bind);
