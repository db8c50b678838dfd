/*
 * Implements inverted dropout. In training mode the op draws a fresh mask and multiplies the input
 * by it, and backward multiplies the gradient by that same mask; in eval mode both passes go
 * straight through. The layer checks p once and records the op with a pointer to its own training
 * flag, so the mode is read each time the op runs. The last part binds the layer for Python.
 */
#include "layers/dropout.h"

#include <pybind11/pybind11.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "autograd/shape_checks.h"
#include "bindings/built.h"
#include "bindings/python_refs.h"
#include "bindings/registration.h"
#include "core/format.h"
#include "runtime/kernel_loader.h"
#include "runtime/random.h"

namespace tarvic::autograd::ops {

void DropoutOp::forward() {
    prepare_output(*out, input->value.rows(), input->value.cols());
    // In eval mode the output is a plain copy of the input, and the mask is left as it was.
    if (!training_now(*training)) {
        out->value = input->value;
        return;
    }
    resize_keep_storage(mask, input->value.rows(), input->value.cols());
    const float keep = 1.0f - p;
    // For p = 0.25, keep is 0.75 and the survivors are scaled by about 1.333, so each element
    // keeps its expected value.
    const float scale = 1.0f / keep;
    {
        // One Bernoulli(keep) draw per element in storage order.
        runtime::RngLock lock;
        runtime::kernels().dropout_mask(lock.generator(), mask.data(), mask.size(),
                               static_cast<double>(keep), scale);
    }
    out->value.array() = input->value.array() * mask.array();
}

void DropoutOp::backward() {
    if (!input->requires_grad) return;
    check_grad_shape(*input, "DropoutOp", "input");
    check_out_grad(*out, input->value.rows(), input->value.cols(), "DropoutOp");
    if (!training_now(*training)) {
        input->grad += out->grad;
        return;
    }
    // A mismatch means no training-mode forward of this batch shape ran before, for example when
    // the mode was switched between forward and backward.
    if (mask.rows() != input->value.rows() || mask.cols() != input->value.cols())
        throw std::runtime_error(
            "DropoutOp: backward in training mode needs a training-mode forward of the same "
            "batch first (mask " + shape_text(mask) + ", input " + shape_text(input->value) + ")");
    input->grad.array() += out->grad.array() * mask.array();
}

}  // namespace tarvic::autograd::ops

namespace tarvic::layers {

namespace {
float checked_probability(float p) {
    // p = 1 would scale the survivors by 1 / 0.
    if (!(p >= 0.0f && p < 1.0f))
        throw std::invalid_argument("DropoutLayer: p must be in [0, 1), got " + core::format_float(p));
    return p;
}
}  // namespace

DropoutLayer::DropoutLayer(float p) : p(checked_probability(p)) {}

autograd::Tensor* DropoutLayer::forward(autograd::Tensor* input) {
    core::require_input(input, "DropoutLayer");
    return record({input}, core::same_shape(*input), [&](autograd::Tensor* out) {
        // The op gets the address of the layer's training flag, not a copy, so train() and eval()
        // calls after recording still take effect.
        return std::make_shared<autograd::ops::DropoutOp>(input, out, p, &training);
    });
}

}  // namespace tarvic::layers

namespace py = pybind11;

void bind_dropout(py::module_& m) {
    using tarvic::layers::DropoutLayer;
    py::class_<DropoutLayer, tarvic::core::Layer, std::shared_ptr<DropoutLayer>>(m, "DropoutLayer",
                                                                                R"doc(
Randomly zeroes some of the elements of the input tensor.
)doc")
        .def(py::init<float>(), py::arg("p") = 0.5f, R"doc(
Create a Dropout layer.

Args:
  p: Probability of an element to be zeroed. Default: 0.5
)doc")
        .def("forward", &crv_bindings::forward_of<DropoutLayer>)
        .def("__call__", &crv_bindings::forward_of<DropoutLayer>);
}
