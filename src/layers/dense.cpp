/*
 * Implements a fully connected layer as two recorded ops, a matrix product and then a row-wise
 * bias addition, together with their backward passes. The layer keeps its input width open when
 * built with zero inputs, sizing and drawing the weight at build() from an example input's column
 * count. The last part exposes the layer to Python, with the weight and bias read back as copies.
 */
#include "layers/dense.h"

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "autograd/shape_checks.h"
#include "bindings/built.h"
#include "bindings/python_refs.h"
#include "bindings/registration.h"
#include "runtime/gemm.h"
#include "runtime/kernel_loader.h"
#include "runtime/parallel.h"
#include "runtime/random.h"

namespace tarvic::autograd::ops {

void MatMulOp::forward() {
    // Rechecked on every run because operand values can be resized between runs.
    if (a->value.cols() != b->value.rows())
        throw std::invalid_argument("MatMulOp: cannot multiply " + shape_text(a->value) +
                                    " by " + shape_text(b->value));
    prepare_output(*out, a->value.rows(), b->value.cols());
    runtime::gemm(out->value, a->value, runtime::Trans::No, b->value, runtime::Trans::No,
                  /*accumulate=*/false);
}

void MatMulOp::backward() {
    // Nothing is computed when neither operand needs a gradient.
    if (!a->requires_grad && !b->requires_grad) return;
    if (a->value.cols() != b->value.rows())
        throw std::runtime_error("MatMulOp: operands " + shape_text(a->value) + " and " +
                                 shape_text(b->value) + " no longer match");
    check_out_grad(*out, a->value.rows(), b->value.cols(), "MatMulOp");
    // dL/da = dL/dout * b^T ; dL/db = a^T * dL/dout, both accumulated in place.
    if (a->requires_grad) {
        check_grad_shape(*a, "MatMulOp", "left operand");
        // For a 4 x 3 by 3 x 2 product, dout (4 x 2) times b^T (2 x 3) adds into the 4 x 3 da, and
        // a^T (3 x 4) times dout (4 x 2) adds into the 3 x 2 db.
        runtime::gemm(a->grad, out->grad, runtime::Trans::No, b->value, runtime::Trans::Yes,
                      /*accumulate=*/true);
    }
    if (b->requires_grad) {
        check_grad_shape(*b, "MatMulOp", "right operand");
        runtime::gemm(b->grad, a->value, runtime::Trans::Yes, out->grad, runtime::Trans::No,
                      /*accumulate=*/true);
    }
}

namespace {
void check_bias(const Tensor& input, const Tensor& bias) {
    // The bias needs at least one row and exactly the input's column count; the kernels are handed
    // only its data pointer.
    if (bias.value.rows() < 1 || bias.value.cols() != input.value.cols())
        throw std::invalid_argument("AddBiasOp: bias of shape " + shape_text(bias.value) +
                                    " does not fit an input of shape " + shape_text(input.value));
}
}  // namespace

void AddBiasOp::forward() {
    check_bias(*input, *bias);
    prepare_output(*out, input->value.rows(), input->value.cols());
    const float* x = input->value.data();
    const float* b = bias->value.data();
    float* y = out->value.data();
    const Eigen::Index cols = input->value.cols();
    const auto& kernel = runtime::kernels();
    // Rows are stored contiguously, so a block starting at row first begins first * cols floats
    // into each buffer.
    runtime::for_row_blocks(input->value.rows(), cols, [&](Eigen::Index first, Eigen::Index count) {
        kernel.add_bias(x + first * cols, b, y + first * cols, count, cols);
    });
}

void AddBiasOp::backward() {
    if (!input->requires_grad && !bias->requires_grad) return;
    check_bias(*input, *bias);
    check_out_grad(*out, input->value.rows(), input->value.cols(), "AddBiasOp");
    const auto& kernel = runtime::kernels();
    const Eigen::Index cols = input->value.cols();
    if (input->requires_grad) {
        check_grad_shape(*input, "AddBiasOp", "input");
        const float* g = out->grad.data();
        float* dx = input->grad.data();
        // Input and output share a shape, so the input gradient is a flat element-wise add of
        // dout, split by element ranges.
        runtime::for_element_blocks(input->grad.size(), [&](Eigen::Index begin, Eigen::Index end) {
            kernel.add(g + begin, dx + begin, end - begin);
        });
    }
    if (bias->requires_grad) {
        check_grad_shape(*bias, "AddBiasOp", "bias");
        // Sums the output gradient's rows into the bias gradient: dout [[1, 2, 3], [4, 5, 6]] adds
        // [5, 7, 9].
        kernel.add_rows(out->grad.data(), out->grad.rows(), cols, bias->grad.data());
    }
}

}  // namespace tarvic::autograd::ops

