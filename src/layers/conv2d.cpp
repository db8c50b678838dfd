/*
 * 2-D convolution of image rows, computed per sample by unfolding patches into columns (im2col)
 * and multiplying by the weight. Forward saves each sample's column matrix; backward reuses it to
 * form the weight gradient and folds the weight-transposed product back into the input gradient
 * with col2im_add. Samples are cut into at most eight fixed blocks with separate gradient buffers,
 * summed in block order so results do not depend on the thread count. Conv2dLayer holds geometry,
 * weight and bias; an open geometry gets its input size from the first image in build(), which
 * also redraws the He-normal weight.
 */
#include "layers/conv2d.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "autograd/shape_checks.h"
#include "bindings/built.h"
#include "bindings/python_refs.h"
#include "bindings/registration.h"
#include "runtime/gemm.h"
#include "runtime/kernel_loader.h"
#include "runtime/parallel.h"
#include "runtime/random.h"

namespace tarvic::autograd::ops {

// N = samples (rows), P = patch size, L = output positions per channel.

void Conv2dGeometry::validate() const {
    // Every failure is thrown with the "Conv2d: " prefix.
    auto fail = [](const std::string& why) { throw std::invalid_argument("Conv2d: " + why); };
    if (out_channels < 1)
        fail("out_channels must be at least 1, got " + std::to_string(out_channels));
    if (kernel_size < 1) fail("kernel_size must be at least 1, got " + std::to_string(kernel_size));
    if (stride < 1) fail("stride must be at least 1, got " + std::to_string(stride));
    if (pad < 0) fail("pad must be non-negative, got " + std::to_string(pad));
    // An open geometry skips the checks that need the input size; they run again once it is filled
    // in.
    if (open()) return;  // the rest once the input is known
    if (in_channels < 1 || in_h < 1 || in_w < 1)
        fail("channels and input size must be at least 1, got in_channels=" +
             std::to_string(in_channels) + ", out_channels=" + std::to_string(out_channels) +
             ", in_h=" + std::to_string(in_h) + ", in_w=" + std::to_string(in_w));
    // Widened so that 2 pad plus the input size cannot overflow int.
    const long long padded_h = static_cast<long long>(in_h) + 2LL * pad;
    const long long padded_w = static_cast<long long>(in_w) + 2LL * pad;
    // A kernel larger than the padded input would leave no output positions.
    if (kernel_size > padded_h || kernel_size > padded_w)
        fail("kernel size " + std::to_string(kernel_size) +
             " is larger than the padded input " + std::to_string(padded_h) + " x " +
             std::to_string(padded_w));
    // Each factor is checked before the next product, so no product can overflow.
    if (padded_h > INT32_MAX || padded_w > INT32_MAX || patch_size() > INT32_MAX ||
        input_width() > INT32_MAX)
        fail("geometry too large");
    // For example, input 28, pad 1, kernel 3 and stride 2 give padded 30 and (30 - 3) / 2 + 1 =
    // 14.
    const long long out_h_wide = (padded_h - kernel_size) / stride + 1;
    const long long out_w_wide = (padded_w - kernel_size) / stride + 1;
    // Dividing the limit by out_channels, instead of multiplying, keeps the check itself from
    // overflowing.
    if (out_h_wide * out_w_wide > INT32_MAX / out_channels)
        fail("geometry too large: " + std::to_string(out_channels) + " x " +
             std::to_string(out_h_wide) + " x " + std::to_string(out_w_wide) +
             " output columns exceed 32-bit limits");
}

Conv2dOp::Conv2dOp(Tensor* input, Tensor* weight, Tensor* bias, Tensor* out, int in_channels,
                   int out_channels, int in_h, int in_w, int kernel_size, int stride, int pad)
    : input(input), weight(weight), bias(bias), out(out),
      geometry{in_channels, out_channels, in_h, in_w, kernel_size, stride, pad} {}

// Run at every forward and backward, since the tensors' shapes may change between calls.
void Conv2dOp::check_operands() const {
    geometry.validate();
    if (input->value.cols() != geometry.input_width())
        throw std::invalid_argument("Conv2d: input has " + std::to_string(input->value.cols()) +
                                    " columns but in_channels * in_h * in_w is " +
                                    std::to_string(geometry.input_width()));
    // The weight must be out_channels x patch size. The bias may have any shape with exactly
    // out_channels elements.
    if (weight->value.rows() != geometry.out_channels ||
        weight->value.cols() != geometry.patch_size() ||
        bias->value.size() != geometry.out_channels)
        throw std::invalid_argument("Conv2d: weight " + shape_text(weight->value) + " or bias " +
                                    shape_text(bias->value) + " does not fit the geometry");
}

// Geometry in the form the im2col and col2im kernels take.
kernels::ConvShape Conv2dOp::shape() const {
    const Conv2dGeometry& g = geometry;
    return {g.in_channels, g.in_h, g.in_w, g.kernel_size, g.stride, g.pad, g.out_h(), g.out_w()};
}

// Unfolds the sample's input row into cols, patch size x output positions.
void Conv2dOp::im2col(Eigen::Index sample, Matrix& cols) const {
    runtime::kernels().im2col(input->value.row(sample).data(), cols.data(), shape());
}

// Adds the folded columns into that sample's input-gradient row, keeping existing contributions.
void Conv2dOp::col2im_add(const Matrix& cols, Eigen::Index sample) {
    runtime::kernels().col2im_add(cols.data(), input->grad.row(sample).data(), shape());
}

namespace {
// Blocks of samples a batch is cut into: a fixed number (up to one per sample), so the block
// sums of the gradients, and hence the results, do not depend on the threads.
constexpr Eigen::Index kSampleBlocks = 8;

// Fewer than eight samples give one block each. An empty batch gives no blocks.
Eigen::Index sample_blocks(Eigen::Index n) { return std::min(n, kSampleBlocks); }
// Samples [first, last) of block `block` out of `blocks` over n samples.
std::pair<Eigen::Index, Eigen::Index> block_samples(Eigen::Index block, Eigen::Index blocks,
                                                    Eigen::Index n) {
    // Integer split with sizes differing by at most one. For n 10 and 8 blocks, block 3 gets
    // samples [3, 5) and block 7 gets [8, 10).
    return {block * n / blocks, (block + 1) * n / blocks};
}
// Whether a pass over n samples with `work` multiply-adds each is worth the second thread.
bool parallel_worthwhile(Eigen::Index n, double work) {
    // Total multiply-adds are compared with the runtime's element threshold.
    return static_cast<double>(n) * work >= static_cast<double>(runtime::kParallelElements);
}
}  // namespace

void Conv2dOp::forward() {
    check_operands();
    const Eigen::Index n = input->value.rows();
    const Eigen::Index patch = geometry.patch_size();
    const Eigen::Index positions = geometry.positions();
    const int out_channels = geometry.out_channels;
    prepare_output(*out, n, out_channels * positions);
    // Sized here so that the threads only fill existing matrices and never reallocate the vector.
    columns.resize(static_cast<std::size_t>(n));  // before the threads start

    auto samples = [&](Eigen::Index first, Eigen::Index last) {
        for (Eigen::Index s = first; s < last; ++s) {
            Matrix& cols = columns[static_cast<std::size_t>(s)];
            resize_keep_storage(cols, patch, positions);
            im2col(s, cols);
            // The sample's output row is viewed as out_channels x positions, so the product writes
            // straight into it.
            MatrixMap y(out->value.row(s).data(), out_channels, positions);
            // Writes weight times cols over y, with no accumulation.
            runtime::gemm(y, weight->value, runtime::Trans::No, cols, runtime::Trans::No, /*accumulate=*/false);
            for (int co = 0; co < out_channels; ++co)
                y.row(co).array() += bias->value.data()[co];
        }
    };
    const Eigen::Index blocks = sample_blocks(n);
    // Small batches run in one pass on the calling thread. They use the same per-sample steps, so
    // their results are the same.
    if (!parallel_worthwhile(n, static_cast<double>(out_channels) * patch * positions)) {
        samples(0, n);
        return;
    }
    runtime::parallel_chunks(blocks, [&](Eigen::Index block, int) {
        const auto [first, last] = block_samples(block, blocks, n);
        samples(first, last);
    });
}

void Conv2dOp::backward() {
    const bool need_input = input->requires_grad;
    // Returns before any checks when no operand needs a gradient.
    if (!need_input && !weight->requires_grad && !bias->requires_grad) return;
    check_operands();
    const Eigen::Index n = input->value.rows();
    const Eigen::Index patch = geometry.patch_size();
    const Eigen::Index positions = geometry.positions();
    const int out_channels = geometry.out_channels;
    check_out_grad(*out, n, out_channels * positions, "Conv2dOp");
    // The saved columns must come from a forward over this many samples.
    if (static_cast<Eigen::Index>(columns.size()) != n)
        throw std::runtime_error("Conv2dOp: backward needs a forward of the same batch first");
    if (need_input) check_grad_shape(*input, "Conv2dOp", "input");
    if (weight->requires_grad) check_grad_shape(*weight, "Conv2dOp", "weight");
    if (bias->requires_grad && bias->grad.size() != out_channels)
        throw std::runtime_error("Conv2dOp: bias gradient " + shape_text(bias->grad) +
                                 " does not hold one value per output channel");
    for (Eigen::Index s = 0; s < n; ++s) {
        const Matrix& cols = columns[static_cast<std::size_t>(s)];
        if (cols.rows() != patch || cols.cols() != positions)
            throw std::runtime_error("Conv2dOp: saved columns do not match the batch");
    }

    // All scratch is sized before the threads start, so nothing inside them can fail but the
    // products' first growth of their packing buffers.
    const Eigen::Index blocks = sample_blocks(n);
    // Column-gradient scratch is kept one per thread slot, while weight and bias sums are kept one
    // per block.
    const std::size_t threads = static_cast<std::size_t>(runtime::max_threads());
    block_weight_grad_.resize(static_cast<std::size_t>(blocks));
    block_bias_grad_.resize(static_cast<std::size_t>(blocks));
    for (Eigen::Index b = 0; b < blocks; ++b) {
        resize_keep_storage(block_weight_grad_[static_cast<std::size_t>(b)], out_channels, patch);
        resize_keep_storage(block_bias_grad_[static_cast<std::size_t>(b)], 1, out_channels);
    }
    if (need_input) {
        // The slot buffers only grow, so a smaller thread count later keeps the extra ones.
        if (thread_columns_grad_.size() < threads) thread_columns_grad_.resize(threads);
        for (Matrix& dcols : thread_columns_grad_) resize_keep_storage(dcols, patch, positions);
    }

    auto block_pass = [&](Eigen::Index block, int slot) {
        const auto [first, last] = block_samples(block, blocks, n);
        Matrix& dw = block_weight_grad_[static_cast<std::size_t>(block)];
        Matrix& db = block_bias_grad_[static_cast<std::size_t>(block)];
        // Zeroed per pass, so each block's buffers hold exactly its own samples' sums.
        dw.setZero();
        db.setZero();
        for (Eigen::Index s = first; s < last; ++s) {
            ConstMatrixMap g(out->grad.row(s).data(), out_channels, positions);
            const Matrix& cols = columns[static_cast<std::size_t>(s)];
            for (int co = 0; co < out_channels; ++co) db(0, co) += g.row(co).sum();
            // Adds g times cols transposed into the block's weight gradient.
            runtime::gemm(dw, g, runtime::Trans::No, cols, runtime::Trans::Yes, /*accumulate=*/true);
            if (need_input) {
                Matrix& dcols = thread_columns_grad_[static_cast<std::size_t>(slot)];
                // Overwrites the slot's buffer with weight transposed times g for this sample,
                // ready for folding.
                runtime::gemm(dcols, weight->value, runtime::Trans::Yes, g, runtime::Trans::No, /*accumulate=*/false);
                // Accumulated like every op's input gradient, so other consumers of the same
                // input keep what they already contributed.
                col2im_add(dcols, s);
            }
        }
    };
    // The serial path passes slot 0 for every block and walks the blocks in order.
    if (parallel_worthwhile(n, static_cast<double>(out_channels) * patch * positions))
        runtime::parallel_chunks(blocks, block_pass);
    else
        for (Eigen::Index b = 0; b < blocks; ++b) block_pass(b, 0);

    // Block sums in block order.
    for (Eigen::Index b = 0; b < blocks; ++b) {
        // Adding the block sums in fixed block order keeps the floating-point totals independent
        // of thread scheduling.
        if (weight->requires_grad) weight->grad += block_weight_grad_[static_cast<std::size_t>(b)];
        if (bias->requires_grad) {
            float* bg = bias->grad.data();
            const Matrix& db = block_bias_grad_[static_cast<std::size_t>(b)];
            for (int co = 0; co < out_channels; ++co) bg[co] += db(0, co);
        }
    }
}

}  // namespace tarvic::autograd::ops

