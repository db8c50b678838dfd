#!/usr/bin/env bash
# Builds alternative crv_core extensions into build/bench-<name>/ for back-end comparisons.
# Never installs them: import one with PYTHONPATH=build/bench-<name>. All carry -g for profiles.
# All variants compile one snapshot of the sources (git revision CRV_REV, default HEAD) taken
# into build/bench-src, so edits in progress in the work tree do not leak into a comparison.
#   bench/build_variants.sh [name ...]      (default: all)
#     eigen     the default build (libxsmm where it wins, Eigen's kernels elsewhere), with symbols
#     openblas  products through OpenBLAS (EIGEN_USE_BLAS)
#     noxsmm    Eigen's kernels only (CRV_LIBXSMM=OFF)
# Every build carries the kernel objects of each instruction set; CRV_ISA=x86-64|avx2|avx512
# picks a lower one at run time (valgrind 3.19 cannot run AVX-512 code: instruction-count
# profiles, profile.sh callgrind, want CRV_ISA=avx2 on an AVX-512 machine).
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
((${#variants[@]})) || variants=(eigen openblas noxsmm)
for name in "${variants[@]}"; do
  flags="-g"
  args=()
  case "$name" in
    eigen) ;;
    openblas) args+=(-DCRV_BLAS=OpenBLAS) ;;
    noxsmm) args+=(-DCRV_LIBXSMM=OFF) ;;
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
