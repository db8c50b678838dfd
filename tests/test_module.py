"""Module: children, parameters, names, modes, prediction and its threading behaviour.

A layer's training flag is not readable from Python, so modes are observed through dropout:
a traced batch keeps the model's mode, and a `DropoutLayer(0.5)` changes an all-ones input in
training mode (all 128 elements kept has probability 2^-128) and passes it through in evaluation
mode.
"""

import concurrent.futures
import gc
import threading
import time
import weakref

import numpy as np
import pytest

import crv_core


class Net(crv_core.Module):
    """fc1 (dense 4 -> 8), act (ReLU), fc2 (dense 8 -> 2)."""

    def __init__(self):
        super().__init__()
        self.fc1 = self.register_module("fc1", crv_core.DenseLayer(4, 8))
        self.act = self.register_module("act", crv_core.ReLULayer())
        self.fc2 = self.register_module("fc2", crv_core.DenseLayer(8, 2))

    def forward(self, x):
        return self.fc2(self.act(self.fc1(x)))


class Block(crv_core.Module):
    def __init__(self):
        super().__init__()
        self.fc1 = self.register_module("fc1", crv_core.DenseLayer(2, 3))

    def forward(self, x):
        return self.fc1(x)


def same_tensor(a, b):
    return np.shares_memory(a.data, b.data) and a.data.shape == b.data.shape


class Boom(Exception):
    pass


def no_active_tape():
    """Whether the calling thread has no active tape: a bare layer call then fails."""
    t = crv_core.Tape().push_tensor(np.zeros((1, 1), np.float32))
    try:
        crv_core.ReLULayer()(t)
    except RuntimeError as e:
        return str(e) == "No active tape context."
    return False


# ------------------------------------------------------------------ parameters and names


def test_parameters_and_names_follow_registration_order(seeded):
    net = Net()
    params = net.parameters()
    expected = net.fc1.parameters() + net.fc2.parameters()
    assert len(params) == 4
    assert all(same_tensor(a, b) for a, b in zip(params, expected))
    named = net.named_parameters()
    assert list(named) == ["fc1.bias", "fc1.weight", "fc2.bias", "fc2.weight"]
    assert same_tensor(named["fc1.weight"], params[0])
    assert same_tensor(named["fc1.bias"], params[1])
    # The references are live: writing through them changes the layer.
    params[2].data[0, 0] = 123.0
    assert net.fc2.get_weights()[0, 0] == 123.0


def test_nested_modules_prefix_their_keys(seeded):
    outer = crv_core.Module()
    block = outer.register_module("block", Block())
    head = outer.register_module("head", crv_core.DenseLayer(3, 1))
    assert list(outer.named_parameters()) == ["block.fc1.bias", "block.fc1.weight",
                                              "head.bias", "head.weight"]
    params = outer.parameters()
    assert all(same_tensor(a, b)
               for a, b in zip(params, block.fc1.parameters() + head.parameters()))
    deeper = crv_core.Module()
    deeper.register_module("outer", outer)
    assert list(deeper.named_parameters())[0] == "outer.block.fc1.bias"


def test_repeated_names_and_layers(seeded):
    model = crv_core.Module()
    first = model.register_module("fc", crv_core.DenseLayer(2, 2))
    second = model.register_module("fc", crv_core.DenseLayer(2, 2))
    params = model.parameters()
    assert len(params) == 4
    assert same_tensor(params[0], first.parameters()[0])
    assert same_tensor(params[2], second.parameters()[0])
    named = model.named_parameters()
    assert list(named) == ["fc.bias", "fc.weight"]
    assert same_tensor(named["fc.weight"], second.parameters()[0])

    twice = crv_core.Module()
    layer = crv_core.DenseLayer(1, 1)
    twice.register_module("a", layer)
    twice.register_module("", layer)
    assert len(twice.parameters()) == 4
    assert list(twice.named_parameters()) == [".bias", ".weight", "a.bias", "a.weight"]


