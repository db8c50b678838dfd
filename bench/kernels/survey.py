"""Runs the product microbenchmarks of build/kernels/ (see build.sh) and prints GFLOP/s tables.

    python3 bench/kernels/survey.py [--rounds 3] [--threads 1,2] [--filter w1] [--raw FILE]
    python3 bench/kernels/survey.py --from-raw FILE [--stat best]     (tables from a saved run)

Each (library, threads) program runs once per round, the rounds interleaved so that load from
other processes hits every library alike; a cell is the median over rounds of each run's median
GFLOP/s (7 timed batches of at least 20 ms each), or with --stat best the best batch of all
rounds: on a machine that other processes keep busy, the median measures their load as much as
the library, and the best batch what the library does when it has the cores. The fastest
library of each row is in bold.
Every program validates each product against a double-precision reference first; a failed
check is reported and its figure is left out.

OpenBLAS is measured twice: Debian's 0.3.21 (the system's libopenblas.so.0) and the 0.3.31 that
NumPy's wheel bundles. OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE, when the machine sets them, pin
old kernels; they are unset for these runs only, and the table names the kernels OpenBLAS chose.
"""

import argparse
import glob
import os
import statistics
import subprocess
import sys
from collections import defaultdict
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BIN = ROOT / "build" / "kernels"


def cpu_flags():
    for line in open("/proc/cpuinfo"):
        if line.startswith("flags"):
            return set(line.split(":", 1)[1].split())
    return set()


def programs():
    """(program, extra environment) pairs that can run on this CPU."""
    runs = []
    for name in ("eigen-native", "eigen-avx512", "eigen-avx2", "eigen-sse2", "libxsmm", "onednn"):
        if name == "eigen-avx512" and "avx512f" not in cpu_flags():
            print(f"skipping {name}: this CPU has no AVX-512", file=sys.stderr)
            continue
        runs.append((name, {}))
    runs.append(("openblas", {"OPENBLAS_LIB": "libopenblas.so.0"}))
    try:
        import numpy
        bundled = glob.glob(str(Path(numpy.__file__).parent.parent / "numpy.libs" / "libscipy_openblas*.so"))
        if bundled:
            runs.append(("openblas", {"OPENBLAS_LIB": bundled[0]}))
    except ImportError:
        pass
    return runs


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--threads", default="1,2")
    p.add_argument("--filter", default="")
    p.add_argument("--raw", help="also append every program's output lines here")
    p.add_argument("--from-raw", help="only tabulate the lines a previous run saved with --raw")
    p.add_argument("--stat", choices=("median", "best"), default="median")
    args = p.parse_args()
    base_env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
    rates = defaultdict(list)          # (threads, label, library) -> [median per round]
    shapes, libraries, notes = {}, [], set()
    raw = open(args.raw, "a") if args.raw else None

    def record(line):
        lib, t, label, m, k, n, med, best, err, *wrong = line.split("\t")
        if lib not in libraries:
            libraries.append(lib)
        shapes[label] = (m, k, n)
        if wrong:
            print(f"{lib} {label}: result differs from the reference ({err})", file=sys.stderr)
            return
        rates[(t, label, lib)].append(float(best if args.stat == "best" else med))

    if args.from_raw:
        for line in open(args.from_raw):
            record(line.rstrip("\n"))
    for rnd in range(0 if args.from_raw else args.rounds):
        for threads in args.threads.split(","):
            for prog, extra in programs():
                env = dict(base_env, **extra, OMP_NUM_THREADS=threads)
                done = subprocess.run([str(BIN / f"kernel_{prog}"), threads, args.filter], env=env,
                                      capture_output=True, text=True)
                if done.returncode != 0:
                    print(f"{prog} {threads}: failed: {done.stderr[-500:]}", file=sys.stderr)
                    continue
                if rnd == 0 and threads == "1":
                    notes.update(l for l in done.stderr.splitlines() if l)
                for line in done.stdout.splitlines():
                    if raw:
                        raw.write(line + "\n")
                    record(line)
            print(f"round {rnd + 1}/{args.rounds}, {threads} thread(s) done", file=sys.stderr, flush=True)
    for threads in args.threads.split(","):
        what = "best batch of all rounds" if args.stat == "best" else "median over rounds of each run's median"
        print(f"\nGFLOP/s, float32, {threads} thread(s), {what}\n")
        print("| product | m x k x n | " + " | ".join(libraries) + " |")
        print("|---|---|" + "---|" * len(libraries))
        for label, (m, k, n) in shapes.items():
            pick = max if args.stat == "best" else statistics.median
            cells = {lib: pick(v) for lib in libraries if (v := rates.get((threads, label, lib)))}
            top = max(cells.values()) if cells else None
            row = [f"**{cells[lib]:.1f}**" if cells.get(lib) == top else
                   (f"{cells[lib]:.1f}" if lib in cells else "—") for lib in libraries]
            print(f"| {label} | {m} x {k} x {n} | " + " | ".join(row) + " |")
    if notes:
        print("\nImplementations chosen (libraries' own reports):")
        for line in sorted(notes):
            print(f"- {line}")


if __name__ == "__main__":
    main()
