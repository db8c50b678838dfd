#pragma once
// Fully connected layer: out = input * weight + bias, recorded as MatMulOp then AddBiasOp.
//   N = samples, K = input features, M = output features.
#include "autograd/op.h"
#include "core/layer.h"

namespace tarvic::autograd::ops {

// out = a * b.  a: N x K, b: K x M, out: N x M.
class MatMulOp final : public Op {
public:
    MatMulOp(Tensor* a, Tensor* b, Tensor* out) : a(a), b(b), out(out) {}
    void forward() override;
    void backward() override;

    Tensor* a;
    Tensor* b;
    Tensor* out;
};

// out = input + bias, the 1 x M bias row added to every row.  input, out: N x M.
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

namespace tarvic::layers {

using autograd::Tensor;

class DenseLayer : public core::Layer {
public:
    // input_dim 0 leaves the input size open until build() (the weight is then 0 x M).
    DenseLayer(int input_dim, int output_dim);
    Tensor* forward(Tensor* input) override;
    bool build(const Tensor& example_input) override;
    bool built() const override { return weight.value.rows() > 0; }
    std::string describe() const override { return "DenseLayer"; }

    Tensor weight;  // K x M, Glorot-uniform
    Tensor bias;    // 1 x M, zero

private:
    void initialise_weight();
};

}  // namespace tarvic::layers
