"""Ownership, threads and re-entry: no sequence of Python calls crashes the interpreter,
corrupts memory, leaks, or silently mixes two trainings.

- An optimizer trains the graph built last with it: an older graph on the same optimizer then
  refuses to train, save or load a checkpoint, whatever order or thread the calls come in.
- A graph running one operation refuses every other (re-entered from a Python `forward`, or
  called from another thread) with a RuntimeError naming the operation in progress, and works
  normally afterwards. Loaders, models and tensors in use by a running loop refuse changes.
- NumPy views of tape tensors stay valid memory whatever batch sizes follow.
- `predict` never changes the training mode that training or another prediction sees.
- A loss object shared by two graphs on two threads gives each its own result.
- A `Module` subclass that skips the base initialiser gets a TypeError, never a crash.
- Models that keep their graph, their parameter list or a parameter view are still collected.
- `evaluate` restores the training mode on every exit path and leaves gradients alone.

Cases that can crash the interpreter, and every thread case, run in a child interpreter
(harness.isolated), so a crash or hang fails only its own test. Thread cases assert one of
the sound outcomes, never a timing.
"""

import gc
import math
import os
import tempfile
import threading
import weakref

import numpy as np
import pytest

import crv_core as crv
from gradcheck import mse, numeric_grad
from harness import (
    JOIN_TIMEOUT,
    Chain,
    DropoutProbe,
    assert_same_parameters,
    changed,
    during,
    in_training_mode,
    isolated,
    isolated_each,
    isolated_table,
    loader,
    mlp,
    parameter_values,
    regression_data,
    same_buffer,
    together,
    under_sanitizer,
)

BUSY = "the graph is busy"
IN_USE = "in use"


def case_id(case):
    return case.__name__[len("case_"):]


# ---------------------------------------------------------------------------------------------
# 1. one optimizer, the graph built last with it

TAKEN_OVER = "a newer JITGraph was built with this graph's optimizer and trains with it now"


def shared_optimizer_graphs():
    crv.set_seed(1)
    first, second = mlp(seed=1), mlp(seed=2)
    optimizer = crv.Adam(0.01)
    graph = crv.JITGraph(first, optimizer, crv.MSELoss())
    graph.trace_batch(loader())
    return first, second, optimizer, graph


def fitted_from(values, seed, epochs=3, rows=32):
    """The parameters an mlp holding `values` ends with after a trace and `epochs` epochs with
    an Adam of its own: what a graph whose optimizer starts afresh must reproduce."""
    model = mlp(seed=seed)
    for name, tensor in model.named_parameters().items():
        tensor.data = values[name]
    graph = crv.JITGraph(model, crv.Adam(0.01), crv.MSELoss())
    graph.trace_batch(loader())
    graph.fast_fit(loader(rows=rows), epochs=epochs, verbose=False)
    return parameter_values(model)


def training_operations(graph, work):
    """Everything that steps, saves or loads the graph's optimizer."""
    return {
        "trace_batch": lambda: graph.trace_batch(loader()),
        "fast_loop": lambda: graph.fast_loop(loader(rows=16)),
        "fast_fit": lambda: graph.fast_fit(loader(rows=32), epochs=3, verbose=False),
        "save_checkpoint": lambda: graph.save_checkpoint(os.path.join(work, "old")),
        "load_checkpoint": lambda: graph.load_checkpoint(os.path.join(work, "old")),
    }


def case_newest_graph_takes_the_optimizer_over():
    first, second, optimizer, graph = shared_optimizer_graphs()
    first_before, second_before = parameter_values(first), parameter_values(second)
    other = crv.JITGraph(second, optimizer, crv.MSELoss())
    other.trace_batch(loader())
    other.fast_fit(loader(rows=32), epochs=3, verbose=False)
    # The optimizer's moments started afresh for the new parameter list.
    assert_same_parameters(parameter_values(second), fitted_from(second_before, seed=2))
    with tempfile.TemporaryDirectory() as work:
        for name, call in training_operations(graph, work).items():
            with pytest.raises(RuntimeError, match=TAKEN_OVER):
                call()
            assert os.listdir(work) == [], name
    assert_same_parameters(parameter_values(first), first_before)
    graph.evaluate(loader())  # evaluating needs no optimizer
    other.fast_loop(loader(rows=16))  # and the refusals left the new graph alone


def case_a_graph_built_again_on_its_model_starts_with_fresh_moments():
    # A notebook cell run twice: `g = JITGraph(model, optimizer, loss)` while the old g lives.
    model, optimizer = mlp(seed=3), crv.Adam(0.01)
    g = crv.JITGraph(model, optimizer, crv.MSELoss())
    g.trace_batch(loader())
    g.fast_fit(loader(rows=32), epochs=2, verbose=False)
    start = parameter_values(model)
    g = crv.JITGraph(model, optimizer, crv.MSELoss())
    g.trace_batch(loader())
    g.fast_fit(loader(rows=32), epochs=3, verbose=False)
    assert_same_parameters(parameter_values(model), fitted_from(start, seed=3))


