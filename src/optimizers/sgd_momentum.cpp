// SGD with momentum, classical or Nesterov, as PyTorch's SGD(momentum, nesterov) without
// dampening; b is the momentum buffer, mu the momentum:
//   b = mu b + g;  w -= lr (g + mu b) with Nesterov, w -= lr b without.
// (scikit-learn's velocity v = mu v - lr g is -lr b while the rate is constant.)
#include <pybind11/pybind11.h>

#include "bindings/native_units.h"
#include "optimizers/optimizer_binding.h"
#include "optimizers/slot_optimizer.h"

namespace tarvic::optimizers {

class SGDMomentum final : public SlotOptimizer {
public:
    SGDMomentum(float learning_rate, float momentum, bool nesterov)
        : SlotOptimizer(learning_rate, "SGDM", "SGDMomentum", 1),
          momentum(checked("SGDMomentum", "momentum", momentum, 0.0f, 1.0f, true)),
          nesterov(nesterov) {}

    const float momentum;
    const bool nesterov;

protected:
    void begin_step(int) override { lr_ = get_learning_rate(); }
    void update(float* w, const float* g, const Slots& slots, Eigen::Index n) const override {
        float* b = slots[0];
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
        .def(pybind11::init<float, float, bool>(), pybind11::arg("learning_rate") = 0.01f,
             pybind11::arg("momentum") = 0.9f, pybind11::arg("nesterov") = false)
        .def_readonly("momentum", &SGDMomentum::momentum)
        .def_readonly("nesterov", &SGDMomentum::nesterov)
        .def_property_readonly("steps", &SGDMomentum::steps);
}

}  // namespace

CRV_NATIVE_UNIT(sgd_momentum, bind);
