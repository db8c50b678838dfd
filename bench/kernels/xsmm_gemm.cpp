// libxsmm's JIT-generated small products (Debian's libxsmm 1.17). libxsmm is column-major, so
// the row-major C = op(A) op(B) is computed as the column-major C^T = op(B)^T op(A)^T: the
// kernel's M is our n, its N our m, and its "A" is our B.
//
// Small products are one JIT kernel call. Larger ones (above 64^3 multiply-adds, where one
// unblocked kernel spills its caches) are tiled: 64 x 64 tiles of C, depth in chunks of 256,
// each a call of one JIT kernel on strided operands; tiles are split over the threads from 8M
// multiply-adds, as crv_core splits its products. Transposed operands use libxsmm's transpose
// flags where the JIT accepts them, and are otherwise copied transposed first, inside the timed
// call (stderr says which).
#include <libxsmm.h>
#include <omp.h>

#include <map>

#include "harness.h"

namespace {
constexpr long kTile = 64, kDepth = 256;
constexpr double kParallelWork = 1 << 23;

struct Plan {
    bool copy_a = false, copy_b = false;   // our A / B copied transposed before the call
    std::vector<float> a_copy, b_copy;
    long tile_m = 0, tile_n = 0, depth = 0;  // in libxsmm's orientation
};
std::map<std::string, Plan> plans;  // by shape label

// Kernel for an M x N tile with depth K, column-major, given leading dimensions and flags.
libxsmm_smmfunction kernel(long M, long N, long K, long lda, long ldb, long ldc, int flags,
                           float beta) {
    const libxsmm_blasint m = M, n = N, k = K, la = lda, lb = ldb, lc = ldc;
    const float alpha = 1.0f;
    return libxsmm_smmdispatch(m, n, k, &la, &lb, &lc, &alpha, &beta, &flags, nullptr);
}
}  // namespace

const char* library_name() { return "libxsmm-1.17"; }

void library_init(int threads) {
    libxsmm_init();
    omp_set_num_threads(threads);
}

void multiply(Product& p, int threads) {
    const Shape& s = p.s;
    // libxsmm's view: C^T (M x N) = X (M x K) * Y (K x N), X = op(B)^T, Y = op(A)^T.
    const long M = s.n, N = s.m, K = s.k;
    auto found = plans.find(p.s.label);
    if (found == plans.end()) {
        Plan plan;
        const bool tiled = static_cast<double>(M) * N * K > 64.0 * 64 * 64;
        plan.tile_m = tiled ? std::min(M, kTile) : M;
        plan.tile_n = tiled ? std::min(N, kTile) : N;
        plan.depth = tiled ? std::min(K, kDepth) : K;
        // Does the JIT take the transposes as flags?
        const int flags = (s.b_t ? LIBXSMM_GEMM_FLAG_TRANS_A : 0) | (s.a_t ? LIBXSMM_GEMM_FLAG_TRANS_B : 0);
        const long lda = s.b_t ? K : M, ldb = s.a_t ? N : K;
        if (flags && !kernel(plan.tile_m, plan.tile_n, plan.depth, lda, ldb, M, flags, 1.0f)) {
            plan.copy_a = s.a_t;
            plan.copy_b = s.b_t;
            plan.a_copy.resize(p.a.size());
            plan.b_copy.resize(p.b.size());
        }
        std::fprintf(stderr, "libxsmm %s: %s%s\n", s.label, tiled ? "tiled" : "one kernel",
                     plan.copy_a || plan.copy_b ? ", transposed operands copied first"
                     : flags ? ", transpose flags" : "");
        found = plans.emplace(p.s.label, std::move(plan)).first;
    }
    Plan& plan = found->second;
    // Operands in libxsmm's terms.
    const float* x = p.b.data();
    const float* y = p.a.data();
    bool x_t = s.b_t, y_t = s.a_t;
    if (plan.copy_b) {  // B stored n x k row-major -> k x n row-major (= X, M x K col-major)
        for (long i = 0; i < s.n; ++i)
            for (long l = 0; l < s.k; ++l) plan.b_copy[l * s.n + i] = p.b[i * s.k + l];
        x = plan.b_copy.data();
        x_t = false;
    }
    if (plan.copy_a) {  // A stored k x m row-major -> m x k row-major (= Y, K x N col-major)
        for (long l = 0; l < s.k; ++l)
            for (long i = 0; i < s.m; ++i) plan.a_copy[i * s.k + l] = p.a[l * s.m + i];
        y = plan.a_copy.data();
        y_t = false;
    }
    const long ldx = x_t ? K : M, ldy = y_t ? N : K, ldc = M;
    const int flags = (x_t ? LIBXSMM_GEMM_FLAG_TRANS_A : 0) | (y_t ? LIBXSMM_GEMM_FLAG_TRANS_B : 0);
    float* c = p.c.data();
    const long tiles_m = (M + plan.tile_m - 1) / plan.tile_m, tiles_n = (N + plan.tile_n - 1) / plan.tile_n;
    const long tiles = tiles_m * tiles_n;
    const int parts = static_cast<double>(M) * N * K >= kParallelWork && tiles > 1 ? threads : 1;
    // Kernels are dispatched (JIT-generated once, then looked up) per edge-tile shape.
    auto tile_kernel = [&](long tm, long tn, long depth, bool first) {
        return kernel(tm, tn, depth, ldx, ldy, ldc, flags, first && !s.accumulate ? 0.0f : 1.0f);
    };
#pragma omp parallel for num_threads(parts) schedule(static)
    for (long t = 0; t < tiles; ++t) {
        const long i0 = (t % tiles_m) * plan.tile_m, j0 = (t / tiles_m) * plan.tile_n;
        const long tm = std::min(plan.tile_m, M - i0), tn = std::min(plan.tile_n, N - j0);
        for (long l0 = 0; l0 < K; l0 += plan.depth) {
            const long depth = std::min(plan.depth, K - l0);
            const libxsmm_smmfunction f = tile_kernel(tm, tn, depth, l0 == 0);
            const float* xt = x_t ? x + i0 * ldx + l0 : x + l0 * ldx + i0;
            const float* yt = y_t ? y + l0 * ldy + j0 : y + j0 * ldy + l0;
            f(xt, yt, c + j0 * ldc + i0);
        }
    }
}
