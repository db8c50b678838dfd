"""Hostile call sequences found by probing the engine from Python as a user, and as an
adversary, would: objects that were never built, a thread still training when the interpreter
exits, a fork after the thread pool started, writes into objects a running loop is using,
schedulers and forwards that quietly detach training, checkpoints that fail half-way, and
special files in place of checkpoints.

Each test pins the sound outcome. Cases that can crash, hang or need process-wide settings
(resource limits, signal handlers) run in a child interpreter through `harness`, so a crash
fails only its own test.
"""

import os
import resource
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import numpy as np
import pytest

import crv_core as crv
from harness import (
    HERE,
    SLOWDOWN,
    Chain,
    during,
    changed,
    isolated,
    isolated_table,
    loader,
    mlp,
    regression_data,
)


def unbuilt(cls):
    """An instance whose __init__ never ran: what `cls.__new__(cls)` hands out."""
    return cls.__new__(cls)


def parameters_of(model):
    return [t.data.copy() for t in model.parameters()]


def unchanged(before, model):
    return all(np.array_equal(a, t.data) for a, t in zip(before, model.parameters()))


class Calls(crv.Module):
    """A model with one dense layer (4 -> 1) and a dropout, whose forward is `fn(model, x)`."""

    def __init__(self, fn):
        super().__init__()
        self.fc = self.register_module("fc", crv.DenseLayer(4, 1))
        self.drop = self.register_module("drop", crv.DropoutLayer(0.5))
        self.fn = fn

    def forward(self, x):
        return self.fn(self, x)


# ---------------------------------------------------------------------------------------------
# objects whose __init__ never ran, passed as arguments

def _traced_graph():
    graph = crv.JITGraph(mlp(), crv.SGD(0.01), crv.MSELoss())
    graph.trace_batch(loader(16))
    return graph


def unbuilt_argument(name):
    """Runs one call that hands the engine an unbuilt object in a non-`self` position."""
    x = regression_data(0, 8, 4, 1)[0]
    if name == "trace_batch(DataLoader)":
        crv.JITGraph(mlp(), crv.SGD(0.01), crv.MSELoss()).trace_batch(unbuilt(crv.DataLoader))
    elif name == "fast_loop(DataLoader)":
        _traced_graph().fast_loop(unbuilt(crv.DataLoader))
    elif name == "evaluate(DataLoader)":
        _traced_graph().evaluate(unbuilt(crv.DataLoader))
    elif name == "fast_fit(val_dataloader=DataLoader)":
        _traced_graph().fast_fit(loader(16), unbuilt(crv.DataLoader), epochs=1, verbose=False)
    elif name == "forward returns Tensor, in predict":
        Calls(lambda m, inp: unbuilt(crv.Tensor)).predict(x)
    elif name == "forward returns Tensor, in trace_batch":
        model = Calls(lambda m, inp: (m.fc(inp), unbuilt(crv.Tensor))[1])
        crv.JITGraph(model, crv.SGD(0.01), crv.MSELoss()).trace_batch(loader(8))
    elif name == "DenseLayer(Tensor)":
        Calls(lambda m, inp: m.fc(unbuilt(crv.Tensor))).predict(x)
    elif name == "DropoutLayer(Tensor)":
        return Calls(lambda m, inp: m.drop(unbuilt(crv.Tensor))).predict(x).shape
    elif name == "MSELoss.forward(Tensor, Tensor)":
        return crv.MSELoss().forward(unbuilt(crv.Tensor), unbuilt(crv.Tensor))
    elif name == "JITGraph(optimizer)":
        crv.JITGraph(mlp(), unbuilt(crv.SGD), crv.MSELoss())
    elif name == "JITGraph(loss_fn)":
        crv.JITGraph(mlp(), crv.SGD(0.01), unbuilt(crv.MSELoss))
    elif name == "JITGraph(regularizer)":
        crv.JITGraph(mlp(), crv.SGD(0.01), crv.MSELoss(), unbuilt(crv.L2Regularizer))
    elif name == "StepLR(optimizer)":
        crv.StepLR(unbuilt(crv.Adam), 1)
    elif name == "set_scheduler(StepLR)":
        crv.JITGraph(mlp(), crv.SGD(0.01), crv.MSELoss()).set_scheduler(unbuilt(crv.StepLR))
    elif name == "Tape.record_op(Op)":
        crv.Tape().record_op(unbuilt(crv.Op))
    else:
        raise AssertionError(name)
    return "accepted"


