"""Model exchange: trained models exported to ONNX run in onnxruntime within 1e-5 of predict;
weights go to .npz and safetensors files under their named_parameters names and come back
exactly, strictly by name and shape."""

import json
import sys

import numpy as np
import pytest

import corvane
import crv_core
from corvane import exchange
from corvane.sklearn import MLPClassifier, MLPRegressor

onnx = pytest.importorskip("onnx")
onnxruntime = pytest.importorskip("onnxruntime")
safetensors_numpy = pytest.importorskip("safetensors.numpy")


def run_onnx(proto, X):
    session = onnxruntime.InferenceSession(proto.SerializeToString(),
                                           providers=["CPUExecutionProvider"])
    (output,) = session.run(None, {"input": np.asarray(X, dtype=np.float32)})
    return output


def dense(digits):
    return corvane.Sequential(corvane.Dense(64, 48), corvane.ReLU(), corvane.Dropout(0.3),
                              corvane.Dense(48, 10)), digits[0]


def normalised(digits):
    return corvane.Sequential(corvane.Dense(64, 32), corvane.BatchNorm1d(32, eps=1e-3),
                              corvane.LeakyReLU(0.2), corvane.Dense(32, 10)), digits[0]


def convolutional(digits):
    first = corvane.Conv2d(1, 4, 3, input_size=8, padding=1)
    second = corvane.Conv2d(4, 6, 3, input_size=first.output_shape[1:], stride=2, padding=1)
    model = corvane.Sequential(
        first, corvane.BatchNorm1d(first.out_features), corvane.ReLU(), second,
        corvane.LeakyReLU(0.1), corvane.Dropout(0.2),
        corvane.Sequential(corvane.Dense(second.out_features, 24), corvane.ReLU()),
        corvane.Dense(24, 10))
    return model, digits[0].reshape(-1, 1, 8, 8)


@pytest.mark.parametrize("make", [dense, normalised, convolutional])
def test_onnx_runs_as_predict(digits, make, tmp_path):
    corvane.set_seed(0)
    model, X = make(digits)
    model.fit(X[:600], digits[1][:600], epochs=3, seed=0, verbose=0)
    path = tmp_path / "model.onnx"
    exchange.to_onnx(model, path)
    proto = onnx.load(path)
    onnx.checker.check_model(proto, full_check=True)
    assert [i.name for i in proto.graph.input] == ["input"]
    assert [o.name for o in proto.graph.output] == ["logits"]
    logits = model.predict(X)
    # Images go in as images (N, C, H, W), or with flat_input as the rows predict also takes.
    np.testing.assert_allclose(run_onnx(proto, X), logits, rtol=0, atol=1e-5)
    flat = exchange.to_onnx(model, flat_input=True)
    np.testing.assert_allclose(run_onnx(flat, X.reshape(len(X), -1)), logits, rtol=0, atol=1e-5)
    probabilities = run_onnx(exchange.to_onnx(model, probabilities=True), X[:100])
    np.testing.assert_allclose(probabilities, model.predict_proba(X[:100]), rtol=0, atol=1e-6)


def test_onnx_of_a_fitted_estimator(digits):
    X, y = digits
    estimator = MLPClassifier(hidden_layer_sizes=(32, 16), batch_norm=True, dropout=0.1,
                              early_stopping=True, random_state=0).fit(X[:1000], y[:1000])
    probabilities = run_onnx(exchange.to_onnx(estimator, probabilities=True), X)
    np.testing.assert_allclose(probabilities, estimator.predict_proba(X), rtol=0, atol=1e-6)
    assert np.array_equal(estimator.classes_[probabilities.argmax(axis=1)], estimator.predict(X))


class Custom(corvane.Module):
    def __init__(self, raw=False):
        super().__init__()
        self.fc = crv_core.DenseLayer(3, 2) if raw else corvane.Dense(3, 2)

    def forward(self, x):
        return self.fc(x)


