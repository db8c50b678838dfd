#!/usr/bin/env bash
# Sets everything up (test dependencies included), then runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --with-test-deps
exec "${PYTHON:-python3}" -m pytest "$@"
