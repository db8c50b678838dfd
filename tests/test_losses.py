"""MSELoss and SoftmaxCrossEntropyLoss: values, gradients and refused inputs.

Values are taken directly with `Loss.forward` on tape tensors. The gradient a loss seeds is
read from the model output after a traced batch: the model is one dense layer with identity
weight and zero bias, so its output equals the batch and the output tensor's `grad` is exactly
what the loss's backward added.
"""

import math

import numpy as np
import pytest

import crv_core
from gradcheck import assert_grad_close, mse, numeric_grad, softmax_cross_entropy


def bound(P, T, requires_grad=False):
    """Tape tensors holding P and T; the tape is returned too, to keep them alive."""
    tape = crv_core.Tape()
    p = tape.push_tensor(np.asarray(P, np.float32), requires_grad)
    t = tape.push_tensor(np.asarray(T, np.float32), False)
    return tape, p, t


def loss_value(loss, P, T):
    tape, p, t = bound(P, T)
    return loss.forward(p, t)


def one_hot(labels, k):
    return np.eye(k, dtype=np.float32)[labels]


class Identity(crv_core.Module):
    """One dense layer with identity weight and zero bias; keeps its output tensor. With
    `pre_grad` set, the forward writes it into the output gradient before returning."""

    def __init__(self, width, pre_grad=None):
        super().__init__()
        self.fc = self.register_module("fc", crv_core.DenseLayer(width, width))
        w, b = self.fc.parameters()
        w.data[...] = np.eye(width)
        b.data[...] = 0
        self.pre_grad = pre_grad

    def forward(self, x):
        self.out = self.fc(x)
        if self.pre_grad is not None:
            self.out.grad[...] = self.pre_grad
        return self.out


def seeded_gradient(loss, P, T, pre_grad=None):
    """The gradient the loss adds to predictions P (through a traced batch) and the loss."""
    P = np.asarray(P, np.float32)
    model = Identity(P.shape[1], pre_grad)
    graph = crv_core.JITGraph(model, crv_core.SGD(0.0), loss)
    value = graph.trace_batch(crv_core.DataLoader(P, np.asarray(T, np.float32), len(P),
                                                  shuffle=False))
    np.testing.assert_array_equal(model.out.data, P)
    return np.array(model.out.grad), value


# --------------------------------------------------------------------------------- MSE


@pytest.mark.parametrize("shape", [(1, 1), (2, 3), (7, 5), (16, 1), (3, 17)])
def test_mse_value_and_gradient(shape, rng):
    P = rng.normal(size=shape).astype(np.float32)
    T = rng.normal(size=shape).astype(np.float32)
    expected = mse(P, T)
    assert loss_value(crv_core.MSELoss(), P, T) == pytest.approx(expected, rel=1e-6)
    grad, value = seeded_gradient(crv_core.MSELoss(), P, T)
    assert value == pytest.approx(expected, rel=1e-6)
    p64 = P.astype(np.float64)
    assert_grad_close(grad, numeric_grad(lambda: mse(p64, T), p64))
    assert_grad_close(grad, 2.0 * (p64 - T) / shape[0], rtol=1e-6, atol=1e-7)


def test_mse_divides_by_rows_not_elements():
    P = np.zeros((2, 3), np.float32)
    assert loss_value(crv_core.MSELoss(), P, P + 1) == 3.0
    assert loss_value(crv_core.MSELoss(), P, P - 1) == 3.0


def test_mse_of_a_perfect_fit_is_zero_with_no_gradient(rng):
    P = rng.normal(size=(4, 3)).astype(np.float32)
    grad, value = seeded_gradient(crv_core.MSELoss(), P, P)
    assert value == 0.0
    np.testing.assert_array_equal(grad, np.zeros_like(P))


def test_mse_of_an_empty_batch_is_nan():
    assert math.isnan(loss_value(crv_core.MSELoss(), np.zeros((0, 3)), np.zeros((0, 3))))


# ------------------------------------------------------------------------ cross-entropy


def soft_targets(rng, rows, cols):
    t = rng.uniform(0.0, 1.0, size=(rows, cols))
    return (t / t.sum(axis=1, keepdims=True)).astype(np.float32)


