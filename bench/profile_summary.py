"""Sorts a perf profile of a training or predict loop into where the time goes.

    python3 bench/profile_summary.py bench/results/perf-w1-eigen.data [--threads]

Reads `perf report` (self time per symbol, both threads' cpu-clock samples) and adds the
symbols up by category: products (Eigen's packing and micro-kernels), elementwise passes,
Adam and L2, the loss, copies (batch gathering, memcpy), OpenMP barrier and spin waits, and the
rest. With --threads the same split is shown for each thread, so the main thread's share (the
wall clock) and the worker's idle spinning can be told apart.
"""

import argparse
import re
import subprocess
from collections import defaultdict

# First match wins; patterns are searched in "dso symbol".
CATEGORIES = [
    ("products: micro-kernel", r"gebp_kernel|gebp_traits|lhs_process_one_packet|gemm_unrolled|sgemm_kernel"),
    ("products: packing", r"gemm_pack_lhs|gemm_pack_rhs|sgemm_[ioc]copy|sgemm_beta"),
    ("products: driver and zeroing", r"general_matrix_matrix_product|tarvic::runtime::gemm|accumulate_serial|run_kernel|Workspace"),
    ("Adam + L2", r"Adam|L2Regularizer|Regularizer"),
    ("loss (softmax cross-entropy)", r"Loss|expf|logf|__ieee754_exp|__exp1|__expf"),
    ("elementwise: dropout + generator", r"Dropout|mersenne|mt19937|RngLock"),
    ("elementwise: batchnorm", r"BatchNorm"),
    ("elementwise: relu, bias", r"ReLU|AddBias|Relu"),
    ("convolution: im2col/col2im", r"im2col|col2im|Conv2d"),
    ("gradient zeroing (fill_zero, zero_grad)", r"fill_zero|zero_grad|__memset|memset"),
    ("copies: batches and inputs", r"DataLoader|next_batch|__memmove|__memcpy|memcpy|copy_rows|Module::predict"),
    ("thread waits (pool spin and sleep, OpenMP)", r"helper_loop|Pool::|cpu_relax|pthread_cond|libgomp|gomp_|do_spin|do_wait|futex"),
    ("kernel (page faults, scheduling)", r"\[kernel|\[k\]"),
    ("Python interpreter and bindings", r"python3|libpython|_PyEval|PyObject|pybind11"),
    ("XLA / jaxlib", r"xla|jaxlib"),
]


def report(path, by_thread):
    sort = "pid,dso,sym" if by_thread else "dso,sym"  # perf calls the thread id "pid"
    out = subprocess.run(["perf", "report", "-i", path, "--no-children", "--sort", sort, "--stdio", "-g", "none",
                          "--percent-limit", "0"], capture_output=True, text=True, check=True).stdout
    rows = []
    for line in out.splitlines():
        m = re.match(r"\s*([\d.]+)%\s+(.*)$", line)
        if m:
            rows.append((float(m.group(1)), m.group(2)))
    return rows


# crv_core's gemm() hands Eigen a row-major product as the column-major one with the operands
# swapped (wide outputs, inner stride 1) or as is (narrow outputs, inner stride -1), so the
# instantiation (lhs order, rhs order, result inner stride) names the product's orientation.
ORIENTATION = {
    ("0", "0", "1"): "NN  C = A B (forward)",
    ("0", "1", "1"): "TN  C += A^T B (weight gradient)",
    ("1", "0", "1"): "NT  C += A B^T (input gradient)",
    ("1", "1", "-1"): "NN  narrow output (forward, few classes)",
    ("0", "1", "-1"): "TN  narrow output (weight gradient, few classes)",
    ("1", "0", "-1"): "NT  narrow output",
}


def products_by_orientation(path):
    out = subprocess.run(["perf", "report", "-i", path, "--children", "--sort", "sym", "--stdio", "-g", "none",
                          "--percent-limit", "0"], capture_output=True, text=True, check=True).stdout
    shares = defaultdict(float)
    for line in out.splitlines():
        m = re.match(r"\s*([\d.]+)%\s+[\d.]+%\s+\[\.\] Eigen::internal::general_matrix_matrix_product<long, float, "
                     r"(\d), false, float, (\d), false, 0, (-?\d+)>::run", line)
        if m:
            shares[ORIENTATION.get(m.group(2, 3, 4), "other " + ",".join(m.group(2, 3, 4)))] += float(m.group(1))
    return shares


def categorise(text):
    for name, pattern in CATEGORIES:
        if re.search(pattern, text):
            return name
    return "other"


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("data")
    p.add_argument("--threads", action="store_true")
    p.add_argument("--top", type=int, default=12, help="also list the top symbols")
    args = p.parse_args()
    rows = report(args.data, args.threads)
    totals = defaultdict(float)
    for share, text in rows:
        key = categorise(text)
        if args.threads:
            tid = text.split()[0]
            key = f"{tid} {key}"
        totals[key] += share
    print("| where | share of samples |")
    print("|---|---|")
    for key, share in sorted(totals.items(), key=lambda kv: -kv[1]):
        if share >= 0.5:
            print(f"| {key} | {share:.1f}% |")
    shares = products_by_orientation(args.data)
    if shares:
        print("\nproducts by orientation (inclusive, both threads):")
        for name, share in sorted(shares.items(), key=lambda kv: -kv[1]):
            print(f"  {share:5.1f}%  {name}")
    print(f"\ntop symbols (self):")
    for share, text in sorted(report(args.data, False), reverse=True)[: args.top]:
        print(f"  {share:5.1f}%  {re.sub(r' {2,}', ' ', text)[:150]}")


if __name__ == "__main__":
    main()
