#pragma once
// 2-D convolution (cross-correlation, square kernels) over images flattened into rows.
//   N = samples, P = patch size (C_in k k), L = output positions per channel (out_h out_w).
#include <vector>

#include "autograd/op.h"
#include "core/layer.h"
#include "kernels/kernel_table.h"

namespace tarvic::autograd::ops {

// Geometry of a square-kernel 2-D convolution over images flattened into rows
// (channel-major, each channel a plane stored row by row).
struct Conv2dGeometry {
    int in_channels, out_channels, in_h, in_w, kernel_size, stride, pad;

    int out_h() const { return (in_h + 2 * pad - kernel_size) / stride + 1; }
    int out_w() const { return (in_w + 2 * pad - kernel_size) / stride + 1; }
    long long positions() const { return static_cast<long long>(out_h()) * out_w(); }
    long long patch_size() const {
        return static_cast<long long>(in_channels) * kernel_size * kernel_size;
    }
    long long input_width() const { return static_cast<long long>(in_channels) * in_h * in_w; }
    autograd::ImageShape output_image() const { return {out_channels, out_h(), out_w()}; }
    // An open geometry (in_channels, in_h and in_w all 0) takes its input's image at build.
    bool open() const { return in_channels == 0 && in_h == 0 && in_w == 0; }
    // Throws std::invalid_argument naming the offending sizes unless the geometry is usable.
    void validate() const;
};

// Cross-correlation by im2col: per sample, out_n (C_out x L) = W (C_out x P) * cols_n (P x L)
// + bias, with P = C_in * k * k patch rows and L = out_h * out_w output positions.
// Samples are shared out in fixed blocks (runtime/parallel.h); products inside run on the
// thread that computes the block. The weight and bias gradients are summed per block and the
// block sums added in block order, so every result is the same for any thread count.
class Conv2dOp final : public Op {
public:
    Conv2dOp(Tensor* input, Tensor* weight, Tensor* bias, Tensor* out, int in_channels,
             int out_channels, int in_h, int in_w, int kernel_size, int stride, int pad);
    void forward() override;
    void backward() override;

    Tensor* input;
    Tensor* weight;
    Tensor* bias;
    Tensor* out;
    Conv2dGeometry geometry;
    std::vector<Matrix> columns;  // im2col matrix per sample of the last forward, P x L

private:
    void check_operands() const;
    kernels::ConvShape shape() const;
    void im2col(Eigen::Index sample, Matrix& cols) const;
    void col2im_add(const Matrix& cols, Eigen::Index sample);

    // Backward scratch, kept between calls: gradient sums per block of samples, and the
    // columns' gradient per computing thread.
    std::vector<Matrix> block_weight_grad_, block_bias_grad_, thread_columns_grad_;
};

}  // namespace tarvic::autograd::ops

namespace tarvic::layers {

using autograd::Tensor;

// The geometry is fixed at construction, or at build() from the first input's image when it
// was left open (in_channels, in_h and in_w all 0).
class Conv2dLayer : public core::Layer {
public:
    Conv2dLayer(int in_channels, int out_channels, int in_h, int in_w, int kernel_size,
                int stride, int pad);
    Tensor* forward(Tensor* input) override;
    bool build(const Tensor& example_input) override;
    bool built() const override { return !geometry.open(); }
    std::string describe() const override { return "Conv2dLayer"; }

    autograd::ops::Conv2dGeometry geometry;
    Tensor weight;  // out_channels x (in_channels * kernel_size * kernel_size), He-normal
    Tensor bias;    // 1 x out_channels, zero

private:
    void initialise_weight();
};

}  // namespace tarvic::layers
