"""Every layer of the table in tests/layer_cases.py, through the same checks:

- forward (predicting, and in a traced training batch) and every gradient, of the input and of
  each parameter, against float64 central differences of the row's NumPy reference;
- the same against PyTorch's own implementation (float64), where the row names one;
- save/load, weights files and pickling give back a model that predicts bit for bit the same;
- the weights go to the equivalent torch.nn module and come back from it, which then computes
  what predict computes;
- the ONNX export computes what predict computes, in onnxruntime: the installed one, and the
  oldest and newest releases that run each opset tested (tests/onnx_runtimes.py);
- and the refusals of bad input, with sizes quoted and nothing applied.

The layer under test reads tensors that need a gradient: a front layer that computes the
identity exactly (a dense layer, or a 1 x 1 convolution for images) stands before it.
"""

import os
import pickle

import numpy as np
import pytest

import crv_core
import corvane
from corvane import _native, exchange
import onnx_runtimes
from gradcheck import assert_grad_close, numeric_grad
from layer_cases import CASES, IMAGE, LayerCase

ROWS = 5
CASE = pytest.mark.parametrize("case", CASES, ids=str)


class Probe(corvane.Module):
    """Identity fronts, one per input of the layer, then the layer; keeps the tensors the layer
    reads (`seen`)."""

    def __init__(self, layer, shape, inputs=1):
        super().__init__()
        width = int(np.prod(shape))
        self.layer = layer
        for index in range(inputs):
            if len(shape) == 3:
                front = corvane.Conv2d(shape[0], shape[0], 1, input_size=shape[1:])
                front.weight.data[...] = np.eye(shape[0])
            else:
                front = corvane.Dense(inputs * width, width)
                front.weight.data[...] = np.eye(inputs * width)[:, index * width:(index + 1) * width]
            front.bias.data[...] = 0
            setattr(self, f"front{index}", front)
        self.inputs = inputs
        self.seen = []

    def forward(self, x):
        self.seen = [getattr(self, f"front{i}")(x) for i in range(self.inputs)]
        return self.layer(*self.seen)


def draw(case, rng):
    """The layer's input batches, as rows."""
    make = case.draw or (lambda rng, shape: rng.normal(size=(ROWS, *shape)))
    return [make(rng, case.shape).reshape(ROWS, -1) for _ in range(case.inputs)]


def image(case):
    return case.shape if len(case.shape) == 3 else None


def tensors(layer):
    """The layer's named tensors, as float64 copies."""
    holder = crv_core.Module()
    holder.register_module("l", layer)
    return {name[2:]: t.data.astype(np.float64) for name, t in holder.named_parameters().items()}


def probe_and_trace(case, xs, targets):
    """A probe around a fresh layer, built by a prediction and then traced on one batch with a
    learning rate of 0: the gradients stay in the tensors."""
    corvane.set_seed(3)
    layer = case.make()
    probe = Probe(layer, case.shape, case.inputs)
    X = np.hstack(xs).astype(np.float32)
    _native.predict(probe, X, image(case))  # sizes left open are taken here
    graph = crv_core.JITGraph(probe, crv_core.SGD(0.0), crv_core.MSELoss())
    _native.set_input_image(graph, image(case))
    loss = graph.trace_batch(crv_core.DataLoader(X, targets, ROWS, shuffle=False))
    return layer, probe, graph, loss


def mse(y, t):
    return float(((y - t) ** 2).sum() / len(y))


def reference_inputs(case, xs):
    return xs[0] if case.inputs == 1 else list(xs)


