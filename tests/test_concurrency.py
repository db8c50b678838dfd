"""Threads: the training loops release the interpreter lock, so models can train side by side.

- Two graphs training two separate models on two threads at once end exactly where training
  them one after the other ends (no dropout, no shuffling: nothing shared between them).
- `predict` on one thread while another thread trains a different model is safe, returns the
  same predictions as before the training started, and does not disturb the trained model.
- The shared generator is locked per consumer call (a mask fill, a shuffle, an
  initialisation): with two dropout training loops running without the interpreter lock while
  a third thread builds layers, every layer's weights are one complete, contiguous block of
  the seeded stream, and no draw is lost or repeated overall.
"""

import threading
import time

import numpy as np
import pytest

import crv_core as crv
from reference import MT19937, glorot_weights

JOIN_TIMEOUT = 300.0


class Chain(crv.Module):
    """A Python model that chains its registered children in order."""

    def __init__(self, layers):
        super().__init__()
        self.chain = [self.register_module(f"l{i}", layer) for i, layer in enumerate(layers)]

    def forward(self, x):
        for layer in self.chain:
            x = layer(x)
        return x


def regression_data(seed, rows, features, targets):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, features)).astype(np.float32)
    w = rng.normal(size=(features, targets)).astype(np.float32)
    y = (np.tanh(x @ w) + 0.1 * rng.normal(size=(rows, targets))).astype(np.float32)
    return x, y


