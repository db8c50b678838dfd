"""Every loss and optimizer of the tables in tests/training_cases.py, through the same checks:

- a loss's value against its float64 reference and against PyTorch, and the gradient it seeds
  against float64 central differences of the reference and against PyTorch's autograd, with
  and without per-sample weights;
- weights of 2 equal duplicated rows, weights of 0 equal removed rows (to float rounding);
- an optimizer's 20 steps on a small network equal PyTorch's (``torch.optim``, with
  ``clip_grad_norm_`` where the row clips) to float32 rounding;
- a checkpoint of any optimizer resumes bit for bit, and another optimizer's state is refused;
- the per-batch schedules follow PyTorch's OneCycleLR and the warm-up cosine formula.
"""

import numpy as np
import pytest

import crv_core
import corvane
from corvane import _native
from gradcheck import assert_grad_close, numeric_grad
from training_cases import LOSS_CASES, OPTIMIZER_CASES, LossCase, OptimizerCase

torch = pytest.importorskip("torch")
F = torch.nn.functional

ROWS = 6
LOSS = pytest.mark.parametrize("case", LOSS_CASES, ids=str)
OPTIMIZER = pytest.mark.parametrize("case", OPTIMIZER_CASES, ids=str)


class Identity(crv_core.Module):
    """One dense layer computing the identity exactly; keeps its output, whose gradient is what
    the loss seeds."""

    def __init__(self, width):
        super().__init__()
        self.fc = self.register_module("fc", crv_core.DenseLayer(width, width))
        weight, bias = self.fc.parameters()
        weight.data[...] = np.eye(width)
        bias.data[...] = 0

    def forward(self, x):
        self.out = self.fc(x)
        return self.out


def seeded(loss, z, t, w=None):
    """(loss value, gradient seeded into the predictions) from one traced batch."""
    z = np.asarray(z, np.float32)
    target = t if w is None else np.hstack([t, w.reshape(-1, 1)])
    model = Identity(z.shape[1])
    graph = crv_core.JITGraph(model, crv_core.SGD(0.0), loss)
    value = graph.trace_batch(crv_core.DataLoader(z, np.asarray(target, np.float32), len(z),
                                                  shuffle=False))
    np.testing.assert_array_equal(model.out.data, z)
    return value, np.array(model.out.grad, np.float64)


def draw(case: LossCase, rng, rows=ROWS):
    shape = (rows, case.outputs)
    z = rng.normal(size=shape).astype(np.float32).astype(np.float64)
    t = case.targets(rng, shape).astype(np.float32).astype(np.float64)
    return z, t


def torch_value_and_gradient(case, z, t, w):
    zt = torch.tensor(z, requires_grad=True)
    value = case.torch(F, torch, zt, torch.tensor(t), torch.tensor(w))
    value.backward()
    return float(value.detach()), zt.grad.numpy()


@LOSS
@pytest.mark.parametrize("weighted", [False, True])
def test_loss_value_and_gradient_against_float64_and_pytorch(case, weighted, rng):
    z, t = draw(case, rng)
    w = rng.uniform(0.2, 3.0, ROWS).astype(np.float32).astype(np.float64) if weighted else None
    loss = case.make()
    value, gradient = seeded(loss.build(weighted), z, t, w)
    expected = loss.reference(z, t, w)
    assert value == pytest.approx(expected, rel=2e-6, abs=1e-6)
    numeric = numeric_grad(lambda: loss.reference(z, t, w), z)
    assert_grad_close(gradient, numeric)
    twin_value, twin_gradient = torch_value_and_gradient(
        case, z, t, np.ones(ROWS) if w is None else w)
    assert twin_value == pytest.approx(expected, rel=1e-10, abs=1e-12)
    assert_grad_close(gradient, twin_gradient, rtol=1e-5, atol=1e-7)


