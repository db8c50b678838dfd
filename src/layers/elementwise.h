#pragma once
// Elementwise activations from one rule each. An activation is a small struct F with
//   float forward(float x) const;                    // y = f(x)
//   float backward(float x, float y, float g) const; // dL/dx for dL/dy = g at x (y = f(x))
//   static constexpr const char* name;               // the layer's name in messages
// and whatever settings it has as members; ElementwiseOp<F> and ElementwiseLayer<F> do the rest
// (shapes, tape, threads). Each pass is split into fixed blocks over both cores, so results do not
// depend on the thread count.
#include <memory>
#include <string>
#include <utility>

#include "autograd/op.h"
#include "autograd/shape_checks.h"
#include "core/layer.h"
#include "runtime/parallel.h"

namespace tarvic::autograd::ops {

template <typename F>
class ElementwiseOp final : public Op {
public:
    ElementwiseOp(Tensor* input, Tensor* out, F rule) : input(input), out(out), rule(rule) {}

    void forward() override {
        prepare_output(*out, input->value.rows(), input->value.cols());
        const float* x = input->value.data();
        float* y = out->value.data();
        runtime::for_element_blocks(input->value.size(), [&](Eigen::Index begin, Eigen::Index end) {
            for (Eigen::Index i = begin; i < end; ++i) y[i] = rule.forward(x[i]);
        });
    }

    void backward() override {
        if (!input->requires_grad) return;
        check_grad_shape(*input, F::name, "input");
        check_out_grad(*out, input->value.rows(), input->value.cols(), F::name);
        const float* x = input->value.data();
        const float* y = out->value.data();
        const float* g = out->grad.data();
        float* dx = input->grad.data();
        runtime::for_element_blocks(input->value.size(), [&](Eigen::Index begin, Eigen::Index end) {
            for (Eigen::Index i = begin; i < end; ++i) dx[i] += rule.backward(x[i], y[i], g[i]);
        });
    }

    Tensor* input;
    Tensor* out;
    const F rule;
};

}  // namespace tarvic::autograd::ops

namespace tarvic::layers {

template <typename F>
class ElementwiseLayer : public core::Layer {
public:
    explicit ElementwiseLayer(F rule = F{}) : rule(std::move(rule)) {}

    autograd::Tensor* forward(autograd::Tensor* input) override {
        core::require_input(input, F::name);
        return record({input}, core::same_shape(*input), [&](autograd::Tensor* out) {
            return std::make_shared<autograd::ops::ElementwiseOp<F>>(input, out, rule);
        });
    }
    std::string describe() const override { return F::name; }

    const F rule;
};

}  // namespace tarvic::layers
