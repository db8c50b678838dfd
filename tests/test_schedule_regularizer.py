"""L2Regularizer penalty and gradient, and the StepLR decay sequence.

The regulariser runs inside a traced batch: with `SGD(0.0)` the returned loss includes the
penalty and the parameters' gradients include its gradient. The learning rate is not readable
from Python, so `RateProbe` reads it exactly from an SGD step: a bias of 0 whose gradient is
exactly 1 steps to -rate.
"""

import os
import re
import subprocess
import sys

import numpy as np
import pytest

import crv_core
from gradcheck import assert_grad_close, mse, numeric_grad

F = np.float32


class Wrap(crv_core.Module):
    """A module around one layer, registered `times` times and used once per forward."""

    def __init__(self, layer, times=1):
        super().__init__()
        self.layer = layer
        for i in range(times):
            self.register_module(f"fc{i}", layer)

    def forward(self, x):
        return self.layer(x)


class TwoLayer(crv_core.Module):
    def __init__(self):
        super().__init__()
        self.fc1 = self.register_module("fc1", crv_core.DenseLayer(3, 4))
        self.fc2 = self.register_module("fc2", crv_core.DenseLayer(4, 2))

    def forward(self, x):
        return self.fc2(self.fc1(x))


def trace(model, X, Y, regularizer):
    loader = crv_core.DataLoader(np.asarray(X, F), np.asarray(Y, F), len(X), shuffle=False)
    graph = crv_core.JITGraph(model, crv_core.SGD(0.0), crv_core.MSELoss(), regularizer)
    return graph, loader, graph.trace_batch(loader)


# -------------------------------------------------------------------------------- L2


def fitted_layer(weight, bias):
    """A dense layer whose output matches its targets exactly, so only the penalty is left."""
    layer = crv_core.DenseLayer(*np.shape(weight))
    w, b = layer.parameters()
    w.data[...] = weight
    b.data[...] = bias
    return layer


def test_l2_penalty_and_gradient_by_hand():
    layer = fitted_layer(np.zeros((3, 2)), [[1, 2]])
    graph, _, value = trace(Wrap(layer), np.ones((2, 3)), [[1, 2], [1, 2]],
                            crv_core.L2Regularizer(0.1))
    assert value == pytest.approx(0.25, rel=1e-6)
    assert value == float(F(5) * (F(0.5) * F(0.1)))
    w, b = layer.parameters()
    np.testing.assert_array_equal(b.grad, [[F(0.1), F(0.1) * F(2)]])
    np.testing.assert_array_equal(w.grad, np.zeros((3, 2), F))


LARGE_L2_SCRIPT = """
import numpy as np, crv_core
class Wrap(crv_core.Module):
    def __init__(self, layer):
        super().__init__()
        self.fc = self.register_module("fc", layer)
    def forward(self, x):
        return self.fc(x)
def run(optimizer):
    rng = np.random.default_rng(3)
    # 270,003 weights: shared between two threads, in several chunks with a ragged tail.
    layer = crv_core.DenseLayer(3, 90_001)
    w, b = layer.parameters()
    w.data[...] = rng.normal(size=w.data.shape)
    b.data[...] = rng.normal(size=b.data.shape)
    start = [w.data.copy(), b.data.copy()]
    Y = np.repeat(b.data, 2, axis=0)  # zero inputs give exactly the bias: the loss is 0
    loader = crv_core.DataLoader(np.zeros((2, 3), np.float32), Y, 2, shuffle=False)
    graph = crv_core.JITGraph(Wrap(layer), optimizer, crv_core.MSELoss(),
                              crv_core.L2Regularizer(0.01))
    traced = graph.trace_batch(loader)
    loader.reset()
    replayed = graph.fast_loop(loader)[0]
    return traced, replayed, start, [w.grad, b.grad]
value, _, (w, b), (w_grad, b_grad) = run(crv_core.SGD(0.0))
# Replayed, Adam takes the penalty and its update in one sweep; with a learning rate of 0 the
# weights stay put, so the penalty must come out exactly as the trace's separate passes gave it.
adam_traced, adam_replayed, _, _ = run(crv_core.Adam(0.0))
np.savez({path!r}, value=value, adam_traced=adam_traced, adam_replayed=adam_replayed,
         w=w, b=b, w_grad=w_grad, b_grad=b_grad)
"""


