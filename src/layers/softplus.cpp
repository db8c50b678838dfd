// Softplus: y = log(1 + exp(x)), computed as max(x, 0) + log1p(exp(-|x|)) so that neither side
// overflows; dy/dx = sigmoid(x) = 1 - exp(-y).
#include <cmath>

#include "bindings/layer_binding.h"
#include "bindings/native_units.h"

namespace {

struct Softplus {
    static constexpr const char* name = "SoftplusLayer";
    float forward(float x) const { return std::fmax(x, 0.0f) + std::log1p(std::exp(-std::fabs(x))); }
    float backward(float, float y, float g) const { return g * -std::expm1(-y); }
};

void bind(pybind11::module_& m) {
    crv_bindings::bind_elementwise<Softplus>(m, "SoftplusLayer",
                                             "Elementwise softplus, log(1 + exp(x)).",
                                             pybind11::init<>());
}

}  // namespace

CRV_NATIVE_UNIT(softplus, bind);
