"""BatchNorm1dLayer: batch statistics in training, running statistics in evaluation, gradients.

Gradients come from a traced JITGraph with SGD(0) (parameters never move) and the mean-over-rows
squared error: a dense layer in front gives the normalised input a gradient, and the Python
forward keeps that input `h` and the output `out`. Everything is compared with float64 NumPy
(forward, running statistics, central finite differences) and, when installed, torch.
"""

import numpy as np
import pytest

import crv_core as crv

IN = 3
EPS = float(np.float32(1e-5))
MOMENTUM = float(np.float32(0.1))


class BNNet(crv.Module):
    """fc -> bn (or bn alone), keeping the intermediates; `switch_to` flips bn's mode mid-way."""

    def __init__(self, features, with_fc=True, eps=None, momentum=None, switch_to=None):
        super().__init__()
        self.fc = self.register_module("fc", crv.DenseLayer(IN, features)) if with_fc else None
        kwargs = {k: v for k, v in (("eps", eps), ("momentum", momentum)) if v is not None}
        self.bn = self.register_module("bn", crv.BatchNorm1dLayer(features, **kwargs))
        self.switch_to = switch_to

    def forward(self, x):
        self.h = self.fc(x) if self.fc is not None else x
        self.out = self.bn(self.h)
        if self.switch_to is not None:
            self.bn.train(self.switch_to)
        return self.out

    def state(self, name):
        return self.named_parameters()["bn." + name]


def traced(model, x, t, graph=None):
    """Trace one full batch with a learning rate of 0; keep the graph to keep its tensors alive."""
    graph = graph or crv.JITGraph(model, crv.SGD(0.0), crv.MSELoss())
    train = crv.DataLoader(x, t, len(x), shuffle=False)
    graph.trace_batch(train)
    return graph, train


def make(rows, features, seed=0, **kwargs):
    gen = np.random.default_rng(seed)
    crv.set_seed(seed)
    model = BNNet(features, **kwargs)
    model.state("weight").data[:] = gen.uniform(0.5, 1.5, size=(1, features))
    model.state("bias").data[:] = gen.normal(size=(1, features))
    x = gen.normal(size=(rows, IN)).astype(np.float32)
    t = gen.normal(size=(rows, features)).astype(np.float32)
    return model, x, t


def bn_train(h, gamma, beta, eps=EPS):
    mean = h.mean(axis=0)
    var = ((h - mean) ** 2).mean(axis=0)
    return (h - mean) / np.sqrt(var + eps) * gamma + beta, mean, var


def bn_eval(h, gamma, beta, running_mean, running_var, eps=EPS):
    return (h - running_mean) / np.sqrt(running_var + eps) * gamma + beta


def running_update(mean, var, running_mean, running_var, rows, momentum=MOMENTUM):
    c = rows / (rows - 1) if rows >= 2 else 1.0
    return (running_mean * (1 - momentum) + mean * momentum,
            running_var * (1 - momentum) + var * momentum * c)


def mse(y, t):
    return np.sum((y - t) ** 2) / len(y)


def numeric_grad(f, a, step=1e-6):
    """Central differences of the scalar f() in every element of a (perturbed in place)."""
    grad = np.zeros_like(a)
    for idx in np.ndindex(a.shape):
        keep = a[idx]
        a[idx] = keep + step
        plus = f()
        a[idx] = keep - step
        minus = f()
        a[idx] = keep
        grad[idx] = (plus - minus) / (2 * step)
    return grad


def assert_running(model, expected):
    for name, values in zip(("running_mean", "running_var"), expected):
        np.testing.assert_allclose(model.state(name).data[0], values, rtol=1e-5, atol=1e-6,
                                   err_msg=name)


def f64(tensor):
    return tensor.data.astype(np.float64)


def test_initial_state_and_named_but_untrained_running_statistics():
    model, _, _ = make(2, 3, with_fc=False)
    bn = crv.BatchNorm1dLayer(3)
    named = model.named_parameters()
    assert list(named) == ["bn.bias", "bn.running_mean", "bn.running_var", "bn.weight"]
    np.testing.assert_array_equal(named["bn.running_mean"].data, np.zeros((1, 3)))
    np.testing.assert_array_equal(named["bn.running_var"].data, np.ones((1, 3)))
    for name in ("running_mean", "running_var"):
        assert not named["bn." + name].requires_grad
        assert named["bn." + name].grad.shape == (0, 0)

    def address(tensor):
        return tensor.data.__array_interface__["data"][0]

    trained = [address(p) for p in model.parameters()]
    assert trained == [address(named["bn.weight"]), address(named["bn.bias"])]
    fresh = bn.parameters()
    np.testing.assert_array_equal(fresh[0].data, np.ones((1, 3)))
    np.testing.assert_array_equal(fresh[1].data, np.zeros((1, 3)))


