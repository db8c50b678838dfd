// Eigen's kernels exactly as crv_core drives them: a copy of src/runtime/gemm.cpp (per-thread
// packing buffers, column-major output for narrow products, one block of rows or columns per
// thread from 8M multiply-adds), without the floating-point-mode hand-over, which products of
// normal numbers do not need. Built once per instruction set by build.sh.
#define EIGEN_DONT_PARALLELIZE
#include <omp.h>

#include <Eigen/Core>
#include <Eigen/src/Core/products/GeneralMatrixMatrix.h>
#include <algorithm>

#include "harness.h"

namespace {

using Eigen::Index;

// Products with fewer multiply-adds than 2^23 (8,388,608) run serially in multiply(); for example
// "w1 fwd 1" is 64 * 784 * 128 = 6,422,528, so it stays on one thread.
constexpr double kParallelWork = 1 << 23;

// Blocking object with one thread's packing buffers, which only ever grow; the destructor frees
// them with aligned_free to match the aligned_malloc in grow().
class Workspace : public Eigen::internal::level3_blocking<float, float> {
public:
    ~Workspace() {
        Eigen::internal::aligned_free(m_blockA);
        Eigen::internal::aligned_free(m_blockB);
    }
    // rows and cols are the dimensions of the kernel's column-major result;
    // computeProductBlockingSizes may shrink m_kc, m_mc and m_nc in place, and the buffers are
    // sized from the shrunk values.
    void prepare(Index rows, Index cols, Index k) {
        m_kc = k;
        m_mc = rows;
        m_nc = cols;
        Eigen::internal::computeProductBlockingSizes<float, float, 1>(m_kc, m_mc, m_nc, Index(1));
        grow(m_blockA, capacity_a_, static_cast<std::size_t>(m_kc * m_mc));
        grow(m_blockB, capacity_b_, static_cast<std::size_t>(m_kc * m_nc));
    }

private:
    // The old block and capacity are replaced only after the new allocation has returned; nothing
    // is copied, because the buffers are refilled by packing on every product.
    static void grow(float*& block, std::size_t& capacity, std::size_t needed) {
        if (needed <= capacity) return;
        float* fresh = static_cast<float*>(Eigen::internal::aligned_malloc(needed * sizeof(float)));
        Eigen::internal::aligned_free(block);
        block = fresh;
        capacity = needed;
    }
    std::size_t capacity_a_ = 0, capacity_b_ = 0;
};

// thread_local, so each OpenMP thread in multiply() packs into its own buffers and never shares
// them.
Workspace& thread_workspace() {
    static thread_local Workspace workspace;
    return workspace;
}

// For example m = 64, n = 10 is narrow (10 < 32, 10 % 16 = 10, 64 > 10), while n = 16 or n = 784
// is not.
bool narrow_output(Index m, Index n) { return n < 32 && n % 16 != 0 && m > n; }

template <int AOrder, int BOrder>
void run_kernel(Index m, Index n, Index k, const float* a, Index lda, const float* b, Index ldb,
                float* c, Index ldc) {
    Workspace& blocking = thread_workspace();
    // A narrow result is written column-major with row step ldc and column step 1.
    if (narrow_output(m, n)) {
        blocking.prepare(m, n, k);
        Eigen::internal::general_matrix_matrix_product<Index, float, AOrder, false, float, BOrder,
                                                       false, Eigen::ColMajor, Eigen::Dynamic>::
            run(m, n, k, a, lda, b, ldb, c, ldc, 1, 1.0f, blocking, nullptr);
        return;
    }
    // Otherwise the kernel computes C^T, so its rows are C's columns and the blocking gets n and m
    // swapped.
    blocking.prepare(n, m, k);
    Eigen::internal::general_matrix_matrix_product<Index, float, AOrder, false, float, BOrder,
                                                   false, Eigen::RowMajor, 1>::run(
        m, n, k, a, lda, b, ldb, c, 1, ldc, 1.0f, blocking, nullptr);
}

// Adds op(a) * op(b) into c; any zero dimension returns before the workspace is touched. A
// transposed row-major operand is read as column-major with the same leading dimension.
void accumulate_serial(Index m, Index n, Index k, const float* a, Index lda, bool a_t,
                       const float* b, Index ldb, bool b_t, float* c, Index ldc) {
    if (m == 0 || n == 0 || k == 0) return;
    constexpr int R = Eigen::RowMajor, C = Eigen::ColMajor;
    if (!a_t && !b_t) run_kernel<R, R>(m, n, k, a, lda, b, ldb, c, ldc);
    else if (!a_t && b_t) run_kernel<R, C>(m, n, k, a, lda, b, ldb, c, ldc);
    else if (a_t && !b_t) run_kernel<C, R>(m, n, k, a, lda, b, ldb, c, ldc);
    else run_kernel<C, C>(m, n, k, a, lda, b, ldb, c, ldc);
}

}  // namespace

