"""JITGraph: tracing, replayed training and evaluation, checked against independent references.

Gradients are compared with float64 finite differences of a NumPy model of the same network (and
with PyTorch where installed); replayed SGD and Adam steps follow a float64 NumPy re-implementation
of the same training.
"""

import numpy as np
import pytest

import crv_core as crv


class MLP(crv.Module):
    """dense(n_in -> n_hidden), ReLU, dense(n_hidden -> n_out)."""

    def __init__(self, n_in=5, n_hidden=7, n_out=3):
        super().__init__()
        self.fc1 = self.register_module("fc1", crv.DenseLayer(n_in, n_hidden))
        self.act = self.register_module("act", crv.ReLULayer())
        self.fc2 = self.register_module("fc2", crv.DenseLayer(n_hidden, n_out))

    def forward(self, x):
        return self.fc2(self.act(self.fc1(x)))


class DropoutNet(crv.Module):
    def __init__(self):
        super().__init__()
        self.fc = self.register_module("fc", crv.DenseLayer(4, 4))
        self.drop = self.register_module("drop", crv.DropoutLayer(0.5))

    def forward(self, x):
        return self.drop(self.fc(x))


class Switchable(crv.Module):
    """A dense model whose Python forward can be made to fail or to return None."""

    def __init__(self):
        super().__init__()
        self.fc = self.register_module("fc", crv.DenseLayer(3, 2))
        self.mode = "ok"

    def forward(self, x):
        if self.mode == "raise":
            raise ValueError("forward failed on purpose")
        if self.mode == "none":
            return None
        return self.fc(x)


# ---------------------------------------------------------------------------------------------
# float64 NumPy reference of the MLP and of the training rules

def weights_of(model):
    """[W1, b1, W2, b2] as float64 copies, in parameters() order."""
    return [np.array(p.data, dtype=np.float64) for p in model.parameters()]


def ref_forward(params, x):
    w1, b1, w2, b2 = params
    h = x @ w1 + b1
    a = np.maximum(h, 0.0)
    return h, a, a @ w2 + b2


def log_softmax(z):
    s = z - z.max(axis=1, keepdims=True)
    return s - np.log(np.exp(s).sum(axis=1, keepdims=True))


def ref_loss(params, x, y, loss, l2=0.0):
    out = ref_forward(params, x)[2]
    n = x.shape[0]
    if loss == "mse":
        value = ((out - y) ** 2).sum() / n
    else:
        value = -(y * log_softmax(out)).sum() / n
    return value + 0.5 * l2 * sum((p**2).sum() for p in params)


def ref_grads(params, x, y, loss, l2=0.0):
    """Analytic float64 gradients of ref_loss."""
    w1, b1, w2, b2 = params
    h, a, out = ref_forward(params, x)
    n = x.shape[0]
    if loss == "mse":
        d_out = 2.0 * (out - y) / n
    else:
        soft = np.exp(log_softmax(out))
        d_out = (soft * y.sum(axis=1, keepdims=True) - y) / n
    d_w2 = a.T @ d_out
    d_b2 = d_out.sum(axis=0, keepdims=True)
    d_h = (d_out @ w2.T) * (h > 0)
    d_w1 = x.T @ d_h
    d_b1 = d_h.sum(axis=0, keepdims=True)
    return [g + l2 * p for g, p in zip([d_w1, d_b1, d_w2, d_b2], params)]


def finite_difference_grads(params, x, y, loss, l2, eps=1e-6):
    grads = []
    for p in params:
        g = np.zeros_like(p)
        for idx in np.ndindex(p.shape):
            keep = p[idx]
            p[idx] = keep + eps
            up = ref_loss(params, x, y, loss, l2)
            p[idx] = keep - eps
            down = ref_loss(params, x, y, loss, l2)
            p[idx] = keep
            g[idx] = (up - down) / (2 * eps)
        grads.append(g)
    return grads


class RefSGD:
    def __init__(self, lr):
        self.lr = lr

    def step(self, params, grads):
        return [p - self.lr * g for p, g in zip(params, grads)]


