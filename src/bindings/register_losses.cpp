// Loss, MSELoss, SoftmaxCrossEntropyLoss, Regularizer and L2Regularizer.
#include <pybind11/pybind11.h>

#include <stdexcept>

#include "bindings/built.h"
#include "bindings/registration.h"
#include "core/loss.h"
#include "core/regularizer.h"

namespace py = pybind11;
using namespace tarvic::core;
using tarvic::autograd::Tensor;

void register_losses(py::module_& m) {
    py::class_<Loss, std::shared_ptr<Loss>>(m, "Loss", R"doc(
Objective function that produces a scalar training signal.
)doc")
        .def(
            "forward",
            [](crv_bindings::Built<const Loss> self, crv_bindings::Built<const Tensor> predictions,
               crv_bindings::Built<const Tensor> targets) {
                // Built gives a null object for None, so both tensors are checked here, before
                // they are dereferenced.
                const Loss& loss = crv_bindings::built(self);
                if (predictions.object == nullptr || targets.object == nullptr)
                    throw std::invalid_argument("Loss.forward expects two Tensors, got None");
                // The loss value from forward is returned to Python as it comes back from
                // Loss::forward.
                return loss.forward(*predictions.object, *targets.object);
            },
            py::arg("predictions"), py::arg("targets"), R"doc(
Bind tensors and compute the forward loss.
)doc");

    // MSELoss and SoftmaxCrossEntropyLoss take no arguments; Loss.forward, bound on the base
    // class, is inherited by both.
    py::class_<MSELoss, Loss, std::shared_ptr<MSELoss>>(m, "MSELoss", R"doc(
Mean-squared-error objective for regression.
)doc")
        .def(py::init<>());

    py::class_<SoftmaxCrossEntropyLoss, Loss, std::shared_ptr<SoftmaxCrossEntropyLoss>>(
        m, "SoftmaxCrossEntropyLoss", R"doc(
Numerically stable softmax cross-entropy for classification.
)doc")
        .def(py::init<>());

    // Regularizer has no constructor bound, so Python can only get one through a subclass such as
    // L2Regularizer.
    py::class_<Regularizer, std::shared_ptr<Regularizer>>(m, "Regularizer", R"doc(
Penalty term applied to trainable parameters during optimization.
)doc");

    // When `l2` is omitted, the default coefficient 0.0001 is used.
    py::class_<L2Regularizer, Regularizer, std::shared_ptr<L2Regularizer>>(m, "L2Regularizer",
                                                                           R"doc(
L2 weight decay regularizer.
)doc")
        .def(py::init<float>(), py::arg("l2") = 0.0001f, R"doc(
Construct the regularizer with the desired penalty strength.

Args:
  l2: Coefficient applied to the squared-norm penalty.
)doc");
}
