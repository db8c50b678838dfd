#pragma once
#include "core/layer.h"

namespace tarvic::layers {

using autograd::Tensor;

// 1-D batch normalisation with learned scale and shift. The running statistics are
// persistent state (named_parameters) but not trainable (parameters).
class BatchNorm1dLayer : public core::Layer {
public:
    BatchNorm1dLayer(int num_features, float eps, float momentum);
    Tensor* forward(Tensor* input) override;
    core::ParameterList parameters() override { return {ref(weight), ref(bias)}; }
    core::NamedParameters named_parameters() override {
        return {{"bias", ref(bias)},
                {"running_mean", ref(running_mean)},
                {"running_var", ref(running_var)},
                {"weight", ref(weight)}};
    }
    std::string describe() const override { return "BatchNorm1dLayer"; }

    Tensor weight;        // gamma, 1 x num_features, starts at 1
    Tensor bias;          // beta, 1 x num_features, starts at 0
    Tensor running_mean;  // 1 x num_features, starts at 0
    Tensor running_var;   // 1 x num_features, starts at 1
    const float momentum;
    const float eps;
};

}  // namespace tarvic::layers
