"""The shared generator: set_seed, its range, and the draws of its consumers against an
independent MT19937."""

import ctypes
import ctypes.util
import subprocess
import sys

import numpy as np
import pytest

import crv_core
from reference import MT19937, epoch_rows, glorot_weights, shuffled_order


def test_reference_generator_matches_the_published_outputs():
    # std::mt19937 default-seeded (5489): first output, and the 10000th required by C++.
    rng = MT19937(5489)
    draws = rng.draws(10000)
    assert draws[0] == 3499211612
    assert draws[-1] == 4123659995


@pytest.mark.parametrize("seed", [0, 1, 42, 2**31, 4294967295, np.uint32(7)])
def test_first_outputs_after_a_seed(seed):
    crv_core.set_seed(seed)
    weights = crv_core.DenseLayer(4, 3).get_weights()
    np.testing.assert_array_equal(weights, glorot_weights(MT19937(int(seed)), 4, 3))


def test_draws_form_one_sequence_across_consumers():
    crv_core.set_seed(123)
    shapes = [(4, 3), (30, 30), (2, 2)]  # 916 draws cross a state refill
    layers = [crv_core.DenseLayer(i, o) for i, o in shapes]
    reference = MT19937(123)
    for layer, (i, o) in zip(layers, shapes):
        expected = glorot_weights(reference, i, o)
        got = layer.get_weights()
        assert got.shape == (i, o)
        np.testing.assert_array_equal(got, expected)


def test_same_seed_same_weights():
    crv_core.set_seed(42)
    first = crv_core.DenseLayer(4, 3).get_weights()
    crv_core.set_seed(42)
    second = crv_core.DenseLayer(4, 3).get_weights()
    np.testing.assert_array_equal(first, second)


@pytest.mark.parametrize("bad", [-1, 2**32, 2**64, 1.5, 3.0, "5", None])
def test_set_seed_refuses_values_outside_32_bit_unsigned(bad):
    crv_core.set_seed(9)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        crv_core.set_seed(bad)
    # The refused call left the generator where it was.
    np.testing.assert_array_equal(crv_core.DenseLayer(4, 3).get_weights(),
                                  glorot_weights(MT19937(9), 4, 3))


@pytest.mark.skipif(ctypes.util.find_library("c") is None, reason="no C library to load")
@pytest.mark.parametrize("seed", [0, 17, 4294967295])
def test_set_seed_seeds_the_c_library_generator(seed):
    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    libc.srand(ctypes.c_uint(seed))
    expected = [libc.rand() for _ in range(4)]
    libc.srand(ctypes.c_uint(seed ^ 0x5A5A))
    crv_core.set_seed(seed)
    assert [libc.rand() for _ in range(4)] == expected


class Recorder(crv_core.Module):
    """Passes its input through a ReLU and keeps a copy of the first batch it saw (the unused
    layer gives the graph something to train)."""

    def __init__(self):
        super().__init__()
        self.act = self.register_module("act", crv_core.ReLULayer())
        self.register_module("unused", crv_core.DenseLayer(1, 1))
        self.seen = None

    def forward(self, x):
        if self.seen is None:
            self.seen = x.data.copy()
        return self.act(x)


@pytest.mark.parametrize("layer_first", [False, True])
def test_a_layer_built_before_a_loader_changes_its_first_permutation(layer_first):
    n = 12
    X = np.arange(n, dtype=np.float32).reshape(n, 1)
    reference = MT19937(42)
    crv_core.set_seed(42)
    if layer_first:
        weights = crv_core.DenseLayer(4, 3).get_weights()
        expected_weights = glorot_weights(reference, 4, 3)
        order = shuffled_order(reference, n)
        loader = crv_core.DataLoader(X, X.copy(), n)
    else:
        loader = crv_core.DataLoader(X, X.copy(), n)
        order = shuffled_order(reference, n)
        weights = crv_core.DenseLayer(4, 3).get_weights()
        expected_weights = glorot_weights(reference, 4, 3)
    np.testing.assert_array_equal(weights, expected_weights)
    model = Recorder()
    graph = crv_core.JITGraph(model, crv_core.SGD(), crv_core.MSELoss())
    graph.trace_batch(loader)
    np.testing.assert_array_equal(model.seen[:, 0], epoch_rows(order).astype(np.float32))
    other_order = shuffled_order(MT19937(42) if layer_first else _after_layer(42), n)
    assert order != other_order  # the two construction orders really differ


def _after_layer(seed):
    rng = MT19937(seed)
    rng.draws(4 * 3)
    return rng


UNSEEDED = "import crv_core; print(crv_core.DenseLayer(8, 8).get_weights().tobytes().hex())"


def test_processes_without_a_seed_initialise_differently(tmp_path):
    outputs = []
    for _ in range(2):
        run = subprocess.run([sys.executable, "-c", UNSEEDED], cwd=tmp_path,
                             capture_output=True, text=True, timeout=60, check=True)
        outputs.append(run.stdout.strip())
    assert len(outputs[0]) == 8 * 8 * 4 * 2
    assert outputs[0] != outputs[1]
