#!/usr/bin/env bash
# Builds crv_core and corvane for arm64 Linux and tests them under emulation (qemu-user), on an
# x86-64 Debian machine with nothing prepared:
#   1. installs the cross compiler, the emulator and debootstrap, and turns emulation on;
#   2. makes the arm64 Debian root, or reuses it (scripts/arm64.sh);
#   3. cross-compiles with CMake (cmake/aarch64-linux-gnu.cmake), installs into a staging
#      prefix and copies that, with the corvane package, into the root;
#   4. prints the kernel set the arm64 build loads and runs the emulated test subset;
#   5. trains the same seeded model on digits with the x86 and the arm64 builds and compares;
#   6. builds the aarch64 manylinux wheel (scripts/wheel.sh --arch aarch64), installs it into a
#      fresh environment inside the root and runs the same subset against it.
# Each stage prints how long it took.
#
#   scripts/test-arm64.sh [pytest arguments]   # default: the emulated subset, -q
#
# Environment: PYTHON (the x86 interpreter, default python3), CRV_ARM64_ROOT.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/arm64.sh
source scripts/arm64.sh
started=$SECONDS
python=$arm64_python
if (($# == 0)); then set -- -q "${arm64_tests[@]}"; fi

# The x86 build (the digits comparison runs it) and the build tools.
bash scripts/setup.sh --with-test-deps
arm64_host
arm64_lock
arm64_timed "making or reusing the root" arm64_make_root
arm64_timed "the root's Python environment" arm64_make_venv

build=$arm64_build
cross_build() {
  local args
  mapfile -t args < <(arm64_cmake_args)
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${args[@]}" >"$build.configure.log" ||
    { cat "$build.configure.log" >&2; return 1; }
  grep -E "^-- crv_core:" "$build.configure.log"
  cmake --build "$build"
  rm -rf "$build/stage"
  cmake --install "$build" --prefix "$build/stage" >/dev/null
}
mkdir -p "$build"
arm64_timed "the cross build" cross_build

# What CMake installs, and the corvane package beside it, on the root's environment's path;
# the tests (with the pytest configuration) in a tree of their own.
install_into_root() {
  local site=$arm64_root/opt/corvane
  rm -rf "$site"
  mkdir -p "$site/lib" "$site/tree"
  cp -a "$build/stage/." "$site/lib/"
  cp -a python/corvane "$site/lib/"
  cp -a tests pyproject.toml "$site/tree/"
  local purelib
  purelib=$(arm64_run "$arm64_venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
  echo /opt/corvane/lib > "$arm64_root$purelib/corvane-build.pth"
}
install_into_root
arm64_run "$arm64_venv/bin/python" -c '
import json, corvane, crv_core
print("arm64: corvane", corvane.__version__, "from", corvane.__file__)
print("arm64: kernels", json.dumps(corvane.engine_info()))'

in_tree() {
  arm64_run /bin/sh -c 'cd /opt/corvane/tree && exec "$@"' sh "$@"
}
arm64_timed "the tests under emulation" in_tree "$arm64_venv/bin/python" -m pytest \
  -p no:cacheprovider "$@"

# The same seeded training on both builds: numbers from this run's x86 build, not stored ones.
agreement() {
  cp scripts/digits_agreement.py "$arm64_root/opt/corvane/"
  "$python" scripts/digits_agreement.py train > "$build/digits-x86-64.json"
  arm64_run "$arm64_venv/bin/python" /opt/corvane/digits_agreement.py train \
    > "$build/digits-arm64.json"
  "$python" scripts/digits_agreement.py compare "$build/digits-x86-64.json" "$build/digits-arm64.json"
}
arm64_timed "the digits comparison" agreement

arm64_timed "the aarch64 wheel and its tests" bash scripts/wheel.sh --arch aarch64 "$@"
echo "arm64: all stages took $((SECONDS - started)) s"
