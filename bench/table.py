"""The issue-28 tables from `run.py --json` files of one run per load: one table per load in the
format of bench/README.md, then every target met or not.

    python3 bench/table.py load0=results/load-0.json load1=results/load-1.json ...

A NAME is `load0`, `load1`, `load2` (N processes spinning one core each) or `train` (a second
training of ours beside the bench).
"""

import statistics
import sys
from pathlib import Path

import json

sys.path.insert(0, str(Path(__file__).resolve().parent))
from run import best_peer, fmt_time, ratio_spread  # noqa: E402

TITLES = {"1": "784-128-10, batch 64", "2": "digits 64-64-10, batch 32",
          "3": "1024-1024-1024-10, batch 256", "4": "conv, batch 64",
          "5": "BN + dropout, batch 64", "6": "predict 10,000 rows"}
# ours / best peer, per load (the table); "train" has no target of its own.
TARGETS = {"1": (0.6, 0.8, 1.0), "2": (0.3, 0.4, 0.5), "3": (0.85, 1.0, 1.0),
           "4": (0.5, 0.8, 1.0), "5": (0.7, 0.9, 1.0), "6": (0.6, 0.8, 1.0)}
# Workload 3 at load 0 also needs this share of the same run's NumPy product peak.
PEAK_SHARE = 0.80
# Ours on its default threads against ours on one thread, at every load but 0.
ONE_THREAD_LIMIT = 1.1
PEERS = ["crv_core", "crv_core 1t", "torch eager", "torch.compile", "sklearn MLP", "jax jit",
         "jax scan"]


def spread_text(spread, half=False):
    """The ratio's spread (or half of it, as ±), or why there is none (fewer than 5 rounds)."""
    if spread == float("inf"):
        return "— (< 5 rounds)"
    return f"±{100 * spread / 2:.0f}%" if half else f"{100 * spread:.0f}%"


def load_index(name):
    return int(name[4:]) if name.startswith("load") else None


def table(name, raw):
    run = raw["_run"]
    index = load_index(name)
    keys = [k for k in raw if not k.startswith("_")]
    present = [p for p in PEERS if any(p in raw[k]["times"] for k in keys)]
    lines = [f"**{'quiet (load 0)' if index == 0 else name}**: "
             + "; ".join(line for line in run["header"] if line.startswith(("machine", "load:")))]
    head = (["#", "workload"] + present
            + ["best peer", "crv/best", "spread", "rounds", "target", "met", "crv/crv 1t", "met"])
    lines += ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    verdicts = []
    for key in keys:
        times = raw[key]["rounds"]
        med = {k: statistics.median(v) for k, v in times.items()}
        best = best_peer(times)
        ratio = med["crv_core"] / med[best]
        spread = ratio_spread(times["crv_core"], times[best])
        cells = [key, TITLES.get(key, key)] + [fmt_time(med.get(p)) for p in present]
        share = None
        if key == "3" and run.get("peak") and run.get("flops", {}).get("3"):
            rate = run["flops"]["3"] / med["crv_core"] / 1e9
            share = rate / run["peak"][0]
            cells[2] += f" ({rate:.0f} GFLOP/s, {100 * share:.0f}% of peak)"
        target = TARGETS.get(key, (None,) * 3)[index] if index is not None and index <= 2 else None
        met = "—" if target is None else ("yes" if ratio <= target else "no")
        if key == "3" and index == 0 and share is not None:
            peak_ok = share >= PEAK_SHARE
            met = "yes" if met == "yes" and peak_ok else f"no ({'ratio' if met != 'yes' else ''}" \
                f"{' and ' if met != 'yes' and not peak_ok else ''}{'peak' if not peak_ok else ''})"
        one = med["crv_core"] / med["crv_core 1t"] if "crv_core 1t" in med else None
        one_met = "—" if one is None or index == 0 else ("yes" if one <= ONE_THREAD_LIMIT else "no")
        cells += [best, f"{ratio:.2f}", spread_text(spread), str(len(times["crv_core"])),
                  "—" if target is None else f"<= {target}", met,
                  "—" if one is None else f"{one:.2f}", one_met]
        lines.append("| " + " | ".join(cells) + " |")
        verdicts.append((key, ratio, spread, target, met, one, one_met))
    if run.get("peak"):
        lines.append(f"\nNumPy's float32 2048^3 product in the same run: {run['peak'][0]:.0f} GFLOP/s "
                     f"median, {run['peak'][1]:.0f} best.")
    lines += [f"- {note}" for note in run["notes"] if "load average" in note]
    return lines, verdicts


def main():
    runs = []
    for arg in sys.argv[1:]:
        name, _, path = arg.partition("=")
        runs.append((name, json.loads(Path(path).read_text())))
    out, summary = [], {}
    for name, raw in runs:
        lines, verdicts = table(name, raw)
        out += lines + [""]
        summary[name] = {v[0]: v for v in verdicts}
    names = [name for name, _ in runs]
    head = ["workload"] + [f"{n}: crv/best (target, met)" for n in names] + \
        [f"{n}: crv/crv 1t" for n in names if load_index(n) != 0]
    out += ["**Targets**", "", "| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    keys = sorted({k for s in summary.values() for k in s}, key=int)
    for key in keys:
        cells = [f"{key}: {TITLES.get(key, key)}"]
        for n in names:
            v = summary[n].get(key)
            cells.append("—" if v is None else
                         f"{v[1]:.2f} {spread_text(v[2], half=True)}" + ("" if v[3] is None else
                                                                  f" (<= {v[3]}, {v[4]})"))
        for n in names:
            if load_index(n) == 0:
                continue
            v = summary[n].get(key)
            cells.append("—" if v is None or v[5] is None else f"{v[5]:.2f} (<= {ONE_THREAD_LIMIT}, {v[6]})")
        out.append("| " + " | ".join(cells) + " |")
    text = "\n".join(out)
    print(text)
    return text


if __name__ == "__main__":
    main()