@LOSS
def test_a_weight_of_two_duplicates_a_row_and_zero_removes_it(case, rng):
    z, t = draw(case, rng)
    w = np.array([2.0, 1.0, 0.0, 1.0, 2.0, 1.0])
    kept = np.repeat(np.arange(ROWS), w.astype(int))
    value, gradient = seeded(case.make().build(True), z, t, w)
    plain_value, plain_gradient = seeded(case.make().build(False), z[kept], t[kept])
    assert value == pytest.approx(plain_value, rel=1e-6, abs=1e-7)
    # A duplicated row's gradient is shared by its copies.
    summed = np.zeros_like(gradient)
    np.add.at(summed, kept, plain_gradient)
    np.testing.assert_allclose(gradient, summed, rtol=1e-5, atol=1e-7)


@LOSS
def test_a_weighted_loss_reads_one_more_target_column(case, rng):
    z, t = draw(case, rng)
    with pytest.raises(ValueError, match="one more target column: each sample's weight"):
        seeded(case.make().build(True), z, t)


def test_a_batch_whose_weights_are_zero_trains_nothing(rng):
    z, t = draw(LOSS_CASES[0], rng)
    value, gradient = seeded(corvane.MeanSquaredError().build(True), z, t, np.zeros(ROWS))
    assert value == 0.0 and not gradient.any()


def test_class_weights_must_match_the_outputs(rng):
    z, t = draw(LOSS_CASES[6], rng)
    with pytest.raises(ValueError, match="2 class weights for 3 outputs"):
        seeded(corvane.CrossEntropy(class_weights=[1.0, 2.0]).build(), z, t)


@pytest.mark.parametrize("make, match", [
    (lambda: _native.HuberLoss(delta=0.0), "delta must be finite and > 0"),
    (lambda: _native.CrossEntropyLoss(class_weights=[1.0, -1.0]), "not negative"),
    (lambda: _native.CrossEntropyLoss(label_smoothing=1.5), r"label_smoothing must be in \[0, 1\]"),
    (lambda: corvane.CrossEntropy(class_weights=[[1.0]]), "one finite, non-negative weight"),
    (lambda: corvane.CrossEntropy(class_weights=[0.0, 0.0]), "some above 0"),  # trains nothing
    (lambda: _native.SGDMomentum(0.1, momentum=1.0), r"momentum must be in \[0.0, 1.0\)"),
    (lambda: _native.AdamW(0.1, beta1=1.0), r"beta1 must be in \[0.0, 1.0\)"),
    (lambda: _native.RMSprop(0.1, epsilon=0.0), "epsilon must be finite and > 0"),
    (lambda: _native.ClipGradNorm(crv_core.SGD(0.1), -1.0), "max_norm must be finite and > 0"),
    (lambda: corvane.SGD(0.1, nesterov=True), "nesterov=True needs a momentum above 0"),
    (lambda: corvane.SGD(0.1, momentum=-0.1), "momentum must be >= 0"),
])
def test_bad_settings_are_refused(make, match):
    with pytest.raises(ValueError, match=match):
        make()


# --- optimizers ------------------------------------------------------------------------------
STEPS = 20


def network(seed=0):
    corvane.set_seed(seed)
    return corvane.Sequential(corvane.Dense(5, 8), corvane.Tanh(), corvane.Dense(8, 3))


def problem(rows=16):
    rng = np.random.default_rng(3)
    X = rng.normal(size=(rows, 5)).astype(np.float32)
    return X, rng.normal(size=(rows, 3)).astype(np.float32)


def engine_steps(case: OptimizerCase, model, X, Y, steps=STEPS):
    """`steps` full-batch steps with squared error; the losses of each."""
    graph = crv_core.JITGraph(model, case.make().build(), crv_core.MSELoss())
    loader = crv_core.DataLoader(X, Y, len(X), False)
    losses = [graph.trace_batch(loader)]
    for _ in range(steps - 1):
        loader.reset()
        total, count = graph.fast_loop(loader)
        losses.append(total / count)
    return graph, losses