def test_a_custom_module_exports_by_running_its_forward():
    model = Custom()
    X = np.random.default_rng(0).normal(size=(4, 3)).astype(np.float32)
    np.testing.assert_allclose(run_onnx(exchange.to_onnx(model, n_features=3), X),
                               model.predict(X), rtol=0, atol=1e-6)


@pytest.mark.parametrize("model, error, match", [
    (lambda: Custom(raw=True), TypeError, r"layer fc is a crv_core\.DenseLayer"),
    (lambda: corvane.Sequential(corvane.Dense(3, 2), crv_core.ReLULayer()), TypeError,
     r"layer 1 is a crv_core\.ReLULayer"),
    (lambda: corvane.Sequential(corvane.Sequential(corvane.Dense(3, 2), crv_core.DenseLayer(2, 2))),
     TypeError, r"layer 0\.1 is a crv_core\.DenseLayer"),
    (lambda: corvane.Sequential(corvane.ReLU(), corvane.Dense(3, 2)), ValueError,
     "pass n_features"),
    (lambda: "a model", TypeError, "expected a corvane model"),
])
def test_what_onnx_cannot_export_is_refused(model, error, match):
    with pytest.raises(error, match=match):
        exchange.to_onnx(model())


def fitted_regressor():
    model = corvane.Sequential(corvane.Dense(6, 3))
    model.fit(np.eye(6), np.eye(6)[:, :3], epochs=1, verbose=0)
    return model


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@pytest.mark.parametrize("model", [
    fitted_regressor,
    lambda: MLPRegressor(hidden_layer_sizes=(3,), max_iter=1).fit(np.eye(6), np.arange(6.0)),
])
def test_a_regressor_has_no_probabilities_to_export(model):
    with pytest.raises(RuntimeError, match=r"for classifiers"):
        exchange.to_onnx(model(), probabilities=True)


@pytest.mark.parametrize("settings, error, match", [
    ({"n_features": 5}, ValueError, r"n_features=5.*first layer takes 6"),
    ({"opset": 11}, ValueError, r"opset must be at least 13"),
    ({"probabilities": "yes"}, TypeError, r"probabilities must be True or False"),
])
def test_export_settings_are_checked(settings, error, match):
    with pytest.raises(error, match=match):
        exchange.to_onnx(corvane.Sequential(corvane.Dense(6, 3)), **settings)


@pytest.mark.parametrize("opset", [13, 17, 19, 21])
def test_the_file_declares_the_oldest_ir_version_of_its_opset(opset):
    # onnx's own table of releases: (release, IR version, default opset, ...). Runtimes read
    # every IR version up to the one they were released with, so the oldest that carries
    # the opset is what a runtime able to run its operators also reads.
    oldest = min(ir for _, ir, default, *_ in onnx.helper.VERSION_TABLE if default >= opset)
    proto = exchange.to_onnx(corvane.Sequential(corvane.Dense(3, 2)), opset=opset)
    assert proto.ir_version == oldest
    assert [(o.domain, o.version) for o in proto.opset_import] == [("", opset)]


def run_all(proto, X):
    session = onnxruntime.InferenceSession(proto.SerializeToString(),
                                           providers=["CPUExecutionProvider"])
    return dict(zip([o.name for o in session.get_outputs()],
                    session.run(None, {"input": np.asarray(X, dtype=np.float32)})))


def fitted_on_words(digits):
    corvane.set_seed(0)
    X, y = digits
    words = np.array(["zero", "one", "two", "three", "four", "five", "six", "seven", "eight",
                      "nine"])
    model = corvane.Sequential(corvane.Dense(64, 16), corvane.ReLU(), corvane.Dense(16, 10))
    model.fit(X[:400], words[y[:400]], epochs=2, seed=0, verbose=0)
    return model, model.predict_labels, model.predict_proba, model.classes_


