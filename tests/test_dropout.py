"""DropoutLayer: evaluation copies, training masks from the shared generator, mode switches.

Gradients are reached through a traced JITGraph with SGD(0) (parameters never move): a dense
layer in front gives the dropout input a gradient, and the Python forward keeps the dropout
input `h` and output `out`, whose `.grad` after the trace is dLoss/dTensor. The masks and the
generator's position are checked against the pure-Python MT19937 in reference.py: a DenseLayer
built right after the pass under test must carry the reference's next Glorot draws.
"""

import numpy as np
import pytest

import crv_core as crv
from reference import MT19937, dropout_mask, glorot_weights

IN, HIDDEN = 3, 4


class DropNet(crv.Module):
    """fc -> dropout, keeping the intermediates; `switch_to` flips the dropout mode mid-forward."""

    def __init__(self, p=None, switch_to=None):
        super().__init__()
        self.fc = self.register_module("fc", crv.DenseLayer(IN, HIDDEN))
        drop = crv.DropoutLayer() if p is None else crv.DropoutLayer(p)
        self.drop = self.register_module("drop", drop)
        self.switch_to = switch_to

    def forward(self, x):
        self.h = self.fc(x)
        self.out = self.drop(self.h)
        if self.switch_to is not None:
            self.drop.train(self.switch_to)
        return self.out


def data(rows, seed=0):
    gen = np.random.default_rng(seed)
    x = gen.normal(size=(rows, IN)).astype(np.float32)
    t = gen.normal(size=(rows, HIDDEN)).astype(np.float32)
    return x, t


def loader(x, t, batch_size=None):
    return crv.DataLoader(x, t, batch_size or len(x), shuffle=False)


def traced(model, x, t, batch_size=None):
    """Trace one batch with a learning rate of 0; the graph must stay alive to keep the tensors."""
    graph = crv.JITGraph(model, crv.SGD(0.0), crv.MSELoss())
    train = loader(x, t, batch_size)
    graph.trace_batch(train)
    return graph, train


def mse_grad(out, t):
    """dLoss/dOut of the mean-over-rows squared error, as the loss computes it in float32."""
    return (out - t) * np.float32(2.0 / len(out))


def assert_generator_at(rng):
    """The next layer built draws exactly what the reference generator draws next."""
    probe = crv.DenseLayer(2, 3)
    np.testing.assert_array_equal(probe.get_weights(), glorot_weights(rng, 2, 3))


def build(seed, **kwargs):
    """Seed, build the model, and return it with a reference generator past its weights."""
    crv.set_seed(seed)
    model = DropNet(**kwargs)
    rng = MT19937(seed)
    np.testing.assert_array_equal(model.fc.get_weights(), glorot_weights(rng, IN, HIDDEN))
    return model, rng


@pytest.mark.parametrize("route", ["predict", "trace_in_eval_mode"])
def test_evaluation_copies_exactly_and_draws_nothing(route):
    model, rng = build(11)
    x, t = data(5)
    affine = x @ model.fc.get_weights()
    if route == "predict":
        first, second = model.predict(x), model.predict(x)
        np.testing.assert_array_equal(first, second)
        np.testing.assert_allclose(first, affine, rtol=1e-6, atol=1e-6)
    else:
        model.eval()
        graph, _ = traced(model, x, t)
        np.testing.assert_array_equal(model.out.data, model.h.data)
        # The identity's gradient: dLoss/dOut passes through unscaled.
        np.testing.assert_allclose(model.h.grad, mse_grad(model.out.data, t), rtol=1e-6)
    assert_generator_at(rng)


