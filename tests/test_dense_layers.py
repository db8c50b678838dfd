"""Dense, ReLU and leaky ReLU layers and the ops they record.

The ops are not reachable from Python, so their backward passes are checked through the
training executor: a `JITGraph` with `SGD(0.0)` traces one batch, after which every parameter's
`grad` holds dLoss/dParam and every tape tensor that the Python `forward` kept holds
dLoss/dTensor. Where the checks land:

- MatMulOp, right operand (weight): the weight gradients of every dense layer.
- MatMulOp, left operand: the gradient of each dense layer's input tensor (`seen[i].grad`).
- AddBiasOp, bias: the bias gradients; its input gradient feeds the weight gradient of the same
  layer and the gradient of that layer's input, so both check it.
- ReLUOp and LeakyReLUOp: the gradient of the activation's input tensor.

Each is compared with hand-computed cases, float64 finite differences and, where installed,
PyTorch on the same weights.
"""

import math
import re

import numpy as np
import pytest

import crv_core
from gradcheck import assert_grad_close, mse, numeric_grad, softmax_cross_entropy
from reference import MT19937, glorot_weights


class Chain(crv_core.Module):
    """Registers the given layers in order and chains them, keeping every tensor it sees:
    `seen[i]` is the input of layer i and `seen[-1]` the output."""

    def __init__(self, *layers):
        super().__init__()
        self.chain = [self.register_module(f"l{i}", layer) for i, layer in enumerate(layers)]
        self.seen = []

    def forward(self, x):
        self.seen = [x]
        for layer in self.chain:
            x = layer(x)
            self.seen.append(x)
        return x


def set_dense(layer, weight, bias):
    w, b = layer.parameters()
    w.data[...] = np.asarray(weight, dtype=np.float32)
    b.data[...] = np.asarray(bias, dtype=np.float32).reshape(1, -1)


def trace(model, X, Y, loss=None):
    """Traces one batch holding all of X with a learning rate of 0; returns the graph (which
    keeps the traced tensors alive) and the loss."""
    loader = crv_core.DataLoader(np.asarray(X, np.float32), np.asarray(Y, np.float32),
                                 len(X), shuffle=False)
    graph = crv_core.JITGraph(model, crv_core.SGD(0.0), loss or crv_core.MSELoss())
    return graph, graph.trace_batch(loader)


# ----------------------------------------------------------------------------- float64 model


def describe(layers):
    """The layers as float64 NumPy descriptions, read from the engine's current values."""
    stack = []
    for layer in layers:
        if isinstance(layer, crv_core.DenseLayer):
            stack.append(["dense", layer.get_weights().astype(np.float64),
                         layer.get_bias().astype(np.float64)])
        elif isinstance(layer, crv_core.LeakyReLULayer):
            stack.append(["leaky", float(np.float32(SLOPES[id(layer)]))])
        else:
            stack.append(["relu"])
    return stack


def run(stack, x, start=0):
    """Float64 forward pass of layers start.. of the description."""
    for entry in stack[start:]:
        if entry[0] == "dense":
            x = x @ entry[1] + entry[2]
        elif entry[0] == "relu":
            x = np.maximum(x, 0.0)
        else:
            x = np.where(x > 0, x, x * entry[1])
    return x


SLOPES = {}  # id of a leaky layer made by leaky() -> its slope (not readable from the layer)


def leaky(alpha=None):
    layer = crv_core.LeakyReLULayer() if alpha is None else crv_core.LeakyReLULayer(alpha)
    SLOPES[id(layer)] = 0.01 if alpha is None else alpha
    return layer


LOSSES = {
    "mse": (crv_core.MSELoss, mse),
    "softmax_ce": (crv_core.SoftmaxCrossEntropyLoss, softmax_cross_entropy),
}


def make_net(activations):
    """Dense(4, 6), act, Dense(6, 5), act, Dense(5, 3) with seeded weights and non-zero biases."""
    crv_core.set_seed(11)
    acts = [crv_core.ReLULayer() if a == "relu" else leaky(a) for a in activations]
    layers = [crv_core.DenseLayer(4, 6), acts[0], crv_core.DenseLayer(6, 5), acts[1],
              crv_core.DenseLayer(5, 3)]
    bias_rng = np.random.default_rng(5)
    for layer in layers:
        if isinstance(layer, crv_core.DenseLayer):
            bias = layer.parameters()[1]
            bias.data[...] = bias_rng.uniform(-0.3, 0.3, bias.data.shape)
    return layers


