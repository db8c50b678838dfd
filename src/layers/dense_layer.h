#pragma once
#include "core/layer.h"

namespace tarvic::layers {

using autograd::Tensor;

// Fully connected layer: output = input * weight + bias, recorded as MatMulOp then AddBiasOp.
class DenseLayer : public core::Layer {
public:
    DenseLayer(int input_dim, int output_dim);
    Tensor* forward(Tensor* input) override;
    core::ParameterList parameters() override { return {ref(weight), ref(bias)}; }
    core::NamedParameters named_parameters() override {
        return {{"bias", ref(bias)}, {"weight", ref(weight)}};
    }
    std::string describe() const override { return "DenseLayer"; }

    Tensor weight;  // input_dim x output_dim
    Tensor bias;    // 1 x output_dim
};

}  // namespace tarvic::layers
