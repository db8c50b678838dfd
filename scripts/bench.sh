#!/usr/bin/env bash
# Installs the benchmark's peers (PyTorch 2.13.0, the CPU wheel; scikit-learn; JAX's CPU build
# and optax), builds and installs crv_core, then runs every workload of bench/ and prints one
# table.
#   scripts/bench.sh [bench/run.py options, e.g. --scale 1 --reps 7 --no-compile]
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PYTHON:-python3}
pip_quiet=(-q --disable-pip-version-check --root-user-action=ignore)
# Only this torch version, never an unpinned one (which would pull a multi-GB CUDA build).
if [[ "$("$python" -c 'import torch; print(torch.__version__.split("+")[0])' 2>/dev/null)" != "2.13.0" ]]; then
  "$python" -m pip install "${pip_quiet[@]}" "torch==2.13.0"
fi
"$python" -c 'import sklearn' 2>/dev/null || "$python" -m pip install "${pip_quiet[@]}" scikit-learn
# jax[cpu] brings the CPU jaxlib only (no CUDA plug-ins).
"$python" -c 'import jax, optax' 2>/dev/null || "$python" -m pip install "${pip_quiet[@]}" "jax[cpu]" optax
bash scripts/setup.sh
exec "$python" bench/run.py "$@"
