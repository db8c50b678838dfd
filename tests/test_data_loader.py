"""DataLoader: batch counts, order, exact shuffling and pairing of features with targets.

Python cannot iterate a loader, so batches are taken by `JITGraph.trace_batch`, one per call,
until it reports that no batch is left: the model records the feature block it receives, and
its output reproduces the target of each row exactly (features [i, 100 i] summed against
targets 101 i), so a traced loss of 0 shows that every feature row arrived with its own target
row.
"""

import numpy as np
import pytest

import crv_core
from reference import MT19937, epoch_rows, glorot_weights, shuffled_order


class Recorder(crv_core.Module):
    """Sums the two feature columns; records each batch of features it is given."""

    def __init__(self):
        super().__init__()
        self.fc = self.register_module("fc", crv_core.DenseLayer(2, 1))
        w, b = self.fc.parameters()
        w.data[...] = [[1.0], [1.0]]
        b.data[...] = 0.0
        self.batches = []

    def forward(self, x):
        self.x = x
        self.batches.append(np.array(x.data))
        return self.fc(x)


def dataset(n):
    ids = np.arange(1, n + 1, dtype=np.float32)
    return np.stack([ids, 100 * ids], axis=1), (101 * ids)[:, None]


def ids_of(batches):
    return [int(row[0]) - 1 for batch in batches for row in batch]


class Harness:
    def __init__(self, loader):
        self.model = Recorder()
        self.loader = loader
        self.graph = crv_core.JITGraph(self.model, crv_core.SGD(0.0), crv_core.MSELoss())

    def epoch(self):
        """Takes batches until the loader is exhausted: (feature blocks, losses)."""
        self.model.batches, losses = [], []
        while True:
            try:
                losses.append(self.graph.trace_batch(self.loader))
            except ValueError as refused:
                assert "no batch" in str(refused)
                assert len(self.model.batches) == len(losses)  # the refused call took none
                return self.model.batches, losses


@pytest.mark.parametrize(
    "n, batch_size, drop_last, sizes",
    [
        (10, 3, False, [3, 3, 3, 1]),
        (10, 3, True, [3, 3, 3]),
        (10, 20, False, [10]),
        (10, 20, True, []),
        (0, 4, False, []),
        (0, 4, True, []),
        (7, 7, True, [7]),
        (5, 1, False, [1] * 5),
        (12, 4, True, [4, 4, 4]),
    ],
)
def test_batch_sizes_and_unshuffled_order(n, batch_size, drop_last, sizes):
    X, Y = dataset(n)
    harness = Harness(crv_core.DataLoader(X, Y, batch_size, shuffle=False, drop_last=drop_last))
    for _ in range(2):
        batches, losses = harness.epoch()
        assert [len(b) for b in batches] == sizes
        assert ids_of(batches) == list(range(sum(sizes)))
        assert losses == [0.0] * len(sizes)
        harness.loader.reset()


def test_replay_counts_the_remaining_batches():
    X, Y = dataset(10)
    loader = crv_core.DataLoader(X, Y, 3, shuffle=False)
    graph = crv_core.JITGraph(Recorder(), crv_core.SGD(0.0), crv_core.MSELoss())
    graph.trace_batch(loader)
    assert graph.fast_loop(loader) == (0.0, 3)
    with pytest.raises(ValueError, match=r"no batch left; call reset\(\)"):
        graph.fast_loop(loader)
    loader.reset()
    assert graph.fast_loop(loader) == (0.0, 4)


@pytest.mark.parametrize("seed", [0, 12345])
@pytest.mark.parametrize("n, batch_size, drop_last", [(13, 4, False), (13, 4, True), (2, 1, False),
                                                      (40, 7, False)])
def test_shuffled_order_follows_the_generator(seed, n, batch_size, drop_last):
    X, Y = dataset(n)
    harness = Harness(None)  # built first: its dense layer draws from the generator
    crv_core.set_seed(seed)
    harness.loader = crv_core.DataLoader(X, Y, batch_size, shuffle=True, drop_last=drop_last)
    rng = MT19937(seed)
    order = shuffled_order(rng, n)
    usable = n - n % batch_size if drop_last else n
    previous = None
    for _ in range(4):
        batches, losses = harness.epoch()
        assert ids_of(batches) == list(epoch_rows(order)[:usable])
        assert losses == [0.0] * len(batches)
        if n > 2:
            assert ids_of(batches) != previous
        previous = ids_of(batches)
        harness.loader.reset()
        order = shuffled_order(rng, n, order)


@pytest.mark.parametrize("n", [0, 1])
def test_shuffling_fewer_than_two_rows_draws_nothing(n):
    X, Y = dataset(n)
    crv_core.set_seed(77)
    loader = crv_core.DataLoader(X, Y, 1, shuffle=True)
    for _ in range(3):
        loader.reset()
    np.testing.assert_array_equal(crv_core.DenseLayer(2, 3).get_weights(),
                                  glorot_weights(MT19937(77), 2, 3))


def test_one_dimensional_targets_are_a_column():
    X, Y = dataset(6)
    harness = Harness(crv_core.DataLoader(X, Y[:, 0], 4, shuffle=False))
    batches, losses = harness.epoch()
    assert [len(b) for b in batches] == [4, 2] and losses == [0.0, 0.0]


def test_the_loader_keeps_its_own_copy():
    X, Y = dataset(5)
    harness = Harness(crv_core.DataLoader(X, Y.astype(np.float64), 5, shuffle=False))
    X[...] = -1.0
    Y[...] = -1.0
    batches, losses = harness.epoch()
    np.testing.assert_array_equal(batches[0], dataset(5)[0])
    assert losses == [0.0]


def test_an_exhausted_loader_leaves_the_traced_batch_alone():
    X, Y = dataset(4)
    harness = Harness(crv_core.DataLoader(X, Y, 3, shuffle=False))
    harness.graph.trace_batch(harness.loader)
    harness.graph.fast_loop(harness.loader)
    held = np.array(harness.model.x.data)
    np.testing.assert_array_equal(held, X[3:])
    for refused in (harness.graph.fast_loop, harness.graph.evaluate):
        with pytest.raises(ValueError, match="no batch left"):
            refused(harness.loader)
    np.testing.assert_array_equal(harness.model.x.data, held)


def test_row_counts_must_agree():
    with pytest.raises(RuntimeError) as info:
        crv_core.DataLoader(np.zeros((5, 2), np.float32), np.zeros((4, 1), np.float32), 2)
    assert str(info.value) == "Features and Targets must have same row count."


def test_batch_size_zero_is_refused_at_construction():
    X, Y = dataset(3)
    for shuffle in (True, False):
        with pytest.raises(ValueError, match="batch_size"):
            crv_core.DataLoader(X, Y, 0, shuffle=shuffle)
    with pytest.raises(ValueError, match="batch_size"):
        crv_core.DataLoader(X[:0], Y[:0], 0)


@pytest.mark.parametrize("batch_size", [-1, 2.0, None])
def test_unconvertible_batch_sizes_are_type_errors(batch_size):
    X, Y = dataset(3)
    with pytest.raises(TypeError):
        crv_core.DataLoader(X, Y, batch_size)
