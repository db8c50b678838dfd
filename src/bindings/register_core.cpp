// set_seed, Tensor, Op, Tape, Layer, Module and DataLoader.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <sstream>

#include "runtime/kernel_loader.h"
#include "runtime/random.h"
#include "autograd/tape.h"
#include "bindings/arrays.h"
#include "bindings/built.h"
#include "bindings/py_module.h"
#include "bindings/py_op.h"
#include "bindings/python_refs.h"
#include "bindings/registration.h"
#include "core/data_loader.h"
#include "core/module.h"

namespace py = pybind11;
using crv_bindings::Built;
using crv_bindings::built;
using crv_bindings::method;
using crv_bindings::PyModule;
using crv_bindings::PyOp;
using crv_bindings::tensor_ref;
using tarvic::Matrix;
using tarvic::autograd::Op;
using tarvic::autograd::Tape;
using tarvic::autograd::Tensor;
using tarvic::autograd::TensorRef;
using tarvic::core::DataLoader;
using tarvic::core::Layer;
using tarvic::core::Module;

namespace {

// The header always ends in a newline, and the values follow only when the tensor has elements. A
// 2x3 tensor prints "Tensor(shape=(2, 3), requires_grad=True)", a newline, then Eigen's rows; a
// 0x3 tensor prints the header alone.
std::string tensor_repr(const Tensor& t) {
    std::ostringstream out;
    out << "Tensor(shape=(" << t.value.rows() << ", " << t.value.cols()
        << "), requires_grad=" << (t.requires_grad ? "True" : "False") << ")\n";
    if (t.value.size() > 0) out << t.value;
    return out.str();
}

// A NumPy view of a tensor's value or gradient. Its base is the Python Tensor, which keeps
// the tensor's owner alive, and the buffer stays allocated as long as the tensor does.
Eigen::Ref<Matrix> view_of(tarvic::MatrixBuffer& buffer) {
    // expose() is called on every read of data or grad, before the buffer is handed back as an
    // Eigen::Ref; the reference_internal policy on the property ties the resulting array to the
    // Python Tensor.
    buffer.expose();
    return buffer;
}

// Module.predict without the interpreter lock; a contiguous float32 input is read in place.
py::array_t<float> predict(Built<Module> self, const Eigen::Ref<const Matrix>& x) {
    // built(self) runs while the lock is still held; only module.predict runs inside without_gil,
    // and owning_array wraps the returned matrix once that call is back.
    Module& module = built(self);
    return crv_bindings::owning_array(crv_bindings::without_gil([&] { return module.predict(x); }));
}

// A write through the data or grad property. It keeps the buffer when the new value fits (so
// views taken earlier keep describing it), and is refused while a running loop uses the
// tensor's owner.
void assign(Tensor& tensor, tarvic::MatrixBuffer& target, const Matrix& value,
            const char* property) {
    // A tensor with no owner is never checked. Otherwise the claim check comes before the
    // assignment, so a refused write leaves the buffer as it was; the message names the property
    // and the owner's own description.
    if (tensor.owner != nullptr)
        tensor.owner->claim().require_free(property, tensor.owner->describe());
    // The value has already been converted from the Python argument to a Matrix by pybind11 before
    // this function runs.
    target = value;
}

// Every Tape method bound below that changes the tape calls this first, passing its Python name; a
// refusal describes the owner as "the tape".
void require_free_tape(const Tape& tape, const char* operation) {
    tape.claim().require_free(operation, "the tape");
}

// A mode switch from Python, refused while a loop on another thread uses any layer of the
// tree (a Python forward may switch modes while its own trace runs).
void switch_mode(Layer& layer, bool mode, const char* operation) {
    // Every owner in the tree is checked before train() runs, so one refusal leaves the modes of
    // all layers unchanged. Unlike assign, this uses require_free_elsewhere, so a claim held by
    // the calling thread itself does not refuse the switch.
    for (tarvic::autograd::TensorOwner* owner : tarvic::core::layer_tree(layer))
        owner->claim().require_free_elsewhere(operation, owner->describe());
    layer.train(mode);
}

// The seed is taken as a 32-bit unsigned value and passed unchanged to the runtime's generators.
void register_set_seed(py::module_& m) {
    m.def("set_seed", [](std::uint32_t seed) { tarvic::runtime::set_seed(seed); },
          py::arg("seed"), R"doc(
Seed the shared RNGs to make initialization, shuffling, and dropout repeatable.

Args:
  seed: Seed value to apply to the global generators.
)doc");
}

// The kernel object is loaded at import, so an unusable CRV_ISA fails the import itself
// (corvane._native reports which one was loaded). The failure's message quotes CRV_ISA or a path, bytes that need not be UTF-8: undecodable ones
// are escaped, or the ImportError would become a UnicodeDecodeError.
void load_kernels() {
    // kernels() is called only to load the kernel object here; any std::exception it throws is
    // rewritten below.
    try {
        tarvic::runtime::kernels();
    } catch (const std::exception& e) {
        const std::string what = e.what();
        // backslashreplace turns each byte that is not valid UTF-8 into an escape such as \xff
        // instead of failing. If the decode still fails, the Python error it set is raised
        // unchanged.
        PyObject* decoded = PyUnicode_DecodeUTF8(
            what.data(), static_cast<py::ssize_t>(what.size()), "backslashreplace");
        if (decoded == nullptr) throw py::error_already_set();
        // The escaped text is valid UTF-8, so pybind11 can turn it back into a Python message
        // without a decode error.
        throw std::runtime_error(py::reinterpret_steal<py::str>(decoded).cast<std::string>());
    }
}

// TensorRef is the holder, so every Tensor handed to Python through tensor_ref keeps the tensor's
// owner alive as long as the Python object lives.
void register_tensor(py::module_& m) {
    py::class_<Tensor, TensorRef>(m, "Tensor", R"doc(
Dense value-and-gradient container used by the autograd engine.

Tensors store the forward value in row-major Eigen storage and, when
gradients are enabled, a matching gradient buffer that is accumulated during
backpropagation.
)doc")
        .def_property(
            "data", [](Built<Tensor> t) { return view_of(built(t).value); },
            [](Built<Tensor> t, const Matrix& value) {
                // The data and grad setters share assign(); each passes its own buffer and its
                // Python name for the refusal message.
                assign(built(t), built(t).value, value, "Tensor.data");
            },
            py::return_value_policy::reference_internal)
        .def_property(
            "grad", [](Built<Tensor> t) { return view_of(built(t).grad); },
            [](Built<Tensor> t, const Matrix& value) {
                // The same assign() as for data, but it writes the gradient buffer.
                assign(built(t), built(t).grad, value, "Tensor.grad");
            },
            py::return_value_policy::reference_internal)
        .def_property(
            "requires_grad", [](Built<const Tensor> t) { return built(t).requires_grad; },
            [](Built<Tensor> t, bool flag) {
                // This setter checks the owner's claim itself, the same way assign does; the
                // getter above does no check, so reading the flag is never refused.
                Tensor& tensor = built(t);
                if (tensor.owner != nullptr)
                    tensor.owner->claim().require_free("Tensor.requires_grad",
                                                       tensor.owner->describe());
                tensor.requires_grad = flag;
            })
        .def("__repr__", [](Built<const Tensor> t) { return tensor_repr(built(t)); });
}

// PyOp is the trampoline, so py::init<>() also builds Python subclasses, and their forward and
// backward reach Python. The shared_ptr holder lets record_op take shared ownership of the op.
void register_op(py::module_& m) {
    py::class_<Op, PyOp, std::shared_ptr<Op>>(m, "Op", R"doc(
Base interface for a differentiable primitive recorded on the tape.

Ops encapsulate a forward computation together with its adjoint so the tape
can replay the graph without heap allocations in the training loop.
)doc")
        .def(py::init<>())
        .def("forward", method(&Op::forward), R"doc(
Execute the forward pass for the primitive.
)doc")
        .def("backward", method(&Op::backward), R"doc(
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
        .def_property(
            "record_ops", [](Built<const Tape> tape) { return built(tape).record_ops; },
            [](Built<Tape> tape, bool record) { built(tape).record_ops = record; })
        .def(
            "alloc_tensor",
            [](Built<Tape> self, int rows, int cols, bool requires_grad) {
                // Each allocating method checks the claim first, so a refused call allocates
                // nothing; tensor_ref then makes the returned handle keep the tensor's owner
                // alive.
                Tape& tape = built(self);
                require_free_tape(tape, "Tape.alloc_tensor");
                return tensor_ref(tape.alloc_tensor(rows, cols, requires_grad));
            },
            py::arg("rows"), py::arg("cols"), py::arg("requires_grad") = true, R"doc(
Allocate a tensor from the tape's arena.

Args:
  rows: Number of rows.
  cols: Number of columns.
  requires_grad: Whether the tensor participates in autograd.

Returns:
  Pointer to the tape-owned tensor.
)doc")
        .def(
            "push_tensor",
            [](Built<Tape> self, const Matrix& data, bool requires_grad) {
                // push_tensor copies `data` into tape storage, so later changes to the NumPy array
                // do not reach the tensor.
                Tape& tape = built(self);
                require_free_tape(tape, "Tape.push_tensor");
                return tensor_ref(tape.push_tensor(data, requires_grad));
            },
            py::arg("data"), py::arg("requires_grad") = true, R"doc(
Copy a dense matrix into tape-owned storage.

Args:
  data: Matrix value to push.
  requires_grad: Whether the resulting tensor requires gradients.

Returns:
  Pointer to the tape-owned tensor.
)doc")
        .def(
            "record_op",
            [](Built<Tape> self, crv_bindings::Held<Op> op) {
                Tape& tape = built(self);
                require_free_tape(tape, "Tape.record_op");
                // The Held wrapper's pointer is moved into the tape, which shares ownership of the
                // op with any Python references to it.
                tape.record_op(std::move(op.object));
            },
            py::arg("op"), R"doc(
Record an op for future replay if recording is enabled.
)doc")
        .def(
            "backward",
            [](Built<Tape> self) {
                Tape& tape = built(self);
                require_free_tape(tape, "Tape.backward");
                // The claim check comes before the replay, so a refused backward accumulates no
                // gradients.
                tape.backward();
            },
            R"doc(
Alias for replaying the backward pass.
)doc")
        .def(
            "reset",
            [](Built<Tape> self) {
                Tape& tape = built(self);
                require_free_tape(tape, "Tape.reset");
                // The claim check comes before the reset, so a refused call leaves both the
                // recorded ops and the arena untouched.
                tape.reset();
            },
            R"doc(
Clear the recorded graph and rewind arena allocation.
)doc");
}

// forward and __call__ are bound to the same forward_of<Layer>, so both flush subnormals and
// return a handle that keeps the tape alive.
void register_layer(py::module_& m) {
    py::class_<Layer, std::shared_ptr<Layer>>(m, "Layer", R"doc(
Abstract building block for differentiable model components.
)doc")
        .def("parameters", method(&Layer::parameters), R"doc(
Return mutable pointers to trainable parameters.
)doc")
        .def("forward", &crv_bindings::forward_of<Layer>, R"doc(
Run the layer on tape-owned input storage.
)doc")
        .def("__call__", &crv_bindings::forward_of<Layer>)
        .def(
            "train",
            [](Built<Layer> self, bool mode) { switch_mode(built(self), mode, "Layer.train"); },
            py::arg("mode") = true, R"doc(
Set the training mode for this layer.
)doc")
        .def(
            "eval", [](Built<Layer> self) { switch_mode(built(self), false, "Layer.eval"); },
            R"doc(
Set the evaluation mode for this layer.
)doc");
}

// Calling a module runs the forward its Python class defines; its result goes back unchanged.
TensorRef call_module(Built<Module> self, Built<Tensor> input) {
    // The Python forward's result is cast back to TensorRef; a result that cannot be converted
    // raises pybind11's cast error here.
    return crv_bindings::call_python_forward(built(self), input.object).cast<TensorRef>();
}

// Module.forward itself is the base class's, which defines none: reached through a subclass
// without forward, or a subclass's super().forward(x).
TensorRef base_forward(Built<Module> self, Built<Tensor>) {
    // built(self) is called only for its check on the instance, so an instance that is not built
    // yet is reported before the missing forward.
    built(self);
    crv_bindings::missing_forward();
}

void register_module_class(py::module_& m) {
    // Each child reports the Python object kept by anchored(); a child that was not anchored gives
    // null, which traverse_held skips.
    auto held_children = [](Module& module, auto&& visit) {
        for (const auto& [name, child] : module.children())
            visit(crv_bindings::anchored_object(child));
    };
    // PyModule is the trampoline for Python subclasses, and Layer must already be registered as
    // the base class, which register_core ensures by its order.
    py::class_<Module, Layer, PyModule, std::shared_ptr<Module>>(
        m, "Module", crv_bindings::traverse_held<Module>(held_children), R"doc(
Composite layer that manages submodules and persistence utilities.
)doc")
        .def(py::init<>())
        .def("forward", &base_forward, R"doc(
Run the layer on tape-owned input storage.
)doc")
        .def("__call__", &call_module)
        .def("predict", &predict, py::arg("X"),
             R"doc(
Execute a forward pass without tracking gradients.

Args:
  X: Input matrix.

Returns:
  The predicted output matrix.
)doc")
        .def("parameters", method(&Module::parameters), R"doc(
Collect all trainable tensors from child modules.

Returns:
  Flat list of parameter tensors.
)doc")
        .def("named_parameters", method(&Module::named_parameters), R"doc(
Collect recursively prefixed named parameters.

Returns:
  Key-value map of parameter strings to tensors.
)doc")
        .def("save_weights", crv_bindings::method_without_gil(&Module::save_weights), py::arg("filepath"),
             R"doc(
Serialize model parameters to a binary .crv file.

Args:
  filepath: Target file destination.
)doc")
        .def("load_weights", crv_bindings::method_without_gil(&Module::load_weights), py::arg("filepath"),
             R"doc(
Load and map parameters from a binary .crv file robustly.

Args:
  filepath: Source file.
)doc")
        .def(
            "register_module",
            [](Built<Module> self, std::string name, Built<Layer> layer) {
                // The module keeps the layer's Python object, where a subclass's forward lives.
                return built(self).register_module(std::move(name), crv_bindings::anchored(layer));
            },
            py::arg("name"), py::arg("layer"),
            R"doc(
Register a child layer with a specific string identifier.

Args:
  name: The identifier for the layer (e.g., "fc1").
  layer: Layer to append to the module hierarchy.

Returns:
  The same layer pointer for fluent composition.
)doc");
}

// A unique_ptr holder means each loader has exactly one owner, the Python object.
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
        .def(
            "reset",
            [](Built<DataLoader> self) {
                DataLoader& loader = built(self);
                // A reset is refused while a running loop holds the loader's claim, so the batch
                // order cannot change under it.
                loader.claim().require_free("DataLoader.reset", "the loader");
                loader.reset();
            },
            R"doc(
Reset iteration state and reshuffle if enabled.
)doc");
}

}  // namespace

// load_kernels runs first, so an unusable kernel object fails before any class is added. After
// that, each base class is registered before the classes that derive from it, such as Layer before
// Module.
void register_core(py::module_& m) {
    load_kernels();
    register_set_seed(m);
    register_tensor(m);
    register_op(m);
    register_tape(m);
    register_layer(m);
    register_module_class(m);
    register_data_loader(m);
}
