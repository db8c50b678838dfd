"""SGD and Adam: update arithmetic over several steps, parameter lists, and Adam's state stream.

Optimizers are driven the way training drives them: a `JITGraph` with MSE steps once per batch
(`trace_batch` on the first, `fast_loop` on the rest). The exact tests use a model whose
gradients NumPy reproduces bit for bit in float32: one dense layer with a single input column
and batches of one row, so that every output, loss gradient and parameter gradient is a single
rounded product or sum. The reference then follows the documented update order:

    SGD:  w = w - lr * g
    Adam: c1 = f32(1 - b1^t), c2 = f32(1 - b2^t) in double; q = 1 / c2
          m = (m - g) * b1 + g;  v = (v - g^2) * b2 + g^2
          w = w - (m * lr) / ((sqrt(v * q) + eps) * c1)
"""

import os
import re
import struct

import numpy as np
import pytest

import crv_core

F = np.float32
BETA1, BETA2, EPS = F(0.9), F(0.999), F(1e-8)


class Wrap(crv_core.Module):
    """A module around one layer (registered `times` times, used once per forward)."""

    def __init__(self, layer, times=1):
        super().__init__()
        self.layer = layer
        for i in range(times):
            self.register_module(f"fc{i}" if i else "fc", layer)

    def forward(self, x):
        return self.layer(x)


class Reference:
    """The documented update rules on float32 NumPy arrays. Each entry of the optimizer's
    parameter list has its own moments; `slots[k]` names the value that entry k updates
    (a tensor listed twice is updated twice)."""

    def __init__(self, kind, lr, shapes):
        self.kind, self.lr, self.t = kind, F(lr), 0
        self.m = [np.zeros(s, F) for s in shapes]
        self.v = [np.zeros(s, F) for s in shapes]

    def step(self, values, grads, slots=None):
        values = list(values)
        slots = range(len(grads)) if slots is None else slots
        self.t += 1
        c1 = F(1.0 - float(BETA1) ** self.t)
        c2 = F(1.0 - float(BETA2) ** self.t)
        q = F(1.0) / c2
        for k, (i, g) in enumerate(zip(slots, grads)):
            if g is None:  # a parameter that needs no gradient is skipped
                continue
            if self.kind == "sgd":
                values[i] = values[i] - self.lr * g
                continue
            self.m[k] = (self.m[k] - g) * BETA1 + g
            self.v[k] = (self.v[k] - g * g) * BETA2 + g * g
            values[i] = values[i] - (self.m[k] * self.lr) / ((np.sqrt(self.v[k] * q) + EPS) * c1)
        return values


def line_grads(w, b, x, t):
    """Gradients of MSE for one row through p = x * w + b (w, b: 1 x m; x scalar)."""
    p = x * w + b
    d = (p - t) * F(2.0)
    return x * d, d


def line_setup(m, lr_kind, rng, scale=1.0):
    crv_core.set_seed(5)
    layer = crv_core.DenseLayer(1, m)
    w, b = layer.parameters()
    w.data[...] *= scale
    b.data[...] = rng.normal(size=(1, m)) * scale
    return layer


def make_optimizer(kind, lr):
    return crv_core.SGD(lr) if kind == "sgd" else crv_core.Adam(lr)


def run_epochs(graph, loader, epochs):
    """trace_batch on the first batch, fast_loop on the rest, then whole epochs."""
    graph.trace_batch(loader)
    graph.fast_loop(loader)
    for _ in range(epochs - 1):
        loader.reset()
        graph.fast_loop(loader)


CASES = [
    ("sgd", 0.1, 1, 1.0),
    ("sgd", 0.05, 9, 1.0),
    ("adam", 0.1, 1, 1.0),
    ("adam", 0.01, 7, 1.0),
    ("adam", 0.001, 19, 1.0),
    # Gradients around 1e-8, where the place of epsilon decides the step.
    ("adam", 1e-9, 9, 1e-7),
    # Parameters large enough to be updated by both threads, in uneven blocks.
    ("sgd", 0.05, 300_001, 1.0),
    ("adam", 0.01, 300_001, 1.0),
]


