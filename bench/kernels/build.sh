#!/usr/bin/env bash
# Builds the product microbenchmarks into build/kernels/ (standalone programs, not part of the
# extension). Needs Debian's libeigen3-dev, libopenblas-dev, libdnnl-dev and libxsmm-dev; the
# missing ones are installed. Eigen is built once per instruction set:
#   eigen-native  -march=native (the default crv_core build)
#   eigen-avx512  -march=skylake-avx512 (runs only on a CPU with AVX-512)
#   eigen-avx2    -mavx2 -mfma
#   eigen-sse2    no -m flags: the x86-64 baseline a portable wheel gets
# Flags otherwise as crv_core's: -O3 -DNDEBUG -ffp-contract=off -fno-math-errno, OpenMP.
#   bench/kernels/build.sh
set -euo pipefail
cd "$(dirname "$0")"
out=../../build/kernels
mkdir -p "$out"
missing=()
for pkg in g++ libeigen3-dev libopenblas-dev libdnnl-dev libxsmm-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq "${missing[@]}" >/dev/null
fi
common=(-std=c++17 -O3 -DNDEBUG -ffp-contract=off -fno-math-errno -fopenmp -Wall -Wextra)
build() {  # name source flags... -- libs...
  local name=$1 source=$2; shift 2
  local flags=() libs=()
  while (($#)) && [[ $1 != -- ]]; do flags+=("$1"); shift; done
  (($#)) && shift
  libs=("$@")
  echo "building $name"
  g++ "${common[@]}" "${flags[@]}" -o "$out/kernel_$name" "$source" "${libs[@]}"
}
eigen=(-isystem /usr/include/eigen3)
build eigen-native eigen_gemm.cpp "${eigen[@]}" -march=native -DFLAVOUR='"native"'
# GCC 12 reports false maybe-uninitialized warnings inside its own AVX-512 headers (bug 105593).
build eigen-avx512 eigen_gemm.cpp "${eigen[@]}" -march=skylake-avx512 -Wno-maybe-uninitialized \
  -DFLAVOUR='"avx512"'
build eigen-avx2 eigen_gemm.cpp "${eigen[@]}" -mavx2 -mfma -DFLAVOUR='"avx2"'
build eigen-sse2 eigen_gemm.cpp "${eigen[@]}" -DFLAVOUR='"sse2"'
build openblas openblas_gemm.cpp -- -ldl
build onednn dnnl_gemm.cpp -- -ldnnl
# libxsmm's static library; its noblas stub satisfies the BLAS fallback it never takes here.
build libxsmm xsmm_gemm.cpp -- -L/usr/lib -lxsmm -lxsmmnoblas -lpthread -lrt -ldl -lm
