"""crv_core against PyTorch, JAX and scikit-learn on the same workloads, printed as one table.

    python3 bench/run.py [--scale 0.25] [--reps 5] [--max-reps 40] [--no-compile] [--no-jax] [--no-eager]
                         [--crv-only] [--workloads 1,3] [--load N | --second-training]

Every peer trains on the same arrays with the same batch size, epochs and 2 threads. Each
workload is validated once (crv_core against PyTorch and against JAX on identical weights)
before anything is timed. Peers are timed in interleaved rounds (crv, torch, compiled torch,
sklearn, jax jit, jax scan, crv, ...) so that load from other processes on the shared machine hits
all of them alike; the table shows medians, and the ratio column is crv_core against the best
peer of the row. Rounds continue past --reps until that ratio's spread (the width of its 95%
bootstrap interval over paired rounds) is under --target-spread, or --max-reps is reached; the
table says when it is not.

Under --load N, N background processes each spin one core for the whole run (started before the
first measurement, stopped at the end), so every peer meets the same load; --second-training
runs, instead, another process training with corvane's fit on two engine threads, the load a
user makes with a second notebook or a parallel search. crv_core is also timed on one thread
("crv_core 1t"), the reference of the thread policy: at any load, two threads must not be slower.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
import warnings
from pathlib import Path

HERE = Path(__file__).resolve().parent
THREADS = 2
os.environ.setdefault("OMP_NUM_THREADS", str(THREADS))
# XLA sizes its CPU thread pool by the CPUs the process may run on and has no run-time switch
# for it, so on a larger machine the whole benchmark (every peer alike) runs on two CPUs.
# This must happen before JAX starts.
if hasattr(os, "sched_getaffinity") and len(os.sched_getaffinity(0)) > THREADS:
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:THREADS])
sys.path.insert(0, str(HERE))

import numpy as np  # noqa: E402

import crv_core as crv  # noqa: E402
import workloads as W  # noqa: E402
from load import BackgroundLoad  # noqa: E402

# Pause before every timed epoch or call: the worker threads a peer leaves behind keep spinning
# for a while after its last parallel region (OpenBLAS's pthreads yield-spin for ~0.1 s), and on
# two cores they would otherwise steal time from whichever peer runs next.
SETTLE_SECONDS = 0.3


def _engine_kernels():
    """The engine's kernel report (corvane._native.kernels, formerly crv_core._kernels), or None
    for a build from before the kernel objects (compare.py runs those too)."""
    try:
        from corvane._native import kernels
    except ImportError:
        return crv._kernels() if hasattr(crv, "_kernels") else None
    return kernels()


def ratio_spread(crv_times, peer_times, resamples=2000, seed=0):
    """Width of the 95% bootstrap interval of median(crv) / median(peer), relative to that ratio.
    Rounds are resampled in pairs: a round's load hit both peers alike."""
    c, p = np.asarray(crv_times), np.asarray(peer_times)
    rounds = min(len(c), len(p))
    if rounds < 5:   # too few rounds for the interval to mean anything
        return float("inf")
    idx = np.random.default_rng(seed).integers(0, rounds, (resamples, rounds))
    ratios = np.median(c[idx], axis=1) / np.median(p[idx], axis=1)
    lo, hi = np.quantile(ratios, [0.025, 0.975])
    return float((hi - lo) / (np.median(c) / np.median(p)))


def best_peer(times):
    peers = {k: statistics.median(v) for k, v in times.items()
             if not k.startswith("crv_core") and v}
    return min(peers, key=peers.get) if peers else None


def median_times(runners, reps, unit="epoch", max_reps=None, target=None):
    """Warm-up, then interleaved rounds; returns {name: [seconds, ...]} and warm-up times.
    From `reps` rounds on, stops as soon as the ratio of crv_core to the best peer has a spread
    under `target`, or at `max_reps` rounds."""
    first = {}
    for r in runners:
        start = time.perf_counter()
        for _ in range(getattr(r, "warmup", 1)):
            getattr(r, unit)()
        first[r.name] = time.perf_counter() - start
    times = {r.name: [] for r in runners}
    max_reps = max(reps, max_reps or reps)
    for rnd in range(max_reps):
        for r in runners:
            time.sleep(SETTLE_SECONDS)
            if unit == "call":
                # A call of a few milliseconds right after the pause mostly measures the cores
                # waking up (clock ramp, sleeping worker threads): each peer makes one untimed
                # call first, so the timed one is a warm call like the next of a series.
                getattr(r, unit)()
            start = time.perf_counter()
            getattr(r, unit)()
            times[r.name].append(time.perf_counter() - start)
        best = best_peer(times)
        if rnd + 1 >= reps and (best is None or target is None
                                or ratio_spread(times["crv_core"], times[best]) < target):
            break
    return times, first


