/*
 * ReLUOp computes max(x, 0) through the loaded kernel table, splitting the flat element range into
 * blocks for the parallel runner, and its backward feeds the output gradient through relu_backward
 * into input->grad. ReLULayer::forward validates the input and gives record a same-shaped output
 * and a factory for the op. bind_relu exposes the layer to Python, with forward and __call__ going
 * through the same helper. Backward reads out->grad at the input's shape, so it depends on forward
 * having recorded the op first.
 */
#include "layers/relu.h"

#include <pybind11/pybind11.h>

#include "autograd/shape_checks.h"
#include "bindings/built.h"
#include "bindings/python_refs.h"
#include "bindings/registration.h"
#include "runtime/kernel_loader.h"
#include "runtime/parallel.h"

namespace tarvic::autograd::ops {

void ReLUOp::forward() {
    // The output is sized to the input before raw pointers are taken, because the block arithmetic
    // below treats both buffers as flat arrays of the same length.
    prepare_output(*out, input->value.rows(), input->value.cols());
    const float* x = input->value.data();
    float* y = out->value.data();
    const auto& kernel = runtime::kernels();
    // Each block is a half-open range [begin, end) of element indices offset into both buffers, so
    // blocks touch disjoint elements.
    runtime::for_element_blocks(input->value.size(), [&](Eigen::Index begin, Eigen::Index end) {
        kernel.relu_forward(x + begin, y + begin, end - begin);
    });
}

void ReLUOp::backward() {
    // When the input needs no gradient, the shape checks are skipped and input->grad is left
    // untouched.
    if (!input->requires_grad) return;
    check_grad_shape(*input, "ReLUOp", "input");
    check_out_grad(*out, input->value.rows(), input->value.cols(), "ReLUOp");
    // Strictly positive inputs pass the gradient; 0 and NaN pass none.
    const float* x = input->value.data();
    const float* g = out->grad.data();
    float* dx = input->grad.data();
    const auto& kernel = runtime::kernels();
    runtime::for_element_blocks(input->value.size(), [&](Eigen::Index begin, Eigen::Index end) {
        kernel.relu_backward(x + begin, g + begin, dx + begin, end - begin);
    });
}

}  // namespace tarvic::autograd::ops

namespace tarvic::layers {

autograd::Tensor* ReLULayer::forward(autograd::Tensor* input) {
    core::require_input(input, "ReLULayer");
    // The factory lambda captures input by reference, so record must call it before forward
    // returns.
    return record({input}, core::same_shape(*input), [&](autograd::Tensor* out) {
        return std::make_shared<autograd::ops::ReLUOp>(input, out);
    });
}

}  // namespace tarvic::layers

namespace py = pybind11;

void bind_relu(py::module_& m) {
    using tarvic::layers::ReLULayer;
    py::class_<ReLULayer, tarvic::core::Layer, std::shared_ptr<ReLULayer>>(m, "ReLULayer", R"doc(
Elementwise rectified linear activation.
)doc")
        .def(py::init<>())
        .def("forward", &crv_bindings::forward_of<ReLULayer>, R"doc(
Apply ReLU to the incoming activation tensor.
)doc")
        .def("__call__", &crv_bindings::forward_of<ReLULayer>);
}
