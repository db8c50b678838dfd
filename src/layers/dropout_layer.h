#pragma once
#include "core/layer.h"

namespace tarvic::layers {

// Inverted dropout; its ops read this layer's training flag every time they run.
class DropoutLayer : public core::Layer {
public:
    explicit DropoutLayer(float p);
    autograd::Tensor* forward(autograd::Tensor* input) override;
    std::string describe() const override { return "DropoutLayer"; }

    const float p;
};

}  // namespace tarvic::layers
