"""A 24-configuration GridSearchCV (cv=3) on scikit-learn's bundled digits: corvane.sklearn's
MLPClassifier against scikit-learn's MLPClassifier with the same grid, both with n_jobs=2.

Ours runs four ways: joblib's default process backend (loky), the threading backend (the engine
releases the interpreter lock for whole epochs), one job (the baseline the two parallel runs
should halve), and on a Dask LocalCluster (two worker processes, one thread each) through
joblib's Dask backend. scikit-learn runs with loky, as GridSearchCV(n_jobs=2) does by default.

Every estimator starts from random_state=0 and the default stopping rule (tol 1e-4, 10 epochs
without improvement, at most 200 epochs). The table gives, per run, the median wall time over
the rounds with its range, the process's CPU seconds (threads and one job only: worker
processes are not counted), and the mean cross-validated accuracy over the 24 configurations
and the best one. Rounds interleave the runs; each backend is warmed once first (workers
started, packages imported), so the times are those of a warm pool. The target: corvane's
process-backend search in at most 0.2x scikit-learn's wall time at equal or better mean
accuracy. The machine's load average is printed: on a shared machine every figure moves.

    python bench/gridsearch.py [--rounds 3] [--skip-dask] [--json results.json]
"""

from __future__ import annotations

import argparse
import json
import logging
import os
import resource
import statistics
import time
import warnings
from collections.abc import Callable
from typing import Any

import joblib
import numpy as np
from sklearn.datasets import load_digits
from sklearn.exceptions import ConvergenceWarning
from sklearn.model_selection import GridSearchCV, ParameterGrid
from sklearn.neural_network import MLPClassifier as ScikitMLP

from corvane.sklearn import MLPClassifier

GRID = {
    "hidden_layer_sizes": [(64,), (128,), (64, 64)],
    "alpha": [1e-4, 1e-2],
    "learning_rate_init": [1e-3, 3e-3],
    "batch_size": [64, 200],
}
CV = 3
N_JOBS = 2


def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def search(estimator: Any, X: np.ndarray, y: np.ndarray, backend: str, n_jobs: int,
           grid: dict[str, list[Any]] = GRID) -> tuple[float, float, float, float]:
    """(wall seconds, CPU seconds of this process, mean CV accuracy, best CV accuracy)."""
    searcher = GridSearchCV(estimator, grid, cv=CV, n_jobs=n_jobs)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        cpu, start = cpu_seconds(), time.perf_counter()
        with joblib.parallel_backend(backend, n_jobs=n_jobs):
            searcher.fit(X, y)
        wall = time.perf_counter() - start
    scores = searcher.cv_results_["mean_test_score"]
    return wall, cpu_seconds() - cpu, float(np.mean(scores)), float(np.max(scores))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--skip-dask", action="store_true")
    parser.add_argument("--json", help="also write the results to this file")
    options = parser.parse_args()

    digits = load_digits()
    X, y = digits.data / 16.0, digits.target
    ours, theirs = MLPClassifier(random_state=0), ScikitMLP(random_state=0)
    runs: dict[str, Callable[[], tuple[float, float, float, float]]] = {
        "scikit-learn, processes": lambda: search(theirs, X, y, "loky", N_JOBS),
        "corvane, processes": lambda: search(ours, X, y, "loky", N_JOBS),
        "corvane, threads": lambda: search(ours, X, y, "threading", N_JOBS),
        "corvane, one job": lambda: search(ours, X, y, "sequential", 1),
    }
    cluster = client = None
    if not options.skip_dask:
        import distributed

        cluster = distributed.LocalCluster(n_workers=N_JOBS, threads_per_worker=1,
                                           processes=True, host="127.0.0.1",
                                           dashboard_address="127.0.0.1:0",
                                           silence_logs=logging.ERROR)
        client = distributed.Client(cluster)
        runs["corvane, Dask LocalCluster"] = lambda: search(ours, X, y, "dask", -1)

    print(f"digits {X.shape}, {len(ParameterGrid(GRID))} configurations x cv={CV}, "
          f"n_jobs={N_JOBS}; load average {os.getloadavg()}")
    warm = {"hidden_layer_sizes": [(8,)], "max_iter": [2]}
    for name, run in runs.items():  # start the pools and import everything once
        estimator = theirs if name.startswith("scikit") else ours
        backend = {"processes": "loky", "threads": "threading", "one job": "sequential",
                   "Dask LocalCluster": "dask"}[name.split(", ")[1]]
        search(estimator, X, y, backend, N_JOBS if backend != "sequential" else 1, warm)

    results: dict[str, list[tuple[float, float, float, float]]] = {name: [] for name in runs}
    for round_index in range(options.rounds):
        for name, run in runs.items():
            results[name].append(run())
            wall, cpu, mean, best = results[name][-1]
            print(f"  round {round_index + 1} {name:30s} {wall:7.2f} s  mean {mean:.4f}  "
                  f"best {best:.4f}", flush=True)
    print(f"load average after: {os.getloadavg()}")

    reference = statistics.median(r[0] for r in results["scikit-learn, processes"])
    print(f"\n{'search':30s} {'wall s (median, range)':>26s} {'CPU s':>7s} {'vs sklearn':>10s} "
          f"{'mean acc':>9s} {'best acc':>9s}")
    summary = {}
    for name, values in results.items():
        walls = [v[0] for v in values]
        wall = statistics.median(walls)
        cpu = "" if "processes" in name or "Dask" in name else \
            f"{statistics.median(v[1] for v in values):.1f}"
        mean, best = values[0][2], values[0][3]  # every round computes the same scores
        print(f"{name:30s} {wall:9.2f} ({min(walls):6.2f}-{max(walls):6.2f}) {cpu:>7s} "
              f"{wall / reference:9.3f}x {mean:9.4f} {best:9.4f}")
        summary[name] = {"wall_seconds": walls, "mean_accuracy": mean, "best_accuracy": best}
    ratio = statistics.median(r[0] for r in results["corvane, processes"]) / reference
    accurate = results["corvane, processes"][0][2] >= results["scikit-learn, processes"][0][2]
    met = ratio <= 0.2 and accurate
    print(f"\ntarget (processes: <= 0.2x scikit-learn's wall time at equal or better mean "
          f"accuracy): {'met' if met else 'NOT met'} ({ratio:.3f}x, mean accuracy "
          f"{'equal or better' if accurate else 'lower'})")
    if options.json:
        with open(options.json, "w", encoding="utf-8") as file:
            json.dump({"grid": {k: [list(v) if isinstance(v, tuple) else v for v in values]
                                for k, values in GRID.items()},
                       "runs": summary, "ratio": ratio, "target_met": met}, file, indent=1)
    if client is not None and cluster is not None:
        client.close()
        cluster.close()


if __name__ == "__main__":
    main()