def targets_for(loss_name, rng, rows):
    if loss_name == "mse":
        return rng.normal(size=(rows, 3)).astype(np.float32)
    soft = rng.uniform(0.1, 1.0, size=(rows, 3))
    return (soft / soft.sum(axis=1, keepdims=True)).astype(np.float32)


NETS = [("relu", "relu"), (None, 0.3), ("relu", -0.5), (1.5, "relu")]


@pytest.mark.parametrize("loss_name", sorted(LOSSES))
@pytest.mark.parametrize("activations", NETS, ids=lambda a: "-".join(map(str, a)))
def test_gradients_match_finite_differences(activations, loss_name, rng):
    layers = make_net(activations)
    model = Chain(*layers)
    X = rng.normal(size=(7, 4)).astype(np.float32)
    Y = targets_for(loss_name, rng, 7)
    loss_cls, loss_fn = LOSSES[loss_name]
    stack = describe(layers)
    graph, value = trace(model, X, Y, loss_cls())

    x64 = X.astype(np.float64)
    assert value == pytest.approx(loss_fn(run(stack, x64), Y), rel=1e-5)
    # Parameters: weight (MatMulOp right operand) and bias (AddBiasOp).
    for layer, entry in zip(layers, stack):
        if entry[0] != "dense":
            continue
        w, b = layer.parameters()
        for tensor, array in ((w, entry[1]), (b, entry[2])):
            assert_grad_close(tensor.grad, numeric_grad(lambda: loss_fn(run(stack, x64), Y),
                                                        array))
    # Intermediate tensors: the input of every layer after the first.
    for i in range(1, len(layers)):
        held = np.array(model.seen[i].data, dtype=np.float64)
        np.testing.assert_allclose(held, run(stack[:i], x64), rtol=1e-5, atol=1e-6)
        expected = numeric_grad(lambda: loss_fn(run(stack, held, start=i), Y), held)
        assert_grad_close(model.seen[i].grad, expected)
    del graph


@pytest.mark.parametrize("loss_name", sorted(LOSSES))
@pytest.mark.parametrize("activations", NETS, ids=lambda a: "-".join(map(str, a)))
def test_gradients_match_pytorch(activations, loss_name, rng):
    torch = pytest.importorskip("torch")
    layers = make_net(activations)
    model = Chain(*layers)
    X = rng.normal(size=(6, 4)).astype(np.float32)
    Y = targets_for(loss_name, rng, 6)
    stack = describe(layers)
    graph, value = trace(model, X, Y, LOSSES[loss_name][0]())

    params, held = [], []
    h = torch.tensor(X, dtype=torch.float64)
    for entry in stack:
        if entry[0] == "dense":
            w = torch.tensor(entry[1], requires_grad=True)
            b = torch.tensor(entry[2], requires_grad=True)
            params += [w, b]
            h = h @ w + b
        elif entry[0] == "relu":
            h = torch.relu(h)
        else:
            h = torch.nn.functional.leaky_relu(h, entry[1])
        h.retain_grad()
        held.append(h)
    target = torch.tensor(Y, dtype=torch.float64)
    if loss_name == "mse":
        loss = ((h - target) ** 2).sum() / h.shape[0]
    else:
        loss = torch.nn.functional.cross_entropy(h, target)
    loss.backward()

    assert value == pytest.approx(loss.item(), rel=1e-5)
    engine_params = [t for layer in layers for t in layer.parameters()]
    for tensor, reference in zip(engine_params, params, strict=True):
        assert_grad_close(tensor.grad, reference.grad.numpy())
    for i in range(1, len(layers)):
        assert_grad_close(model.seen[i].grad, held[i - 1].grad.numpy())
    del graph


# ------------------------------------------------------------------ hand-computed op cases


def identity(n):
    layer = crv_core.DenseLayer(n, n)
    set_dense(layer, np.eye(n), np.zeros(n))
    return layer