class RefAdam:
    def __init__(self, lr, beta1=0.9, beta2=0.999, eps=1e-8):
        self.lr, self.b1, self.b2, self.eps = lr, beta1, beta2, eps
        self.t = 0
        self.m = self.v = None

    def step(self, params, grads):
        if self.m is None:
            self.m = [np.zeros_like(p) for p in params]
            self.v = [np.zeros_like(p) for p in params]
        self.t += 1
        out = []
        for i, (p, g) in enumerate(zip(params, grads)):
            self.m[i] = self.b1 * self.m[i] + (1 - self.b1) * g
            self.v[i] = self.b2 * self.v[i] + (1 - self.b2) * g * g
            m_hat = self.m[i] / (1 - self.b1**self.t)
            v_hat = self.v[i] / (1 - self.b2**self.t)
            out.append(p - self.lr * m_hat / (np.sqrt(v_hat) + self.eps))
        return out


def reference_training(params, batches, loss, l2, rule):
    """Trains on each (x, y) batch in turn; returns the final params and each batch's loss."""
    losses = []
    for x, y in batches:
        losses.append(ref_loss(params, x, y, loss, l2))
        params = rule.step(params, ref_grads(params, x, y, loss, l2))
    return params, losses


def batches_of(x, y, batch_size, drop_last=False):
    out = []
    for start in range(0, len(x), batch_size):
        xb, yb = x[start:start + batch_size], y[start:start + batch_size]
        if drop_last and len(xb) < batch_size:
            break
        out.append((xb.astype(np.float64), yb.astype(np.float64)))
    return out


def make_data(rng, n, n_in=5, n_out=3, loss="mse"):
    x = rng.normal(size=(n, n_in)).astype(np.float32)
    if loss == "mse":
        y = rng.normal(size=(n, n_out)).astype(np.float32)
    else:
        y = np.eye(n_out, dtype=np.float32)[rng.integers(0, n_out, size=n)]
    return x, y


def make_loss(name):
    return crv.MSELoss() if name == "mse" else crv.SoftmaxCrossEntropyLoss()


def make_regularizer(l2):
    return crv.L2Regularizer(l2) if l2 else None


# ---------------------------------------------------------------------------------------------
# the traced batch against numbers

@pytest.mark.parametrize("loss", ["mse", "xent"])
@pytest.mark.parametrize("l2", [0.0, 0.05])
def test_trace_gradients_match_finite_differences(seeded, rng, loss, l2):
    model = MLP()
    x, y = make_data(rng, 6, loss=loss)
    params = weights_of(model)
    graph = crv.JITGraph(model, crv.SGD(0.0), make_loss(loss), make_regularizer(l2))
    traced_loss = graph.trace_batch(crv.DataLoader(x, y, 6, shuffle=False))

    xd, yd = x.astype(np.float64), y.astype(np.float64)
    assert traced_loss == pytest.approx(ref_loss(params, xd, yd, loss, l2), rel=1e-5)
    numeric = finite_difference_grads([p.copy() for p in params], xd, yd, loss, l2)
    for tensor, expected, before in zip(model.parameters(), numeric, params):
        np.testing.assert_allclose(tensor.grad, expected, rtol=2e-4, atol=2e-6)
        np.testing.assert_array_equal(tensor.data, before.astype(np.float32))  # SGD(0.0)


@pytest.mark.parametrize("loss", ["mse", "xent"])
def test_trace_gradients_match_torch(seeded, rng, loss):
    torch = pytest.importorskip("torch")
    model = MLP()
    x, y = make_data(rng, 8, loss=loss)
    l2 = 0.02
    params = [torch.tensor(np.array(p.data), requires_grad=True) for p in model.parameters()]
    graph = crv.JITGraph(model, crv.SGD(0.0), make_loss(loss), crv.L2Regularizer(l2))
    traced_loss = graph.trace_batch(crv.DataLoader(x, y, 8, shuffle=False))

    w1, b1, w2, b2 = params
    out = torch.relu(torch.from_numpy(x) @ w1 + b1) @ w2 + b2
    target = torch.from_numpy(y)
    if loss == "mse":
        value = ((out - target) ** 2).sum() / len(x)
    else:
        value = -(target * torch.log_softmax(out, dim=1)).sum() / len(x)
    value = value + 0.5 * l2 * sum((p**2).sum() for p in params)
    value.backward()
    assert traced_loss == pytest.approx(value.item(), rel=1e-5)
    for tensor, p in zip(model.parameters(), params):
        np.testing.assert_allclose(tensor.grad, p.grad.numpy(), rtol=1e-4, atol=1e-6)


