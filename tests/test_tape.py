"""Tape: the tensor arena recycled by position, the op log and its replay, and the native
parts that Python cannot reach (zero_grad, replay_forward, the active tape), checked by a
small C++ program built against the tape's own sources."""

import gc
import os
import shutil
import subprocess
import sys
import textwrap
import weakref

import numpy as np
import pytest

import crv_core

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(os.path.dirname(HERE), "src")


class LogOp(crv_core.Op):
    """Appends its tag to a shared list on every backward."""

    def __init__(self, tag, log):
        super().__init__()
        self.tag, self.log = tag, log

    def forward(self):
        pass

    def backward(self):
        self.log.append(self.tag)


class AddGrad(crv_core.Op):
    """Adds a constant into a tensor's gradient on every backward."""

    def __init__(self, target, amount):
        super().__init__()
        self.target, self.amount = target, amount

    def forward(self):
        pass

    def backward(self):
        self.target.grad[...] += self.amount


@pytest.fixture
def tape():
    return crv_core.Tape()


def test_record_ops_false_gives_no_gradients_and_keeps_no_ops():
    tape = crv_core.Tape(record_ops=False)
    assert tape.record_ops is False
    t = tape.alloc_tensor(2, 3, True)
    assert t.requires_grad is False and t.grad.shape == (0, 0)
    log = []
    op = LogOp("A", log)
    tape.record_op(op)
    tape.backward()
    assert log == []
    pushed = tape.push_tensor(np.ones((2, 2), np.float32), True)
    assert pushed.requires_grad is False and pushed.grad.shape == (0, 0)


def test_record_ops_can_be_switched_and_affects_later_calls_only():
    tape = crv_core.Tape(record_ops=False)
    before = tape.alloc_tensor(1, 2, True)
    log = []
    tape.record_op(LogOp("dropped", log))
    tape.record_ops = True
    assert tape.record_ops is True
    after = tape.alloc_tensor(1, 2, True)
    kept = LogOp("kept", log)
    tape.record_op(kept)
    assert before.requires_grad is False and after.requires_grad is True
    assert after.grad.shape == (1, 2)
    tape.backward()
    assert log == ["kept"]


def test_recycled_slot_keeps_its_value_and_rezeroes_its_gradient(tape):
    t = tape.alloc_tensor(2, 2)
    assert t.requires_grad and t.grad.shape == (2, 2) and not t.grad.any()
    t.data[...] = 7.0
    t.grad[...] = 3.0
    value_address = t.data.__array_interface__["data"][0]
    tape.reset()
    again = tape.alloc_tensor(2, 2)
    assert again is t
    assert again.data.__array_interface__["data"][0] == value_address
    np.testing.assert_array_equal(again.data, np.full((2, 2), 7.0, np.float32))
    np.testing.assert_array_equal(again.grad, np.zeros((2, 2), np.float32))


@pytest.mark.parametrize("requires_grad, grad_after", [
    (False, np.full((2, 2), 3.0, np.float32)),   # an unused gradient is left exactly as it was
    (True, np.zeros((3, 1), np.float32)),        # a used one takes the new shape and zeros
])
def test_recycled_slot_of_another_shape(tape, requires_grad, grad_after):
    t = tape.alloc_tensor(2, 2)
    t.grad[...] = 3.0
    tape.reset()
    again = tape.alloc_tensor(3, 1, requires_grad)
    assert again is t
    assert again.data.shape == (3, 1)
    assert again.requires_grad is requires_grad
    np.testing.assert_array_equal(again.grad, grad_after)


def test_recycled_slot_of_the_same_element_count_keeps_its_buffer(tape):
    t = tape.alloc_tensor(2, 3, False)
    t.data[...] = np.arange(6, dtype=np.float32).reshape(2, 3)
    address = t.data.__array_interface__["data"][0]
    tape.reset()
    again = tape.alloc_tensor(3, 2, False)
    assert again.data.__array_interface__["data"][0] == address
    np.testing.assert_array_equal(again.data, np.arange(6, dtype=np.float32).reshape(3, 2))


def test_slots_are_handed_out_in_order_after_reset(tape):
    first = [tape.alloc_tensor(i + 1, 2) for i in range(4)]
    tape.reset()
    second = [tape.alloc_tensor(1, 1) for _ in range(5)]
    assert all(a is b for a, b in zip(second, first))
    assert all(second[4] is not t for t in first)


@pytest.mark.parametrize("rows, cols", [(-1, 2), (2, -1), (-3, -4), (-(2**31), 0)])
def test_negative_shape_is_refused_before_anything_changes(tape, rows, cols):
    t = tape.alloc_tensor(2, 2)
    t.data[...] = 5.0
    t.grad[...] = 1.0
    tape.reset()
    with pytest.raises(ValueError, match="non-negative"):
        tape.alloc_tensor(rows, cols)
    # The slot was not touched and the cursor did not move.
    np.testing.assert_array_equal(t.grad, np.ones((2, 2), np.float32))
    assert tape.alloc_tensor(2, 2) is t
    np.testing.assert_array_equal(t.data, np.full((2, 2), 5.0, np.float32))


