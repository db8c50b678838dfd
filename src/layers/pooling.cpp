// Pooling over each channel of images (channels-first rows, autograd/tensor.h):
//   MaxPool2d:       out = max over each k x k window (padding never wins), dx += g at the max;
//   AvgPool2d:       out = sum over the window / (k k) (padding counts as zeros), dx += g / (k k);
//   GlobalAvgPool2d: out (N x C) = mean over all H x W positions, dx += g / (H W).
//   N = samples, C = channels, H x W = input size, OH x OW = output size.
// Samples are independent: fixed row blocks over both cores, results independent of threads.
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "autograd/shape_checks.h"
#include "bindings/layer_binding.h"
#include "bindings/native_units.h"
#include "runtime/parallel.h"

namespace tarvic::autograd::ops {

// Output size is (size + 2 pad - kernel) / stride + 1, with integer division. Example: H = 5, pad
// 1, kernel 3, stride 2 gives (5 + 2 - 3) / 2 + 1 = 3. For H = 7, kernel 2, stride 2, the result
// is 3 and the last row is never covered.
struct PoolGeometry {
    ImageShape in;
    int kernel, stride, pad;

    int out_h() const { return (in.height + 2 * pad - kernel) / stride + 1; }
    int out_w() const { return (in.width + 2 * pad - kernel) / stride + 1; }
    ImageShape output() const { return {in.channels, out_h(), out_w()}; }
};

// Pool2dOp chooses between the Max and Average branches with if constexpr, so each kind compiles
// only its own code.
enum class Pool { Max, Average };

// One class serves both kinds. Max stores each output's winning position for backward, while
// Average walks the window again in backward.
template <Pool kind>
class Pool2dOp final : public Op {
public:
    Pool2dOp(Tensor* input, Tensor* out, PoolGeometry geometry)
        : input(input), out(out), geometry(geometry) {}

    void forward() override {
        check_input();
        const PoolGeometry& g = geometry;
        const Eigen::Index n = input->value.rows();
        const ImageShape o = g.output();
        prepare_output(*out, n, o.size());
        // argmax_ holds one entry per output of every sample, N x C x OH x OW.
        if constexpr (kind == Pool::Max) argmax_.resize(static_cast<std::size_t>(n * o.size()));
        // The divisor is always k k, even for windows partly over padding. Example: a 3 x 3 corner
        // window with pad 1 holds 4 real values but is divided by 9.
        const float scale = 1.0f / static_cast<float>(g.kernel * g.kernel);
        // Blocks are whole samples weighted by input width, so each sample's output row and argmax
        // entries are written by one thread.
        runtime::for_row_blocks(n, input->value.cols(), [&](Eigen::Index first, Eigen::Index count) {
            for (Eigen::Index s = first; s < first + count; ++s) {
                const float* x = input->value.row(s).data();
                float* y = out->value.row(s).data();
                for (int c = 0; c < o.channels; ++c)
                    for (int oy = 0; oy < o.height; ++oy)
                        for (int ox = 0; ox < o.width; ++ox) {
                            // Outputs are channel-major within a row. Example: OH = OW = 3 and (c,
                            // oy, ox) = (1, 2, 0) give (3 + 2) 3 = 15.
                            const Eigen::Index at = (static_cast<Eigen::Index>(c) * o.height + oy) * o.width + ox;
                            // where = -1 marks that nothing has been seen yet, so the first
                            // in-image value is taken even when it is -infinity.
                            float best = -std::numeric_limits<float>::infinity(), total = 0.0f;
                            int where = -1;
                            for_window(c, oy, ox, [&](int index) {
                                const float v = x[index];
                                if constexpr (kind == Pool::Max) {
                                    // The first maximum wins; a NaN wins and stays.
                                    if (where < 0 || (!std::isnan(best) && (v > best || std::isnan(v)))) {
                                        best = v;
                                        where = index;
                                    }
                                } else {
                                    total += v;
                                }
                            });
                            if constexpr (kind == Pool::Max) {
                                y[at] = best;
                                // The stored index points into the sample's input row, not into
                                // the whole batch.
                                argmax_[static_cast<std::size_t>(s * o.size() + at)] = where;
                            } else {
                                y[at] = total * scale;
                            }
                        }
            }
        });
    }