def fitted_estimator(digits):
    X, y = digits
    estimator = MLPClassifier(hidden_layer_sizes=(16,), max_iter=5, random_state=0)
    with pytest.warns(Warning, match="Maximum iterations"):
        estimator.fit(X[:400], y[:400] * 10 - 3)  # labels that are not output indices
    return estimator, estimator.predict, estimator.predict_proba, estimator.classes_


def fitted_binary_estimator(digits):
    X, y = digits
    estimator = MLPClassifier(hidden_layer_sizes=(16,), max_iter=5, random_state=0)
    with pytest.warns(Warning, match="Maximum iterations"):
        estimator.fit(X[:400], np.array(["even", "odd"])[y[:400] % 2])  # one logistic output
    return estimator, estimator.predict, estimator.predict_proba, estimator.classes_


def fitted_multilabel(digits):
    corvane.set_seed(0)
    X, y = digits
    model = corvane.Sequential(corvane.Dense(64, 3))
    indicators = np.stack([y % 2, y > 4, y % 3 == 0], axis=1).astype(int)
    model.fit(X[:400], indicators[:400], loss="binary_crossentropy", epochs=2, seed=0,
              verbose=0)
    return model, model.predict_labels, model.predict_proba, np.arange(3)


def unfitted(digits):
    corvane.set_seed(0)
    model = corvane.Sequential(corvane.Dense(64, 5))
    return model, model.predict_labels, model.predict_proba, np.arange(5)


@pytest.mark.parametrize("make", [fitted_on_words, fitted_estimator, fitted_binary_estimator,
                                  fitted_multilabel, unfitted])
def test_a_classifier_exports_its_labels_and_probabilities(digits, make):
    model, predict, predict_proba, classes = make(digits)
    proto = exchange.to_onnx(model, labels=True)
    assert [o.name for o in proto.graph.output] == ["label", "probabilities"]
    metadata = {p.key: p.value for p in proto.metadata_props}
    assert json.loads(metadata["classes"]) == classes.tolist()
    outputs = run_all(proto, digits[0])
    assert outputs["label"].tolist() == predict(digits[0]).tolist()
    np.testing.assert_allclose(outputs["probabilities"], predict_proba(digits[0]), rtol=0,
                               atol=1e-6)
    np.testing.assert_allclose(run_onnx(exchange.to_onnx(model, probabilities=True), digits[0]),
                               predict_proba(digits[0]), rtol=0, atol=1e-6)


@pytest.mark.slow
@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@pytest.mark.parametrize("release", ["oldest", "newest"])
def test_labels_and_pipelines_run_in_the_oldest_and_newest_runtimes(digits, release, tmp_path):
    import onnx_runtimes
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import MinMaxScaler, StandardScaler

    python = onnx_runtimes.runtime(release, exchange.ONNX_OPSET)
    X, y = digits
    words, *_ = fitted_on_words(digits)
    pipeline = make_pipeline(MinMaxScaler(clip=True), StandardScaler(),
                             MLPClassifier(hidden_layer_sizes=(8,), max_iter=3, random_state=0))
    pipeline.fit(X[:300], y[:300])
    models = {"words": (words, words.predict_labels, words.predict_proba),
              "pipeline": (pipeline, pipeline.predict, pipeline.predict_proba)}
    feed = {"input": (X[300:400] * 1.5).astype(np.float32)}
    outputs = onnx_runtimes.run(python, {name: (exchange.to_onnx(model, labels=True), feed)
                                         for name, (model, _, _) in models.items()}, tmp_path)
    for name, (_, predict, predict_proba) in models.items():
        label, probabilities = outputs[name]
        assert label.tolist() == predict(feed["input"]).tolist(), name
        np.testing.assert_allclose(probabilities, predict_proba(feed["input"]), rtol=0, atol=1e-6)