@pytest.mark.parametrize("l2", [None, 0.01])
@pytest.mark.parametrize("kind, lr, m, scale", CASES)
def test_updates_follow_the_documented_arithmetic(kind, lr, m, scale, l2, rng):
    # With L2 the penalty's gradient l2 * w joins the gradient before the update (Adam takes
    # both in one sweep, SGD in two passes): the same arithmetic either way.
    layer = line_setup(m, kind, rng, scale)
    w0, b0 = layer.get_weights(), layer.get_bias()
    X = rng.uniform(-2, 2, size=(5, 1)).astype(F)
    Y = (rng.normal(size=(5, m)) * scale).astype(F)
    regularizer = crv_core.L2Regularizer(l2) if l2 else None
    graph = crv_core.JITGraph(Wrap(layer), make_optimizer(kind, lr), crv_core.MSELoss(),
                              regularizer)
    run_epochs(graph, crv_core.DataLoader(X, Y, 1, shuffle=False), epochs=3)

    ref = Reference(kind, lr, [w0.shape, b0.shape])
    w, b = w0, b0
    for _ in range(3):
        for x, t in zip(X[:, 0], Y):
            gw, gb = line_grads(w, b, x, t)
            if l2:
                gw, gb = gw + F(l2) * w, gb + F(l2) * b
            w, b = ref.step([w, b], [gw, gb])
    np.testing.assert_array_equal(layer.get_weights(), w)
    np.testing.assert_array_equal(layer.get_bias(), b)


def test_adam_first_step_moves_by_the_learning_rate(rng):
    layer = line_setup(6, "adam", rng)
    w0, b0 = layer.get_weights(), layer.get_bias()
    X = np.float32([[1.5]])
    Y = rng.normal(size=(1, 6)).astype(F)
    graph = crv_core.JITGraph(Wrap(layer), crv_core.Adam(0.01), crv_core.MSELoss())
    graph.trace_batch(crv_core.DataLoader(X, Y, 1, shuffle=False))
    gw, gb = line_grads(w0, b0, X[0, 0], Y[0])
    # Up to the rounding of the subtraction from values of order 1.
    np.testing.assert_allclose(layer.get_weights() - w0, -0.01 * np.sign(gw), atol=5e-7)
    np.testing.assert_allclose(layer.get_bias() - b0, -0.01 * np.sign(gb), atol=5e-7)


def test_a_trace_steps_on_its_own_batch_only():
    # Parameter 1.0 with gradient 2.0 and learning rate 0.5: 0.0. A second trace, whose batch
    # has gradient 0, must not step again on the gradient the first one left.
    layer = crv_core.DenseLayer(1, 1)
    w, b = layer.parameters()
    w.data[...] = 3.0
    b.data[...] = 1.0
    loader = crv_core.DataLoader(np.float32([[0.0]]), np.float32([[0.0]]), 1, shuffle=False)
    graph = crv_core.JITGraph(Wrap(layer), crv_core.SGD(0.5), crv_core.MSELoss())
    graph.trace_batch(loader)
    assert layer.get_bias()[0, 0] == 0.0 and b.grad[0, 0] == 2.0
    loader.reset()
    graph.trace_batch(loader)
    assert layer.get_bias()[0, 0] == 0.0 and b.grad[0, 0] == 0.0
    assert layer.get_weights()[0, 0] == 3.0


@pytest.mark.parametrize("kind", ["sgd", "adam"])
def test_a_layer_registered_twice_is_stepped_once(kind, rng, tmp_path):
    layer = line_setup(5, kind, rng)
    w0, b0 = layer.get_weights(), layer.get_bias()
    model = Wrap(layer, times=2)
    assert len(model.parameters()) == 4  # the model lists it twice; the graph trains it once
    X = rng.uniform(-2, 2, size=(4, 1)).astype(F)
    Y = rng.normal(size=(4, 5)).astype(F)
    graph = crv_core.JITGraph(model, make_optimizer(kind, 0.05), crv_core.MSELoss())
    run_epochs(graph, crv_core.DataLoader(X, Y, 1, shuffle=False), epochs=2)

    ref = Reference(kind, 0.05, [w0.shape, b0.shape])
    w, b = w0, b0
    for _ in range(2):
        for x, t in zip(X[:, 0], Y):
            w, b = ref.step([w, b], list(line_grads(w, b, x, t)))
    np.testing.assert_array_equal(layer.get_weights(), w)
    np.testing.assert_array_equal(layer.get_bias(), b)
    if kind == "adam":  # one pair of moments per tensor
        assert len(read_state(graph, tmp_path)["first"]) == 2


