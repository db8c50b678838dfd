"""Compares crv_core builds and thread set-ups on the training workloads (crv_core alone).

    python3 bench/variants.py [--rounds 2] [--scale 0.25] [--reps 5] [--configs a,b,...]

Needs the builds of build_variants.sh (and, for "openblas-omp", Debian's libopenblas0-openmp
unpacked into build/bench-openblas-omp/root by `apt-get download` + `dpkg-deb -x`; it is not
installed, so the system's BLAS alternative is untouched). Configurations run one process each,
round-robin for --rounds rounds; the table shows the median epoch time over all rounds and the
allocations per steady-state batch.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
BUILD = HERE.parent / "build"
OMP_OPENBLAS = BUILD / "bench-openblas-omp/root/usr/lib/x86_64-linux-gnu/openblas-openmp"

CONFIGS = {
    # name: (build, extra environment, description)
    "eigen": ("eigen", {}, "the default build (libxsmm and Eigen, the CPU's best kernel set), 2 OpenMP threads"),
    "eigen-1t": ("eigen", {"OMP_NUM_THREADS": "1"}, "same, OMP_NUM_THREADS=1 (products and convolution on one thread)"),
    "eigen-passive": ("eigen", {"OMP_WAIT_POLICY": "passive"},
                      "default build, OMP_WAIT_POLICY=passive (idle OpenMP threads sleep, no spinning)"),
    "eigen-dynamic": ("eigen", {"OMP_DYNAMIC": "true"},
                      "default build, OMP_DYNAMIC=true (libgomp sizes each team by the load average;"
                      " omp_set_dynamic(1) at start-up does the same)"),
    "noxsmm": ("noxsmm", {}, "Eigen's kernels only (CRV_LIBXSMM=OFF), the CPU's best set"),
    "eigen-portable": ("eigen", {"CRV_ISA": "x86-64"}, "the x86-64 baseline kernels (SSE2), 2 threads"),
    "eigen-avx2": ("eigen", {"CRV_ISA": "avx2"}, "the AVX2+FMA kernels, 2 threads"),
    "eigen-portable-1t": ("eigen", {"CRV_ISA": "x86-64", "OMP_NUM_THREADS": "1"},
                          "the x86-64 baseline kernels, OMP_NUM_THREADS=1: the instruction set's "
                          "cost alone, free of the OpenMP waits that a busy machine adds"),
    "openblas": ("openblas", {"OPENBLAS_NUM_THREADS": "2"}, "OpenBLAS 0.3.21 pthread, 2 BLAS threads"),
    "openblas-1t": ("openblas", {"OPENBLAS_NUM_THREADS": "1"}, "OpenBLAS pthread, 1 BLAS thread"),
    "openblas-haswell": ("openblas", {"OPENBLAS_NUM_THREADS": "2", "OPENBLAS_CORETYPE": "Haswell"},
                         "OpenBLAS pthread, 2 threads, OPENBLAS_CORETYPE=Haswell"),
    "openblas-omp": ("openblas", {"LD_LIBRARY_PATH": str(OMP_OPENBLAS)},
                     "OpenBLAS 0.3.21 OpenMP build (libopenblas0-openmp), 2 threads"),
}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--scale", default="0.25")
    p.add_argument("--reps", default="5")
    p.add_argument("--workloads", default="1,2,3,4,5,6")
    p.add_argument("--configs", default=",".join(CONFIGS))
    args = p.parse_args()
    names = args.configs.split(",")
    times = {n: {} for n in names}
    allocs = {n: {} for n in names}
    for rnd in range(args.rounds):
        for name in names:
            build, extra, _ = CONFIGS[name]
            env = dict(os.environ, PYTHONPATH=str(BUILD / f"bench-{build}"), **extra)
            with tempfile.NamedTemporaryFile(suffix=".json") as f:
                cmd = [sys.executable, str(HERE / "run.py"), "--crv-only", "--no-one-thread",
                       "--scale", args.scale,
                       "--reps", args.reps, "--workloads", args.workloads, "--json", f.name]
                if rnd:
                    cmd.append("--no-alloc")
                done = subprocess.run(cmd, env=env, capture_output=True, text=True)
                if done.returncode != 0:
                    print(f"{name}: failed\n{done.stderr[-2000:]}", file=sys.stderr)
                    continue
                for key, entry in json.loads(Path(f.name).read_text()).items():
                    if key.startswith("_"):
                        continue
                    times[name].setdefault(key, []).append(entry["times"]["crv_core"])
                    if entry["alloc"] is not None:
                        allocs[name][key] = entry["alloc"]
            print(f"round {rnd}: {name} done", file=sys.stderr, flush=True)
    keys = args.workloads.split(",")
    print("| config | " + " | ".join(f"w{k}" for k in keys) + " | allocs/batch w1..w5 |")
    print("|---|" + "---|" * len(keys) + "---|")
    for name in names:
        cells = []
        for k in keys:
            t = times[name].get(k)
            cells.append(f"{statistics.median(t) * 1e3:.1f} ms" if t else "—")
        al = " / ".join(f"{allocs[name][k][0]:g}" if k in allocs[name] else "—" for k in keys if k != "6")
        print(f"| {name} | " + " | ".join(cells) + f" | {al} |")
    print()
    for name in names:
        print(f"- {name}: {CONFIGS[name][2]}")


if __name__ == "__main__":
    main()
