// Sigmoid: y = 1 / (1 + exp(-x)), dy/dx = y (1 - y).
#include <cmath>

#include "bindings/layer_binding.h"
#include "bindings/native_units.h"

namespace {

struct Sigmoid {
    static constexpr const char* name = "SigmoidLayer";
    // exp of a non-positive number only, so neither side overflows.
    float forward(float x) const {
        if (x >= 0.0f) return 1.0f / (1.0f + std::exp(-x));
        const float e = std::exp(x);
        return e / (1.0f + e);
    }
    float backward(float, float y, float g) const { return g * y * (1.0f - y); }
};

void bind(pybind11::module_& m) {
    crv_bindings::bind_elementwise<Sigmoid>(m, "SigmoidLayer", "Elementwise logistic sigmoid.",
                                            pybind11::init<>());
}

}  // namespace

CRV_NATIVE_UNIT(sigmoid, bind);
