#pragma once
#include "autograd/op.h"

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