@pytest.mark.parametrize("kind", ["sgd", "adam"])
def test_parameters_without_gradient_are_left_alone(kind, rng, tmp_path):
    layer = line_setup(4, kind, rng)
    bias = layer.parameters()[1]
    bias.requires_grad = False
    # A stale gradient, which nothing clears on a tensor that needs none, must not be applied.
    bias.grad[...] = 5.0
    w0, b0 = layer.get_weights(), layer.get_bias()
    X = rng.uniform(-2, 2, size=(3, 1)).astype(F)
    Y = rng.normal(size=(3, 4)).astype(F)
    graph = crv_core.JITGraph(Wrap(layer), make_optimizer(kind, 0.1), crv_core.MSELoss())
    run_epochs(graph, crv_core.DataLoader(X, Y, 1, shuffle=False), epochs=2)
    np.testing.assert_array_equal(layer.get_bias(), b0)

    ref = Reference(kind, 0.1, [w0.shape, b0.shape])
    w = w0
    for _ in range(2):
        for x, t in zip(X[:, 0], Y):
            w = ref.step([w, b0], [line_grads(w, b0, x, t)[0], None])[0]
    np.testing.assert_array_equal(layer.get_weights(), w)
    if kind == "adam":
        state = read_state(graph, tmp_path)
        assert state["steps"] == 6
        np.testing.assert_array_equal(state["first"][1], np.zeros((1, 4), F))
        np.testing.assert_array_equal(state["second"][1], np.zeros((1, 4), F))
        np.testing.assert_array_equal(state["first"][0], ref.m[0])


def test_tracing_again_restarts_adam(rng):
    layer = line_setup(3, "adam", rng)
    w, b = layer.get_weights(), layer.get_bias()
    X = rng.uniform(-2, 2, size=(4, 1)).astype(F)
    Y = rng.normal(size=(4, 3)).astype(F)
    loader = crv_core.DataLoader(X, Y, 1, shuffle=False)
    graph = crv_core.JITGraph(Wrap(layer), crv_core.Adam(0.1), crv_core.MSELoss())
    run_epochs(graph, loader, epochs=1)
    loader.reset()
    run_epochs(graph, loader, epochs=1)
    for _ in range(2):  # each trace starts Adam afresh, from cleared gradients
        ref = Reference("adam", 0.1, [w.shape, b.shape])
        for x, t in zip(X[:, 0], Y):
            w, b = ref.step([w, b], line_grads(w, b, x, t))
    np.testing.assert_array_equal(layer.get_weights(), w)
    np.testing.assert_array_equal(layer.get_bias(), b)


# ------------------------------------------------------- a model with several shapes


class TwoLayer(crv_core.Module):
    def __init__(self):
        super().__init__()
        self.fc1 = self.register_module("fc1", crv_core.DenseLayer(3, 4))
        self.act = self.register_module("act", crv_core.LeakyReLULayer(0.2))
        self.fc2 = self.register_module("fc2", crv_core.DenseLayer(4, 2))

    def forward(self, x):
        return self.fc2(self.act(self.fc1(x)))

    def values(self):
        return [p.data.copy() for p in self.parameters()]


def two_layer_grads(params, X, Y):
    """Float64 MSE gradients of TwoLayer, rounded to float32."""
    w1, b1, w2, b2 = (p.astype(np.float64) for p in params)
    h = X @ w1 + b1
    a = np.where(h > 0, h, h * float(F(0.2)))
    d_out = 2.0 * (a @ w2 + b2 - Y) / len(X)
    d_h = (d_out @ w2.T) * np.where(h > 0, 1.0, float(F(0.2)))
    return [g.astype(F) for g in (X.T @ d_h, d_h.sum(0, keepdims=True), a.T @ d_out,
                                  d_out.sum(0, keepdims=True))]


@pytest.mark.parametrize("kind, lr", [("sgd", 0.05), ("adam", 0.01)])
def test_updates_of_a_two_layer_model_over_several_batches(kind, lr, rng, seeded):
    model = TwoLayer()
    params = model.values()
    X = rng.normal(size=(9, 3)).astype(F)
    Y = rng.normal(size=(9, 2)).astype(F)
    graph = crv_core.JITGraph(model, make_optimizer(kind, lr), crv_core.MSELoss())
    run_epochs(graph, crv_core.DataLoader(X, Y, 3, shuffle=False), epochs=2)
    ref = Reference(kind, lr, [p.shape for p in params])
    for _ in range(2):
        for i in range(0, 9, 3):
            params = ref.step(params, two_layer_grads(params, X[i:i + 3], Y[i:i + 3]))
    for actual, expected in zip(model.values(), params):
        np.testing.assert_allclose(actual, expected, rtol=1e-5, atol=1e-6)


