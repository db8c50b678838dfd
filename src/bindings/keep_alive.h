#pragma once
// Tensors reach Python as non-owning references; these helpers tie each one to the Python
// object that owns its storage, so a reference can never outlive the tensor.
#include <pybind11/pybind11.h>

#include <map>
#include <string>
#include <vector>

#include "autograd/tensor.h"

namespace crv_bindings {

inline pybind11::object tensor_ref(tarvic::autograd::Tensor* tensor, pybind11::handle owner) {
    pybind11::object obj = pybind11::cast(tensor, pybind11::return_value_policy::reference);
    pybind11::detail::keep_alive_impl(obj, owner);
    return obj;
}

inline pybind11::list tensor_list(const std::vector<tarvic::autograd::Tensor*>& tensors,
                                  pybind11::handle owner) {
    pybind11::list result;
    for (auto* t : tensors) result.append(tensor_ref(t, owner));
    return result;
}

inline pybind11::dict tensor_dict(const std::map<std::string, tarvic::autograd::Tensor*>& tensors,
                                  pybind11::handle owner) {
    pybind11::dict result;
    for (const auto& [name, t] : tensors) result[pybind11::str(name)] = tensor_ref(t, owner);
    return result;
}

}  // namespace crv_bindings