def test_activation_only_module_has_no_parameters():
    model = crv_core.Module()
    model.register_module("relu", crv_core.ReLULayer())
    model.register_module("leaky", crv_core.LeakyReLULayer())
    assert model.parameters() == [] and model.named_parameters() == {}


@pytest.mark.parametrize("make", [lambda: crv_core.DenseLayer(2, 2), crv_core.ReLULayer, Block,
                                  crv_core.Module],
                         ids=["dense", "relu", "python-module", "module"])
def test_register_module_returns_the_same_object(make, seeded):
    layer = make()
    assert crv_core.Module().register_module("x", layer) is layer


def test_register_module_refuses_none_and_cycles(seeded):
    model = crv_core.Module()
    model.register_module("fc", crv_core.DenseLayer(1, 1))
    with pytest.raises(ValueError, match="None"):
        model.register_module("missing", None)
    with pytest.raises(ValueError):
        model.register_module("self", model)
    child = model.register_module("child", crv_core.Module())
    with pytest.raises(ValueError):
        child.register_module("parent", model)
    # Nothing was stored by the refused calls.
    assert list(model.named_parameters()) == ["fc.bias", "fc.weight"]
    model.eval()
    model.train()


def test_named_parameters_keep_their_layers_not_the_module(seeded):
    model = Net()
    alive = weakref.ref(model)
    expected = model.fc2.get_weights()
    named = model.named_parameters()
    del model
    gc.collect()
    assert alive() is None
    churn = [crv_core.DenseLayer(4, 8) for _ in range(20)]  # reuse freed memory, if any
    np.testing.assert_array_equal(named["fc2.weight"].data, expected)
    del churn


# ------------------------------------------------------------------------------ modes


class Dropper(crv_core.Module):
    """Runs an optional inner Dropper, then its own dropout; records whether that dropout
    changed its input. With `fail` set it raises after the dropout."""

    def __init__(self, inner=None):
        super().__init__()
        self.inner = None if inner is None else self.register_module("inner", inner)
        self.drop = self.register_module("drop", crv_core.DropoutLayer(0.5))
        self.register_module("unused", crv_core.DenseLayer(1, 1))  # something to train
        self.changed = None
        self.fail = False

    def forward(self, x):
        if self.inner is not None:
            x = self.inner(x)
        before = np.array(x.data)
        out = self.drop(x)
        self.changed = not np.array_equal(before, out.data)
        if self.fail:
            raise Boom("forward failed")
        return out


def dropout_activity(model):
    """Traces one batch (a trace keeps the model's mode): per level, outermost first,
    whether its dropout was active."""
    X = np.ones((8, 16), np.float32)
    graph = crv_core.JITGraph(model, crv_core.SGD(0.0), crv_core.MSELoss())
    graph.trace_batch(crv_core.DataLoader(X, X, 8, shuffle=False))
    levels, level = [], model
    while level is not None:
        levels.append(level.changed)
        level = level.inner
    return levels


def test_train_and_eval_propagate_through_the_tree():
    outer = Dropper(Dropper(Dropper()))
    assert dropout_activity(outer) == [True, True, True]
    outer.eval()
    assert dropout_activity(outer) == [False, False, False]
    outer.train()
    assert dropout_activity(outer) == [True, True, True]
    outer.train(False)
    assert dropout_activity(outer) == [False, False, False]
    outer.inner.train(True)
    assert dropout_activity(outer) == [False, True, True]


@pytest.mark.parametrize("training", [True, False])
@pytest.mark.parametrize("fail", [False, True])
def test_predict_runs_in_evaluation_mode_and_restores_the_mode(training, fail):
    model = Dropper(Dropper())
    model.train(training)
    model.fail = fail
    X = np.ones((4, 8), np.float32)
    if fail:
        with pytest.raises(Boom, match="forward failed"):
            model.predict(X)
    else:
        np.testing.assert_array_equal(model.predict(X), X)
    assert [model.changed, model.inner.changed] == [False, False]
    assert no_active_tape()
    model.fail = False
    assert dropout_activity(model) == [training, training]