@CASE
def test_forward_and_every_gradient_against_float64(case: LayerCase, rng):
    if case.reference is None:
        pytest.skip("random in training: its own tests check it")
    xs = [x.astype(np.float32).astype(np.float64) for x in draw(case, rng)]
    corvane.set_seed(3)
    probe = Probe(case.make(), case.shape, case.inputs)
    outputs = _native.predict(probe, np.hstack(xs).astype(np.float32), image(case))
    layer = probe.layer
    params = tensors(layer)
    np.testing.assert_allclose(outputs, case.reference(reference_inputs(case, xs), params, False),
                               rtol=1e-5, atol=1e-5)

    targets = rng.normal(size=outputs.shape).astype(np.float32)
    layer, probe, graph, loss = probe_and_trace(case, xs, targets)
    params = tensors(layer)

    def loss64():
        return mse(case.reference(reference_inputs(case, xs), params, True), targets)

    assert loss == pytest.approx(loss64(), rel=1e-4, abs=1e-6)
    trainable = [name for name in params if not name.startswith("running_")]
    holder = crv_core.Module()
    holder.register_module("l", layer)
    named = holder.named_parameters()
    for name in trainable:
        assert_grad_close(named[f"l.{name}"].grad, numeric_grad(loss64, params[name]))
    if case.input_gradient:
        for x, seen in zip(xs, probe.seen):
            assert_grad_close(seen.grad, numeric_grad(loss64, x))
    del graph


@CASE
def test_forward_and_every_gradient_against_pytorch(case: LayerCase, rng):
    torch = pytest.importorskip("torch")
    if case.torch is None:
        pytest.skip("no PyTorch twin")
    xs = [x.astype(np.float32).astype(np.float64) for x in draw(case, rng)]
    corvane.set_seed(3)
    probe = Probe(case.make(), case.shape, case.inputs)
    width = _native.predict(probe, np.hstack(xs).astype(np.float32), image(case)).shape[1]
    targets = rng.normal(size=(ROWS, width)).astype(np.float32)
    layer, probe, graph, loss = probe_and_trace(case, xs, targets)

    params = {name: torch.tensor(value, requires_grad=True)
              for name, value in tensors(layer).items()}
    inputs = [torch.tensor(x, requires_grad=case.input_gradient) for x in xs]
    y = case.torch(torch.nn.functional, params)(*inputs)
    expected = ((y - torch.tensor(targets, dtype=torch.float64)) ** 2).sum() / ROWS
    expected.backward()

    assert loss == pytest.approx(expected.item(), rel=1e-4, abs=1e-6)
    holder = crv_core.Module()
    holder.register_module("l", layer)
    for name, tensor in holder.named_parameters().items():
        reference = params[name[2:]]
        if reference.grad is not None:
            assert_grad_close(tensor.grad, reference.grad.numpy())
    if case.input_gradient:
        for x, seen in zip(inputs, probe.seen):
            assert_grad_close(seen.grad, x.grad.numpy())
    del graph


def trained(case, rng, alone=False):
    """A probe around the layer (or with `alone`, a Sequential of the layer alone) after a few
    training steps, so that every tensor (running statistics included) holds values of its
    own; and an input batch."""
    xs = draw(case, rng)
    X = np.hstack(xs)
    corvane.set_seed(5)
    probe = corvane.Sequential(case.make()) if alone else Probe(case.make(), case.shape,
                                                                  case.inputs)
    outputs = _native.predict(probe, X.astype(np.float32), image(case))
    y = rng.normal(size=outputs.shape)
    if probe.parameters():  # a layer alone may have nothing to train
        graph = crv_core.JITGraph(probe, crv_core.Adam(0.01), crv_core.MSELoss())
        _native.set_input_image(graph, image(case))
        loader = crv_core.DataLoader(X.astype(np.float32), y.astype(np.float32), 2)
        graph.trace_batch(loader)
        graph.fast_loop(loader)
    if image(case):
        object.__setattr__(probe, "_corvane_input_image", case.shape)
    probe.predict(X)
    return probe, X


@CASE
def test_weights_files_and_pickles_give_back_the_same_predictions(case, rng, tmp_path):
    probe, X = trained(case, rng)
    expected = probe.predict(X)
    probe.seen = []  # tensors do not pickle
    again = pickle.loads(pickle.dumps(probe))
    np.testing.assert_array_equal(again.predict(X), expected)
    path = tmp_path / "probe.weights.crv"
    probe.save_weights(path)
    corvane.set_seed(11)  # other initial weights
    twin = Probe(case.make(), case.shape, case.inputs)
    twin.predict(X)  # sizes left open are taken from the input, then overwritten
    twin.load_weights(path)
    np.testing.assert_array_equal(twin.predict(X), expected)