def test_matmul_forward_and_backward_by_hand():
    fc = crv_core.DenseLayer(2, 1)
    set_dense(fc, [[5], [6]], [0])
    model = Chain(identity(2), fc)
    X = [[1, 2], [3, 4]]
    # MSE over 2 rows seeds dLoss/dOut = p - t = [[1], [1]].
    loader = crv_core.DataLoader(np.float32(X), np.float32([[16], [38]]), 2, shuffle=False)
    graph = crv_core.JITGraph(model, crv_core.SGD(0.0), crv_core.MSELoss())
    assert graph.trace_batch(loader) == 1.0
    np.testing.assert_array_equal(model.seen[2].data, [[17], [39]])
    np.testing.assert_array_equal(model.seen[2].grad, [[1], [1]])
    np.testing.assert_array_equal(model.seen[1].grad, [[5, 6], [5, 6]])
    w, b = fc.parameters()
    np.testing.assert_array_equal(w.grad, [[4], [6]])
    np.testing.assert_array_equal(b.grad, [[2]])
    # A second trace starts from cleared gradients: the same amounts, not twice them.
    loader.reset()
    graph.trace_batch(loader)
    np.testing.assert_array_equal(w.grad, [[4], [6]])
    np.testing.assert_array_equal(b.grad, [[2]])
    np.testing.assert_array_equal(model.seen[1].grad, [[5, 6], [5, 6]])


def test_add_bias_forward_and_backward_by_hand():
    shift = crv_core.DenseLayer(2, 2)
    set_dense(shift, np.eye(2), [10, 20])
    model = Chain(identity(2), shift)
    # Targets chosen so that dLoss/dOut = p - t = [[1, 2], [3, 4]].
    graph, _ = trace(model, [[1, 2], [3, 4]], [[10, 20], [10, 20]])
    np.testing.assert_array_equal(model.seen[2].data, [[11, 22], [13, 24]])
    np.testing.assert_array_equal(shift.parameters()[1].grad, [[4, 6]])
    np.testing.assert_array_equal(model.seen[1].grad, [[1, 2], [3, 4]])
    np.testing.assert_array_equal(shift.parameters()[0].grad, [[10, 14], [14, 20]])


@pytest.mark.parametrize(
    "activation, out, grad",
    [
        (crv_core.ReLULayer, [[0, 0, 2]], [[0, 0, 5]]),
        # An input of exactly 0 takes the slope.
        (lambda: crv_core.LeakyReLULayer(),
         [[np.float32(-2) * np.float32(0.01), 0, 3]],
         [[np.float32(5) * np.float32(0.01), np.float32(5) * np.float32(0.01), 5]]),
        (lambda: crv_core.LeakyReLULayer(0.25), [[-0.5, 0, 3]], [[1.25, 1.25, 5]]),
    ],
    ids=["relu", "leaky-default", "leaky-0.25"],
)
def test_activation_forward_and_backward_by_hand(activation, out, grad):
    x = [[-1, 0, 2]] if activation is crv_core.ReLULayer else [[-2, 0, 3]]
    model = Chain(identity(3), activation(), identity(3))
    # One row: dLoss/dOut = 2 (p - t) = 5 everywhere.
    expected_out = np.float32(out)
    graph, _ = trace(model, x, expected_out - 2.5)
    np.testing.assert_array_equal(model.seen[2].data, expected_out)
    np.testing.assert_array_equal(model.seen[2].grad, [[5, 5, 5]])
    np.testing.assert_array_equal(model.seen[1].grad, np.float32(grad))


class Branching(crv_core.Module):
    """h = fc1(x) feeds an unused layer (recorded first) and then ReLU and fc2 to the output,
    so the unused layer's backward runs after the used path has filled h's gradient."""

    def __init__(self, unused):
        super().__init__()
        self.fc1 = self.register_module("fc1", crv_core.DenseLayer(3, 4))
        self.unused = self.register_module("unused", unused)
        self.act = self.register_module("act", crv_core.ReLULayer())
        self.fc2 = self.register_module("fc2", crv_core.DenseLayer(4, 2))

    def forward(self, x):
        self.h = self.fc1(x)
        self.unused(self.h)
        return self.fc2(self.act(self.h))


@pytest.mark.parametrize("unused", [lambda: crv_core.DenseLayer(4, 5), crv_core.ReLULayer,
                                    lambda: crv_core.LeakyReLULayer(0.1)],
                         ids=["dense", "relu", "leaky"])
def test_input_gradients_accumulate_rather_than_overwrite(unused, rng, seeded):
    model = Branching(unused())
    X = rng.normal(size=(5, 3)).astype(np.float32)
    Y = rng.normal(size=(5, 2)).astype(np.float32)
    graph, _ = trace(model, X, Y)
    w1, b1 = (p.astype(np.float64) for p in (model.fc1.get_weights(), model.fc1.get_bias()))
    w2, b2 = (p.astype(np.float64) for p in (model.fc2.get_weights(), model.fc2.get_bias()))
    h = X @ w1 + b1
    d_out = 2.0 * (np.maximum(h, 0) @ w2 + b2 - Y) / 5
    assert_grad_close(model.h.grad, (d_out @ w2.T) * (h > 0))