# ------------------------------------------------------------------------- prediction


def test_predict_matches_numpy(rng, seeded):
    model = crv_core.Module()
    layers = [model.register_module(name, layer) for name, layer in [
        ("fc1", crv_core.DenseLayer(5, 7)), ("act1", crv_core.LeakyReLULayer(0.1)),
        ("fc2", crv_core.DenseLayer(7, 4)), ("act2", crv_core.ReLULayer()),
        ("fc3", crv_core.DenseLayer(4, 3))]]

    class Seq(crv_core.Module):
        def __init__(self):
            super().__init__()
            self.body = self.register_module("body", model)

        def forward(self, x):
            for layer in layers:
                x = layer(x)
            return x

    for fc in layers[::2]:
        fc.parameters()[1].data[...] = rng.normal(size=fc.get_bias().shape)
    X = rng.normal(size=(9, 5)).astype(np.float32)
    h = X.astype(np.float64) @ layers[0].get_weights() + layers[0].get_bias()
    h = np.where(h > 0, h, h * np.float32(0.1))
    h = np.maximum(h @ layers[2].get_weights() + layers[2].get_bias(), 0)
    expected = h @ layers[4].get_weights() + layers[4].get_bias()
    out = Seq().predict(X)
    assert out.dtype == np.float32
    np.testing.assert_allclose(out, expected, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize(
    "convert",
    [lambda X: X.astype(np.float64), np.asfortranarray, lambda X: X.tolist(),
     lambda X: np.repeat(X, 2, axis=1)[:, ::2], lambda X: np.hstack([X, 2 * X])[:, :4]],
    ids=["float64", "fortran", "list", "strided", "padded-rows"],
)
def test_predict_accepts_other_layouts(convert, rng, seeded):
    net = Net()
    X = rng.normal(size=(6, 4)).astype(np.float32)
    expected = net.predict(X)
    np.testing.assert_array_equal(net.predict(convert(X)), expected)


def test_predict_leaves_input_gradients_and_dropout_alone(rng, seeded):
    net = Net()
    X = rng.normal(size=(5, 4)).astype(np.float32)
    Y = rng.normal(size=(5, 2)).astype(np.float32)
    graph = crv_core.JITGraph(net, crv_core.SGD(0.0), crv_core.MSELoss())
    graph.trace_batch(crv_core.DataLoader(X, Y, 5, shuffle=False))
    grads = [np.array(p.grad) for p in net.parameters()]
    assert any(np.any(g != 0) for g in grads)
    X.setflags(write=False)
    first = net.predict(X)
    np.testing.assert_array_equal(net.predict(X), first)
    for p, g in zip(net.parameters(), grads):
        np.testing.assert_array_equal(p.grad, g)

    dropped = Dropper()
    ones = np.ones((3, 5), np.float32)
    for _ in range(3):
        np.testing.assert_array_equal(dropped.predict(ones), ones)


def test_predict_tensors_do_not_require_gradients(seeded):
    flags = []

    class Probe(Net):
        def forward(self, x):
            h = self.fc1(x)
            flags.extend([x.requires_grad, h.requires_grad])
            return self.fc2(self.act(h))

    Probe().predict(np.ones((2, 4), np.float32))
    assert flags == [False, False]


class Nested(crv_core.Module):
    """During its own forward, predicts with an inner model (which may raise), then carries on
    with its second layer, which needs the trace's tape to be active again."""

    def __init__(self, inner):
        super().__init__()
        self.fc1 = self.register_module("fc1", crv_core.DenseLayer(3, 4))
        self.fc2 = self.register_module("fc2", crv_core.DenseLayer(4, 2))
        self.inner = inner

    def forward(self, x):
        h = self.fc1(x)
        try:
            self.inner_out = self.inner.predict(np.ones((2, 8), np.float32))
        except Boom:
            self.inner_out = None
        return self.fc2(h)


@pytest.mark.parametrize("fail", [False, True])
def test_predict_inside_a_trace_restores_the_trace_tape(fail, rng, seeded):
    inner = Dropper()
    inner.fail = fail
    model = Nested(inner)
    X = rng.normal(size=(5, 3)).astype(np.float32)
    Y = rng.normal(size=(5, 2)).astype(np.float32)
    graph = crv_core.JITGraph(model, crv_core.SGD(0.0), crv_core.MSELoss())
    graph.trace_batch(crv_core.DataLoader(X, Y, 5, shuffle=False))
    if fail:
        assert model.inner_out is None
    else:
        np.testing.assert_array_equal(model.inner_out, np.ones((2, 8), np.float32))
    # fc2 recorded on the trace's tape, so its gradients arrived.
    w1, b1, w2, b2 = (a.astype(np.float64) for a in (model.fc1.get_weights(),
                                                     model.fc1.get_bias(),
                                                     model.fc2.get_weights(),
                                                     model.fc2.get_bias()))
    h = X @ w1 + b1
    d_out = 2.0 * (h @ w2 + b2 - Y) / 5
    np.testing.assert_allclose(model.fc2.parameters()[0].grad, h.T @ d_out, rtol=1e-4,
                               atol=1e-5)
    np.testing.assert_allclose(model.fc1.parameters()[1].grad,
                               (d_out @ w2.T).sum(axis=0, keepdims=True), rtol=1e-4, atol=1e-5)
    assert no_active_tape()


# ------------------------------------------------------------------ forward misuse


class Returns(crv_core.Module):
    def __init__(self, value):
        super().__init__()
        self.value = value
        self.register_module("unused", crv_core.DenseLayer(1, 1))  # something to train

    def forward(self, x):
        return self.value(x)


@pytest.mark.parametrize("value", [lambda x: None, lambda x: 5, lambda x: np.array(x.data),
                                   lambda x: [x]],
                         ids=["None", "int", "ndarray", "list"])
def test_forward_returning_a_non_tensor_is_a_type_error(value):
    model = Returns(value)
    X = np.ones((2, 3), np.float32)
    with pytest.raises(TypeError, match="Tensor"):
        model.predict(X)
    graph = crv_core.JITGraph(model, crv_core.SGD(0.0), crv_core.MSELoss())
    with pytest.raises(TypeError, match="Tensor"):
        graph.trace_batch(crv_core.DataLoader(X, X, 2, shuffle=False))
    assert no_active_tape()


@pytest.mark.parametrize("view", [lambda X: X[:2, :3], lambda X: X, lambda X: X[:, :600],
                                  lambda X: X[::2]], ids=["small", "large", "padded", "strided"])
def test_forward_may_return_its_input(view):
    # Large inputs are copied in by both threads, contiguous ones with memcpy.
    X = view(np.arange(700 * 1000, dtype=np.float32).reshape(700, 1000))
    np.testing.assert_array_equal(Returns(lambda x: x).predict(X), X)


def test_forward_may_return_a_tensor_of_its_own_tape_to_predict_only():
    # The returned tensor lives on a tape only its Python wrapper keeps alive; the engine must
    # hold that wrapper while it reads the result. A trace refuses it: replays would never
    # recompute it, so nothing would train.
    full = np.full((3, 2), 7.0, np.float32)
    model = Returns(lambda x: crv_core.Tape().push_tensor(full))
    X = np.ones((3, 2), np.float32)
    for _ in range(3):
        np.testing.assert_array_equal(model.predict(X), full)
    graph = crv_core.JITGraph(model, crv_core.SGD(0.0), crv_core.MSELoss())
    with pytest.raises(ValueError, match="forward returned a tensor that this trace did not"):
        graph.trace_batch(crv_core.DataLoader(X, X, 3, shuffle=False))


@pytest.mark.parametrize("driver", ["predict", "nested predict", "trace"])
def test_a_finished_pass_leaves_its_tensors_collectable(driver, seeded):
    # Wrappers of a pass's own tensors keep their tape alive; had the tape also held them, each
    # pass would leak its whole tape (every activation of the batch). A prediction nested in
    # another one of the same model works on a tape of its own, which only that can release.
    seen = []

    class Spy(Net):
        detour = None

        def forward(self, x):
            if self.detour is not None:
                detour, self.detour = self.detour, None
                detour.predict(np.ones((1, 1), np.float32))
                return self.fc2(self.act(self.fc1(x)))
            h = self.fc1(x)
            seen.extend((weakref.ref(x), weakref.ref(h)))
            return self.fc2(self.act(h))

    model = Spy()
    X = np.ones((3, 4), np.float32)
    if driver == "trace":
        graph = crv_core.JITGraph(model, crv_core.SGD(0.0), crv_core.MSELoss())
        graph.trace_batch(crv_core.DataLoader(X, np.zeros((3, 2), np.float32), 3, shuffle=False))
        del graph
    else:
        if driver == "nested predict":
            model.detour = Returns(lambda x: model.predict(X) is not None and x)
        model.predict(X)
    gc.collect()
    assert len(seen) == 2 and all(ref() is None for ref in seen)


def test_missing_forward_is_the_pure_virtual_error():
    message = 'Tried to call pure virtual function "Module::forward"'

    class NoForward(crv_core.Module):
        pass

    X = np.ones((2, 3), np.float32)
    for model in (NoForward(), crv_core.Module()):
        with pytest.raises(RuntimeError) as info:
            model.predict(X)
        assert str(info.value) == message
        t = crv_core.Tape().push_tensor(X)
        for call in (model, model.forward):
            with pytest.raises(RuntimeError) as info:
                call(t)
            assert str(info.value) == message


def test_python_exceptions_propagate_unchanged(seeded):
    def explode(x):
        raise Boom("from forward")

    model = Returns(explode)
    X = np.ones((2, 3), np.float32)
    with pytest.raises(Boom, match="from forward"):
        model.predict(X)
    graph = crv_core.JITGraph(model, crv_core.SGD(0.0), crv_core.MSELoss())
    with pytest.raises(Boom, match="from forward"):
        graph.trace_batch(crv_core.DataLoader(X, X, 2, shuffle=False))
    assert no_active_tape()


def test_forward_outside_predict_and_tracing_has_no_tape(seeded):
    net = Net()
    t = crv_core.Tape().push_tensor(np.ones((1, 4), np.float32))
    with pytest.raises(RuntimeError) as info:
        net(t)
    assert str(info.value) == "No active tape context."


def test_layer_given_none_inside_forward_is_a_clear_error(seeded):
    net = Net()
    model = Returns(lambda x: net.fc1(None))
    with pytest.raises(ValueError, match="None"):
        model.predict(np.ones((1, 4), np.float32))


# ------------------------------------------------------------------------------ threads


class Sleepy(crv_core.Module):
    """Dense layers of the given widths with ReLU between; yields the interpreter lock between
    layers so that concurrent predictions interleave inside their forward passes."""

    def __init__(self, widths):
        super().__init__()
        self.layers = [self.register_module(f"fc{i}", crv_core.DenseLayer(a, b))
                       for i, (a, b) in enumerate(zip(widths, widths[1:]))]
        self.relu = self.register_module("relu", crv_core.ReLULayer())

    def forward(self, x):
        for i, layer in enumerate(self.layers):
            if i:
                x = self.relu(x)
                time.sleep(0)
            x = layer(x)
            time.sleep(0)
        return x

    def reference(self, X):
        h = X.astype(np.float64)
        for i, layer in enumerate(self.layers):
            if i:
                h = np.maximum(h, 0)
            h = h @ layer.get_weights() + layer.get_bias()
        return h


def test_two_threads_predict_on_two_models_at_once(rng, seeded):
    models = [Sleepy([6, 9, 4]), Sleepy([3, 5, 7, 2])]
    inputs = [rng.normal(size=(11, 6)).astype(np.float32),
              rng.normal(size=(13, 3)).astype(np.float32)]
    expected = [m.reference(X) for m, X in zip(models, inputs)]
    start = threading.Barrier(2)

    def work(k):
        start.wait()
        outs = [models[k].predict(inputs[k]) for _ in range(40)]
        return outs, no_active_tape()

    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        results = list(pool.map(work, [0, 1]))
    for (outs, clean), ref in zip(results, expected):
        assert clean
        for out in outs:
            np.testing.assert_allclose(out, ref, rtol=1e-5, atol=1e-5)


def test_one_model_predicts_on_two_threads_and_within_its_own_prediction(rng, seeded):
    # Every fifth call detours through a helper model whose forward predicts with the first
    # model again while the outer prediction is under way; each thread also alternates batch
    # sizes. No call may see another's tensors.
    local = threading.local()
    nested, nested_input = [], rng.normal(size=(3, 6)).astype(np.float32)

    class Detouring(Sleepy):
        def forward(self, x):
            if getattr(local, "detour", False):
                local.detour = False
                detour.predict(np.zeros((1, 1), np.float32))
            return super().forward(x)

    model = Detouring([6, 9, 4])
    detour = Returns(lambda x: nested.append(model.predict(nested_input)) or x)
    inputs = [rng.normal(size=(n, 6)).astype(np.float32) for n in (11, 4, 17, 2)]
    expected = [model.reference(X) for X in inputs]
    start = threading.Barrier(2)

    def work(k):
        start.wait()
        outs = []
        for i in range(40):
            local.detour = i % 5 == 0
            outs.append(model.predict(inputs[2 * k + i % 2]))
        return outs

    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        results = list(pool.map(work, [0, 1]))
    for k, outs in enumerate(results):
        for i, out in enumerate(outs):
            np.testing.assert_allclose(out, expected[2 * k + i % 2], rtol=1e-5, atol=1e-5)
    assert len(nested) == 16
    for out in nested:
        np.testing.assert_allclose(out, model.reference(nested_input), rtol=1e-5, atol=1e-5)


def test_tensors_a_forward_keeps_survive_later_predictions(rng, seeded):
    class Keeper(Net):
        def forward(self, x):
            self.kept.append(self.fc1(x))
            return self.fc2(self.act(self.kept[-1]))

    model = Keeper()
    model.kept = []
    first, second = (rng.normal(size=(5, 4)).astype(np.float32) for _ in range(2))
    model.predict(first)
    hidden = first.astype(np.float64) @ model.fc1.get_weights() + model.fc1.get_bias()
    for X in (second, first, second):
        model.predict(X)
    np.testing.assert_allclose(model.kept[0].data, hidden, rtol=1e-5, atol=1e-5)
    assert not any(np.shares_memory(model.kept[0].data, k.data) for k in model.kept[1:])


def test_other_python_threads_run_while_predict_works():
    # The forward itself is trivial; the native work is copying a large input and output.
    # A ticker thread can only record ticks inside that window if predict released the lock.
    model = Returns(lambda x: x)
    X = np.ones((5000, 5000), np.float32)
    model.predict(X)
    ticks, stop = [], threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.0002)

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        time.sleep(0.01)
        begin = time.perf_counter()
        out = model.predict(X)
        end = time.perf_counter()
    finally:
        stop.set()
        thread.join()
    assert out.shape == X.shape
    inside = [t for t in ticks if begin < t < end]
    # Holding the lock, predict would leave the ticker at most the odd tick at a bytecode
    # boundary; releasing it, the ticker keeps ticking every fraction of a millisecond.
    assert len(inside) >= 10, (len(inside), end - begin)
