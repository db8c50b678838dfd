#include "bindings/py_module.h"

#include <string>

#include "autograd/float_mode.h"
#include "bindings/built.h"
#include "bindings/python_refs.h"

namespace py = pybind11;
using tarvic::autograd::Tape;
using tarvic::autograd::Tensor;

namespace crv_bindings {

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
    py::object result = self.attr("forward")(tensor_ref(input));
    // None, anything else that is not a Tensor, and a Tensor that was never built must not be
    // followed as a tensor.
    if (!py::isinstance<Tensor>(result))
        throw py::type_error("Module.forward must return a Tensor, got " +
                             std::string(py::str(py::type::of(result).attr("__name__"))));
    result.cast<Built<Tensor>>();
    return result;
}

Tensor* PyModule::forward(Tensor* input) {
    py::gil_scoped_acquire gil;
    tarvic::autograd::CallerFloatMode python_mode;
    py::object result = call_python_forward(*this, input);
    Tensor* output = result.cast<Tensor*>();
    // The result may live on a tape only its Python object keeps alive (a Tape made inside
    // forward): the driver's tape keeps that owner until it is done with the result.
    if (Tape* tape = Tape::active_or_null(); tape != nullptr && output->owner != nullptr)
        tape->retain(*output->owner);
    return output;
}

}  // namespace crv_bindings