namespace tarvic::layers {

namespace {
// Lets the constructor validate the geometry inside its initialiser list.
autograd::ops::Conv2dGeometry validated(const autograd::ops::Conv2dGeometry& g) {
    g.validate();
    return g;
}
}  // namespace

// The weight is sized from the validated geometry's patch size. In an open geometry that size may
// be a placeholder until build().
Conv2dLayer::Conv2dLayer(int in_channels, int out_channels, int in_h, int in_w, int kernel_size,
                         int stride, int pad)
    : geometry(validated({in_channels, out_channels, in_h, in_w, kernel_size, stride, pad})),
      weight(this, Matrix::Zero(out_channels, geometry.patch_size()), true),
      bias(this, Matrix::Zero(1, out_channels), true) {
    declare("weight", weight, true);
    declare("bias", bias, true);
    initialise_weight();
}

// Redraws every weight element from the shared generator and leaves the bias untouched.
void Conv2dLayer::initialise_weight() {
    // He-style normal(0, sqrt(2 / fan_in)) by the polar method, one fresh pair (or more, when
    // rejected) per element; the second normal value of each pair is discarded.
    if (weight.value.size() == 0) return;
    // The fan-in is the patch size. For example, a patch of 27 gives stddev sqrt(2 / 27), about
    // 0.272.
    const int fan_in = static_cast<int>(geometry.patch_size());
    const float stddev = std::sqrt(2.0f / static_cast<float>(fan_in));
    // Holds the shared generator for the whole draw.
    runtime::RngLock lock;
    std::mt19937& rng = lock.generator();
    float* w = weight.value.data();
    for (Eigen::Index i = 0; i < weight.value.size(); ++i) {
        float u, v, s;
        do {
            // A 32-bit output times 2^-31, minus 1, lies roughly in [-1, 1).
            u = static_cast<float>(rng()) * 0x1p-31f - 1.0f;
            v = static_cast<float>(rng()) * 0x1p-31f - 1.0f;
            s = u * u + v * v;
        } while (s > 1.0f || s == 0.0f);
        w[i] = stddev * u * std::sqrt(-2.0f * std::log(s) / s);
    }
}

// Returns false if already built. Otherwise it takes the channels and size from the example image,
// then resizes and redraws the weight.
bool Conv2dLayer::build(const Tensor& example_input) {
    if (built()) return false;
    claim().require_free("Conv2dLayer.build", describe());
    const autograd::ImageShape& image = example_input.image;
    if (!image.is_image())
        throw std::invalid_argument(
            "Conv2dLayer: its input size is open, and its input of " +
            std::to_string(example_input.value.cols()) +
            " features per sample is not an image: give the model images (N, C, H, W), or the "
            "layer its input channels and size");
    // Validated on a copy, so a failure leaves the layer's geometry and weight as they were.
    autograd::ops::Conv2dGeometry sized = geometry;
    sized.in_channels = image.channels;
    sized.in_h = image.height;
    sized.in_w = image.width;
    sized.validate();
    // The bias keeps its values, since its size depends only on out_channels.
    weight.value = Matrix::Zero(sized.out_channels, sized.patch_size());
    weight.grad = Matrix::Zero(sized.out_channels, sized.patch_size());
    geometry = sized;
    initialise_weight();
    return true;
}

Tensor* Conv2dLayer::forward(Tensor* input) {
    core::require_input(input, "Conv2dLayer");
    // An open layer cannot record until build() has given it an input size.
    if (geometry.open())
        throw std::invalid_argument("Conv2dLayer: its input size is open until it is built");
    if (input->value.cols() != geometry.input_width())
        throw std::invalid_argument("Conv2dLayer: input has " +
                                    std::to_string(input->value.cols()) +
                                    " columns but in_channels * in_h * in_w is " +
                                    std::to_string(geometry.input_width()));
    // Copied so the op is built from this geometry even if the layer is rebuilt later.
    const autograd::ops::Conv2dGeometry g = geometry;
    // Each output row holds out_channels times positions values and carries the output image
    // shape.
    return record({input, &weight, &bias},
                  {input->value.rows(), g.out_channels * g.positions(), g.output_image()},
                  [&](Tensor* out) {
                      return std::make_shared<autograd::ops::Conv2dOp>(
                          input, &weight, &bias, out, g.in_channels, g.out_channels, g.in_h,
                          g.in_w, g.kernel_size, g.stride, g.pad);
                  });
}

}  // namespace tarvic::layers

namespace py = pybind11;

// In Python, stride defaults to 1 and pad to 0, and calling the layer runs forward.
void bind_conv2d(py::module_& m) {
    using tarvic::layers::Conv2dLayer;
    py::class_<Conv2dLayer, tarvic::core::Layer, std::shared_ptr<Conv2dLayer>>(m, "Conv2dLayer",
                                                                              R"doc(
Applies a 2D convolution over an input signal.
)doc")
        .def(py::init<int, int, int, int, int, int, int>(), py::arg("in_channels"),
             py::arg("out_channels"), py::arg("in_h"), py::arg("in_w"), py::arg("kernel_size"),
             py::arg("stride") = 1, py::arg("pad") = 0, R"doc(
Construct a 2D Convolutional Layer.
)doc")
        .def("forward", &crv_bindings::forward_of<Conv2dLayer>)
        .def("__call__", &crv_bindings::forward_of<Conv2dLayer>);
}
