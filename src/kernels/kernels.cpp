// The kernel object: compiled once per instruction set (kernel_table.h). Shape legend for
// products: c is m x n, depth k; row-major throughout.
#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kernels/kernel_table.h"

#ifndef EIGEN_USE_BLAS
#include <Eigen/src/Core/products/GeneralMatrixMatrix.h>
#endif

#ifdef CRV_WITH_LIBXSMM
#include <libxsmm.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#endif

#ifndef CRV_INSTRUCTION_SET
#error "CRV_INSTRUCTION_SET names the instruction set this object is compiled for"
#endif

namespace tarvic::kernels {

namespace {

using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Map = Eigen::Map<Matrix>;
using ConstMap = Eigen::Map<const Matrix>;
using Array = Eigen::Map<Eigen::ArrayXf>;
using ConstArray = Eigen::Map<const Eigen::ArrayXf>;

// ---------------------------------------------------------------------------------------------
// Products by Eigen's kernels

#ifndef EIGEN_USE_BLAS
// Eigen's blocking object with packing buffers owned by the calling thread and grown only when
// a larger product comes along, so steady-state training allocates nothing.
class Workspace : public Eigen::internal::level3_blocking<float, float> {
public:
    ~Workspace() {
        Eigen::internal::aligned_free(m_blockA);
        Eigen::internal::aligned_free(m_blockB);
    }
    // Sizes as the kernel sees them: rows and columns of its column-major result.
    void prepare(Index rows, Index cols, Index k) {
        m_kc = k;
        m_mc = rows;
        m_nc = cols;
        Eigen::internal::computeProductBlockingSizes<float, float, 1>(m_kc, m_mc, m_nc, Index(1));
        grow(m_blockA, capacity_a_, static_cast<std::size_t>(m_kc * m_mc));
        grow(m_blockB, capacity_b_, static_cast<std::size_t>(m_kc * m_nc));
    }

private:
    static void grow(float*& block, std::size_t& capacity, std::size_t needed) {
        if (needed <= capacity) return;
        float* fresh = static_cast<float*>(Eigen::internal::aligned_malloc(needed * sizeof(float)));
        Eigen::internal::aligned_free(block);
        block = fresh;
        capacity = needed;
    }
    std::size_t capacity_a_ = 0, capacity_b_ = 0;
};

Workspace& thread_workspace() {
    static thread_local Workspace workspace;
    return workspace;
}

// Eigen's kernel computes column-major results, in micro-tiles of three vector registers
// down a column by a few columns across. A row-major C is the column-major C^T = B^T A^T, so
// its tiles run along C's rows: right for wide outputs, but an output only a few columns wide
// (a 10-class layer) fills a fraction of each tile. Such outputs are written column-major with
// a row stride instead, which measured 2-3 times faster on them.
bool narrow_output(Index m, Index n) { return n < 32 && n % 16 != 0 && m > n; }

template <int AOrder, int BOrder>
void run_kernel(Index m, Index n, Index k, const float* a, Index lda, const float* b, Index ldb,
                float* c, Index ldc) {
    Workspace& blocking = thread_workspace();
    if (narrow_output(m, n)) {
        blocking.prepare(m, n, k);
        Eigen::internal::general_matrix_matrix_product<Index, float, AOrder, false, float, BOrder,
                                                       false, Eigen::ColMajor, Eigen::Dynamic>::
            run(m, n, k, a, lda, b, ldb, c, /*row step*/ ldc, /*column step*/ 1, 1.0f, blocking,
                nullptr);
        return;
    }
    // The kernel's rows are C's columns: block for the product it actually computes.
    blocking.prepare(n, m, k);
    Eigen::internal::general_matrix_matrix_product<Index, float, AOrder, false, float, BOrder,
                                                   false, Eigen::RowMajor, 1>::run(
        m, n, k, a, lda, b, ldb, c, 1, ldc, 1.0f, blocking, nullptr);
}

// c += op(a) * op(b).
void eigen_accumulate(Index m, Index n, Index k, const float* a, Index lda, bool a_t,
                      const float* b, Index ldb, bool b_t, float* c, Index ldc) {
    if (m == 0 || n == 0 || k == 0) return;
    constexpr int R = Eigen::RowMajor, C = Eigen::ColMajor;
    if (!a_t && !b_t) run_kernel<R, R>(m, n, k, a, lda, b, ldb, c, ldc);
    else if (!a_t && b_t) run_kernel<R, C>(m, n, k, a, lda, b, ldb, c, ldc);
    else if (a_t && !b_t) run_kernel<C, R>(m, n, k, a, lda, b, ldb, c, ldc);
    else run_kernel<C, C>(m, n, k, a, lda, b, ldb, c, ldc);
}
#else
// The BLAS computes; Eigen hands the product to sgemm_ directly.
void eigen_accumulate(Index m, Index n, Index k, const float* a, Index lda, bool a_t,
                      const float* b, Index ldb, bool b_t, float* c, Index ldc) {
    if (m == 0 || n == 0 || k == 0) return;
    using Strided = Eigen::OuterStride<>;
    Eigen::Map<Matrix, 0, Strided> out(c, m, n, Strided(ldc));
    Eigen::Map<const Matrix, 0, Strided> a_map(a, a_t ? k : m, a_t ? m : k, Strided(lda));
    Eigen::Map<const Matrix, 0, Strided> b_map(b, b_t ? n : k, b_t ? k : n, Strided(ldb));
    if (!a_t && !b_t) out.noalias() += a_map * b_map;
    else if (!a_t && b_t) out.noalias() += a_map * b_map.transpose();
    else if (a_t && !b_t) out.noalias() += a_map.transpose() * b_map;
    else out.noalias() += a_map.transpose() * b_map.transpose();
}
#endif

void clear(float* c, Index m, Index n, Index ldc) {
    for (Index i = 0; i < m; ++i) std::fill(c + i * ldc, c + i * ldc + n, 0.0f);
}

// ---------------------------------------------------------------------------------------------
// Products by libxsmm's JIT-generated kernels

#ifdef CRV_WITH_LIBXSMM
// libxsmm frees its generated code when the process exits. A daemon thread may still be
// computing then (the interpreter does not stop them), so calls are counted, and an exit
// handler (run before the library's own clean-up) waits for the running ones to return and
// parks every later one.
std::atomic<int> g_xsmm_calls{0};
std::atomic<bool> g_exiting{false};

void stop_xsmm_at_exit() {
    g_exiting.store(true, std::memory_order_seq_cst);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (g_xsmm_calls.load(std::memory_order_seq_cst) > 0 &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
}

class XsmmCall {
public:
    XsmmCall() {
        g_xsmm_calls.fetch_add(1, std::memory_order_seq_cst);
        if (g_exiting.load(std::memory_order_seq_cst)) {
            g_xsmm_calls.fetch_sub(1, std::memory_order_seq_cst);
            for (;;) pause();  // the process is ending: this thread goes no further
        }
    }
    ~XsmmCall() { g_xsmm_calls.fetch_sub(1, std::memory_order_seq_cst); }
    XsmmCall(const XsmmCall&) = delete;
    XsmmCall& operator=(const XsmmCall&) = delete;
};

// Output tiles and depth chunks. A product within one tile's work is one kernel call; larger
// ones run tile by tile, each tile over the whole depth in chunks, always in the same order,
// so results depend on the shape only.
constexpr Index kTile = 64, kDepth = 256;

// Where libxsmm wins, judged on whole products in the engine's workloads (bench/README.md):
// products of at most 64 rows (64-row batches, the convolution's channels) or at most 128
// columns (inference on a 128-wide layer), at least 32 columns wide. Wider and taller products
// stay with Eigen, whose packing keeps two threads' blocks in cache, and so do products with a
// transposed right operand (the input gradients), where libxsmm 1.17 gains nothing measurable.
bool xsmm_suits(Index m, Index n, Index k, bool b_t) {
    return !b_t && n >= 32 && k >= 4 && (m <= 64 || n <= 128);
}

libxsmm_smmfunction xsmm_kernel(Index tile_n, Index tile_m, Index depth, Index ldx, Index ldy,
                                Index ldc, bool accumulate) {
    const libxsmm_blasint mm = static_cast<libxsmm_blasint>(tile_n),
                          nn = static_cast<libxsmm_blasint>(tile_m),
                          kk = static_cast<libxsmm_blasint>(depth),
                          lx = static_cast<libxsmm_blasint>(ldx),
                          ly = static_cast<libxsmm_blasint>(ldy),
                          lc = static_cast<libxsmm_blasint>(ldc);
    const float alpha = 1.0f, beta = accumulate ? 1.0f : 0.0f;
    const int flags = LIBXSMM_GEMM_FLAG_NONE;
    const int prefetch = LIBXSMM_PREFETCH_NONE;
    return libxsmm_smmdispatch(mm, nn, kk, &lx, &ly, &lc, &alpha, &beta, &flags, &prefetch);
}

// libxsmm is column-major: the row-major c = op(a) op(b) is the column-major
// c^T (n x m) = X (n x k) Y (k x m) with X = b (leading dimension ldb) and Y = a (lda).
// Returns false, having written nothing, when the JIT offers no kernel for a tile.
bool xsmm_product(Index m, Index n, Index k, const float* a, Index lda, bool a_t, const float* b,
                  Index ldb, float* c, Index ldc, bool accumulate) {
    XsmmCall counted;
    if (a_t) {
        // libxsmm 1.17 generates no kernel for this orientation (a transposed right operand in
        // its terms): op(a) is copied out first, into scratch the thread keeps, and the
        // product runs untransposed. The copy is m k of the product's m n k.
        static thread_local std::vector<float> scratch;
        const std::size_t needed = static_cast<std::size_t>(m) * static_cast<std::size_t>(k);
        if (scratch.size() < needed) scratch.resize(needed);
        float* t = scratch.data();
        for (Index p = 0; p < k; ++p)
            for (Index i = 0; i < m; ++i) t[i * k + p] = a[p * lda + i];
        a = t;
        lda = k;
        a_t = false;
    }
    const Index tile_m = std::min(m, kTile), tile_n = std::min(n, kTile);
    const Index depth = std::min(k, kDepth);
    // Kernels for full and edge tiles, first and later depth chunks: fetched (generated on
    // the first call of a shape) before anything is written.
    libxsmm_smmfunction kernels[2][2][2][2] = {};
    const Index edge_m = m % tile_m, edge_n = n % tile_n, edge_k = k % depth;
    for (int em = 0; em < 2; ++em)
        for (int en = 0; en < 2; ++en)
            for (int ek = 0; ek < 2; ++ek)
                for (int later = 0; later < 2; ++later) {
                    const Index tm = em ? edge_m : tile_m, tn = en ? edge_n : tile_n;
                    const Index tk = ek ? edge_k : depth;
                    if (tm == 0 || tn == 0 || tk == 0) continue;
                    if (later && k <= depth) continue;
                    if (!later && ek && k > depth) continue;  // only the first chunk is full
                    auto& slot = kernels[em][en][ek][later];
                    slot = xsmm_kernel(tn, tm, tk, ldb, lda, ldc, accumulate || later);
                    if (slot == nullptr) return false;
                }
    for (Index i0 = 0; i0 < m; i0 += tile_m) {
        const int em = i0 + tile_m > m;
        for (Index j0 = 0; j0 < n; j0 += tile_n) {
            const int en = j0 + tile_n > n;
            float* c_tile = c + i0 * ldc + j0;
            for (Index p0 = 0; p0 < k; p0 += depth) {
                const int ek = p0 + depth > k;
                const int later = p0 > 0;
                const float* x = b + p0 * ldb + j0;
                const float* y = a + i0 * lda + p0;
                kernels[em][en][ek][later](x, y, c_tile);
            }
        }
    }
    return true;
}

void start_libxsmm() {
    libxsmm_set_target_arch(CRV_LIBXSMM_TARGET);
    libxsmm_init();
    std::atexit(&stop_xsmm_at_exit);
}
#endif

Route product_route([[maybe_unused]] Index m, [[maybe_unused]] Index n,
                    [[maybe_unused]] Index k, bool /*a_t*/, [[maybe_unused]] bool b_t) {
#ifdef CRV_WITH_LIBXSMM
    if (xsmm_suits(m, n, k, b_t)) return Route::Small;
#endif
    return Route::General;
}

void gemm([[maybe_unused]] Route route, Index m, Index n, Index k, const float* a, Index lda,
          bool a_t, const float* b, Index ldb, bool b_t, float* c, Index ldc, bool accumulate) {
    if (m == 0 || n == 0) return;
    if (k == 0) {
        if (!accumulate) clear(c, m, n, ldc);
        return;
    }
#ifdef CRV_WITH_LIBXSMM
    if (route == Route::Small && !b_t &&
        xsmm_product(m, n, k, a, lda, a_t, b, ldb, c, ldc, accumulate))
        return;
#endif
    // Eigen's kernel accumulates: an assigned product starts from zeros.
    if (!accumulate) clear(c, m, n, ldc);
    eigen_accumulate(m, n, k, a, lda, a_t, b, ldb, b_t, c, ldc);
}

void dropout_mask(std::mt19937& rng, float* mask, Index n, double keep, float scale) {
    // U = (u1 + u2 * 2^32) / 2^64, uniform on [0, 1] up to rounding.
    for (Index i = 0; i < n; ++i) {
        const double u1 = static_cast<double>(rng());
        const double u2 = static_cast<double>(rng());
        const double u = (u1 + u2 * 4294967296.0) / 18446744073709551616.0;
        mask[i] = u < keep ? scale : 0.0f;
    }
}

// ---------------------------------------------------------------------------------------------
// Elementwise passes: the expressions the ops always used, so each instruction set computes
// exactly what the others do.

void relu_forward(const float* x, float* y, Index n) {
    Array(y, n) = ConstArray(x, n).cwiseMax(0.0f);
}

void relu_backward(const float* x, const float* g, float* dx, Index n) {
    // Strictly positive inputs pass the gradient; 0 and NaN pass none.
    Array(dx, n) += (ConstArray(x, n) > 0.0f).select(ConstArray(g, n), 0.0f);
}

void leaky_relu_forward(const float* x, float* y, Index n, float alpha) {
    const auto in = ConstArray(x, n);
    Array(y, n) = (in > 0.0f).select(in, in * alpha);
}

void leaky_relu_backward(const float* x, const float* g, float* dx, Index n, float alpha) {
    const auto grad = ConstArray(g, n);
    Array(dx, n) += (ConstArray(x, n) > 0.0f).select(grad, grad * alpha);
}

void add_bias(const float* x, const float* bias, float* y, Index rows, Index cols) {
    Map(y, rows, cols).noalias() =
        ConstMap(x, rows, cols).rowwise() + ConstMap(bias, 1, cols).row(0);
}

void add(const float* src, float* dst, Index n) { Array(dst, n) += ConstArray(src, n); }

void add_rows(const float* src, Index rows, Index cols, float* dst) {
    // Row by row: contiguous, vectorised, and no temporary.
    auto out = Map(dst, 1, cols).row(0);
    const ConstMap in(src, rows, cols);
    for (Index i = 0; i < rows; ++i) out += in.row(i);
}

void adam(float* __restrict w, const float* __restrict g, float* __restrict mp,
          float* __restrict vp, Index n, const AdamConstants& k) {
    // One fused pass; the compiler vectorises it.
    for (Index j = 0; j < n; ++j) {
        const float gj = g[j];
        const float g2 = gj * gj;
        const float mj = (mp[j] - gj) * k.b1 + gj;
        const float vj = (vp[j] - g2) * k.b2 + g2;
        mp[j] = mj;
        vp[j] = vj;
        w[j] = w[j] - (mj * k.lr) / ((std::sqrt(vj * k.q) + k.eps) * k.c1);
    }
}

void sgd(float* __restrict w, const float* __restrict g, Index n, float lr) {
    for (Index j = 0; j < n; ++j) w[j] -= lr * g[j];
}

// The sum of w^2 in sixteen lanes with a scalar tail, adding l2 * w into g on the way when
// Decay is set. One loop for both, so the penalty reported alone is exactly the one applied.
template <bool Decay>
float sum_squares_of(const float* __restrict w, float* __restrict g, Index n, float l2) {
    float lanes[16] = {};
    Index i = 0;
    for (; i + 16 <= n; i += 16) {
        for (int l = 0; l < 16; ++l) {
            const float x = w[i + l];
            lanes[l] += x * x;
            if constexpr (Decay) g[i + l] += l2 * x;
        }
    }
    float sum = 0.0f;
    for (float lane : lanes) sum += lane;
    for (; i < n; ++i) {
        sum += w[i] * w[i];
        if constexpr (Decay) g[i] += l2 * w[i];
    }
    return sum;
}

float l2_decay(const float* w, float* g, Index n, float l2) {
    return sum_squares_of<true>(w, g, n, l2);
}

float sum_squares(const float* w, Index n) { return sum_squares_of<false>(w, nullptr, n, 0.0f); }

// ---------------------------------------------------------------------------------------------
// The convolution's patch copies. P = C_in k k patch rows, L = out_h out_w positions; patch row
// r is channel r / k^2 at kernel offset ((r / k) % k, r % k).

void im2col(const float* image, float* cols, const ConvShape& g) {
    const int k = g.kernel_size, oh_n = g.out_h, ow_n = g.out_w;
    const int patch = g.in_channels * k * k;
    const Index positions = static_cast<Index>(oh_n) * ow_n;
    for (int r = 0; r < patch; ++r) {
        const int c = r / (k * k), kh = (r / k) % k, kw = r % k;
        float* dst = cols + r * positions;
        for (int oh = 0; oh < oh_n; ++oh) {
            float* line = dst + static_cast<Index>(oh) * ow_n;
            const int ih = oh * g.stride + kh - g.pad;
            if (ih < 0 || ih >= g.in_h) {
                std::fill(line, line + ow_n, 0.0f);
                continue;
            }
            const float* src = image + (static_cast<Index>(c) * g.in_h + ih) * g.in_w;
            for (int ow = 0; ow < ow_n; ++ow) {
                const int iw = ow * g.stride + kw - g.pad;
                line[ow] = (iw < 0 || iw >= g.in_w) ? 0.0f : src[iw];
            }
        }
    }
}

void col2im_add(const float* cols, float* image_grad, const ConvShape& g) {
    const int k = g.kernel_size, oh_n = g.out_h, ow_n = g.out_w;
    const int patch = g.in_channels * k * k;
    const Index positions = static_cast<Index>(oh_n) * ow_n;
    for (int r = 0; r < patch; ++r) {
        const int c = r / (k * k), kh = (r / k) % k, kw = r % k;
        const float* src = cols + r * positions;
        for (int oh = 0; oh < oh_n; ++oh) {
            const int ih = oh * g.stride + kh - g.pad;
            if (ih < 0 || ih >= g.in_h) continue;
            const float* line = src + static_cast<Index>(oh) * ow_n;
            float* dst = image_grad + (static_cast<Index>(c) * g.in_h + ih) * g.in_w;
            for (int ow = 0; ow < ow_n; ++ow) {
                const int iw = ow * g.stride + kw - g.pad;
                if (iw >= 0 && iw < g.in_w) dst[iw] += line[ow];
            }
        }
    }
}

#ifdef CRV_WITH_LIBXSMM
constexpr const char* kProducts = "libxsmm and Eigen";
#elif defined(EIGEN_USE_BLAS)
constexpr const char* kProducts = CRV_BLAS_NAME;
#else
constexpr const char* kProducts = "Eigen";
#endif

const Table kTable = {
    kTableVersion, CRV_INSTRUCTION_SET, kProducts, &product_route, &gemm,
    &relu_forward, &relu_backward, &leaky_relu_forward, &leaky_relu_backward,
    &add_bias, &add, &add_rows,
    &adam, &sgd, &l2_decay, &sum_squares,
    &dropout_mask, &im2col, &col2im_add,
};

}  // namespace

}  // namespace tarvic::kernels

extern "C" __attribute__((visibility("default"))) const tarvic::kernels::Table* crv_kernel_table() {
#ifdef CRV_WITH_LIBXSMM
    static std::once_flag started;
    std::call_once(started, &tarvic::kernels::start_libxsmm);
#endif
    return &tarvic::kernels::kTable;
}
