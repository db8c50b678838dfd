#include "bindings/py_module.h"

#include <optional>
#include <string>

#include "runtime/float_mode.h"
#include "bindings/built.h"
#include "bindings/python_refs.h"

namespace py = pybind11;
using tarvic::autograd::Tape;
using tarvic::autograd::Tensor;

namespace crv_bindings {

namespace {
// callable(argument). A thread that meets the interpreter finalising inside the call (while it
// runs Python code) is ended there by a forced unwind; it stops here, where no Python reference
// has been unwound yet, instead of releasing those references without the lock.
PyObject* call_or_stay_at_exit(PyObject* callable, PyObject* argument) {
    try {
        return PyObject_CallOneArg(callable, argument);
    } catch (...) {  // C code throws nothing else
        stay_while_finalizing();
        throw;
    }
}
}  // namespace

[[noreturn]] void missing_forward() {
    throw std::runtime_error("Tried to call pure virtual function \"Module::forward\"");
}

py::object call_python_forward(const tarvic::core::Module& module, Tensor* input) {
    py::object self = py::cast(&module, py::return_value_policy::reference);
    // The forward the object's class defines; the base class's own binding is no definition.
    // (Found by lookup rather than by the binding layer's override search, whose guard against
    // a subclass calling its base mistakes a prediction made inside forward for such a call.)
    if (py::type::of(self).attr("forward").is(py::type::of<tarvic::core::Module>().attr("forward")))
        missing_forward();
    const py::object method = self.attr("forward");
    const py::object argument = py::cast(tensor_ref(input));
    PyObject* called = call_or_stay_at_exit(method.ptr(), argument.ptr());
    if (called == nullptr) throw py::error_already_set();
    py::object result = py::reinterpret_steal<py::object>(called);
    // None, anything else that is not a Tensor, and a Tensor that was never built must not be
    // followed as a tensor.
    if (!py::isinstance<Tensor>(result))
        throw py::type_error("Module.forward must return a Tensor, got " +
                             std::string(py::str(py::type::of(result).attr("__name__"))));
    result.cast<Built<Tensor>>();
    return result;
}

Tensor* PyModule::forward(Tensor* input) {
    // predict calls this without the lock. A daemon thread that comes back for it while the
    // interpreter finalises is ended within the acquisition: it stays here instead of unwinding
    // predict, whose clean-up would release Python references.
    std::optional<py::gil_scoped_acquire> gil;
    try {
        gil.emplace();
    } catch (...) {
        stay_while_finalizing();
        throw;
    }
    tarvic::runtime::CallerFloatMode python_mode;
    py::object result = call_python_forward(*this, input);
    Tensor* output = result.cast<Tensor*>();
    // The result may live on a tape only its Python object keeps alive (a Tape made inside
    // forward): the driver's tape keeps that owner until it is done with the result.
    if (Tape* tape = Tape::active_or_null(); tape != nullptr && output->owner != nullptr)
        tape->retain(*output->owner);
    return output;
}

}  // namespace crv_bindings
