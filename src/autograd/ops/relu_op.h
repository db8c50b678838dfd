#pragma once
#include "autograd/op.h"

namespace tarvic::autograd::ops {

// out = max(input, 0) elementwise; the backward mask is recomputed from the input value.
class ReLUOp final : public Op {
public:
    ReLUOp(Tensor* input, Tensor* out) : input(input), out(out) {}
    void forward() override;
    void backward() override;

    Tensor* input;
    Tensor* out;
};

}  // namespace tarvic::autograd::ops