def test_batches_of_another_size_are_replayed_with_their_own_gradients(rng, seeded):
    layers = [crv_core.DenseLayer(3, 4), leaky(0.2), crv_core.DenseLayer(4, 2)]
    model = Chain(*layers)
    X = rng.normal(size=(10, 3)).astype(np.float32)
    Y = rng.normal(size=(10, 2)).astype(np.float32)
    loader = crv_core.DataLoader(X, Y, 4, shuffle=False)
    graph = crv_core.JITGraph(model, crv_core.SGD(0.0), crv_core.MSELoss())
    graph.trace_batch(loader)
    stack = describe(layers)
    x64 = X.astype(np.float64)
    for expected_count, first in ((2, 4), (3, 0)):
        total, count = graph.fast_loop(loader)
        assert count == expected_count
        losses = [mse(run(stack, x64[i:i + 4]), Y[i:i + 4]) for i in range(first, 10, 4)]
        assert total == pytest.approx(sum(losses), rel=1e-5)
        # After the pass everything holds the final two-row batch.
        last, y_last = x64[8:], Y[8:]
        assert model.seen[1].data.shape == (2, 4)
        held = np.array(model.seen[1].data, dtype=np.float64)
        assert_grad_close(model.seen[1].grad,
                          numeric_grad(lambda: mse(run(stack, held, start=1), y_last), held))
        for layer, entry in zip(layers, stack):
            if entry[0] == "dense":
                for tensor, array in zip(layer.parameters(), entry[1:]):
                    assert_grad_close(tensor.grad,
                                      numeric_grad(lambda: mse(run(stack, last), y_last), array))
        loader.reset()


def test_large_batches_are_shared_between_threads_exactly(rng, seeded):
    # 513 x 640 activations are large enough for the elementwise passes (and the zeroing of
    # gradients) to be split between threads; an odd row count leaves uneven blocks. A block
    # edge handled twice or not at all shows up in the values, or in gradients that a second
    # pass doubles instead of recomputing.
    layers = [crv_core.DenseLayer(3, 640), leaky(0.3), crv_core.ReLULayer(),
              crv_core.DenseLayer(640, 2)]
    model = Chain(*layers)
    X = rng.normal(size=(513, 3)).astype(np.float32)
    Y = rng.normal(size=(513, 2)).astype(np.float32)
    graph, _ = trace(model, X, Y)
    loader = crv_core.DataLoader(X, Y, len(X), shuffle=False)
    graph.fast_loop(loader)
    pre = np.array(model.seen[1].data)
    np.testing.assert_array_equal(model.seen[2].data, np.where(pre > 0, pre, pre * np.float32(0.3)))
    np.testing.assert_array_equal(model.seen[3].data, np.maximum(model.seen[2].data, 0))
    stack = describe(layers)
    h = X.astype(np.float64) @ stack[0][1] + stack[0][2]
    d_out = 2.0 * (run(stack, X.astype(np.float64)) - Y) / len(Y)
    d_relu_in = (d_out @ stack[3][1].T) * (h > 0)
    assert_grad_close(model.seen[3].grad, d_out @ stack[3][1].T)
    assert_grad_close(model.seen[1].grad, d_relu_in)
    assert_grad_close(layers[0].parameters()[1].grad, d_relu_in.sum(axis=0, keepdims=True))
    traced_out = np.array(model.seen[-1].data)
    np.testing.assert_array_equal(model.predict(X), traced_out)


# Products large enough to be split between threads, one per way the kernels take them: small
# ones (few rows, or at most 128 columns) and wide ones, split by rows and by columns, in all
# three orientations (forward, weight gradient with a transposed left operand, input gradient
# with a transposed right one). A block placed or routed wrongly shows up against float64.
@pytest.mark.parametrize("rows,inputs,outputs", [
    (2048, 300, 128),  # forward: few columns, split by rows
    (64, 784, 512),    # forward: 64 rows, split by columns; weight gradient split by rows
    (320, 256, 1024),  # wide forward and weight gradient, split by columns
])
def test_split_products_agree_with_float64(rng, seeded, rows, inputs, outputs):
    layer = crv_core.DenseLayer(inputs, outputs)
    # The first layer makes the split layer's input need a gradient.
    model = Chain(crv_core.DenseLayer(8, inputs), crv_core.ReLULayer(), layer)
    X = rng.normal(size=(rows, 8)).astype(np.float32)
    Y = rng.normal(size=(rows, outputs)).astype(np.float32)
    graph, _ = trace(model, X, Y)
    stack = describe(model.chain)
    x = run(stack[:2], X.astype(np.float64))
    w, b = stack[2][1:]
    out = x @ w + b
    d_out = 2.0 * (out - Y) / rows  # the loss divides by the rows
    assert_grad_close(layer.parameters()[0].grad, x.T @ d_out)
    assert_grad_close(model.seen[2].grad, d_out @ w.T)
    np.testing.assert_allclose(model.predict(X), out, rtol=1e-4, atol=1e-4)