def torch_steps(case: OptimizerCase, model, X, Y, steps=STEPS):
    layers = [layer for layer in model if isinstance(layer, corvane.Dense)]
    weights = [torch.tensor(layer.weight.data.copy(), requires_grad=True) for layer in layers]
    biases = [torch.tensor(layer.bias.data.copy(), requires_grad=True) for layer in layers]
    parameters = [p for pair in zip(weights, biases) for p in pair]
    optimizer = case.torch(torch, parameters)
    x, y = torch.tensor(X), torch.tensor(Y)
    losses = []
    for _ in range(steps):
        optimizer.zero_grad()
        out = torch.tanh(x @ weights[0] + biases[0]) @ weights[1] + biases[1]
        loss = ((out - y) ** 2).sum() / len(x)
        loss.backward()
        if case.clip is not None:
            torch.nn.utils.clip_grad_norm_(parameters, case.clip)
        optimizer.step()
        losses.append(loss.item())
    return [p.detach().numpy() for p in parameters], losses


@OPTIMIZER
def test_twenty_steps_equal_pytorchs(case):
    X, Y = problem()
    model = network()
    twin = network()
    _, losses = engine_steps(case, model, X, Y)
    expected, twin_losses = torch_steps(case, twin, X, Y)
    np.testing.assert_allclose(losses, twin_losses, rtol=2e-5, atol=1e-6)
    ours = [array for layer in model if isinstance(layer, corvane.Dense)
            for array in (layer.weight.data, layer.bias.data)]
    for mine, theirs in zip(ours, expected):
        np.testing.assert_allclose(mine, theirs, rtol=1e-4, atol=2e-6)


@OPTIMIZER
def test_a_checkpoint_resumes_bit_for_bit(case, tmp_path):
    X, Y = problem()
    straight = network()
    engine_steps(case, straight, X, Y, steps=12)
    first = network()
    graph, _ = engine_steps(case, first, X, Y, steps=5)
    graph.save_checkpoint(str(tmp_path / "ckpt"))
    resumed = network(seed=9)  # other weights: the checkpoint brings them back
    graph, _ = engine_steps(case, resumed, X[:4], Y[:4], steps=1)  # a trace of its own
    graph.load_checkpoint(str(tmp_path / "ckpt"))
    loader = crv_core.DataLoader(X, Y, len(X), False)
    for _ in range(7):
        loader.reset()
        graph.fast_loop(loader)
    for a, b in zip(straight.parameters(), resumed.parameters()):
        np.testing.assert_array_equal(a.data, b.data)


@pytest.mark.parametrize("saved, loaded", [
    (OPTIMIZER_CASES[1], OPTIMIZER_CASES[5]),  # SGD momentum -> AdamW
    (OPTIMIZER_CASES[5], OPTIMIZER_CASES[6]),  # AdamW -> RMSprop
    (OPTIMIZER_CASES[0], OPTIMIZER_CASES[6]),  # plain SGD (empty) -> RMSprop
], ids=lambda case: case.id)
def test_another_optimizers_state_is_refused(saved, loaded, tmp_path):
    X, Y = problem()
    graph, _ = engine_steps(saved, network(), X, Y, steps=2)
    graph.save_checkpoint(str(tmp_path / "ckpt"))
    model = network()
    graph, _ = engine_steps(loaded, model, X, Y, steps=2)
    before = [t.data.copy() for t in model.parameters()]
    with pytest.raises(RuntimeError, match="not the state of|is empty"):
        graph.load_checkpoint(str(tmp_path / "ckpt"))
    for a, b in zip(before, model.parameters()):
        np.testing.assert_array_equal(a, b.data)


def test_clipping_reports_the_norm_it_saw():
    X, Y = problem()
    optimizer = _native.ClipGradNorm(_native.SGDMomentum(0.01, 0.9, False), 1e-3)
    model = network()
    graph = crv_core.JITGraph(model, optimizer, crv_core.MSELoss())
    graph.trace_batch(crv_core.DataLoader(X, Y, len(X), False))
    assert optimizer.last_norm > 1e-3  # this batch's gradients were clipped


