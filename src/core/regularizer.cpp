#include "core/regularizer.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "autograd/ops/shape_checks.h"
#include "core/format.h"

namespace tarvic::core {

L2Regularizer::L2Regularizer(float strength) : l2(strength) {
    if (!(std::isfinite(l2) && l2 >= 0.0f))
        throw std::invalid_argument("L2Regularizer: l2 must be finite and not negative, got " +
                                    format_float(l2));
}

float L2Regularizer::decay_chunk(const float* __restrict w, float* __restrict g,
                                 Eigen::Index n) const {
    const float decay = l2;
    float lanes[16] = {};
    Eigen::Index i = 0;
    for (; i + 16 <= n; i += 16) {
        for (int l = 0; l < 16; ++l) {
            const float x = w[i + l];
            lanes[l] += x * x;
            g[i + l] += decay * x;
        }
    }
    float sum = 0.0f;
    for (float lane : lanes) sum += lane;
    for (; i < n; ++i) {
        sum += w[i] * w[i];
        g[i] += decay * w[i];
    }
    return sum;
}

float L2Regularizer::square_chunk(const float* __restrict w, Eigen::Index n) {
    float lanes[16] = {};
    Eigen::Index i = 0;
    for (; i + 16 <= n; i += 16)
        for (int l = 0; l < 16; ++l) lanes[l] += w[i + l] * w[i + l];
    float sum = 0.0f;
    for (float lane : lanes) sum += lane;
    for (; i < n; ++i) sum += w[i] * w[i];
    return sum;
}

float* L2Regularizer::chunk_scratch(Eigen::Index chunks) {
    static thread_local std::vector<float> scratch;
    if (static_cast<Eigen::Index>(scratch.size()) < chunks)
        scratch.resize(static_cast<std::size_t>(chunks));
    return scratch.data();
}

float L2Regularizer::apply(const ParameterList& params) const {
    float total = 0.0f;
    for (const TensorRef& p : params) {
        if (!p->requires_grad) continue;
        autograd::ops::check_grad_shape(*p, "L2Regularizer", "parameter");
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
