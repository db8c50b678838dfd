#pragma once
// Trampoline that lets a Python subclass of Module define forward(). Takes the interpreter
// lock itself, since predict() and the replay loops call it without holding it.
#include <pybind11/pybind11.h>

#include <string>

#include "autograd/float_mode.h"
#include "bindings/keep_alive.h"
#include "core/module.h"

class PyModule : public tarvic::core::Module {
public:
    using tarvic::core::Module::Module;

    tarvic::autograd::Tensor* forward(tarvic::autograd::Tensor* input) override {
        namespace py = pybind11;
        py::gil_scoped_acquire gil;
        tarvic::autograd::CallerFloatMode python_mode;
        py::function override =
            py::get_override(static_cast<const tarvic::core::Module*>(this), "forward");
        if (!override)
            throw std::runtime_error("Tried to call pure virtual function \"Module::forward\"");
        // The input reference keeps the active tape alive if Python holds on to it.
        py::object result =
            override(py::cast(crv_bindings::TapeTensor{input, crv_bindings::active_tape_owner()}));
        // None or any other non-Tensor must not be followed as a tensor.
        if (!py::isinstance<tarvic::autograd::Tensor>(result))
            throw py::type_error("Module.forward must return a Tensor, got " +
                                 std::string(py::str(py::type::of(result).attr("__name__"))));
        // The result may live on storage only its Python object keeps alive (a tensor from a
        // Tape made inside forward): the active tape holds the object until it is done with it.
        crv_bindings::hold_on_active_tape(result);
        return result.cast<tarvic::autograd::Tensor*>();
    }
};