def test_l2_on_large_parameters_is_exact_and_independent_of_threads(tmp_path):
    results = []
    for threads in (1, 2):
        path = str(tmp_path / f"l2_{threads}.npz")
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        subprocess.run([sys.executable, "-c", LARGE_L2_SCRIPT.format(path=path)], env=env,
                       check=True, timeout=120)
        results.append(np.load(path))
    one, two = results
    values = [r[k] for r in results for k in ("value", "adam_traced", "adam_replayed")]
    assert all(v == values[0] for v in values), values
    squares = sum(float((one[k].astype(np.float64) ** 2).sum()) for k in ("w", "b"))
    assert float(one["value"]) == pytest.approx(0.5 * float(F(0.01)) * squares, rel=1e-5)
    for k in ("w", "b"):
        np.testing.assert_array_equal(one[k + "_grad"], F(0.01) * one[k])
        np.testing.assert_array_equal(two[k + "_grad"], one[k + "_grad"])


@pytest.mark.parametrize("l2", [0.05, 1.5])
def test_l2_matches_finite_differences_of_the_objective(l2, rng, seeded):
    model = TwoLayer()
    X = rng.normal(size=(5, 3)).astype(F)
    Y = rng.normal(size=(5, 2)).astype(F)
    params = [p.data.astype(np.float64) for p in model.parameters()]

    def objective():
        w1, b1, w2, b2 = params
        penalty = 0.5 * float(F(l2)) * sum((p ** 2).sum() for p in params)
        return mse((X @ w1 + b1) @ w2 + b2, Y) + penalty

    graph, _, value = trace(model, X, Y, crv_core.L2Regularizer(l2))
    assert value == pytest.approx(objective(), rel=1e-5)
    for tensor, array in zip(model.parameters(), params):
        assert_grad_close(tensor.grad, numeric_grad(objective, array))


def test_l2_skips_parameters_without_gradient(rng, seeded):
    layer = crv_core.DenseLayer(3, 2)
    w, b = layer.parameters()
    b.data[...] = [[3.0, -4.0]]
    b.requires_grad = False
    X = rng.normal(size=(4, 3)).astype(F)
    Y = (X @ w.data + b.data).astype(F)
    graph, _, value = trace(Wrap(layer), X, Y, crv_core.L2Regularizer(0.2))
    # The bias would add 0.5 * 0.2 * 25 = 2.5; only the weight counts.
    assert value == pytest.approx(0.1 * float((w.data.astype(np.float64) ** 2).sum()),
                                  rel=1e-4, abs=1e-6)
    np.testing.assert_array_equal(b.grad, np.zeros((1, 2), F))


def test_l2_counts_a_layer_registered_twice_once():
    layer = fitted_layer(np.zeros((2, 2)), [[1, -3]])
    graph, _, value = trace(Wrap(layer, times=2), np.ones((1, 2)), [[1, -3]],
                            crv_core.L2Regularizer(0.5))
    assert value == pytest.approx(0.25 * 10)
    np.testing.assert_allclose(layer.parameters()[1].grad, [[0.5, -1.5]])


def test_l2_penalises_the_registered_layers_only():
    # Only the bias of the registered layer is non-zero; the unused layer's weights count too.
    layer = fitted_layer(np.zeros((2, 2)), [[1, -3]])
    unused = fitted_layer(np.zeros((2, 2)), [[2, 0]])

    class Two(crv_core.Module):
        def __init__(self):
            super().__init__()
            self.register_module("used", layer)
            self.register_module("unused", unused)

        def forward(self, x):
            return layer(x)

    graph, _, value = trace(Two(), np.ones((1, 2)), [[1, -3]], crv_core.L2Regularizer(0.5))
    assert value == pytest.approx(0.25 * 10 + 0.25 * 4)


