#include "autograd/ops/conv2d_op.h"

#include <omp.h>

#include <exception>
#include <mutex>

#include "autograd/float_mode.h"
#include "autograd/gemm.h"
#include "autograd/ops/shape_checks.h"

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
    const long long padded_h = static_cast<long long>(in_h) + 2LL * pad;
    const long long padded_w = static_cast<long long>(in_w) + 2LL * pad;
    if (kernel_size > padded_h || kernel_size > padded_w)
        fail("kernel size " + std::to_string(kernel_size) +
             " is larger than the padded input " + std::to_string(padded_h) + " x " +
             std::to_string(padded_w));
    // Each factor is checked before the next product, so no product can overflow.
    if (padded_h > INT32_MAX || padded_w > INT32_MAX || patch_size() > INT32_MAX ||
        input_width() > INT32_MAX)
        fail("geometry too large");
    const long long out_h_wide = (padded_h - kernel_size) / stride + 1;
    const long long out_w_wide = (padded_w - kernel_size) / stride + 1;
    if (out_h_wide * out_w_wide > INT32_MAX / out_channels)
        fail("geometry too large: " + std::to_string(out_channels) + " x " +
             std::to_string(out_h_wide) + " x " + std::to_string(out_w_wide) +
             " output columns exceed 32-bit limits");
}

Conv2dOp::Conv2dOp(Tensor* input, Tensor* weight, Tensor* bias, Tensor* out, int in_channels,
                   int out_channels, int in_h, int in_w, int kernel_size, int stride, int pad)
    : input(input), weight(weight), bias(bias), out(out),
      geometry{in_channels, out_channels, in_h, in_w, kernel_size, stride, pad} {}

void Conv2dOp::check_operands() const {
    geometry.validate();
    if (input->value.cols() != geometry.input_width())
        throw std::invalid_argument("Conv2d: input has " + std::to_string(input->value.cols()) +
                                    " columns but in_channels * in_h * in_w is " +
                                    std::to_string(geometry.input_width()));
    if (weight->value.rows() != geometry.out_channels ||
        weight->value.cols() != geometry.patch_size() ||
        bias->value.size() != geometry.out_channels)
        throw std::invalid_argument("Conv2d: weight " + shape_text(weight->value) + " or bias " +
                                    shape_text(bias->value) + " does not fit the geometry");
}

void Conv2dOp::im2col(Eigen::Index sample, Matrix& cols) const {
    const Conv2dGeometry& g = geometry;
    const int k = g.kernel_size, oh_n = g.out_h(), ow_n = g.out_w();
    const float* image = input->value.row(sample).data();
    const int patch = static_cast<int>(g.patch_size());
    for (int r = 0; r < patch; ++r) {
        const int c = r / (k * k), kh = (r / k) % k, kw = r % k;
        float* dst = cols.row(r).data();
        for (int oh = 0; oh < oh_n; ++oh) {
            float* line = dst + static_cast<Eigen::Index>(oh) * ow_n;
            const int ih = oh * g.stride + kh - g.pad;
            if (ih < 0 || ih >= g.in_h) {
                std::fill(line, line + ow_n, 0.0f);
                continue;
            }
            const float* src = image + (static_cast<Eigen::Index>(c) * g.in_h + ih) * g.in_w;
            for (int ow = 0; ow < ow_n; ++ow) {
                const int iw = ow * g.stride + kw - g.pad;
                line[ow] = (iw < 0 || iw >= g.in_w) ? 0.0f : src[iw];
            }
        }
    }
}

void Conv2dOp::col2im_add(const Matrix& cols, Eigen::Index sample) {
    const Conv2dGeometry& g = geometry;
    const int k = g.kernel_size, oh_n = g.out_h(), ow_n = g.out_w();
    float* image_grad = input->grad.row(sample).data();
    const int patch = static_cast<int>(g.patch_size());
    for (int r = 0; r < patch; ++r) {
        const int c = r / (k * k), kh = (r / k) % k, kw = r % k;
        const float* src = cols.row(r).data();
        for (int oh = 0; oh < oh_n; ++oh) {
            const int ih = oh * g.stride + kh - g.pad;
            if (ih < 0 || ih >= g.in_h) continue;
            const float* line = src + static_cast<Eigen::Index>(oh) * ow_n;
            float* dst = image_grad + (static_cast<Eigen::Index>(c) * g.in_h + ih) * g.in_w;
            for (int ow = 0; ow < ow_n; ++ow) {
                const int iw = ow * g.stride + kw - g.pad;
                if (iw >= 0 && iw < g.in_w) dst[iw] += line[ow];
            }
        }
    }
}

