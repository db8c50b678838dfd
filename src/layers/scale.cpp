// Scale: each feature multiplied by a learned factor, out = x * weight (weight 1 x F, starting
// at 1). Backward: dx += g * weight; dweight += sum over samples of g * x, in sample order.
//   N = samples, F = features.
#include <stdexcept>
#include <string>

#include "autograd/shape_checks.h"
#include "bindings/layer_binding.h"
#include "bindings/native_units.h"
#include "runtime/kernel_loader.h"
#include "runtime/parallel.h"

namespace tarvic::autograd::ops {

// The weight is a 1 x F row whose row 0 is broadcast across every sample row in both passes.
class ScaleOp final : public Op {
public:
    ScaleOp(Tensor* input, Tensor* weight, Tensor* out) : input(input), weight(weight), out(out) {}

    void forward() override {
        // Both passes recheck the feature count, so a width mismatch throws invalid_argument
        // instead of broadcasting a row of the wrong length.
        check_input();
        prepare_output(*out, input->value.rows(), input->value.cols());
        // Row blocks are disjoint, so each writes only its own output rows; for example, x row (2,
        // 3) with weight (0.5, 4) gives (1, 12).
        runtime::for_row_blocks(input->value.rows(), input->value.cols(),
                                [&](Eigen::Index first, Eigen::Index count) {
            out->value.middleRows(first, count) =
                input->value.middleRows(first, count).array().rowwise() *
                weight->value.row(0).array();
        });
    }

    void backward() override {
        check_input();
        const Eigen::Index n = input->value.rows(), f = input->value.cols();
        check_out_grad(*out, n, f, "ScaleOp");
        // The weight gradient does not depend on the input's flag, so it is handled before the
        // early return below.
        if (weight->requires_grad) {
            check_grad_shape(*weight, "ScaleOp", "weight");
            // The scratch buffer keeps its storage across calls, and the next line overwrites
            // every element.
            resize_keep_storage(scratch_, n, f);
            scratch_ = out->grad.cwiseProduct(input->value);
            // add_rows adds each column's sum over the N rows into the 1 x F weight gradient; g
            // rows (1,1),(2,2) with x rows (3,4),(5,6) give scratch (3,4),(10,12) and add (13,16).
            runtime::kernels().add_rows(scratch_.data(), n, f, weight->grad.data());
        }
        if (!input->requires_grad) return;
        check_grad_shape(*input, "ScaleOp", "input");
        runtime::for_row_blocks(n, f, [&](Eigen::Index first, Eigen::Index count) {
            input->grad.middleRows(first, count).array() +=
                out->grad.middleRows(first, count).array().rowwise() *
                weight->value.row(0).array();
        });
    }

    Tensor* input;
    Tensor* weight;
    Tensor* out;

private:
    void check_input() const {
        if (input->value.cols() != weight->value.cols())
            throw std::invalid_argument("Scale: input has " + std::to_string(input->value.cols()) +
                                        " features but the layer scales " +
                                        std::to_string(weight->value.cols()));
    }

    Matrix scratch_;  // g * x, N x F
};

}  // namespace tarvic::autograd::ops

namespace tarvic::layers {

class ScaleLayer : public core::Layer {
public:
    // num_features 0 takes the width of the first input at build().
    explicit ScaleLayer(int num_features) : weight(this, Matrix::Ones(1, checked(num_features)), true) {
        declare("weight", weight, true);
    }

    autograd::Tensor* forward(autograd::Tensor* input) override {
        core::require_input(input, "ScaleLayer");
        core::require_size(input->value.cols(), weight.value.cols(), "ScaleLayer", "input",
                           "features");
        return record({input, &weight}, core::same_shape(*input), [&](autograd::Tensor* out) {
            return std::make_shared<autograd::ops::ScaleOp>(input, &weight, out);
        });
    }

    bool build(const autograd::Tensor& example_input) override {
        // A second build returns false without touching the weight, so learned factors are never
        // reset.
        if (built()) return false;
        claim().require_free("ScaleLayer.build", describe());
        // Only the example's column count is used: the factors restart at 1 and the gradient at 0.
        weight.value = Matrix::Ones(1, example_input.value.cols());
        weight.grad = Matrix::Zero(1, example_input.value.cols());
        return true;
    }
    // Being built depends only on the weight width being above zero.
    bool built() const override { return weight.value.cols() > 0; }
    std::string describe() const override { return "ScaleLayer"; }

    autograd::Tensor weight;

private:
    // Only negatives are rejected; zero passes through to mean the width is deferred to build().
    static int checked(int num_features) {
        if (num_features < 0)
            throw std::invalid_argument("ScaleLayer: num_features must be positive, got " +
                                        std::to_string(num_features));
        return num_features;
    }
};

}  // namespace tarvic::layers

namespace {

void bind(pybind11::module_& m) {
    crv_bindings::bind_layer<tarvic::layers::ScaleLayer>(
        m, "ScaleLayer", "Each feature multiplied by a learned factor.")
        .def(pybind11::init<int>(), pybind11::arg("num_features"));
}

}  // namespace

CRV_NATIVE_UNIT(scale, bind);