def test_a_regressor_has_no_labels_to_export():
    with pytest.raises(RuntimeError, match=r"to_onnx\(labels=True\) is for classifiers"):
        exchange.to_onnx(fitted_regressor(), labels=True)


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@pytest.mark.parametrize("steps, estimator", [
    (lambda p: [p.StandardScaler()], lambda: MLPClassifier(hidden_layer_sizes=(16,), max_iter=5,
                                                           random_state=0)),
    (lambda p: [p.MinMaxScaler((-1, 2), clip=True), p.StandardScaler(with_mean=False)],
     lambda: MLPRegressor(hidden_layer_sizes=(16,), max_iter=5, random_state=0)),
])
def test_a_fitted_pipeline_of_scalers_exports_as_one_graph(digits, steps, estimator):
    from sklearn import preprocessing
    from sklearn.pipeline import make_pipeline

    X, y = digits
    X = X * 7 - 2  # columns far from the scaled range
    pipeline = make_pipeline(*steps(preprocessing), estimator()).fit(X[:500], y[:500])
    classifier = isinstance(pipeline[-1], MLPClassifier)
    proto = exchange.to_onnx(pipeline, labels=classifier)
    beyond = X[500:] * 1.5  # values outside what the scalers saw: MinMaxScaler clips them
    outputs = run_all(proto, beyond)
    if classifier:
        assert outputs["label"].tolist() == pipeline.predict(beyond).tolist()
        np.testing.assert_allclose(outputs["probabilities"], pipeline.predict_proba(beyond),
                                   rtol=0, atol=1e-6)
    else:
        np.testing.assert_allclose(outputs["logits"].ravel(), pipeline.predict(beyond),
                                   rtol=1e-5, atol=1e-5)
    assert {i.name for i in proto.graph.initializer} >= {
        f"{name}.{key}" for name, step in pipeline.steps[:-1]
        for key in (["scale"] if not getattr(step, "with_mean", True) else
                    ["mean", "scale"] if hasattr(step, "mean_") else ["scale", "min"])}


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_an_unsupported_pipeline_step_is_named(digits):
    from sklearn.decomposition import PCA
    from sklearn.pipeline import Pipeline
    from sklearn.preprocessing import StandardScaler

    X, y = digits
    pipeline = Pipeline([("scale", StandardScaler()), ("reduce", PCA(8)),
                         ("mlp", MLPClassifier(hidden_layer_sizes=(4,), max_iter=1))])
    pipeline.fit(X[:200], y[:200])
    with pytest.raises(TypeError, match=r"step 'reduce' \(sklearn\.decomposition\._pca\.PCA\)"):
        exchange.to_onnx(pipeline)
    ends_elsewhere = Pipeline([("scale", StandardScaler()), ("reduce", PCA(8))]).fit(X[:200])
    with pytest.raises(TypeError, match=r"last step 'reduce' is a sklearn\.decomposition"):
        exchange.to_onnx(ends_elsewhere)


def test_a_first_layer_of_any_width_takes_n_features():
    corvane.set_seed(0)
    model = corvane.Sequential(corvane.ReLU(), corvane.Dense(3, 2))
    X = np.random.default_rng(0).normal(size=(5, 3))
    np.testing.assert_allclose(run_onnx(exchange.to_onnx(model, n_features=3), X),
                               model.predict(X), atol=1e-6)


def test_without_onnx_the_error_says_what_to_install(monkeypatch):
    monkeypatch.setitem(sys.modules, "onnx", None)
    with pytest.raises(ModuleNotFoundError, match="pip install onnx"):
        exchange.to_onnx(corvane.Sequential(corvane.Dense(2, 2)))


# --- weight files ----------------------------------------------------------------------------
FORMATS = [(exchange.save_npz, exchange.load_npz, np.load),
           (exchange.save_safetensors, exchange.load_safetensors, safetensors_numpy.load_file)]


def trained(seed, digits):
    corvane.set_seed(seed)
    model = corvane.Sequential(corvane.Dense(64, 16), corvane.BatchNorm1d(16), corvane.ReLU(),
                               corvane.Dense(16, 10))
    model.fit(digits[0][:300], digits[1][:300], epochs=1, seed=seed, verbose=0)
    return model


