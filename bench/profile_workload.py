"""Trains one workload's crv_core graph for a fixed number of batches, for a profiler to watch.

    python3 bench/profile_workload.py WORKLOAD [BATCHES]

Tracing and one warm-up pass happen before fast_loop is entered for the measured batches, so a
profiler that collects only inside JITGraph::fast_loop (callgrind --toggle-collect) sees the
steady state alone.
"""

import sys

import numpy as np

import crv_core as crv
import workloads

DEFAULT_BATCHES = {"1": 40, "2": 200, "3": 2, "4": 10, "5": 40}


def main():
    key = sys.argv[1]
    batches = int(sys.argv[2]) if len(sys.argv) > 2 else DEFAULT_BATCHES[key]
    wl = next(w for w in workloads.make_workloads(scale=0.05) if w.key == key)
    x, labels = wl.data
    rows = wl.batch * batches
    x = np.resize(x, (rows, x.shape[1])).astype(np.float32)
    y = np.resize(workloads.one_hot(labels, wl.classes), (rows, wl.classes)).astype(np.float32)
    _, graph = workloads.crv_graph(wl)
    loader = crv.DataLoader(x, y, batch_size=wl.batch, shuffle=True)
    warm = crv.DataLoader(x[: 4 * wl.batch], y[: 4 * wl.batch], batch_size=wl.batch, shuffle=True)
    graph.trace_batch(warm)
    graph.fast_loop(warm)
    graph.fast_loop(loader)


if __name__ == "__main__":
    main()
