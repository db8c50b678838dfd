#include "autograd/gemm.h"

#include <omp.h>

#include <algorithm>
#include <exception>

#include "autograd/float_mode.h"
#include <stdexcept>

#ifndef EIGEN_USE_BLAS
#include <Eigen/src/Core/products/GeneralMatrixMatrix.h>
#endif

namespace tarvic::autograd {

namespace {

using Eigen::Index;

// Products with fewer multiply-adds than this stay on one thread: below it, waking the
// second thread costs more than it saves, and far more when the other core is busy.
constexpr double kParallelWork = 1 << 23;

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

// c += op(a) * op(b) on the calling thread. A transposed row-major operand is the same memory
// read column-major.
void accumulate_serial(Index m, Index n, Index k, const float* a, Index lda, bool a_t,
                       const float* b, Index ldb, bool b_t, float* c, Index ldc) {
    if (m == 0 || n == 0 || k == 0) return;
    constexpr int R = Eigen::RowMajor, C = Eigen::ColMajor;
    if (!a_t && !b_t) run_kernel<R, R>(m, n, k, a, lda, b, ldb, c, ldc);
    else if (!a_t && b_t) run_kernel<R, C>(m, n, k, a, lda, b, ldb, c, ldc);
    else if (a_t && !b_t) run_kernel<C, R>(m, n, k, a, lda, b, ldb, c, ldc);
    else run_kernel<C, C>(m, n, k, a, lda, b, ldb, c, ldc);
}
#endif

}  // namespace

void gemm(float* dst, Index ld_dst, const float* a, Index a_rows, Index a_cols, Trans a_trans,
          const float* b, Index b_rows, Index b_cols, Trans b_trans, bool accumulate) {
    const bool a_t = a_trans == Trans::Yes, b_t = b_trans == Trans::Yes;
    const Index m = a_t ? a_cols : a_rows;
    const Index k = a_t ? a_rows : a_cols;
    const Index n = b_t ? b_rows : b_cols;
    if ((b_t ? b_cols : b_rows) != k)
        throw std::invalid_argument("gemm: inner dimensions do not agree");

#ifdef EIGEN_USE_BLAS
    // The BLAS owns blocking and threads; Eigen hands the product to sgemm_ directly.
    using ConstMap = Eigen::Map<const Matrix, 0, Eigen::OuterStride<>>;
    Eigen::Map<Matrix, 0, Eigen::OuterStride<>> out(dst, m, n, Eigen::OuterStride<>(ld_dst));
    ConstMap a_map(a, a_rows, a_cols, Eigen::OuterStride<>(a_cols));
    ConstMap b_map(b, b_rows, b_cols, Eigen::OuterStride<>(b_cols));
    if (!accumulate) out.setZero();
    if (!a_t && !b_t) out.noalias() += a_map * b_map;
    else if (!a_t && b_t) out.noalias() += a_map * b_map.transpose();
    else if (a_t && !b_t) out.noalias() += a_map.transpose() * b_map;
    else out.noalias() += a_map.transpose() * b_map.transpose();
#else
    // The kernel accumulates: an assigned product starts from zeros, which each thread writes
    // into its own block, just before computing it.
    auto clear = [&](Index row_lo, Index row_hi, Index col_lo, Index col_hi) {
        if (accumulate) return;
        for (Index i = row_lo; i < row_hi; ++i)
            std::fill(dst + i * ld_dst + col_lo, dst + i * ld_dst + col_hi, 0.0f);
    };
    const Index lda = a_cols, ldb = b_cols;
    const double work = static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
    const int threads = omp_in_parallel() ? 1 : omp_get_max_threads();
    // Each thread packs its own block of one operand and all of the other, so the longer
    // side of the output is the one to split.
    const bool split_columns = n >= 32 && n >= m, split_rows = m >= 32 && !split_columns;
    if (threads <= 1 || work < kParallelWork || !(split_columns || split_rows)) {
        clear(0, m, 0, n);
        accumulate_serial(m, n, k, a, lda, a_t, b, ldb, b_t, dst, ld_dst);
        return;
    }
    // One block of output columns or rows per thread, in multiples of 16 for the kernels.
    const Index extent = split_columns ? n : m;
    const int parts = static_cast<int>(std::min<Index>(threads, extent / 16));
    // A thread's first product of a new size grows its packing buffers, which may fail; the
    // failure must not leave the parallel region, so the first one is carried out of it.
    std::exception_ptr failure;
    const FloatMode mode = current_float_mode();
#pragma omp parallel num_threads(parts)
    {
        FloatModeScope caller_mode(mode);
        const Index part = omp_get_thread_num(), count = omp_get_num_threads();
        const Index width = ((extent + count - 1) / count + 15) / 16 * 16;
        const Index lo = std::min(extent, part * width), hi = std::min(extent, lo + width);
        try {
            if (hi > lo && split_columns) {
                clear(0, m, lo, hi);
                const float* b_block = b_t ? b + lo * ldb : b + lo;
                accumulate_serial(m, hi - lo, k, a, lda, a_t, b_block, ldb, b_t, dst + lo,
                                  ld_dst);
            } else if (hi > lo) {
                clear(lo, hi, 0, n);
                // Rows lo..hi of op(a): row-major a starts at row lo, transposed a at column lo.
                const float* a_block = a_t ? a + lo : a + lo * lda;
                accumulate_serial(hi - lo, n, k, a_block, lda, a_t, b, ldb, b_t,
                                  dst + lo * ld_dst, ld_dst);
            }
        } catch (...) {
#pragma omp critical(crv_gemm_failure)
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
#endif
}

}  // namespace tarvic::autograd
