/*
 * Runs a 2-D convolution as one matrix product per sample. Each input row is unfolded into a P x L
 * column matrix, multiplied by the C_out x P weight, and offset by the bias. Forward keeps every
 * sample's columns so that backward can form the weight gradient from them and scatter the input
 * gradient back through col2im. Samples are cut into at most eight fixed blocks, which run in
 * parallel only when the batch's multiply-adds reach runtime::kParallelElements. Per-block
 * gradient sums keep the result independent of the thread count.
 */
#include "autograd/ops/conv2d_op.h"

#include <algorithm>
#include <utility>

#include "runtime/gemm.h"
#include "runtime/kernel_loader.h"
#include "autograd/ops/shape_checks.h"
#include "runtime/parallel.h"

namespace tarvic::autograd::ops {

// N = samples (rows), P = patch size, L = output positions per channel.

void Conv2dGeometry::validate() const {
    auto fail = [](const std::string& why) { throw std::invalid_argument("Conv2d: " + why); };
    if (in_channels < 1 || out_channels < 1 || in_h < 1 || in_w < 1)
        fail("channels and input size must be at least 1, got in_channels=" +
             std::to_string(in_channels) + ", out_channels=" + std::to_string(out_channels) +
             ", in_h=" + std::to_string(in_h) + ", in_w=" + std::to_string(in_w));
    if (kernel_size < 1) fail("kernel_size must be at least 1, got " + std::to_string(kernel_size));
    if (stride < 1) fail("stride must be at least 1, got " + std::to_string(stride));
    if (pad < 0) fail("pad must be non-negative, got " + std::to_string(pad));
    // Sizes are widened to long long before padding, so 2 * pad cannot overflow int; for example,
    // in_h = 28 with pad = 1 gives 30.
    const long long padded_h = static_cast<long long>(in_h) + 2LL * pad;
    const long long padded_w = static_cast<long long>(in_w) + 2LL * pad;
    // Requiring the kernel to fit inside the padded input keeps out_h and out_w at least 1.
    if (kernel_size > padded_h || kernel_size > padded_w)
        fail("kernel size " + std::to_string(kernel_size) +
             " is larger than the padded input " + std::to_string(padded_h) + " x " +
             std::to_string(padded_w));
    // Each factor is checked before the next product, so no product can overflow.
    if (padded_h > INT32_MAX || padded_w > INT32_MAX || patch_size() > INT32_MAX ||
        input_width() > INT32_MAX)
        fail("geometry too large");
    // For example, padded 30, kernel 3 and stride 2 give (30 - 3) / 2 + 1 = 14 output rows; the
    // integer division drops a last partial step.
    const long long out_h_wide = (padded_h - kernel_size) / stride + 1;
    const long long out_w_wide = (padded_w - kernel_size) / stride + 1;
    // Dividing INT32_MAX by out_channels, rather than multiplying, keeps the test itself from
    // overflowing; out_channels is already known to be at least 1.
    if (out_h_wide * out_w_wide > INT32_MAX / out_channels)
        fail("geometry too large: " + std::to_string(out_channels) + " x " +
             std::to_string(out_h_wide) + " x " + std::to_string(out_w_wide) +
             " output columns exceed 32-bit limits");
}

// The geometry is stored unchecked here; check_operands validates it at the start of each pass.
Conv2dOp::Conv2dOp(Tensor* input, Tensor* weight, Tensor* bias, Tensor* out, int in_channels,
                   int out_channels, int in_h, int in_w, int kernel_size, int stride, int pad)
    : input(input), weight(weight), bias(bias), out(out),
      geometry{in_channels, out_channels, in_h, in_w, kernel_size, stride, pad} {}

void Conv2dOp::check_operands() const {
    geometry.validate();
    // Each sample is one input row holding all channels' planes, so its width must be C_in * in_h
    // * in_w.
    if (input->value.cols() != geometry.input_width())
        throw std::invalid_argument("Conv2d: input has " + std::to_string(input->value.cols()) +
                                    " columns but in_channels * in_h * in_w is " +
                                    std::to_string(geometry.input_width()));
    // Only the bias's element count is checked, so a 1 x C_out bias and a C_out x 1 bias both fit.
    if (weight->value.rows() != geometry.out_channels ||
        weight->value.cols() != geometry.patch_size() ||
        bias->value.size() != geometry.out_channels)
        throw std::invalid_argument("Conv2d: weight " + shape_text(weight->value) + " or bias " +
                                    shape_text(bias->value) + " does not fit the geometry");
}

kernels::ConvShape Conv2dOp::shape() const {
    const Conv2dGeometry& g = geometry;
    return {g.in_channels, g.in_h, g.in_w, g.kernel_size, g.stride, g.pad, g.out_h(), g.out_w()};
}

void Conv2dOp::im2col(Eigen::Index sample, Matrix& cols) const {
    // Row `sample` of the input is unfolded into the P x L buffer `cols`, which the caller has
    // already sized.
    runtime::kernels().im2col(input->value.row(sample).data(), cols.data(), shape());
}

void Conv2dOp::col2im_add(const Matrix& cols, Eigen::Index sample) {
    runtime::kernels().col2im_add(cols.data(), input->grad.row(sample).data(), shape());
}

namespace {
// Blocks of samples a batch is cut into: a fixed number (up to one per sample), so the block
// sums of the gradients, and hence the results, do not depend on the threads.
constexpr Eigen::Index kSampleBlocks = 8;

// An empty batch gets zero blocks, and a batch of 3 gets three one-sample blocks.
Eigen::Index sample_blocks(Eigen::Index n) { return std::min(n, kSampleBlocks); }
// Samples [first, last) of block `block` out of `blocks` over n samples.
std::pair<Eigen::Index, Eigen::Index> block_samples(Eigen::Index block, Eigen::Index blocks,
                                                    Eigen::Index n) {
    // Blocks are contiguous and cover every sample once. For example, n = 20 over 8 blocks gives
    // starts 0, 2, 5, 7, 10, 12, 15, 17 and a last end of 20.
    return {block * n / blocks, (block + 1) * n / blocks};
}
// Whether a pass over n samples with `work` multiply-adds each is worth the second thread.
bool parallel_worthwhile(Eigen::Index n, double work) {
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
    // Growing the vector here means no thread reallocates it. Each thread then touches only its
    // own samples' entries, which stay in place for backward.
    columns.resize(static_cast<std::size_t>(n));  // before the threads start

    auto samples = [&](Eigen::Index first, Eigen::Index last) {
        for (Eigen::Index s = first; s < last; ++s) {
            Matrix& cols = columns[static_cast<std::size_t>(s)];
            resize_keep_storage(cols, patch, positions);
            im2col(s, cols);
            // Row s of the output, viewed as C_out x L, receives the product, so each channel's
            // positions sit together within the row.
            MatrixMap y(out->value.row(s).data(), out_channels, positions);
            runtime::gemm(y, weight->value, runtime::Trans::No, cols, runtime::Trans::No, /*accumulate=*/false);
            for (int co = 0; co < out_channels; ++co)
                y.row(co).array() += bias->value.data()[co];
        }
    };
    const Eigen::Index blocks = sample_blocks(n);
    // The serial path skips the blocks: samples are independent, so the forward result is the same
    // either way.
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
    if (!need_input && !weight->requires_grad && !bias->requires_grad) return;
    check_operands();
    const Eigen::Index n = input->value.rows();
    const Eigen::Index patch = geometry.patch_size();
    const Eigen::Index positions = geometry.positions();
    const int out_channels = geometry.out_channels;
    check_out_grad(*out, n, out_channels * positions, "Conv2dOp");
    // A forward on a different batch size leaves a different count of saved columns, which this
    // check refuses.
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
    // There is one column-gradient buffer per thread slot, and the buffers are only ever grown,
    // because the slot a block runs on indexes into them.
    const std::size_t threads = static_cast<std::size_t>(runtime::max_threads());
    block_weight_grad_.resize(static_cast<std::size_t>(blocks));
    block_bias_grad_.resize(static_cast<std::size_t>(blocks));
    for (Eigen::Index b = 0; b < blocks; ++b) {
        resize_keep_storage(block_weight_grad_[static_cast<std::size_t>(b)], out_channels, patch);
        resize_keep_storage(block_bias_grad_[static_cast<std::size_t>(b)], 1, out_channels);
    }
    if (need_input) {
        if (thread_columns_grad_.size() < threads) thread_columns_grad_.resize(threads);
        for (Matrix& dcols : thread_columns_grad_) resize_keep_storage(dcols, patch, positions);
    }

    // Each block writes only its own dw and db and its own samples' rows of the input gradient, so
    // no two blocks share an output.
    auto block_pass = [&](Eigen::Index block, int slot) {
        const auto [first, last] = block_samples(block, blocks, n);
        Matrix& dw = block_weight_grad_[static_cast<std::size_t>(block)];
        Matrix& db = block_bias_grad_[static_cast<std::size_t>(block)];
        // Block sums restart from zero on every backward, because the final loop adds them into
        // the existing gradients.
        dw.setZero();
        db.setZero();
        for (Eigen::Index s = first; s < last; ++s) {
            ConstMatrixMap g(out->grad.row(s).data(), out_channels, positions);
            const Matrix& cols = columns[static_cast<std::size_t>(s)];
            // The bias gradient for channel co is the sum of its output gradient over all L
            // positions.
            for (int co = 0; co < out_channels; ++co) db(0, co) += g.row(co).sum();
            // dw accumulates g (C_out x L) times cols transposed (L x P), which adds a C_out x P
            // term per sample.
            runtime::gemm(dw, g, runtime::Trans::No, cols, runtime::Trans::Yes, /*accumulate=*/true);
            if (need_input) {
                Matrix& dcols = thread_columns_grad_[static_cast<std::size_t>(slot)];
                // dcols = W transposed (P x C_out) times g (C_out x L) gives the P x L columns'
                // gradient. It is overwritten for each sample before being scattered back.
                runtime::gemm(dcols, weight->value, runtime::Trans::Yes, g, runtime::Trans::No, /*accumulate=*/false);
                // Accumulated like every op's input gradient, so other consumers of the same
                // input keep what they already contributed.
                col2im_add(dcols, s);
            }
        }
    };
    // The serial path still walks the same blocks in order, so the block sums and their final
    // order match the parallel path exactly.
    if (parallel_worthwhile(n, static_cast<double>(out_channels) * patch * positions))
        runtime::parallel_chunks(blocks, block_pass);
    else
        for (Eigen::Index b = 0; b < blocks; ++b) block_pass(b, 0);

    // Block sums in block order.
    for (Eigen::Index b = 0; b < blocks; ++b) {
        // Adding in block order, not in the order threads finish, fixes the float summation order.
        if (weight->requires_grad) weight->grad += block_weight_grad_[static_cast<std::size_t>(b)];
        if (bias->requires_grad) {
            float* bg = bias->grad.data();
            const Matrix& db = block_bias_grad_[static_cast<std::size_t>(b)];
            for (int co = 0; co < out_channels; ++co) bg[co] += db(0, co);
        }
    }
}

}  // namespace tarvic::autograd::ops