def case_old_graph_refuses_after_the_new_graph_and_model_are_gone():
    # The order that crashed while optimizers could be shared: the optimizer kept pointing at
    # the dropped model's parameters.
    first, second, optimizer, graph = shared_optimizer_graphs()
    first_before = parameter_values(first)
    other = crv.JITGraph(second, optimizer, crv.MSELoss())
    other.trace_batch(loader())
    del other, second
    gc.collect()
    with pytest.raises(RuntimeError, match=TAKEN_OVER):
        graph.fast_fit(loader(rows=32), epochs=3, verbose=False)
    assert_same_parameters(parameter_values(first), first_before)
    again = crv.JITGraph(first, optimizer, crv.MSELoss())
    again.trace_batch(loader())
    again.fast_fit(loader(rows=32), epochs=3, verbose=False)
    assert_same_parameters(parameter_values(first), fitted_from(first_before, seed=1))


def case_optimizer_is_free_once_its_graph_is_gone():
    first, second, optimizer, graph = shared_optimizer_graphs()
    del graph, first
    gc.collect()
    second_before = parameter_values(second)
    other = crv.JITGraph(second, optimizer, crv.MSELoss())
    other.trace_batch(loader())
    other.fast_fit(loader(rows=32), epochs=3, verbose=False)
    assert_same_parameters(parameter_values(second), fitted_from(second_before, seed=2))


def case_old_and_new_graph_on_two_threads():
    # The old graph fits on one thread while another builds and traces a new graph with its
    # optimizer. Whatever the interleaving, each either runs exactly as it would alone or is
    # refused before it changes anything: the old fit because it was taken over (or the new
    # trace held the optimizer) when it began, the new trace because the old fit held it.
    for _ in range(4):
        first, second, optimizer, graph = shared_optimizer_graphs()
        first_before, second_before = parameter_values(first), parameter_values(second)
        others = []

        def newer():
            others.append(crv.JITGraph(second, optimizer, crv.MSELoss()))
            others[0].trace_batch(loader())

        old, new = together(
            lambda: graph.fast_fit(loader(rows=256), epochs=10, verbose=False), newer)
        assert old.error is None or TAKEN_OVER in str(old.error) or IN_USE in str(old.error), \
            old.error
        assert new.error is None or IN_USE in str(new.error), new.error
        if old.error is None:
            reference = mlp(seed=1)
            ref_graph = crv.JITGraph(reference, crv.Adam(0.01), crv.MSELoss())
            ref_graph.trace_batch(loader())
            ref_graph.fast_fit(loader(rows=256), epochs=10, verbose=False)
            assert_same_parameters(parameter_values(first), parameter_values(reference))
        else:
            assert_same_parameters(parameter_values(first), first_before)
        if new.error is None:
            others[0].fast_fit(loader(rows=32), epochs=3, verbose=False)
            assert_same_parameters(parameter_values(second), fitted_from(second_before, seed=2))
        else:
            assert_same_parameters(parameter_values(second), second_before)
        # Either way the old graph is done training.
        with pytest.raises(RuntimeError, match=TAKEN_OVER):
            graph.fast_loop(loader(rows=16))


OPTIMIZER_CASES = [case_newest_graph_takes_the_optimizer_over,
                   case_a_graph_built_again_on_its_model_starts_with_fresh_moments,
                   case_old_graph_refuses_after_the_new_graph_and_model_are_gone,
                   case_optimizer_is_free_once_its_graph_is_gone,
                   case_old_and_new_graph_on_two_threads]


@pytest.fixture(scope="module")
def optimizer_outcomes():
    return dict(zip(OPTIMIZER_CASES, isolated_each([(case, ()) for case in OPTIMIZER_CASES])))


@pytest.mark.parametrize("case", OPTIMIZER_CASES, ids=case_id)
def test_an_optimizer_trains_the_graph_built_last_with_it(optimizer_outcomes, case):
    optimizer_outcomes[case].value()


# ---------------------------------------------------------------------------------------------
# 2. a busy graph refuses other operations: re-entered from a Python forward

def busy_operations(graph, optimizer, work, data=loader):
    """Each operation the graph refuses while busy, as a call; `data()` makes a loader of
    the graph's columns."""
    return {
        "trace_batch": lambda: graph.trace_batch(data()),
        "fast_loop": lambda: graph.fast_loop(data()),
        "evaluate": lambda: graph.evaluate(data()),
        "fast_fit": lambda: graph.fast_fit(data(), epochs=2, verbose=False),
        "save_checkpoint": lambda: graph.save_checkpoint(os.path.join(work, "busy")),
        "load_checkpoint": lambda: graph.load_checkpoint(os.path.join(work, "older")),
        "set_scheduler": lambda: graph.set_scheduler(crv.StepLR(optimizer, 1, 0.0)),
    }


