#pragma once
// The two places where native objects hold Python objects (autograd/ownership.h): a Module's
// children and a JITGraph's model keep their layer's Python object alive, since a Python
// subclass defines forward there. Those references are made here, and shown here to Python's
// cycle collector, so that a model that keeps its own graph is still collected.
#include <pybind11/pybind11.h>

#include <memory>

#include "runtime/float_mode.h"
#include "autograd/tensor.h"
#include "bindings/built.h"
#include "core/layer.h"

namespace crv_bindings {

// Deleter of a pointer that keeps a Python object alive; it takes the interpreter lock, since
// the last native owner may let go without it.
struct PythonAnchor {
    PyObject* object;
    void operator()(const void*) const {
        pybind11::gil_scoped_acquire gil;
        Py_DECREF(object);
    }
};

// A layer passed from Python (None gives null), as a pointer that keeps its Python object,
// and through it the layer, alive.
inline std::shared_ptr<tarvic::core::Layer> anchored(Built<tarvic::core::Layer> layer) {
    if (layer.object == nullptr) return nullptr;
    // The object it came from.
    pybind11::object python_object =
        pybind11::cast(layer.object, pybind11::return_value_policy::reference);
    return std::shared_ptr<tarvic::core::Layer>(layer.object,
                                                PythonAnchor{python_object.release().ptr()});
}

// The Python object a pointer made by anchored() keeps alive, or null.
template <typename T>
PyObject* anchored_object(const std::shared_ptr<T>& pointer) {
    const PythonAnchor* anchor = std::get_deleter<PythonAnchor>(pointer);
    return anchor != nullptr ? anchor->object : nullptr;
}

// The native object of a Python instance of class T, or null while it is not built yet.
template <typename T>
T* built_object(PyObject* self) {
    auto* inst = reinterpret_cast<pybind11::detail::instance*>(self);
    auto v_h = inst->get_value_and_holder(pybind11::detail::get_type_info(typeid(T)),
                                          /*throw_if_missing=*/false);
    if (!v_h || !v_h.holder_constructed()) return nullptr;
    return v_h.template value_ptr<T>();
}

// Makes the cycle collector see the Python objects that `visit_held(T&, visit)` reports for an
// object of class T. For pybind11::class_'s custom_type_setup.
template <typename T, typename VisitHeld>
pybind11::custom_type_setup traverse_held(VisitHeld visit_held) {
    static VisitHeld held = visit_held;
    return pybind11::custom_type_setup([](PyHeapTypeObject* heap_type) {
        auto* type = &heap_type->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
            Py_VISIT(Py_TYPE(self));
            if (T* object = built_object<T>(self)) {
                int status = 0;
                held(*object, [&](PyObject* held_object) {
                    if (status == 0 && held_object != nullptr) status = visit(held_object, arg);
                });
                return status;
            }
            return 0;
        };
    });
}

// A reference to a tensor that keeps its owner alive (autograd/ownership.h).
inline tarvic::autograd::TensorRef tensor_ref(tarvic::autograd::Tensor* tensor) {
    if (tensor == nullptr) return nullptr;
    if (tensor->owner == nullptr)
        return tarvic::autograd::TensorRef(std::shared_ptr<void>(), tensor);
    return tensor->owner->ref(*tensor);
}

// A layer's forward called from Python. It computes like the native loops (subnormals
// flushed), and its result keeps its tape alive.
template <typename L>
tarvic::autograd::TensorRef forward_of(Built<L> self, Built<tarvic::autograd::Tensor> input) {
    L& layer = built(self);
    tarvic::runtime::FlushSubnormals flush;
    return tensor_ref(layer.forward(input.object));
}

}  // namespace crv_bindings
