"""Faults found by attacking the per-instruction-set kernel objects, Module.predict's in-place
input and the engine's threads from Python: odd CRV_ISA values, damaged kernel objects, a
forward that keeps its output, the interpreter exiting under a predicting daemon thread, and a
fork while another thread trains.

Crash- and hang-prone cases run in child interpreters (`harness`), so a crash fails only its
own test."""

import json
import os
import shutil
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import crv_core as crv
from corvane._native import kernels
from harness import SLOWDOWN, changed, isolated, mlp, regression_data

HERE = os.path.dirname(os.path.abspath(__file__))


def import_in_child(env=None, pythonpath=None):
    """Imports crv_core in a fresh interpreter; returns the finished process."""
    env = dict(os.environb if env is None else env)
    env.pop(b"PYTHONPATH", None)
    if pythonpath is not None:
        env[b"PYTHONPATH"] = os.fsencode(pythonpath)
    return subprocess.run([sys.executable, "-c", "import crv_core"], env=env, cwd="/",
                          capture_output=True, timeout=120 * SLOWDOWN)


def last_line(result):
    lines = result.stderr.decode(errors="replace").strip().splitlines()
    return lines[-1] if lines else ""


# ---------------------------------------------------------------------------------------------
# the kernel object chosen at import

@pytest.mark.parametrize("value", [b"\xff", b"avx2\xff", b"x86-64\xe9"])
def test_a_crv_isa_that_is_not_utf8_fails_the_import_with_an_import_error(value):
    # The environment holds bytes; a message quoting them must not turn the import's failure
    # into a UnicodeDecodeError.
    env = dict(os.environb)
    env[b"CRV_ISA"] = value
    result = import_in_child(env)
    assert result.returncode == 1, result.stderr[-2000:]
    assert last_line(result).startswith("ImportError:") and "CRV_ISA" in last_line(result), \
        last_line(result)


def test_an_empty_crv_isa_counts_as_unset():
    env = dict(os.environ, CRV_ISA="")
    done = subprocess.run([sys.executable, "-c", "import json, corvane._native as native; "
                           "print(json.dumps(native.kernels()))"], env=env, cwd=HERE,
                          capture_output=True, text=True, timeout=120 * SLOWDOWN)
    assert done.returncode == 0, done.stderr[-2000:]
    info = json.loads(done.stdout)
    assert info["requested"] is None and info["instruction_set"] == info["best"]


def installed_extension():
    """The installed extension file and its kernel directory."""
    directory = os.path.dirname(kernels()["path"])
    return crv.__file__, directory


