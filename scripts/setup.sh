#!/usr/bin/env bash
# Installs what crv_core and corvane need (Debian and PyPI packages), then builds and installs
# the extension and the corvane package when their sources changed. Idempotent and quick when
# nothing changed.
#   scripts/setup.sh [--with-test-deps] [--with-bench-deps]
set -euo pipefail
cd "$(dirname "$0")/.."

python=${PYTHON:-python3}
want_test=0
want_bench=0
for arg in "$@"; do
  case "$arg" in
    --with-test-deps) want_test=1 ;;
    --with-bench-deps) want_test=1; want_bench=1 ;;
    *) echo "setup.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

# libxsmm-dev: the static libxsmm the kernel objects link (generated small-product kernels).
apt_packages=(g++ libeigen3-dev libopenblas-dev libxsmm-dev)
missing=()
for pkg in "${apt_packages[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi

pip_quiet=(-q --disable-pip-version-check --root-user-action=ignore)
need_pip=()
have() { "$python" -c "import $1" >/dev/null 2>&1; }
have numpy || need_pip+=(numpy)
# pybind11 2.x renders signatures as "numpy.ndarray[numpy.float32[m, n]]" and "int".
"$python" -c "import pybind11, sys; sys.exit(not ((2, 13) <= tuple(map(int, pybind11.__version__.split('.')[:2])) < (3, 0)))" \
  >/dev/null 2>&1 || need_pip+=("pybind11>=2.13,<3")
# 0.11 writes the license metadata (PEP 639: license expression and files).
"$python" -c "import scikit_build_core as s, sys; sys.exit(tuple(map(int, s.__version__.split('.')[:2])) < (0, 11))" \
  >/dev/null 2>&1 || need_pip+=("scikit-build-core>=0.11")
# Writes crv_core's type stubs at build time.
have pybind11_stubgen || need_pip+=("pybind11-stubgen>=2.5")
have sklearn || need_pip+=(scikit-learn)
command -v cmake >/dev/null 2>&1 || need_pip+=(cmake)
command -v ninja >/dev/null 2>&1 || need_pip+=(ninja)
if ((want_test)); then
  # The [test] extra of pyproject.toml, the one list of what the tests import: each of its
  # requirements not installed yet.
  mapfile -t test_missing < <("$python" - <<'EOF'
import importlib.metadata as metadata, re, tomllib
with open("pyproject.toml", "rb") as file:
    extras = tomllib.load(file)["project"]["optional-dependencies"]
for requirement in extras["test"]:
    try:
        metadata.distribution(re.match(r"[A-Za-z0-9_.-]+", requirement).group(0))
    except metadata.PackageNotFoundError:
        print(requirement)
EOF
)
  need_pip+=("${test_missing[@]}")
  # The CPU wheel on disk; never an unpinned torch, which pulls a multi-GB CUDA build.
  have torch || need_pip+=("torch==2.13.0")
fi
if ((want_bench)); then
  have threadpoolctl || need_pip+=(threadpoolctl)
fi
if ((${#need_pip[@]})); then
  echo "setup: pip installing ${need_pip[*]}"
  "$python" -m pip install "${pip_quiet[@]}" "${need_pip[@]}"
fi

# Rebuild only when the sources or build options changed since the last install.
# The lock keeps concurrent set-ups from building into the same directory at once.
build_dir=build/release
mkdir -p "$build_dir"
exec 9>"$build_dir/.lock"
flock 9
stamp="$build_dir/.installed-source-hash"
cmake_args=${CRV_CMAKE_ARGS:-}
source_hash=$( (find src python -type f -not -path '*/__pycache__/*' -print0 | sort -z \
                 | xargs -0 sha256sum; \
               sha256sum CMakeLists.txt pyproject.toml; echo "$cmake_args"; \
               "$python" -c "import pybind11; print(pybind11.__version__)") | sha256sum | cut -d' ' -f1)
if [[ -f "$stamp" && "$(cat "$stamp")" == "$source_hash" ]] && have crv_core && have corvane; then
  exit 0
fi
# The distribution was called crv_core before it also carried corvane; both would own the
# extension's file. Only this interpreter's own installation is removed (a virtual environment
# may see another one in the system's site-packages).
if "$python" -c "import importlib.metadata as md, sys
sys.exit(not str(md.distribution('crv_core').locate_file('')).startswith(sys.prefix))" \
    >/dev/null 2>&1; then
  "$python" -m pip uninstall "${pip_quiet[@]}" -y crv_core
fi
echo "setup: building crv_core and corvane"
define_args=()
for def in $cmake_args; do define_args+=("-Ccmake.define.${def}"); done
"$python" -m pip install "${pip_quiet[@]}" --no-build-isolation . "-Cbuild-dir=$build_dir" \
  "${define_args[@]}"
echo "$source_hash" > "$stamp"
