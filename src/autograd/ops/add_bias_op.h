#pragma once
#include "autograd/op.h"

namespace tarvic::autograd::ops {

// out = input + bias, the 1 x f bias row added to every row.  input, out: n x f.
class AddBiasOp final : public Op {
public:
    AddBiasOp(Tensor* input, Tensor* bias, Tensor* out) : input(input), bias(bias), out(out) {}
    void forward() override;
    void backward() override;

    Tensor* input;
    Tensor* bias;
    Tensor* out;
};

}  // namespace tarvic::autograd::ops
