// Poisson deviance on log-predictions (the model predicts z = log(mu), so mu = exp(z) stays
// positive), summed over the outputs, as scikit-learn's MLPRegressor(loss="poisson") counts it:
//   l = t log t - t z - t + exp(z)  (t log t = 0 at t = 0);  dl/dz = exp(z) - t.
#include <cmath>

#include "losses/row_loss_binding.h"
#include "bindings/native_units.h"

namespace {

struct Poisson : tarvic::losses::UnitNormaliser {
    double loss(const float* p, const float* t, Eigen::Index c) const {
        double sum = 0.0;
        for (Eigen::Index j = 0; j < c; ++j) {
            const double z = p[j], y = t[j];
            sum += (y > 0.0 ? y * std::log(y) : 0.0) - y * z - y + std::exp(z);
        }
        return sum;
    }
    void add_gradient(const float* p, const float* t, Eigen::Index c, float scale, float* g) const {
        for (Eigen::Index j = 0; j < c; ++j) g[j] += scale * (std::exp(p[j]) - t[j]);
    }
};

void bind(pybind11::module_& m) {
    using Loss = tarvic::losses::RowLoss<Poisson>;
    crv_bindings::bind_row_loss<Poisson>(m, "PoissonLoss", R"doc(
Poisson deviance of log-predictions (the prediction is exp of the output) against counts,
summed over the outputs, averaged over the samples.
)doc")
        .def(pybind11::init([](bool weighted) { return std::make_shared<Loss>(Poisson{}, weighted); }),
             pybind11::arg("weighted") = false);
}

}  // namespace

CRV_NATIVE_UNIT(poisson, bind);