# Today each of these reads the unconstructed memory as if it were a loader or a tensor; what
# follows depends on what that memory holds: SIGSEGV (trace_batch, a forward returning the
# tensor, seen in a plain interpreter), MemoryError, "the loader is in use by  (on another
# thread ...)", "the loader yields no batch: it holds 0 rows", or shapes such as
# (5404220590030817830, 93986215176416) in a ValueError.
UNBUILT_LOADERS_AND_TENSORS = [
    "trace_batch(DataLoader)",
    "forward returns Tensor, in predict",
    "forward returns Tensor, in trace_batch",
    "fast_loop(DataLoader)",
    "evaluate(DataLoader)",
    "fast_fit(val_dataloader=DataLoader)",
    "DenseLayer(Tensor)",
    "DropoutLayer(Tensor)",
    "MSELoss.forward(Tensor, Tensor)",
]

# Today: RuntimeError "Unable to cast from non-held to held instance (T& to Holder<T>)
# (#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode ...)".
UNBUILT_ENGINE_OBJECTS = [
    "JITGraph(optimizer)",
    "JITGraph(loss_fn)",
    "JITGraph(regularizer)",
    "StepLR(optimizer)",
    "set_scheduler(StepLR)",
    "Tape.record_op(Op)",
]


@pytest.fixture(scope="module")
def unbuilt_outcomes():
    return isolated_table(unbuilt_argument,
                          UNBUILT_LOADERS_AND_TENSORS + UNBUILT_ENGINE_OBJECTS)


@pytest.mark.parametrize("name", UNBUILT_LOADERS_AND_TENSORS)
def test_unbuilt_loader_or_tensor_argument_is_refused(name, unbuilt_outcomes):
    unbuilt_outcomes[name].raised(TypeError, r"__init__\(\) must be called")


@pytest.mark.parametrize("name", UNBUILT_ENGINE_OBJECTS)
def test_unbuilt_engine_object_argument_is_a_type_error_naming_init(name, unbuilt_outcomes):
    unbuilt_outcomes[name].raised(TypeError, r"__init__\(\) must be called")


# ---------------------------------------------------------------------------------------------
# the interpreter exits while a daemon thread is inside the engine

def exit_while_a_daemon_thread_trains():
    """Starts fast_fit on a daemon thread and returns once its native loop has stepped; the
    child interpreter then exits with the thread still training."""
    model = mlp(4, 64, 1)
    x, y = regression_data(0, 4096, 4, 1)
    train = crv.DataLoader(x, y, 32, shuffle=False)
    graph = crv.JITGraph(model, crv.SGD(0.001), crv.MSELoss())
    graph.trace_batch(train)
    inside = changed(model.parameters()[0].data)
    threading.Thread(target=lambda: graph.fast_fit(train, epochs=1_000_000, verbose=False),
                     daemon=True).start()
    deadline = time.monotonic() + 60 * SLOWDOWN
    while not inside():
        assert time.monotonic() < deadline, "the daemon thread never started"
        time.sleep(0.001)
    return "exiting"


def test_interpreter_exit_while_a_daemon_thread_trains():
    # Today the process aborts at exit: "terminate called without an active exception"
    # (the training thread is unwound by pthread_exit when it takes the interpreter lock back
    # during finalisation, through a frame that may not throw). A daemon thread looping over
    # predict with a Python forward dies the same way, or of SIGSEGV, in most runs.
    assert isolated(exit_while_a_daemon_thread_trains).value() == "exiting"


