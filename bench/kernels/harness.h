#pragma once
// Shared driver of the product microbenchmarks: the float32 products of the benchmark
// workloads, validated against a double-precision reference loop, then timed.
//
// Every product is row-major: C (m x n) (+)= op(A) (m x k) * op(B) (k x n), where op(X) is X or
// its transpose, exactly as crv_core's gemm() is called by the ops. Forward products assign,
// gradient products accumulate, as in the engine.
//
// A library provides one function, `multiply(const Product&, threads)`, plus a name; main()
// comes from here:  ./kernel_NAME THREADS [LABEL_FILTER]
// and prints tab-separated lines: library, threads, label, m, k, n, GFLOP/s median, best,
// max relative error.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

struct Shape {
    const char* label;  // workload and role: "w1 fwd 1" = workload 1, forward, layer 1
    long m, k, n;
    bool a_t, b_t;      // op(A) = A^T, op(B) = B^T
    bool accumulate;    // C += (gradients) or C = (forward)
};

// B = batch rows. w1: 784-128-10, B 64; w2: 64-64-10, B 32; w3: 1024-1024-1024-10, B 256;
// w4: conv 1->16 3x3 on 28x28 (per sample: weight 16 x 9 times 9 x 784 columns), then
// 12544-10; w5: 784-256-10, B 64; w6: predict 10,000 rows of w1's model.
// Gradients: dW = X^T dY (TN), dX = dY W^T (NT); first layers have no dX.
inline const std::vector<Shape>& shapes() {
    static const std::vector<Shape> list = {
        {"w1 fwd 1", 64, 784, 128, false, false, false},
        {"w1 fwd 2", 64, 128, 10, false, false, false},
        {"w1 dW 2", 128, 64, 10, true, false, true},
        {"w1 dX 2", 64, 10, 128, false, true, true},
        {"w1 dW 1", 784, 64, 128, true, false, true},
        {"w2 fwd 1", 32, 64, 64, false, false, false},
        {"w2 fwd 2", 32, 64, 10, false, false, false},
        {"w2 dW 2", 64, 32, 10, true, false, true},
        {"w2 dX 2", 32, 10, 64, false, true, true},
        {"w2 dW 1", 64, 32, 64, true, false, true},
        {"w3 fwd 1-2", 256, 1024, 1024, false, false, false},
        {"w3 fwd 3", 256, 1024, 10, false, false, false},
        {"w3 dW 1-2", 1024, 256, 1024, true, false, true},
        {"w3 dX 2", 256, 1024, 1024, false, true, true},
        {"w3 dW 3", 1024, 256, 10, true, false, true},
        {"w3 dX 3", 256, 10, 1024, false, true, true},
        {"w4 conv fwd", 16, 9, 784, false, false, false},
        {"w4 conv dW", 16, 784, 9, false, true, true},
        {"w4 fwd 2", 64, 12544, 10, false, false, false},
        {"w4 dW 2", 12544, 64, 10, true, false, true},
        {"w5 fwd 1", 64, 784, 256, false, false, false},
        {"w5 fwd 2", 64, 256, 10, false, false, false},
        {"w5 dW 2", 256, 64, 10, true, false, true},
        {"w5 dX 2", 64, 10, 256, false, true, true},
        {"w5 dW 1", 784, 64, 256, true, false, true},
        {"w6 fwd 1", 10000, 784, 128, false, false, false},
        {"w6 fwd 2", 10000, 128, 10, false, false, false},
    };
    return list;
}

// Operands of one product, stored as the engine stores them: A is m x k (or k x m when
// transposed), B is k x n (or n x k), all row-major and densely packed.
struct Product {
    Shape s;
    std::vector<float> a, b, c;
    long lda() const { return s.a_t ? s.m : s.k; }
    long ldb() const { return s.b_t ? s.k : s.n; }
    long ldc() const { return s.n; }
    float alpha = 1.0f;
    float beta() const { return s.accumulate ? 1.0f : 0.0f; }
};

// The library under test: C (+)= op(A) op(B) with `threads` threads at most.
const char* library_name();
void library_init(int threads);
void multiply(Product& p, int threads);

namespace harness {

// The naive reference (llm.c's matmul_forward_naive), in double.
inline std::vector<double> reference(const Product& p) {
    const Shape& s = p.s;
    std::vector<double> c(static_cast<size_t>(s.m * s.n), 0.0);
    for (long i = 0; i < s.m; ++i)
        for (long j = 0; j < s.n; ++j) {
            double sum = 0.0;
            for (long l = 0; l < s.k; ++l) {
                const double x = s.a_t ? p.a[l * p.lda() + i] : p.a[i * p.lda() + l];
                const double y = s.b_t ? p.b[j * p.ldb() + l] : p.b[l * p.ldb() + j];
                sum += x * y;
            }
            c[i * s.n + j] = sum;
        }
    return c;
}

inline int run(int argc, char** argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 1;
    const std::string filter = argc > 2 ? argv[2] : "";
    library_init(threads);
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (const Shape& s : shapes()) {
        if (!filter.empty() && std::string(s.label).find(filter) == std::string::npos) continue;
        Product p{s, {}, {}, {}};
        p.a.resize(static_cast<size_t>(s.m * s.k));
        p.b.resize(static_cast<size_t>(s.k * s.n));
        p.c.assign(static_cast<size_t>(s.m * s.n), 0.0f);
        for (float& x : p.a) x = dist(rng);
        for (float& x : p.b) x = dist(rng);
        // Validate before timing: one product into zeros against the reference.
        multiply(p, threads);
        const std::vector<double> ref = reference(p);
        double worst = 0.0, scale = 1e-30;
        for (size_t i = 0; i < ref.size(); ++i) {
            worst = std::max(worst, std::fabs(p.c[i] - ref[i]));
            scale = std::max(scale, std::fabs(ref[i]));
        }
        const double error = worst / scale;
        // Calibrate to batches of at least 20 ms, then time 7 batches.
        using clock = std::chrono::steady_clock;
        long calls = 1;
        for (;;) {
            const auto t0 = clock::now();
            for (long i = 0; i < calls; ++i) multiply(p, threads);
            const double dt = std::chrono::duration<double>(clock::now() - t0).count();
            if (dt >= 0.02) break;
            calls *= dt < 0.002 ? 10 : 2;
        }
        std::vector<double> rates;
        for (int rep = 0; rep < 7; ++rep) {
            const auto t0 = clock::now();
            for (long i = 0; i < calls; ++i) multiply(p, threads);
            const double dt = std::chrono::duration<double>(clock::now() - t0).count();
            rates.push_back(2.0 * s.m * s.n * s.k * calls / dt / 1e9);
        }
        std::sort(rates.begin(), rates.end());
        std::printf("%s\t%d\t%s\t%ld\t%ld\t%ld\t%.1f\t%.1f\t%.1e%s\n", library_name(), threads,
                    s.label, s.m, s.k, s.n, rates[3], rates.back(), error,
                    error > 1e-4 ? "\tWRONG" : "");
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace harness

int main(int argc, char** argv) { return harness::run(argc, argv); }
