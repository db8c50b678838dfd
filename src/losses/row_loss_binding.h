#pragma once
// Binds a RowLoss as a subclass of crv_core.Loss; the caller adds its constructor.
#include <pybind11/pybind11.h>

#include <memory>

#include "losses/row_loss.h"

namespace crv_bindings {

template <typename Rule>
auto bind_row_loss(pybind11::module_& m, const char* name, const char* doc) {
    using Bound = tarvic::losses::RowLoss<Rule>;
    return pybind11::class_<Bound, tarvic::core::Loss, std::shared_ptr<Bound>>(m, name, doc)
        .def_property_readonly(
            "weighted", [](const Bound& self) { return self.weighted; },
            "Whether the targets' last column holds each sample's weight.");
}

}  // namespace crv_bindings
