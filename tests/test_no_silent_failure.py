"""No silent failure: every operation either does what was asked or raises a clear exception,
and nothing is half applied.

- Ctrl-C (or any exception a Python signal handler raises) stops fast_fit, fast_loop and
  evaluate within a fraction of a second, leaving a graph that trains again; fast_fit restores
  its best snapshot first.
- Loaders that yield no batch are a ValueError, not a loss of 0.
- Checkpoint and weights loads are all-or-nothing.
- The best-weights restore covers batch-normalisation statistics.
- A layer registered twice is stepped once per batch; a model whose layers were never
  registered is refused.
- Paths with NUL bytes are refused; progress lines print non-finite losses as Python does.
- File errors are OSError subclasses; constructors refuse arguments that can only hurt; a
  save cleans up the temporary files that a killed save of the same target left behind.
"""

import math
import os
import re
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import crv_core as crv
from harness import (
    SLOWDOWN,
    Chain,
    assert_same_parameters,
    loader,
    mlp,
    parameter_values,
    regression_data,
    spawn,
)
from test_fast_fit import native_output

nan, inf = float("nan"), float("inf")


# ---------------------------------------------------------------------------------------------
# 1. interrupts

class Stop(Exception):
    """What the SIGUSR1 handler of the interrupted child raises."""


def raise_stop(signum, frame):
    raise Stop("stopped by a signal handler")


def interrupt_setup(operation, seconds):
    """A model (32 -> 256 -> 256 -> 8, SGD) traced, and loaders sized so that `operation`
    runs for about `seconds` (measured on this machine): fast_fit runs 19 epochs of about
    half a second each, so that every epoch prints its progress line."""
    crv.set_seed(20)
    model = Chain([crv.DenseLayer(32, 256), crv.ReLULayer(), crv.DenseLayer(256, 256),
                   crv.ReLULayer(), crv.DenseLayer(256, 8)])
    graph = crv.JITGraph(model, crv.SGD(0.001), crv.MSELoss())
    batch = 64
    x, y = regression_data(20, batch * 40, 32, 8)
    probe = crv.DataLoader(x, y, batch, shuffle=False)
    graph.trace_batch(probe)
    timed = {"evaluate": graph.evaluate, "fast_loop": graph.fast_loop,
             "fast_fit": graph.fast_loop}[operation]
    probe.reset()
    start = time.perf_counter()
    timed(probe)
    per_batch = (time.perf_counter() - start) / 39
    val = crv.DataLoader(*regression_data(21, 256, 32, 8), 256, shuffle=False)
    if operation == "fast_fit":
        rows = batch * max(2, round(seconds / 19 / per_batch))
    else:
        rows = batch * max(2, min(20_000, round(seconds / per_batch)))
    train = crv.DataLoader(*regression_data(22, rows, 32, 8), batch, shuffle=False)
    return model, graph, train, val


def case_interrupted(operation, how):
    """Prints "started", runs `operation` for about ten seconds, and expects the signal that
    the parent sends one second in to end it; prints "interrupted <monotonic time>" when the
    exception arrives, then checks that the graph trains again."""
    expected = {"sigint": KeyboardInterrupt, "handler": Stop}[how]
    # A shell may start the test run with SIGINT ignored; Python then installs no handler.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGUSR1, raise_stop)
    model, graph, train, val = interrupt_setup(operation, 10.0)
    run = {"fast_fit": lambda: graph.fast_fit(train, val, epochs=19, tol=0.0,
                                              n_iter_no_change=100),
           "fast_loop": lambda: graph.fast_loop(train),
           "evaluate": lambda: graph.evaluate(train)}[operation]
    print("started", flush=True)
    try:
        run()
    except expected:
        print(f"interrupted {time.monotonic()!r}", flush=True)
    else:
        raise AssertionError(f"{operation} ended without {expected.__name__}")

    val.reset()
    evaluated = graph.evaluate(val)
    again = crv.DataLoader(*regression_data(23, 256, 32, 8), 64, shuffle=False)
    total, count = graph.fast_loop(again)
    assert count == 4 and math.isfinite(total), (total, count)
    before = parameter_values(model)
    graph.fast_fit(again, val, epochs=1, verbose=False)
    assert any(not np.array_equal(before[k], v) for k, v in parameter_values(model).items())
    return evaluated


