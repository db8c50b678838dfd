// Binary cross-entropy on logits, one independent yes/no per output (binary and multi-label
// targets), summed over the outputs. With z the logit and t in [0, 1]:
//   l = max(z, 0) - z t + log(1 + exp(-|z|))   (= -t log s(z) - (1 - t) log(1 - s(z)), without
//   overflow for large |z|);  dl/dz = s(z) - t, s the logistic function.
#include <algorithm>
#include <cmath>

#include "losses/row_loss_binding.h"
#include "bindings/native_units.h"

namespace {

struct BinaryCrossEntropy : tarvic::losses::UnitNormaliser {
    double loss(const float* p, const float* t, Eigen::Index c) const {
        double sum = 0.0;
        for (Eigen::Index j = 0; j < c; ++j) {
            const double z = p[j];
            sum += std::max(z, 0.0) - z * t[j] + std::log1p(std::exp(-std::fabs(z)));
        }
        return sum;
    }
    void add_gradient(const float* p, const float* t, Eigen::Index c, float scale, float* g) const {
        for (Eigen::Index j = 0; j < c; ++j) {
            // s(z) from exp(-|z|), which cannot overflow.
            const float e = std::exp(-std::fabs(p[j]));
            const float s = p[j] >= 0.0f ? 1.0f / (1.0f + e) : e / (1.0f + e);
            g[j] += scale * (s - t[j]);
        }
    }
};

void bind(pybind11::module_& m) {
    using Loss = tarvic::losses::RowLoss<BinaryCrossEntropy>;
    crv_bindings::bind_row_loss<BinaryCrossEntropy>(m, "BinaryCrossEntropyLoss", R"doc(
Binary cross-entropy on logits (a logistic output per column, targets in [0, 1]) summed over
the outputs, averaged over the samples: binary and multi-label classification.
)doc")
        .def(pybind11::init([](bool weighted) {
                 return std::make_shared<Loss>(BinaryCrossEntropy{}, weighted);
             }),
             pybind11::arg("weighted") = false);
}

}  // namespace

CRV_NATIVE_UNIT(binary_cross_entropy, bind);