# ------------------------------------------------------------------- state stream


def read_state(graph, tmp_path):
    base = str(tmp_path / "state")
    graph.save_checkpoint(base)
    with open(base + ".opt.crv", "rb") as f:
        raw = f.read()
    steps, count = struct.unpack_from("<iQ", raw, 0)
    offset, first, second = 12, [], []
    for _ in range(count):
        rows, cols = struct.unpack_from("<qq", raw, offset)
        offset += 16
        first.append(np.frombuffer(raw, F, rows * cols, offset).reshape(rows, cols))
        offset += 4 * rows * cols
    for m in first:
        second.append(np.frombuffer(raw, F, m.size, offset).reshape(m.shape))
        offset += 4 * m.size
    assert offset == len(raw)
    return {"steps": steps, "first": first, "second": second, "size": len(raw), "raw": raw}


def test_adam_state_stream_layout(rng, seeded, tmp_path):
    layer = crv_core.DenseLayer(2, 3)
    X = np.zeros((4, 2), F)
    X[:, 0] = rng.uniform(-2, 2, size=4)  # a zero second column keeps every gradient exact
    Y = rng.normal(size=(4, 3)).astype(F)
    graph = crv_core.JITGraph(Wrap(layer), crv_core.Adam(0.05), crv_core.MSELoss())
    w, b = layer.get_weights(), layer.get_bias()
    run_epochs(graph, crv_core.DataLoader(X, Y, 1, shuffle=False), epochs=1)
    state = read_state(graph, tmp_path)
    assert state["size"] == 4 + 8 + (16 + 24) + (16 + 12) + 24 + 12 == 116
    assert state["steps"] == 4
    assert [m.shape for m in state["first"]] == [(2, 3), (1, 3)]

    ref = Reference("adam", 0.05, [(2, 3), (1, 3)])
    for x, t in zip(X, Y):
        p = x[0] * w[0] + b
        d = (p - t) * F(2.0)
        gw = np.vstack([x[0] * d, np.zeros_like(d)])
        w, b = ref.step([w, b], [gw, d])
    for actual, expected in zip(state["first"] + state["second"], ref.m + ref.v):
        np.testing.assert_array_equal(actual, expected)


def test_a_model_without_parameters_cannot_be_traced():
    model = Wrap(crv_core.ReLULayer())
    graph = crv_core.JITGraph(model, crv_core.Adam(), crv_core.MSELoss())
    X = np.ones((3, 2), F)
    with pytest.raises(ValueError, match="register_module"):
        graph.trace_batch(crv_core.DataLoader(X, X, 1, shuffle=False))


def test_sgd_state_is_empty(tmp_path, seeded):
    model = TwoLayer()
    X = np.ones((2, 3), F)
    Y = np.ones((2, 2), F)
    graph = crv_core.JITGraph(model, crv_core.SGD(0.1), crv_core.MSELoss())
    graph.trace_batch(crv_core.DataLoader(X, Y, 2, shuffle=False))
    base = str(tmp_path / "sgd")
    graph.save_checkpoint(base)
    assert os.path.getsize(base + ".opt.crv") == 0
    graph.load_checkpoint(base)  # reads nothing
    with open(base + ".opt.crv", "wb") as f:
        f.write(b"moments of some Adam")
    with pytest.raises(RuntimeError, match="but the optimizer is SGD"):
        graph.load_checkpoint(base)


SHAPES = [(3, 4), (1, 4), (4, 2), (1, 2)]  # the parameters of TwoLayer


def twin_graphs(rng):
    """Two graphs with identical models, data and Adam state after one traced epoch."""
    X = rng.normal(size=(6, 3)).astype(F)
    Y = rng.normal(size=(6, 2)).astype(F)
    graphs = []
    for _ in range(2):
        crv_core.set_seed(21)
        model = TwoLayer()
        loader = crv_core.DataLoader(X, Y, 2, shuffle=False)
        graph = crv_core.JITGraph(model, crv_core.Adam(0.02), crv_core.MSELoss())
        run_epochs(graph, loader, epochs=1)
        graphs.append((graph, model, loader))
    return graphs, X, Y