# --- per-batch schedules ---------------------------------------------------------------------
def test_one_cycle_follows_pytorchs_one_cycle_lr():
    total = 37
    schedule = _native.OneCycle(crv_core.SGD(0.1), 0.1, total, 0.3, 25.0, 1e4)
    parameter = torch.zeros(1, requires_grad=True)
    twin = torch.optim.SGD([parameter], lr=0.1)
    steps = torch.optim.lr_scheduler.OneCycleLR(twin, max_lr=0.1, total_steps=total,
                                                cycle_momentum=False)
    expected = []
    for step in range(total):
        expected.append(twin.param_groups[0]["lr"])
        twin.step()
        if step < total - 1:  # PyTorch refuses to step past its total
            steps.step()
    # The engine keeps rates in float32.
    np.testing.assert_allclose([schedule.rate(s) for s in range(total)], expected, rtol=1e-7)


def test_warmup_cosine_rises_then_decays_to_its_floor():
    schedule = _native.WarmupCosine(crv_core.SGD(0.1), 0.1, 20, 4, 0.01)
    rates = [schedule.rate(s) for s in range(21)]
    np.testing.assert_allclose(rates[:5], [0.0, 0.025, 0.05, 0.075, 0.1])
    u = (np.arange(4, 21) - 4) / 16
    np.testing.assert_allclose(rates[4:], 0.01 + 0.09 * 0.5 * (1 + np.cos(np.pi * u)))


def test_a_schedule_sets_the_rate_of_every_batch():
    """Plain SGD under a schedule: each batch's step is its rate times its gradient."""
    X, Y = problem()
    model = network()
    optimizer = crv_core.SGD(0.1)
    schedule = _native.OneCycle(optimizer, 0.1, 6, 0.5, 10.0, 100.0)
    graph = crv_core.JITGraph(model, optimizer, crv_core.MSELoss())
    graph.set_scheduler(schedule)
    loader = crv_core.DataLoader(X, Y, 4, False)
    before = model[0].weight.data.copy()
    graph.trace_batch(loader)
    step = before - model[0].weight.data
    gradient = model[0].weight.grad.copy()
    # A float32 step of weights near 1 rounds to about 1e-7.
    np.testing.assert_allclose(step, np.float32(schedule.rate(0)) * gradient, rtol=1e-5,
                               atol=1e-7)
    graph.fast_loop(loader)
    assert schedule.position == 4


# --- fit: losses, optimizers and weights by name and as objects --------------------------------
def fit_targets(case: LossCase, rng, rows):
    """Targets as a user passes them for the loss: labels for the classification losses."""
    t = case.targets(rng, (rows, case.outputs))
    if case.make().target == "cross_entropy" and np.all(t.sum(axis=1) == 1) and np.all(t % 1 == 0):
        return t.argmax(axis=1)
    if case.outputs == 1:
        return t[:, 0].astype(np.int64)
    return t


@LOSS
def test_fit_reports_each_loss_as_its_reference_computes_it(case, rng):
    """An epoch of rate 0 on one batch records the loss of the initial weights."""
    X = rng.normal(size=(12, 4))
    y = fit_targets(case, rng, 12)
    corvane.set_seed(0)
    model = corvane.Sequential(corvane.Dense(4, case.outputs))
    loss = case.make()
    history = model.fit(X, y, epochs=1, batch_size=12, loss=loss, optimizer=corvane.SGD(1e-30),
                        shuffle=False, verbose=0)
    outputs = model.predict(X).astype(np.float64)
    from corvane._data import TargetEncoder
    encoder = model._encoder_for_outputs()
    assert isinstance(encoder, TargetEncoder) and encoder.loss == loss.target
    matrix = encoder.encode(np.asarray(y)).matrix.astype(np.float64)
    assert history["loss"][0] == pytest.approx(loss.reference(outputs, matrix), rel=1e-5)
    assert model.evaluate(X, y)["loss"] == pytest.approx(loss.reference(outputs, matrix),
                                                         rel=1e-12)
    assert history.params["loss"] == loss.name
    # The name alone finds the same loss.
    again = corvane.Sequential(corvane.Dense(4, case.outputs))
    assert again.fit(X, y, epochs=1, batch_size=12, loss=loss.name, verbose=0,
                     optimizer=corvane.SGD(1e-30)).params["loss"] == loss.name