def try_build(make, name):
    try:
        return make(), None
    except Exception as e:  # a peer that cannot run here is reported, not fatal
        return None, f"{name}: {type(e).__name__}: {str(e).splitlines()[0][:120] if str(e) else ''}"


def dense_flops(wl):
    """Matrix-product FLOPs of one training epoch: forward, weight gradient, and the input
    gradient of every layer but the first (whose input needs none)."""
    per_row = 0
    for i, (_, fan_in, fan_out) in enumerate(s for s in wl.layers if s[0] == "dense"):
        per_row += 2 * fan_in * fan_out * (2 if i == 0 else 3)
    return per_row * wl.samples


def matmul_peak():
    """NumPy float32 2048 x 2048 product, OPENBLAS_CORETYPE/OPENBLAS_L2_SIZE unset, in a child."""
    code = ("import numpy as np, time\n"
            "a = np.random.default_rng(0).random((2048, 2048), dtype=np.float32); b = a.T.copy()\n"
            "a @ b\n"
            "ts = []\n"
            "for _ in range(15):\n"
            "    t = time.perf_counter(); a @ b; ts.append(time.perf_counter() - t)\n"
            "ts.sort(); print(2 * 2048**3 / ts[len(ts) // 2] / 1e9, 2 * 2048**3 / ts[0] / 1e9)\n")
    env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
    env["OPENBLAS_NUM_THREADS"] = str(THREADS)
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    median, best = map(float, out.stdout.split())
    return median, best


def allocations(keys):
    """Heap allocations per steady-state training batch (see alloc_probe.py), per workload."""
    build = HERE.parent / "build" / "bench"
    build.mkdir(parents=True, exist_ok=True)
    shim = build / "alloc_counter.so"
    source = HERE / "alloc_counter.c"
    if not shim.exists() or shim.stat().st_mtime < source.stat().st_mtime:
        subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-Wall", "-o", str(shim), str(source), "-ldl"],
                       check=True)
    result = {}
    for key in keys:
        env = dict(os.environ, LD_PRELOAD=str(shim))
        out = subprocess.run([sys.executable, str(HERE / "alloc_probe.py"), key], env=env,
                             capture_output=True, text=True)
        if out.returncode != 0:
            result[key] = ("error", out.stderr.strip().splitlines()[-1:])
            continue
        _, calls, size = out.stdout.split()
        result[key] = (float(calls), float(size))
    return result


def cold_start(runs):
    def once(module):
        start = time.perf_counter()
        subprocess.run([sys.executable, "-c", f"import {module}"], check=True)
        return time.perf_counter() - start
    times = {"crv_core": [], "torch": [], "(bare interpreter)": []}
    for _ in range(runs):
        times["crv_core"].append(once("crv_core"))
        times["torch"].append(once("torch"))
        times["(bare interpreter)"].append(once("sys"))
    return {k: statistics.median(v) for k, v in times.items()}


def installed_size():
    import torch

    def tree(path):
        return sum(f.stat().st_size for f in Path(path).rglob("*") if f.is_file())
    torch_dir = Path(torch.__file__).parent
    lib = Path(torch_dir.parent)
    extra = sum(tree(p) for p in lib.glob("torch-*.dist-info"))
    return {"crv_core": Path(crv.__file__).stat().st_size, "torch": tree(torch_dir) + extra}