    void backward() override {
        if (!input->requires_grad) return;
        check_input();
        check_grad_shape(*input, "Pool2dOp", "input");
        const ImageShape o = geometry.output();
        check_out_grad(*out, input->value.rows(), o.size(), "Pool2dOp");
        // A size mismatch means no forward over a batch of this size has run, and the stored
        // indices would point at the wrong samples.
        if constexpr (kind == Pool::Max)
            if (argmax_.size() != static_cast<std::size_t>(input->value.rows() * o.size()))
                throw std::runtime_error("Pool2dOp: backward needs a forward of the same batch first");
        const float scale = 1.0f / static_cast<float>(geometry.kernel * geometry.kernel);
        runtime::for_row_blocks(input->value.rows(), input->value.cols(),
                                [&](Eigen::Index first, Eigen::Index count) {
            for (Eigen::Index s = first; s < first + count; ++s) {
                const float* g = out->grad.row(s).data();
                float* dx = input->grad.row(s).data();
                for (int c = 0; c < o.channels; ++c)
                    for (int oy = 0; oy < o.height; ++oy)
                        for (int ox = 0; ox < o.width; ++ox) {
                            const Eigen::Index at = (static_cast<Eigen::Index>(c) * o.height + oy) * o.width + ox;
                            if constexpr (kind == Pool::Max) {
                                // The whole gradient goes to the winning position. With stride
                                // smaller than kernel, one input can win several windows and
                                // collect all their gradients.
                                dx[argmax_[static_cast<std::size_t>(s * o.size() + at)]] += g[at];
                            } else {
                                // Each in-image position gets g / (k k). The padding's share of
                                // the gradient is simply dropped.
                                for_window(c, oy, ox, [&](int index) { dx[index] += g[at] * scale; });
                            }
                        }
            }
        });
    }

    Tensor* input;
    Tensor* out;
    const PoolGeometry geometry;

private:
    // Calls visit(index into the sample's row) for every input position of output (c, oy, ox)
    // that lies inside the image (padding is skipped).
    template <typename Visit>
    void for_window(int c, int oy, int ox, Visit&& visit) const {
        const PoolGeometry& g = geometry;
        // The window's top-left corner is in unpadded coordinates, so it is negative where the
        // window overlaps the padding.
        const int y0 = oy * g.stride - g.pad, x0 = ox * g.stride - g.pad;
        for (int dy = 0; dy < g.kernel; ++dy) {
            const int y = y0 + dy;
            if (y < 0 || y >= g.in.height) continue;
            for (int dx = 0; dx < g.kernel; ++dx) {
                const int x = x0 + dx;
                if (x < 0 || x >= g.in.width) continue;
                // Index layout is channel, then row, then column within the sample's row, matching
                // the channels-first layout.
                visit((c * g.in.height + y) * g.in.width + x);
            }
        }
    }

    // The input width must match the image that was fixed when the op was recorded.
    void check_input() const {
        if (input->value.cols() != geometry.in.size())
            throw std::invalid_argument("Pool2dOp: input has " +
                                        std::to_string(input->value.cols()) +
                                        " features per sample but the pooled images hold " +
                                        std::to_string(geometry.in.size()));
    }

    // Max pooling: the winning input position of each output, per sample (its capacity is kept,
    // so a replay allocates nothing).
    std::vector<std::int32_t> argmax_;
};

// In channels-first rows, each channel's H x W values are contiguous. A channel's mean is
// therefore one segment sum, and its gradient is spread evenly over that segment.
class GlobalAvgPool2dOp final : public Op {
public:
    GlobalAvgPool2dOp(Tensor* input, Tensor* out, ImageShape image)
        : input(input), out(out), image(image) {}

    void forward() override {
        check_input();
        // Example: a 4 x 4 image gives positions = 16, so each output is its channel's sum / 16,
        // and each input gets g / 16 back.
        const Eigen::Index n = input->value.rows(), positions = image.height * image.width;
        prepare_output(*out, n, image.channels);
        const float scale = 1.0f / static_cast<float>(positions);
        runtime::for_row_blocks(n, input->value.cols(), [&](Eigen::Index first, Eigen::Index count) {
            for (Eigen::Index s = first; s < first + count; ++s)
                for (int c = 0; c < image.channels; ++c)
                    out->value(s, c) = input->value.row(s).segment(c * positions, positions).sum() * scale;
        });
    }

    void backward() override {
        if (!input->requires_grad) return;
        check_input();
        check_grad_shape(*input, "GlobalAvgPool2dOp", "input");
        check_out_grad(*out, input->value.rows(), image.channels, "GlobalAvgPool2dOp");
        const Eigen::Index positions = image.height * image.width;
        const float scale = 1.0f / static_cast<float>(positions);
        runtime::for_row_blocks(input->value.rows(), input->value.cols(),
                                [&](Eigen::Index first, Eigen::Index count) {
            for (Eigen::Index s = first; s < first + count; ++s)
                for (int c = 0; c < image.channels; ++c)
                    input->grad.row(s).segment(c * positions, positions).array() +=
                        out->grad(s, c) * scale;
        });
    }

    Tensor* input;
    Tensor* out;
    const ImageShape image;

private:
    void check_input() const {
        if (input->value.cols() != image.size())
            throw std::invalid_argument("GlobalAvgPool2dOp: input has " +
                                        std::to_string(input->value.cols()) +
                                        " features per sample but the images hold " +
                                        std::to_string(image.size()));
    }
};

}  // namespace tarvic::autograd::ops