OPERATIONS = ["trace_batch", "fast_loop", "evaluate", "fast_fit", "save_checkpoint",
              "load_checkpoint", "set_scheduler"]


class Hooked(crv.Module):
    """A dense layer whose forward first runs `hook` (once) when one is set."""

    def __init__(self):
        super().__init__()
        self.fc = self.register_module("fc", crv.DenseLayer(4, 1))
        self.hook = None

    def forward(self, x):
        hook, self.hook = self.hook, None
        if hook is not None:
            hook()
        return self.fc(x)


class Outer(crv.Module):
    """A model whose child module is a Hooked."""

    def __init__(self):
        super().__init__()
        self.inner = self.register_module("inner", Hooked())

    def forward(self, x):
        return self.inner(x)


def reentry_setup(where, work):
    """A traced graph with an older checkpoint on disk, then trained one more pass."""
    crv.set_seed(3)
    model = Outer() if where == "child_forward" else Hooked()
    hooked = model.inner if where == "child_forward" else model
    optimizer = crv.SGD(0.1)
    graph = crv.JITGraph(model, optimizer, crv.MSELoss())
    graph.trace_batch(loader())
    graph.save_checkpoint(os.path.join(work, "older"))
    graph.fast_loop(loader(rows=16))
    return model, hooked, optimizer, graph


def continue_training(graph):
    """Trace again, fit and evaluate: what a working graph does after a refused call."""
    traced = graph.trace_batch(loader(seed=5))
    graph.fast_fit(loader(rows=24, seed=6), epochs=3, verbose=False)
    return traced, graph.evaluate(loader(seed=7))


def case_reentered_operation_is_refused(operation, where):
    with tempfile.TemporaryDirectory() as work:
        model, hooked, optimizer, graph = reentry_setup(where, work)
        hooked.hook = busy_operations(graph, optimizer, work)[operation]
        with pytest.raises(RuntimeError, match=BUSY) as refused:
            graph.trace_batch(loader())
        assert "busy with trace_batch" in str(refused.value), refused.value
        assert not os.path.exists(os.path.join(work, "busy.weights.crv"))
        after = continue_training(graph), parameter_values(model)

        reference_model, _, _, reference = reentry_setup(where, work)
        expected = continue_training(reference), parameter_values(reference_model)
    assert after[0] == expected[0]
    assert_same_parameters(after[1], expected[1])


REENTRIES = [*[(operation, "own_forward") for operation in OPERATIONS],
             ("trace_batch", "child_forward"), ("fast_loop", "child_forward")]


@pytest.fixture(scope="module")
def reentry_outcomes():
    return isolated_table(case_reentered_operation_is_refused, REENTRIES)


@pytest.mark.parametrize("operation,where", REENTRIES)
def test_operation_reentered_from_forward_is_refused(reentry_outcomes, operation, where):
    reentry_outcomes[operation, where].value()


# ---------------------------------------------------------------------------------------------
# 2 and 3. a busy graph refuses other operations: called from another thread

def long_fit_setup(seed=4, batch=32, loss=None, epochs=150, targets=2):
    """A traced graph (16 -> 128 -> targets, SGD) and a call that runs its fast_fit for about
    a tenth of a second (no early stop)."""
    crv.set_seed(seed)
    x, y = regression_data(seed, 1024, 16, targets)
    model = Chain([crv.DenseLayer(16, 128), crv.ReLULayer(), crv.DenseLayer(128, targets)])
    optimizer = crv.SGD(0.01)
    graph = crv.JITGraph(model, optimizer, loss or crv.MSELoss())
    train = crv.DataLoader(x, y, batch, shuffle=False)
    graph.trace_batch(train)

    def fit():
        graph.fast_fit(train, epochs=epochs, tol=0.0, n_iter_no_change=10**6, verbose=False)

    return model, optimizer, graph, train, fit


def wide_loader():
    return loader(rows=8, features=16, targets=2)


def inside_a_running_fit(action, rounds=3):
    """Runs `action(model, optimizer, graph, train)` while a long fast_fit of that graph is
    inside its loop (repeated until one round ran entirely inside it). Checks that the fit
    ended exactly as it does undisturbed; returns the action's error, the graph and its
    loader."""
    model, _, _, _, fit = long_fit_setup()
    fit()
    undisturbed = parameter_values(model)
    for _ in range(rounds):
        model, optimizer, graph, train, fit = long_fit_setup()
        seen = during(fit, changed(model.parameters()[0].data),
                      lambda: action(model, optimizer, graph, train))
        if seen.background.error is not None:
            raise seen.background.error
        assert_same_parameters(parameter_values(model), undisturbed)
        if seen.inside:
            return seen.error, graph, train
    raise AssertionError(f"in {rounds} rounds the action never ran inside the loop")


