#pragma once
// The arithmetic the engine spends its time in (products, elementwise passes, the
// convolution's patch copies, Adam, L2), compiled once per instruction set into an internal
// shared object of its own: _crv_core_kernels/<set>.so beside the extension. One object per
// set keeps the templates each instantiates (Eigen's above all) apart: inside one library the
// linker would keep a single copy of each, possibly the AVX-512 one on a CPU without AVX-512.
// runtime/kernel_loader.h loads the best object the CPU runs, once, at import.
//
// Every function computes on the calling thread; splitting work between threads is the
// caller's (runtime/parallel.h). Matrices are row-major float32 with leading dimensions.
#include <cstddef>
#include <random>

namespace tarvic::kernels {

using Index = std::ptrdiff_t;

// Raised when the loaded object does not match the extension that loads it.
constexpr int kTableVersion = 2;

// Which kernels compute a product. Chosen once from the whole product's shape, so the blocks of
// a product split between threads all go the same way.
enum class Route : int { General, Small };

struct AdamConstants {
    float lr, b1, b2, eps, c1, q;
};

// A convolution's geometry as its patch copies need it.
struct ConvShape {
    int in_channels, in_h, in_w, kernel_size, stride, pad, out_h, out_w;
};

struct Table {
    int version;
    // "x86-64", "avx2", "avx512", "armv8-a" (or "generic" elsewhere): what the object was
    // compiled for.
    const char* instruction_set;
    // Which library computes products, for reports.
    const char* products;

    // The route for the product c = op(a) * op(b) of shape m x n, depth k.
    Route (*product_route)(Index m, Index n, Index k, bool a_t, bool b_t);
    // c (+)= op(a) * op(b): m x n, depth k; op transposes when the flag is set (a transposed
    // operand is the same row-major memory read column-major). c must not overlap a or b.
    // Never splits the depth between calls: the result depends on the shape only. `route` is
    // product_route's answer for the whole product this call computes (a part of).
    void (*gemm)(Route route, Index m, Index n, Index k, const float* a, Index lda, bool a_t,
                 const float* b, Index ldb, bool b_t, float* c, Index ldc, bool accumulate);

    // y = max(x, 0); dx += g where x > 0.
    void (*relu_forward)(const float* x, float* y, Index n);
    void (*relu_backward)(const float* x, const float* g, float* dx, Index n);
    // y = x > 0 ? x : alpha x; dx += x > 0 ? g : alpha g.
    void (*leaky_relu_forward)(const float* x, float* y, Index n, float alpha);
    void (*leaky_relu_backward)(const float* x, const float* g, float* dx, Index n, float alpha);
    // Each of `rows` rows: y = x + bias (cols wide, contiguous rows).
    void (*add_bias)(const float* x, const float* bias, float* y, Index rows, Index cols);
    // dst += src.
    void (*add)(const float* src, float* dst, Index n);
    // dst (cols wide) += every row of src, in row order.
    void (*add_rows)(const float* src, Index rows, Index cols, float* dst);

    // Adam's update of n elements: m, v, then w (optimizer.h gives the formula).
    void (*adam)(float* w, const float* g, float* m, float* v, Index n, const AdamConstants& k);
    // w -= lr * g.
    void (*sgd)(float* w, const float* g, Index n, float lr);
    // g += l2 * w; returns the sum of w^2 in sixteen lanes with a scalar tail.
    float (*l2_decay)(const float* w, float* g, Index n, float l2);
    // The same sum of squares, touching nothing.
    float (*sum_squares)(const float* w, Index n);

    // Dropout's mask: n Bernoulli(keep) draws in order, two generator outputs each, stored as
    // scale (kept) or 0.
    void (*dropout_mask)(std::mt19937& rng, float* mask, Index n, double keep, float scale);

    // One sample's patch matrix (C_in k k rows x out_h out_w columns) from its image, and the
    // reverse, added into the image's gradient.
    void (*im2col)(const float* image, float* cols, const ConvShape& s);
    void (*col2im_add)(const float* cols, float* image_grad, const ConvShape& s);
};

}  // namespace tarvic::kernels

// The one symbol each kernel object exports.
extern "C" const tarvic::kernels::Table* crv_kernel_table();
