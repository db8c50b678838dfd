"""Module.predict reads a C-contiguous float32 input in place: results must match those of every
other input layout, and the caller's array must neither be written nor stay referenced by what a
forward keeps after the call."""

import numpy as np
import pytest

import crv_core as crv


class Net(crv.Module):
    def __init__(self):
        super().__init__()
        self.fc1 = self.register_module("fc1", crv.DenseLayer(12, 40))
        self.act = self.register_module("act", crv.ReLULayer())
        self.fc2 = self.register_module("fc2", crv.DenseLayer(40, 3))

    def forward(self, x):
        return self.fc2(self.act(self.fc1(x)))


class Keeper(crv.Module):
    """Keeps its input tensor past the call and may write through it, or return it as is."""

    def __init__(self, write=False, identity=False):
        super().__init__()
        self.fc = self.register_module("fc", crv.DenseLayer(12, 5))
        self.write, self.identity = write, identity
        self.kept = None

    def forward(self, x):
        self.kept = x
        if self.write:
            x.data = np.full(x.data.shape, 7.0, dtype=np.float32)
        return x if self.identity else self.fc(x)


def reference(model, x):
    w1, b1, w2, b2 = (np.array(p.data, dtype=np.float64) for p in model.parameters())
    return np.maximum(x.astype(np.float64) @ w1 + b1, 0.0) @ w2 + b2


def layouts(rng):
    base = rng.normal(size=(33, 12)).astype(np.float32)
    wide = np.zeros((33, 24), dtype=np.float32)
    wide[:, ::2] = base
    frozen = base.copy()
    frozen.setflags(write=False)
    return base, {
        "c-float32": base.copy(),
        "read-only": frozen,
        "fortran": np.asfortranarray(base),
        "strided": wide[:, ::2],
        "float64": base.astype(np.float64),
        "one-row-slice": None,  # filled below: a single row of a larger array
    }


def test_every_input_layout_predicts_the_same_values(seeded, rng):
    model = Net()
    base, inputs = layouts(rng)
    want = model.predict(base.copy())
    np.testing.assert_allclose(want, reference(model, base), rtol=1e-4, atol=1e-5)
    for name, x in inputs.items():
        if x is None:
            np.testing.assert_array_equal(model.predict(base[5:6]), want[5:6], err_msg=name)
            continue
        before = np.array(x, copy=True)
        got = model.predict(x)
        assert got.dtype == np.float32 and got.flags.c_contiguous and got.flags.writeable
        np.testing.assert_array_equal(got, want, err_msg=name)
        np.testing.assert_array_equal(x, before, err_msg=name)
    # Each result is its own array: neither the input nor an earlier result.
    x = inputs["c-float32"]
    first, second = model.predict(x), model.predict(x)
    assert not np.shares_memory(first, second) and not np.shares_memory(first, x)


@pytest.mark.parametrize("write,identity", [(False, False), (True, False), (False, True),
                                            (True, True)])
def test_a_forward_cannot_reach_the_callers_array(seeded, rng, write, identity):
    model = Keeper(write=write, identity=identity)
    x = rng.normal(size=(9, 12)).astype(np.float32)
    before = x.copy()
    out = model.predict(x)
    np.testing.assert_array_equal(x, before)  # never written through
    assert not np.shares_memory(out, x)
    kept = np.array(model.kept.data, copy=True)
    np.testing.assert_array_equal(kept, np.full_like(x, 7.0) if write else before)
    if identity:
        np.testing.assert_array_equal(out, kept)
    # The kept tensor holds its own copy: changing or dropping the caller's array leaves it be.
    x[:] = -1.0
    del x
    np.testing.assert_array_equal(model.kept.data, kept)
