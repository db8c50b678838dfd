#pragma once
// Binding helpers for the package's layer units (corvane._native): a layer class derived from
// crv_core.Layer with forward and __call__, and the same for a whole elementwise activation.
// Layers that combine tensors take them all: forward(*tensors).
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

#include "bindings/built.h"
#include "bindings/python_refs.h"
#include "core/layer.h"
#include "layers/elementwise.h"

namespace crv_bindings {

// forward(*tensors) of a layer that combines several tensors.
template <typename L>
tarvic::autograd::TensorRef forward_all_of(Built<L> self, const pybind11::args& tensors) {
    L& layer = built(self);
    std::vector<tarvic::autograd::Tensor*> inputs;
    for (const pybind11::handle tensor : tensors)
        inputs.push_back(&built(tensor.cast<Built<tarvic::autograd::Tensor>>()));
    tarvic::runtime::FlushSubnormals flush;
    return tensor_ref(layer.forward_all(inputs));
}

// A class for layer L with forward and __call__ (one input, or all of them when `combines`).
template <typename L>
pybind11::class_<L, tarvic::core::Layer, std::shared_ptr<L>> bind_layer(pybind11::module_& m,
                                                                       const char* name,
                                                                       const char* doc,
                                                                       bool combines = false) {
    pybind11::class_<L, tarvic::core::Layer, std::shared_ptr<L>> cls(m, name, doc);
    if (combines) {
        cls.def("forward", &forward_all_of<L>, "Apply the layer to its input tensors.")
            .def("__call__", &forward_all_of<L>);
    } else {
        cls.def("forward", &forward_of<L>, "Apply the layer to its input tensor.")
            .def("__call__", &forward_of<L>);
    }
    return cls;
}

// An elementwise activation rule F (layers/elementwise.h) as a layer class; `init` is the
// py::init of its settings (py::init<>() when it has none).
template <typename F, typename Init, typename... Extra>
void bind_elementwise(pybind11::module_& m, const char* name, const char* doc, Init&& init,
                      const Extra&... extra) {
    bind_layer<tarvic::layers::ElementwiseLayer<F>>(m, name, doc)
        .def(std::forward<Init>(init), extra...);
}

}  // namespace crv_bindings
