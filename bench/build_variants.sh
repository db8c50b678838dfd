#!/usr/bin/env bash
# Builds alternative crv_core extensions into build/bench-<name>/ for back-end comparisons.
# Never installs them: import one with PYTHONPATH=build/bench-<name>. All carry -g for profiles.
# All variants compile one snapshot of the sources (git revision CRV_REV, default HEAD) taken
# into build/bench-src, so edits in progress in the work tree do not leak into a comparison.
#   bench/build_variants.sh [name ...]      (default: all)
#     eigen     Eigen's own kernels, -march=native (the default build, with symbols)
#     openblas  products through OpenBLAS (EIGEN_USE_BLAS), -march=native
#     portable  Eigen's kernels without -march=native (what a distributable wheel gets)
#     noerrno   the default build plus -fno-math-errno (lets GCC vectorise std::sqrt loops)
#     avx2      Eigen's kernels for AVX2+FMA: valgrind 3.19 cannot run AVX-512 code, so
#               instruction-count profiles (profile.sh callgrind) use this build
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PYTHON:-python3}
pybind11_dir=$("$python" -c 'import pybind11; print(pybind11.get_cmake_dir())')
rev=${CRV_REV:-HEAD}
src=build/bench-src
if [[ -z "${CRV_KEEP_SRC:-}" ]]; then
  rm -rf "$src" && mkdir -p "$src"
  git archive "$rev" CMakeLists.txt pyproject.toml src | tar -x -C "$src"
  git rev-parse --short "$rev" > "$src/.revision"
fi
echo "sources: $(cat "$src/.revision")"
variants=("$@")
((${#variants[@]})) || variants=(eigen openblas portable avx2)
for name in "${variants[@]}"; do
  flags="-g"
  args=()
  case "$name" in
    eigen) ;;
    openblas) args+=(-DCRV_BLAS=OpenBLAS) ;;
    portable) args+=(-DCRV_NATIVE=OFF) ;;
    noerrno) flags="-g -fno-math-errno" ;;
    avx2) args+=(-DCRV_NATIVE=OFF); flags="-g -mavx2 -mfma" ;;
    *) echo "unknown variant $name" >&2; exit 2 ;;
  esac
  dir=build/bench-$name
  rm -rf "$dir"
  mkdir -p "$dir"
  cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS=$flags" \
    "-Dpybind11_DIR=$pybind11_dir" "-DPython_EXECUTABLE=$(command -v "$python")" "${args[@]}" \
    > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log" >&2; exit 1; }
  grep "crv_core: products" "$dir.configure.log" | sed "s/^/$name: /"
  cmake --build "$dir" -j2 > "$dir.build.log" 2>&1 || { tail -30 "$dir.build.log" >&2; exit 1; }
done