@CASE
def test_a_saved_sequential_comes_back_whole(case, rng, tmp_path):
    if case.inputs > 1:
        pytest.skip("a layer that combines tensors lives in a custom Module")
    xs = draw(case, rng)
    corvane.set_seed(5)
    model = corvane.Sequential(case.make())
    expected = model.predict(xs[0].reshape(ROWS, *case.shape))
    model.save(tmp_path / "model.crvz")
    again = corvane.load(tmp_path / "model.crvz")
    assert repr(again) == repr(model)
    np.testing.assert_array_equal(again.predict(xs[0].reshape(ROWS, *case.shape)), expected)


@CASE
def test_weights_go_to_the_equivalent_torch_module_and_come_back(case, rng):
    torch = pytest.importorskip("torch")
    if case.torch_module is None:
        pytest.skip("torch.nn has no such module")
    from corvane.exchange import load_torch_state_dict, to_torch_state_dict

    model, X = trained(case, rng, alone=True)
    samples = X.reshape(ROWS, *case.shape)

    def twin_outputs(twin):
        x = torch.from_numpy(samples.astype(np.float32))
        if isinstance(twin[0], torch.nn.Embedding):
            x = x.long()
        with torch.no_grad():
            return twin.eval()(x).numpy().reshape(ROWS, -1)

    # Ours to torch: its strict load takes the state dict, and computes what predict does.
    twin = torch.nn.Sequential(case.torch_module(torch.nn))
    twin.load_state_dict(to_torch_state_dict(model))
    np.testing.assert_allclose(twin_outputs(twin), model.predict(samples), rtol=1e-5, atol=1e-5)

    # Torch's to ours: values of torch's own drawing (running variances positive).
    torch.manual_seed(7)
    twin = torch.nn.Sequential(case.torch_module(torch.nn))
    with torch.no_grad():
        for name, tensor in twin.state_dict().items():
            if tensor.is_floating_point():
                tensor.copy_(torch.rand_like(tensor) + 0.5 if name.endswith("running_var")
                             else torch.randn_like(tensor))
    corvane.set_seed(11)
    fresh = corvane.Sequential(case.make())
    fresh.predict(samples)  # sizes left open are taken from the input
    load_torch_state_dict(fresh, twin.state_dict())
    np.testing.assert_allclose(fresh.predict(samples), twin_outputs(twin), rtol=1e-5, atol=1e-5)


def onnx_export(case, rng, opset):
    """A trained probe's ONNX file at `opset`, an input batch for it, and what predict gives."""
    from corvane.exchange import to_onnx

    probe, X = trained(case, rng)
    feed = X.astype(np.float32)
    if image(case):
        feed = feed.reshape(ROWS, *case.shape)
    return to_onnx(probe, opset=opset), {"input": feed}, probe.predict(X)


@CASE
def test_onnx_computes_what_predict_computes(case, rng):
    ort = pytest.importorskip("onnxruntime")
    pytest.importorskip("onnx")

    proto, feed, expected = onnx_export(case, rng, case.onnx_opset)
    session = ort.InferenceSession(proto.SerializeToString(), providers=["CPUExecutionProvider"])
    (outputs,) = session.run(None, feed)
    np.testing.assert_allclose(outputs.reshape(ROWS, -1), expected, rtol=1e-5, atol=1e-5)


@pytest.mark.slow
@onnx_runtimes.RUNTIMES
def test_onnx_runs_in_the_oldest_and_newest_runtimes(release, opset, tmp_path):
    pytest.importorskip("onnx")
    python = onnx_runtimes.runtime(release, opset)
    exports, expected = {}, {}
    for case in CASES:
        if case.onnx_opset <= opset:
            proto, feed, expected[case.id] = onnx_export(case, np.random.default_rng(1234),
                                                         opset)
            exports[case.id] = (proto, feed)
    outputs = onnx_runtimes.run(python, exports, tmp_path)
    for name, want in expected.items():
        np.testing.assert_allclose(outputs[name][0].reshape(ROWS, -1), want, rtol=1e-5,
                                   atol=1e-5, err_msg=name)


