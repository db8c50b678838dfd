"""Model exchange: trained models exported to ONNX run in onnxruntime within 1e-5 of predict;
weights go to .npz and safetensors files under their named_parameters names and come back
exactly, strictly by name and shape."""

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
