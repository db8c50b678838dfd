// RMSprop as PyTorch's RMSprop(alpha, eps, momentum, centered); v the mean square, a the mean
// gradient (centered only), b the momentum buffer:
//   v = alpha v + (1 - alpha) g^2
//   d = sqrt(v - a^2) + eps with a = alpha a + (1 - alpha) g when centered, else sqrt(v) + eps
//   b = mu b + g / d, w -= lr b with momentum mu > 0;  w -= lr g / d without.
#include <pybind11/pybind11.h>

#include <cmath>

#include "bindings/native_units.h"
#include "optimizers/optimizer_binding.h"
#include "optimizers/slot_optimizer.h"

namespace tarvic::optimizers {

class RMSprop final : public SlotOptimizer {
public:
    RMSprop(float learning_rate, float alpha, float epsilon, float momentum, bool centered)
        : SlotOptimizer(learning_rate, centered ? "RMSC" : "RMSP", "RMSprop", centered ? 3 : 2),
          alpha(checked("RMSprop", "alpha", alpha, 0.0f, 1.0f, false)),
          epsilon(checked_positive("RMSprop", "epsilon", epsilon)),
          momentum(checked("RMSprop", "momentum", momentum, 0.0f, 1.0f, true)),
          centered(centered) {}

    const float alpha, epsilon, momentum;
    const bool centered;

protected:
    void begin_step(int) override { lr_ = get_learning_rate(); }
    void update(float* w, const float* g, const Slots& slots, Eigen::Index n) const override {
        float* v = slots[0];
        float* b = slots[1];
        float* a = slots[2];
        for (Eigen::Index j = 0; j < n; ++j) {
            v[j] = alpha * v[j] + (1.0f - alpha) * g[j] * g[j];
            float d;
            if (centered) {
                a[j] = alpha * a[j] + (1.0f - alpha) * g[j];
                d = std::sqrt(v[j] - a[j] * a[j]) + epsilon;
            } else {
                d = std::sqrt(v[j]) + epsilon;
            }
            if (momentum > 0.0f) {
                b[j] = momentum * b[j] + g[j] / d;
                w[j] -= lr_ * b[j];
            } else {
                w[j] -= lr_ * g[j] / d;
            }
        }
    }

private:
    float lr_ = 0.0f;
};

}  // namespace tarvic::optimizers

namespace {

void bind(pybind11::module_& m) {
    using tarvic::optimizers::RMSprop;
    pybind11::class_<RMSprop, tarvic::core::Optimizer, std::shared_ptr<RMSprop>>(m, "RMSprop",
                                                                                 R"doc(
RMSprop (PyTorch's RMSprop: alpha, eps, momentum, centered).
)doc")
        .def(pybind11::init<float, float, float, float, bool>(),
             pybind11::arg("learning_rate") = 0.01f, pybind11::arg("alpha") = 0.99f,
             pybind11::arg("epsilon") = 1e-8f, pybind11::arg("momentum") = 0.0f,
             pybind11::arg("centered") = false)
        .def_readonly("alpha", &RMSprop::alpha)
        .def_readonly("epsilon", &RMSprop::epsilon)
        .def_readonly("momentum", &RMSprop::momentum)
        .def_readonly("centered", &RMSprop::centered)
        .def_property_readonly("steps", &RMSprop::steps);
}

}  // namespace

CRV_NATIVE_UNIT(rmsprop, bind);