namespace tarvic::layers {

namespace {
// The image shape comes from the tensor's own image field and is never inferred from the width
// alone.
const autograd::ImageShape& require_image(const autograd::Tensor& input, const char* layer) {
    if (!input.image.is_image())
        throw std::invalid_argument(std::string(layer) + ": its input of " +
                                    std::to_string(input.value.cols()) +
                                    " features per sample is not an image; it pools the images "
                                    "a convolution makes, or images (N, C, H, W) given to the "
                                    "model");
    return input.image;
}
}  // namespace

template <autograd::ops::Pool kind>
class Pool2dLayer : public core::Layer {
public:
    Pool2dLayer(int kernel_size, int stride, int padding)
        : kernel_size(kernel_size), stride(stride), padding(padding) {
        // Together with the size check in forward, padding <= kernel_size / 2 keeps every window
        // on at least one real input position, so max pooling always records a winner.
        if (kernel_size < 1 || stride < 1 || padding < 0 || 2 * padding > kernel_size)
            throw std::invalid_argument(
                describe() + ": needs kernel_size >= 1, stride >= 1 and 0 <= padding <= "
                "kernel_size / 2, got kernel_size=" + std::to_string(kernel_size) + ", stride=" +
                std::to_string(stride) + ", padding=" + std::to_string(padding));
    }

    autograd::Tensor* forward(autograd::Tensor* input) override {
        core::require_input(input, name());
        const autograd::ImageShape& image = require_image(*input, name());
        const autograd::ops::PoolGeometry geometry{image, kernel_size, stride, padding};
        // Without this check, truncating division could still give a positive size. Example: H =
        // 2, pad 0, kernel 3, stride 2 yields (2 - 3) / 2 + 1 = 1.
        if (kernel_size > image.height + 2 * padding || kernel_size > image.width + 2 * padding)
            throw std::invalid_argument(
                describe() + ": the window of " + std::to_string(kernel_size) + " x " +
                std::to_string(kernel_size) + " is larger than the padded input of " +
                std::to_string(image.height + 2 * padding) + " x " +
                std::to_string(image.width + 2 * padding));
        // The output shape carries the pooled image, so later image layers can accept it.
        return record({input}, {input->value.rows(), geometry.output().size(), geometry.output()},
                      [&](autograd::Tensor* out) {
                          return std::make_shared<autograd::ops::Pool2dOp<kind>>(input, out,
                                                                                  geometry);
                      });
    }
    std::string describe() const override { return name(); }

    const int kernel_size, stride, padding;

private:
    // name() is static, so the constructor's error message through describe() already has the
    // right layer name.
    static const char* name() {
        return kind == autograd::ops::Pool::Max ? "MaxPool2dLayer" : "AvgPool2dLayer";
    }
};

class GlobalAvgPool2dLayer : public core::Layer {
public:
    autograd::Tensor* forward(autograd::Tensor* input) override {
        core::require_input(input, "GlobalAvgPool2dLayer");
        const autograd::ImageShape image = require_image(*input, "GlobalAvgPool2dLayer");
        // Only rows and channels are given here, with no image shape, so the N x C output counts
        // as plain features.
        return record({input}, {input->value.rows(), image.channels},
                      [&](autograd::Tensor* out) {
                          return std::make_shared<autograd::ops::GlobalAvgPool2dOp>(input, out,
                                                                                     image);
                      });
    }
    std::string describe() const override { return "GlobalAvgPool2dLayer"; }
};

}  // namespace tarvic::layers

namespace {

template <tarvic::autograd::ops::Pool kind>
void bind_pool(pybind11::module_& m, const char* name, const char* doc) {
    using Layer = tarvic::layers::Pool2dLayer<kind>;
    // kernel_size and stride are required, and padding defaults to 0.
    crv_bindings::bind_layer<Layer>(m, name, doc)
        .def(pybind11::init<int, int, int>(), pybind11::arg("kernel_size"),
             pybind11::arg("stride"), pybind11::arg("padding") = 0);
}

void bind(pybind11::module_& m) {
    using tarvic::autograd::ops::Pool;
    // Max and average pooling share one binding template and differ only in the kind parameter.
    bind_pool<Pool::Max>(m, "MaxPool2dLayer", "Maximum over each window of each channel.");
    bind_pool<Pool::Average>(m, "AvgPool2dLayer",
                             "Mean over each window of each channel (padding counts as zeros).");
    crv_bindings::bind_layer<tarvic::layers::GlobalAvgPool2dLayer>(
        m, "GlobalAvgPool2dLayer", "Mean of each channel over the whole image.")
        .def(pybind11::init<>());
}

}  // namespace

CRV_NATIVE_UNIT(pooling, bind);
