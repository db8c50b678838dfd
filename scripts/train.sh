#!/usr/bin/env bash
# Sets everything up, then trains a classifier on scikit-learn's bundled handwritten digits.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec "${PYTHON:-python3}" examples/train_digits.py "$@"