# ---------------------------------------------------------------------------------------------
# replayed training against a NumPy reference

@pytest.mark.parametrize("rule", ["sgd", "adam"])
@pytest.mark.parametrize("loss,l2", [("mse", 0.0), ("xent", 0.01)])
def test_fast_loop_follows_reference_training(seeded, rng, rule, loss, l2):
    model = MLP()
    x, y = make_data(rng, 10, loss=loss)
    params = weights_of(model)
    if rule == "sgd":
        optimizer, ref_rule = crv.SGD(0.1), RefSGD(np.float32(0.1))
    else:
        optimizer, ref_rule = crv.Adam(0.01), RefAdam(np.float32(0.01), np.float32(0.9),
                                                     np.float32(0.999), np.float32(1e-8))
    graph = crv.JITGraph(model, optimizer, make_loss(loss), make_regularizer(l2))
    loader = crv.DataLoader(x, y, 2, shuffle=False)
    traced_loss = graph.trace_batch(loader)
    total, count = graph.fast_loop(loader)

    expected, losses = reference_training(params, batches_of(x, y, 2), loss, l2, ref_rule)
    assert count == 4 and isinstance(count, int)
    assert traced_loss == pytest.approx(losses[0], rel=1e-5)
    assert total == pytest.approx(sum(losses[1:]), rel=1e-5)
    for tensor, want in zip(model.parameters(), expected):
        np.testing.assert_allclose(tensor.data, want, rtol=1e-5, atol=1e-5)

    # A second pass after a rewind continues the same trajectory over all five batches.
    loader.reset()
    total, count = graph.fast_loop(loader)
    expected, losses = reference_training(expected, batches_of(x, y, 2), loss, l2, ref_rule)
    assert count == 5
    assert total == pytest.approx(sum(losses), rel=1e-5)
    for tensor, want in zip(model.parameters(), expected):
        np.testing.assert_allclose(tensor.data, want, rtol=1e-4, atol=2e-5)


@pytest.mark.parametrize("drop_last,counts", [(False, [2, 3]), (True, [1, 2])])
def test_partial_last_batch_is_resized_and_normalised_by_its_rows(seeded, rng, drop_last, counts):
    model = MLP()
    x, y = make_data(rng, 10)
    params = weights_of(model)
    graph = crv.JITGraph(model, crv.SGD(0.05), crv.MSELoss())
    loader = crv.DataLoader(x, y, 4, shuffle=False, drop_last=drop_last)
    graph.trace_batch(loader)
    first = graph.fast_loop(loader)
    loader.reset()
    second = graph.fast_loop(loader)  # back from 2 rows to 4 after the partial batch

    batches = batches_of(x, y, 4, drop_last)
    rule = RefSGD(np.float32(0.05))
    after_first, losses_first = reference_training(params, batches, "mse", 0.0, rule)
    final, losses_second = reference_training(after_first, batches, "mse", 0.0, rule)
    assert [first[1], second[1]] == counts
    assert first[0] == pytest.approx(sum(losses_first[1:]), rel=1e-5)
    assert second[0] == pytest.approx(sum(losses_second), rel=1e-5)
    for tensor, want in zip(model.parameters(), final):
        np.testing.assert_allclose(tensor.data, want, rtol=1e-5, atol=1e-5)


