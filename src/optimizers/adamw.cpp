// AdamW: Adam with decoupled weight decay (PyTorch's AdamW), m and v the moment estimates:
//   w *= 1 - lr wd
//   m = b1 m + (1 - b1) g;  v = b2 v + (1 - b2) g^2
//   w -= (lr / c1) m / (sqrt(v) / sqrt(c2) + eps),  c1 = 1 - b1^t, c2 = 1 - b2^t
// With wd = 0 it is Adam with the given betas and epsilon.
#include <pybind11/pybind11.h>

#include <cmath>
#include <limits>

#include "bindings/native_units.h"
#include "optimizers/optimizer_binding.h"
#include "optimizers/slot_optimizer.h"

namespace tarvic::optimizers {

class AdamW final : public SlotOptimizer {
public:
    // Keeps two slots, m then v. Saved state is tagged "ADMW". beta1 and beta2 must lie in [0, 1)
    // and epsilon must be finite and > 0. weight_decay may be any finite value in [0, float max].
    AdamW(float learning_rate, float beta1, float beta2, float epsilon, float weight_decay)
        : SlotOptimizer(learning_rate, "ADMW", "AdamW", 2),
          beta1(checked("AdamW", "beta1", beta1, 0.0f, 1.0f, true)),
          beta2(checked("AdamW", "beta2", beta2, 0.0f, 1.0f, true)),
          epsilon(checked_positive("AdamW", "epsilon", epsilon)),
          weight_decay(checked("AdamW", "weight_decay", weight_decay, 0.0f,
                               std::numeric_limits<float>::max(), false)) {}

    const float beta1, beta2, epsilon, weight_decay;

protected:
    // Works out the constants once per step, before any block runs, so the const update only reads
    // them. With t = 1, beta1 = 0.9 and beta2 = 0.999: c1 = 0.1, so step_size_ = 10 lr, and c2 =
    // 0.001, so root_c2_ is about 0.0316. As t grows, c1 and c2 approach 1.
    void begin_step(int t) override {
        lr_ = get_learning_rate();
        decay_ = 1.0f - lr_ * weight_decay;
        const double c1 = 1.0 - std::pow(static_cast<double>(beta1), t);
        const double c2 = 1.0 - std::pow(static_cast<double>(beta2), t);
        step_size_ = static_cast<float>(lr_ / c1);
        root_c2_ = static_cast<float>(std::sqrt(c2));
    }
    void update(float* w, const float* g, const Slots& slots, Eigen::Index n) const override {
        float* m = slots[0];
        float* v = slots[1];
        for (Eigen::Index j = 0; j < n; ++j) {
            // The decay is applied to w before the Adam step, so the decay term uses the weight as
            // it was before this step.
            w[j] *= decay_;
            m[j] = beta1 * m[j] + (1.0f - beta1) * g[j];
            v[j] = beta2 * v[j] + (1.0f - beta2) * g[j] * g[j];
            // Dividing sqrt(v) by root_c2_ equals sqrt(v / c2), the bias-corrected second moment.
            // epsilon is added after that correction, and step_size_ already holds lr / c1.
            w[j] -= step_size_ * m[j] / (std::sqrt(v[j]) / root_c2_ + epsilon);
        }
    }

private:
    // Placeholders until the first begin_step. step always calls begin_step before update, so
    // update never reads them as they are here.
    float lr_ = 0.0f, decay_ = 1.0f, step_size_ = 0.0f, root_c2_ = 1.0f;
};

}  // namespace tarvic::optimizers

namespace {

void bind(pybind11::module_& m) {
    using tarvic::optimizers::AdamW;
    pybind11::class_<AdamW, tarvic::core::Optimizer, std::shared_ptr<AdamW>>(m, "AdamW", R"doc(
Adam with decoupled weight decay (PyTorch's AdamW); with weight_decay=0, Adam with the given
betas and epsilon.
)doc")
        .def(pybind11::init<float, float, float, float, float>(),
             pybind11::arg("learning_rate") = 0.001f, pybind11::arg("beta1") = 0.9f,
             pybind11::arg("beta2") = 0.999f, pybind11::arg("epsilon") = 1e-8f,
             pybind11::arg("weight_decay") = 0.01f)
        .def_readonly("beta1", &AdamW::beta1)
        .def_readonly("beta2", &AdamW::beta2)
        .def_readonly("epsilon", &AdamW::epsilon)
        .def_readonly("weight_decay", &AdamW::weight_decay)
        .def_property_readonly("steps", &AdamW::steps);
}

}  // namespace

CRV_NATIVE_UNIT(adamw, bind);
