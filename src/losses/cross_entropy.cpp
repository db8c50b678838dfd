// Softmax cross-entropy with class weights and label smoothing, against target rows of class
// probabilities (one-hot for labels). For one row, with z the logits, C classes, a the class
// weights (all 1 when none are given), e the smoothing:
//   q = (1 - e) t + e / C                   (the smoothed targets)
//   log s = z - logsumexp(z)                (log-softmax, from the shifted logits)
//   l = -sum_c a_c q_c log s_c;  n_r = sum_c a_c t_c (with class weights; 1 without)
//   dl/dz_c = (sum_k a_k q_k) s_c - a_c q_c
// The mean divides by sum_r w_r n_r: PyTorch's CrossEntropyLoss(weight, label_smoothing) for
// class labels divides by the weights of the rows' classes, as here.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/format.h"
#include <pybind11/stl.h>

#include "losses/row_loss_binding.h"
#include "bindings/native_units.h"

namespace {

struct CrossEntropy {
    std::vector<float> class_weights;  // empty: every class weighs 1
    float smoothing = 0.0f;

    void check(Eigen::Index c) const {
        if (!class_weights.empty() && static_cast<Eigen::Index>(class_weights.size()) != c)
            throw std::invalid_argument("CrossEntropyLoss: " + std::to_string(class_weights.size()) +
                                        " class weights for " + std::to_string(c) + " outputs");
    }
    float weight(Eigen::Index j) const { return class_weights.empty() ? 1.0f : class_weights[j]; }
    float smoothed(const float* t, Eigen::Index j, Eigen::Index c) const {
        return (1.0f - smoothing) * t[j] + smoothing / static_cast<float>(c);
    }
    double normaliser(const float* t, Eigen::Index c) const {
        check(c);
        if (class_weights.empty()) return 1.0;
        double sum = 0.0;
        for (Eigen::Index j = 0; j < c; ++j) sum += static_cast<double>(class_weights[j]) * t[j];
        return sum;
    }
    static float log_sum_exp(const float* z, Eigen::Index c, float& top) {
        top = z[0];
        for (Eigen::Index j = 1; j < c; ++j) top = std::max(top, z[j]);
        float sum = 0.0f;
        for (Eigen::Index j = 0; j < c; ++j) sum += std::exp(z[j] - top);
        return std::log(sum);
    }
    double loss(const float* z, const float* t, Eigen::Index c) const {
        if (c == 0) return 0.0;
        float top;
        const float log_z = log_sum_exp(z, c, top);
        double sum = 0.0;
        for (Eigen::Index j = 0; j < c; ++j)
            sum -= static_cast<double>(weight(j) * smoothed(t, j, c)) * ((z[j] - top) - log_z);
        return sum;
    }
    void add_gradient(const float* z, const float* t, Eigen::Index c, float scale, float* g) const {
        if (c == 0) return;
        float top;
        const float log_z = log_sum_exp(z, c, top);
        float mass = 0.0f;
        for (Eigen::Index j = 0; j < c; ++j) mass += weight(j) * smoothed(t, j, c);
        for (Eigen::Index j = 0; j < c; ++j) {
            const float s = std::exp((z[j] - top) - log_z);
            g[j] += scale * (mass * s - weight(j) * smoothed(t, j, c));
        }
    }
};

void bind(pybind11::module_& m) {
    using Loss = tarvic::losses::RowLoss<CrossEntropy>;
    crv_bindings::bind_row_loss<CrossEntropy>(m, "CrossEntropyLoss", R"doc(
Softmax cross-entropy against rows of class probabilities, with optional class weights (the
mean then divides by the weights of the rows' classes, as PyTorch's does) and label smoothing.
)doc")
        .def(pybind11::init([](std::vector<float> class_weights, float label_smoothing,
                               bool weighted) {
                 for (float a : class_weights)
                     if (!(std::isfinite(a) && a >= 0.0f))
                         throw std::invalid_argument(
                             "CrossEntropyLoss: class weights must be finite and not negative, "
                             "got " + tarvic::core::format_float(a));
                 if (!(label_smoothing >= 0.0f && label_smoothing <= 1.0f))
                     throw std::invalid_argument(
                         "CrossEntropyLoss: label_smoothing must be in [0, 1], got " +
                         tarvic::core::format_float(label_smoothing));
                 return std::make_shared<Loss>(
                     CrossEntropy{std::move(class_weights), label_smoothing}, weighted);
             }),
             pybind11::arg("class_weights") = std::vector<float>{},
             pybind11::arg("label_smoothing") = 0.0f, pybind11::arg("weighted") = false)
        .def_property_readonly("class_weights",
                               [](const Loss& self) { return self.rule.class_weights; })
        .def_property_readonly("label_smoothing",
                               [](const Loss& self) { return self.rule.smoothing; });
}

}  // namespace

CRV_NATIVE_UNIT(cross_entropy, bind);