#ifndef FLAVOUR
#define FLAVOUR "?"
#endif
const char* library_name() { return "eigen-" FLAVOUR; }

void library_init(int threads) { omp_set_num_threads(threads); }

void multiply(Product& p, int threads) {
    const Index m = p.s.m, n = p.s.n, k = p.s.k;
    const bool a_t = p.s.a_t, b_t = p.s.b_t, accumulate = p.s.accumulate;
    const float* a = p.a.data();
    const float* b = p.b.data();
    float* dst = p.c.data();
    const Index lda = p.lda(), ldb = p.ldb(), ld_dst = p.ldc();
    // The kernel always adds onto C with alpha 1, so an assigned product first zeroes the
    // rectangle it owns.
    auto clear = [&](Index row_lo, Index row_hi, Index col_lo, Index col_hi) {
        if (accumulate) return;
        for (Index i = row_lo; i < row_hi; ++i)
            std::fill(dst + i * ld_dst + col_lo, dst + i * ld_dst + col_hi, 0.0f);
    };
    const double work = static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
    // The longer output side is split if it is at least 32: "w3 fwd 1-2" (m 256, n 1024) splits
    // columns, and "w6 fwd 2" (m 10000, n 10) splits rows.
    const bool split_columns = n >= 32 && n >= m, split_rows = m >= 32 && !split_columns;
    if (threads <= 1 || work < kParallelWork || !(split_columns || split_rows)) {
        clear(0, m, 0, n);
        accumulate_serial(m, n, k, a, lda, a_t, b, ldb, b_t, dst, ld_dst);
        return;
    }
    const Index extent = split_columns ? n : m;
    // Capped at extent / 16 so each part gets at least 16: 4 threads on extent 1024 give 4 parts,
    // and on extent 40 give 2.
    const int parts = static_cast<int>(std::min<Index>(threads, extent / 16));
#pragma omp parallel num_threads(parts)
    {
        const Index part = omp_get_thread_num(), count = omp_get_num_threads();
        // ceil(extent / count) is rounded up to a multiple of 16: extent 1024 with count 3 gives
        // 342, then 352, so the parts are 0-352, 352-704 and 704-1024.
        const Index width = ((extent + count - 1) / count + 15) / 16 * 16;
        // The bounds are clamped, so a thread past the end gets hi == lo and does nothing; extent
        // 40 with count 2 gives width 32, so the parts are 0-32 and 32-40.
        const Index lo = std::min(extent, part * width), hi = std::min(extent, lo + width);
        if (hi > lo && split_columns) {
            clear(0, m, lo, hi);
            // Column lo of op(B) is storage row lo when B is stored n x k, and otherwise it is
            // offset lo in each row.
            const float* b_block = b_t ? b + lo * ldb : b + lo;
            accumulate_serial(m, hi - lo, k, a, lda, a_t, b_block, ldb, b_t, dst + lo, ld_dst);
        } else if (hi > lo) {
            clear(lo, hi, 0, n);
            // Row lo of op(A) is storage column lo when A is stored k x m, and otherwise it is
            // storage row lo.
            const float* a_block = a_t ? a + lo : a + lo * lda;
            accumulate_serial(hi - lo, n, k, a_block, lda, a_t, b, ldb, b_t, dst + lo * ld_dst,
                              ld_dst);
        }
    }
}
