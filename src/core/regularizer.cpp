#include "core/regularizer.h"

#include <algorithm>
#include <stdexcept>

#include "autograd/parallel.h"

namespace tarvic::core {

namespace {
// The sum of squares is taken over fixed chunks, sixteen lanes at a time with a scalar tail,
// and the chunk sums are added in order: the result depends on the data alone, never on how
// many threads shared the chunks.
constexpr Eigen::Index kChunk = Eigen::Index(1) << 15;

// One pass over w[0, n): returns the sum of squares and adds l2 * w into g.
float squares_and_decay(const float* __restrict w, float* __restrict g, Eigen::Index n,
                        float l2) {
    float lanes[16] = {};
    Eigen::Index i = 0;
    for (; i + 16 <= n; i += 16) {
        for (int l = 0; l < 16; ++l) {
            const float x = w[i + l];
            lanes[l] += x * x;
            g[i + l] += l2 * x;
        }
    }
    float sum = 0.0f;
    for (float lane : lanes) sum += lane;
    for (; i < n; ++i) {
        sum += w[i] * w[i];
        g[i] += l2 * w[i];
    }
    return sum;
}
}  // namespace

float L2Regularizer::apply(const ParameterList& params) {
    float penalty = 0.0f;
    const float half = 0.5f * l2;
    for (Tensor* p : params) {
        if (!p->requires_grad) continue;
        if (p->grad.rows() != p->value.rows() || p->grad.cols() != p->value.cols())
            throw std::runtime_error(
                "L2Regularizer: a parameter's gradient does not have its value's shape");
        const Eigen::Index n = p->value.size();
        const Eigen::Index chunks = (n + kChunk - 1) / kChunk;
        if (static_cast<Eigen::Index>(chunk_sums_.size()) < chunks)
            chunk_sums_.resize(static_cast<std::size_t>(chunks));
        const float* w = p->value.data();
        float* g = p->grad.data();
        float* sums = chunk_sums_.data();
        const float decay = l2;
        autograd::for_blocks(chunks, n, 1, [=](Eigen::Index first, Eigen::Index end) {
            for (Eigen::Index c = first; c < end; ++c) {
                const Eigen::Index begin = c * kChunk;
                sums[c] = squares_and_decay(w + begin, g + begin, std::min(kChunk, n - begin),
                                            decay);
            }
        });
        float squares = 0.0f;
        for (Eigen::Index c = 0; c < chunks; ++c) squares += sums[c];
        penalty += squares * half;
    }
    return penalty;
}

}  // namespace tarvic::core
