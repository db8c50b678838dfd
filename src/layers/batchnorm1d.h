#pragma once
// 1-D batch normalisation: per feature, over the samples of a batch.
//   N = samples, D = features.
#include "autograd/mode.h"
#include "autograd/op.h"
#include "core/layer.h"

namespace tarvic::autograd::ops {

// Batch normalisation over the rows of an N x D batch, per feature (column).
// Training mode: batch statistics (biased variance) normalise, and the running statistics
// follow an exponential moving average with the unbiased variance. Evaluation mode:
// the running statistics normalise and nothing is updated or propagated.
class BatchNorm1dOp final : public Op {
public:
    BatchNorm1dOp(Tensor* input, Tensor* weight, Tensor* bias, Tensor* out, MatrixBuffer* running_mean,
                  MatrixBuffer* running_var, const ModeFlag* training, float momentum, float eps)
        : input(input), weight(weight), bias(bias), out(out), training(training),
          momentum(momentum), eps(eps), running_mean(running_mean), running_var(running_var) {}
    void forward() override;
    void backward() override;

    Tensor* input;
    Tensor* weight;  // gamma, 1 x D
    Tensor* bias;    // beta, 1 x D
    Tensor* out;
    const ModeFlag* training;
    float momentum;
    float eps;
    MatrixBuffer* running_mean;
    MatrixBuffer* running_var;

    // Saved by the last training-mode forward, read by backward.
    Matrix centered;    // N x D: input - batch mean
    Matrix inv_std;     // 1 x D: 1 / sqrt(batch variance + eps)
    Matrix normalized;  // N x D: centered * inv_std

private:
    void check_features() const;
    void forward_training(Eigen::Index n);
    void forward_evaluation();

    bool saved_from_training_ = false;
    // Per-call scratch kept between calls so that a replay allocates nothing.
    Matrix batch_mean_, batch_var_, eval_inv_std_, sum_dhat_, sum_dhat_xhat_, input_scale_;
};

}  // namespace tarvic::autograd::ops

namespace tarvic::layers {

using autograd::Tensor;

// 1-D batch normalisation with learned scale and shift. The running statistics are
// persistent state (named_parameters) but not trainable (parameters).
class BatchNorm1dLayer : public core::Layer {
public:
    BatchNorm1dLayer(int num_features, float eps, float momentum);
    Tensor* forward(Tensor* input) override;
    std::string describe() const override { return "BatchNorm1dLayer"; }

    Tensor weight;        // gamma, 1 x num_features, starts at 1
    Tensor bias;          // beta, 1 x num_features, starts at 0
    Tensor running_mean;  // 1 x num_features, starts at 0
    Tensor running_var;   // 1 x num_features, starts at 1
    const float momentum;
    const float eps;
};

}  // namespace tarvic::layers
