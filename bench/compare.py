"""crv_core alone under several installations or kernel sets, as one table.

    python3 bench/compare.py [--scale 0.5] [--rounds 3] [--reps 5] [--workloads 1,2,3,4,5,6]
                             [--load N | --second-training]
        native=/work/venvs/perf2/bin/python  wheel=build/wheel/venv/bin/python
        baseline=/work/venvs/perf2/bin/python:CRV_ISA=x86-64

Each config is NAME=INTERPRETER[:VAR=VALUE[,VAR=VALUE...]]. A round runs, per config in turn,
`bench/run.py --crv-only --no-alloc` in a child of that interpreter (with those variables set),
and rounds repeat, so load from other processes on the shared machine hits every config alike.
--load and --second-training hold a background load (bench/load.py) over the whole comparison.
The table shows, per workload, the median over all rounds' timed epochs (calls for workload 6)
and each config's ratio to the first one.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

from load import BackgroundLoad

HERE = Path(__file__).resolve().parent


def parse_config(text):
    name, _, rest = text.partition("=")
    interpreter, _, assignments = rest.partition(":")
    if not name or not interpreter:
        raise SystemExit(f"compare: expected NAME=INTERPRETER[:VAR=VALUE,...], got {text!r}")
    env = dict(a.split("=", 1) for a in assignments.split(",") if a)
    return name, interpreter, env


def kernels_of(interpreter, env):
    code = ("import crv_core, json\n"
            "try:\n    from corvane._native import kernels\n"
            "except ImportError:\n    kernels = getattr(crv_core, '_kernels', None)\n"
            "print(json.dumps(kernels() if kernels else {'path': crv_core.__file__, "
            "'instruction_set': 'built in', 'products': 'built in'}))")
    out = subprocess.run([interpreter, "-c", code], env={**os.environ, **env},
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("configs", nargs="+")
    p.add_argument("--scale", type=float, default=0.5)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--reps", type=int, default=5, help="timed epochs per config and round")
    p.add_argument("--workloads", default="1,2,3,4,5,6")
    p.add_argument("--load", type=int, default=0, help="processes that each spin one core")
    p.add_argument("--second-training", action="store_true",
                   help="another training of ours (2 engine threads) in the background")
    args = p.parse_args()
    with BackgroundLoad(args.load, args.second_training) as load:
        print(load.describe(), flush=True)
        compare(args)


def compare(args):
    configs = [parse_config(c) for c in args.configs]

    for name, interpreter, env in configs:
        info = kernels_of(interpreter, env)
        print(f"{name}: {interpreter} {env or ''} -> {info['path']} "
              f"({info['instruction_set']}, products by {info['products']})", flush=True)

    rounds = {name: {} for name, _, _ in configs}
    with tempfile.TemporaryDirectory() as tmp:
        for r in range(args.rounds):
            for name, interpreter, env in configs:
                out = Path(tmp) / f"{name}-{r}.json"
                subprocess.run([interpreter, str(HERE / "run.py"), "--crv-only", "--no-alloc",
                                "--no-one-thread",
                                "--scale", str(args.scale), "--reps", str(args.reps),
                                "--max-reps", str(args.reps), "--workloads", args.workloads,
                                "--json", str(out), "--out", str(Path(tmp) / "md")],
                               env={**os.environ, **env}, check=True, capture_output=True)
                for key, row in json.loads(out.read_text()).items():
                    if key.startswith("_"):
                        continue
                    rounds[name].setdefault(key, []).extend(row["rounds"]["crv_core"])
                print(f"round {r + 1}/{args.rounds}: {name} done "
                      f"(load average {os.getloadavg()[0]:.2f})", flush=True)

    names = [name for name, _, _ in configs]
    first = names[0]
    title = "| workload | " + " | ".join(names) + " | " + " | ".join(
        f"{n}/{first}" for n in names[1:]) + " |"
    lines = [title, "|" + "---|" * (title.count("|") - 1)]
    for key in sorted(rounds[first], key=int):
        med = {n: statistics.median(rounds[n][key]) for n in names}
        cells = [f"w{key}"] + [f"{med[n] * 1e3:.1f} ms" for n in names]
        cells += [f"{med[n] / med[first]:.2f}" for n in names[1:]]
        lines.append("| " + " | ".join(cells) + " |")
    print("\n" + "\n".join(lines))
    print(f"load average at the end {os.getloadavg()[0]:.2f}")
    print(f"\nmedians over {args.rounds} rounds x {args.reps} timed epochs (calls for w6); "
          f"scale {args.scale}")


if __name__ == "__main__":
    sys.exit(main())
