// Identity: its input, unchanged (no op is recorded).
#include "bindings/layer_binding.h"
#include "bindings/native_units.h"

namespace tarvic::layers {

// No op is recorded, so the caller gets back the very Tensor it passed in.
class IdentityLayer : public core::Layer {
public:
    autograd::Tensor* forward(autograd::Tensor* input) override {
        core::require_input(input, "IdentityLayer");
        // Because the same tensor is returned, gradients flow to the input with no extra step.
        return input;
    }
    std::string describe() const override { return "IdentityLayer"; }
};

}  // namespace tarvic::layers

namespace {

void bind(pybind11::module_& m) {
    crv_bindings::bind_layer<tarvic::layers::IdentityLayer>(m, "IdentityLayer",
                                                            "Passes its input through unchanged.")
        .def(pybind11::init<>());
}

}  // namespace

CRV_NATIVE_UNIT(identity, bind);
