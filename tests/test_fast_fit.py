"""fast_fit: epochs, progress lines on the native standard output, early stopping with tol and
best-parameter restore, scheduler steps, and the interpreter lock released while it trains.

Most cases use a one-input dense layer fed with zero features, so that its output is its bias
and every loss is an exact binary fraction: the expected losses and parameters are then known
exactly, independently of the engine.
"""

import ctypes
import threading
import time

import numpy as np
import pytest

import crv_core as crv

_libc = ctypes.CDLL(None)


def native_output(capfd):
    """Everything written to fd 1 so far, including lines still in the C library's buffer."""
    _libc.fflush(None)
    return capfd.readouterr().out


def fmt(value):
    """A float32 as the native stream prints it: general notation, six significant digits."""
    return "%g" % float(np.float32(value))


class Linear(crv.Module):
    def __init__(self, n_in=1, n_out=1):
        super().__init__()
        self.fc = self.register_module("fc", crv.DenseLayer(n_in, n_out))

    def forward(self, x):
        return self.fc(x)


def column(*values):
    return np.array(values, dtype=np.float32).reshape(-1, 1)


def loader(x, y, batch_size=None):
    return crv.DataLoader(x, y, batch_size or len(x), shuffle=False)


def bias_model(lr, train_target, optimizer=None):
    """Linear(1, 1) with zero features: output = bias (0 at construction), one training row.

    With SGD(0.25) and target 1 every batch moves the bias halfway to 1: after the trace it is
    1/2, after epoch e it is 1 - 2^-(e + 2).
    """
    crv.set_seed(0)
    model = Linear()
    optimizer = optimizer or crv.SGD(lr)
    graph = crv.JITGraph(model, optimizer, crv.MSELoss())
    train = loader(column(0.0), column(train_target))
    graph.trace_batch(train)
    return model, graph, train


def bias_of(model):
    return float(model.fc.get_bias()[0, 0])


# ---------------------------------------------------------------------------------------------
# progress lines

@pytest.mark.parametrize(
    "epochs,logged",
    [
        (0, []),
        (1, [0]),
        (7, list(range(7))),
        (19, list(range(19))),
        (25, list(range(0, 25, 2))),
        (100, list(range(0, 100, 10)) + [99]),
    ],
)
@pytest.mark.parametrize("with_val", [False, True])
def test_progress_lines_exactly(capfd, epochs, logged, with_val):
    # SGD(0.0): constant losses. Train output 0 against 1/3, validation against 0.001.
    crv.set_seed(0)
    model = Linear()
    graph = crv.JITGraph(model, crv.SGD(0.0), crv.MSELoss())
    train = loader(column(0.0, 0.0), column(1 / 3, 1 / 3), 1)
    graph.trace_batch(train)
    val = loader(column(0.0), column(0.001)) if with_val else None
    native_output(capfd)

    graph.fast_fit(train, val, epochs=epochs, n_iter_no_change=1000)
    train_loss = fmt(np.float32(1 / 3) * np.float32(1 / 3))
    assert train_loss == "0.111111"
    suffix = f" | Val Loss: {fmt(np.float32(0.001) * np.float32(0.001))}" if with_val else ""
    expected = "".join(f"Epoch {e} | Train Loss: {train_loss}{suffix}\n" for e in logged)
    assert native_output(capfd) == expected
    if with_val and logged:
        assert expected.endswith(" | Val Loss: 1e-06\n")


def test_progress_lines_follow_the_losses_of_each_epoch(capfd):
    model, graph, train = bias_model(0.25, 1.0)
    val = loader(column(0.0), column(1.0))
    native_output(capfd)
    graph.fast_fit(train, val, epochs=4, n_iter_no_change=100, tol=0.0)
    # Epoch e trains from bias 1 - 2^-(e+1) and validates at 1 - 2^-(e+2).
    expected = "".join(
        f"Epoch {e} | Train Loss: {fmt(4.0 ** -(e + 1))} | Val Loss: {fmt(4.0 ** -(e + 2))}\n"
        for e in range(4)
    )
    assert expected.startswith("Epoch 0 | Train Loss: 0.25 | Val Loss: 0.0625\n")
    assert native_output(capfd) == expected
    assert bias_of(model) == 1 - 2.0**-5