@pytest.mark.parametrize("name", sorted(corvane.OPTIMIZERS))
def test_fit_takes_every_optimizer_by_name(name, rng):
    X = rng.normal(size=(64, 4))
    y = X @ rng.normal(size=(4, 2))
    corvane.set_seed(0)
    model = corvane.Sequential(corvane.Dense(4, 2))
    history = model.fit(X, y, epochs=30, batch_size=4, optimizer=name, seed=0, verbose=0)
    assert history["loss"][-1] < 0.8 * history["loss"][0]


def test_sample_weights_of_two_train_as_duplicated_rows(rng):
    X = rng.normal(size=(24, 4))
    y = rng.integers(0, 3, 24)
    weights = rng.integers(0, 3, 24)
    rows = np.repeat(np.arange(24), weights)

    def trained(X, y, **kwargs):
        corvane.set_seed(4)
        model = corvane.Sequential(corvane.Dense(4, 6), corvane.Tanh(), corvane.Dense(6, 3))
        model.fit(X, y, epochs=5, batch_size=len(X), shuffle=False, verbose=0,
                  optimizer=corvane.SGD(0.5, momentum=0.5), **kwargs)
        return [t.data.copy() for t in model.parameters()]

    for a, b in zip(trained(X, y, sample_weight=weights), trained(X[rows], y[rows])):
        np.testing.assert_allclose(a, b, rtol=1e-5, atol=1e-6)


def test_balanced_class_weights_are_scikit_learns(rng):
    from sklearn.utils.class_weight import compute_class_weight

    X = rng.normal(size=(30, 4))
    y = np.array(["a"] * 18 + ["b"] * 9 + ["c"] * 3)
    balanced = compute_class_weight("balanced", classes=np.unique(y), y=y)
    weights = balanced[np.searchsorted(np.unique(y), y)]

    def trained(**kwargs):
        corvane.set_seed(2)
        model = corvane.Sequential(corvane.Dense(4, 3))
        model.fit(X, y, epochs=3, batch_size=10, seed=1, verbose=0, **kwargs)
        return [t.data.copy() for t in model.parameters()]

    for a, b in zip(trained(class_weight="balanced"), trained(sample_weight=weights)):
        np.testing.assert_array_equal(a, b)
    explicit = dict(zip(np.unique(y), balanced))
    for a, b in zip(trained(class_weight=explicit), trained(sample_weight=weights)):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("y, outputs, labels_shape", [
    (np.array(["no", "yes"] * 20), 1, (40,)),
    ((np.arange(80).reshape(40, 2) % 3 == 0).astype(int), 2, (40, 2)),
], ids=["binary", "multi_label"])
def test_binary_cross_entropy_fits_binary_and_multi_label_targets(y, outputs, labels_shape, rng):
    X = rng.normal(size=(40, 3))
    corvane.set_seed(0)
    model = corvane.Sequential(corvane.Dense(3, outputs))
    model.fit(X, y, epochs=2, loss="binary_crossentropy", verbose=0)
    assert model.predict_labels(X).shape == labels_shape
    probabilities = model.predict_proba(X)
    assert probabilities.shape == ((40, 2) if outputs == 1 else (40, 2))
    assert np.all((probabilities >= 0) & (probabilities <= 1))
    if outputs == 1:
        assert set(model.predict_labels(X)) <= {"no", "yes"}
        np.testing.assert_allclose(probabilities.sum(axis=1), 1, rtol=1e-6)


def test_a_per_batch_schedule_runs_in_the_engine(rng):
    X = rng.normal(size=(40, 3))
    y = X.sum(axis=1)
    corvane.set_seed(0)
    model = corvane.Sequential(corvane.Dense(3, 1))
    history = model.fit(X, y, epochs=4, batch_size=10, optimizer=corvane.SGD(0.1),
                        scheduler=corvane.OneCycle(pct_start=0.5), verbose=0)
    schedule = _native.OneCycle(crv_core.SGD(0.1), 0.1, 16, 0.5, 25.0, 1e4)
    expected = [np.float32(schedule.rate(4 * epoch + 3)) for epoch in range(4)]
    np.testing.assert_allclose(history["learning_rate"], expected, rtol=1e-6)
