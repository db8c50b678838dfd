#pragma once
// Inverted dropout; its op reads the layer's training flag every time it runs.
#include "autograd/mode.h"
#include "autograd/op.h"
#include "core/layer.h"

namespace tarvic::autograd::ops {

// Inverted dropout. Reads the owning layer's mode through `training` every time it runs, so
// a traced graph follows later train()/eval() switches.
class DropoutOp final : public Op {
public:
    DropoutOp(Tensor* input, Tensor* out, float p, const ModeFlag* training)
        : input(input), out(out), p(p), training(training) {}
    void forward() override;
    void backward() override;

    Tensor* input;
    Tensor* out;
    float p;
    const ModeFlag* training;
    Matrix mask;  // 0 or 1 / (1 - p) per element, from the last training-mode forward
};

}  // namespace tarvic::autograd::ops

namespace tarvic::layers {

class DropoutLayer : public core::Layer {
public:
    explicit DropoutLayer(float p);
    autograd::Tensor* forward(autograd::Tensor* input) override;
    std::string describe() const override { return "DropoutLayer"; }

    const float p;
};

}  // namespace tarvic::layers
