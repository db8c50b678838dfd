"""Ops written in Python: recorded on a tape and replayed through the native trampoline."""

import gc

import numpy as np
import pytest

import crv_core

PURE = 'Tried to call pure virtual function "tarvic::autograd::Op::{}"'


class Square(crv_core.Op):
    """y = x * x elementwise; backward adds 2 x dy into x's gradient."""

    def __init__(self, x, y):
        super().__init__()
        self.x, self.y = x, y

    def forward(self):
        self.y.data[...] = self.x.data * self.x.data

    def backward(self):
        self.x.grad[...] += 2.0 * self.x.data * self.y.grad


class Tagged(crv_core.Op):
    """Logs its tag on backward; optionally raises or returns something."""

    def __init__(self, tag, log, raises=None, returns=None):
        crv_core.Op.__init__(self)
        self.tag, self.log, self.raises, self.returns = tag, log, raises, returns

    def forward(self):
        return self.returns

    def backward(self):
        self.log.append(self.tag)
        if self.raises is not None:
            raise self.raises
        return self.returns


class OnlyForward(crv_core.Op):
    def forward(self):
        pass


class OnlyBackward(crv_core.Op):
    def backward(self):
        pass


@pytest.fixture
def tape():
    return crv_core.Tape()


def square_graph(tape, x_value):
    x = tape.push_tensor(x_value)
    y = tape.alloc_tensor(*x.data.shape)
    op = Square(x, y)
    op.forward()
    tape.record_op(op)
    return x, y, op


def test_squaring_op(tape, rng):
    x_value = rng.standard_normal((3, 4)).astype(np.float32)
    x, y, op = square_graph(tape, x_value)
    np.testing.assert_allclose(y.data, x_value.astype(np.float64) ** 2, rtol=1e-6)
    y.grad[...] = 1.0
    tape.backward()
    np.testing.assert_allclose(x.grad, 2.0 * x_value.astype(np.float64), rtol=1e-6)


def test_squaring_op_with_an_upstream_gradient_twice(tape, rng):
    x_value = rng.standard_normal((2, 3)).astype(np.float32)
    dy = rng.standard_normal((2, 3)).astype(np.float32)
    x, y, op = square_graph(tape, x_value)
    y.grad[...] = dy
    tape.backward()
    tape.backward()
    expected = 2 * (2.0 * x_value.astype(np.float64) * dy.astype(np.float64))
    np.testing.assert_allclose(x.grad, expected, rtol=1e-5)


def test_replay_runs_the_newest_op_first(tape):
    log = []
    a, b = Tagged("A", log), Tagged("B", log)
    tape.record_op(a)
    tape.record_op(b)
    tape.backward()
    assert log == ["B", "A"]


@pytest.mark.parametrize("make, method", [
    (crv_core.Op, "forward"),
    (crv_core.Op, "backward"),
    (OnlyForward, "backward"),
    (OnlyBackward, "forward"),
])
def test_missing_override_called_from_python(make, method):
    with pytest.raises(RuntimeError) as info:
        getattr(make(), method)()
    assert info.value.args == (PURE.format(method),)


def test_missing_backward_stops_the_replay(tape):
    log = []
    older, missing, newer = Tagged("older", log), OnlyForward(), Tagged("newer", log)
    for op in (older, missing, newer):
        tape.record_op(op)
    with pytest.raises(RuntimeError) as info:
        tape.backward()
    assert info.value.args == (PURE.format("backward"),)
    assert log == ["newer"]


def test_init_without_op_init_is_refused():
    class Forgetful(crv_core.Op):
        def __init__(self):
            self.ready = True

        def forward(self):
            pass

        def backward(self):
            pass

    with pytest.raises(TypeError) as info:
        Forgetful()
    assert str(info.value).endswith(".__init__() must be called when overriding __init__")


def test_python_calls_reach_the_python_method_directly():
    op = Tagged("A", [], returns=42)
    assert op.forward() == 42
    assert op.backward() == 42


@pytest.mark.parametrize("returned", [42, "text", object(), (1, 2), np.ones(3)])
def test_values_returned_to_a_replay_are_ignored(tape, returned):
    log = []
    op = Tagged("A", log, returns=returned)
    tape.record_op(op)
    assert tape.backward() is None
    assert log == ["A"]


class ReplayError(Exception):
    pass


@pytest.mark.parametrize("error", [ReplayError("boom", 7), ValueError("bad value"),
                                   KeyError("missing")])
def test_exception_in_backward_propagates_unchanged_and_stops_the_replay(tape, error):
    log = []
    x = tape.alloc_tensor(1, 1)

    class Accumulate(crv_core.Op):
        def forward(self):
            pass

        def backward(self):
            x.grad[...] += 1.0

    failing = Tagged("failing", log, raises=error)
    ops = [Tagged("oldest", log), failing, Accumulate()]
    for op in ops:
        tape.record_op(op)
    with pytest.raises(type(error)) as info:
        tape.backward()
    assert info.value is error
    assert log == ["failing"]
    assert x.grad[0, 0] == 1.0  # what ran before the failure stays accumulated
    failing.raises = None  # the log is unchanged: a second replay visits all three
    tape.backward()
    assert log == ["failing", "failing", "oldest"]
    assert x.grad[0, 0] == 2.0


@pytest.mark.parametrize("keep_outputs", [True, False])
def test_a_released_python_op_fails_cleanly_on_replay(tape, keep_outputs):
    log = []
    older, newer = Tagged("older", log), Tagged("newer", log)
    tape.record_op(older)
    x, y, op = square_graph(tape, np.ones((2, 2), np.float32))
    tape.record_op(newer)
    y.grad[...] = 1.0
    del op
    if not keep_outputs:
        del x, y
    gc.collect()
    with pytest.raises(RuntimeError) as info:
        tape.backward()
    assert info.value.args == (PURE.format("backward"),)
    assert log == ["newer"]
    tape.reset()  # releasing the orphaned op is safe
    tape.backward()
    assert log == ["newer"]


def test_a_non_callable_override_is_an_error_not_a_crash(tape):
    class NotCallable(crv_core.Op):
        backward = 3

        def forward(self):
            pass

    op = NotCallable()
    tape.record_op(op)
    with pytest.raises(TypeError):
        tape.backward()