# ---------------------------------------------------------------------------------------------
# fork after the engine's thread pool has run

FORK_AFTER_PREDICT = textwrap.dedent("""
    import os, sys, time
    sys.path.insert(0, {here!r})
    import numpy as np
    from harness import mlp
    model = mlp(256, 1024, 256)
    batch = np.random.default_rng(0).normal(size=(1024, 256)).astype(np.float32)
    expected = model.predict(batch)
    pid = os.fork()
    if pid == 0:
        # The child starts helper threads of its own; the blocks are the parent's, so the
        # result is the same to the bit.
        os._exit(0 if np.array_equal(model.predict(batch), expected) else 3)
    deadline = time.monotonic() + {timeout}
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            print("child status", status)
            sys.exit(0 if status == 0 else 1)
        time.sleep(0.05)
    os.kill(pid, 9)
    print("the forked child hung in predict")
    sys.exit(2)
""")


def test_predict_in_a_forked_child_after_the_parent_predicted():
    # multiprocessing's default start method on Linux is fork: a worker that predicts with a
    # model the parent already used must not hang: the parent's helper threads do not exist in
    # the child (with OpenMP's pool, the child waited for them forever).
    env = dict(os.environ, OMP_NUM_THREADS="2")
    script = FORK_AFTER_PREDICT.format(here=HERE, timeout=30 * SLOWDOWN)
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                          text=True, timeout=120 * SLOWDOWN)
    assert done.returncode == 0, done.stdout + done.stderr[-3000:]


# ---------------------------------------------------------------------------------------------
# writes a running loop does not guard against

@pytest.mark.parametrize("write", ["Tensor.requires_grad", "StepLR.step", "Module.eval",
                                   "Layer.train"])
def test_running_loop_refuses_state_changes_like_it_refuses_data_writes(write):
    # Tensor.data and Tensor.grad of a parameter, register_module, load_weights and
    # DataLoader.reset raise "... is in use by JITGraph.fast_fit" while a loop runs; these
    # writes are taken silently mid-epoch today (a parameter freezes half-way through a batch,
    # the learning rate or the dropout mode changes under the native loop).
    x, y = regression_data(0, 4096, 4, 1)
    model = Chain([crv.DenseLayer(4, 16), crv.DropoutLayer(0.5), crv.DenseLayer(16, 1)])
    optimizer = crv.SGD(0.001)
    schedule = crv.StepLR(optimizer, 1000, 0.5)
    graph = crv.JITGraph(model, optimizer, crv.MSELoss())
    graph.set_scheduler(schedule)
    train = crv.DataLoader(x, y, 32, shuffle=False)
    graph.trace_batch(train)
    weight = model.parameters()[0]
    action = {
        "Tensor.requires_grad": lambda: setattr(weight, "requires_grad", False),
        "StepLR.step": schedule.step,
        "Module.eval": model.eval,
        "Layer.train": lambda: model.chain[1].train(False),
    }[write]
    seen = during(lambda: graph.fast_fit(train, epochs=500, verbose=False),
                  changed(weight.data), action)
    assert seen.background.error is None, seen.background.error
    assert seen.inside, "fast_fit ended before the write; the round proves nothing"
    assert isinstance(seen.error, RuntimeError) and "in use" in str(seen.error), \
        f"{write} while fast_fit runs was accepted ({seen.error!r})"


# ---------------------------------------------------------------------------------------------
# schedules

