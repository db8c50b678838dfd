// Batch normalisation of images, per channel over all samples and positions.
//   N = samples, C = channels, P = H W positions, M = N P values per channel.
// Training: mean_c and var_c (biased) of the channel's M values; xhat = (x - mean_c) inv_std_c,
// inv_std_c = 1 / sqrt(var_c + eps); y = gamma_c xhat + beta_c; the running statistics follow
//   running = (1 - momentum) running + momentum batch   (the variance unbiased, times M / (M - 1)).
// Backward, per channel:
//   dbeta = sum g;  dgamma = sum g xhat;  dx = gamma inv_std / M (M g - dbeta - xhat dgamma).
// Evaluation: the running statistics normalise, nothing is updated, and
//   dx = g gamma / sqrt(running_var + eps).
#include <cmath>
#include <stdexcept>
#include <string>

#include "autograd/mode.h"
#include "autograd/shape_checks.h"
#include "bindings/layer_binding.h"
#include "bindings/native_units.h"
#include "core/format.h"
#include "runtime/parallel.h"

namespace tarvic::autograd::ops {

// Per-channel batch normalisation of image rows. Each row holds one sample with its channels side
// by side, channel c filling columns [c P, (c + 1) P). Forward saves xhat_, inv_std_ and trained_,
// and backward reads them, so backward must follow a forward of the same batch.
class BatchNorm2dOp final : public Op {
public:
    BatchNorm2dOp(Tensor* input, Tensor* weight, Tensor* bias, Tensor* out, Tensor* running_mean,
                  Tensor* running_var, const ModeFlag* training, ImageShape image, float momentum,
                  float eps)
        : input(input), weight(weight), bias(bias), out(out), running_mean(running_mean),
          running_var(running_var), training(training), image(image), momentum(momentum),
          eps(eps) {}

    // Output and caches are resized to the current batch, then each channel is normalised on its
    // own, with batch or running statistics chosen by the mode read here.
    void forward() override {
        check_input();
        const Eigen::Index n = input->value.rows(), positions = image.height * image.width;
        prepare_output(*out, n, input->value.cols());
        resize_keep_storage(xhat_, n, input->value.cols());
        resize_keep_storage(inv_std_, 1, image.channels);
        // The mode is stored so that backward uses the branch this forward took, even if the flag
        // changes in between.
        trained_ = training_now(*training);
        // M for the whole channel. For example, 4 samples of 3 x 3 images give count 36 values per
        // channel.
        const Eigen::Index count = n * positions;
        // With one value the unbiased factor M / (M - 1) would divide by zero. A single sample of
        // a 1 x 1 image is rejected here, and this applies only in training.
        if (trained_ && count < 2)
            throw std::invalid_argument("BatchNorm2d: training needs more than one value per "
                                        "channel, got " + std::to_string(n) + " sample(s) of " +
                                        std::to_string(positions) + " position(s)");
        for_channels([&](int c) {
            float mean, inv_std;
            if (trained_) {
                // Two passes in double: the mean first, then the squared deviations from it. This
                // avoids the cancellation of a sum-of-squares formula over large M.
                double sum = 0.0, squares = 0.0;
                for_values(c, [&](Eigen::Index s, Eigen::Index p) { sum += input->value(s, p); });
                mean = static_cast<float>(sum / static_cast<double>(count));
                for_values(c, [&](Eigen::Index s, Eigen::Index p) {
                    const double d = input->value(s, p) - mean;
                    squares += d * d;
                });
                // The biased variance normalises the batch.
                const float var = static_cast<float>(squares / static_cast<double>(count));
                inv_std = 1.0f / std::sqrt(var + eps);
                // The unbiased variance goes only into running_var. For example, M = 4 and var 2
                // give 2 * 4 / 3 = 2.667.
                const float unbiased = var * static_cast<float>(count) / static_cast<float>(count - 1);
                // Exponential moving average. With momentum 0.1, running 0 and batch mean 5, the
                // new running mean is 0.5.
                running_mean->value(0, c) = (1.0f - momentum) * running_mean->value(0, c) + momentum * mean;
                running_var->value(0, c) = (1.0f - momentum) * running_var->value(0, c) + momentum * unbiased;
            } else {
                // Evaluation uses the stored statistics and leaves them unchanged.
                mean = running_mean->value(0, c);
                inv_std = 1.0f / std::sqrt(running_var->value(0, c) + eps);
            }
            // Kept per channel for backward, which needs the same factor the forward used.
            inv_std_(0, c) = inv_std;
            const float gamma = weight->value(0, c), beta = bias->value(0, c);
            for_values(c, [&](Eigen::Index s, Eigen::Index p) {
                const float xhat = (input->value(s, p) - mean) * inv_std;
                // Also saved in evaluation, where it is the input normalised by the running
                // statistics.
                xhat_(s, p) = xhat;
                out->value(s, p) = gamma * xhat + beta;
            });
        });
    }

