/*
 * Declares two activation layers with no tensors of their own; each reports its class name from
 * describe, and the leaky one fixes its negative slope alpha at construction.
 */
#pragma once
#include "core/layer.h"

namespace tarvic::layers {

// Elementwise max(x, 0).
class ReLULayer : public core::Layer {
public:
    autograd::Tensor* forward(autograd::Tensor* input) override;
    std::string describe() const override { return "ReLULayer"; }
};

// Elementwise x for x > 0, alpha * x otherwise.
class LeakyReLULayer : public core::Layer {
public:
    explicit LeakyReLULayer(float alpha) : alpha(alpha) {}
    autograd::Tensor* forward(autograd::Tensor* input) override;
    std::string describe() const override { return "LeakyReLULayer"; }

    const float alpha;
};

}  // namespace tarvic::layers
