#pragma once
// Elementwise leaky rectified linear unit: out = input where input > 0, else alpha * input.
#include "autograd/op.h"
#include "core/layer.h"

namespace tarvic::autograd::ops {

// out = x where x > 0, else alpha * x; the slope also applies to the gradient at x == 0.
class LeakyReLUOp final : public Op {
public:
    LeakyReLUOp(Tensor* input, Tensor* out, float alpha) : input(input), out(out), alpha(alpha) {}
    void forward() override;
    void backward() override;

    Tensor* input;
    Tensor* out;
    float alpha;
};

}  // namespace tarvic::autograd::ops

namespace tarvic::layers {

class LeakyReLULayer : public core::Layer {
public:
    explicit LeakyReLULayer(float alpha) : alpha(alpha) {}
    autograd::Tensor* forward(autograd::Tensor* input) override;
    std::string describe() const override { return "LeakyReLULayer"; }

    const float alpha;
};

}  // namespace tarvic::layers