def damage(path, how):
    with open(path, "rb") as f:
        original = f.read()
    if how == "missing":
        os.remove(path)
    elif how.startswith("truncated"):
        keep = {"truncated-header": 64, "truncated-4k": 4096,
                "truncated-half": len(original) // 2}[how]
        with open(path, "wb") as f:
            f.write(original[:keep])
    elif how == "garbage":
        with open(path, "wb") as f:
            f.write(np.random.default_rng(0).bytes(len(original)))
    elif how == "directory":
        os.remove(path)
        os.mkdir(path)
    elif how == "the extension itself":
        shutil.copyfile(crv.__file__, path)
    else:
        raise AssertionError(how)


@pytest.mark.parametrize("how", ["missing", "truncated-header", "truncated-4k", "truncated-half",
                                 "garbage", "directory", "the extension itself"])
def test_a_damaged_kernel_object_fails_the_import_with_an_import_error(tmp_path, how):
    # A copy of the installed extension whose kernel object (the one this CPU would load) is
    # damaged, as an interrupted copy or a full disk leaves it. dlopen maps a truncated object
    # past its end, and touching that mapping raises SIGBUS instead of an error.
    extension, kernel_directory = installed_extension()
    shutil.copy(extension, tmp_path)
    shutil.copytree(kernel_directory, tmp_path / os.path.basename(kernel_directory))
    target = (tmp_path / os.path.basename(kernel_directory) /
              os.path.basename(kernels()["path"]))
    damage(str(target), how)
    result = import_in_child(pythonpath=str(tmp_path))
    assert result.returncode == 1, (result.returncode, result.stderr[-2000:])
    assert last_line(result).startswith("ImportError:"), last_line(result)
    assert str(target) in last_line(result), last_line(result)


# ---------------------------------------------------------------------------------------------
# thread counts

# A seeded training whose products are large enough to be split between threads (600 and 700
# wide, 256-row batches), with a convolution, shuffling, L2, Adam and SGD; then predict.
TRAINING = """
import json, sys
import numpy as np
import crv_core as crv

class Net(crv.Module):
    def __init__(self):
        super().__init__()
        self.conv = self.register_module("conv", crv.Conv2dLayer(2, 4, 8, 8, 3, 1, 1))
        self.act1 = self.register_module("act1", crv.ReLULayer())
        self.fc1 = self.register_module("fc1", crv.DenseLayer(256, 600))
        self.act2 = self.register_module("act2", crv.LeakyReLULayer(0.1))
        self.fc2 = self.register_module("fc2", crv.DenseLayer(600, 700))
        self.fc3 = self.register_module("fc3", crv.DenseLayer(700, 10))

    def forward(self, x):
        return self.fc3(self.fc2(self.act2(self.fc1(self.act1(self.conv(x))))))

rng = np.random.default_rng(7)
x = rng.normal(size=(512, 128)).astype(np.float32)
y = np.eye(10, dtype=np.float32)[rng.integers(0, 10, size=512)]
out = {}
for name, optimizer in [("adam", crv.Adam(0.001)), ("sgd", crv.SGD(0.01))]:
    crv.set_seed(3)
    model = Net()
    graph = crv.JITGraph(model, optimizer, crv.SoftmaxCrossEntropyLoss(),
                         crv.L2Regularizer(1e-4))
    loader = crv.DataLoader(x, y, 256, shuffle=True)
    losses = [graph.trace_batch(loader)]
    for epoch in range(3):
        total, count = graph.fast_loop(loader)
        losses.append(total / count)
        loader.reset()
    out[name] = {"losses": losses,
                 "params": [np.array(p.data).tolist() for p in model.parameters()],
                 "predict": model.predict(x[:300]).tolist()}
json.dump(out, sys.stdout)
"""


@pytest.fixture(scope="module")
def trainings_by_threads():
    results = {}
    for threads in (1, 2, 3):
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        done = subprocess.run([sys.executable, "-c", TRAINING], env=env, capture_output=True,
                              text=True, timeout=300 * SLOWDOWN)
        assert done.returncode == 0, done.stderr[-3000:]
        results[threads] = json.loads(done.stdout)
    return results


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("rule", ["adam", "sgd"])
def test_training_agrees_across_thread_counts_within_float_rounding(trainings_by_threads,
                                                                    rule, threads):
    # Split products may round their last bits differently; nothing else may differ.
    want, got = trainings_by_threads[2][rule], trainings_by_threads[threads][rule]
    np.testing.assert_allclose(got["losses"], want["losses"], rtol=1e-5)
    for g, w in zip(got["params"], want["params"]):
        np.testing.assert_allclose(g, w, rtol=1e-3, atol=1e-5)
    np.testing.assert_allclose(got["predict"], want["predict"], rtol=1e-3, atol=1e-5)
    assert want["losses"][-1] < 0.97 * want["losses"][0]  # the training moved


# ---------------------------------------------------------------------------------------------
# predict

class KeepsTensors(crv.Module):
    """Keeps every tensor of its forward: input, hidden and output."""

    def __init__(self):
        super().__init__()
        self.fc = self.register_module("fc", crv.DenseLayer(12, 40))
        self.act = self.register_module("act", crv.ReLULayer())
        self.kept = {}

    def forward(self, x):
        hidden = self.fc(x)
        out = self.act(hidden)
        self.kept = {"input": x, "hidden": hidden, "output": out}
        return out


def test_tensors_a_forward_kept_hold_their_values_after_predict(seeded, rng):
    # The result leaves predict in the output tensor's own storage when nothing else sees it;
    # a forward that kept the output tensor (not a view of it) found it emptied, (0, 0).
    model = KeepsTensors()
    x = rng.normal(size=(9, 12)).astype(np.float32)
    out = model.predict(x)
    kept = {name: np.array(t.data) for name, t in model.kept.items()}
    np.testing.assert_array_equal(kept["input"], x)
    np.testing.assert_array_equal(np.maximum(kept["hidden"], 0.0), kept["output"])
    np.testing.assert_array_equal(kept["output"], out)
    assert not np.shares_memory(out, model.kept["output"].data)


# ---------------------------------------------------------------------------------------------
# interpreter exit and fork with engine threads busy

def exit_while_daemon_threads_predict(threads, hidden):
    """Starts `threads` daemon threads predicting in a loop through a Python forward, and
    returns once they run; the child interpreter then exits under them."""
    model = mlp(4, hidden, 1)
    batch = np.random.default_rng(0).normal(size=(4096, 4)).astype(np.float32)
    counts = [0] * threads

    def loop(index):
        while True:
            model.predict(batch)
            counts[index] += 1

    for index in range(threads):
        threading.Thread(target=loop, args=(index,), daemon=True).start()
    deadline = time.monotonic() + 60 * SLOWDOWN
    while min(counts) == 0:
        assert time.monotonic() < deadline, "the predicting threads never got going"
        time.sleep(0.001)
    return "exiting"


@pytest.mark.parametrize("threads,hidden", [(1, 512), (2, 512)])
def test_interpreter_exit_while_daemon_threads_predict(threads, hidden):
    # The daemon thread meets the finalising interpreter inside the model's Python forward,
    # and the thread's unwinding (pthread_exit) ran the binding's Python-object destructors
    # without the interpreter lock while the main thread collected garbage: SIGSEGV or
    # SIGABRT at exit in most runs.
    for _ in range(3):
        assert isolated(exit_while_daemon_threads_predict, threads, hidden).value() == "exiting"


def fork_while_another_thread_shuffles(rounds):
    """Trains on a daemon thread whose loader reshuffles every epoch (a long draw from the
    shared generator, under its lock) and forks `rounds` times meanwhile; each forked child
    seeds the generator, builds a layer, and exits. Returns how each child ended."""
    x, y = regression_data(0, 200_000, 1, 1)
    model = mlp(1, 4, 1)
    train = crv.DataLoader(x, y, 200_000, shuffle=True)
    graph = crv.JITGraph(model, crv.SGD(1e-6), crv.MSELoss())
    graph.trace_batch(train)
    threading.Thread(target=lambda: graph.fast_fit(train, epochs=10_000_000, verbose=False),
                     daemon=True).start()
    stepped = changed(model.parameters()[0].data)
    while not stepped():
        time.sleep(0.001)
    ends = []
    for index in range(rounds):
        time.sleep(0.002 * (index % 5))
        pid = os.fork()
        if pid == 0:
            crv.set_seed(index)
            crv.DenseLayer(3, 3)
            os._exit(0)
        deadline = time.monotonic() + 20 * SLOWDOWN
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                ends.append("exited %d" % os.waitstatus_to_exitcode(status))
                break
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                ends.append("hung")
                break
            time.sleep(0.005)
    return ends


def test_a_child_forked_while_another_thread_draws_random_numbers_can_draw_too():
    # A fork copies the generator's lock as the drawing thread held it; that thread does not
    # exist in the child, so the child's first seed, layer or shuffle waited forever.
    ends = isolated(fork_while_another_thread_shuffles, 20).value()
    assert ends == ["exited 0"] * 20, ends
