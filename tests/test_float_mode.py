"""Subnormal floats in native computation.

Prediction, tracing and the training loops flush subnormal results (and read subnormal
operands) as zero, on every thread of a parallel pass; Python code, also a forward called back
from them, keeps the caller's IEEE arithmetic.
"""

import numpy as np
import pytest

import crv_core

SUBNORMAL = np.float32(2e-38) * np.float32(0.25)  # 5e-39, below the smallest normal float


def python_keeps_subnormals():
    return np.float32(2e-38) * np.float32(0.25) != 0


class Chain(crv_core.Module):
    def __init__(self, *layers, probe=None):
        super().__init__()
        self.chain = [self.register_module(f"l{i}", layer) for i, layer in enumerate(layers)]
        self.probe = probe

    def forward(self, x):
        if self.probe is not None:
            self.probe.append(python_keeps_subnormals())
        for layer in self.chain:
            x = layer(x)
        return x


def test_the_reference_product_is_subnormal_in_python():
    assert SUBNORMAL != 0 and abs(SUBNORMAL) < np.finfo(np.float32).tiny


@pytest.mark.parametrize("shape", [(3, 3), (600, 600)], ids=["one thread", "split"])
def test_predict_flushes_subnormal_results(shape):
    # A negative input times the slope 0.25 lands below the normal range.
    probe = []
    model = Chain(crv_core.LeakyReLULayer(0.25), probe=probe)
    X = np.full(shape, -2e-38, np.float32)
    out = model.predict(X)
    assert np.all(out == 0)
    assert probe == [True] and python_keeps_subnormals()


def test_training_loops_flush_subnormal_gradients():
    # dW = x * dY = 1e-20 * 2 * (1e-20 * w - t): about -2e-39 in IEEE arithmetic.
    layer = crv_core.DenseLayer(1, 1)
    w, b = layer.parameters()
    w.data[...] = 1.0
    b.data[...] = 0.0
    probe = []
    model = Chain(layer, probe=probe)
    X = np.full((1, 1), 1e-20, np.float32)
    Y = np.full((1, 1), 1e-19, np.float32)
    expected_ieee = X[0, 0] * (np.float32(2) * (X[0, 0] - Y[0, 0]))
    assert expected_ieee != 0

    graph = crv_core.JITGraph(model, crv_core.SGD(0.0), crv_core.MSELoss())
    loader = crv_core.DataLoader(X, Y, 1, shuffle=False)
    graph.trace_batch(loader)
    assert w.grad[0, 0] == 0
    loader.reset()
    graph.fast_loop(loader)
    assert w.grad[0, 0] == 0
    assert b.grad[0, 0] != 0  # the bias gradient itself is an ordinary number
    assert probe == [True] and python_keeps_subnormals()