@pytest.mark.parametrize("operation,how", [
    ("fast_fit", "sigint"),
    ("fast_fit", "handler"),
    ("fast_loop", "sigint"),
    ("evaluate", "sigint"),
])
def test_interrupt_stops_the_run_promptly(operation, how):
    child = spawn(case_interrupted, operation, how)
    try:
        assert child.wait_for_line("started", 120.0 * SLOWDOWN) is not None, \
            child.finish(5.0).describe()
        time.sleep(1.0)
        sent = time.monotonic()
        child.proc.send_signal({"sigint": signal.SIGINT, "handler": signal.SIGUSR1}[how])
        arrived = child.wait_for_line("interrupted", 3.0)
        if arrived is None:
            child.proc.kill()
        outcome = child.finish(60.0 * SLOWDOWN)
    finally:
        if child.proc.poll() is None:
            child.proc.kill()
    assert arrived is not None, \
        f"no exception within 3 s of the signal (the run lasts about 10 s):\n{outcome.describe()}"
    latency = float(arrived.split()[1]) - sent
    assert latency < 0.5, f"the exception arrived {latency:.2f} s after the signal"
    evaluated = outcome.value()
    if operation == "fast_fit":
        # The parameters are those of the best completed epoch, whose validation loss the
        # progress lines printed (six significant digits). The last printed epoch may or may
        # not have been taken into the snapshot before the interrupt.
        printed = [float(v) for v in re.findall(r"Val Loss: (\S+)", "\n".join(child.lines))]
        best = {min(printed[:n]) for n in (len(printed) - 1, len(printed)) if n > 0}
        if best:
            assert any(evaluated == pytest.approx(v, rel=2e-5) for v in best), \
                (evaluated, printed)


# ---------------------------------------------------------------------------------------------
# 2 and 3. loaders that yield no batch

def no_batch_loader(kind):
    """A loader that yields no batch: "exhausted" (one pass already taken), "short"
    (drop_last with fewer rows than a batch) or "empty" (no rows)."""
    if kind == "exhausted":
        spent = loader(rows=8, batch=4)
        graph = crv.JITGraph(mlp(seed=30), crv.SGD(0.0), crv.MSELoss())
        graph.trace_batch(spent)
        graph.fast_loop(spent)
        return spent
    if kind == "short":
        return loader(rows=3, batch=4, drop_last=True)
    return crv.DataLoader(np.zeros((0, 4), np.float32), np.zeros((0, 1), np.float32), 4)


def traced_graph():
    model = mlp(seed=31)
    graph = crv.JITGraph(model, crv.SGD(0.1), crv.MSELoss())
    graph.trace_batch(loader(rows=8))
    return model, graph


# fast_fit rewinds its loaders itself, so only loaders that never yield a batch apply to it.
NO_BATCH_CASES = [(operation, kind) for operation in ("fast_loop", "evaluate", "trace_batch")
                  for kind in ("exhausted", "short", "empty")] + [
    (operation, kind) for operation in ("fast_fit", "fast_fit_validation")
    for kind in ("short", "empty")]


