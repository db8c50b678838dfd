"""Heap allocations, counted by a malloc-counting LD_PRELOAD library (tests/native/alloc_counter.c).

Each case runs in a fresh interpreter with the counter preloaded. A steady-state replay must
allocate nothing per batch: the allocations of a fast_loop over many batches equal those of a
fast_loop over a few (the difference is the per-batch cost times the extra batches). Readers of
damaged files must refuse declared sizes without allocating them.
"""

import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="module")
def counter_lib(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the allocation counter")
    out = tmp_path_factory.mktemp("alloc") / "alloc_counter.so"
    subprocess.run(
        [compiler, "-O2", "-shared", "-fPIC", "-o", str(out),
         os.path.join(HERE, "native", "alloc_counter.c")],
        check=True,
    )
    return str(out)


PRELUDE = textwrap.dedent(
    """
    import ctypes, json, sys
    import numpy as np
    lib = ctypes.CDLL(sys.argv[1])
    for name in ("alloc_counter_calls", "alloc_counter_bytes", "alloc_counter_largest"):
        getattr(lib, name).restype = ctypes.c_ulonglong
    import crv_core as crv

    def counted(fn):
        lib.alloc_counter_start()
        try:
            fn()
        finally:
            lib.alloc_counter_stop()
        return {"calls": lib.alloc_counter_calls(), "bytes": lib.alloc_counter_bytes(),
                "largest": lib.alloc_counter_largest()}
    """
)


def run_counted(lib, body, env=None, args=()):
    child_env = dict(os.environ, LD_PRELOAD=lib, **(env or {}))
    child_env.pop("ALLOC_COUNTER_BACKTRACE", None)
    proc = subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(body), lib, *args],
        env=child_env, capture_output=True, text=True, timeout=300,
    )
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_counter_sees_native_allocations(counter_lib):
    result = run_counted(counter_lib, """
        x = np.ones((64, 8), np.float32)
        class Net(crv.Module):
            def __init__(self):
                super().__init__()
                self.fc = self.register_module("fc", crv.DenseLayer(8, 4))
            def forward(self, x):
                return self.fc(x)
        model = Net()
        big = counted(lambda: np.empty(1 << 20, np.float32))
        predict = counted(lambda: model.predict(x))
        print(json.dumps({"big": big, "predict": predict}))
    """)
    assert result["big"]["largest"] >= 4 << 20
    # predict builds a tape and copies its input and output: the engine's own allocations count.
    assert result["predict"]["calls"] >= 3
    assert result["predict"]["bytes"] >= 64 * 8 * 4


STEADY_STATE = """
    n_in, hidden, n_out, batch, optimizer, l2, extra = sys.argv[2:9]
    n_in, hidden, n_out, batch, extra = int(n_in), int(hidden), int(n_out), int(batch), int(extra)

    class MLP(crv.Module):
        def __init__(self):
            super().__init__()
            self.fc1 = self.register_module("fc1", crv.DenseLayer(n_in, hidden))
            self.act = self.register_module("act", crv.ReLULayer())
            self.fc2 = self.register_module("fc2", crv.DenseLayer(hidden, n_out))
        def forward(self, x):
            return self.fc2(self.act(self.fc1(x)))

    crv.set_seed(0)
    rng = np.random.default_rng(0)
    def loader(batches):
        x = rng.normal(size=(batches * batch, n_in)).astype(np.float32)
        y = rng.normal(size=(batches * batch, n_out)).astype(np.float32)
        return crv.DataLoader(x, y, batch, shuffle=False)
    opt = crv.Adam() if optimizer == "adam" else crv.SGD(0.01)
    reg = crv.L2Regularizer(float(l2)) if float(l2) else None
    graph = crv.JITGraph(MLP(), opt, crv.MSELoss(), reg)
    few, many = loader(2), loader(2 + extra)
    graph.trace_batch(few)
    few.reset()
    graph.fast_loop(few)  # warm-up: first-use allocations (thread pools and the like)

    def measure(ld, run):
        def once():
            ld.reset()
            return counted(lambda: run(ld))
        return min((once() for _ in range(3)), key=lambda r: r["calls"])
    few.reset()
    graph.evaluate(few)  # warm-up of the evaluation pass
    result = {phase: [measure(few, run), measure(many, run)]
              for phase, run in (("train", graph.fast_loop), ("eval", graph.evaluate))}
    a, b = result["train"]
    result["per_batch_calls"] = (b["calls"] - a["calls"]) / extra
    result["per_batch_bytes"] = (b["bytes"] - a["bytes"]) / extra
    print(json.dumps(result))
"""


