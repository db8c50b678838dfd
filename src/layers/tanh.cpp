// Tanh: y = tanh(x), dy/dx = 1 - y^2.
#include <cmath>

#include "bindings/layer_binding.h"
#include "bindings/native_units.h"

namespace {

struct Tanh {
    static constexpr const char* name = "TanhLayer";
    float forward(float x) const { return std::tanh(x); }
    // The derivative uses the output y, so no second tanh is needed; y = 0.5 gives g * 0.75.
    float backward(float, float y, float g) const { return g * (1.0f - y * y); }
};

void bind(pybind11::module_& m) {
    crv_bindings::bind_elementwise<Tanh>(m, "TanhLayer", "Elementwise hyperbolic tangent.",
                                         pybind11::init<>());
}

}  // namespace

CRV_NATIVE_UNIT(tanh, bind);
