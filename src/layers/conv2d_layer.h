#pragma once
#include "autograd/ops/conv2d_op.h"
#include "core/layer.h"

namespace tarvic::layers {

using autograd::Tensor;

// 2-D convolution over images flattened into rows; the geometry is fixed at construction.
class Conv2dLayer : public core::Layer {
public:
    Conv2dLayer(int in_channels, int out_channels, int in_h, int in_w, int kernel_size,
                int stride, int pad);
    Tensor* forward(Tensor* input) override;
    core::ParameterList parameters() override { return {ref(weight), ref(bias)}; }
    core::NamedParameters named_parameters() override {
        return {{"bias", ref(bias)}, {"weight", ref(weight)}};
    }
    std::string describe() const override { return "Conv2dLayer"; }

    const autograd::ops::Conv2dGeometry geometry;
    Tensor weight;  // out_channels x (in_channels * kernel_size * kernel_size)
    Tensor bias;    // 1 x out_channels
};

}  // namespace tarvic::layers