def steady_state(lib, shape, optimizer, l2, threads, extra_batches=40):
    args = [str(v) for v in shape] + [optimizer, str(l2), str(extra_batches)]
    return run_counted(lib, STEADY_STATE, env={"OMP_NUM_THREADS": str(threads)}, args=args)


@pytest.mark.parametrize("optimizer", ["sgd", "adam"])
@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize(
    "shape,l2",
    [((32, 64, 8, 16), 0.0), ((32, 64, 8, 16), 0.01), ((64, 128, 10, 32), 0.0),
     ((256, 512, 10, 128), 0.01)],
    ids=["32-64-8x16", "32-64-8x16-l2", "64-128-10x32", "256-512-10x128-l2"],
)
def test_steady_state_replay_of_a_dense_model_allocates_nothing(
    counter_lib, shape, l2, threads, optimizer
):
    # The larger shapes take the blocked matrix-product path (packing buffers, and with two
    # threads the parallel split), which must reuse its storage from batch to batch.
    result = steady_state(counter_lib, shape, optimizer, l2, threads,
                          extra_batches=40 if shape[0] < 256 else 8)
    for phase in ("train", "eval"):
        few, many = result[phase]
        assert many["calls"] == few["calls"], (phase, result)
        assert many["bytes"] == few["bytes"], (phase, result)


DAMAGED_READS = """
    import struct, tempfile, os
    class Net(crv.Module):
        def __init__(self):
            super().__init__()
            self.fc1 = self.register_module("fc1", crv.DenseLayer(2, 3))
        def forward(self, x):
            return self.fc1(x)
    model = Net()
    graph = crv.JITGraph(model, crv.Adam(), crv.MSELoss())
    graph.trace_batch(crv.DataLoader(np.ones((2, 2), np.float32), np.ones((2, 3), np.float32), 2))
    tmp = tempfile.mkdtemp()

    def u64(v): return struct.pack("<Q", v)
    def i64(v): return struct.pack("<q", v)
    def entry(name, rows, cols, payload=b""):
        return u64(len(name)) + name + i64(rows) + i64(cols) + payload
    weights = {
        "count": u64(1 << 40) + entry(b"fc1.bias", 1, 3, bytes(12)),
        "name_length": u64(1) + u64(1 << 30) + b"fc1",
        "unknown_values": u64(1) + entry(b"other", 1 << 14, 1 << 14),
        "known_values": u64(1) + entry(b"fc1.bias", 1 << 14, 1 << 14),
        "overflowing_shape": u64(1) + entry(b"other", 1 << 62, 1 << 62),
    }
    state = {
        "count": struct.pack("<i", 1) + u64(1 << 40),
        "shape": struct.pack("<i", 1) + u64(2) + i64(1 << 14) + i64(1 << 14),
    }
    results = {}
    def attempt(key, fn, path):
        def run():
            try:
                fn(path)
                results[key] = ["ok"]
            except Exception as e:
                results[key] = [type(e).__name__, str(e)]
        results[key + ":alloc"] = counted(run)

    for key, blob in weights.items():
        path = os.path.join(tmp, key + ".weights.crv")
        open(path, "wb").write(blob)
        attempt("weights:" + key, model.load_weights, path)
    model.save_weights(os.path.join(tmp, "good.weights.crv"))
    for key, blob in state.items():
        base = os.path.join(tmp, "state_" + key)
        shutil_copy = open(os.path.join(tmp, "good.weights.crv"), "rb").read()
        open(base + ".weights.crv", "wb").write(shutil_copy)
        open(base + ".opt.crv", "wb").write(blob)
        attempt("state:" + key, graph.load_checkpoint, base)
    print(json.dumps(results))
"""


def test_declared_huge_sizes_are_refused_without_allocating_them(counter_lib):
    results = run_counted(counter_lib, DAMAGED_READS)
    keys = [k for k in results if not k.endswith(":alloc")]
    assert len(keys) == 7
    for key in keys:
        kind, message = results[key]
        assert kind == "RuntimeError", (key, results[key])
        assert ".crv" in message, (key, message)  # names the file
        # A few small bookkeeping allocations at most; nothing near the declared sizes.
        assert results[key + ":alloc"]["largest"] < 64 * 1024, (key, results[key + ":alloc"])


PREDICT_MEMORY = """
    rows, hidden = int(sys.argv[2]), int(sys.argv[3])

    class MLP(crv.Module):
        def __init__(self):
            super().__init__()
            self.fc1 = self.register_module("fc1", crv.DenseLayer(16, hidden))
            self.act = self.register_module("act", crv.ReLULayer())
            self.fc2 = self.register_module("fc2", crv.DenseLayer(hidden, 4))
        def forward(self, x):
            return self.fc2(self.act(self.fc1(x)))

    model = MLP()
    x = np.ones((rows, 16), np.float32)
    calls = [counted(lambda: model.predict(x)) for _ in range(3)]
    print(json.dumps(calls))
"""


