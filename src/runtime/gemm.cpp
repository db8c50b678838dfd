#include "runtime/gemm.h"

#include <algorithm>
#include <stdexcept>

#include "runtime/kernel_loader.h"
#include "runtime/parallel.h"

namespace tarvic::runtime {

namespace {

using Eigen::Index;

// Products with fewer multiply-adds than this stay on one thread: below it, waking the
// second thread costs more than it saves, and far more when the other core is busy.
constexpr double kParallelWork = 1 << 23;
// Most blocks a split product is cut into.
constexpr Index kMaxBlocks = 8;
// Eigen packs all of the unsplit operand again for every block, so its blocks are at least
// this wide (but at least two): on the 1024-wide products, 8 blocks took 16% longer than 2.
constexpr Index kGeneralBlockWidth = 512;

}  // namespace

void gemm(float* dst, Index ld_dst, const float* a, Index a_rows, Index a_cols, Trans a_trans,
          const float* b, Index b_rows, Index b_cols, Trans b_trans, bool accumulate) {
    const bool a_t = a_trans == Trans::Yes, b_t = b_trans == Trans::Yes;
    const Index m = a_t ? a_cols : a_rows;
    const Index k = a_t ? a_rows : a_cols;
    const Index n = b_t ? b_rows : b_cols;
    if ((b_t ? b_cols : b_rows) != k)
        throw std::invalid_argument("gemm: inner dimensions do not agree");
    const kernels::Table& kernel = kernels();
    const kernels::Route route = kernel.product_route(m, n, k, a_t, b_t);
    const Index lda = a_cols, ldb = b_cols;
    const double work = static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
    // Each block packs its own part of one operand and all of the other, so the longer side of
    // the output is the one to split.
    const bool split_columns = n >= 128 && n >= m, split_rows = m >= 128 && !split_columns;
#ifdef EIGEN_USE_BLAS
    const bool blas_threads = true;  // the BLAS owns threads
#else
    const bool blas_threads = false;
#endif
    // Whether to split depends on the shape alone, never on the threads: a product is cut
    // into the same blocks on one thread as on several, so it rounds the same.
    if (work < kParallelWork || !(split_columns || split_rows) || blas_threads) {
        kernel.gemm(route, m, n, k, a, lda, a_t, b, ldb, b_t, dst, ld_dst, accumulate);
        return;
    }
    // Blocks of output columns or rows, in multiples of 16 for the kernels and at least 64
    // wide (512 for Eigen's). Their number depends on the shape only, so a split product comes
    // out the same for any thread count; several per thread let the caller take over blocks a
    // late helper has not started. The depth is never split.
    const Index extent = split_columns ? n : m;
    const Index min_width = route == kernels::Route::General ? kGeneralBlockWidth : 64;
    const Index blocks = std::min<Index>(kMaxBlocks, std::max<Index>(2, extent / min_width));
    const Index width = ((extent + blocks - 1) / blocks + 15) / 16 * 16;
    parallel_chunks(blocks, [&](Index block, int) {
        const Index lo = std::min(extent, block * width), hi = std::min(extent, lo + width);
        if (hi <= lo) return;
        if (split_columns) {
            const float* b_block = b_t ? b + lo * ldb : b + lo;
            kernel.gemm(route, m, hi - lo, k, a, lda, a_t, b_block, ldb, b_t, dst + lo, ld_dst,
                        accumulate);
        } else {
            // Rows lo..hi of op(a): row-major a starts at row lo, transposed a at column lo.
            const float* a_block = a_t ? a + lo : a + lo * lda;
            kernel.gemm(route, hi - lo, n, k, a_block, lda, a_t, b, ldb, b_t, dst + lo * ld_dst,
                        ld_dst, accumulate);
        }
    });
}

}  // namespace tarvic::runtime
