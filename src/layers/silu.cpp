// SiLU (swish): y = x s(x) with s the sigmoid; dy/dx = s(x) (1 + x (1 - s(x))).
#include <cmath>

#include "bindings/layer_binding.h"
#include "bindings/native_units.h"

namespace {

struct Silu {
    static constexpr const char* name = "SiLULayer";
    // Splitting on the sign keeps exp's argument non-positive, so neither branch overflows.
    static float sigmoid(float x) {
        if (x >= 0.0f) return 1.0f / (1.0f + std::exp(-x));
        const float e = std::exp(x);
        return e / (1.0f + e);
    }
    float forward(float x) const { return x * sigmoid(x); }
    // The saved output is ignored and s is recomputed from x; at x = 0, s = 0.5, so the result is
    // g * 0.5.
    float backward(float x, float, float g) const {
        const float s = sigmoid(x);
        return g * s * (1.0f + x * (1.0f - s));
    }
};

void bind(pybind11::module_& m) {
    crv_bindings::bind_elementwise<Silu>(m, "SiLULayer",
                                         "Elementwise sigmoid-weighted linear unit (swish).",
                                         pybind11::init<>());
}

}  // namespace

CRV_NATIVE_UNIT(silu, bind);
