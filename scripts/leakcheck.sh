#!/usr/bin/env bash
# Leak check of the test suite: the sanitizer build of scripts/sanitize.sh with LeakSanitizer
# enabled in every interpreter of the run. Each interpreter reports what it still holds,
# unreachable, at exit; scripts/sanitizer_report.py counts a record as a crv_core leak when a
# crv_core frame is on its allocation stack and prints it in full, and only counts the rest
# (CPython, NumPy and the other libraries do not free everything at exit).
# Fails on any crv_core leak, on any other sanitizer finding, and on test failures.
#
#   bash scripts/leakcheck.sh [pytest arguments]      # default: the whole suite
#
# Deliberate one-time allocations that live until the process ends are listed, with the
# reason, in scripts/lsan.supp.
set -euo pipefail
cd "$(dirname "$0")/.."
CRV_LEAK_CHECK=1 exec bash scripts/sanitize.sh "$@"
