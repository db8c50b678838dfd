/*
 * Builds a convolution layer whose geometry is checked once at construction, whose weight is drawn
 * He-normal and whose bias starts at zero. Its forward records one Conv2dOp on the active tape,
 * handing it the layer's parameters and geometry values.
 */
#include "layers/conv2d_layer.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "runtime/random.h"

namespace tarvic::layers {

namespace {
// Runs inside the member initialiser, so a bad geometry throws before patch_size() sizes the
// weight.
autograd::ops::Conv2dGeometry validated(const autograd::ops::Conv2dGeometry& g) {
    g.validate();
    return g;
}
}  // namespace

Conv2dLayer::Conv2dLayer(int in_channels, int out_channels, int in_h, int in_w, int kernel_size,
                         int stride, int pad)
    : geometry(validated({in_channels, out_channels, in_h, in_w, kernel_size, stride, pad})),
      weight(this, Matrix::Zero(out_channels, geometry.patch_size()), true),
      bias(this, Matrix::Zero(1, out_channels), true) {
    const int fan_in = static_cast<int>(geometry.patch_size());

    // He-style normal(0, sqrt(2 / fan_in)) by the polar method, one fresh pair (or more, when
    // rejected) per element; the second normal value of each pair is discarded.
    const float stddev = std::sqrt(2.0f / static_cast<float>(fan_in));
    runtime::RngLock lock;
    std::mt19937& rng = lock.generator();
    float* w = weight.value.data();
    for (Eigen::Index i = 0; i < weight.value.size(); ++i) {
        float u, v, s;
        do {
            // Each 32-bit generator output times 2^-31 lands in [0, 2], so u and v fall in [-1,
            // 1]; a pair outside the unit disc, or at its centre where log(s) / s has no value, is
            // drawn again.
            u = static_cast<float>(rng()) * 0x1p-31f - 1.0f;
            v = static_cast<float>(rng()) * 0x1p-31f - 1.0f;
            s = u * u + v * v;
        } while (s > 1.0f || s == 0.0f);
        w[i] = stddev * u * std::sqrt(-2.0f * std::log(s) / s);
    }
}

Tensor* Conv2dLayer::forward(Tensor* input) {
    core::require_input(input, "Conv2dLayer");
    if (input->value.cols() != geometry.input_width())
        throw std::invalid_argument("Conv2dLayer: input has " +
                                    std::to_string(input->value.cols()) +
                                    " columns but in_channels * in_h * in_w is " +
                                    std::to_string(geometry.input_width()));
    autograd::Tape& tape = autograd::Tape::active();
    // With k 3, stride 1 and pad 1 on 32 x 32, out_h = out_w = (32 + 2 - 3) / 1 + 1 = 32, so 16
    // output channels give 16 * 1024 = 16384 columns.
    const long long out_cols = geometry.out_channels * geometry.positions();
    Tensor* output = tape.alloc_tensor(
        static_cast<int>(input->value.rows()), static_cast<int>(out_cols),
        tape.record_ops && (input->requires_grad || weight.requires_grad || bias.requires_grad));
    const auto& g = geometry;
    record(tape,
           std::make_shared<autograd::ops::Conv2dOp>(input, &weight, &bias, output,
                                                     g.in_channels, g.out_channels, g.in_h,
                                                     g.in_w, g.kernel_size, g.stride, g.pad),
           *input);
    return output;
}

}  // namespace tarvic::layers