@pytest.mark.parametrize("p, expected_p", [(None, 0.5), (0.5, 0.5), (0.2, 0.2), (0.9, 0.9)])
def test_training_masks_follow_the_shared_generator(p, expected_p):
    """Trace (5 rows), then two replays (5 rows, then a 2-row tail): a fresh mask per pass."""
    model, rng = build(5, p=p)
    x, t = data(12, seed=1)
    graph, train = traced(model, x, t, batch_size=5)
    first_mask = dropout_mask(rng, (5, HIDDEN), expected_p)
    h, out = model.h.data.copy(), model.out.data.copy()
    np.testing.assert_array_equal(out, h * first_mask)
    scale = np.float32(1.0) / (np.float32(1.0) - np.float32(expected_p))
    assert np.all((out == 0) | (out == h * scale))
    assert 0 < np.count_nonzero(first_mask) < first_mask.size
    np.testing.assert_allclose(model.h.grad, mse_grad(out, t[:5]) * first_mask, rtol=1e-6)

    total, count = graph.fast_loop(train)
    assert count == 2
    second_mask = dropout_mask(rng, (5, HIDDEN), expected_p)
    tail_mask = dropout_mask(rng, (2, HIDDEN), expected_p)
    assert not np.array_equal(second_mask, first_mask)
    assert model.out.data.shape == (2, HIDDEN)
    np.testing.assert_array_equal(model.out.data, model.h.data * tail_mask)
    np.testing.assert_allclose(model.h.grad, mse_grad(model.out.data, t[10:]) * tail_mask,
                               rtol=1e-6)
    # 2 outputs per element per pass: 2 * (20 + 20 + 8) in all, nothing more.
    assert_generator_at(rng)


def test_same_seed_repeats_the_masks():
    outs = []
    for _ in range(2):
        model, _ = build(99)
        x, t = data(6)
        graph, _ = traced(model, x, t)
        outs.append(model.out.data.copy())
    np.testing.assert_array_equal(outs[0], outs[1])


@pytest.mark.parametrize("p", [0.0, 0.9999999, 1.0])
def test_extreme_probabilities_still_draw_two_outputs_per_element(p):
    model, rng = build(3, p=p)
    x, t = data(4)
    graph, _ = traced(model, x, t)
    rng.draws(2 * 4 * HIDDEN)  # consumed, although every draw has a fixed outcome
    h, out = model.h.data, model.out.data
    if p == 0.0:
        np.testing.assert_array_equal(out, h)
        np.testing.assert_allclose(model.h.grad, mse_grad(out, t), rtol=1e-6)
    else:  # keeps an element only when the 64-bit draw falls below 1e-7 (or 0): not in 16 draws
        np.testing.assert_array_equal(out, np.zeros_like(h))
        np.testing.assert_array_equal(model.h.grad, np.zeros_like(h))
        np.testing.assert_array_equal(model.parameters()[0].grad, np.zeros((IN, HIDDEN)))
    assert_generator_at(rng)


@pytest.mark.parametrize("p", [-0.1, 1.5, float("nan"), float("inf")])
def test_probabilities_outside_the_unit_interval_are_refused(p):
    with pytest.raises(ValueError, match=r"p must be in \[0, 1\]"):
        crv.DropoutLayer(p)


def test_backward_follows_the_mode_current_at_backward_time():
    """Forward in training mode, switched to evaluation before the backward: unmasked gradient."""
    model, rng = build(21, switch_to=False)
    x, t = data(5)
    graph, _ = traced(model, x, t)
    mask = dropout_mask(rng, (5, HIDDEN), 0.5)
    np.testing.assert_array_equal(model.out.data, model.h.data * mask)
    np.testing.assert_allclose(model.h.grad, mse_grad(model.out.data, t), rtol=1e-6)


def test_training_backward_without_a_training_forward_is_refused():
    """Forward in evaluation mode, switched to training before the backward: no mask to use."""
    model, _ = build(21, switch_to=True)
    model.drop.eval()
    x, t = data(5)
    with pytest.raises(RuntimeError, match="training-mode forward"):
        traced(model, x, t)


def test_evaluate_passes_through_then_training_resumes():
    """evaluate replays the traced graph without dropout or draws; fast_loop drops again."""
    model, rng = build(8)
    x, t = data(6, seed=2)
    xv, tv = data(3, seed=3)
    graph, train = traced(model, x, t)
    dropout_mask(rng, (6, HIDDEN), 0.5)

    loss = graph.evaluate(loader(xv, tv))
    np.testing.assert_array_equal(model.out.data, model.h.data)
    expected = np.sum((model.h.data.astype(np.float64) - tv) ** 2) / len(tv)
    assert loss == pytest.approx(expected, rel=1e-5)

    train.reset()
    graph.fast_loop(train)
    mask = dropout_mask(rng, (6, HIDDEN), 0.5)
    np.testing.assert_array_equal(model.out.data, model.h.data * mask)
    assert_generator_at(rng)