@pytest.mark.parametrize("operation,kind", NO_BATCH_CASES)
def test_a_loader_without_a_batch_is_a_value_error(capfd, operation, kind):
    model, graph = traced_graph()
    empty = no_batch_loader(kind)
    before = parameter_values(model)
    native_output(capfd)
    call = {
        "fast_loop": lambda: graph.fast_loop(empty),
        "evaluate": lambda: graph.evaluate(empty),
        "trace_batch": lambda: graph.trace_batch(empty),
        "fast_fit": lambda: graph.fast_fit(empty, epochs=3),
        "fast_fit_validation": lambda: graph.fast_fit(loader(rows=8), empty, epochs=3),
    }[operation]
    message = "no batch left" if operation == "trace_batch" and kind == "exhausted" else "no batch"
    with pytest.raises(ValueError, match=message) as refused:
        call()
    if kind == "exhausted":
        assert "reset()" in str(refused.value), refused.value
    # Nothing trained, nothing printed, and the graph still holds its trace.
    assert native_output(capfd) == ""
    assert_same_parameters(parameter_values(model), before)
    assert graph.fast_loop(loader(rows=8))[1] == 2


def test_fast_fit_rewinds_an_exhausted_training_loader(capfd):
    model, graph = traced_graph()
    spent = no_batch_loader("exhausted")
    before = parameter_values(model)
    graph.fast_fit(spent, epochs=2, verbose=False)
    assert any(not np.array_equal(v, before[k]) for k, v in parameter_values(model).items())


# ---------------------------------------------------------------------------------------------
# 4. all-or-nothing loads

def checkpoint_of(optimizer, path, seed=32):
    """Saves a checkpoint of a traced and trained graph with `optimizer`."""
    model = mlp(seed=seed)
    graph = crv.JITGraph(model, optimizer, crv.MSELoss())
    graph.trace_batch(loader(rows=8))
    graph.fast_loop(loader(rows=16))
    graph.save_checkpoint(str(path))
    return parameter_values(model)


@pytest.mark.parametrize("saved,loading,traced,message", [
    ("adam", "adam", False, "trace_batch"),
    ("sgd", "adam", True, "SGD"),
    ("adam", "sgd", True, "Adam"),
])
def test_a_refused_checkpoint_changes_nothing(tmp_path, saved, loading, traced, message):
    make = {"adam": lambda: crv.Adam(0.01), "sgd": lambda: crv.SGD(0.1)}
    base = tmp_path / "ck"
    stored = checkpoint_of(make[saved](), base)
    model = mlp(seed=33)
    graph = crv.JITGraph(model, make[loading](), crv.MSELoss())
    if traced:
        graph.trace_batch(loader(rows=8))
    before = parameter_values(model)
    assert any(not np.array_equal(stored[k], before[k]) for k in before)
    with pytest.raises(RuntimeError, match=message):
        graph.load_checkpoint(str(base))
    assert_same_parameters(parameter_values(model), before)


def test_a_weights_file_with_a_late_shape_mismatch_loads_nothing(tmp_path):
    # Entries are stored in key order: fc (l0.*) first, then the output layer (l2.*), whose
    # bias is the first entry that does not fit.
    path = tmp_path / "narrow.crv"
    mlp(seed=34, targets=2).save_weights(str(path))
    model = mlp(seed=35, targets=3)
    before = parameter_values(model)
    with pytest.raises(RuntimeError, match=re.escape(
            "Tensor shape mismatch in saved weights for layer: l2.bias")):
        model.load_weights(str(path))
    assert_same_parameters(parameter_values(model), before)


# ---------------------------------------------------------------------------------------------
# 5. the best-weights restore covers batch-normalisation statistics

def test_restored_best_epoch_includes_batch_statistics(capfd):
    crv.set_seed(0)
    x, y = regression_data(0, 256, 6, 1)
    vx, vy = regression_data(100, 64, 6, 1)
    vx = vx * 2 + 1  # validation inputs on another scale: the statistics matter
    model = Chain([crv.DenseLayer(6, 16), crv.BatchNorm1dLayer(16), crv.ReLULayer(),
                   crv.DenseLayer(16, 1)])
    graph = crv.JITGraph(model, crv.Adam(0.01), crv.MSELoss())
    train = crv.DataLoader(x, y, 16, shuffle=True)
    val = crv.DataLoader(vx, vy, 64, shuffle=False)
    graph.trace_batch(train)
    native_output(capfd)
    graph.fast_fit(train, val, epochs=19, n_iter_no_change=2)
    out = native_output(capfd)
    printed = [float(v) for v in re.findall(r"Val Loss: (\S+)", out)]
    assert "Early stopping" in out and printed[-1] != min(printed), out
    val.reset()
    assert graph.evaluate(val) == pytest.approx(min(printed), rel=2e-5), out