namespace tarvic::layers {

namespace {
Matrix checked_zeros(int rows, int cols) {
    // Zero rows are allowed, which leaves the input width open for build(); output columns must be
    // at least one.
    if (rows < 0 || cols < 1)
        throw std::invalid_argument("DenseLayer dimensions must be positive, got (" +
                                    std::to_string(rows) + ", " + std::to_string(cols) + ")");
    return Matrix::Zero(rows, cols);
}
}  // namespace

DenseLayer::DenseLayer(int input_dim, int output_dim)
    : weight(this, checked_zeros(input_dim, output_dim), true),
      bias(this, checked_zeros(1, output_dim), true) {
    // Both tensors are registered by name before the weight is drawn.
    declare("weight", weight, true);
    declare("bias", bias, true);
    initialise_weight();
}

void DenseLayer::initialise_weight() {
    // Glorot-style uniform on [-limit, limit): one generator output u per element, row-major,
    // mapped as the fused multiply-add (limit * 2^-31) * float(u) - limit.
    // The sum is an int sum, taken in 64 bits so that no valid pair of dimensions overflows it.
    if (weight.value.size() == 0) return;
    const float limit = std::sqrt(
        6.0f / static_cast<float>(static_cast<long long>(weight.value.rows()) +
                                  weight.value.cols()));
    const float step = limit * 0x1p-31f;
    runtime::RngLock lock;
    std::mt19937& rng = lock.generator();
    float* w = weight.value.data();
    for (Eigen::Index i = 0; i < weight.value.size(); ++i)
        w[i] = std::fma(step, static_cast<float>(rng()), -limit);
}

bool DenseLayer::build(const Tensor& example_input) {
    // Returns false without change once the weight has rows, so only the first build sizes it.
    if (built()) return false;
    claim().require_free("DenseLayer.build", describe());
    const Eigen::Index inputs = example_input.value.cols();
    if (inputs < 1 || inputs > INT32_MAX)
        throw std::invalid_argument("DenseLayer: cannot size its weight for inputs of " +
                                    std::to_string(inputs) + " features");
    // The gradient is resized with the value, so backward's shape checks hold; the bias, already 1
    // x M, stays as it was.
    weight.value = Matrix::Zero(inputs, weight.value.cols());
    weight.grad = Matrix::Zero(inputs, weight.value.cols());
    initialise_weight();
    return true;
}

Tensor* DenseLayer::forward(Tensor* input) {
    core::require_input(input, "DenseLayer");
    core::require_size(input->value.cols(), weight.value.rows(), "DenseLayer", "input",
                       "columns");
    // The product goes into an intermediate N x M tensor, which AddBiasOp then reads as its input.
    Tensor* hidden = record({input, &weight}, {input->value.rows(), weight.value.cols()},
                            [&](Tensor* out) {
                                return std::make_shared<autograd::ops::MatMulOp>(input, &weight,
                                                                                 out);
                            });
    return record({hidden, &bias}, {hidden->value.rows(), bias.value.cols()}, [&](Tensor* out) {
        return std::make_shared<autograd::ops::AddBiasOp>(hidden, &bias, out);
    });
}

}  // namespace tarvic::layers

namespace py = pybind11;

void bind_dense(py::module_& m) {
    using tarvic::layers::DenseLayer;
    using Built = crv_bindings::Built<const DenseLayer>;
    py::class_<DenseLayer, tarvic::core::Layer, std::shared_ptr<DenseLayer>>(m, "DenseLayer", R"doc(
Fully connected affine layer with learned weights and bias.
)doc")
        .def(py::init<int, int>(), R"doc(
Create a dense layer with Glorot-style uniform initialization.

Args:
  input_dim: Number of input features.
  output_dim: Number of output features.
)doc")
        .def("forward", &crv_bindings::forward_of<DenseLayer>, R"doc(
Apply the affine transform and record the corresponding tape ops.
)doc")
        .def("__call__", &crv_bindings::forward_of<DenseLayer>)
        .def("get_weights",
             [](Built l) -> tarvic::Matrix { return crv_bindings::built(l).weight.value; },
             "Access the current weight matrix.")
        .def("get_bias",
             [](Built l) -> tarvic::Matrix { return crv_bindings::built(l).bias.value; },
             "Access the current bias row vector.");
}
