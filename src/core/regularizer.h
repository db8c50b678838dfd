#pragma once
#include "core/layer.h"

namespace tarvic::core {

// Adds a penalty's gradient into the parameters' gradients and returns the penalty.
class Regularizer {
public:
    virtual ~Regularizer() = default;
    virtual float apply(const ParameterList& params) = 0;
};

// Penalty 0.5 * l2 * sum(w^2); gradient l2 * w.
class L2Regularizer : public Regularizer {
public:
    explicit L2Regularizer(float l2) : l2(l2) {}
    float apply(const ParameterList& params) override;

    // The penalty's arithmetic, shared with optimizers that fuse it into their own pass: a
    // parameter is taken in chunks of kChunk elements; decay_chunk adds l2 * w into g over
    // one chunk and returns its sum of squares, sixteen lanes at a time with a scalar tail.
    // The chunk sums, added in order, make the parameter's sum of squares, so the result never
    // depends on how many threads shared the chunks.
    static constexpr Eigen::Index kChunk = Eigen::Index(1) << 15;
    float decay_chunk(const float* __restrict w, float* __restrict g, Eigen::Index n) const;
    // penalty + (sum of chunk_sums[0, chunks)) * 0.5 * l2, the step apply() takes per parameter.
    float add_penalty(float penalty, const float* chunk_sums, Eigen::Index chunks) const;
    // Room for `chunks` chunk sums, owned by the calling thread (a regularizer may be shared by
    // graphs training on several threads) and grown only when a larger parameter comes along.
    static float* chunk_scratch(Eigen::Index chunks);

    const float l2;
};

}  // namespace tarvic::core
