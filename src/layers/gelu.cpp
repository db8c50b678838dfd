// GELU, exact: y = x Phi(x) with Phi the standard normal CDF, 0.5 (1 + erf(x / sqrt 2));
// dy/dx = Phi(x) + x phi(x), phi(x) = exp(-x^2 / 2) / sqrt(2 pi).
#include <cmath>

#include "bindings/layer_binding.h"
#include "bindings/native_units.h"

namespace {

struct Gelu {
    static constexpr const char* name = "GELULayer";
    static constexpr float kInvSqrt2 = 0.70710678118654752f;
    static constexpr float kInvSqrt2Pi = 0.39894228040143268f;
    float forward(float x) const { return 0.5f * x * (1.0f + std::erf(x * kInvSqrt2)); }
    float backward(float x, float, float g) const {
        const float cdf = 0.5f * (1.0f + std::erf(x * kInvSqrt2));
        const float pdf = kInvSqrt2Pi * std::exp(-0.5f * x * x);
        return g * (cdf + x * pdf);
    }
};

void bind(pybind11::module_& m) {
    crv_bindings::bind_elementwise<Gelu>(
        m, "GELULayer", "Elementwise Gaussian error linear unit, exact (with erf).",
        pybind11::init<>());
}

}  // namespace

CRV_NATIVE_UNIT(gelu, bind);
