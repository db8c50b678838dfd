// Absolute error summed over the outputs: l_r = sum_c |p - t|, dl/dp = sign(p - t) (0 at 0, as
// PyTorch's L1Loss).
#include <cmath>

#include "losses/row_loss_binding.h"
#include "bindings/native_units.h"

namespace {

struct AbsoluteError : tarvic::losses::UnitNormaliser {
    // Each difference is taken in float, and only the absolute values are summed in double.
    double loss(const float* p, const float* t, Eigen::Index c) const {
        double sum = 0.0;
        for (Eigen::Index j = 0; j < c; ++j) sum += std::fabs(p[j] - t[j]);
        return sum;
    }
    void add_gradient(const float* p, const float* t, Eigen::Index c, float scale, float* g) const {
        for (Eigen::Index j = 0; j < c; ++j) {
            const float d = p[j] - t[j];
            // For p = 2 and t = 5, d = -3 adds -scale; a NaN difference fails both comparisons and
            // adds 0.
            g[j] += d > 0.0f ? scale : d < 0.0f ? -scale : 0.0f;
        }
    }
};

void bind(pybind11::module_& m) {
    using Loss = tarvic::losses::RowLoss<AbsoluteError>;
    crv_bindings::bind_row_loss<AbsoluteError>(m, "AbsoluteErrorLoss", R"doc(
Absolute error (L1) summed over the outputs, averaged over the samples.
)doc")
        .def(pybind11::init([](bool weighted) { return std::make_shared<Loss>(AbsoluteError{}, weighted); }),
             pybind11::arg("weighted") = false);
}

}  // namespace

CRV_NATIVE_UNIT(absolute_error, bind);
