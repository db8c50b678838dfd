#pragma once
#include <algorithm>

#include "runtime/parallel.h"
#include "core/layer.h"

namespace tarvic::core {

// Adds a penalty's gradient into the parameters' gradients and returns the penalty. Keeps no
// state between calls, so one regularizer can serve several graphs at once.
class Regularizer {
public:
    virtual ~Regularizer() = default;
    virtual float apply(const ParameterList& params) const = 0;
    // The value apply() returns, without touching any gradient.
    virtual float penalty(const ParameterList& params) const = 0;
};

// Penalty 0.5 * l2 * sum(w^2); gradient l2 * w.
class L2Regularizer : public Regularizer {
public:
    // Throws std::invalid_argument unless l2 is finite and not negative.
    explicit L2Regularizer(float l2);
    float apply(const ParameterList& params) const override;
    float penalty(const ParameterList& params) const override;

    // One parameter's share of apply(), for optimizers that fuse the penalty into their own
    // sweep: adds l2 * w into the gradient chunk by chunk, calls then(begin, end) on each chunk
    // right after (while it is in cache), and returns penalty plus the parameter's term. The
    // sum of squares is taken per chunk of kChunk elements, sixteen lanes at a time with a
    // scalar tail, and the chunk sums are added in order, so the result never depends on how
    // many threads shared the chunks. `then` must not throw.
    template <typename Then>
    float decay(Tensor& p, float penalty, Then&& then) const {
        return sweep(p, penalty, [&](Eigen::Index begin, Eigen::Index end) {
            const float squares =
                decay_chunk(p.value.data() + begin, p.grad.data() + begin, end - begin);
            then(begin, end);
            return squares;
        });
    }

    const float l2;

private:
    static constexpr Eigen::Index kChunk = Eigen::Index(1) << 15;
    // Runs chunk(begin, end) -> sum of squares over the parameter's chunks (on both cores when
    // it is large) and adds the chunk sums in order: the result never depends on the threads.
    template <typename Chunk>
    float sweep(const Tensor& p, float penalty, Chunk&& chunk) const {
        const Eigen::Index n = p.value.size();
        const Eigen::Index chunks = (n + kChunk - 1) / kChunk;
        float* sums = chunk_scratch(chunks);
        runtime::for_blocks(chunks, n, 1, [&](Eigen::Index first, Eigen::Index last) {
            for (Eigen::Index c = first; c < last; ++c) {
                const Eigen::Index begin = c * kChunk, end = std::min(n, begin + kChunk);
                sums[c] = chunk(begin, end);
            }
        });
        float squares = 0.0f;
        for (Eigen::Index c = 0; c < chunks; ++c) squares += sums[c];
        return penalty + squares * (0.5f * l2);
    }
    // Sums of squares in sixteen lanes with a scalar tail (the kernel object's l2_decay and
    // sum_squares); decay_chunk also adds l2 * w into g. Both add in the same order, so
    // penalty() returns exactly what apply() does.
    float decay_chunk(const float* __restrict w, float* __restrict g, Eigen::Index n) const;
    static float square_chunk(const float* __restrict w, Eigen::Index n);
    // Room for `chunks` chunk sums, owned by the calling thread (a regularizer may be shared by
    // graphs training on several threads) and grown only when a larger parameter comes along.
    static float* chunk_scratch(Eigen::Index chunks);
};

}  // namespace tarvic::core