def test_running_statistics_example_and_a_second_training_pass():
    """[[1], [3]] with default eps and momentum: mean 2, biased variance 1, unbiased 2."""
    model = BNNet(1, with_fc=False)
    x = np.array([[1.0], [3.0]], dtype=np.float32)
    graph, train = traced(model, x, np.zeros_like(x))
    np.testing.assert_allclose(model.out.data, [[-0.999995], [0.999995]], rtol=1e-6)
    assert model.state("running_mean").data[0, 0] == pytest.approx(0.2, rel=1e-6)
    assert model.state("running_var").data[0, 0] == pytest.approx(1.1, rel=1e-6)

    train.reset()
    graph.fast_loop(train)  # the same batch again moves the averages once more
    assert model.state("running_mean").data[0, 0] == pytest.approx(0.38, rel=1e-6)
    assert model.state("running_var").data[0, 0] == pytest.approx(1.19, rel=1e-6)


@pytest.mark.parametrize("rows, features, eps, momentum", [
    (4, 3, None, None),
    (7, 5, 1e-3, 0.3),
    (2, 2, 0.5, 1.0),
    (5, 4, 0.0, 1.75),  # no eps at all; a momentum past the batch statistics
])
def test_training_forward_and_gradients(rows, features, eps, momentum):
    model, x, t = make(rows, features, eps=eps, momentum=momentum, seed=rows)
    eps = EPS if eps is None else float(np.float32(eps))
    momentum = MOMENTUM if momentum is None else float(np.float32(momentum))
    gamma, beta = f64(model.state("weight")), f64(model.state("bias"))
    graph, _ = traced(model, x, t)
    h = f64(model.h)

    expected, mean, var = bn_train(h, gamma, beta, eps)
    np.testing.assert_allclose(model.out.data, expected, rtol=1e-5, atol=1e-5)
    running = running_update(mean, var, np.zeros(features), np.ones(features), rows, momentum)
    assert_running(model, running)

    def loss():
        return mse(bn_train(h, gamma, beta, eps)[0], t)

    tol = dict(rtol=2e-4, atol=2e-5)
    np.testing.assert_allclose(model.state("weight").grad, numeric_grad(loss, gamma), **tol)
    np.testing.assert_allclose(model.state("bias").grad, numeric_grad(loss, beta), **tol)
    np.testing.assert_allclose(model.h.grad, numeric_grad(loss, h), **tol)


