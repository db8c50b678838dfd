#!/usr/bin/env bash
# Soak run (not part of the test suite): one fast_fit call over at least 100,000 batches of a
# dense model with dropout and batch normalisation, printing the process's resident memory at
# the start and the end. Fails when it grew beyond the tolerance.
#   bash scripts/soak.sh [--batches N] [--batch-size B] [--tolerance-mib M]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec "${PYTHON:-python3}" bench/soak.py "$@"
