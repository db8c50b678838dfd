#!/usr/bin/env bash
# Builds crv_core with AddressSanitizer and UndefinedBehaviorSanitizer into build/asan (the
# installed extension is left alone) and runs the test suite against that build.
#
#   bash scripts/sanitize.sh [pytest arguments]     # default: the whole suite under tests/
#   bash scripts/sanitize.sh tests/test_hostile_inputs.py -q
#
# Every interpreter of the run (pytest and each Python subprocess a test starts) preloads the
# ASan runtime and writes sanitizer reports to files under build/asan/reports/, so a finding in
# a subprocess is not lost in a captured stream. The command fails when the build fails, when a
# test fails, or when any report was written: zero findings is the only passing outcome.
#
# The build keeps assertions on (no NDEBUG), so Eigen's bounds and size checks are active too:
# an assertion failure aborts the process and fails the run like a sanitizer finding.
#
# Environment:
#   PYTHON             interpreter to use (default python3)
#   CRV_LEAK_CHECK=1   also run LeakSanitizer; scripts/leakcheck.sh sets this and sorts the
#                      leak reports into those with crv_core frames and the interpreter's own
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

python=${PYTHON:-python3}
# The real interpreter, not a launcher script: only the interpreter gets the ASan runtime.
py=$("$python" -c 'import sys; print(sys.executable)')
leak_check=${CRV_LEAK_CHECK:-0}

build_dir=$root/build/asan
module_dir=$build_dir/python
mkdir -p "$build_dir"