def test_output_gradient_flags_follow_the_tape_and_the_input(rng, seeded):
    seen = {}

    class Probe(crv_core.Module):
        def __init__(self):
            super().__init__()
            self.fc = self.register_module("fc", crv_core.DenseLayer(3, 3))
            self.relu = self.register_module("relu", crv_core.ReLULayer())
            self.leaky = self.register_module("leaky", crv_core.LeakyReLULayer())

        def forward(self, x):
            key = "trace" if seen.get("predicting") is None else "predict"
            h = self.fc(x)
            outs = [x, self.relu(x), self.leaky(x), h, self.relu(h), self.leaky(h)]
            seen[key] = [t.requires_grad for t in outs]
            return self.leaky(h)

    model = Probe()
    X = rng.normal(size=(4, 3)).astype(np.float32)
    graph, _ = trace(model, X, X)
    # On a recording tape, an activation's output needs a gradient exactly when its input does.
    assert seen["trace"] == [False, False, False, True, True, True]
    seen["predicting"] = True
    model.predict(X)
    assert seen["predict"] == [False] * 6


# ------------------------------------------------------------------------ forward values


def test_dense_predict_matches_numpy(rng, seeded):
    fc = crv_core.DenseLayer(4, 3)
    fc.parameters()[1].data[...] = [[0.5, -1.0, 2.0]]
    X = rng.normal(size=(5, 4)).astype(np.float32)
    out = Chain(fc).predict(X)
    assert out.dtype == np.float32 and out.shape == (5, 3)
    expected = X.astype(np.float64) @ fc.get_weights() + fc.get_bias()
    np.testing.assert_allclose(out, expected, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("alpha", [None, 0.0, 0.3, -0.5, 2.0])
def test_activation_forward_values(alpha, rng):
    X = rng.normal(size=(3, 4)).astype(np.float32)
    X[0, 0] = 0.0
    relu_out = Chain(crv_core.ReLULayer()).predict(X)
    np.testing.assert_array_equal(relu_out, np.maximum(X, 0))
    slope = np.float32(0.01 if alpha is None else alpha)
    leaky_out = Chain(leaky(alpha)).predict(X)
    np.testing.assert_array_equal(leaky_out, np.where(X > 0, X, X * slope))


def test_activation_of_nan():
    X = np.float32([[np.nan, -1.0, 1.0]])
    relu_out = Chain(crv_core.ReLULayer()).predict(X)
    assert np.isnan(relu_out[0, 0]) or relu_out[0, 0] == 0
    np.testing.assert_array_equal(relu_out[0, 1:], [0, 1])
    leaky_out = Chain(crv_core.LeakyReLULayer(0.5)).predict(X)
    assert np.isnan(leaky_out[0, 0])
    np.testing.assert_array_equal(leaky_out[0, 1:], [-0.5, 1])


def test_zero_row_batch_gives_zero_row_outputs(seeded):
    model = Chain(crv_core.DenseLayer(4, 3), crv_core.ReLULayer(), crv_core.DenseLayer(3, 2))
    out = model.predict(np.zeros((0, 4), np.float32))
    assert out.shape == (0, 2)


# ---------------------------------------------------------------------- initialisation


@pytest.mark.parametrize("seed", [0, 7, 2**32 - 1])
def test_initial_weights_are_the_generator_draws(seed):
    shapes = [(3, 2), (17, 9), (1, 1), (4, 5)]
    crv_core.set_seed(seed)
    layers = [crv_core.DenseLayer(i, o) for i, o in shapes]
    rng = MT19937(seed)
    for layer, (i, o) in zip(layers, shapes):
        weight = layer.get_weights()
        assert weight.dtype == np.float32 and weight.shape == (i, o)
        np.testing.assert_array_equal(weight, glorot_weights(rng, i, o))
        np.testing.assert_array_equal(layer.get_bias(), np.zeros((1, o), np.float32))


def test_weights_lie_within_the_glorot_limit_and_repeat_under_a_seed():
    crv_core.set_seed(3)
    first = crv_core.DenseLayer(3, 2).get_weights()
    limit = np.float32(math.sqrt(6 / 5))
    assert np.all(first >= -limit) and np.all(first < limit)
    crv_core.set_seed(3)
    np.testing.assert_array_equal(crv_core.DenseLayer(3, 2).get_weights(), first)


@pytest.mark.parametrize("shape", [(5, 0), (-1, 4)])
def test_empty_layer_is_refused_before_drawing(shape):
    crv_core.set_seed(9)
    with pytest.raises(ValueError, match=r"DenseLayer dimensions must be positive, got \(%d, %d\)"
                       % shape):
        crv_core.DenseLayer(*shape)
    np.testing.assert_array_equal(crv_core.DenseLayer(2, 2).get_weights(),
                                  glorot_weights(MT19937(9), 2, 2))


def test_a_layer_without_inputs_has_an_empty_weight_and_draws_nothing():
    crv_core.set_seed(9)
    assert crv_core.DenseLayer(0, 4).get_weights().shape == (0, 4)
    np.testing.assert_array_equal(crv_core.DenseLayer(2, 2).get_weights(),
                                  glorot_weights(MT19937(9), 2, 2))


def test_weight_and_bias_accessors_return_copies(seeded):
    fc = crv_core.DenseLayer(3, 2)
    w, b = fc.get_weights(), fc.get_bias()
    before = w.copy()
    w[...] = 42.0
    b[...] = 42.0
    np.testing.assert_array_equal(fc.get_weights(), before)
    np.testing.assert_array_equal(fc.get_bias(), np.zeros((1, 2), np.float32))
    weight, bias = fc.parameters()
    np.testing.assert_array_equal(weight.data, before)
    assert bias.data.shape == (1, 2)
    assert weight.requires_grad and bias.requires_grad
    np.testing.assert_array_equal(weight.grad, np.zeros((3, 2), np.float32))


def test_activation_layers_have_no_parameters():
    assert crv_core.ReLULayer().parameters() == []
    assert crv_core.LeakyReLULayer(0.2).parameters() == []


def test_leaky_default_slope_is_single_precision():
    assert re.search(r"alpha: [^=,]+ = 0\.009999999776482582\)",
                     crv_core.LeakyReLULayer.__init__.__doc__)


# --------------------------------------------------------------------------------- errors


@pytest.mark.parametrize("make", [lambda: crv_core.DenseLayer(2, 2), crv_core.ReLULayer,
                                  crv_core.LeakyReLULayer],
                         ids=["dense", "relu", "leaky"])
def test_forward_outside_a_tape_context(make, seeded):
    tape = crv_core.Tape()
    t = tape.push_tensor(np.zeros((1, 2), np.float32))
    with pytest.raises(RuntimeError) as info:
        make()(t)
    assert str(info.value) == "No active tape context."


@pytest.mark.parametrize(
    "layers, width, got, expected",
    [
        ((4, 3), 5, 5, 4),
        ((4, 3), 3, 3, 4),
        ((4, 3, 2, 1), 4, 3, 2),  # the second layer receives 3 columns but expects 2
    ],
)
def test_input_width_mismatch_names_both_widths(layers, width, got, expected, seeded):
    dims = list(zip(layers[::2], layers[1::2]))
    model = Chain(*[crv_core.DenseLayer(i, o) for i, o in dims])
    X = np.ones((2, width), np.float32)
    with pytest.raises(ValueError) as info:
        model.predict(X)
    numbers = re.findall(r"\d+", str(info.value))
    assert str(got) in numbers and str(expected) in numbers, str(info.value)
    with pytest.raises(ValueError, match=f"{got}.*{expected}"):
        trace(model, X, np.ones((2, dims[-1][1]), np.float32))


@pytest.mark.parametrize("dims", [(-1, 3), (3, -1), (-2, -7)])
def test_negative_dimensions_are_refused(dims):
    with pytest.raises(ValueError, match=re.escape(f"({dims[0]}, {dims[1]})")):
        crv_core.DenseLayer(*dims)


def test_dense_layer_takes_positional_dimensions_only():
    with pytest.raises(TypeError):
        crv_core.DenseLayer(input_dim=2, output_dim=3)
    with pytest.raises(TypeError):
        crv_core.DenseLayer(2.5, 3)
