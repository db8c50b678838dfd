// set_seed, Tensor, Op, Tape, Layer, Module and DataLoader.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <sstream>

#include "autograd/py_op.h"
#include "autograd/random.h"
#include "autograd/tape.h"
#include "bindings/keep_alive.h"
#include "bindings/registration.h"
#include "core/data_loader.h"
#include "core/module.h"
#include "core/py_module.h"

namespace py = pybind11;
using tarvic::Matrix;
using tarvic::autograd::Op;
using tarvic::autograd::Tape;
using tarvic::autograd::Tensor;
using tarvic::autograd::ops::PyOp;
using tarvic::core::DataLoader;
using tarvic::core::Layer;
using tarvic::core::Module;

namespace {

std::string tensor_repr(const Tensor& t) {
    std::ostringstream out;
    out << "Tensor(shape=(" << t.value.rows() << ", " << t.value.cols()
        << "), requires_grad=" << (t.requires_grad ? "True" : "False") << ")\n";
    if (t.value.size() > 0) out << t.value;
    return out.str();
}

// Property writes keep the tensor's buffer when the element count is unchanged (so views taken
// earlier keep describing it); otherwise the freshly converted matrix is moved in whole, which
// never leaves the tensor half-assigned should an allocation fail.
void assign_matrix(Matrix& target, Matrix&& value) {
    if (target.size() == value.size()) {
        target.resize(value.rows(), value.cols());
        target = value;
    } else {
        target = std::move(value);
    }
}

void register_set_seed(py::module_& m) {
    m.def("set_seed", [](std::uint32_t seed) { tarvic::autograd::set_seed(seed); },
          py::arg("seed"), R"doc(
Seed the shared RNGs to make initialization, shuffling, and dropout repeatable.

Args:
  seed: Seed value to apply to the global generators.
)doc");
}

void register_tensor(py::module_& m) {
    py::class_<Tensor, std::unique_ptr<Tensor>>(m, "Tensor", R"doc(
Dense value-and-gradient container used by the autograd engine.

Tensors store the forward value in row-major Eigen storage and, when
gradients are enabled, a matching gradient buffer that is accumulated during
backpropagation.
)doc")
        .def_property(
            "data", [](Tensor& t) -> Eigen::Ref<Matrix> { return t.value; },
            [](Tensor& t, Matrix&& value) { assign_matrix(t.value, std::move(value)); },
            py::return_value_policy::reference_internal)
        .def_property(
            "grad", [](Tensor& t) -> Eigen::Ref<Matrix> { return t.grad; },
            [](Tensor& t, Matrix&& value) { assign_matrix(t.grad, std::move(value)); },
            py::return_value_policy::reference_internal)
        .def_readwrite("requires_grad", &Tensor::requires_grad)
        .def("__repr__", &tensor_repr);
}

void register_op(py::module_& m) {
    py::class_<Op, PyOp, std::shared_ptr<Op>>(m, "Op", R"doc(
Base interface for a differentiable primitive recorded on the tape.

Ops encapsulate a forward computation together with its adjoint so the tape
can replay the graph without heap allocations in the training loop.
)doc")
        .def(py::init<>())
        .def("forward", &Op::forward, R"doc(
Execute the forward pass for the primitive.
)doc")
        .def("backward", &Op::backward, R"doc(
Accumulate gradients for the primitive inputs.
)doc");
}

void register_tape(py::module_& m) {
    py::class_<Tape, std::shared_ptr<Tape>>(m, "Tape", R"doc(
Arena-style memory allocator and operation replay log.

The tape owns all transient tensors it allocates. Callers receive raw
pointers for convenience, but the lifetime is tied to the tape and must not
be managed manually.
)doc")
        .def(py::init<bool>(), py::arg("record_ops") = true, R"doc(
Construct a tape that optionally records ops for replay.

Args:
  record_ops: Whether ops should be stored for backward replay.
)doc")
        .def_readwrite("record_ops", &Tape::record_ops)
        .def("alloc_tensor", &Tape::alloc_tensor, py::arg("rows"), py::arg("cols"),
             py::arg("requires_grad") = true, py::return_value_policy::reference,
             py::keep_alive<0, 1>(), R"doc(
Allocate a tensor from the tape's arena.

Args:
  rows: Number of rows.
  cols: Number of columns.
  requires_grad: Whether the tensor participates in autograd.

Returns:
  Pointer to the tape-owned tensor.
)doc")
        .def("push_tensor", &Tape::push_tensor, py::arg("data"), py::arg("requires_grad") = true,
             py::return_value_policy::reference, py::keep_alive<0, 1>(), R"doc(
Copy a dense matrix into tape-owned storage.

Args:
  data: Matrix value to push.
  requires_grad: Whether the resulting tensor requires gradients.

Returns:
  Pointer to the tape-owned tensor.
)doc")
        .def("record_op", &Tape::record_op, py::arg("op"), R"doc(
Record an op for future replay if recording is enabled.
)doc")
        .def("backward", &Tape::backward, R"doc(
Alias for replaying the backward pass.
)doc")
        .def("reset", &Tape::reset, R"doc(
Clear the recorded graph and rewind arena allocation.
)doc");
}

void register_layer(py::module_& m) {
    py::class_<Layer, std::shared_ptr<Layer>>(m, "Layer", R"doc(
Abstract building block for differentiable model components.
)doc")
        .def("parameters",
             [](py::object self) {
                 return crv_bindings::tensor_list(self.cast<Layer&>().parameters(), self);
             },
             R"doc(
Return mutable pointers to trainable parameters.
)doc")
        .def("forward", crv_bindings::tape_result<Layer>(&Layer::forward), R"doc(
Run the layer on tape-owned input storage.
)doc")
        .def("__call__", crv_bindings::tape_result<Layer>(&Layer::forward))
        .def("train", &Layer::train, py::arg("mode") = true, R"doc(
Set the training mode for this layer.
)doc")
        .def("eval", &Layer::eval, R"doc(
Set the evaluation mode for this layer.
)doc");
}

void register_module_class(py::module_& m) {
    py::class_<Module, Layer, PyModule, std::shared_ptr<Module>>(m, "Module", R"doc(
Composite layer that manages submodules and persistence utilities.
)doc")
        .def(py::init<>())
        .def("forward", crv_bindings::tape_result<Module>(&Module::forward), R"doc(
Run the layer on tape-owned input storage.
)doc")
        .def("__call__", crv_bindings::tape_result<Module>(&Module::forward))
        .def("predict", &Module::predict, py::arg("X"),
             py::call_guard<py::gil_scoped_release>(), R"doc(
Execute a forward pass without tracking gradients.

Args:
  X: Input matrix.

Returns:
  The predicted output matrix.
)doc")
        .def("parameters",
             [](py::object self) {
                 return crv_bindings::tensor_list(self.cast<Module&>().parameters(), self);
             },
             R"doc(
Collect all trainable tensors from child modules.

Returns:
  Flat list of parameter tensors.
)doc")
        .def("named_parameters",
             [](py::object self) {
                 return crv_bindings::tensor_dict(self.cast<Module&>().named_parameters(), self);
             },
             R"doc(
Collect recursively prefixed named parameters.

Returns:
  Key-value map of parameter strings to tensors.
)doc")
        .def("save_weights", &Module::save_weights, py::arg("filepath"),
             py::call_guard<py::gil_scoped_release>(), R"doc(
Serialize model parameters to a binary .crv file.

Args:
  filepath: Target file destination.
)doc")
        .def("load_weights", &Module::load_weights, py::arg("filepath"),
             py::call_guard<py::gil_scoped_release>(), R"doc(
Load and map parameters from a binary .crv file robustly.

Args:
  filepath: Source file.
)doc")
        .def("register_module", &Module::register_module, py::arg("name"), py::arg("layer"),
             R"doc(
Register a child layer with a specific string identifier.

Args:
  name: The identifier for the layer (e.g., "fc1").
  layer: Layer to append to the module hierarchy.

Returns:
  The same layer pointer for fluent composition.
)doc");
}

void register_data_loader(py::module_& m) {
    py::class_<DataLoader, std::unique_ptr<DataLoader>>(m, "DataLoader", R"doc(
Mini-batch iterator over dense feature and target matrices.

Handles zero-copy slicing of the dataset and optional epoch reshuffling.
)doc")
        .def(py::init<const Matrix&, const Matrix&, std::size_t, bool, bool>(), py::arg("X"),
             py::arg("y"), py::arg("batch_size"), py::arg("shuffle") = true,
             py::arg("drop_last") = false, R"doc(
Build a loader from in-memory feature and target matrices.

Args:
  X: Feature matrix with samples in rows.
  y: Target matrix with matching row count.
  batch_size: Number of samples per batch.
  shuffle: Whether to shuffle rows at the start of each epoch.
  drop_last: Whether to drop the final partial batch.
)doc")
        .def("reset", &DataLoader::reset, R"doc(
Reset iteration state and reshuffle if enabled.
)doc");
}

}  // namespace

void register_core(py::module_& m) {
    register_set_seed(m);
    register_tensor(m);
    register_op(m);
    register_tape(m);
    register_layer(m);
    register_module_class(m);
    register_data_loader(m);
}
