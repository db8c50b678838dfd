"""Tensor: NumPy views of value and gradient, assignment through the properties, the
requires_grad flag and the text form."""

import gc
import math
import weakref

import numpy as np
import pytest

import crv_core


@pytest.fixture
def tape():
    return crv_core.Tape()


def address(array):
    return array.__array_interface__["data"][0]


@pytest.mark.parametrize("prop", ["data", "grad"])
def test_views_write_through(tape, prop):
    t = tape.push_tensor(np.zeros((2, 3), np.float32), True)
    view = getattr(t, prop)
    assert view.dtype == np.float32 and view.shape == (2, 3)
    assert view.flags.writeable and view.flags.c_contiguous and not view.flags.owndata
    view[0, 0] = 5.0
    view[1, 2] = -1.5
    again = getattr(t, prop)
    assert again[0, 0] == 5.0 and again[1, 2] == -1.5
    assert address(again) == address(view)


def test_data_and_grad_are_separate_buffers(tape):
    t = tape.push_tensor([[1.0, 2.0]], True)
    t.grad[...] = 9.0
    np.testing.assert_array_equal(t.data, [[1.0, 2.0]])
    t.data[...] = 4.0
    np.testing.assert_array_equal(t.grad, [[9.0, 9.0]])


def test_view_base_is_the_wrapper_and_keeps_it_alive(tape):
    t = tape.alloc_tensor(2, 2)
    view = t.data
    assert view.base is t
    wrapper = weakref.ref(t)
    del t
    gc.collect()
    assert wrapper() is not None
    view[...] = 3.0
    assert wrapper().data.sum() == 12.0
    del view
    gc.collect()
    assert wrapper() is None


@pytest.mark.parametrize("prop, other", [("data", "grad"), ("grad", "data")])
def test_assigning_another_element_count_gives_a_fresh_buffer(tape, prop, other):
    t = tape.alloc_tensor(2, 2, True)
    new = np.arange(12, dtype=np.float32).reshape(3, 4)
    setattr(t, prop, new)
    fresh = getattr(t, prop)
    assert fresh.shape == (3, 4)
    np.testing.assert_array_equal(fresh, new)
    assert getattr(t, other).shape == (2, 2)  # the other buffer is not touched
    fresh[2, 3] = 100.0  # a view taken after the assignment describes the tensor
    assert getattr(t, prop)[2, 3] == 100.0
    new[0, 0] = 50.0  # the assigned array was copied
    assert getattr(t, prop)[0, 0] == 0.0


def test_assigning_the_same_element_count_keeps_the_buffer(tape):
    t = tape.alloc_tensor(2, 2, False)
    old_view = t.data
    t.data = [[1.0, 2.0, 3.0, 4.0]]
    assert t.data.shape == (1, 4)
    assert address(t.data) == address(old_view)
    np.testing.assert_array_equal(old_view, [[1.0, 2.0], [3.0, 4.0]])


@pytest.mark.parametrize("value, expected", [
    (np.array([[0.1, 2.5]], dtype=np.float64), np.array([[0.1, 2.5]], dtype=np.float32)),
    (np.array([1.0, 2.0, 3.0]), np.array([[1.0], [2.0], [3.0]], dtype=np.float32)),
    ([[1, 2], [3, 4]], np.array([[1, 2], [3, 4]], dtype=np.float32)),
    (np.asfortranarray(np.arange(6, dtype=np.float32).reshape(2, 3)),
     np.arange(6, dtype=np.float32).reshape(2, 3)),
    (np.arange(12, dtype=np.float32).reshape(3, 4)[:, ::2],
     np.array([[0, 2], [4, 6], [8, 10]], dtype=np.float32)),
    (np.zeros((0, 3), np.float32), np.zeros((0, 3), np.float32)),
])
@pytest.mark.parametrize("prop", ["data", "grad"])
def test_assignment_converts(tape, prop, value, expected):
    t = tape.alloc_tensor(2, 2, True)
    setattr(t, prop, value)
    got = getattr(t, prop)
    assert got.dtype == np.float32 and got.shape == expected.shape
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("prop", ["data", "grad"])
@pytest.mark.parametrize("value", [np.zeros((2, 2, 2), np.float32), [[[1.0, 2.0]]], None])
def test_assigning_a_non_matrix_is_refused_and_changes_nothing(tape, prop, value):
    t = tape.push_tensor([[1.0, 2.0], [3.0, 4.0]], True)
    before = (t.data.copy(), t.grad.copy())
    with pytest.raises(TypeError):
        setattr(t, prop, value)
    np.testing.assert_array_equal(t.data, before[0])
    np.testing.assert_array_equal(t.grad, before[1])


@pytest.mark.parametrize("requires_grad, grad_shape", [(True, (2, 3)), (False, (0, 0))])
def test_gradient_buffer_at_creation(tape, requires_grad, grad_shape):
    t = tape.alloc_tensor(2, 3, requires_grad)
    assert t.requires_grad is requires_grad
    assert t.grad.shape == grad_shape and t.grad.dtype == np.float32
    assert not t.grad.any()


def test_requires_grad_setter_stores_the_flag_only(tape):
    off = tape.alloc_tensor(2, 3, False)
    off.requires_grad = True
    assert off.requires_grad is True
    assert off.grad.shape == (0, 0)
    on = tape.alloc_tensor(2, 3, True)
    on.grad[...] = 7.0
    on.requires_grad = False
    assert on.requires_grad is False
    np.testing.assert_array_equal(on.grad, np.full((2, 3), 7.0, np.float32))


def reference_text(value, requires_grad):
    """The stream form of a float32 matrix: C's %g (6 significant digits) for each
    coefficient, right-aligned to the widest one, one space between columns."""
    value = np.asarray(value, dtype=np.float32)
    rows, cols = value.shape
    head = f"Tensor(shape=({rows}, {cols}), requires_grad={requires_grad})\n"
    if value.size == 0:
        return head
    cells = [["%g" % float(x) for x in row] for row in value]
    width = max(len(c) for row in cells for c in row)
    return head + "\n".join(" ".join(c.rjust(width) for c in row) for row in cells)


def test_repr_of_the_documented_example(tape):
    t = tape.push_tensor([[1.0, -2.5], [3.0, 4.0]], False)
    assert repr(t) == "Tensor(shape=(2, 2), requires_grad=False)\n   1 -2.5\n   3    4"


@pytest.mark.parametrize("value", [
    [[1.0, -2.5], [3.0, 4.0]],
    [[0.1, 100.0, -3.0]],
    [[1e-7], [123456789.0], [-0.5]],
    [[1.0 / 3.0, 2.0 / 3.0], [1e20, -1e-20]],
    [[math.inf, -math.inf, math.nan, -0.0]],
    [[7.0]],
])
@pytest.mark.parametrize("requires_grad", [True, False])
def test_repr_aligns_every_column_to_the_widest_coefficient(tape, value, requires_grad):
    t = tape.push_tensor(value, requires_grad)
    assert repr(t) == reference_text(value, requires_grad)


@pytest.mark.parametrize("rows, cols", [(0, 0), (0, 3), (4, 0)])
def test_repr_of_an_empty_tensor_is_the_header_line(tape, rows, cols):
    t = tape.alloc_tensor(rows, cols, False)
    assert repr(t) == f"Tensor(shape=({rows}, {cols}), requires_grad=False)\n"