@pytest.mark.parametrize("save, load, read", FORMATS)
def test_weights_files_round_trip_under_their_names(digits, tmp_path, save, load, read, ):
    model = trained(0, digits)
    path = tmp_path / "weights.bin"
    save(model, path)
    contents = dict(read(path))
    assert {name: value.shape for name, value in contents.items()} == \
        {name: t.data.shape for name, t in model.named_parameters().items()}
    for name, tensor in model.named_parameters().items():
        assert contents[name].dtype == np.float32 and np.array_equal(contents[name], tensor.data)
    other = trained(1, digits)
    load(other, path)
    assert np.array_equal(other.predict(digits[0]), model.predict(digits[0]))
    # A fitted estimator's network saves and loads the same way.
    estimator = MLPClassifier(hidden_layer_sizes=(16,), batch_norm=True, max_iter=2,
                              random_state=0)
    with pytest.warns(Warning, match="Maximum iterations"):
        estimator.fit(*digits)
    load(estimator, path)
    assert np.array_equal(estimator.model_.predict(digits[0]), model.predict(digits[0]))


@pytest.mark.parametrize("save, load, read", FORMATS)
def test_loading_is_strict_and_all_or_nothing(digits, tmp_path, save, load, read):
    model = trained(0, digits)
    save(corvane.Sequential(corvane.Dense(64, 16), corvane.BatchNorm1d(16)), tmp_path / "part")
    save(corvane.Sequential(corvane.Dense(64, 16), corvane.BatchNorm1d(16), corvane.ReLU(),
                            corvane.Dense(16, 10), corvane.Dense(10, 3)), tmp_path / "more")
    save(corvane.Sequential(corvane.Dense(64, 16), corvane.BatchNorm1d(16), corvane.ReLU(),
                            corvane.Dense(16, 9)), tmp_path / "reshaped")
    before = model.predict(digits[0])
    with pytest.raises(ValueError, match=r"missing: 3\.bias, 3\.weight\. Nothing was loaded"):
        load(model, tmp_path / "part")
    with pytest.raises(ValueError, match=r"unexpected: 4\.bias, 4\.weight"):
        load(model, tmp_path / "more")
    with pytest.raises(ValueError, match=r"3\.bias \(file 1x9 float32, model 1x10 float32\)"):
        load(model, tmp_path / "reshaped", strict=False)
    assert np.array_equal(model.predict(digits[0]), before)
    # Lenient loads take the names both have and leave the rest alone.
    load(model, tmp_path / "part", strict=False)
    load(model, tmp_path / "more", strict=False)
    assert np.array_equal(dict(read(tmp_path / "more"))["3.weight"],
                          model.named_parameters()["3.weight"].data)
    assert not np.array_equal(model.predict(digits[0]), before)


LOADERS = [exchange.load_npz, exchange.load_safetensors]


@pytest.mark.parametrize("load", LOADERS)
@pytest.mark.parametrize("contents, error, match", [
    (b"", ValueError, r"is not an? (\.npz|safetensors) file"),
    (b"garbage, not weights", ValueError, r"is not an? (\.npz|safetensors) file"),
    (None, IsADirectoryError, r"Is a directory"),
])
def test_files_that_hold_no_weights_are_refused(tmp_path, load, contents, error, match):
    path = tmp_path / "weights"
    if contents is None:
        path.mkdir()
    else:
        path.write_bytes(contents)
    with pytest.raises(error, match=match):
        load(corvane.Sequential(corvane.Dense(2, 3)), path)


@pytest.mark.parametrize("save, load, read", FORMATS)
def test_saving_into_a_missing_folder_names_it(tmp_path, save, load, read):
    with pytest.raises(FileNotFoundError, match=str(tmp_path / "absent")):
        save(corvane.Sequential(corvane.Dense(2, 3)), tmp_path / "absent" / "weights")


