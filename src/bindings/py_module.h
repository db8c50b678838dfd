#pragma once
// Trampoline that lets a Python subclass of Module define forward().
#include <pybind11/pybind11.h>

#include "autograd/tensor.h"
#include "core/module.h"

namespace crv_bindings {

// Calls the forward that the Python class of `module` defines, with `input` as a Tensor that
// keeps its owner alive, and returns its result, refused unless it is a built Tensor. Needs the
// interpreter lock.
[[noreturn]] void missing_forward();

pybind11::object call_python_forward(const tarvic::core::Module& module,
                                     tarvic::autograd::Tensor* input);

class PyModule : public tarvic::core::Module {
public:
    using tarvic::core::Module::Module;
    // Takes the interpreter lock itself, since predict() calls it without holding it.
    tarvic::autograd::Tensor* forward(tarvic::autograd::Tensor* input) override;
};

}  // namespace crv_bindings
