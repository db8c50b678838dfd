/*
 * Implements both passes of the leaky ReLU op through the runtime kernels, one kernel call per
 * fixed element block, and registers LeakyReLULayer with Python. The layer's forward records a
 * LeakyReLUOp carrying its alpha. The op's forward fills out from input, and its backward combines
 * input's values with out's gradient and adds the result into input's gradient.
 */
#include "layers/leaky_relu.h"

#include <pybind11/pybind11.h>

#include "autograd/shape_checks.h"
#include "bindings/built.h"
#include "bindings/python_refs.h"
#include "bindings/registration.h"
#include "runtime/kernel_loader.h"
#include "runtime/parallel.h"

namespace tarvic::autograd::ops {

// The output is resized to the input's shape on every run, so replays with a new batch size work.
void LeakyReLUOp::forward() {
    prepare_output(*out, input->value.rows(), input->value.cols());
    const float* x = input->value.data();
    float* y = out->value.data();
    const auto& kernel = runtime::kernels();
    runtime::for_element_blocks(input->value.size(), [&](Eigen::Index begin, Eigen::Index end) {
        kernel.leaky_relu_forward(x + begin, y + begin, end - begin, alpha);
    });
}

void LeakyReLUOp::backward() {
    if (!input->requires_grad) return;
    check_grad_shape(*input, "LeakyReLUOp", "input");
    check_out_grad(*out, input->value.rows(), input->value.cols(), "LeakyReLUOp");
    // Backward takes its sign test from x, not y, and reads no y at all.
    const float* x = input->value.data();
    const float* g = out->grad.data();
    float* dx = input->grad.data();
    const auto& kernel = runtime::kernels();
    runtime::for_element_blocks(input->value.size(), [&](Eigen::Index begin, Eigen::Index end) {
        kernel.leaky_relu_backward(x + begin, g + begin, dx + begin, end - begin, alpha);
    });
}

}  // namespace tarvic::autograd::ops

namespace tarvic::layers {

// alpha is copied into the op when it is recorded.
autograd::Tensor* LeakyReLULayer::forward(autograd::Tensor* input) {
    core::require_input(input, "LeakyReLULayer");
    return record({input}, core::same_shape(*input), [&](autograd::Tensor* out) {
        return std::make_shared<autograd::ops::LeakyReLUOp>(input, out, alpha);
    });
}

}  // namespace tarvic::layers

namespace py = pybind11;

// forward and __call__ share one function, so calling the layer and calling forward behave alike.
// alpha defaults to 0.01.
void bind_leaky_relu(py::module_& m) {
    using tarvic::layers::LeakyReLULayer;
    py::class_<LeakyReLULayer, tarvic::core::Layer, std::shared_ptr<LeakyReLULayer>>(
        m, "LeakyReLULayer", R"doc(
Elementwise leaky rectified linear activation.
)doc")
        .def(py::init<float>(), py::arg("alpha") = 0.01f, R"doc(
Construct a leaky ReLU layer with the given negative slope.

Args:
  alpha: Slope applied to negative activations.
)doc")
        .def("forward", &crv_bindings::forward_of<LeakyReLULayer>, R"doc(
Apply leaky ReLU to the incoming activation tensor.
)doc")
        .def("__call__", &crv_bindings::forward_of<LeakyReLULayer>);
}