def test_verbose_false_prints_nothing_even_when_stopping_early(capfd):
    model, graph, train = bias_model(0.0, 1.0)
    native_output(capfd)
    graph.fast_fit(train, epochs=30, n_iter_no_change=2, verbose=False)
    assert native_output(capfd) == ""


def test_zero_epochs_does_nothing(capfd):
    crv.set_seed(0)
    model = Linear()
    graph = crv.JITGraph(model, crv.SGD(0.5), crv.MSELoss())
    train = loader(column(0.0, 0.0, 0.0), column(1.0, 1.0, 1.0), 1)
    graph.trace_batch(train)
    native_output(capfd)
    before = bias_of(model)
    graph.fast_fit(train, epochs=0)
    graph.fast_fit(train, epochs=-3)
    assert native_output(capfd) == ""
    assert bias_of(model) == before
    # The loader was not rewound either: two of its three batches remain.
    assert graph.fast_loop(train)[1] == 2


def test_epochs_has_no_default():
    model, graph, train = bias_model(0.1, 1.0)
    with pytest.raises(TypeError):
        graph.fast_fit(train)
    with pytest.raises(TypeError):
        graph.fast_fit(train, None)


# ---------------------------------------------------------------------------------------------
# early stopping and restoring the best parameters

@pytest.mark.parametrize("n_iter_no_change", [1, 3, 5])
def test_constant_losses_stop_after_n_iter_no_change(capfd, n_iter_no_change):
    model, graph, train = bias_model(0.0, 1.0)  # SGD(0.0): every epoch has loss 1
    native_output(capfd)
    graph.fast_fit(train, epochs=10, n_iter_no_change=n_iter_no_change)
    lines = [f"Epoch {e} | Train Loss: 1\n" for e in range(n_iter_no_change + 1)]
    assert native_output(capfd) == "".join(lines) + f"Early stopping at epoch {n_iter_no_change}\n"


def symmetric_weight_graph(lr, target):
    """Linear(1, 1) trained on x = (1, -1), y = (c, -c): the bias gradient is exactly zero, so
    the bias stays 0 while the weight moves towards c; a validation row x = 0, y = 1 therefore
    has the constant loss 1 although the weight keeps changing."""
    crv.set_seed(0)
    model = Linear()
    graph = crv.JITGraph(model, crv.SGD(lr), crv.MSELoss())
    train = loader(column(1.0, -1.0), column(target, -target))
    w0 = float(model.fc.get_weights()[0, 0])
    graph.trace_batch(train)
    return model, graph, train, w0


def weight_after(w0, lr, target, steps):
    w = w0
    for _ in range(steps):
        w = w - lr * 2.0 * (w - target)
    return w


@pytest.mark.parametrize("n_iter_no_change", [2, 4])
def test_early_stop_restores_the_best_epoch(capfd, n_iter_no_change):
    lr, target = 0.1, 1.0
    model, graph, train, w0 = symmetric_weight_graph(lr, target)
    val = loader(column(0.0), column(1.0))
    native_output(capfd)
    graph.fast_fit(train, val, epochs=19, n_iter_no_change=n_iter_no_change)
    out = native_output(capfd)
    assert out.endswith(f"\nEarly stopping at epoch {n_iter_no_change}\n")
    assert out.count("Epoch ") == n_iter_no_change + 1

    best = weight_after(w0, lr, target, 2)  # the trace's step and epoch 0
    last = weight_after(w0, lr, target, 2 + n_iter_no_change)
    assert abs(best - last) > 1e-2  # training went on after the best epoch ...
    assert float(model.fc.get_weights()[0, 0]) == pytest.approx(best, rel=1e-6)  # ... restored
    assert bias_of(model) == 0.0


def test_without_any_improvement_the_last_epoch_is_kept():
    lr, target = 0.1, 1.0
    model, graph, train, w0 = symmetric_weight_graph(lr, target)
    val = loader(column(0.0), column(np.nan))  # a NaN loss never improves
    graph.fast_fit(train, val, epochs=3, n_iter_no_change=10, verbose=False)
    expected = weight_after(w0, lr, target, 4)
    assert float(model.fc.get_weights()[0, 0]) == pytest.approx(expected, rel=1e-6)


