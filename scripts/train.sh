#!/usr/bin/env bash
# Sets everything up, then trains a classifier on scikit-learn's bundled handwritten digits with
# corvane: held-out accuracy on stdout, loss curves in build/digits-loss.png, the model in
# build/digits.crvz. Options go to examples/train_digits.py (--epochs, --plot, --model, --verbose).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
python=${PYTHON:-python3}
# The loss-curve plot draws with matplotlib (optional elsewhere in corvane).
if ! "$python" -c 'import matplotlib' >/dev/null 2>&1; then
  echo "train: pip installing matplotlib"
  "$python" -m pip install -q --disable-pip-version-check --root-user-action=ignore matplotlib
fi
exec "$python" examples/train_digits.py "$@"