# --- bad input ------------------------------------------------------------------------------

class Two(corvane.Module):
    def __init__(self, layer, split):
        super().__init__()
        self.a = corvane.Columns(0, split)
        self.b = corvane.Columns(split)
        self.layer = layer

    def forward(self, x):
        return self.layer(self.a(x), self.b(x))


@pytest.mark.parametrize("build, X, message", [
    (lambda: corvane.Sequential(corvane.MaxPool2d(2)), np.ones((2, 6)),
     "MaxPool2dLayer: its input of 6 features per sample is not an image"),
    (lambda: corvane.Sequential(corvane.Conv2d(4, 3)), np.ones((2, 6)),
     "Conv2dLayer: its input size is open, and its input of 6 features per sample is not an image"),
    (lambda: corvane.Sequential(corvane.MaxPool2d(5, padding=1)), np.ones((2, 1, 2, 2)),
     "the window of 5 x 5 is larger than the padded input of 4 x 4"),
    (lambda: corvane.Sequential(corvane.Embedding(4, 2)), np.array([[0.0, 4.0]]),
     r"sample 0, column 1 holds 4.0, not a category index in \[0, 4\)"),
    (lambda: corvane.Sequential(corvane.Embedding(4, 2)), np.array([[1.5]]),
     r"holds 1.5, not a category index"),
    (lambda: Two(corvane.Add(), 2), np.ones((3, 5)),
     r"AddLayer: tensors of shapes \(3, 2\), \(3, 3\) cannot be added"),
    (lambda: corvane.Sequential(corvane.BatchNorm2d(3)), np.ones((2, 2, 3, 3)),
     "BatchNorm2dLayer: input has 2 channels but the layer expects 3"),
    (lambda: corvane.Sequential(corvane.LayerNorm(4)), np.ones((2, 5)),
     "X has 5 features per sample but Sequential expects 4"),
    (lambda: corvane.Sequential(corvane.Columns(2, 9)), np.ones((2, 5)),
     r"columns \[2, 9\) of an input of 5 columns"),
], ids=["pool-flat", "conv-flat", "pool-window", "embedding-range", "embedding-fraction",
        "add-shapes", "batchnorm2d-channels", "layernorm-width", "columns-range"])
def test_bad_input_is_refused_with_its_sizes_and_changes_nothing(build, X, message):
    corvane.set_seed(0)
    model = build()
    before = {name: t.data.copy() for name, t in model.named_parameters().items()}
    with pytest.raises(ValueError, match=message):
        model.predict(X)
    after = {name: t.data for name, t in model.named_parameters().items()}
    assert before.keys() == after.keys()
    for name in before:
        np.testing.assert_array_equal(after[name], before[name])


class SameTwice(corvane.Module):
    """Images combined with themselves, then each channel's mean."""

    def __init__(self, layer, times):
        super().__init__()
        self.front = corvane.Conv2d(IMAGE[0], IMAGE[0], 1, input_size=IMAGE[1:])
        self.front.weight.data[...] = np.eye(IMAGE[0])
        self.front.bias.data[...] = 0
        self.layer = layer
        self.pool = corvane.GlobalAvgPool2d()
        self.times = times

    def forward(self, x):
        h = self.front(x)
        return self.pool(self.layer(*[h] * self.times))


@pytest.mark.parametrize("times", [2, 3])
@pytest.mark.parametrize("make, reference", [
    (corvane.Add, lambda means, times: times * means),
    (corvane.Concat, lambda means, times: np.hstack([means] * times)),
])
def test_a_tensor_combined_with_itself_keeps_its_image_shape(make, reference, times, rng):
    X = rng.normal(size=(ROWS, *IMAGE))
    outputs = SameTwice(make(), times).predict(X)
    np.testing.assert_allclose(outputs, reference(X.mean(axis=(2, 3)), times), rtol=1e-5,
                               atol=1e-6)