    // Gradients are added to what the tensors already hold. Weight and bias sums are taken over
    // every value of the channel, whether or not the input needs a gradient.
    void backward() override {
        check_input();
        check_out_grad(*out, input->value.rows(), input->value.cols(), "BatchNorm2dOp");
        // xhat_ takes the batch's shape only in forward. A backward with no forward, or after a
        // forward of another batch size, fails here.
        if (xhat_.rows() != input->value.rows() || xhat_.cols() != input->value.cols())
            throw std::runtime_error("BatchNorm2dOp: backward needs a forward of the same batch first");
        if (input->requires_grad) check_grad_shape(*input, "BatchNorm2dOp", "input");
        if (weight->requires_grad) check_grad_shape(*weight, "BatchNorm2dOp", "weight");
        if (bias->requires_grad) check_grad_shape(*bias, "BatchNorm2dOp", "bias");
        // M again, as a float for the training formula below.
        const float count = static_cast<float>(input->value.rows() * image.height * image.width);
        for_channels([&](int c) {
            // dbeta and dgamma are accumulated in double, and they also serve as the two sums in
            // the input-gradient formula.
            double dbeta = 0.0, dgamma = 0.0;
            for_values(c, [&](Eigen::Index s, Eigen::Index p) {
                const float g = out->grad(s, p);
                dbeta += g;
                dgamma += g * xhat_(s, p);
            });
            if (bias->requires_grad) bias->grad(0, c) += static_cast<float>(dbeta);
            if (weight->requires_grad) weight->grad(0, c) += static_cast<float>(dgamma);
            // Returning leaves only this channel's lambda. The weight and bias gradients above are
            // already added.
            if (!input->requires_grad) return;
            const float gamma = weight->value(0, c), inv_std = inv_std_(0, c);
            // In evaluation the statistics are constants, so the gradient is just g scaled by
            // gamma inv_std.
            if (!trained_) {
                for_values(c, [&](Eigen::Index s, Eigen::Index p) {
                    input->grad(s, p) += out->grad(s, p) * gamma * inv_std;
                });
                return;
            }
            // This applies dx = gamma inv_std / M (M g - sum g - xhat sum g xhat). If every g is
            // equal, the first two terms cancel and the third vanishes, because xhat sums to zero
            // over the channel, so dx is zero.
            const float scale = gamma * inv_std / count;
            const float sum_g = static_cast<float>(dbeta), sum_gx = static_cast<float>(dgamma);
            for_values(c, [&](Eigen::Index s, Eigen::Index p) {
                input->grad(s, p) += scale * (count * out->grad(s, p) - sum_g - xhat_(s, p) * sum_gx);
            });
        });
    }

    Tensor* input;
    Tensor* weight;  // gamma, 1 x C
    Tensor* bias;    // beta, 1 x C
    Tensor* out;
    Tensor* running_mean;
    Tensor* running_var;
    const ModeFlag* training;
    const ImageShape image;
    const float momentum, eps;

private:
    // The input must hold C H W columns, matching the image shape given at recording time.
    void check_input() const {
        if (input->value.cols() != image.size())
            throw std::invalid_argument("BatchNorm2d: input has " +
                                        std::to_string(input->value.cols()) +
                                        " features per sample but the images hold " +
                                        std::to_string(image.size()));
    }
    // Channels are independent: split between the threads, each summed in one fixed order.
    template <typename Body>
    void for_channels(Body&& body) const {
        // Bodies receive channel indices and write to distinct channels, so no two calls share
        // output columns or running-statistic entries.
        runtime::for_blocks(image.channels, input->value.size(), 1,
                            [&](Eigen::Index begin, Eigen::Index end) {
                                for (Eigen::Index c = begin; c < end; ++c) body(static_cast<int>(c));
                            });
    }
    // visit(sample, column) over channel c's values, sample by sample.
    template <typename Visit>
    void for_values(int c, Visit&& visit) const {
        // Channel c's columns start at c P. For example, with 3 x 3 images, channel 2 covers
        // columns 18 to 26.
        const Eigen::Index positions = image.height * image.width, first = c * positions;
        for (Eigen::Index s = 0; s < input->value.rows(); ++s)
            for (Eigen::Index p = first; p < first + positions; ++p) visit(s, p);
    }

    // Set by the last forward and read by backward.
    bool trained_ = false;
    Matrix xhat_;     // N x C P, from the last forward
    Matrix inv_std_;  // 1 x C, from the last forward
};

}  // namespace tarvic::autograd::ops