def test_scheduler_of_another_graphs_optimizer_does_not_steer_that_graph():
    x, y = regression_data(0, 64, 4, 1)
    first_model, second_model = mlp(seed=1), mlp(seed=2)
    first_optimizer = crv.SGD(0.1)
    first = crv.JITGraph(first_model, first_optimizer, crv.MSELoss())
    second = crv.JITGraph(second_model, crv.SGD(0.1), crv.MSELoss())
    first.trace_batch(crv.DataLoader(x, y, 16, shuffle=False))
    second.trace_batch(crv.DataLoader(x, y, 16, shuffle=False))
    # A schedule built on the wrong optimizer, as a copy-paste of two training cells makes it.
    stop_learning = crv.StepLR(first_optimizer, step_size=1, gamma=0.0)
    try:
        second.set_scheduler(stop_learning)
    except ValueError:
        return  # sound: a graph refuses a schedule that steps another optimizer
    second.fast_fit(crv.DataLoader(x, y, 16, shuffle=False), epochs=2, verbose=False)
    before = parameters_of(first_model)
    first.fast_loop(crv.DataLoader(x, y, 16, shuffle=False))
    assert not unchanged(before, first_model), (
        "set_scheduler accepted a StepLR of another graph's optimizer, and the second graph's "
        "fast_fit set the first graph's learning rate to 0: the first graph no longer trains")


@pytest.mark.parametrize("gamma", [float("nan"), float("inf"), -0.5])
def test_step_schedule_refuses_a_gamma_that_can_only_hurt(gamma):
    # SGD, Adam and L2Regularizer refuse non-finite and negative coefficients; StepLR takes
    # them and turns the learning rate into NaN (every later loss prints nan), infinity, or a
    # negative rate that climbs the loss.
    with pytest.raises(ValueError, match="gamma"):
        crv.StepLR(crv.SGD(0.1), 1, gamma)


# ---------------------------------------------------------------------------------------------
# what a Python forward returns or calls

@pytest.mark.parametrize("source", ["another tape", "an earlier trace", "a prediction"])
def test_forward_returning_a_tensor_the_trace_did_not_compute_is_refused(source):
    x, y = regression_data(0, 64, 4, 1)
    kept = {}

    class Detached(crv.Module):
        def __init__(self):
            super().__init__()
            self.fc = self.register_module("fc", crv.DenseLayer(4, 1))

        def forward(self, inp):
            out = self.fc(inp)
            if source == "another tape" and "trace" in kept:
                return crv.Tape().push_tensor(np.zeros((16, 1), np.float32))
            if source == "an earlier trace" and "trace" in kept:
                return kept["output"]
            if source == "a prediction" and "trace" in kept:
                return kept["prediction"]
            kept["output"] = out
            return out

    model = Detached()
    graph = crv.JITGraph(model, crv.SGD(0.1), crv.MSELoss())
    if source == "a prediction":
        model.predict(x[:16])
        kept["prediction"] = kept["output"]
    else:
        graph.trace_batch(crv.DataLoader(x, y, 16, shuffle=False))
    kept["trace"] = True
    train = crv.DataLoader(x, y, 16, shuffle=False)
    try:
        graph.trace_batch(train)
    except (ValueError, TypeError, RuntimeError) as exc:
        assert "tape" in str(exc) or "trace" in str(exc), exc
        return
    losses = []
    for _ in range(3):
        train.reset()
        losses.append(graph.fast_loop(train)[0])
    pytest.fail(f"forward returned a tensor from {source}; trace_batch accepted it and every "
                f"epoch reports the same loss {losses}: nothing trains, and nothing says so")


