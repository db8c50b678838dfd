// ELU: y = x for x > 0, alpha (exp(x) - 1) otherwise; dy/dx = 1, or y + alpha.
#include <cmath>
#include <memory>
#include <stdexcept>

#include "bindings/layer_binding.h"
#include "bindings/native_units.h"
#include "core/format.h"

namespace {

// Rule for ElementwiseLayer. Its backward reuses y: for x <= 0 the derivative alpha exp(x) equals
// y + alpha, so no second exponential is computed.
struct Elu {
    static constexpr const char* name = "ELULayer";
    float alpha = 1.0f;
    // expm1 keeps precision for small negative x, where exp(x) - 1 would cancel.
    float forward(float x) const { return x > 0.0f ? x : alpha * std::expm1(x); }
    float backward(float x, float y, float g) const { return x > 0.0f ? g : g * (y + alpha); }
};

void bind(pybind11::module_& m) {
    using Layer = tarvic::layers::ElementwiseLayer<Elu>;
    crv_bindings::bind_elementwise<Elu>(
        m, "ELULayer", "Elementwise exponential linear unit.",
        pybind11::init([](float alpha) {
            // Only a non-finite alpha is rejected, so negative or zero slopes are accepted.
            if (!std::isfinite(alpha))
                throw std::invalid_argument("ELULayer: alpha must be finite, got " +
                                            tarvic::core::format_float(alpha));
            // The checked alpha is copied into the rule that every recorded op holds.
            return std::make_shared<Layer>(Elu{alpha});
        }),
        pybind11::arg("alpha") = 1.0f);
}

}  // namespace

CRV_NATIVE_UNIT(elu, bind);