# ---------------------------------------------------------------------------------------------
# 6. a layer reachable twice is one parameter

class Wrap(crv.Module):
    def __init__(self, layer):
        super().__init__()
        self.layer = self.register_module("layer", layer)

    def forward(self, x):
        return self.layer(x)


class SquareTwice(crv.Module):
    """x -> relu(L(relu(L(x)))) -> out, with L registered in one of three ways."""

    def __init__(self, how, layer, out):
        super().__init__()
        self.act = self.register_module("act", crv.ReLULayer())
        if how == "once":
            first = second = self.register_module("square", layer)
        elif how == "registered_twice":
            first = self.register_module("square", layer)
            second = self.register_module("square_again", layer)
        else:
            assert how == "shared_by_submodules"
            first = self.register_module("first", Wrap(layer))
            second = self.register_module("second", Wrap(layer))
        self.first, self.second = first, second
        self.out = self.register_module("out", out)

    def forward(self, x):
        return self.out(self.act(self.second(self.act(self.first(x)))))


def train_square_twice(how, optimizer):
    crv.set_seed(36)
    layer, out = crv.DenseLayer(4, 4), crv.DenseLayer(4, 1)
    model = SquareTwice(how, layer, out)
    graph = crv.JITGraph(model, optimizer, crv.MSELoss(), crv.L2Regularizer(0.01))
    train = loader(rows=32, batch=8)
    first = graph.trace_batch(train)
    losses = [first, graph.fast_loop(train)]
    graph.fast_fit(train, epochs=3, verbose=False)
    return losses, [layer.get_weights(), layer.get_bias(), out.get_weights(), out.get_bias()]


@pytest.mark.parametrize("how", ["registered_twice", "shared_by_submodules"])
@pytest.mark.parametrize("optimizer", ["sgd", "adam"])
def test_a_layer_reachable_twice_is_stepped_once(how, optimizer):
    make = {"sgd": lambda: crv.SGD(0.05), "adam": lambda: crv.Adam(0.01)}[optimizer]
    expected_losses, expected = train_square_twice("once", make())
    losses, values = train_square_twice(how, make())
    assert losses == expected_losses
    for got, want in zip(values, expected):
        np.testing.assert_array_equal(got, want)


# ---------------------------------------------------------------------------------------------
# 7. layers that were never registered

class Unregistered(crv.Module):
    def __init__(self):
        super().__init__()
        self.fc1 = crv.DenseLayer(4, 8)  # attributes only: register_module was forgotten
        self.act = crv.ReLULayer()
        self.fc2 = crv.DenseLayer(8, 1)

    def forward(self, x):
        return self.fc2(self.act(self.fc1(x)))


def test_tracing_a_model_without_trainable_parameters_is_refused():
    graph = crv.JITGraph(Unregistered(), crv.Adam(), crv.MSELoss())
    with pytest.raises(ValueError, match="register_module"):
        graph.trace_batch(loader())


# ---------------------------------------------------------------------------------------------
# 8. paths with a NUL byte

def nul_path_call(operation, model, graph):
    return {
        "save_weights": lambda: model.save_weights("notes.txt\0.crv"),
        "load_weights": lambda: model.load_weights("weights.crv\0.old"),
        "save_checkpoint": lambda: graph.save_checkpoint("run\0"),
        "load_checkpoint": lambda: graph.load_checkpoint("weights.crv\0"),
    }[operation]


@pytest.mark.parametrize("operation", ["save_weights", "load_weights", "save_checkpoint",
                                       "load_checkpoint"])