def case_operation_from_another_thread_is_refused(operation):
    with tempfile.TemporaryDirectory() as work:
        # A checkpoint of the same architecture for load_checkpoint to (not) read.
        long_fit_setup(seed=40)[2].save_checkpoint(os.path.join(work, "older"))
        error, graph, train = inside_a_running_fit(
            lambda m, optimizer, graph, t: busy_operations(
                graph, optimizer, work, wide_loader)[operation]())
        assert isinstance(error, RuntimeError), f"not refused as busy: {error!r}"
        assert BUSY in str(error) and "busy with fast_fit" in str(error), error
        assert not os.path.exists(os.path.join(work, "busy.weights.crv"))
        train.reset()
        loss, count = graph.fast_loop(train)
        assert count == 32 and math.isfinite(loss)


@pytest.fixture(scope="module")
def busy_thread_outcomes():
    return isolated_table(case_operation_from_another_thread_is_refused, OPERATIONS)


@pytest.mark.parametrize("operation", OPERATIONS)
def test_operation_from_another_thread_is_refused(busy_thread_outcomes, operation):
    busy_thread_outcomes[operation].value()


def case_two_fits_of_one_graph_on_two_threads():
    """Loaders of batch 32 and 7 on one graph: if the two calls overlap one of them is refused
    as busy and the other trains exactly as alone; if not, the result is one of the two
    sequential orders. At least one round must overlap."""
    x, y = regression_data(5, 1024, 16, 2)

    def setup():
        model, _, graph, _, _ = long_fit_setup(seed=5)
        return model, graph

    def fit(graph, batch):
        return lambda: graph.fast_fit(crv.DataLoader(x, y, batch, shuffle=False), epochs=50,
                                      tol=0.0, n_iter_no_change=10**6, verbose=False)

    expected = {}
    for order in [(32,), (7,), (32, 7), (7, 32)]:
        model, graph = setup()
        for batch in order:
            fit(graph, batch)()
        expected[order] = parameter_values(model)

    refusals = 0
    for _ in range(6):
        model, graph = setup()
        results = dict(zip((32, 7), together(fit(graph, 32), fit(graph, 7))))
        errors = {b: r.error for b, r in results.items() if r.error is not None}
        got = parameter_values(model)
        if not errors:
            assert any(same_values(got, expected[order]) for order in [(32, 7), (7, 32)]), \
                "both calls returned, but the weights are neither order's"
            continue
        assert len(errors) == 1, f"both calls failed: {errors}"
        (refused, error), = errors.items()
        assert isinstance(error, RuntimeError) and BUSY in str(error), repr(error)
        trained = 7 if refused == 32 else 32
        assert_same_parameters(got, expected[(trained,)])
        refusals += 1
    assert refusals > 0, "the two calls never overlapped"
    return refusals


def same_values(a, b):
    return a.keys() == b.keys() and all(np.array_equal(a[k], b[k]) for k in a)


def test_two_fits_of_one_graph_on_two_threads():
    isolated(case_two_fits_of_one_graph_on_two_threads).value()


def in_use_actions():
    """Changes that a running loop's loader, model, tensors and layers refuse."""
    def other_graph_over_the_loader(model, optimizer, graph, train):
        other = crv.JITGraph(Chain([crv.DenseLayer(16, 2)]), crv.SGD(0.01), crv.MSELoss())
        other.trace_batch(wide_loader())
        return other.fast_loop(train)

    def other_graph_over_a_shared_layer(model, optimizer, graph, train):
        # A trace trains its first batch, so the trace is what must be refused.
        shared = Chain([model.chain[0], crv.ReLULayer(), crv.DenseLayer(128, 2)])
        other = crv.JITGraph(shared, crv.SGD(0.01), crv.MSELoss())
        return other.trace_batch(wide_loader())

    return {
        "loader_reset": lambda m, o, g, train: train.reset(),
        "other_graph_over_the_loader": other_graph_over_the_loader,
        "register_module": lambda model, o, g, t: model.register_module(
            "late", crv.DenseLayer(2, 2)),
        "assign_parameter_data": lambda model, o, g, t: setattr(
            model.parameters()[0], "data", np.zeros((16, 128), np.float32)),
        "assign_parameter_grad": lambda model, o, g, t: setattr(
            model.parameters()[0], "grad", np.zeros((16, 128), np.float32)),
        "other_graph_over_a_shared_layer": other_graph_over_a_shared_layer,
    }


def case_change_during_a_loop_is_refused(what):
    error, _, _ = inside_a_running_fit(in_use_actions()[what])
    assert isinstance(error, RuntimeError), f"not refused: {error!r}"
    assert IN_USE in str(error), error


IN_USE_ACTIONS = sorted(in_use_actions())


