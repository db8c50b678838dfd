"""What corvane's fit costs over the same training written against crv_core by hand.

Both sides do the same work from the same initial weights: one-hot targets, a shuffling training
loader and the validation loaders, a traced graph (Adam, softmax cross-entropy, L2), then per
epoch a seeded reset, one fast_loop and the evaluate passes over the validation samples; when
fit computes accuracy, the hand loop computes it too (a predict over the training and the
validation samples). The two are checked to give the same validation losses before anything is
timed. fit adds its checks of the data, the history and its bookkeeping. Rounds alternate between the two, and the table gives the median time of each,
the ratio of the medians and the spread of the per-round ratios.

    python bench/fit_overhead.py [--rounds 7] [--scale 0.25] [--epochs-digits 30] [--epochs-mlp 5]

Workloads: scikit-learn's 1,797 digits with a 64-128-10 network (batch 32, 300 validation
samples), and the 784-128-10 workload of bench/workloads.py (batch 64, synthetic MNIST-shaped
rows, 10% held out for validation).
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
from collections.abc import Callable

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import corvane  # noqa: E402
import crv_core  # noqa: E402
from corvane._training import LOADER_STREAM, derive_seed  # noqa: E402
from workloads import L2, LEARNING_RATE, make_workloads  # noqa: E402

VALIDATION_BATCH = 1024  # fit's validation batch; the hand loop splits the same way


def build(sizes: tuple[int, ...]) -> corvane.Sequential:
    corvane.set_seed(0)
    layers: list[crv_core.Layer] = []
    for i, (n_in, n_out) in enumerate(zip(sizes, sizes[1:])):
        layers.append(corvane.Dense(n_in, n_out))
        if i < len(sizes) - 2:
            layers.append(corvane.ReLU())
    return corvane.Sequential(*layers)


def one_hot(labels: np.ndarray, classes: int) -> np.ndarray:
    out = np.zeros((labels.size, classes), dtype=np.float32)
    out[np.arange(labels.size), labels] = 1.0
    return out


def run_fit(sizes, data, epochs, batch, metrics) -> tuple[float, list[float]]:
    X, y, X_val, y_val = data
    model = build(sizes)
    start = time.perf_counter()
    history = model.fit(X, y, epochs=epochs, batch_size=batch, validation_data=(X_val, y_val),
                        optimizer=corvane.Adam(LEARNING_RATE), l2=L2, metrics=metrics,
                        verbose=0, seed=0)
    return time.perf_counter() - start, history["val_loss"]


def run_hand(sizes, data, epochs, batch, metrics) -> tuple[float, list[float]]:
    X, y, X_val, y_val = data
    model = build(sizes)
    start = time.perf_counter()
    classes = sizes[-1]
    features = np.ascontiguousarray(X, dtype=np.float32)
    val_features = np.ascontiguousarray(X_val, dtype=np.float32)
    # fit's seeding, so that both sides shuffle alike and give the same numbers.
    crv_core.set_seed(derive_seed(0, LOADER_STREAM))
    loader = crv_core.DataLoader(features, one_hot(y, classes), batch, True)
    rows = len(val_features)
    size = min(rows, VALIDATION_BATCH)
    full = rows - rows % size
    targets = one_hot(y_val, classes)
    parts = [(crv_core.DataLoader(val_features[:full], targets[:full], size, False), full)]
    if full < rows:
        parts.append((crv_core.DataLoader(val_features[full:], targets[full:], rows - full,
                                          False), rows - full))
    graph = crv_core.JITGraph(model, crv_core.Adam(LEARNING_RATE),
                              crv_core.SoftmaxCrossEntropyLoss(), crv_core.L2Regularizer(L2))
    val_losses = []
    for epoch in range(epochs):
        crv_core.set_seed(derive_seed(0, epoch))
        loader.reset()
        if epoch == 0:
            graph.trace_batch(loader)
        graph.fast_loop(loader)
        total = 0.0
        for part, count in parts:
            part.reset()
            total += graph.evaluate(part) * count
        val_losses.append(total / rows)
        if metrics:
            np.mean(crv_core.Module.predict(model, features).argmax(axis=1) == y)
            np.mean(crv_core.Module.predict(model, val_features).argmax(axis=1) == y_val)
    return time.perf_counter() - start, val_losses


def measure(name: str, sizes, data, epochs: int, batch: int, metrics: list[str],
            rounds: int) -> None:
    runs: dict[str, list[float]] = {"fit": [], "hand": []}
    sides: list[tuple[str, Callable]] = [("fit", run_fit), ("hand", run_hand)]
    for side, run in sides:  # warm-up: page faults, lazy imports
        run(sizes, data, 1, batch, metrics)
    for round_index in range(rounds):
        for side, run in sides if round_index % 2 == 0 else sides[::-1]:
            seconds, _ = run(sizes, data, epochs, batch, metrics)
            runs[side].append(seconds)
    ratios = [f / h for f, h in zip(runs["fit"], runs["hand"])]
    fit_median, hand_median = statistics.median(runs["fit"]), statistics.median(runs["hand"])
    print(f"| {name} | {'accuracy' if metrics else '-'} | {epochs} | {fit_median:.3f} "
          f"| {hand_median:.3f} | {fit_median / hand_median:.3f} "
          f"| {min(ratios):.3f} - {max(ratios):.3f} |", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--scale", type=float, default=0.25,
                        help="share of the 60,000 rows of the 784-128-10 workload")
    parser.add_argument("--epochs-digits", type=int, default=30)
    parser.add_argument("--epochs-mlp", type=int, default=5)
    args = parser.parse_args()

    workloads = {w.key: w for w in make_workloads(args.scale)}
    X, y = workloads["2"].data
    order = np.random.default_rng(0).permutation(len(X))
    X, y = X[order], y[order]
    digits = (X[:-300], y[:-300], X[-300:], y[-300:])
    X, y = workloads["1"].data
    held = len(X) // 10
    mnist = (X[:-held], y[:-held], X[-held:], y[-held:])

    # Same numbers on both sides before timing anything.
    for sizes, data in (((64, 128, 10), digits), ((784, 128, 10), mnist)):
        _, a = run_fit(sizes, data, 2, 32, [])
        _, b = run_hand(sizes, data, 2, 32, [])
        assert a == b, (a, b)

    print(f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', '(unset)')}, "
          f"{args.rounds} rounds, medians in seconds per fit")
    print("| workload | metrics | epochs | fit | hand loop | fit / hand | per-round ratios |")
    print("|---|---|---|---|---|---|---|")
    for metrics in ([], ["accuracy"]):
        measure("digits 64-128-10, batch 32", (64, 128, 10), digits, args.epochs_digits, 32,
                metrics, args.rounds)
        measure(f"784-128-10, batch 64, {len(mnist[0])} rows", (784, 128, 10), mnist,
                args.epochs_mlp, 64, metrics, args.rounds)


if __name__ == "__main__":
    main()