@pytest.mark.parametrize(
    "tol,stop_epoch,best_bias",
    [
        (3 / 64, 1, 0.75),  # drop of exactly tol (1/16 -> 1/64): not an improvement
        (float(np.nextafter(np.float32(3 / 64), np.float32(0))), 2, 0.875),
        (0.0, None, 1 - 2.0**-6),  # keeps improving for all five epochs
    ],
)
def test_drop_of_exactly_tol_is_not_an_improvement(capfd, tol, stop_epoch, best_bias):
    # Validation losses per epoch are exactly 1/16, 1/64, 1/256, ...: drops of 3/64, 3/256, ...
    model, graph, train = bias_model(0.25, 1.0)
    val = loader(column(0.0), column(1.0))
    native_output(capfd)
    graph.fast_fit(train, val, epochs=5, tol=tol, n_iter_no_change=1)
    out = native_output(capfd)
    if stop_epoch is None:
        assert "Early stopping" not in out
    else:
        assert out.endswith(f"Early stopping at epoch {stop_epoch}\n")
        assert out.count("Epoch ") == stop_epoch + 1
    assert bias_of(model) == best_bias


@pytest.mark.parametrize(
    "epochs,n_iter_no_change,steps",
    [
        (20, 3, 3),  # stops at epoch 3: four epochs, the stopping one not stepped
        (20, 1, 1),  # stops at epoch 1
        (5, 100, 5),  # no early stop: every epoch steps
    ],
)
def test_scheduler_steps_once_per_completed_non_stopping_epoch(epochs, n_iter_no_change, steps):
    # Zero features and zero targets: zero gradients, so nothing changes while the schedule
    # halves the learning rate; the validation loss is the constant 1.
    optimizer = crv.SGD(1.0)
    model, graph, train = bias_model(1.0, 0.0, optimizer)
    graph.set_scheduler(crv.StepLR(optimizer, 1, 0.5))
    val = loader(column(0.0), column(1.0))
    graph.fast_fit(train, val, epochs=epochs, n_iter_no_change=n_iter_no_change, verbose=False)
    assert bias_of(model) == 0.0
    # Probe the learning rate: one step on target 1 has gradient -2, moving the bias by 2 * lr.
    graph.fast_loop(loader(column(0.0), column(1.0)))
    assert bias_of(model) == 2.0 * 0.5**steps


# ---------------------------------------------------------------------------------------------
# the interpreter lock

class Wide(crv.Module):
    def __init__(self):
        super().__init__()
        self.fc1 = self.register_module("fc1", crv.DenseLayer(64, 256))
        self.act = self.register_module("act", crv.ReLULayer())
        self.fc2 = self.register_module("fc2", crv.DenseLayer(256, 10))

    def forward(self, x):
        return self.fc2(self.act(self.fc1(x)))


def test_python_threads_run_while_fast_fit_trains(rng):
    crv.set_seed(0)
    x = rng.normal(size=(2048, 64)).astype(np.float32)
    y = rng.normal(size=(2048, 10)).astype(np.float32)
    graph = crv.JITGraph(Wide(), crv.Adam(), crv.MSELoss())
    train = crv.DataLoader(x, y, 32, shuffle=False)
    graph.trace_batch(train)

    stamps, stop = [], threading.Event()

    def spin():
        while not stop.is_set():
            stamps.append(time.perf_counter())
            for _ in range(200):  # pure Python work: needs the interpreter lock
                pass

    worker = threading.Thread(target=spin)
    worker.start()
    try:
        epochs = 2
        while True:
            start = time.perf_counter()
            graph.fast_fit(train, epochs=epochs, n_iter_no_change=1000, verbose=False)
            end = time.perf_counter()
            if end - start > 0.3 or epochs >= 256:
                break
            epochs *= 2
    finally:
        stop.set()
        worker.join()
    # Well inside the call (margins far above the 5 ms switch interval) the worker kept going.
    inside = [t for t in stamps if start + 0.05 < t < end - 0.05]
    assert end - start > 0.3
    assert len(inside) > 10