@pytest.fixture(scope="module")
def in_use_outcomes():
    return isolated_table(case_change_during_a_loop_is_refused, IN_USE_ACTIONS)


@pytest.mark.parametrize("what", IN_USE_ACTIONS)
def test_change_during_a_loop_is_refused(in_use_outcomes, what):
    in_use_outcomes[what].value()


class WritesItsWeight(crv.Module):
    """Sets its dense layer's weight (a normalisation done by hand) on every forward, then
    applies the layer; `hold` runs first when set."""

    def __init__(self, weight):
        super().__init__()
        self.fc = self.register_module("fc", crv.DenseLayer(4, 1))
        self.weight = weight
        self.hold = None

    def forward(self, x):
        if self.hold is not None:
            self.hold()
        self.fc.parameters()[0].data = self.weight
        return self.fc(x)


def test_forward_writes_its_own_parameters_while_tracing_as_while_predicting():
    x, y = regression_data(0, 8, 4, 1)
    weight = np.random.default_rng(3).normal(size=(4, 1)).astype(np.float32)
    model = WritesItsWeight(weight)
    w = weight.astype(np.float64)  # the bias starts at 0
    np.testing.assert_allclose(model.predict(x), x @ w, rtol=1e-5, atol=1e-6)
    graph = crv.JITGraph(model, crv.SGD(0.5), crv.MSELoss())
    loss = graph.trace_batch(crv.DataLoader(x, y, 8, shuffle=False))
    # The trace ran on the written weight and stepped from it.
    assert loss == pytest.approx(mse(x @ w, y), rel=1e-5)
    expected = w - 0.5 * numeric_grad(lambda: mse(x @ w, y), w)
    np.testing.assert_allclose(model.fc.parameters()[0].data, expected, rtol=1e-4, atol=1e-6)


def case_parameter_write_from_another_thread_during_a_trace():
    started, attempted = threading.Event(), threading.Event()
    x, y = regression_data(0, 8, 4, 1)
    model = WritesItsWeight(np.ones((4, 1), np.float32))
    model.hold = lambda: (started.set(), attempted.wait(JOIN_TIMEOUT))
    graph = crv.JITGraph(model, crv.SGD(0.5), crv.MSELoss())

    def write():
        started.wait(JOIN_TIMEOUT)
        try:
            model.fc.parameters()[0].data = np.zeros((4, 1), np.float32)
        finally:
            attempted.set()

    trace, other = together(lambda: graph.trace_batch(crv.DataLoader(x, y, 8, shuffle=False)),
                            write)
    assert trace.error is None, trace.error
    assert isinstance(other.error, RuntimeError), other.error
    assert "Tensor.data: DenseLayer is in use by JITGraph.trace_batch" in str(other.error)


def test_parameter_write_from_another_thread_during_a_trace_is_refused():
    isolated(case_parameter_write_from_another_thread_during_a_trace).value()


# ---------------------------------------------------------------------------------------------
# 4. views of tape tensors

class KeepsViews(crv.Module):
    """Keeps its hidden activation's tensor and NumPy views of its value and gradient from
    the forward that recorded it."""

    def __init__(self, hidden=256):
        super().__init__()
        self.fc1 = self.register_module("fc1", crv.DenseLayer(4, hidden))
        self.fc2 = self.register_module("fc2", crv.DenseLayer(hidden, 1))
        self.kept = None

    def forward(self, x):
        hidden = self.fc1(x)
        self.kept = (hidden, hidden.data, hidden.grad)
        return self.fc2(hidden)


def case_short_batch_keeps_the_views_buffer():
    # 100 rows at batch 64: the trace takes 64 rows, the next pass ends with a 36-row batch.
    crv.set_seed(6)
    model = KeepsViews()
    graph = crv.JITGraph(model, crv.SGD(0.01), crv.MSELoss())
    train = loader(rows=100, batch=64)
    graph.trace_batch(train)
    tensor, value, grad = model.kept
    train.reset()
    assert graph.fast_loop(train)[1] == 2
    assert tensor.data.shape == (36, 256)
    assert same_buffer(value, tensor.data), "the short batch moved the value to a new buffer"
    assert same_buffer(grad, tensor.grad), "the short batch moved the gradient to a new buffer"
    value[...] = 1.0
    grad[...] = 2.0
    for _ in range(20):
        train.reset()
        graph.fast_loop(train)
        garbage = [np.ones(n) for n in range(1, 3000, 7)]
    del garbage, tensor, value, grad, model.kept
    gc.collect()


def case_views_survive_batches_of_every_size():
    crv.set_seed(7)
    model = KeepsViews()
    graph = crv.JITGraph(model, crv.SGD(0.01), crv.MSELoss())
    x, y = regression_data(7, 1000, 4, 1)
    train = crv.DataLoader(x, y, 64, shuffle=False)
    graph.trace_batch(train)
    _, value, grad = model.kept
    for batch in (7, 1000, 3, 500):
        graph.evaluate(crv.DataLoader(x, y, batch, shuffle=False))
        value[...] = 1.0
        grad[...] = 2.0
        train.reset()
        graph.fast_loop(train)
        garbage = [np.ones(n) for n in range(1, 3000, 7)]
    del garbage, value, grad, model.kept
    gc.collect()
    train.reset()
    graph.fast_loop(train)


