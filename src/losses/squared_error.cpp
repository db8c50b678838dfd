// Squared error summed over the outputs: l_r = sum_c (p - t)^2, dl/dp = 2 (p - t).
#include "losses/row_loss_binding.h"
#include "bindings/native_units.h"

namespace {

// The row rule that RowLoss<SquaredError> applies. loss gives one row's summed error, and
// add_gradient adds that row's scaled derivative into g.
struct SquaredError : tarvic::losses::UnitNormaliser {
    double loss(const float* p, const float* t, Eigen::Index c) const {
        double sum = 0.0;
        for (Eigen::Index j = 0; j < c; ++j) {
            const float d = p[j] - t[j];
            // Squares and sums in double. For p = {1, 3} and t = {0, 1}, the row loss is 1 + 4 =
            // 5.
            sum += static_cast<double>(d) * d;
        }
        return sum;
    }
    void add_gradient(const float* p, const float* t, Eigen::Index c, float scale, float* g) const {
        // Adds to g instead of assigning, so g keeps whatever it already holds. With scale 0.5, p
        // = 3 and t = 1, it adds 2 * 0.5 * 2 = 2.
        for (Eigen::Index j = 0; j < c; ++j) g[j] += 2.0f * scale * (p[j] - t[j]);
    }
};

void bind(pybind11::module_& m) {
    using Loss = tarvic::losses::RowLoss<SquaredError>;
    // bind_row_loss exposes only `weighted`, so the constructor is attached here, with weighted
    // defaulting to false.
    crv_bindings::bind_row_loss<SquaredError>(m, "SquaredErrorLoss", R"doc(
Squared error summed over the outputs, averaged over the samples (weighted when `weighted`).
)doc")
        .def(pybind11::init([](bool weighted) { return std::make_shared<Loss>(SquaredError{}, weighted); }),
             pybind11::arg("weighted") = false);
}

}  // namespace

CRV_NATIVE_UNIT(squared_error, bind);