@pytest.mark.parametrize("rows, features", [(4, 3), (9, 2)])
def test_gradients_and_running_statistics_match_torch(rows, features):
    torch = pytest.importorskip("torch")
    model, x, t = make(rows, features, seed=10 + rows)
    gamma, beta = f64(model.state("weight")), f64(model.state("bias"))
    graph, _ = traced(model, x, t)

    ref = torch.nn.BatchNorm1d(features, eps=EPS, momentum=MOMENTUM, dtype=torch.float64)
    with torch.no_grad():
        ref.weight.copy_(torch.from_numpy(gamma[0]))
        ref.bias.copy_(torch.from_numpy(beta[0]))
    ref.train()
    h = torch.tensor(f64(model.h), requires_grad=True)
    out = ref(h)
    (((out - torch.from_numpy(t.astype(np.float64))) ** 2).sum() / rows).backward()

    tol = dict(rtol=2e-4, atol=2e-5)
    np.testing.assert_allclose(model.out.data, out.detach().numpy(), rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(model.state("weight").grad[0], ref.weight.grad.numpy(), **tol)
    np.testing.assert_allclose(model.state("bias").grad[0], ref.bias.grad.numpy(), **tol)
    np.testing.assert_allclose(model.h.grad, h.grad.numpy(), **tol)
    np.testing.assert_allclose(model.state("running_mean").data[0], ref.running_mean.numpy(),
                               rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(model.state("running_var").data[0], ref.running_var.numpy(),
                               rtol=1e-5, atol=1e-6)


def test_without_eps_a_constant_feature_is_zero_over_zero():
    """eps 0 normalises by the batch deviation alone: [1, 3] becomes [-1, 1] exactly, and a
    feature constant over the batch becomes NaN (0 / 0), the other features untouched."""
    model = BNNet(2, with_fc=False, eps=0.0)
    x = np.array([[1.0, 5.0], [3.0, 5.0]], dtype=np.float32)
    graph, _ = traced(model, x, np.zeros_like(x))
    np.testing.assert_array_equal(model.out.data[:, 0], [-1.0, 1.0])
    assert np.isnan(model.out.data[:, 1]).all()


def test_one_row_batch_outputs_beta_and_passes_no_input_gradient():
    model, x, t = make(1, 3, seed=4)
    beta = model.state("bias").data.copy()
    graph, _ = traced(model, x, t)
    np.testing.assert_array_equal(model.out.data, beta)
    np.testing.assert_array_equal(model.h.grad, np.zeros((1, 3)))
    np.testing.assert_array_equal(model.named_parameters()["fc.weight"].grad, np.zeros((IN, 3)))
    np.testing.assert_array_equal(model.state("weight").grad, np.zeros((1, 3)))
    np.testing.assert_allclose(model.state("bias").grad, 2 * (beta - t), rtol=1e-6)
    # Variance 0 and no unbiased correction for a single row.
    np.testing.assert_allclose(model.state("running_var").data, np.full((1, 3), 0.9), rtol=1e-6)
    np.testing.assert_allclose(model.state("running_mean").data, 0.1 * f64(model.h), rtol=1e-6)


def set_running(model, gen, features):
    model.state("running_mean").data[:] = gen.normal(size=(1, features))
    model.state("running_var").data[:] = gen.uniform(0.5, 2.0, size=(1, features))
    return f64(model.state("running_mean")), f64(model.state("running_var"))


def test_predict_uses_running_statistics_and_keeps_them():
    model, x, _ = make(6, 4, seed=6)
    rm, rv = set_running(model, np.random.default_rng(6), 4)
    gamma, beta = f64(model.state("weight")), f64(model.state("bias"))
    h = x.astype(np.float64) @ model.fc.get_weights()
    out = model.predict(x)
    np.testing.assert_allclose(out, bn_eval(h, gamma, beta, rm, rv), rtol=1e-5, atol=1e-5)
    np.testing.assert_array_equal(model.state("running_mean").data, rm)
    np.testing.assert_array_equal(model.state("running_var").data, rv)


def test_evaluation_mode_trace_propagates_nothing_and_leaves_the_statistics():
    model, x, t = make(5, 3, seed=7)
    graph, _ = traced(model, x, t)  # training: fills every gradient
    before = {name: tensor.data.copy() for name, tensor in model.named_parameters().items()}
    assert all(np.any(p.grad != 0) for p in model.parameters())

    model.eval()
    traced(model, x, t, graph)  # re-trace: starts from cleared gradients
    gamma, beta = f64(model.state("weight")), f64(model.state("bias"))
    rm, rv = f64(model.state("running_mean")), f64(model.state("running_var"))
    np.testing.assert_allclose(model.out.data, bn_eval(f64(model.h), gamma, beta, rm, rv),
                               rtol=1e-5, atol=1e-5)
    for name, tensor in model.named_parameters().items():
        np.testing.assert_array_equal(tensor.data, before[name], err_msg=name)
    # Evaluation-mode batch normalisation passes no gradient, and learns nothing itself.
    for tensor in model.parameters():
        np.testing.assert_array_equal(tensor.grad, np.zeros_like(tensor.grad))
    np.testing.assert_array_equal(model.h.grad, np.zeros_like(model.h.grad))


def test_evaluate_uses_running_statistics_then_training_resumes():
    model, x, t = make(6, 3, seed=8)
    gen = np.random.default_rng(80)
    xv = gen.normal(size=(4, IN)).astype(np.float32)
    tv = gen.normal(size=(4, 3)).astype(np.float32)
    graph, train = traced(model, x, t)
    gamma, beta = f64(model.state("weight")), f64(model.state("bias"))
    rm, rv = f64(model.state("running_mean")), f64(model.state("running_var"))

    loss = graph.evaluate(crv.DataLoader(xv, tv, 4, shuffle=False))
    expected = bn_eval(f64(model.h), gamma, beta, rm, rv)
    np.testing.assert_allclose(model.out.data, expected, rtol=1e-5, atol=1e-5)
    assert loss == pytest.approx(mse(expected, tv), rel=1e-4)
    np.testing.assert_array_equal(model.state("running_mean").data[0], rm[0])
    np.testing.assert_array_equal(model.state("running_var").data[0], rv[0])

    train.reset()
    graph.fast_loop(train)
    h = f64(model.h)
    out, mean, var = bn_train(h, gamma, beta)
    np.testing.assert_allclose(model.out.data, out, rtol=1e-5, atol=1e-5)
    running = running_update(mean, var, rm[0], rv[0], len(h))
    assert_running(model, running)


def test_input_width_other_than_num_features_is_refused():
    class Wide(crv.Module):
        def __init__(self):
            super().__init__()
            self.bn = self.register_module("bn", crv.BatchNorm1dLayer(3))

        def forward(self, x):
            return self.bn(x)

    with pytest.raises(ValueError, match="input has 4 features but the layer expects 3"):
        Wide().predict(np.ones((2, 4), dtype=np.float32))


def test_training_backward_without_a_training_forward_is_refused():
    """Forward in evaluation mode, switched to training before the backward: nothing saved."""
    model, x, t = make(4, 3, seed=9, switch_to=True)
    model.bn.eval()
    with pytest.raises(RuntimeError, match="training-mode forward"):
        traced(model, x, t)
