#pragma once
// Matrix products for the ops: evaluated straight into their destination by the kernel object
// (runtime/kernel_loader.h: libxsmm's generated kernels where they win, Eigen's elsewhere, scratch
// kept per thread so nothing is allocated once it has grown), large products split into
// blocks of output rows or columns for the engine's threads (runtime/parallel.h).
#include "runtime/matrix.h"

namespace tarvic::runtime {

enum class Trans { No, Yes };

// dst (+)= op(a) * op(b), where op(x) is x or its transpose. All three are row-major; dst
// must already have the product's shape and must not overlap a or b.
void gemm(float* dst, Eigen::Index ld_dst, const float* a, Eigen::Index a_rows, Eigen::Index a_cols,
          Trans a_trans, const float* b, Eigen::Index b_rows, Eigen::Index b_cols, Trans b_trans,
          bool accumulate);

template <typename Dst, typename A, typename B>
void gemm(Dst& dst, const A& a, Trans a_trans, const B& b, Trans b_trans, bool accumulate) {
    gemm(dst.data(), dst.cols(), a.data(), a.rows(), a.cols(), a_trans, b.data(), b.rows(),
         b.cols(), b_trans, accumulate);
}

}  // namespace tarvic::runtime