def continue_both(pairs):
    for graph, _, loader in pairs:
        loader.reset()
        graph.fast_loop(loader)


def test_saved_state_reproduces_the_next_update(rng, tmp_path):
    ((graph, model, loader), _), X, Y = twin_graphs(rng)
    base = str(tmp_path / "ckpt")
    graph.save_checkpoint(base)

    crv_core.set_seed(99)
    fresh = TwoLayer()
    fresh_loader = crv_core.DataLoader(X, Y, 2, shuffle=False)
    fresh_graph = crv_core.JITGraph(fresh, crv_core.Adam(0.02), crv_core.MSELoss())
    fresh_graph.trace_batch(fresh_loader)
    fresh_graph.load_checkpoint(base)
    for a, b in zip(fresh.values(), model.values()):
        np.testing.assert_array_equal(a, b)
    assert read_state(fresh_graph, tmp_path)["raw"] == read_state(graph, tmp_path)["raw"]
    continue_both([(graph, model, loader), (fresh_graph, fresh, fresh_loader)])
    for a, b in zip(fresh.values(), model.values()):
        np.testing.assert_array_equal(a, b)


def stream(steps, shapes, fill=0.0):
    """An Adam state stream with the given moment shapes, every value `fill`."""
    out = struct.pack("<iQ", steps, len(shapes))
    for rows, cols in shapes:
        out += struct.pack("<qq", rows, cols) + np.full(rows * cols, fill, F).tobytes()
    for rows, cols in shapes:
        out += np.full(rows * cols, fill, F).tobytes()
    return out


BROKEN = {
    "too-few-moments": lambda valid: stream(5, SHAPES[:3]),
    "too-many-moments": lambda valid: stream(5, SHAPES + [(1, 1)]),
    "no-moments": lambda valid: stream(5, []),
    "swapped-shapes": lambda valid: stream(5, [SHAPES[1], SHAPES[0]] + SHAPES[2:]),
    "transposed": lambda valid: stream(5, [(4, 3)] + SHAPES[1:]),
    "huge-shape": lambda valid: struct.pack("<iQqq", 5, 4, 2**40, 2**40),
    "negative-shape": lambda valid: struct.pack("<iQqq", 5, 4, -3, -4),
    "empty": lambda valid: b"",
    "cut-in-header": lambda valid: valid[:7],
    "cut-in-shape": lambda valid: valid[:20],
    "cut-in-first-moments": lambda valid: valid[:40],
    "cut-in-second-moments": lambda valid: valid[:-1],
}


@pytest.mark.parametrize("case", sorted(BROKEN))
def test_mismatched_or_truncated_state_is_refused(case, rng, tmp_path):
    (first, second), _, _ = twin_graphs(rng)
    graph = first[0]
    base = str(tmp_path / "bad")
    graph.save_checkpoint(base)
    with open(base + ".opt.crv", "rb") as f:
        valid = f.read()
    with open(base + ".opt.crv", "wb") as f:
        f.write(BROKEN[case](valid))
    with pytest.raises((RuntimeError, MemoryError)):
        graph.load_checkpoint(base)
    # The refused stream changed nothing: training continues exactly like the twin's.
    continue_both([first, second])
    for a, b in zip(first[1].values(), second[1].values()):
        np.testing.assert_array_equal(a, b)


def test_a_well_formed_hand_written_state_is_accepted(rng, tmp_path):
    ((graph, model, loader), _), _, _ = twin_graphs(rng)
    base = str(tmp_path / "good")
    graph.save_checkpoint(base)
    with open(base + ".opt.crv", "wb") as f:
        f.write(stream(7, SHAPES, fill=0.5))
    graph.load_checkpoint(base)
    state = read_state(graph, tmp_path)
    assert state["steps"] == 7
    for m in state["first"] + state["second"]:
        np.testing.assert_array_equal(m, np.full(m.shape, 0.5, F))


@pytest.mark.parametrize("cls, default", [(crv_core.SGD, "0.009999999776482582"),
                                          (crv_core.Adam, "0.0010000000474974513")])
def test_default_learning_rates_are_single_precision(cls, default):
    assert re.search(rf"\(self: crv_core\.{cls.__name__}, learning_rate: [^=,]+ = {default}\)",
                     cls.__init__.__doc__)