def test_evaluation_reports_the_penalty_without_touching_gradients():
    layer = fitted_layer(np.zeros((2, 2)), [[2, 4]])
    graph, loader, value = trace(Wrap(layer), np.ones((1, 2)), [[2, 4]],
                                 crv_core.L2Regularizer(0.25))
    bias = layer.parameters()[1]
    np.testing.assert_allclose(bias.grad, [[0.5, 1.0]])
    loader.reset()
    # The evaluation's result includes the penalty; the gradients stay as training left them.
    assert graph.evaluate(loader) == pytest.approx(value) == pytest.approx(2.5)
    np.testing.assert_allclose(bias.grad, [[0.5, 1.0]])


def test_l2_default_strength_is_single_precision():
    assert re.search(r"l2: [^=,]+ = 9\.999999747378752e-05\)",
                     crv_core.L2Regularizer.__init__.__doc__)


# ------------------------------------------------------------------------------ StepLR


class RateProbe:
    """Reads an SGD learning rate exactly: before each replayed batch the bias is set to 0;
    input 0 and target -0.5 give it the gradient 2 * (0 + 0.5) = 1, so it steps to -rate."""

    def __init__(self, optimizer):
        self.layer = crv_core.DenseLayer(1, 1)
        self.bias = self.layer.parameters()[1]
        self.loader = crv_core.DataLoader(np.float32([[0.0]]), np.float32([[-0.5]]), 1,
                                          shuffle=False)
        self.model = Wrap(self.layer)
        self.graph = crv_core.JITGraph(self.model, optimizer, crv_core.MSELoss())
        self.graph.trace_batch(self.loader)
        self.first = -F(self.bias.data[0, 0])

    def rate(self):
        self.loader.reset()
        self.bias.data[...] = 0.0
        self.graph.fast_loop(self.loader)
        return -F(self.bias.data[0, 0])


def decayed(rate, step_size, gamma, calls):
    """The rate after each call: multiplied in float32 at every |step_size|-th call."""
    rate, out = F(rate), []
    for k in range(1, calls + 1):
        if step_size and k % abs(step_size) == 0:
            rate = F(rate * F(gamma))
        out.append(rate)
    return out


def test_step_lr_example():
    optimizer = crv_core.SGD(0.1)
    probe = RateProbe(optimizer)
    assert probe.first == F(0.1)
    scheduler = crv_core.StepLR(optimizer, step_size=2, gamma=0.5)
    seen = []
    for _ in range(4):
        scheduler.step()
        seen.append(probe.rate())
    np.testing.assert_allclose(seen, [0.1, 0.05, 0.05, 0.025], rtol=1e-7)


@pytest.mark.parametrize("step_size, gamma", [(1, 0.9), (2, 0.5), (3, 0.1), (0, 0.5),
                                              (-2, 0.5), (-1, 3.0), (5, 0.0)])
def test_step_lr_decay_sequence(step_size, gamma):
    optimizer = crv_core.SGD(0.3)
    probe = RateProbe(optimizer)
    scheduler = crv_core.StepLR(optimizer, step_size, gamma)
    seen = []
    for _ in range(7):
        scheduler.step()
        seen.append(probe.rate())
    assert seen == decayed(0.3, step_size, gamma, 7)


def test_step_lr_default_gamma_and_shared_optimizer():
    optimizer = crv_core.SGD(1.0)
    probe = RateProbe(optimizer)
    first = crv_core.StepLR(optimizer, 1)
    second = crv_core.StepLR(optimizer, 2, 0.5)
    seen = []
    for _ in range(4):
        first.step()
        second.step()
        seen.append(probe.rate())
    expected, rate = [], F(1.0)
    for k in range(1, 5):
        rate = F(rate * F(0.1))
        if k % 2 == 0:
            rate = F(rate * F(0.5))
        expected.append(rate)
    assert seen == expected
    assert re.search(r"gamma: [^=,]+ = 0\.10000000149011612\)", crv_core.StepLR.__init__.__doc__)


def test_step_lr_keeps_its_optimizer_and_refuses_none():
    scheduler = crv_core.StepLR(crv_core.SGD(0.5), 1, 0.5)
    for _ in range(3):
        scheduler.step()
    with pytest.raises(ValueError):
        crv_core.StepLR(None, 1)