namespace tarvic::layers {

// Layer owning gamma, beta and the running statistics for one channel count. With num_features 0,
// the tensors start with no columns and build() sizes them from the first image.
class BatchNorm2dLayer : public core::Layer {
public:
    // num_features 0 takes the channels of the first input at build().
    BatchNorm2dLayer(int num_features, float eps, float momentum)
        : weight(this, Matrix::Ones(1, checked(num_features, eps, momentum)), true),
          bias(this, Matrix::Zero(1, num_features), true),
          running_mean(this, Matrix::Zero(1, num_features), false),
          running_var(this, Matrix::Ones(1, num_features), false),
          eps(eps), momentum(momentum) {
        // The running statistics are declared with false, unlike weight and bias, so they are kept
        // as state but not as learned parameters.
        declare("weight", weight, true);
        declare("bias", bias, true);
        declare("running_mean", running_mean, false);
        declare("running_var", running_var, false);
    }

    // Records one BatchNorm2dOp per call. The op holds pointers to this layer's tensors and mode
    // flag, so updates to the running statistics land in the layer.
    autograd::Tensor* forward(autograd::Tensor* input) override {
        core::require_input(input, "BatchNorm2dLayer");
        if (!input->image.is_image())
            throw std::invalid_argument("BatchNorm2dLayer: its input of " +
                                        std::to_string(input->value.cols()) +
                                        " features per sample is not an image");
        // The channel count must equal weight's columns, so a layer made with num_features 0 needs
        // build() before forward.
        core::require_size(input->image.channels, weight.value.cols(), "BatchNorm2dLayer",
                           "input", "channels");
        // Copied by value into the op, which keeps this shape for its own checks.
        const autograd::ImageShape image = input->image;
        return record({input, &weight, &bias}, core::same_shape(*input), [&](autograd::Tensor* out) {
            return std::make_shared<autograd::ops::BatchNorm2dOp>(
                input, &weight, &bias, out, &running_mean, &running_var, &training, image,
                momentum, eps);
        });
    }

    // Returns false and changes nothing if already built. Otherwise all four tensors are reset to
    // the image's channel count, with weight and bias gradients zeroed.
    bool build(const autograd::Tensor& example_input) override {
        if (built()) return false;
        claim().require_free("BatchNorm2dLayer.build", describe());
        if (!example_input.image.is_image())
            throw std::invalid_argument("BatchNorm2dLayer: its input of " +
                                        std::to_string(example_input.value.cols()) +
                                        " features per sample is not an image");
        const int channels = example_input.image.channels;
        weight.value = Matrix::Ones(1, channels);
        weight.grad = Matrix::Zero(1, channels);
        bias.value = Matrix::Zero(1, channels);
        bias.grad = Matrix::Zero(1, channels);
        running_mean.value = Matrix::Zero(1, channels);
        running_var.value = Matrix::Ones(1, channels);
        return true;
    }
    // Built once weight has at least one column.
    bool built() const override { return weight.value.cols() > 0; }
    std::string describe() const override { return "BatchNorm2dLayer"; }

    autograd::Tensor weight, bias, running_mean, running_var;
    const float eps, momentum;

private:
    // Runs inside the first member initialiser, so bad arguments throw before any tensor is sized.
    // Zero features pass as the open case, and eps 0 is accepted.
    static int checked(int num_features, float eps, float momentum) {
        if (num_features < 0)
            throw std::invalid_argument("BatchNorm2dLayer: num_features must be positive, got " +
                                        std::to_string(num_features));
        // Written as a negated comparison so that NaN also fails.
        if (!(eps >= 0.0f && std::isfinite(eps)))
            throw std::invalid_argument("BatchNorm2dLayer: eps must be finite and not negative, "
                                        "got " + core::format_float(eps));
        // NaN momentum fails both comparisons and is rejected.
        if (!(momentum >= 0.0f && momentum <= 1.0f))
            throw std::invalid_argument("BatchNorm2dLayer: momentum must be in [0, 1], got " +
                                        core::format_float(momentum));
        return num_features;
    }
};

}  // namespace tarvic::layers

namespace {

// The Python constructor defaults eps to 1e-5 and momentum to 0.1.
void bind(pybind11::module_& m) {
    using tarvic::layers::BatchNorm2dLayer;
    crv_bindings::bind_layer<BatchNorm2dLayer>(
        m, "BatchNorm2dLayer", "Batch normalisation of each channel of images, with a learned "
                               "scale and shift per channel.")
        .def(pybind11::init<int, float, float>(), pybind11::arg("num_features"),
             pybind11::arg("eps") = 1e-5f, pybind11::arg("momentum") = 0.1f);
}

}  // namespace

// Registers bind as the native unit named batchnorm2d.
CRV_NATIVE_UNIT(batchnorm2d, bind);
