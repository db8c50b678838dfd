"""Heap allocations per steady-state training batch, run under LD_PRELOAD=alloc_counter.so.

Traces a workload's graph, warms it up, then counts allocations during fast_loop over a loader of
FEW full batches and over one of MANY full batches; (many - few) / (MANY - FEW) is the per-batch
figure, free of the constant cost of the Python call around fast_loop.
Prints one line: "<workload> <allocations per batch> <bytes per batch>".
"""

import ctypes
import sys

import numpy as np

import crv_core as crv
import workloads

FEW, MANY = 4, 36


def main(key):
    lib = ctypes.CDLL(None)
    lib.alloc_counter_stop.restype = ctypes.c_long
    lib.alloc_counter_bytes.restype = ctypes.c_long
    wl = next(w for w in workloads.make_workloads(scale=0.05) if w.key == key)
    x, labels = wl.data
    y = workloads.one_hot(labels, wl.classes)
    rows = wl.batch * MANY
    x = np.resize(x, (rows, x.shape[1])).astype(np.float32)
    y = np.resize(y, (rows, y.shape[1])).astype(np.float32)
    _, graph = workloads.crv_graph(wl)
    many = crv.DataLoader(x, y, batch_size=wl.batch, shuffle=False)
    few = crv.DataLoader(x[: wl.batch * FEW], y[: wl.batch * FEW], batch_size=wl.batch, shuffle=False)
    graph.trace_batch(many)
    graph.fast_loop(many)          # warm-up: first replays, OpenMP pool start-up

    def count(loader):
        loader.reset()
        lib.alloc_counter_start()
        graph.fast_loop(loader)
        calls = lib.alloc_counter_stop()
        return calls, lib.alloc_counter_bytes()

    results = []
    for _ in range(3):
        c_few, b_few = count(few)
        c_many, b_many = count(many)
        results.append(((c_many - c_few) / (MANY - FEW), (b_many - b_few) / (MANY - FEW)))
    per_batch, per_batch_bytes = min(results)
    print(f"{key} {per_batch:g} {per_batch_bytes:g}")


if __name__ == "__main__":
    main(sys.argv[1])