def run_threads(*targets):
    """Runs each callable on its own thread, all released at once; re-raises the first error.

    Returns the (start, end) perf_counter interval of each callable.
    """
    barrier = threading.Barrier(len(targets))
    errors = [None] * len(targets)
    intervals = [None] * len(targets)

    def wrap(i, fn):
        try:
            barrier.wait()
            start = time.perf_counter()
            fn()
            intervals[i] = (start, time.perf_counter())
        except BaseException as exc:  # noqa: BLE001 - handed to the main thread
            errors[i] = exc

    threads = [threading.Thread(target=wrap, args=(i, fn)) for i, fn in enumerate(targets)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(JOIN_TIMEOUT)
        assert not t.is_alive(), "a training thread did not finish"
    for exc in errors:
        if exc is not None:
            raise exc
    return intervals


def parameter_values(model):
    return {name: t.data.copy() for name, t in model.named_parameters().items()}


def assert_same_parameters(actual, expected):
    assert actual.keys() == expected.keys()
    for name in expected:
        np.testing.assert_array_equal(actual[name], expected[name], err_msg=name)


# --- two graphs, two threads ---------------------------------------------------------------

def build_job(kind, seed):
    """A model, its graph and loaders; `run()` trains it and returns what the run reported."""
    crv.set_seed(seed)
    if kind == "dense_bn_adam":
        x, y = regression_data(seed, 1088, 12, 3)
        model = Chain([crv.DenseLayer(12, 64), crv.BatchNorm1dLayer(64), crv.ReLULayer(),
                       crv.DenseLayer(64, 3)])
        optimizer = crv.Adam(0.01)
        graph = crv.JITGraph(model, optimizer, crv.MSELoss(), crv.L2Regularizer(0.001))
        graph.set_scheduler(crv.StepLR(optimizer, 3, 0.5))
        batch = 16
    else:
        x, y = regression_data(seed, 1024, 9, 4)
        y = np.eye(4, dtype=np.float32)[np.argmax(y, axis=1)]
        model = Chain([crv.DenseLayer(9, 48), crv.LeakyReLULayer(0.05), crv.DenseLayer(48, 48),
                       crv.ReLULayer(), crv.DenseLayer(48, 4)])
        graph = crv.JITGraph(model, crv.SGD(0.05), crv.SoftmaxCrossEntropyLoss())
        batch = 12
    train = crv.DataLoader(x[:-64], y[:-64], batch, shuffle=False)
    val = crv.DataLoader(x[-64:], y[-64:], 32, shuffle=False)
    first = graph.trace_batch(train)
    results = {"trace": first}

    def run():
        graph.fast_fit(train, val, epochs=40, tol=0.0, n_iter_no_change=100, verbose=False)
        train.reset()
        results["loop"] = graph.fast_loop(train)
        val.reset()
        results["eval"] = graph.evaluate(val)

    return model, run, results


def test_two_graphs_on_two_threads_match_sequential_training():
    kinds = [("dense_bn_adam", 11), ("dense_sgd_softmax", 12)]
    expected = []
    for kind, seed in kinds:
        model, run, results = build_job(kind, seed)
        run()
        expected.append((parameter_values(model), results))

    # Repeated until the two runs were seen in progress together (the loops release the
    # interpreter lock, so they normally are the first time); every round must match.
    overlapped = False
    for _ in range(10):
        jobs = [build_job(kind, seed) for kind, seed in kinds]
        intervals = run_threads(*(run for _, run, _ in jobs))
        for (model, _, results), (params, reference) in zip(jobs, expected):
            assert_same_parameters(parameter_values(model), params)
            assert results == reference
        (a0, a1), (b0, b1) = intervals
        overlapped = a0 < b1 and b0 < a1
        if overlapped:
            break
    assert overlapped


def test_one_regularizer_shared_by_graphs_on_two_threads():
    # The penalty of a large parameter is summed in chunks; two graphs evaluating at once with
    # one regularizer must not mix each other's chunk sums.
    regularizer = crv.L2Regularizer(0.01)

    def make(width, seed, rows):
        rng = np.random.default_rng(seed)
        model = Chain([crv.DenseLayer(1, width)])
        model.parameters()[0].data[...] = rng.normal(size=(1, width))
        x, y = np.zeros((rows, 1), np.float32), np.zeros((rows, width), np.float32)
        graph = crv.JITGraph(model, crv.SGD(0.0), crv.MSELoss(), regularizer)
        graph.trace_batch(crv.DataLoader(x, y, 1, shuffle=False))
        return lambda: graph.evaluate(crv.DataLoader(x, y, 1, shuffle=False))

    evaluations = [make(40_000, 1, 500), make(400_000, 2, 50)]
    alone = [evaluate() for evaluate in evaluations]
    for _ in range(3):
        together = [None, None]

        def job(i):
            return lambda: together.__setitem__(i, evaluations[i]())

        run_threads(job(0), job(1))
        assert together == alone


# --- predict while another model trains ----------------------------------------------------

def predicting_model():
    # Convolution (split between the engine's threads), batch normalisation and dropout, which predict switches to
    # evaluation mode; its forward is Python, called back under the interpreter lock.
    return Chain([crv.Conv2dLayer(2, 3, 6, 6, 3, stride=1, pad=1), crv.BatchNorm1dLayer(108),
                  crv.ReLULayer(), crv.DropoutLayer(0.5), crv.DenseLayer(108, 5)])


def dropout_training_job(seed):
    crv.set_seed(seed)
    x, y = regression_data(seed, 640, 10, 2)
    model = Chain([crv.DenseLayer(10, 48), crv.ReLULayer(), crv.DropoutLayer(0.3),
                   crv.DenseLayer(48, 2)])
    graph = crv.JITGraph(model, crv.Adam(0.005), crv.MSELoss())
    train = crv.DataLoader(x, y, 32, shuffle=True)
    graph.trace_batch(train)
    return model, graph, train


def test_predict_on_one_thread_while_another_trains_a_different_model():
    rng = np.random.default_rng(3)
    images = rng.normal(size=(40, 72)).astype(np.float32)
    crv.set_seed(5)
    observer = predicting_model()
    reference_prediction = observer.predict(images)
    assert reference_prediction.shape == (40, 5)

    # Sequential reference for the trained model: predict draws nothing from the shared
    # generator, so dropout masks and shuffles follow the same seeded stream either way.
    model, graph, train = dropout_training_job(21)
    crv.set_seed(99)
    graph.fast_fit(train, epochs=25, n_iter_no_change=100, verbose=False)
    expected = parameter_values(model)

    model, graph, train = dropout_training_job(21)
    crv.set_seed(99)
    finished = threading.Event()
    predictions = []

    def train_model():
        try:
            graph.fast_fit(train, epochs=25, n_iter_no_change=100, verbose=False)
        finally:
            finished.set()

    def keep_predicting():
        while not finished.is_set() or not predictions:
            predictions.append(observer.predict(images))

    run_threads(train_model, keep_predicting)
    assert_same_parameters(parameter_values(model), expected)
    for prediction in predictions:
        np.testing.assert_array_equal(prediction, reference_prediction)


def test_predict_on_two_threads_with_two_models():
    rng = np.random.default_rng(4)
    x = rng.normal(size=(64, 72)).astype(np.float32)
    crv.set_seed(6)
    models = [predicting_model(), predicting_model()]
    references = [m.predict(x) for m in models]
    outputs = [[], []]

    def predict_many(i):
        def run():
            for _ in range(30):
                outputs[i].append(models[i].predict(x))
        return run

    run_threads(predict_many(0), predict_many(1))
    for reference, produced in zip(references, outputs):
        assert len(produced) == 30
        for prediction in produced:
            np.testing.assert_array_equal(prediction, reference)


# --- the shared generator under concurrent draws ------------------------------------------

def reference_stream(seed, count):
    """The first `count` outputs of std::mt19937(seed): the reference's seeding routine, then
    NumPy's MT19937 (same state update and tempering) for speed."""
    seeded = MT19937(seed)
    generator = np.random.MT19937(0)
    generator.state = {"bit_generator": "MT19937",
                       "state": {"key": np.array(seeded.state, dtype=np.uint32), "pos": 624}}
    stream = generator.random_raw(count).astype(np.uint64)
    assert stream[:8].tolist() == MT19937(seed).draws(8)
    return stream


class StreamSlice:
    """Lets glorot_weights draw a given block of a precomputed stream."""

    def __init__(self, stream, offset):
        self.stream, self.offset = stream, offset

    def draws(self, n):
        block = self.stream[self.offset:self.offset + n]
        assert len(block) == n
        return block.tolist()


def glorot_of_stream(stream, input_dim, output_dim):
    """Every stream position mapped through the dense initialisation of reference.py."""
    limit = np.float32(np.sqrt(np.float32(6.0) / np.float32(input_dim + output_dim)))
    step = np.float64(limit) * 2.0**-31
    mapped = (step * stream.astype(np.float32).astype(np.float64)
              - np.float64(limit)).astype(np.float32)
    width = input_dim * output_dim
    np.testing.assert_array_equal(
        mapped[:width], glorot_weights(StreamSlice(stream, 0), input_dim, output_dim).ravel())
    return mapped


def locate_block(mapped, weights, start):
    """First offset (>= start) where `weights` (row-major) is a contiguous block of `mapped`."""
    flat = weights.ravel()
    window = 4096
    while start < len(mapped):
        stop = min(start + window, len(mapped))
        for offset in np.flatnonzero(mapped[start:stop] == flat[0]) + start:
            if np.array_equal(mapped[offset:offset + len(flat)], flat):
                return int(offset)
        start, window = stop, window * 2
    return None


def test_concurrent_draws_keep_the_generator_whole():
    """Two dropout training loops (no interpreter lock) and layer construction at once."""
    jobs = []
    for seed, (rows, hidden, batch) in [(31, (1024, 48, 64)), (32, (960, 40, 48))]:
        crv.set_seed(seed)
        x, y = regression_data(seed, rows, 8, 1)
        model = Chain([crv.DenseLayer(8, hidden), crv.DropoutLayer(0.3),
                       crv.DenseLayer(hidden, 1)])
        graph = crv.JITGraph(model, crv.SGD(0.01), crv.MSELoss())
        loader = crv.DataLoader(x, y, batch, shuffle=False)
        graph.trace_batch(loader)
        # Every replayed batch fills one mask of batch x hidden elements, two draws each.
        jobs.append((graph, loader, 2 * batch * hidden))

    seed = 2024
    crv.set_seed(seed)
    finished = threading.Event()
    batches = [0, 0]
    layers = []
    passes = 20

    def train(i):
        def run():
            graph, loader, _ = jobs[i]
            for _ in range(passes):
                loader.reset()
                batches[i] += graph.fast_loop(loader)[1]
        return run

    def build_layers():
        while not finished.is_set() or len(layers) < 50:
            layers.append(crv.DenseLayer(5, 7).get_weights())
            time.sleep(0.0002)

    def trainers():
        try:
            run_threads(train(0), train(1))
        finally:
            finished.set()

    run_threads(trainers, build_layers)
    last = crv.DenseLayer(5, 7).get_weights()

    block = 35
    mask_draws = [jobs[0][2], jobs[1][2]]
    total = batches[0] * mask_draws[0] + batches[1] * mask_draws[1] + len(layers) * block
    stream = reference_stream(seed, total + block)
    mapped = glorot_of_stream(stream, 5, 7)

    # No draw lost or repeated: the layer built afterwards starts exactly after all of them.
    np.testing.assert_array_equal(last, glorot_weights(StreamSlice(stream, total), 5, 7))

    # Each layer is one contiguous block, in construction order, and the draws before it are
    # whole mask fills of the two loops.
    start = 0
    for i, weights in enumerate(layers):
        offset = locate_block(mapped, weights, start)
        assert offset is not None, f"layer {i} is not a contiguous block of the stream"
        masks_before = offset - i * block
        assert any(
            (masks_before - a * mask_draws[0]) % mask_draws[1] == 0
            and 0 <= (masks_before - a * mask_draws[0]) // mask_draws[1] <= batches[1]
            for a in range(batches[0] + 1)), f"layer {i} splits a mask fill"
        start = offset + block


def test_draws_on_one_thread_follow_the_seeded_sequence():
    """Without other threads the sequence is exact: layer, mask fills, layer, in order."""
    crv.set_seed(8)
    x, y = regression_data(8, 64, 4, 1)
    model = Chain([crv.DenseLayer(4, 6), crv.DropoutLayer(0.5), crv.DenseLayer(6, 1)])
    initial = [model.chain[0].get_weights(), model.chain[2].get_weights()]
    graph = crv.JITGraph(model, crv.SGD(0.01), crv.MSELoss())
    loader = crv.DataLoader(x, y, 16, shuffle=False)
    graph.trace_batch(loader)
    _, count = graph.fast_loop(loader)
    after = crv.DenseLayer(3, 5).get_weights()

    rng = MT19937(8)
    first = glorot_weights(rng, 4, 6)
    second = glorot_weights(rng, 6, 1)
    rng.draws(2 * 16 * 6 * (1 + count))  # the trace's mask and one per replayed batch
    np.testing.assert_array_equal(initial[0], first)
    np.testing.assert_array_equal(initial[1], second)
    np.testing.assert_array_equal(after, glorot_weights(rng, 3, 5))