def test_values_beyond_float32_are_refused(tmp_path):
    model = corvane.Sequential(corvane.Dense(2, 3))
    before = model.predict(np.ones((1, 2)))
    np.savez(tmp_path / "w.npz", **{"0.weight": np.full((2, 3), 1e300), "0.bias": np.zeros((1, 3))})
    with pytest.raises(ValueError, match=r"0\.weight holds values beyond float32"):
        exchange.load_npz(model, tmp_path / "w.npz")
    assert np.array_equal(model.predict(np.ones((1, 2))), before)


def test_weights_written_by_other_tools_load_by_name(tmp_path):
    model = corvane.Sequential(corvane.Dense(2, 3))
    weight = np.arange(6, dtype=np.float64).reshape(2, 3)
    safetensors_numpy.save_file({"0.weight": weight, "0.bias": np.ones((1, 3))},
                                str(tmp_path / "w.safetensors"))
    exchange.load_safetensors(model, tmp_path / "w.safetensors")
    assert model.predict(np.ones((1, 2))).tolist() == [[4.0, 6.0, 8.0]]
    np.savez(tmp_path / "w.npz", **{"0.weight": np.zeros((2, 3), np.int64),
                                     "0.bias": np.ones((1, 3))})
    with pytest.raises(ValueError, match=r"0\.weight \(file 2x3 int64"):
        exchange.load_npz(model, tmp_path / "w.npz")


@pytest.mark.parametrize("layout", [lambda a: a.astype(">f4"), lambda a: a.astype(">f8"),
                                    np.asfortranarray, lambda a: a.astype(np.float16)])
def test_npz_floats_of_any_byte_order_and_layout_load_exactly(tmp_path, layout):
    # Written on a big-endian machine, or by a tool keeping Fortran order: the same numbers.
    weight = np.arange(6, dtype=np.float32).reshape(2, 3) / 4
    np.savez(tmp_path / "w.npz", **{"0.weight": layout(weight), "0.bias": np.ones((1, 3))})
    model = corvane.Sequential(corvane.Dense(2, 3))
    exchange.load_npz(model, tmp_path / "w.npz")
    assert np.array_equal(model[0].weight.data, weight)


# --- PyTorch's layouts -------------------------------------------------------------------------
# Each layer's own round trip through its torch.nn twin lives in the layer table
# (tests/corvane/test_layers.py); here, whole models and the files PyTorch users write.
torch = pytest.importorskip("torch")


def image_model():
    """A small image network in corvane and its torch.nn twin, module for module."""
    corvane.set_seed(3)
    ours = corvane.Sequential(corvane.Conv2d(1, 3, 3, input_size=8, padding=1),
                              corvane.BatchNorm2d(3), corvane.ReLU(), corvane.MaxPool2d(2),
                              corvane.Flatten(), corvane.LayerNorm(48), corvane.Dense(48, 5))
    nn = torch.nn
    torch.manual_seed(3)
    twin = nn.Sequential(nn.Conv2d(1, 3, 3, padding=1), nn.BatchNorm2d(3), nn.ReLU(),
                         nn.MaxPool2d(2), nn.Flatten(), nn.LayerNorm(48), nn.Linear(48, 5))
    with torch.no_grad():  # statistics of its own, as a trained twin has
        twin[1].running_mean.uniform_(-1, 1)
        twin[1].running_var.uniform_(0.5, 2)
        twin[1].num_batches_tracked.fill_(17)
    return ours, twin.eval()


def twin_outputs(twin, X):
    with torch.no_grad():
        return twin(torch.from_numpy(X.astype(np.float32).reshape(-1, 1, 8, 8))).numpy()


def write_torch_safetensors(twin, path):
    pytest.importorskip("safetensors.torch").save_file(twin.state_dict(), str(path))


def read_torch_safetensors(path):
    return pytest.importorskip("safetensors.torch").load_file(str(path))


def write_torch_npz(twin, path):
    with open(path, "wb") as file:  # a name of ours, where np.savez would append ".npz"
        np.savez(file, **{name: value.numpy() for name, value in twin.state_dict().items()})


