#pragma once
#include "autograd/mode.h"
#include "autograd/op.h"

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
