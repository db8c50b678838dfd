#include "core/regularizer.h"

#include <stdexcept>
#include <vector>

namespace tarvic::core {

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

float* L2Regularizer::chunk_scratch(Eigen::Index chunks) {
    static thread_local std::vector<float> scratch;
    if (static_cast<Eigen::Index>(scratch.size()) < chunks)
        scratch.resize(static_cast<std::size_t>(chunks));
    return scratch.data();
}

float L2Regularizer::apply(const ParameterList& params) {
    float penalty = 0.0f;
    for (Tensor* p : params) {
        if (!p->requires_grad) continue;
        if (p->grad.rows() != p->value.rows() || p->grad.cols() != p->value.cols())
            throw std::runtime_error(
                "L2Regularizer: a parameter's gradient does not have its value's shape");
        penalty = decay(*p, penalty, [](Eigen::Index, Eigen::Index) {});
    }
    return penalty;
}

}  // namespace tarvic::core