# --- build ------------------------------------------------------------------------------
(
  flock 9
  if [[ ! -f "$build_dir/CMakeCache.txt" ]]; then
    generator=()
    command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
    cmake -S "$root" -B "$build_dir" "${generator[@]}" \
      -DCRV_SANITIZE=ON \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
      -DCMAKE_LIBRARY_OUTPUT_DIRECTORY="$module_dir" \
      -DPython_EXECUTABLE="$py" \
      -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >/dev/null
  fi
  # Header-only dependencies can be replaced in place (a reinstalled pybind11 keeps its paths
  # but may change its types' layouts); objects built against two versions would disagree
  # about those layouts, so any change of the toolchain starts from a clean build.
  toolchain() {
    "$py" -c 'import sys, pybind11, numpy
print(sys.version, pybind11.__version__, pybind11.get_include(), numpy.__version__)'
    g++ --version | head -1
  }
  before=$(toolchain)
  if [[ ! -f "$build_dir/.toolchain" || "$(cat "$build_dir/.toolchain")" != "$before" ]]; then
    cmake --build "$build_dir" --target clean >/dev/null
    rm -f "$build_dir/.toolchain"
  fi
  echo "sanitize: building crv_core with ASan and UBSan in build/asan"
  cmake --build "$build_dir" --parallel "$(nproc)" >"$build_dir/build.log" 2>&1 || {
    cat "$build_dir/build.log" >&2
    exit 1
  }
  if [[ "$(toolchain)" != "$before" ]]; then
    echo "sanitize: pybind11, NumPy or the compiler changed during the build; run again" >&2
    exit 1
  fi
  printf '%s\n' "$before" >"$build_dir/.toolchain"
  # The package beside its native module: its Python files, linked from the source tree.
  for file in "$root"/python/corvane/*; do
    case "$file" in *__pycache__) continue ;; esac
    ln -sfn "$file" "$module_dir/corvane/$(basename "$file")"
  done
) 9>"$build_dir/.lock"

# Preloaded into every interpreter of the run: the ASan runtime first, then the C++ runtime.
# The interpreter does not link libstdc++, and ASan resolves the real __cxa_throw behind its
# interceptor once, at start-up; without libstdc++ loaded by then, the first C++ exception
# aborts the process.
asan_runtime=$(g++ -print-file-name=libasan.so)
cxx_runtime=$(readlink -f "$(g++ -print-file-name=libstdc++.so)")
for lib in "$asan_runtime" "$cxx_runtime"; do
  if [[ ! -e "$lib" ]]; then
    echo "sanitize: cannot find $lib (g++ -print-file-name)" >&2
    exit 1
  fi
done

# --- environment of every interpreter in the run -----------------------------------------
reports=$build_dir/reports
rm -rf "$reports"
mkdir -p "$reports"

# Allocations beyond 4 GiB fail (operator new throws std::bad_alloc) instead of touching memory
# the machine does not have; the test suite never needs that much. A process whose resident
# memory passes 8 GiB is stopped with a report. Frames carry their module path ({...}) so that
# leaks can be attributed to crv_core by scripts/sanitizer_report.py.
asan_options=(
  "log_path=$reports/asan"
  "log_exe_name=1"
  "allocator_may_return_null=1"
  "max_allocation_size_mb=4096"
  "hard_rss_limit_mb=8192"
  "check_initialization_order=1"
  "strict_string_checks=1"
  "detect_stack_use_after_return=1"
  "handle_abort=1"
  # Tests may put a preload library of their own ahead of ASan's, which is harmless as long
  # as ASan still precedes the C library.
  "verify_asan_link_order=0"
  "stack_trace_format='    #%n %p %F %L {%m}'"
)
if [[ "$leak_check" == 1 ]]; then
  # Leaks are reported at each interpreter's exit without changing its exit status, so a
  # subprocess test still sees the status its code produced; the report files decide.
  # Allocation stacks are unwound in full (the interpreter is built without frame pointers,
  # so the fast unwinder stops at its first frame and would hide the crv_core caller of an
  # object the interpreter allocated); this makes the leak run about ten times slower.
  asan_options+=("detect_leaks=1" "exitcode=0" "leak_check_at_exit=1" "fast_unwind_on_malloc=0"
                 "malloc_context_size=64"
                 "suppressions=$root/scripts/lsan.supp")
  export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0:max_leaks=0:report_objects=0"
else
  asan_options+=("detect_leaks=0")
fi
ASAN_OPTIONS=$(IFS=:; echo "${asan_options[*]}")
export ASAN_OPTIONS
# UBSan's runtime is a second library beside ASan's, and ASan's copy of the shared reporting
# code takes over its log_path: UBSan reports go to standard error. Each ends the process
# (the build does not recover from undefined behaviour), which fails the test that ran it; the
# run's output is also scanned for them below.
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Python's small-object allocator would hide interpreter objects from ASan.
export PYTHONMALLOC=malloc
export PYTHONPATH="$module_dir${PYTHONPATH:+:$PYTHONPATH}"
export CRV_UNDER_SANITIZER=1

preload="$asan_runtime:$cxx_runtime"
run() { LD_PRELOAD="$preload${LD_PRELOAD:+:$LD_PRELOAD}" "$py" "$@"; }

# The run must test the sanitizer build, not the installed extension
# (and the sanitizer runtimes must be live in the interpreter).
location=$(run -c 'import ctypes, crv_core, corvane._native
ctypes.CDLL(None).__asan_init
print(crv_core.__file__)
print(corvane._native.__file__)')
for file in $location; do
  case "$file" in
    "$module_dir"/*) echo "sanitize: testing $file" ;;
    *) echo "sanitize: imported $file instead of the sanitizer build" >&2; exit 1 ;;
  esac
done

# Tests that preload an allocator of their own cannot run under ASan's: their children would
# load the sanitizer runtime late, behind the other allocator, and mix the two heaps.
ignored=()
for own_allocator in tests/test_allocations.py; do
  if [[ -e "$own_allocator" ]]; then
    ignored+=("--ignore=$own_allocator")
    echo "sanitize: not run here (preloads its own allocator): $own_allocator"
  fi
done

junit=$build_dir/junit.xml
start=$(date +%s)
output=$build_dir/pytest-output.txt
rm -f "$junit" "$output"
set +e
run -m pytest -p no:cacheprovider --junitxml="$junit" "${ignored[@]}" "$@" 2>&1 | tee "$output"
status=${PIPESTATUS[0]}
set -e
elapsed=$(( $(date +%s) - start ))

echo "sanitize: pytest exit status $status after ${elapsed}s"
report_status=0
"$py" "$root/scripts/sanitizer_report.py" --junit "$junit" --reports "$reports" --output "$output" \
  $([[ "$leak_check" == 1 ]] && echo --leaks) || report_status=$?
if (( status != 0 )); then exit "$status"; fi
exit "$report_status"