CE_CASES = {
    "one-hot": lambda rng: (rng.normal(size=(6, 4)), one_hot([0, 3, 1, 1, 2, 0], 4)),
    "soft": lambda rng: (rng.normal(scale=3.0, size=(5, 7)), soft_targets(rng, 5, 7)),
    "large": lambda rng: (rng.uniform(1000, 1010, size=(4, 3)), soft_targets(rng, 4, 3)),
    "very-negative": lambda rng: (rng.uniform(-3000, -2990, size=(3, 5)), one_hot([4, 0, 2], 5)),
    "single-class": lambda rng: (rng.normal(size=(3, 1)), np.ones((3, 1))),
}


@pytest.mark.parametrize("case", sorted(CE_CASES))
def test_cross_entropy_value_and_gradient(case, rng):
    P, T = (np.asarray(a, np.float32) for a in CE_CASES[case](rng))
    expected = softmax_cross_entropy(P, T)
    value = loss_value(crv_core.SoftmaxCrossEntropyLoss(), P, T)
    assert math.isfinite(value)
    assert value == pytest.approx(expected, rel=1e-4, abs=1e-5)
    grad, traced = seeded_gradient(crv_core.SoftmaxCrossEntropyLoss(), P, T)
    assert traced == pytest.approx(expected, rel=1e-4, abs=1e-5)
    assert np.all(np.isfinite(grad))
    p64 = P.astype(np.float64)
    assert_grad_close(grad, numeric_grad(lambda: softmax_cross_entropy(p64, T), p64, eps=1e-4))


@pytest.mark.parametrize("loss_name", ["mse", "softmax_ce"])
def test_loss_gradients_match_pytorch(loss_name, rng):
    torch = pytest.importorskip("torch")
    P = rng.normal(scale=2.0, size=(6, 5)).astype(np.float32)
    T = soft_targets(rng, 6, 5)
    p = torch.tensor(P, dtype=torch.float64, requires_grad=True)
    t = torch.tensor(T, dtype=torch.float64)
    if loss_name == "mse":
        loss, reference = crv_core.MSELoss(), ((p - t) ** 2).sum() / p.shape[0]
    else:
        loss = crv_core.SoftmaxCrossEntropyLoss()
        reference = torch.nn.functional.cross_entropy(p, t)
    reference.backward()
    grad, value = seeded_gradient(loss, P, T)
    assert value == pytest.approx(reference.item(), rel=1e-5)
    assert_grad_close(grad, p.grad.numpy(), rtol=1e-5, atol=1e-6)


def test_cross_entropy_ignores_a_constant_shift_per_row(rng):
    P = rng.normal(size=(4, 6)).astype(np.float32)
    T = soft_targets(rng, 4, 6)
    shifted = P + np.float32([[1000.0], [-500.0], [3.0], [2048.0]])
    ce = crv_core.SoftmaxCrossEntropyLoss()
    assert loss_value(ce, shifted, T) == pytest.approx(loss_value(ce, P, T), rel=1e-3)
    grad, _ = seeded_gradient(crv_core.SoftmaxCrossEntropyLoss(), shifted, T)
    assert_grad_close(grad, seeded_gradient(crv_core.SoftmaxCrossEntropyLoss(), P, T)[0],
                      rtol=1e-2, atol=1e-4)


@pytest.mark.parametrize("k", [1, 2, 5, 10])
def test_cross_entropy_of_equal_logits(k):
    rows = 3
    P = np.full((rows, k), 7.5, np.float32)
    T = one_hot(np.arange(rows) % k, k)
    assert loss_value(crv_core.SoftmaxCrossEntropyLoss(), P, T) == pytest.approx(math.log(k),
                                                                                abs=1e-6)
    grad, _ = seeded_gradient(crv_core.SoftmaxCrossEntropyLoss(), P, T)
    np.testing.assert_allclose(grad, (1.0 / k - T) / rows, rtol=1e-6, atol=1e-7)