def test_a_path_with_a_nul_byte_is_refused(tmp_path, monkeypatch, operation):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "notes.txt").write_text("my notes\n")
    mlp(seed=37).save_weights("weights.crv")  # what a truncated path would read
    files = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    model = mlp(seed=38)
    graph = crv.JITGraph(model, crv.SGD(0.1), crv.MSELoss())
    graph.trace_batch(loader())
    before = parameter_values(model)
    with pytest.raises(ValueError, match="null byte"):
        nul_path_call(operation, model, graph)()
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == files
    assert_same_parameters(parameter_values(model), before)


# ---------------------------------------------------------------------------------------------
# 9. non-finite losses in the progress lines

def non_finite_graph(kind):
    """A graph whose every training and validation loss is NaN, +inf or -inf (learning rate 0
    keeps it so)."""
    if kind == "nan":
        # inf * w1 + inf * w2 with weights of both signs: the processor's default NaN, which
        # has its sign bit set.
        model = Chain([crv.DenseLayer(2, 1)])
        model.parameters()[0].data[...] = [[1.0], [-1.0]]
        x, y = np.full((2, 2), inf, np.float32), np.zeros((2, 1), np.float32)
        loss = crv.MSELoss()
    elif kind == "inf":
        model = Chain([crv.DenseLayer(2, 1)])
        x, y = np.zeros((2, 2), np.float32), np.full((2, 1), 1e30, np.float32)
        loss = crv.MSELoss()
    else:
        # A class whose log-probability is -inf, weighted -1: the cross-entropy is -inf.
        model = Chain([crv.DenseLayer(2, 2)])
        model.parameters()[0].data[...] = np.eye(2)
        model.parameters()[1].data[...] = 0.0
        x = np.array([[3e38, -3e38]], np.float32)
        y = np.array([[0.0, -1.0]], np.float32)
        loss = crv.SoftmaxCrossEntropyLoss()
    graph = crv.JITGraph(model, crv.SGD(0.0), loss)
    graph.trace_batch(crv.DataLoader(x, y, 2, shuffle=False))
    return graph, lambda: crv.DataLoader(x, y, 2, shuffle=False)


@pytest.mark.parametrize("kind,printed", [("nan", "nan"), ("inf", "inf"), ("-inf", "-inf")])
def test_non_finite_losses_print_as_python_does(capfd, kind, printed):
    graph, data = non_finite_graph(kind)
    native_output(capfd)
    graph.fast_fit(data(), data(), epochs=1)
    out = native_output(capfd)
    assert out == f"Epoch 0 | Train Loss: {printed} | Val Loss: {printed}\n"


# ---------------------------------------------------------------------------------------------
# file errors are OSError subclasses with the old message

def file_error_call(case, tmp_path):
    """(call, expected exception type, expected message)."""
    model = mlp(seed=39)
    graph = crv.JITGraph(model, crv.SGD(0.1), crv.MSELoss())
    graph.trace_batch(loader())
    (tmp_path / "a_file").write_text("")
    (tmp_path / "a_dir").mkdir()
    missing, in_missing_dir = tmp_path / "absent.crv", tmp_path / "no" / "such.crv"
    under_a_file, a_dir = tmp_path / "a_file" / "x.crv", tmp_path / "a_dir"
    reading, writing = "Cannot open file for reading: ", "Cannot open file for writing: "
    return {
        "load_weights_missing": (lambda: model.load_weights(str(missing)), FileNotFoundError,
                                 reading + str(missing)),
        "load_checkpoint_missing": (lambda: graph.load_checkpoint(str(tmp_path / "absent")),
                                    FileNotFoundError,
                                    reading + str(tmp_path / "absent") + ".weights.crv"),
        "load_weights_directory": (lambda: model.load_weights(str(a_dir)), OSError,
                                   reading + str(a_dir)),
        "save_weights_missing_directory": (lambda: model.save_weights(str(in_missing_dir)),
                                           OSError, writing + str(in_missing_dir)),
        "save_weights_onto_directory": (lambda: model.save_weights(str(a_dir)), OSError,
                                        writing + str(a_dir)),
        "save_weights_under_a_file": (lambda: model.save_weights(str(under_a_file)), OSError,
                                      writing + str(under_a_file)),
        "save_checkpoint_missing_directory": (
            lambda: graph.save_checkpoint(str(tmp_path / "no" / "ck")), OSError,
            writing + str(tmp_path / "no" / "ck") + ".weights.crv"),
    }[case]


