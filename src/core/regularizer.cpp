/*
 * Implements L2Regularizer's out-of-line parts: it checks the strength, runs each chunk through
 * the loaded kernel object, and keeps per-thread scratch for chunk sums. apply() and penalty()
 * both skip parameters that take no gradient and go through sweep, so they return the same total.
 */
#include "core/regularizer.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/kernel_loader.h"
#include "autograd/shape_checks.h"
#include "core/format.h"

namespace tarvic::core {

L2Regularizer::L2Regularizer(float strength) : l2(strength) {
    // The negated test rejects NaN as well as infinities and negative values.
    if (!(std::isfinite(l2) && l2 >= 0.0f))
        throw std::invalid_argument("L2Regularizer: l2 must be finite and not negative, got " +
                                    format_float(l2));
}

float L2Regularizer::decay_chunk(const float* __restrict w, float* __restrict g,
                                 Eigen::Index n) const {
    return runtime::kernels().l2_decay(w, g, n, l2);
}

float L2Regularizer::square_chunk(const float* __restrict w, Eigen::Index n) {
    return runtime::kernels().sum_squares(w, n);
}

float* L2Regularizer::chunk_scratch(Eigen::Index chunks) {
    static thread_local std::vector<float> scratch;
    // The buffer only grows. Growing may move it, so sweep fetches the pointer again for each
    // parameter.
    if (static_cast<Eigen::Index>(scratch.size()) < chunks)
        scratch.resize(static_cast<std::size_t>(chunks));
    return scratch.data();
}

float L2Regularizer::apply(const ParameterList& params) const {
    float total = 0.0f;
    for (const TensorRef& p : params) {
        if (!p->requires_grad) continue;
        // decay writes into grad at value's offsets, so the two shapes must match first.
        autograd::check_grad_shape(*p, "L2Regularizer", "parameter");
        // The empty callback means no fused work. A zero-size parameter has no chunks and adds
        // nothing.
        total = decay(*p, total, [](Eigen::Index, Eigen::Index) {});
    }
    return total;
}

float L2Regularizer::penalty(const ParameterList& params) const {
    float total = 0.0f;
    for (const TensorRef& p : params) {
        if (!p->requires_grad) continue;
        total = sweep(*p, total, [&](Eigen::Index begin, Eigen::Index end) {
            return square_chunk(p->value.data() + begin, end - begin);
        });
    }
    return total;
}

}  // namespace tarvic::core
