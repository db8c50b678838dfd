"""Trains one workload's crv_core graph for a fixed number of batches, for a profiler to watch.

    python3 bench/profile_workload.py WORKLOAD [BATCHES]

Workload 6 is inference: BATCHES calls of predict on 10,000 rows of workload 1's model.

Tracing and one warm-up pass happen before fast_loop is entered for the measured batches, so a
profiler that collects only inside JITGraph::fast_loop (callgrind --toggle-collect) sees the
steady state alone.
"""

import contextlib
import os
import sys

import numpy as np

import crv_core as crv
import workloads

@contextlib.contextmanager
def profiled():
    """Enables perf's sampling for the block when perf record runs with a control FIFO
    (bench/profile.sh perf); does nothing otherwise."""
    ctl, ack = os.environ.get("PERF_CTL_FIFO"), os.environ.get("PERF_ACK_FIFO")
    if not ctl:
        yield
        return
    with open(ctl, "w") as c, open(ack) as a:
        def command(word):
            c.write(word + "\n")
            c.flush()
            a.readline()
        command("enable")
        try:
            yield
        finally:
            command("disable")


DEFAULT_BATCHES = {"1": 40, "2": 200, "3": 2, "4": 10, "5": 40, "6": 20}


def predict_calls(calls):
    wl = workloads.make_workloads(scale=0.05)[0]
    model, _ = workloads.crv_graph(wl)
    x = workloads.mnist_like(10000)[0]
    model.predict(x)
    with profiled():
        for _ in range(calls):
            model.predict(x)


def main():
    key = sys.argv[1]
    batches = int(sys.argv[2]) if len(sys.argv) > 2 else DEFAULT_BATCHES[key]
    if key == "6":
        predict_calls(batches)
        return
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
    with profiled():
        graph.fast_loop(loader)


if __name__ == "__main__":
    main()
