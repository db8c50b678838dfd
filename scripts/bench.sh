#!/usr/bin/env bash
# Installs the benchmark's peers (PyTorch 2.13.0, the CPU wheel; scikit-learn; JAX's CPU build
# and optax), builds and installs crv_core, then runs every workload of bench/ and prints one
# table.
#   scripts/bench.sh [bench/run.py options, e.g. --scale 1 --reps 7 --no-compile]
#   scripts/bench.sh --loads 0,1,2,train [bench/run.py options]
# With --loads, bench/run.py runs once per load (N: N processes that each spin one core;
# train: a second training of ours beside it) and bench/table.py writes the tables of all of
# them, with every target met or not, to bench/results/loads-<time>.md.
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
PYTHON="$python" bash scripts/setup.sh

loads=""
args=()
while (($#)); do
  case "$1" in
    --loads) loads=$2; shift 2 ;;
    --loads=*) loads=${1#--loads=}; shift ;;
    *) args+=("$1"); shift ;;
  esac
done
if [[ -z "$loads" ]]; then
  exec "$python" bench/run.py "${args[@]}"
fi

stamp=$(date -u +%Y%m%d-%H%M%S)
mkdir -p bench/results
runs=()
IFS=, read -ra load_list <<<"$loads"
for load in "${load_list[@]}"; do
  json=bench/results/load-$load-$stamp.json
  if [[ "$load" == train ]]; then
    name=train; load_args=(--second-training)
  else
    name=load$load; load_args=(--load "$load")
  fi
  echo "== $name: uptime before: $(uptime)"
  "$python" bench/run.py "${args[@]}" "${load_args[@]}" --json "$json"
  echo "== $name: uptime after: $(uptime)"
  runs+=("$name=$json")
done
"$python" bench/table.py "${runs[@]}" | tee "bench/results/loads-$stamp.md"