def test_tracing_again_with_adam_restarts_its_step_count(seeded, rng, tmp_path):
    model = MLP()
    x, y = make_data(rng, 8)
    lr = 0.01
    graph = crv.JITGraph(model, crv.Adam(lr), crv.MSELoss())
    loader = crv.DataLoader(x, y, 2, shuffle=False)
    graph.trace_batch(loader)
    graph.fast_loop(loader)
    graph.save_checkpoint(str(tmp_path / "before"))
    assert np.frombuffer((tmp_path / "before.opt.crv").read_bytes()[:4], "<i4")[0] == 4

    loader.reset()
    before = weights_of(model)
    graph.trace_batch(loader)
    graph.save_checkpoint(str(tmp_path / "after"))
    assert np.frombuffer((tmp_path / "after.opt.crv").read_bytes()[:4], "<i4")[0] == 1
    # A first Adam step from fresh moments moves every element by lr * sign(g).
    for tensor, old in zip(model.parameters(), before):
        moved = np.abs(np.array(tensor.data, dtype=np.float64) - old)
        nonzero = np.abs(np.array(tensor.grad)) > 1e-6
        np.testing.assert_allclose(moved[nonzero], lr, rtol=1e-3)


# ---------------------------------------------------------------------------------------------
# evaluation

def test_evaluate_averages_loss_with_penalty_and_leaves_params(seeded, rng):
    model = MLP()
    x, y = make_data(rng, 8, loss="xent")
    vx, vy = make_data(rng, 7, loss="xent")
    l2 = 0.05
    graph = crv.JITGraph(model, crv.Adam(0.01), crv.SoftmaxCrossEntropyLoss(), crv.L2Regularizer(l2))
    graph.trace_batch(crv.DataLoader(x, y, 4, shuffle=False))
    before = [np.array(p.data) for p in model.parameters()]

    result = graph.evaluate(crv.DataLoader(vx, vy, 3, shuffle=False))  # batches of 3, 3, 1 rows
    params = [p.astype(np.float64) for p in before]
    per_batch = [ref_loss(params, bx, by, "xent", l2) for bx, by in batches_of(vx, vy, 3)]
    assert result == pytest.approx(np.mean(per_batch), rel=1e-5)
    for tensor, old in zip(model.parameters(), before):
        np.testing.assert_array_equal(tensor.data, old)


def replay_mean_loss(graph, x, y):
    total, count = graph.fast_loop(crv.DataLoader(x, y, 4, shuffle=False))
    return total / count


@pytest.mark.parametrize("eval_first", [False, True])
def test_evaluate_leaves_model_in_training_mode(rng, eval_first):
    """Dropout shows the mode: a training-mode replay differs from the evaluation loss."""
    crv.set_seed(3)
    model = DropoutNet()
    x = rng.normal(size=(8, 4)).astype(np.float32)
    y = rng.normal(size=(8, 4)).astype(np.float32)
    graph = crv.JITGraph(model, crv.SGD(0.0), crv.MSELoss())
    graph.trace_batch(crv.DataLoader(x, y, 4, shuffle=False))
    if eval_first:
        model.eval()
    evaluated = graph.evaluate(crv.DataLoader(x, y, 4, shuffle=False))
    assert replay_mean_loss(graph, x, y) != pytest.approx(evaluated, rel=1e-3)
    # The probe itself: in evaluation mode the replay reproduces the evaluation loss.
    model.eval()
    assert replay_mean_loss(graph, x, y) == pytest.approx(evaluated, rel=1e-6)


# ---------------------------------------------------------------------------------------------
# exhausted loaders, untraced graphs and foreign column counts

def test_exhausted_loaders_are_refused_and_change_nothing(seeded, rng):
    model = MLP()
    x, y = make_data(rng, 4)
    graph = crv.JITGraph(model, crv.SGD(0.1), crv.MSELoss())
    loader = crv.DataLoader(x, y, 4, shuffle=False)
    assert graph.trace_batch(loader) > 0.0
    before = [np.array(p.data) for p in model.parameters()]
    for operation in (graph.trace_batch, graph.fast_loop, graph.evaluate):
        with pytest.raises(ValueError, match=r"no batch left; call reset\(\)"):
            operation(loader)
    for tensor, old in zip(model.parameters(), before):
        np.testing.assert_array_equal(tensor.data, old)
    # Still traced: a rewound loader trains again.
    loader.reset()
    assert graph.fast_loop(loader)[1] == 1


def call(graph, operation, loader):
    if operation == "fast_loop":
        return graph.fast_loop(loader)
    if operation == "evaluate":
        return graph.evaluate(loader)
    return graph.fast_fit(loader, epochs=2, verbose=False)


OPERATIONS = ["fast_loop", "evaluate", "fast_fit"]