def environment():
    lines = []
    try:
        model = next(l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name"))
    except (OSError, StopIteration):
        model = "unknown CPU"
    lines.append(f"machine: {model}, {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.2f}")
    kernels = _engine_kernels()
    if kernels is not None:
        lines.append(f"crv_core: {crv.__file__}; kernels {kernels['path']} ({kernels['instruction_set']}, "
                     f"products by {kernels['products']})")
    else:  # a build from before the kernel objects (compare.py runs those too)
        lines.append(f"crv_core: {crv.__file__}; one object, no kernel dispatch")
    env = {k: v for k, v in os.environ.items() if k.startswith(("OPENBLAS", "OMP_", "GOMP", "MKL"))}
    lines.append(f"threads: {THREADS}; environment {env or '{}'}")
    return lines


def fmt_time(seconds):
    if seconds is None:
        return "—"
    return f"{seconds * 1e3:.1f} ms" if seconds < 10 else f"{seconds:.2f} s"


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--scale", type=float, default=0.5, help="fraction of the sample counts (same for every peer)")
    p.add_argument("--reps", type=int, default=5, help="least timed epochs per peer (after warm-up)")
    p.add_argument("--max-reps", type=int, default=40,
                   help="most timed epochs per peer while the ratio's spread is above --target-spread")
    p.add_argument("--target-spread", type=float, default=0.10,
                   help="width of the 95%% interval of crv / best peer, relative to it")
    p.add_argument("--workloads", default="1,2,3,4,5,6,7")
    p.add_argument("--no-compile", action="store_true", help="skip torch.compile (slow to compile)")
    p.add_argument("--no-jax", action="store_true", help="skip the JAX peers")
    p.add_argument("--no-eager", action="store_true",
                   help="do not time torch eager and scikit-learn in training (the slow peers; "
                        "torch still validates)")
    p.add_argument("--crv-only", action="store_true", help="time crv_core alone (back-end comparisons)")
    p.add_argument("--no-alloc", action="store_true")
    p.add_argument("--load", type=int, default=0,
                   help="background processes that each spin one core during the whole run")
    p.add_argument("--second-training", action="store_true",
                   help="run another training of ours (2 engine threads) in the background instead")
    p.add_argument("--no-one-thread", action="store_true",
                   help="do not time crv_core on one thread beside its default")
    p.add_argument("--out", default=str(HERE / "results"))
    p.add_argument("--json", help="also write the raw timings and allocation counts here")
    args = p.parse_args()
    warnings.filterwarnings("ignore")
    with BackgroundLoad(args.load, args.second_training) as load:
        run(args, load)


def run(args, load):
    keys = args.workloads.split(",")

    header = environment()
    if not args.crv_only:  # torch brings its own OpenMP runtime: keep it out of crv-only runs
        import torch
        torch.set_num_threads(THREADS)
        header.append(f"torch {torch.__version__}; scikit-learn {__import__('sklearn').__version__}")
    use_jax = not args.crv_only and not args.no_jax
    if use_jax:
        import jax
        import optax
        import jax_peer
        header.append(f"jax {jax.__version__} ({jax.devices()[0].platform}); optax {optax.__version__}; "
                      f"CPUs this process may use: {len(os.sched_getaffinity(0))}")
    header.append(f"sample counts scaled by {args.scale} for every peer; {args.reps} timed reps after warm-up")
    header.append(load.describe())
    for line in header:
        print(line, flush=True)

    train = [wl for wl in W.make_workloads(args.scale) if wl.key in keys]
    rows, notes = [], []
    peak = None
    if "3" in keys and not args.crv_only:
        peak = matmul_peak()
        print(f"float32 matmul peak (NumPy 2048^3): {peak[0]:.0f} GFLOP/s median, {peak[1]:.0f} best", flush=True)

    for wl in train:
        if not args.crv_only:
            print(f"workload {wl.key}: validated against torch ({W.validate(wl)})", flush=True)
            if use_jax:
                print(f"workload {wl.key}: validated against jax ({jax_peer.validate(wl)})", flush=True)
        runners = [W.CrvTrainer(wl)]
        if not args.no_one_thread:
            runners.append(W.CrvTrainer(wl, threads=1))
        if not args.crv_only and not args.no_eager:
            runners.append(W.TorchTrainer(wl))
        if not args.crv_only:
            if not args.no_compile:
                comp, err = try_build(lambda: W.TorchTrainer(wl, compiled=True), "torch.compile")
                if comp is not None:
                    comp.warmup = 2
                    runners.append(comp)
                else:
                    notes.append(f"workload {wl.key}: {err}")
            if wl.sklearn_hidden is not None and not args.no_eager:
                runners.append(W.SklearnTrainer(wl))
            if use_jax:
                for make in (jax_peer.JaxStepTrainer, jax_peer.JaxScanTrainer):
                    runner = make(wl)
                    runner.warmup = 2   # compiles the full and the partial batch's shapes first
                    runners.append(runner)
        timing = dict(max_reps=args.max_reps, target=None if args.crv_only else args.target_spread)
        before = os.getloadavg()[0]
        try:
            times, first = median_times(runners, args.reps, **timing)
        except Exception as e:
            bad = [r for r in runners if r.name == "torch.compile"]
            if not bad:
                raise
            notes.append(f"workload {wl.key}: torch.compile failed: {type(e).__name__}: {str(e)[:120]}")
            runners.remove(bad[0])
            times, first = median_times(runners, args.reps, **timing)
        med = {k: statistics.median(v) for k, v in times.items()}
        spread = (max(times["crv_core"]) - min(times["crv_core"])) / med["crv_core"]
        notes.append(f"workload {wl.key}: load average {before:.2f} before, {os.getloadavg()[0]:.2f} after")
        for name in ("jax jit", "jax scan"):
            if name in first:
                notes.append(f"workload {wl.key}: {name} warm-up (compile + 2 epochs) {first[name]:.1f} s")
        if "torch.compile" in med:
            notes.append(f"workload {wl.key}: torch.compile warm-up (compile + 2 epochs) "
                         f"{first['torch.compile']:.1f} s")
        extra = ""
        if wl.key == "3":
            flops = dense_flops(wl)
            extra = "; ".join(f"{k} {flops / v / 1e9:.0f} GFLOP/s" for k, v in med.items())
            if peak:
                rate = flops / med["crv_core"] / 1e9
                # The median peak is the fair reference on a quiet machine; on a busy one it
                # sinks with everything else, so the share of the best run is shown as well.
                extra += (f" (peak {peak[0]:.0f} median, {peak[1]:.0f} best; crv at "
                          f"{100 * rate / peak[0]:.0f}% of the median, {100 * rate / peak[1]:.0f}% of the best)")
        rows.append((wl, "epoch", med, spread, extra, times))
        print(f"workload {wl.key}: " + ", ".join(f"{k} {fmt_time(v)}" for k, v in med.items())
              + (f"; {extra}" if extra else ""), flush=True)

    if "6" in keys:
        wl1 = W.make_workloads(args.scale)[0]
        x = wl1.data[0][:10000]
        crv_trainer = W.CrvTrainer(wl1)

        class CrvPredict:
            def __init__(self, threads=None):
                self.name = "crv_core" if threads is None else f"crv_core {threads}t"
                self.threads = threads

            def call(self):
                with W.engine_threads(self.threads):
                    crv_trainer.model.predict(x)
        runners = [CrvPredict()] + ([] if args.no_one_thread else [CrvPredict(1)])
        before = os.getloadavg()[0]
        if not args.crv_only:
            net = W.torch_net(wl1)
            W.copy_crv_to_torch(crv_trainer.model, net)
            net.eval()
            xt = torch.from_numpy(x)

            class TorchPredict:
                name = "torch eager"
                def call(self):
                    with torch.no_grad():
                        net(xt)
            sk = W.SklearnTrainer(wl1)
            sk.epoch()

            class SkPredict:
                name = "sklearn MLP"
                def call(self):
                    sk.clf.predict_proba(x)
            runners += [TorchPredict(), SkPredict()]
            if use_jax:
                jax_call = jax_peer.predictor(crv_trainer.model, wl1)

                class JaxPredict:
                    name = "jax jit"
                    warmup = 2
                    def call(self):
                        jax_call(x)
                runners.append(JaxPredict())
        times, _ = median_times(runners, max(15, 3 * args.reps), unit="call",
                                max_reps=max(args.max_reps, 15, 3 * args.reps),
                                target=None if args.crv_only else args.target_spread)
        med = {k: statistics.median(v) for k, v in times.items()}
        spread = (max(times["crv_core"]) - min(times["crv_core"])) / med["crv_core"]
        notes.append(f"workload 6: load average {before:.2f} before, {os.getloadavg()[0]:.2f} after")
        pseudo = W.Workload("6", "inference: predict 10,000 rows, 784-128-10", [], 10000, 10000)
        rows.append((pseudo, "call", med, spread, "", times))
        print("workload 6: " + ", ".join(f"{k} {fmt_time(v)}" for k, v in med.items()), flush=True)

    alloc = {}
    if not args.no_alloc:
        alloc = allocations([wl.key for wl in train])
        print(f"allocations per batch: {alloc}", flush=True)

    cold = size = None
    if "7" in keys and not args.crv_only:
        cold = cold_start(7)
        size = installed_size()

    # ---- the table ----
    peers = ["crv_core"] + ([] if args.no_one_thread else ["crv_core 1t"])
    if not args.crv_only:
        peers += ["torch eager", "torch.compile", "sklearn MLP"] + ([] if args.no_jax else ["jax jit", "jax scan"])
    out = []
    title = "| # | workload | samples | per | " + " | ".join(peers)
    if not args.crv_only:
        title += " | best peer | crv/best | ratio spread"
    title += " | crv spread | rounds | allocs/batch |"
    if not args.no_one_thread:
        title = title.replace(" | crv spread", " | crv/crv 1t | crv spread")
    out.append(title)
    out.append("|" + "---|" * (title.count("|") - 1))
    per_peer = []
    for wl, per, med, spread, _, times in rows:
        cells = [wl.key, wl.title, f"{wl.samples:,}", per]
        cells += [fmt_time(med.get(pk)) for pk in peers]
        if not args.crv_only:
            best = best_peer(times)
            width = ratio_spread(times["crv_core"], times[best])
            cells += [best, f"{med['crv_core'] / med[best]:.2f}",
                      f"{100 * width:.0f}%" + ("" if width < args.target_spread else " (over target)")]
            per_peer.append(f"workload {wl.key}: crv/peer " + ", ".join(
                f"{k} {med['crv_core'] / v:.2f} (spread {100 * ratio_spread(times['crv_core'], times[k]):.0f}%)"
                for k, v in med.items() if k != "crv_core"))
        if not args.no_one_thread:
            cells.append(f"{med['crv_core'] / med['crv_core 1t']:.2f}")
        cells.append(f"{100 * spread:.0f}%")
        cells.append(str(len(times["crv_core"])))
        a = alloc.get(wl.key)
        cells.append("—" if a is None else (f"{a[0]:g} ({a[1] / 1024:.0f} KiB)" if a[0] != "error" else "error"))
        out.append("| " + " | ".join(cells) + " |")
    blank = " |" * (len(peers) - 2 + (0 if args.crv_only else 3) + 3 + (0 if args.no_one_thread else 1))
    if cold:
        gap = "" if args.no_one_thread else " |"  # the crv_core 1t column
        out.append(f"| 7 | import cold start | | call | {fmt_time(cold['crv_core'])} |{gap} {fmt_time(cold['torch'])} |"
                   f" (crv/torch {cold['crv_core'] / cold['torch']:.2f})" + blank)
        out.append(f"| 7 | installed size | | | {size['crv_core'] / 2**20:.1f} MiB |{gap} {size['torch'] / 2**20:.0f} MiB |"
                   f" (crv/torch {size['crv_core'] / size['torch']:.4f})" + blank)
    lines = out + [""] + per_peer
    for wl, _, _, _, extra, _ in rows:
        if extra:
            lines.append(f"workload {wl.key}: {extra}")
    if cold:
        lines.append(f"cold start of a bare interpreter: {fmt_time(cold['(bare interpreter)'])}")
    lines += notes
    lines.append("times are medians over the rounds; crv/best = crv_core / fastest peer of the row (below 1: crv_core "
                 "faster); ratio spread = width of the 95% bootstrap interval of that ratio over paired rounds, "
                 f"target under {100 * args.target_spread:.0f}%; crv spread = (max - min) / median of crv_core's rounds")
    text = "\n".join(header + [""] + lines)
    print("\n" + "\n".join(lines))
    if args.json:
        raw = {wl.key: {"times": {k: v for k, v in med.items()}, "rounds": times, "alloc": alloc.get(wl.key)}
               for wl, _, med, _, _, times in rows}
        raw["_run"] = {"header": header, "notes": notes, "load": args.load,
                       "second_training": args.second_training, "peak": peak,
                       "flops": {wl.key: dense_flops(wl) for wl in train if wl.key == "3"},
                       "cold": cold, "size": size}
        Path(args.json).write_text(json.dumps(raw))
    Path(args.out).mkdir(parents=True, exist_ok=True)
    stamp = time.strftime("%Y%m%d-%H%M%S")
    (Path(args.out) / f"bench-{stamp}{'-crv' if args.crv_only else ''}.md").write_text(text + "\n")


if __name__ == "__main__":
    main()