@pytest.mark.parametrize("case", [
    "load_weights_missing", "load_checkpoint_missing", "load_weights_directory",
    "save_weights_missing_directory", "save_weights_onto_directory",
    "save_weights_under_a_file", "save_checkpoint_missing_directory",
])
def test_file_errors_are_os_errors_with_the_old_message(tmp_path, case):
    call, expected, message = file_error_call(case, tmp_path)
    with pytest.raises(expected) as raised:
        call()
    assert str(raised.value) == message


# ---------------------------------------------------------------------------------------------
# constructor arguments that can only hurt

@pytest.mark.parametrize("make", [
    "crv.SGD(-0.1)", "crv.SGD(nan)", "crv.SGD(inf)",
    "crv.Adam(-0.001)", "crv.Adam(nan)", "crv.Adam(inf)",
    "crv.DropoutLayer(-0.1)", "crv.DropoutLayer(1.0)", "crv.DropoutLayer(1.5)",
    "crv.DropoutLayer(nan)",
    "crv.DenseLayer(-1, 3)", "crv.DenseLayer(3, 0)", "crv.BatchNorm1dLayer(0)",
    "crv.L2Regularizer(-0.1)", "crv.L2Regularizer(nan)", "crv.L2Regularizer(inf)",
    "crv.BatchNorm1dLayer(3, eps=0.0)", "crv.BatchNorm1dLayer(3, eps=-1e-5)",
    "crv.BatchNorm1dLayer(3, eps=nan)", "crv.BatchNorm1dLayer(3, eps=inf)",
    "crv.BatchNorm1dLayer(3, momentum=-0.1)", "crv.BatchNorm1dLayer(3, momentum=1.5)",
    "crv.BatchNorm1dLayer(3, momentum=nan)",
])
def test_constructor_refuses_a_harmful_argument(make):
    with pytest.raises(ValueError):
        eval(make)


@pytest.mark.parametrize("make", [
    "crv.SGD(0.0)", "crv.Adam(0.0)", "crv.DropoutLayer(0.0)", "crv.DropoutLayer(0.999)",
    "crv.L2Regularizer(0.0)", "crv.BatchNorm1dLayer(3, momentum=0.0)",
    "crv.BatchNorm1dLayer(3, momentum=1.0)", "crv.BatchNorm1dLayer(1, eps=1e-30)",
    "crv.DenseLayer(1, 1)",
])
def test_constructor_accepts_the_boundary_values(make):
    eval(make)


# ---------------------------------------------------------------------------------------------
# temporary files of a killed save

def dead_pid():
    proc = subprocess.Popen([sys.executable, "-c", "pass"])
    proc.wait()
    with pytest.raises(ProcessLookupError):
        os.kill(proc.pid, 0)
    return proc.pid


def test_a_save_removes_stale_temporary_files_of_its_target(tmp_path):
    gone = dead_pid()
    stale = [tmp_path / f".w.crv.tmp.{gone}.0", tmp_path / f".w.crv.tmp.{gone}.17"]
    # Kept: a live process's save may be in progress, and another target's files are not ours.
    kept = [tmp_path / f".w.crv.tmp.{os.getpid()}.99", tmp_path / f".other.crv.tmp.{gone}.0"]
    for path in stale + kept:
        path.write_bytes(b"partial")
    mlp(seed=40).save_weights(str(tmp_path / "w.crv"))
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["w.crv"] + [p.name for p in kept])