FAILED_ALLOCATION = textwrap.dedent("""
    import gc
    import numpy as np
    import crv_core
    tape = crv_core.Tape()
    t = tape.alloc_tensor(2, 2)
    t.data[...] = 4.0
    tape.reset()
    try:
        tape.alloc_tensor(2**31 - 1, 2**31 - 1)
    except MemoryError:
        print("MemoryError")
    print(t.data.tolist(), tape.alloc_tensor(2, 2) is t)
    del t, tape
    gc.collect()
    print("released")
""")


def test_failed_allocation_keeps_the_slot_usable_and_destructible(tmp_path):
    # In a separate process: a slot left half-reshaped would crash when the tape is freed.
    run = subprocess.run([sys.executable, "-c", FAILED_ALLOCATION], cwd=tmp_path,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["MemoryError", "[[4.0, 4.0], [4.0, 4.0]] True",
                                       "released"]


def test_push_tensor_copies(tape):
    source = np.array([[1.0, 2.0], [3.0, 4.0]], np.float32)
    t = tape.push_tensor(source)
    source[0, 0] = 100.0
    np.testing.assert_array_equal(t.data, [[1.0, 2.0], [3.0, 4.0]])
    assert t.requires_grad and t.grad.shape == (2, 2) and not t.grad.any()


def test_push_tensor_reshapes_a_recycled_slot(tape):
    t = tape.alloc_tensor(1, 1)
    tape.reset()
    pushed = tape.push_tensor(np.arange(6, dtype=np.float32).reshape(2, 3))
    assert pushed is t
    np.testing.assert_array_equal(pushed.data, np.arange(6, dtype=np.float32).reshape(2, 3))
    np.testing.assert_array_equal(pushed.grad, np.zeros((2, 3), np.float32))


def test_backward_replays_newest_first_and_accumulates(tape):
    log = []
    x = tape.alloc_tensor(1, 1)
    ops = [LogOp("A", log), AddGrad(x, 2.0), LogOp("B", log)]
    for op in ops:
        tape.record_op(op)
    tape.backward()
    assert log == ["B", "A"] and x.grad[0, 0] == 2.0
    tape.backward()
    assert log == ["B", "A", "B", "A"] and x.grad[0, 0] == 4.0


def test_backward_on_an_empty_log_does_nothing(tape):
    x = tape.alloc_tensor(2, 2)
    x.grad[...] = 1.5
    assert tape.backward() is None
    np.testing.assert_array_equal(x.grad, np.full((2, 2), 1.5, np.float32))


def test_reset_empties_the_log(tape):
    log = []
    op = LogOp("A", log)
    tape.record_op(op)
    tape.reset()
    tape.backward()
    assert log == []


def test_a_log_longer_than_the_reserved_capacity(tape):
    x = tape.alloc_tensor(1, 1)
    op = AddGrad(x, 1.0)
    for _ in range(10050):
        tape.record_op(op)
    tape.backward()
    assert x.grad[0, 0] == 10050.0


def test_an_op_may_record_and_reset_during_a_replay(tape):
    log = []

    class Grows(crv_core.Op):
        def forward(self):
            pass

        def backward(self):
            log.append("grows")
            for _ in range(12000):  # beyond the reserved capacity: the log reallocates
                tape.record_op(tail)

    class Resets(crv_core.Op):
        def forward(self):
            pass

        def backward(self):
            log.append("resets")
            tape.reset()

    tail = LogOp("tail", log)
    first, grows = LogOp("first", log), Grows()
    tape.record_op(first)
    tape.record_op(grows)
    tape.backward()
    assert log == ["grows", "first"]  # ops recorded during the replay are not visited by it
    del log[:]
    tape.reset()
    tape.record_op(first)
    resets = Resets()
    tape.record_op(resets)
    tape.backward()
    assert log == ["resets"]  # the reset ended the replay
    tape.backward()
    assert log == ["resets"]


def test_record_op_refuses_none(tape):
    with pytest.raises(ValueError):
        tape.record_op(None)
    tape.backward()


@pytest.mark.parametrize("layer", [
    lambda: crv_core.DenseLayer(2, 3),
    lambda: crv_core.ReLULayer(),
    lambda: crv_core.LeakyReLULayer(),
    lambda: crv_core.DropoutLayer(),
    lambda: crv_core.BatchNorm1dLayer(2),
    lambda: crv_core.Conv2dLayer(1, 1, 1, 2, 1, 1, 0),
], ids=["dense", "relu", "leaky_relu", "dropout", "batchnorm", "conv2d"])
@pytest.mark.parametrize("call", ["forward", "__call__"])
def test_layer_forward_outside_a_driver_has_no_tape(tape, layer, call):
    x = tape.alloc_tensor(1, 2)
    with pytest.raises(RuntimeError) as info:
        getattr(layer(), call)(x)
    assert info.value.args == ("No active tape context.",)


@pytest.mark.parametrize("make", [
    lambda tape: tape.alloc_tensor(3, 2),
    lambda tape: tape.push_tensor(np.ones((3, 2), np.float32)),
], ids=["alloc_tensor", "push_tensor"])
def test_tensors_keep_their_tape_alive(make):
    tape = crv_core.Tape()
    t = make(tape)
    view = make(tape).data
    del tape
    gc.collect()
    # Reuse whatever memory a freed tape would have left, with values that cannot pass.
    churn = [crv_core.Tape().alloc_tensor(2, 3) for _ in range(50)]
    for c in churn:
        c.data[...] = np.nan
    t.data[...] = 2.0
    view[...] = 3.0
    assert t.data.sum() == 12.0 and view.sum() == 18.0
    del t
    gc.collect()
    view[...] = 4.0  # the view keeps its tensor, which keeps the tape
    assert view.sum() == 24.0


# --- native checks -------------------------------------------------------------------------

NATIVE_CHECKS = [
    "zero_grad_covers_every_slot",
    "replay_order",
    "failing_op_stops_the_replay",
    "reset_and_destruction_release_ops_newest_first",
    "non_recording_tape_keeps_no_op",
    "scopes_nest_and_restore",
    "active_tape_is_per_thread",
    "failed_allocation_moves_nothing",
    "addresses_stay_put",
]


def eigen_include():
    for candidate in ("/usr/include/eigen3", "/usr/local/include/eigen3",
                      "/opt/homebrew/include/eigen3"):
        if os.path.isfile(os.path.join(candidate, "Eigen", "Core")):
            return candidate
    return None


@pytest.fixture(scope="module")
def native_results(tmp_path_factory):
    cxx = shutil.which(os.environ.get("CXX", "c++"))
    eigen = eigen_include()
    if cxx is None or eigen is None:
        pytest.skip("needs a C++ compiler and the Eigen headers")
    exe = tmp_path_factory.mktemp("tape_check") / "tape_check"
    subprocess.run([cxx, "-std=c++17", "-O1", "-Wall", "-Wextra", "-I", SRC,
                    "-isystem", eigen, os.path.join(HERE, "native", "tape_check.cpp"),
                    os.path.join(SRC, "autograd", "tape.cpp"),
                    os.path.join(SRC, "runtime", "buffer.cpp"),
                    os.path.join(SRC, "runtime", "parallel.cpp"), "-pthread", "-o", str(exe)],
                   check=True, capture_output=True, text=True)
    listed = subprocess.run([str(exe), "--list"], capture_output=True, text=True, check=True)
    assert listed.stdout.split() == NATIVE_CHECKS
    run = subprocess.run([str(exe)], capture_output=True, text=True, timeout=120)
    results = {}
    for line in run.stdout.splitlines():
        name, _, outcome = line.partition(" ")
        results[name] = outcome
    return results, run


@pytest.mark.parametrize("name", NATIVE_CHECKS)
def test_native(native_results, name):
    results, run = native_results
    assert results.get(name) == "ok", (
        f"{name}: {results.get(name, 'no result')} (exit {run.returncode}) {run.stderr}")


class Keeper(crv_core.Module):
    """Runs its dense layer through the base Layer binding and keeps the output tensor."""

    def __init__(self):
        super().__init__()
        self.fc = self.register_module("fc", crv_core.DenseLayer(3, 2))
        self.kept = None

    def forward(self, x):
        self.kept = crv_core.Layer.__call__(self.fc, x)
        return self.kept


def test_a_layer_output_kept_by_python_keeps_the_tracing_tape_alive(rng):
    X = rng.standard_normal((4, 3)).astype(np.float32)
    Y = rng.standard_normal((4, 2)).astype(np.float32)
    model = Keeper()
    weight, bias = (p.data.astype(np.float64) for p in model.fc.parameters())
    graph = crv_core.JITGraph(model, crv_core.SGD(), crv_core.MSELoss())
    graph.trace_batch(crv_core.DataLoader(X, Y, 4, shuffle=False))
    del graph  # the graph owned the tape that owns the kept output
    gc.collect()
    churn = [crv_core.Tape().alloc_tensor(4, 2) for _ in range(50)]
    for t in churn:  # reuse whatever memory was freed, with values that cannot pass
        t.data[...] = np.nan
    assert model.kept.data.shape == (4, 2)
    np.testing.assert_allclose(model.kept.data, X.astype(np.float64) @ weight + bias,
                               rtol=1e-5, atol=1e-6)
    del churn