def test_cross_entropy_applies_its_formula_to_unnormalised_targets(rng):
    P = rng.normal(size=(3, 4)).astype(np.float32)
    T = np.float32([[2, 0, 0, 0], [0.5, 0.5, 0.5, 0.5], [0, 0, 0, 0]])
    p64 = P.astype(np.float64)
    assert loss_value(crv_core.SoftmaxCrossEntropyLoss(), P, T) == pytest.approx(
        softmax_cross_entropy(p64, T), rel=1e-5)
    softmax = np.exp(p64 - p64.max(axis=1, keepdims=True))
    softmax /= softmax.sum(axis=1, keepdims=True)
    grad, _ = seeded_gradient(crv_core.SoftmaxCrossEntropyLoss(), P, T)
    assert_grad_close(grad, (softmax - T) / 3, rtol=1e-5, atol=1e-6)


# ------------------------------------------------------------------- shared behaviour


@pytest.mark.parametrize("loss_cls", [crv_core.MSELoss, crv_core.SoftmaxCrossEntropyLoss])
def test_backward_adds_to_an_existing_gradient(loss_cls, rng):
    P = rng.normal(size=(3, 4)).astype(np.float32)
    T = soft_targets(rng, 3, 4)
    fresh, _ = seeded_gradient(loss_cls(), P, T)
    already = rng.normal(size=P.shape).astype(np.float32)
    added, _ = seeded_gradient(loss_cls(), P, T, pre_grad=already)
    np.testing.assert_allclose(added, already + fresh, rtol=1e-6, atol=1e-7)


@pytest.mark.parametrize("loss_cls", [crv_core.MSELoss, crv_core.SoftmaxCrossEntropyLoss])
def test_predictions_without_gradient(loss_cls, rng):
    P = rng.normal(size=(3, 4)).astype(np.float32)
    T = soft_targets(rng, 3, 4)
    expected = loss_value(loss_cls(), P, T)

    class Passthrough(crv_core.Module):
        """Returns its input, which needs no gradient; the unused layer is there to train."""

        def __init__(self):
            super().__init__()
            self.register_module("unused", crv_core.DenseLayer(4, 4))

        def forward(self, x):
            self.x = x
            return x

    model = Passthrough()
    graph = crv_core.JITGraph(model, crv_core.SGD(0.0), loss_cls())
    assert graph.trace_batch(crv_core.DataLoader(P, T, 3, shuffle=False)) == expected
    assert not model.x.requires_grad
    assert model.x.grad.size == 0


def test_forward_rebinds_every_call(rng):
    loss = crv_core.MSELoss()
    first = bound(np.ones((2, 2)), np.zeros((2, 2)))
    second = bound(np.full((3, 1), 2.0), np.zeros((3, 1)))
    assert loss.forward(first[1], first[2]) == 2.0
    assert loss.forward(second[1], second[2]) == 4.0
    assert loss.forward(first[1], first[2]) == 2.0


@pytest.mark.parametrize("loss_cls", [crv_core.MSELoss, crv_core.SoftmaxCrossEntropyLoss])
@pytest.mark.parametrize("p_shape, t_shape", [((2, 3), (3, 2)), ((2, 3), (2, 4)),
                                              ((4, 2), (3, 2)), ((2, 3), (0, 0))])
def test_targets_of_another_shape_are_refused(loss_cls, p_shape, t_shape):
    P, T = np.ones(p_shape, np.float32), np.ones(t_shape, np.float32)
    with pytest.raises(ValueError) as info:
        loss_value(loss_cls(), P, T)
    message = str(info.value)
    assert str(p_shape) in message and str(t_shape) in message, message
    if t_shape[0] == p_shape[0]:  # a loader needs matching row counts
        model = Identity(p_shape[1])
        graph = crv_core.JITGraph(model, crv_core.SGD(0.0), loss_cls())
        with pytest.raises(ValueError, match="do not match"):
            graph.trace_batch(crv_core.DataLoader(P, T, p_shape[0], shuffle=False))


@pytest.mark.parametrize("loss_cls", [crv_core.MSELoss, crv_core.SoftmaxCrossEntropyLoss])
def test_missing_tensors_are_refused(loss_cls):
    tape, p, t = bound(np.ones((1, 2)), np.ones((1, 2)))
    for args in ((None, t), (p, None), (None, None)):
        with pytest.raises(ValueError, match="None"):
            loss_cls().forward(*args)
