// SGD with momentum, classical or Nesterov, as PyTorch's SGD(momentum, nesterov) without
// dampening; b is the momentum buffer, mu the momentum:
//   b = mu b + g;  w -= lr (g + mu b) with Nesterov, w -= lr b without.
// With `velocity`, scikit-learn's form instead, whose buffer keeps the rates of past steps:
//   v = mu v - lr g;  w += mu v - lr g with Nesterov, w += v without.
// Both agree while the rate is constant; after a rate change (a schedule) they differ.
#include <pybind11/pybind11.h>

#include "bindings/native_units.h"
#include "optimizers/optimizer_binding.h"
#include "optimizers/slot_optimizer.h"

namespace tarvic::optimizers {

class SGDMomentum final : public SlotOptimizer {
public:
    SGDMomentum(float learning_rate, float momentum, bool nesterov, bool velocity)
        : SlotOptimizer(learning_rate, velocity ? "SGDV" : "SGDM", "SGDMomentum", 1),
          momentum(checked("SGDMomentum", "momentum", momentum, 0.0f, 1.0f, true)),
          nesterov(nesterov), velocity(velocity) {}

    const float momentum;
    const bool nesterov, velocity;

protected:
    void begin_step(int) override { lr_ = get_learning_rate(); }
    void update(float* w, const float* g, const Slots& slots, Eigen::Index n) const override {
        float* b = slots[0];
        if (velocity) {
            for (Eigen::Index j = 0; j < n; ++j) {
                const float step = lr_ * g[j];
                b[j] = momentum * b[j] - step;
                w[j] += nesterov ? momentum * b[j] - step : b[j];
            }
            return;
        }
        for (Eigen::Index j = 0; j < n; ++j) {
            b[j] = momentum * b[j] + g[j];
            w[j] -= lr_ * (nesterov ? g[j] + momentum * b[j] : b[j]);
        }
    }

private:
    float lr_ = 0.0f;
};

}  // namespace tarvic::optimizers

namespace {

void bind(pybind11::module_& m) {
    using tarvic::optimizers::SGDMomentum;
    pybind11::class_<SGDMomentum, tarvic::core::Optimizer, std::shared_ptr<SGDMomentum>>(
        m, "SGDMomentum", R"doc(
Stochastic gradient descent with momentum, classical or Nesterov (PyTorch's
SGD(momentum=..., nesterov=...), no dampening).
)doc")
        .def(pybind11::init<float, float, bool, bool>(), pybind11::arg("learning_rate") = 0.01f,
             pybind11::arg("momentum") = 0.9f, pybind11::arg("nesterov") = false,
             pybind11::arg("velocity") = false)
        .def_readonly("momentum", &SGDMomentum::momentum)
        .def_readonly("nesterov", &SGDMomentum::nesterov)
        .def_readonly("velocity", &SGDMomentum::velocity)
        .def_property_readonly("steps", &SGDMomentum::steps);
}

}  // namespace

CRV_NATIVE_UNIT(sgd_momentum, bind);
