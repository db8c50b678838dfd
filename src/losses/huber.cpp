// Huber loss summed over the outputs, d = p - t:
//   l = d^2 / 2 where |d| <= delta, delta (|d| - delta / 2) beyond; dl/dp = clamp(d, -delta, delta).
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/format.h"
#include "losses/row_loss_binding.h"
#include "bindings/native_units.h"

namespace {

struct Huber : tarvic::losses::UnitNormaliser {
    // The factory validates delta as finite and above zero before the rule is built.
    float delta;
    double loss(const float* p, const float* t, Eigen::Index c) const {
        double sum = 0.0;
        for (Eigen::Index j = 0; j < c; ++j) {
            // The difference is taken in float and widened only afterwards.
            const double d = std::fabs(static_cast<double>(p[j] - t[j]));
            // With delta = 1, d = 0.5 gives 0.125 and d = 3 gives 1 * (3 - 0.5) = 2.5; both pieces
            // equal delta^2 / 2 at d = delta, so the loss is continuous.
            sum += d <= delta ? 0.5 * d * d : delta * (d - 0.5 * delta);
        }
        return sum;
    }
    void add_gradient(const float* p, const float* t, Eigen::Index c, float scale, float* g) const {
        for (Eigen::Index j = 0; j < c; ++j)
            g[j] += scale * std::clamp(p[j] - t[j], -delta, delta);
    }
};

void bind(pybind11::module_& m) {
    using Loss = tarvic::losses::RowLoss<Huber>;
    crv_bindings::bind_row_loss<Huber>(m, "HuberLoss", R"doc(
Huber loss (quadratic within delta of the target, linear beyond) summed over the outputs,
averaged over the samples.
)doc")
        .def(pybind11::init([](float delta, bool weighted) {
                 if (!(std::isfinite(delta) && delta > 0.0f))
                     throw std::invalid_argument("HuberLoss: delta must be finite and > 0, got " +
                                                 tarvic::core::format_float(delta));
                 // The empty braces initialise the UnitNormaliser base, and delta fills the only
                 // field.
                 return std::make_shared<Loss>(Huber{{}, delta}, weighted);
             }),
             pybind11::arg("delta") = 1.0f, pybind11::arg("weighted") = false)
        .def_property_readonly("delta", [](const Loss& self) { return self.rule.delta; });
}

}  // namespace

CRV_NATIVE_UNIT(huber, bind);