VIEW_CASES = [case_short_batch_keeps_the_views_buffer, case_views_survive_batches_of_every_size]


@pytest.fixture(scope="module")
def view_outcomes():
    return dict(zip(VIEW_CASES, isolated_each([(case, ()) for case in VIEW_CASES])))


@pytest.mark.parametrize("case", VIEW_CASES, ids=case_id)
def test_views_kept_from_forward_stay_valid(view_outcomes, case):
    view_outcomes[case].value()


# ---------------------------------------------------------------------------------------------
# 5. predict leaves the training mode alone

def case_two_threads_predicting_keep_the_mode(training):
    crv.set_seed(8)
    model = DropoutProbe()
    model.train(training)
    x = np.random.default_rng(8).normal(size=(64, 16)).astype(np.float32)
    expected = model.predict(x)
    for round_ in range(100):
        model.dropout_was_active.clear()
        outputs = []

        def predict_many():
            for _ in range(10):
                outputs.append(model.predict(x))

        for result in together(predict_many, predict_many):
            if result.error is not None:
                raise result.error
        assert not any(model.dropout_was_active), "a forward inside predict ran dropout"
        for output in outputs:
            np.testing.assert_array_equal(output, expected)
        assert in_training_mode(model) == training, \
            f"round {round_}: concurrent predictions left the mode changed"


@pytest.fixture(scope="module")
def predicting_outcomes():
    return isolated_table(case_two_threads_predicting_keep_the_mode, [True, False])


@pytest.mark.parametrize("training", [True, False], ids=["training", "evaluation"])
def test_two_threads_predicting_keep_the_mode(predicting_outcomes, training):
    predicting_outcomes[training].value()


class NormalisedProbe(crv.Module):
    """Dense, batch normalisation, ReLU, then a DropoutProbe: both mode-dependent layers."""

    def __init__(self):
        super().__init__()
        self.fc = self.register_module("fc", crv.DenseLayer(10, 16))
        self.norm = self.register_module("norm", crv.BatchNorm1dLayer(16))
        self.act = self.register_module("act", crv.ReLULayer())
        self.probe = self.register_module("probe", DropoutProbe(16))

    def forward(self, x):
        return self.probe(self.act(self.norm(self.fc(x))))


def case_predict_while_the_model_trains():
    x, y = regression_data(9, 2048, 10, 16)

    def setup():
        crv.set_seed(9)
        model = NormalisedProbe()
        graph = crv.JITGraph(model, crv.Adam(0.001), crv.MSELoss())
        train = crv.DataLoader(x, y, 32, shuffle=True)
        graph.trace_batch(train)
        return model, lambda: graph.fast_fit(train, epochs=20, n_iter_no_change=10**6,
                                             verbose=False)

    model, fit = setup()
    fit()
    expected = parameter_values(model)

    model, fit = setup()
    model.probe.dropout_was_active.clear()
    finished = []
    inside = []

    def predict_until_done():
        while not finished:
            model.predict(x[:64])
            inside.append(not finished)

    def fit_then_stop():
        try:
            fit()
        finally:
            finished.append(True)

    seen = during(fit_then_stop, changed(model.parameters()[0].data), predict_until_done)
    if seen.background.error is not None:
        raise seen.background.error
    if seen.error is not None:
        raise seen.error
    assert any(inside), "no prediction ran while the model trained"
    assert not any(model.probe.dropout_was_active), "a forward inside predict ran dropout"
    assert_same_parameters(parameter_values(model), expected)
    assert in_training_mode(model, features=10)


def test_predict_while_the_model_trains():
    isolated(case_predict_while_the_model_trains).value()


# ---------------------------------------------------------------------------------------------
# 6. one loss object, two graphs, two threads

def case_shared_loss_on_two_threads(loss_name):
    """Two small graphs (batches of 3 and 5 rows: many loss calls per second) share one loss;
    each must end exactly where it ends with a loss of its own. Repeated, since a shared
    per-call state is only hit when the two calls interleave."""
    make_loss = {"mse": crv.MSELoss, "softmax": crv.SoftmaxCrossEntropyLoss}[loss_name]

    def job(seed, batch, loss):
        crv.set_seed(seed)
        x, y = regression_data(seed, 512, 4, 3)
        model = Chain([crv.DenseLayer(4, 3)])
        graph = crv.JITGraph(model, crv.SGD(0.01), loss)
        train = crv.DataLoader(x, y, batch, shuffle=False)
        graph.trace_batch(train)
        return model, lambda: graph.fast_fit(train, epochs=1000, tol=0.0,
                                             n_iter_no_change=10**6, verbose=False)

    shapes = ((10, 3), (11, 5))
    expected = []
    for seed, batch in shapes:
        model, fit = job(seed, batch, make_loss())
        fit()
        expected.append(parameter_values(model))
    for _ in range(8):
        shared = make_loss()
        jobs = [job(seed, batch, shared) for seed, batch in shapes]
        for result in together(*(fit for _, fit in jobs)):
            if result.error is not None:
                raise result.error
        for (model, _), reference in zip(jobs, expected):
            assert_same_parameters(parameter_values(model), reference)


