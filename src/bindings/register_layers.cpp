// DenseLayer, ReLULayer, LeakyReLULayer, DropoutLayer, BatchNorm1dLayer and Conv2dLayer.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>

#include "bindings/built.h"
#include "bindings/python_refs.h"
#include "bindings/registration.h"
#include "layers/activation_layers.h"
#include "layers/batchnorm1d_layer.h"
#include "layers/conv2d_layer.h"
#include "layers/dense_layer.h"
#include "layers/dropout_layer.h"

namespace py = pybind11;
using tarvic::Matrix;
using tarvic::core::Layer;
using namespace tarvic::layers;
using crv_bindings::forward_of;

void register_layers(py::module_& m) {
    py::class_<DenseLayer, Layer, std::shared_ptr<DenseLayer>>(m, "DenseLayer", R"doc(
Fully connected affine layer with learned weights and bias.
)doc")
        .def(py::init<int, int>(), R"doc(
Create a dense layer with Glorot-style uniform initialization.

Args:
  input_dim: Number of input features.
  output_dim: Number of output features.
)doc")
        .def("forward", &forward_of<DenseLayer>, R"doc(
Apply the affine transform and record the corresponding tape ops.
)doc")
        .def("__call__", &forward_of<DenseLayer>)
        .def("get_weights",
             [](crv_bindings::Built<const DenseLayer> l) -> Matrix {
                 return crv_bindings::built(l).weight.value;
             },
             "Access the current weight matrix.")
        .def("get_bias",
             [](crv_bindings::Built<const DenseLayer> l) -> Matrix {
                 return crv_bindings::built(l).bias.value;
             },
             "Access the current bias row vector.");

    py::class_<ReLULayer, Layer, std::shared_ptr<ReLULayer>>(m, "ReLULayer", R"doc(
Elementwise rectified linear activation.
)doc")
        .def(py::init<>())
        .def("forward", &forward_of<ReLULayer>, R"doc(
Apply ReLU to the incoming activation tensor.
)doc")
        .def("__call__", &forward_of<ReLULayer>);

    py::class_<LeakyReLULayer, Layer, std::shared_ptr<LeakyReLULayer>>(m, "LeakyReLULayer", R"doc(
Elementwise leaky rectified linear activation.
)doc")
        .def(py::init<float>(), py::arg("alpha") = 0.01f, R"doc(
Construct a leaky ReLU layer with the given negative slope.

Args:
  alpha: Slope applied to negative activations.
)doc")
        .def("forward", &forward_of<LeakyReLULayer>, R"doc(
Apply leaky ReLU to the incoming activation tensor.
)doc")
        .def("__call__", &forward_of<LeakyReLULayer>);

    py::class_<DropoutLayer, Layer, std::shared_ptr<DropoutLayer>>(m, "DropoutLayer", R"doc(
Randomly zeroes some of the elements of the input tensor.
)doc")
        .def(py::init<float>(), py::arg("p") = 0.5f, R"doc(
Create a Dropout layer.

Args:
  p: Probability of an element to be zeroed. Default: 0.5
)doc")
        .def("forward", &forward_of<DropoutLayer>)
        .def("__call__", &forward_of<DropoutLayer>);

    py::class_<BatchNorm1dLayer, Layer, std::shared_ptr<BatchNorm1dLayer>>(m, "BatchNorm1dLayer",
                                                                           R"doc(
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
        .def("forward", &forward_of<BatchNorm1dLayer>)
        .def("__call__", &forward_of<BatchNorm1dLayer>);

    py::class_<Conv2dLayer, Layer, std::shared_ptr<Conv2dLayer>>(m, "Conv2dLayer", R"doc(
Applies a 2D convolution over an input signal.
)doc")
        .def(py::init<int, int, int, int, int, int, int>(), py::arg("in_channels"),
             py::arg("out_channels"), py::arg("in_h"), py::arg("in_w"), py::arg("kernel_size"),
             py::arg("stride") = 1, py::arg("pad") = 0, R"doc(
Construct a 2D Convolutional Layer.
)doc")
        .def("forward", &forward_of<Conv2dLayer>)
        .def("__call__", &forward_of<Conv2dLayer>);
}