def test_predict_from_inside_the_models_own_forward():
    class Nested(crv.Module):
        def __init__(self):
            super().__init__()
            self.fc = self.register_module("fc", crv.DenseLayer(4, 3))
            self.inner = None

        def forward(self, inp):
            if self.inner is None:
                self.inner = "running"
                self.inner = self.predict(np.ones((5, 4), np.float32))
            return self.fc(inp)

    model = Nested()
    weight, bias = model.fc.get_weights(), model.fc.get_bias()
    x = regression_data(0, 8, 4, 1)[0]
    try:
        outer = model.predict(x)
    except RuntimeError as exc:
        # Today: 'Tried to call pure virtual function "Module::forward"', although forward is
        # defined: the misleading message a re-entered trace_batch no longer gives.
        assert "pure virtual" not in str(exc), exc
        assert "predict" in str(exc), exc
        return
    np.testing.assert_allclose(outer, x @ weight + bias, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(model.inner, np.ones((5, 4)) @ weight + bias, rtol=1e-5,
                               atol=1e-6)


# ---------------------------------------------------------------------------------------------
# checkpoint files

def checkpoint_save_failing_on_the_optimizer_file():
    """Saves a checkpoint, trains on, then saves again with a file-size limit that lets the
    weights file through but not the (larger) Adam state file."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a failed write, not a killed process
    work = tempfile.mkdtemp(prefix="crv-ckpt-")
    base = os.path.join(work, "run")
    model = mlp(4, 64, 1)
    graph = crv.JITGraph(model, crv.Adam(0.01), crv.MSELoss())
    graph.trace_batch(loader(64, batch=8))
    graph.save_checkpoint(base)
    old = {suffix: open(base + suffix, "rb").read() for suffix in (".weights.crv", ".opt.crv")}
    assert len(old[".weights.crv"]) + 256 < len(old[".opt.crv"])
    graph.fast_loop(loader(64, batch=8))
    limit = len(old[".weights.crv"]) + 128
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    try:
        graph.save_checkpoint(base)
        raised = None
    except OSError as exc:
        raised = type(exc).__name__
    new = {suffix: open(base + suffix, "rb").read() for suffix in old}
    return {"raised": raised,
            "weights replaced": new[".weights.crv"] != old[".weights.crv"],
            "optimizer state replaced": new[".opt.crv"] != old[".opt.crv"]}


def test_checkpoint_save_that_fails_leaves_the_previous_pair_whole():
    result = isolated(checkpoint_save_failing_on_the_optimizer_file).value()
    assert result["raised"], result
    # Today the new weights file is in place beside the old optimizer state: the next
    # load_checkpoint accepts the mismatched pair without a word.
    assert result["weights replaced"] == result["optimizer state replaced"], result


def load_checkpoint_with_a_fifo_in_place(suffix):
    """A named pipe where a checkpoint file should be, and nobody writing to it yet. A watchdog
    thread opens the pipe's other end once it gets to run, so the load can finish; it gets
    to run only if the load lets other threads run."""
    work = tempfile.mkdtemp(prefix="crv-fifo-")
    base = os.path.join(work, "run")
    graph = crv.JITGraph(mlp(), crv.Adam(0.01), crv.MSELoss())
    graph.trace_batch(loader(16))
    graph.save_checkpoint(base)
    os.remove(base + suffix)
    os.mkfifo(base + suffix)

    def watchdog():
        time.sleep(1.0)
        try:
            os.close(os.open(base + suffix, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass  # no reader: the load has already refused the pipe

    threading.Thread(target=watchdog, daemon=True).start()
    try:
        graph.load_checkpoint(base)
    except (OSError, ValueError, RuntimeError) as exc:
        return {"raised": type(exc).__name__, "message": str(exc),
                "file or argument error": isinstance(exc, (OSError, ValueError))}
    return {"raised": None}


@pytest.mark.parametrize("suffix", [".weights.crv", ".opt.crv"])
def test_load_checkpoint_with_a_fifo_in_place_neither_freezes_nor_blames_the_file(suffix):
    # Today load_checkpoint blocks in open() holding the interpreter lock: no other Python
    # thread runs until something writes to the pipe (the child is killed as hung). With a
    # writer present it reports "Corrupt or truncated file ...: cannot determine the file
    # size", about a file that is not damaged but is not a regular file.
    result = isolated(load_checkpoint_with_a_fifo_in_place, suffix, timeout=30 * SLOWDOWN).value()
    assert result["raised"], "a named pipe was loaded as a checkpoint file"
    assert result["file or argument error"], result
    assert "Corrupt or truncated" not in result["message"], result