@pytest.fixture(scope="module")
def shared_loss_outcomes():
    return isolated_table(case_shared_loss_on_two_threads, ["mse", "softmax"])


@pytest.mark.parametrize("loss_name", ["mse", "softmax"])
def test_one_loss_shared_by_graphs_on_two_threads(shared_loss_outcomes, loss_name):
    shared_loss_outcomes[loss_name].value()


# ---------------------------------------------------------------------------------------------
# 7. a Module subclass that skips the base initialiser

USES_THAT_RETURNED = []


class SkipsBaseInit(crv.Module):
    """Forgets super().__init__(); `use` is what its __init__ calls on the engine."""

    def __init__(self, use=None):
        if use is not None:
            use(self)
            # pybind11 raises its own TypeError once __init__ returns: reaching this line
            # means the engine call itself ran on the uninitialised object.
            USES_THAT_RETURNED.append(use)

    def forward(self, x):
        return x


def uninitialised():
    return crv.Module.__new__(SkipsBaseInit)


UNINITIALISED_USES = {
    "register_module_in_init": lambda: SkipsBaseInit(
        lambda self: setattr(self, "fc", self.register_module("fc", crv.DenseLayer(4, 1)))),
    "parameters_in_init": lambda: SkipsBaseInit(lambda self: self.parameters()),
    "train_in_init": lambda: SkipsBaseInit(lambda self: self.train(False)),
    "constructed_then_used": lambda: SkipsBaseInit().predict(np.ones((2, 4), np.float32)),
    "new_then_register_module": lambda: uninitialised().register_module(
        "fc", crv.DenseLayer(4, 1)),
    "new_then_parameters": lambda: uninitialised().parameters(),
    "new_then_named_parameters": lambda: uninitialised().named_parameters(),
    "new_then_predict": lambda: uninitialised().predict(np.ones((2, 4), np.float32)),
    "new_then_eval": lambda: uninitialised().eval(),
    "new_then_save_weights": lambda: uninitialised().save_weights("never-written.crv"),
    "new_then_graph": lambda: crv.JITGraph(uninitialised(), crv.SGD(),
                                           crv.MSELoss()).trace_batch(loader()),
}


def case_uninitialised_module(use):
    with pytest.raises(TypeError, match=r"__init__\(\) must be called"):
        UNINITIALISED_USES[use]()
    assert not USES_THAT_RETURNED, "the engine call inside __init__ did not raise"


@pytest.fixture(scope="module")
def uninitialised_outcomes():
    return isolated_table(case_uninitialised_module, list(UNINITIALISED_USES))


@pytest.mark.parametrize("use", list(UNINITIALISED_USES))
def test_module_without_base_init_is_a_type_error(uninitialised_outcomes, use):
    uninitialised_outcomes[use].value()


# ---------------------------------------------------------------------------------------------
# 8. models that keep their graph, parameters or views are collected

class KeepsItsOwn(crv.Module):
    """Keeps a reference back into itself, as models in notebooks and search loops do."""

    def __init__(self, pattern, features=4, hidden=8):
        super().__init__()
        self.fc1 = self.register_module("fc1", crv.DenseLayer(features, hidden))
        self.act = self.register_module("act", crv.ReLULayer())
        self.fc2 = self.register_module("fc2", crv.DenseLayer(hidden, 1))
        if pattern == "graph":
            self.graph = crv.JITGraph(self, crv.Adam(0.01), crv.MSELoss())
        elif pattern == "parameters":
            self.params = self.parameters()
        elif pattern == "named_parameters":
            self.named = self.named_parameters()
        elif pattern == "data_view":
            self.first_weight = self.parameters()[0].data
        elif pattern == "grad_view":
            self.first_grad = self.parameters()[0].grad
        else:
            assert pattern == "none"

    def forward(self, x):
        return self.fc2(self.act(self.fc1(x)))


PATTERNS = ["graph", "parameters", "named_parameters", "data_view", "grad_view"]


