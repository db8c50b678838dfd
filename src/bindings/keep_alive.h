#pragma once
// Tensors reach Python as non-owning references; these helpers tie each one to the Python
// object that owns its storage, so a reference can never outlive the tensor.
#include <pybind11/pybind11.h>

#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "autograd/float_mode.h"
#include "autograd/tape.h"
#include "autograd/tensor.h"

namespace crv_bindings {

// The result of a forward pass called from Python: the output tensor, owned by the active
// tape, and that tape's shared owner when it has one (JITGraph's tape does). It reaches Python
// as a non-owning Tensor reference that keeps the tape alive, so a wrapper kept after the
// pass (say, stored by a Python forward) never refers to a freed tensor.
struct TapeTensor {
    tarvic::autograd::Tensor* tensor;
    std::shared_ptr<tarvic::autograd::Tape> owner;
};

inline std::shared_ptr<tarvic::autograd::Tape> active_tape_owner() {
    tarvic::autograd::Tape* tape = tarvic::autograd::Tape::active_or_null();
    return tape != nullptr ? tape->weak_from_this().lock() : nullptr;
}

// Makes the active tape (if any) hold a tensor's Python wrapper until the tape is reset or
// destroyed. Used for tensors whose storage only their wrapper keeps alive (say, a tensor from
// a Tape made inside a Python forward), which recorded ops or the caller read later. A tensor
// of the active tape itself is not held: its wrapper keeps that tape alive, and the pair
// would keep each other alive forever.
inline void hold_on_active_tape(pybind11::handle obj) {
    tarvic::autograd::Tape* tape = tarvic::autograd::Tape::active_or_null();
    if (tape == nullptr || !obj || obj.is_none()) return;
    if (tape->owns(obj.cast<const tarvic::autograd::Tensor*>())) return;
    auto* held = new pybind11::object(pybind11::reinterpret_borrow<pybind11::object>(obj));
    tape->keep_alive(std::shared_ptr<const void>(held, [](const void* p) {
        pybind11::gil_scoped_acquire gil;  // the tape may be released without the lock
        delete static_cast<const pybind11::object*>(p);
    }));
}

// Wraps a layer's forward for binding on class Self: same arguments, result a TapeTensor.
// The input's wrapper is held by the active tape, since recorded ops keep pointing at it.
template <typename Self, typename LayerT>
auto tape_result(tarvic::autograd::Tensor* (LayerT::*forward)(tarvic::autograd::Tensor*)) {
    static_assert(std::is_base_of_v<LayerT, Self>, "forward must be a member of Self or a base");
    return [forward](Self& layer, tarvic::autograd::Tensor* input) {
        if (input != nullptr)
            hold_on_active_tape(pybind11::cast(input, pybind11::return_value_policy::reference));
        // Layers compute like the native loops, also when a Python forward calls them.
        tarvic::autograd::FlushSubnormals flush;
        tarvic::autograd::Tensor* out = (layer.*forward)(input);
        return TapeTensor{out, active_tape_owner()};
    };
}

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

namespace pybind11::detail {

// Casts a TapeTensor like a Tensor returned by reference (the signature shows Tensor), then
// ties the wrapper to the tape's owner.
template <>
struct type_caster<crv_bindings::TapeTensor> {
    static constexpr auto name = make_caster<tarvic::autograd::Tensor>::name;

    static handle cast(const crv_bindings::TapeTensor& result, return_value_policy, handle parent) {
        object obj = reinterpret_steal<object>(make_caster<tarvic::autograd::Tensor*>::cast(
            result.tensor, return_value_policy::reference, parent));
        if (obj && result.tensor != nullptr && result.owner)
            keep_alive_impl(obj, pybind11::cast(result.owner));
        return obj.release();
    }
};

}  // namespace pybind11::detail