@pytest.mark.parametrize("rows, hidden, kept", [(64, 128, True), (512, 512, True),
                                               (4096, 512, False)])
def test_predict_keeps_only_a_small_pass_between_calls(counter_lib, rows, hidden, kept):
    # A pass of three rows x hidden activations: reused by the next call when small (no fresh
    # pages for repeated small predictions), released when large, so that a model does not
    # hold its largest prediction's memory for as long as it lives.
    activation = rows * hidden * 4
    first, second, third = run_counted(counter_lib, PREDICT_MEMORY, args=(str(rows), str(hidden)))
    assert first["bytes"] >= 3 * activation
    for later in (second, third):
        if kept:  # only the result (rows x 4) and the call's small bookkeeping
            assert later["bytes"] < activation, (first, later)
        else:
            assert later["bytes"] >= 3 * activation, (first, later)


# Every layer of the package's own vocabulary in one of two models: images (convolution,
# normalisation, pooling, concatenation of two branches) and a table (category columns through
# an embedding beside numeric ones, every activation, a residual sum).
VOCABULARY = """
    import corvane
    from corvane import _native
    kind, batch, extra = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])

    class Images(corvane.Module):
        def __init__(self):
            super().__init__()
            self.stem = corvane.Sequential(corvane.Conv2d(4, 3, padding=1), corvane.BatchNorm2d(),
                                           corvane.ReLU(), corvane.MaxPool2d(2))
            self.wide = corvane.Sequential(corvane.AvgPool2d(3, stride=1, padding=1),
                                           corvane.GELU())
            self.concat = corvane.Concat()
            self.head = corvane.Sequential(corvane.GlobalAvgPool2d(), corvane.Dense(3))

        def forward(self, x):
            h = self.stem(x)
            return self.head(self.concat(h, self.wide(h)))

    class Table(corvane.Module):
        def __init__(self):
            super().__init__()
            self.categories = corvane.Sequential(corvane.Columns(0, 2), corvane.Embedding(5, 3))
            self.numbers = corvane.Columns(2)
            self.concat = corvane.Concat()
            self.body = corvane.Sequential(corvane.Dense(8), corvane.LayerNorm(), corvane.Tanh())
            self.block = corvane.Sequential(corvane.Dense(8), corvane.Sigmoid(), corvane.SiLU(),
                                            corvane.ELU(), corvane.Identity(), corvane.Dropout(0.1))
            self.add = corvane.Add()
            self.out = corvane.Sequential(corvane.Flatten(), corvane.Dense(3), corvane.Softmax())

        def forward(self, x):
            h = self.concat(self.categories(x), self.numbers(x))
            h = self.body(h)
            return self.out(self.add(h, self.block(h)))

    rng = np.random.default_rng(0)
    def data(batches):
        rows = batches * batch
        if kind == "images":
            return rng.normal(size=(rows, 2 * 6 * 6)), rng.normal(size=(rows, 3))
        x = np.hstack([rng.integers(0, 5, size=(rows, 2)), rng.normal(size=(rows, 4))])
        return x, rng.normal(size=(rows, 3))
    corvane.set_seed(0)
    model = Images() if kind == "images" else Table()
    image = (2, 6, 6) if kind == "images" else None
    x, _ = data(1)
    _native.predict(model, x.astype(np.float32), image)  # sizes taken from the first batch
    graph = crv.JITGraph(model, crv.Adam(), crv.MSELoss(), crv.L2Regularizer(0.01))
    _native.set_input_image(graph, image)
    def loader(batches):
        x, y = data(batches)
        return crv.DataLoader(x.astype(np.float32), y.astype(np.float32), batch, shuffle=False)
    few, many = loader(2), loader(2 + extra)
    graph.trace_batch(few)
    few.reset()
    graph.fast_loop(few)
    few.reset()
    graph.evaluate(few)

    def measure(ld, run):
        def once():
            ld.reset()
            return counted(lambda: run(ld))
        return min((once() for _ in range(3)), key=lambda r: r["calls"])
    print(json.dumps({phase: [measure(few, run), measure(many, run)]
                      for phase, run in (("train", graph.fast_loop), ("eval", graph.evaluate))}))
"""


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("kind", ["images", "table"])
def test_steady_state_replay_of_every_package_layer_allocates_nothing(counter_lib, kind, threads):
    result = run_counted(counter_lib, VOCABULARY, env={"OMP_NUM_THREADS": str(threads)},
                         args=(kind, "16", "20"))
    for phase in ("train", "eval"):
        few, many = result[phase]
        assert many["calls"] == few["calls"], (phase, result)
        assert many["bytes"] == few["bytes"], (phase, result)