def build_train_drop(pattern, features=4, hidden=8, rows=64, batch=16):
    """Builds a model of the pattern, trains it, drops every reference; returns weak
    references to the model and its graph."""
    model = KeepsItsOwn(pattern, features, hidden)
    graph = model.graph if pattern == "graph" else crv.JITGraph(model, crv.Adam(0.01),
                                                                 crv.MSELoss())
    train = loader(rows=rows, features=features, batch=batch)
    graph.trace_batch(train)
    graph.fast_fit(train, loader(rows=batch, features=features, batch=batch), epochs=2,
                   verbose=False)
    model.predict(np.ones((3, features), np.float32))
    refs = weakref.ref(model), weakref.ref(graph)
    del model, graph, train
    gc.collect()
    return refs


@pytest.mark.parametrize("pattern", ["none", *PATTERNS])
def test_model_that_keeps_a_reference_to_itself_is_collected(pattern):
    model, graph = build_train_drop(pattern)
    assert model() is None, "the model was not collected"
    assert graph() is None, "the graph was not collected"


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def case_build_train_drop_cycles(cycles, break_cycles):
    """Growth of resident memory over `cycles` build-train-drop rounds of every pattern, after
    a warm-up. With `break_cycles` each model's self-reference is dropped by hand first: the
    memory of an engine whose models are all freed."""
    def one_round(pattern):
        model = KeepsItsOwn(pattern, features=32, hidden=256)
        graph = model.graph if pattern == "graph" else crv.JITGraph(
            model, crv.Adam(0.01), crv.MSELoss())
        train = loader(rows=256, features=32, batch=64)
        graph.trace_batch(train)
        graph.fast_fit(train, epochs=2, verbose=False)
        if break_cycles:
            for name in ("graph", "params", "named", "first_weight", "first_grad"):
                model.__dict__.pop(name, None)
        del model, graph, train
        gc.collect()

    for _ in range(10):
        for pattern in PATTERNS:
            one_round(pattern)
    start = resident_bytes()
    for _ in range(cycles):
        for pattern in PATTERNS:
            one_round(pattern)
    return resident_bytes() - start


# Measured over 40 x 5 rounds: with each self-reference dropped by hand (what an engine that
# frees these models keeps), resident memory grew by 0.0 MiB in each of 4 runs; with the
# references kept, by about 32 MiB (about 166 KiB per round). The bound sits between the two
# with a wide margin on either side.
RSS_GROWTH_BOUND = 8 << 20


@pytest.mark.slow
@pytest.mark.skipif(under_sanitizer(), reason="the sanitizer's allocator keeps freed memory")
def test_resident_memory_stays_flat_over_build_train_drop_cycles():
    growth = isolated(case_build_train_drop_cycles, 40, False).value()
    assert growth < RSS_GROWTH_BOUND, f"resident memory grew by {growth / 2**20:.1f} MiB"


# ---------------------------------------------------------------------------------------------
# 9. evaluate restores the mode on every exit path and leaves gradients alone

def test_evaluate_that_raises_leaves_training_mode():
    crv.set_seed(12)
    model = DropoutProbe()
    graph = crv.JITGraph(model, crv.SGD(0.1), crv.MSELoss())
    x = np.random.default_rng(12).normal(size=(8, 16)).astype(np.float32)
    graph.trace_batch(crv.DataLoader(x, x, 8, shuffle=False))
    weight, bias = model.parameters()
    kept = weight.data.copy(), bias.data.copy()
    # Five output columns against sixteen target columns: the loss raises inside evaluate.
    weight.data = np.zeros((16, 5), np.float32)
    bias.data = np.zeros((1, 5), np.float32)
    with pytest.raises(ValueError, match="do not match predictions"):
        graph.evaluate(crv.DataLoader(x, x, 4, shuffle=False))
    weight.data, bias.data = kept
    assert in_training_mode(model), "evaluate left the model in evaluation mode"


def test_evaluate_leaves_gradients_alone_and_still_reports_the_penalty():
    crv.set_seed(13)
    model = mlp(seed=13)
    l2 = 0.1
    graph = crv.JITGraph(model, crv.SGD(0.1), crv.MSELoss(), crv.L2Regularizer(l2))
    train = loader(rows=16)
    graph.trace_batch(train)
    graph.fast_loop(train)
    grads = [p.grad.copy() for p in model.parameters()]
    assert any(np.any(g != 0) for g in grads)

    evaluated = graph.evaluate(loader(rows=8, batch=8, seed=1))
    for param, before in zip(model.parameters(), grads):
        np.testing.assert_array_equal(param.grad, before)

    without_penalty = crv.JITGraph(model, crv.SGD(0.0), crv.MSELoss())
    without_penalty.trace_batch(loader(rows=8, batch=8, seed=1))  # rate 0: weights stay
    plain = without_penalty.evaluate(loader(rows=8, batch=8, seed=1))
    penalty = 0.5 * l2 * sum(float(np.sum(p.data.astype(np.float64) ** 2))
                             for p in model.parameters())
    assert evaluated == pytest.approx(plain + penalty, rel=1e-5)