namespace {
// Carries the first exception out of an OpenMP region, where it must not escape a thread.
class ParallelErrors {
public:
    template <typename Body>
    void run(Body&& body) {
        try {
            body();
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!first_) first_ = std::current_exception();
        }
    }
    void rethrow() const {
        if (first_) std::rethrow_exception(first_);
    }

private:
    std::mutex mutex_;
    std::exception_ptr first_;
};
// Runs `body`, which holds orphaned worksharing loops, on an OpenMP team of the default size;
// directly on the calling thread (a team of one) when that team would have one thread, since
// a one-thread region still allocates a team; and on a nested team of one inside another
// parallel region, so that its loops never bind to the outer team. Every thread computes in
// the calling thread's floating-point mode.
template <typename Body>
void run_on_team(Body& body) {
    const FloatMode mode = current_float_mode();
    auto in_caller_mode = [&] {
        FloatModeScope caller_mode(mode);
        body();
    };
    if (omp_in_parallel()) {
#pragma omp parallel num_threads(1)
        in_caller_mode();
    } else if (omp_get_max_threads() > 1) {
#pragma omp parallel
        in_caller_mode();
    } else {
        body();
    }
}
}  // namespace

void Conv2dOp::forward() {
    check_operands();
    const Eigen::Index n = input->value.rows();
    const Eigen::Index patch = geometry.patch_size();
    const Eigen::Index positions = geometry.positions();
    const int out_channels = geometry.out_channels;
    prepare_output(*out, n, out_channels * positions);
    columns.resize(static_cast<std::size_t>(n));  // before the threads start

    ParallelErrors errors;
    // Worksharing over the samples; run by a team, or by the calling thread alone.
    auto samples = [&] {
#pragma omp for schedule(static)
    for (Eigen::Index s = 0; s < n; ++s) {
        errors.run([&] {
            Matrix& cols = columns[static_cast<std::size_t>(s)];
            resize_keep_storage(cols, patch, positions);
            im2col(s, cols);
            MatrixMap y(out->value.row(s).data(), out_channels, positions);
            gemm(y, weight->value, Trans::No, cols, Trans::No, /*accumulate=*/false);
            for (int co = 0; co < out_channels; ++co)
                y.row(co).array() += bias->value.data()[co];
        });
    }
    };
    run_on_team(samples);
    errors.rethrow();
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
    if (static_cast<Eigen::Index>(columns.size()) != n)
        throw std::runtime_error("Conv2dOp: backward needs a forward of the same batch first");
    if (need_input) check_grad_shape(*input, "Conv2dOp", "input");
    if (weight->requires_grad) check_grad_shape(*weight, "Conv2dOp", "weight");
    if (bias->requires_grad && bias->grad.size() != out_channels)
        throw std::runtime_error("Conv2dOp: bias gradient " + shape_text(bias->grad) +
                                 " does not hold one value per output channel");

    const std::size_t threads = static_cast<std::size_t>(omp_get_max_threads());
    if (thread_weight_grad_.size() < threads) {
        thread_weight_grad_.resize(threads);
        thread_bias_grad_.resize(threads);
        thread_columns_grad_.resize(threads);
    }

    ParallelErrors errors;
    auto per_thread = [&] {
        const std::size_t t = static_cast<std::size_t>(omp_get_thread_num());
        Matrix& dw = thread_weight_grad_[t];
        Matrix& db = thread_bias_grad_[t];
        Matrix& dcols = thread_columns_grad_[t];
        bool ready = false;
        errors.run([&] {
            resize_keep_storage(dw, out_channels, patch);
            resize_keep_storage(db, 1, out_channels);
            dw.setZero();
            db.setZero();
            if (need_input) resize_keep_storage(dcols, patch, positions);
            ready = true;
        });
#pragma omp for schedule(static)
        for (Eigen::Index s = 0; s < n; ++s) {
            if (!ready) continue;
            errors.run([&] {
                ConstMatrixMap g(out->grad.row(s).data(), out_channels, positions);
                const Matrix& cols = columns[static_cast<std::size_t>(s)];
                if (cols.rows() != patch || cols.cols() != positions)
                    throw std::runtime_error("Conv2dOp: saved columns do not match the batch");
                for (int co = 0; co < out_channels; ++co) db(0, co) += g.row(co).sum();
                gemm(dw, g, Trans::No, cols, Trans::Yes, /*accumulate=*/true);
                if (need_input) {
                    gemm(dcols, weight->value, Trans::Yes, g, Trans::No, /*accumulate=*/false);
                    // Accumulated like every op's input gradient, so other consumers of the
                    // same input keep what they already contributed.
                    col2im_add(dcols, s);
                }
            });
        }
        // The loop's implicit barrier has passed: merge into the shared gradients one at a time.
#pragma omp critical(crv_conv2d_merge)
        if (ready) {
            if (weight->requires_grad) weight->grad += dw;
            if (bias->requires_grad) {
                float* bg = bias->grad.data();
                for (int co = 0; co < out_channels; ++co) bg[co] += db(0, co);
            }
        }
    };
    run_on_team(per_thread);
    errors.rethrow();
}

}  // namespace tarvic::autograd::ops
