"""corvane.sklearn's MLPs against scikit-learn's, same data and settings, in the same run.

    python3 bench/sklearn_parity.py                      # modest default (1 seed, 60 epochs)
    python3 bench/sklearn_parity.py --seeds 3 --max-iter 200 --markdown   # the full table

For every dataset (digits, breast_cancer, wine: classifiers; diabetes: regressor), solver
("adam", "sgd", "lbfgs") and activation ("identity", "logistic", "tanh", "relu"): 5-fold
cross-validation, repeated over the seeds (the seed is the estimators' random_state and the
folds' shuffle), of a pipeline that standardises the features (and, for diabetes, the target)
before the MLP (hidden_layer_sizes=(64,), every other parameter at scikit-learn's default but
max_iter). Both libraries get the same folds and settings. The table shows, per row, the mean
test score of each (accuracy, or R^2 for diabetes), their difference, and the mean fit time of
each with its ratio. A row passes when the means are within 1 point (0.01) of accuracy or 0.02
of R^2. Fits alternate between the two libraries, so load from other processes hits both alike.
Both compute on one thread (scikit-learn's BLAS limited through threadpoolctl; the estimators'
n_threads=1), as in a parallel search: on a shared machine a multithreaded BLAS spends most of
a small fit waiting for its threads.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
import warnings

import numpy as np
from threadpoolctl import threadpool_limits
from sklearn.compose import TransformedTargetRegressor
from sklearn.datasets import load_breast_cancer, load_diabetes, load_digits, load_wine
from sklearn.exceptions import ConvergenceWarning
from sklearn.model_selection import KFold, StratifiedKFold
from sklearn.neural_network import MLPClassifier, MLPRegressor
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

import corvane.sklearn as ours

DATASETS = {
    "digits": (load_digits, True),
    "breast_cancer": (load_breast_cancer, True),
    "wine": (load_wine, True),
    "diabetes": (load_diabetes, False),
}
SOLVERS = ("adam", "sgd", "lbfgs")
ACTIVATIONS = ("identity", "logistic", "tanh", "relu")


def estimator(library: str, classify: bool, solver: str, activation: str, seed: int,
              max_iter: int):
    settings = dict(hidden_layer_sizes=(64,), solver=solver, activation=activation,
                    random_state=seed, max_iter=max_iter)
    if library == "corvane":
        mlp = (ours.MLPClassifier if classify else ours.MLPRegressor)(**settings)
    else:
        mlp = (MLPClassifier if classify else MLPRegressor)(**settings)
    if not classify:
        mlp = TransformedTargetRegressor(mlp, transformer=StandardScaler())
    return make_pipeline(StandardScaler(), mlp)


def run(args: argparse.Namespace) -> list[dict[str, object]]:
    rows = []
    for name in args.datasets.split(","):
        load, classify = DATASETS[name]
        X, y = load(return_X_y=True)
        for solver in args.solvers.split(","):
            for activation in args.activations.split(","):
                scores: dict[str, list[float]] = {"corvane": [], "sklearn": []}
                times: dict[str, list[float]] = {"corvane": [], "sklearn": []}
                for seed in range(args.seeds):
                    folds = (StratifiedKFold if classify else KFold)(
                        5, shuffle=True, random_state=seed)
                    for fold, (train, test) in enumerate(folds.split(X, y)):
                        # Alternate which library goes first, fold by fold.
                        order = ("corvane", "sklearn") if fold % 2 == 0 else ("sklearn", "corvane")
                        for library in order:
                            model = estimator(library, classify, solver, activation, seed,
                                              args.max_iter)
                            began = time.perf_counter()
                            model.fit(X[train], y[train])
                            times[library].append(time.perf_counter() - began)
                            scores[library].append(model.score(X[test], y[test]))
                mean = {lib: statistics.fmean(scores[lib]) for lib in scores}
                seconds = {lib: statistics.fmean(times[lib]) for lib in times}
                limit = 0.01 if classify else 0.02
                row = dict(dataset=name, solver=solver, activation=activation,
                           metric="accuracy" if classify else "R2",
                           ours=mean["corvane"], theirs=mean["sklearn"],
                           difference=mean["corvane"] - mean["sklearn"],
                           ok=mean["corvane"] >= mean["sklearn"] - limit,
                           within=abs(mean["corvane"] - mean["sklearn"]) <= limit,
                           our_seconds=seconds["corvane"], their_seconds=seconds["sklearn"])
                rows.append(row)
                print(format_row(row, args.markdown), flush=True)
    return rows


def format_row(row: dict[str, object], markdown: bool) -> str:
    cells = [row["dataset"], row["solver"], row["activation"], row["metric"],
             f"{row['ours']:.4f}", f"{row['theirs']:.4f}", f"{row['difference']:+.4f}",
             "yes" if row["within"] else ("better" if row["ok"] else "NO"),
             f"{row['our_seconds']:.3f}", f"{row['their_seconds']:.3f}",
             f"{row['our_seconds'] / row['their_seconds']:.2f}"]
    return ("| " + " | ".join(map(str, cells)) + " |") if markdown else "  ".join(map(str, cells))


HEADER = ["dataset", "solver", "activation", "metric", "corvane", "scikit-learn", "difference",
          "within", "corvane fit s", "scikit-learn fit s", "time ratio"]


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--seeds", type=int, default=1)
    p.add_argument("--max-iter", type=int, default=60)
    p.add_argument("--datasets", default=",".join(DATASETS))
    p.add_argument("--solvers", default=",".join(SOLVERS))
    p.add_argument("--activations", default=",".join(ACTIVATIONS))
    p.add_argument("--markdown", action="store_true")
    args = p.parse_args()
    warnings.simplefilter("ignore", ConvergenceWarning)
    print(f"# seeds {args.seeds}, 5 folds, max_iter {args.max_iter}, python {sys.version.split()[0]}, "
          f"cpus {os.cpu_count()}, load {os.getloadavg()[0]:.2f}")
    if args.markdown:
        print("| " + " | ".join(HEADER) + " |")
        print("|" + "---|" * len(HEADER))
    else:
        print("  ".join(HEADER))
    with threadpool_limits(1):
        rows = run(args)
    failed = [r for r in rows if not r["ok"]]
    print(f"# {len(rows) - len(failed)} of {len(rows)} rows within the limits or better; "
          f"load {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