def test_concat_of_different_batch_sizes_is_refused():
    # Two inputs of one model always have one batch size; the engine checks it all the same.
    class Ragged(corvane.Module):
        def __init__(self):
            super().__init__()
            self.concat = corvane.Concat()
            self.keep = crv_core.Tape()

        def forward(self, x):
            other = self.keep.push_tensor(np.ones((x.data.shape[0] + 1, 2), np.float32))
            return self.concat(x, other)

    with pytest.raises(ValueError, match=r"tensors of shapes \(2, 3\), \(3, 2\) cannot be "
                                         r"concatenated"):
        Ragged().predict(np.ones((2, 3)))


@pytest.mark.parametrize("make, message", [
    (lambda: corvane.MaxPool2d(2, padding=2), "padding must be at most half of kernel_size"),
    (lambda: corvane.Embedding(0, 3), "num_embeddings must be at least 1"),
    # Indices reach the engine as float32, whose integers are exact up to 2**24 only.
    (lambda: corvane.Embedding(2**24 + 1, 1), r"num_embeddings must be at most 2\*\*24"),
    (lambda: corvane.Columns(3, 2), "stop must be at least 4"),
    (lambda: corvane.Sequential(corvane.Dense(4), corvane.Add()),
     r"layer 1 \(Add\) combines two or more tensors"),
    (lambda: corvane.Sequential(corvane.Conv2d(1, 2, 3, input_size=4), corvane.Dense(9, 2)),
     r"layer 1 \(Dense\) expects 9 features per sample, but layer 0 \(Conv2d\) produces 8"),
])
def test_bad_settings_are_refused_when_built(make, message):
    with pytest.raises((ValueError, TypeError), match=message):
        make()


@pytest.mark.parametrize("use", [
    lambda model, saved, out: model.save_weights(out),
    lambda model, saved, out: model.load_weights(saved),
    lambda model, saved, out: model.save(out),
    lambda model, saved, out: exchange.save_npz(model, out),
    lambda model, saved, out: exchange.load_npz(model, saved),
    lambda model, saved, out: exchange.save_safetensors(model, out),
    lambda model, saved, out: exchange.load_safetensors(model, saved),
    lambda model, saved, out: exchange.to_torch_state_dict(model),
    lambda model, saved, out: exchange.load_torch_state_dict(model, {}),
    lambda model, saved, out: exchange.to_onnx(model, out, n_features=5),
], ids=["save_weights", "load_weights", "save", "save_npz", "load_npz", "save_safetensors",
        "load_safetensors", "to_torch_state_dict", "load_torch_state_dict", "to_onnx"])
def test_weights_of_layers_not_yet_sized_are_neither_saved_nor_loaded(tmp_path, use):
    # Until its first batch, Dense(8) has an empty weight: a file of it would load into nothing.
    X = np.ones((1, 5))
    sized = corvane.Sequential(corvane.Dense(5, 8), corvane.ReLU(), corvane.Dense(8, 2))
    saved, out = str(tmp_path / "sized.crv"), str(tmp_path / "out.crv")
    sized.save_weights(saved)
    model = corvane.Sequential(corvane.Dense(8), corvane.ReLU(), corvane.Dense(2))
    with pytest.raises(RuntimeError, match=r"0 \(Dense\(in_features=None, out_features=8\)\), "
                                           r"2 \(Dense.*first batch; run fit or predict once"):
        use(model, saved, out)
    assert not (tmp_path / "out.crv").exists()
    model.predict(X)
    model.load_weights(saved)
    np.testing.assert_array_equal(model.predict(X), sized.predict(X))


@CASE
@pytest.mark.parametrize("arguments", [lambda case: [np.ones((2, *case.shape))] * case.inputs,
                                       lambda case: []], ids=["numpy", "nothing"])
def test_a_layer_called_on_what_is_not_a_tensor_says_how_it_is_used(case, arguments):
    with pytest.raises(TypeError, match=r"called on the engine's Tensors inside a forward pass"):
        case.make()(*arguments(case))


def test_every_layer_class_has_a_row_in_the_table():
    classes = {type(case.make()).__name__ for case in CASES}
    assert classes == set(corvane._layers.LAYER_TYPES)
