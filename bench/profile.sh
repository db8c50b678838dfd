#!/usr/bin/env bash
# Where a workload's training time goes, for one crv_core build (default: build/bench-eigen,
# which carries symbols; see build_variants.sh).
#   bench/profile.sh callgrind WORKLOAD [VARIANT]   instruction counts inside JITGraph::fast_loop,
#                                                   one thread, repeatable on a busy machine
#   bench/profile.sh perf WORKLOAD [VARIANT]        cpu-clock samples of the measured loop only,
#                                                   2 threads, sorted by bench/profile_summary.py
# Reports go to bench/results/.
set -euo pipefail
cd "$(dirname "$0")/.."
tool=$1 key=$2
variant=${3:-eigen}
# valgrind 3.19 cannot run AVX-512 code: callgrind runs the AVX2 kernels.
[[ $tool == callgrind ]] && export CRV_ISA=${CRV_ISA:-avx2}
# The interpreter itself, not a version-manager shim script that valgrind would trace instead.
python=$("${PYTHON:-python3}" -c 'import sys; print(sys.executable)')
batches=("${@:4}")
export PYTHONPATH=$PWD/build/bench-$variant
[[ -f $(ls "$PYTHONPATH"/crv_core*.so 2>/dev/null | head -1) ]] || {
  echo "no build in $PYTHONPATH; run bench/build_variants.sh $variant" >&2; exit 1; }
mkdir -p bench/results
out=bench/results/$tool-w$key-$variant
case "$tool" in
  callgrind)
    OMP_NUM_THREADS=1 valgrind --tool=callgrind --callgrind-out-file="$out.out" \
      --collect-atstart=no "--toggle-collect=*JITGraph::fast_loop*" \
      "$python" bench/profile_workload.py "$key" "${batches[@]}" 2> "$out.log"
    callgrind_annotate --inclusive=yes "$out.out" 2>/dev/null | grep -v "^--\|^$" > "$out.inclusive.txt"
    callgrind_annotate "$out.out" 2>/dev/null | grep -v "^--\|^$" > "$out.self.txt"
    echo "== $out: inclusive (ops) =="; grep -E "Op::|Loss|Adam|Regularizer|DataLoader|Tape::|fast_loop|train_batch" "$out.inclusive.txt" | head -25
    echo "== self (hot loops) =="; sed -n '1,40p' "$out.self.txt" | grep -E "^ *[0-9,]+ " | head -20
    ;;
  perf)
    ((${#batches[@]})) || batches=($((key == 3 ? 16 : key == 6 ? 300 : 2000)))
    # Sampling starts disabled (-D -1); profile_workload.py enables it through the control FIFO
    # just before the measured loop and disables it after, so set-up, data generation and
    # tracing stay out of the profile.
    fifos=$(mktemp -d)
    mkfifo "$fifos/ctl" "$fifos/ack"
    PERF_CTL_FIFO=$fifos/ctl PERF_ACK_FIFO=$fifos/ack \
      perf record -e cpu-clock -F 2000 -g -D -1 --control "fifo:$fifos/ctl,$fifos/ack" \
      -o "$out.data" "$python" bench/profile_workload.py "$key" "${batches[@]}" 2> "$out.log" >/dev/null
    rm -rf "$fifos"
    "$python" bench/profile_summary.py "$out.data" | tee "$out.txt"
    ;;
  *) echo "usage: $0 callgrind|perf WORKLOAD [VARIANT]" >&2; exit 2 ;;
esac