@pytest.mark.parametrize("operation", OPERATIONS)
def test_never_traced_graph_is_refused(seeded, rng, operation):
    x, y = make_data(rng, 4)
    graph = crv.JITGraph(MLP(), crv.SGD(0.1), crv.MSELoss())
    with pytest.raises(RuntimeError, match="not been traced.*trace_batch"):
        call(graph, operation, crv.DataLoader(x, y, 2))


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("failure", ["raise", "none", "loss"])
def test_graph_whose_last_trace_failed_counts_as_untraced(rng, operation, failure):
    crv.set_seed(1)
    model = Switchable()
    x = rng.normal(size=(6, 3)).astype(np.float32)
    y = rng.normal(size=(6, 2)).astype(np.float32)
    graph = crv.JITGraph(model, crv.Adam(), crv.MSELoss())
    graph.trace_batch(crv.DataLoader(x, y, 2))

    bad_loader = crv.DataLoader(x, y, 2)
    if failure == "raise":
        model.mode = "raise"
        with pytest.raises(ValueError, match="forward failed on purpose"):
            graph.trace_batch(bad_loader)
    elif failure == "none":
        model.mode = "none"
        with pytest.raises((TypeError, RuntimeError), match="Tensor|tensor"):
            graph.trace_batch(bad_loader)
    else:  # targets that do not fit the predictions: the loss refuses them after the forward
        with pytest.raises(ValueError):
            graph.trace_batch(crv.DataLoader(x, np.zeros((6, 5), np.float32), 2))
    model.mode = "ok"
    with pytest.raises(RuntimeError, match="not been traced.*trace_batch"):
        call(graph, operation, crv.DataLoader(x, y, 2))

    # A successful trace makes the graph usable again.
    graph.trace_batch(crv.DataLoader(x, y, 2))
    total, count = graph.fast_loop(crv.DataLoader(x, y, 2))
    assert count == 3 and np.isfinite(total)


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("which", ["features", "targets"])
def test_other_column_counts_are_refused(seeded, rng, operation, which):
    model = MLP()
    x, y = make_data(rng, 6)
    graph = crv.JITGraph(model, crv.Adam(), crv.MSELoss())
    graph.trace_batch(crv.DataLoader(x, y, 2))
    before = [np.array(p.data) for p in model.parameters()]
    if which == "features":
        loader = crv.DataLoader(np.ones((6, 9), np.float32), y, 2)
    else:
        loader = crv.DataLoader(x, np.ones((6, 1), np.float32), 2)
    with pytest.raises(ValueError, match="columns"):
        call(graph, operation, loader)
    for tensor, old in zip(model.parameters(), before):
        np.testing.assert_array_equal(tensor.data, old)


def test_fast_fit_refuses_a_validation_loader_with_other_columns(seeded, rng):
    model = MLP()
    x, y = make_data(rng, 6)
    graph = crv.JITGraph(model, crv.SGD(0.1), crv.MSELoss())
    graph.trace_batch(crv.DataLoader(x, y, 2))
    before = [np.array(p.data) for p in model.parameters()]
    val = crv.DataLoader(np.ones((4, 2), np.float32), np.ones((4, 3), np.float32), 2)
    with pytest.raises(ValueError, match="columns"):
        graph.fast_fit(crv.DataLoader(x, y, 2), val, epochs=3, verbose=False)
    for tensor, old in zip(model.parameters(), before):  # refused before the first epoch
        np.testing.assert_array_equal(tensor.data, old)


def build_graph_and_drop_the_model():
    """Only the graph leaves this function: the Python model object has no other reference."""
    crv.set_seed(0)
    return crv.JITGraph(MLP(), crv.SGD(0.1), crv.MSELoss())


def test_graph_keeps_its_python_model_alive(rng):
    import gc

    graph = build_graph_and_drop_the_model()
    gc.collect()
    x, y = make_data(rng, 6)
    loss = graph.trace_batch(crv.DataLoader(x, y, 2, shuffle=False))  # calls the Python forward
    assert np.isfinite(loss)
    assert graph.fast_loop(crv.DataLoader(x, y, 2, shuffle=False))[1] == 3
