#pragma once
// Elementwise rectified linear unit: out = max(input, 0).
#include "autograd/op.h"
#include "core/layer.h"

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

namespace tarvic::layers {

class ReLULayer : public core::Layer {
public:
    autograd::Tensor* forward(autograd::Tensor* input) override;
    std::string describe() const override { return "ReLULayer"; }
};

}  // namespace tarvic::layers
