#pragma once
#include <vector>

#include "autograd/op.h"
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