def read_torch_npz(path):
    with np.load(path) as archive:
        return {name: torch.from_numpy(archive[name]) for name in archive.files}


TORCH_FILES = [(exchange.save_safetensors, exchange.load_safetensors, write_torch_safetensors,
                read_torch_safetensors),
               (exchange.save_npz, exchange.load_npz, write_torch_npz, read_torch_npz)]


@pytest.mark.parametrize("save, load, write, read", TORCH_FILES)
def test_files_in_torch_layout_go_both_ways(digits, tmp_path, save, load, write, read):
    X = digits[0][:50]
    ours, twin = image_model()
    # PyTorch's file into ours.
    write(twin, tmp_path / "torch.weights")
    load(ours, tmp_path / "torch.weights", layout="torch")
    np.testing.assert_allclose(ours.predict(X), twin_outputs(twin, X), rtol=1e-5, atol=1e-5)
    # Ours (after training) into PyTorch's strict load_state_dict.
    ours.fit(X, digits[1][:50] % 5, epochs=2, seed=0, verbose=0)
    save(ours, tmp_path / "ours.weights", layout="torch")
    fresh = image_model()[1]
    fresh.load_state_dict(read(tmp_path / "ours.weights"))
    np.testing.assert_allclose(twin_outputs(fresh, X), ours.predict(X), rtol=1e-5, atol=1e-5)


def test_state_dicts_go_both_ways_with_torch_dtypes(digits):
    X = digits[0][:50]
    ours, twin = image_model()
    exchange.load_torch_state_dict(ours, {name: value.double() if value.is_floating_point()
                                          else value for name, value in twin.state_dict().items()})
    np.testing.assert_allclose(ours.predict(X), twin_outputs(twin, X), rtol=1e-5, atol=1e-5)
    state = exchange.to_torch_state_dict(ours)
    assert list(state) == list(twin.state_dict())  # torch's names, in its order
    assert state["1.num_batches_tracked"].dtype == torch.int64
    fresh = image_model()[1]
    fresh.load_state_dict(state)
    np.testing.assert_allclose(twin_outputs(fresh, X), ours.predict(X), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("change, match", [
    (lambda s: s.pop("6.bias"), r"missing: 6\.bias\. Nothing was loaded"),
    (lambda s: s.update({"7.weight": torch.ones(2)}), r"unexpected: 7\.weight"),
    (lambda s: s.update({"0.weight": torch.ones(3, 9)}),
     r"0\.weight \(state dict 3x9 float32, model 3x1x3x3 float32\)"),
    (lambda s: s.update({"6.weight": torch.ones(48, 5)}),  # ours as it is: not torch's layout
     r"6\.weight \(state dict 48x5 float32, model 5x48 float32\)"),
])
def test_a_state_dict_that_does_not_fit_is_refused_whole(digits, change, match):
    ours, twin = image_model()
    state = twin.state_dict()
    change(state)
    before = {name: t.data.copy() for name, t in ours.named_parameters().items()}
    with pytest.raises(ValueError, match=match):
        exchange.load_torch_state_dict(ours, state)
    assert all(np.array_equal(before[name], t.data)
               for name, t in ours.named_parameters().items())


@pytest.mark.parametrize("call, error, match", [
    (lambda m: exchange.load_torch_state_dict(m, [("0.weight", torch.ones(2, 3))]), TypeError,
     r"needs a mapping of names to tensors"),
    (lambda m: exchange.save_npz(m, "never.npz", layout="keras"), ValueError,
     r"layout must be 'corvane' .* or 'torch'"),
    (lambda m: exchange.to_torch_state_dict(corvane.Sequential(crv_core.DenseLayer(3, 2))),
     TypeError, r"layer 0 is a crv_core\.DenseLayer, whose tensors have no PyTorch layout"),
])
def test_torch_exchange_arguments_are_checked(call, error, match):
    with pytest.raises(error, match=match):
        call(corvane.Sequential(corvane.Dense(3, 2)))
