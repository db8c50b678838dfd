"""What fit must not do silently: train in evaluation mode, return diverged weights, count a
shared layer twice, write into or delete from a folder it does not own, resume a fit whose
settings changed, or change weights before refusing a damaged checkpoint; and the messages a
new user meets (validation splits, metric names, targets, images, calling a model on NumPy)."""

import functools
import json
import math
import os
import re
import warnings

import numpy as np
import pytest

import corvane


def weights_of(model):
    return {name: t.data.copy() for name, t in model.named_parameters().items()}


def same_weights(a, b):
    return a.keys() == b.keys() and all(np.array_equal(a[k], b[k]) for k in a)


def net(seed=0, dropout=0.5, hidden=16, slope=None):
    corvane.set_seed(seed)
    act = corvane.ReLU() if slope is None else corvane.LeakyReLU(slope)
    return corvane.Sequential(corvane.Dense(8, hidden), act, corvane.Dropout(dropout),
                              corvane.Dense(hidden, 3))


@pytest.fixture
def data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(240, 8)).astype(np.float32)
    y = (X[:, 0] > 0).astype(int) + (X[:, 1] > 0.5).astype(int)
    return X, y


# --- every epoch trains in training mode -----------------------------------------------------
def test_a_callback_switching_to_evaluation_mode_does_not_change_training(data):
    X, y = data
    plain = net()
    plain.fit(X, y, epochs=3, seed=0, verbose=0)
    switched = net()
    switched.fit(X, y, epochs=3, seed=0, verbose=0, callbacks=[lambda e, logs: switched.eval()])
    assert same_weights(weights_of(plain), weights_of(switched))


# --- a run whose loss becomes non-finite stops there ------------------------------------------
def test_a_diverging_fit_restores_its_last_finite_weights_warns_and_records_it(data):
    X, y = data
    model = net(dropout=0.0)
    kept = {}
    history = None
    with pytest.warns(corvane.NonFiniteLossWarning, match=r"epoch \d+") as caught:
        history = model.fit(X * 1e30, y, epochs=6, optimizer=corvane.SGD(1.0), seed=0,
                            verbose=0, metrics=["accuracy"],
                            callbacks=[lambda e, logs: kept.__setitem__(e, weights_of(model))])
    assert issubclass(caught[0].category, RuntimeWarning)
    diverged = history.diverged_epoch
    assert diverged is not None and history.stopped_epoch == diverged
    assert not math.isfinite(history["loss"][diverged])
    assert all(np.isfinite(v).all() for v in weights_of(model).values())
    if diverged > 0:
        assert same_weights(weights_of(model), kept[diverged - 1])
    assert f"epoch {diverged + 1}" in str(caught[0].message)


# --- a layer used twice is one layer -----------------------------------------------------------
def test_a_layer_used_twice_is_penalised_and_counted_once(data, capsys):
    X, y = data
    corvane.set_seed(0)
    dense = corvane.Dense(8, 8)
    model = corvane.Sequential(dense, corvane.ReLU(), dense, corvane.ReLU(),
                               corvane.Dense(8, 3))
    history = model.fit(X[:200], y[:200], epochs=2, l2=0.5, validation_data=(X[200:], y[200:]),
                        seed=0, verbose=0)
    assert model.evaluate(X[200:], y[200:])["loss"] == pytest.approx(history["val_loss"][-1],
                                                                      rel=1e-4)
    model.summary()
    assert "Trainable params: 99;" in capsys.readouterr().out  # 8*8+8 + 8*3+3


# --- checkpoint folders ------------------------------------------------------------------------
def test_a_checkpoint_folder_with_files_of_the_user_is_refused_untouched(data, tmp_path):
    X, y = data
    (tmp_path / "state.json").write_text("mine")
    (tmp_path / "epoch-summary.crv").write_text("mine too")
    with pytest.raises(FileExistsError, match=re.escape(str(tmp_path)) + ".*state.json"):
        net().fit(X, y, epochs=2, checkpoint=tmp_path, verbose=0)
    assert (tmp_path / "state.json").read_text() == "mine"
    assert (tmp_path / "epoch-summary.crv").read_text() == "mine too"


def test_a_checkpoint_folder_of_corvane_keeps_the_files_it_did_not_write(data, tmp_path):
    X, y = data
    net().fit(X, y, epochs=2, checkpoint=tmp_path, seed=0, verbose=0)
    (tmp_path / "epoch-notes.crv").write_text("mine")
    net().fit(X, y, epochs=4, checkpoint=tmp_path, resume=True, seed=0, verbose=0)
    assert (tmp_path / "epoch-notes.crv").read_text() == "mine"
    assert sorted(p.name for p in tmp_path.glob("epoch-0*")) == [
        "epoch-00003.opt.crv", "epoch-00003.weights.crv"]


# --- resuming ----------------------------------------------------------------------------------
@pytest.mark.parametrize("change, match", [
    (dict(metrics=["accuracy"]), r"metrics"),
    (dict(make=lambda: net(slope=0.1)), r"architecture"),
    (dict(make=lambda: net(dropout=0.9)), r"architecture"),
    (dict(epochs=1), r"completed 2 epochs, more than epochs=1"),
])
def test_resuming_with_changed_settings_names_the_setting(data, tmp_path, change, match):
    X, y = data
    net().fit(X, y, epochs=2, checkpoint=tmp_path, seed=0, verbose=0)
    make = change.pop("make", net)
    settings = dict(epochs=4, checkpoint=tmp_path, resume=True, seed=0, verbose=0)
    settings.update(change)
    with pytest.raises(ValueError, match=match):
        make().fit(X, y, **settings)


@pytest.mark.parametrize("damaged", ["weights", "opt"])
def test_a_cut_checkpoint_file_is_refused_before_any_weight_changes(data, tmp_path, damaged):
    X, y = data
    net().fit(X, y, epochs=2, checkpoint=tmp_path, seed=0, verbose=0)
    path = tmp_path / f"epoch-00001.{damaged}.crv"
    path.write_bytes(path.read_bytes()[:len(path.read_bytes()) // 2])
    model = net(seed=5)
    before = weights_of(model)
    with pytest.raises(ValueError, match=re.escape(str(path))):
        model.fit(X, y, epochs=4, checkpoint=tmp_path, resume=True, seed=0, verbose=0)
    assert same_weights(weights_of(model), before)


def test_resume_auto_starts_without_a_checkpoint_and_resumes_with_one(data, tmp_path):
    X, y = data
    with pytest.raises(FileNotFoundError, match=r"resume='auto'"):
        net().fit(X, y, epochs=2, checkpoint=tmp_path / "a", resume=True, verbose=0)
    first = net().fit(X, y, epochs=2, checkpoint=tmp_path / "b", resume="auto", seed=0,
                      verbose=0)
    assert first.epoch == [0, 1]
    resumed_model = net()
    resumed = resumed_model.fit(X, y, epochs=3, checkpoint=tmp_path / "b", resume="auto",
                                seed=0, verbose=0)
    straight_model = net()
    straight = straight_model.fit(X, y, epochs=3, seed=0, verbose=0)
    assert resumed.epoch == [0, 1, 2] and resumed["loss"] == straight["loss"]
    assert same_weights(weights_of(resumed_model), weights_of(straight_model))


# --- validation splits -------------------------------------------------------------------------
def test_a_held_out_part_lacking_classes_warns_and_a_stratified_split_keeps_them(data):
    X, y = data
    order = np.argsort(y, kind="stable")
    X, labels = X[order], np.array(["a", "b", "c"])[y[order]]
    with pytest.warns(corvane.ValidationSplitWarning, match=r"lacks the classes"):
        net().fit(X, labels, epochs=1, validation_split=0.34, verbose=0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        history = net().fit(X, labels, epochs=1, validation_split=0.34, split="stratified",
                            metrics=["accuracy"], seed=0, verbose=0)
    assert history.params["validation_samples"] == len(X) - int(len(X) * 0.66)


# --- metrics -----------------------------------------------------------------------------------
def test_metrics_without_a_name_are_refused_and_named_ones_are_kept(data):
    X, y = data
    with pytest.raises(ValueError, match=r"name it"):
        net().fit(X, y, epochs=1, metrics=[lambda t, p: 0.0], verbose=0)
    with pytest.raises(ValueError, match=r"name it"):
        net().fit(X, y, epochs=1, metrics=[functools.partial(corvane.accuracy)], verbose=0)
    model = net()
    history = model.fit(X, y, epochs=1, metrics=["acc", ("half", lambda t, p: 0.5)],
                        validation_split=0.2, verbose=0)
    assert {"acc", "val_acc", "half", "val_half"} <= set(history.history)
    assert set(model.evaluate(X, y)) == {"loss", "acc", "half"}
    assert model.evaluate(X, y)["acc"] == corvane.accuracy(y, model.predict_labels(X))


# --- messages ----------------------------------------------------------------------------------
def test_integer_targets_for_one_output_suggest_regression(data):
    X, _ = data
    corvane.set_seed(0)
    with pytest.raises(ValueError, match=r"loss='mse'"):
        corvane.Sequential(corvane.Dense(8, 1)).fit(X, np.arange(len(X)), epochs=1, verbose=0)


def test_integral_float_labels_beyond_int64_are_refused_clearly(data):
    X, _ = data
    y = np.where(np.arange(len(X)) % 2 == 0, 1e20, 2e20)
    with pytest.raises(ValueError, match=r"as large as 2e\+20"):
        net().fit(X, y, epochs=1, loss="cross_entropy", verbose=0)


class ConvFirst(corvane.Module):
    def __init__(self):
        super().__init__()
        self.conv = corvane.Conv2d(3, 4, 3, input_size=6)
        self.act = corvane.ReLU()
        self.out = corvane.Dense(4 * 4 * 4, 2)

    def forward(self, x):
        return self.out(self.act(self.conv(x)))


def test_a_custom_module_starting_with_a_convolution_refuses_channels_last_images():
    images = np.random.default_rng(0).normal(size=(10, 6, 6, 3))
    model = ConvFirst()
    with pytest.raises(ValueError, match=r"transpose\(0, 3, 1, 2\)"):
        model.predict(images)
    with pytest.raises(ValueError, match=r"transpose\(0, 3, 1, 2\)"):
        model.fit(images, np.arange(10) % 2, epochs=1, verbose=0)
    assert model.predict(images.transpose(0, 3, 1, 2)).shape == (10, 2)


def test_calling_a_model_on_numpy_data_points_to_predict():
    model = net()
    with pytest.raises(TypeError, match=r"predict"):
        model(np.ones((2, 8), np.float32))


# --- every layer a forward reaches is registered, or the forward is refused --------------------
def _hidden_layers(where):
    """A module whose forward runs a Dense(8, 8) kept where the engine cannot see it."""
    import collections
    import types

    class Hidden(corvane.Module):
        kept = corvane.Dense(8, 8) if where == "class attribute" else None

        def __init__(self):
            super().__init__()
            dense = corvane.Dense(8, 8)
            if where == "list appended later":
                self.stack = []
                self.stack.append(dense)
            elif where == "list of lists":
                object.__setattr__(self, "grid", [[dense]])
            elif where == "dict of lists":
                object.__setattr__(self, "table", {"a": [dense]})
            elif where == "deque":
                self.queue = collections.deque([dense])
            elif where == "namespace":
                self.parts = types.SimpleNamespace(dense=dense)
            self.out = corvane.Dense(8, 3)

        def hidden(self):
            return {"list appended later": lambda: self.stack[0],
                    "list of lists": lambda: self.grid[0][0],
                    "dict of lists": lambda: self.table["a"][0],
                    "deque": lambda: self.queue[0],
                    "namespace": lambda: self.parts.dense,
                    "class attribute": lambda: self.kept}[where]()

        def forward(self, x):
            return self.out(self.hidden()(x))

    return Hidden()


PLACES = ["list appended later", "list of lists", "dict of lists", "deque", "namespace",
          "class attribute"]


@pytest.mark.parametrize("where", PLACES)
def test_a_layer_the_forward_reaches_but_the_model_does_not_hold_is_refused(data, where):
    X, y = data
    model = _hidden_layers(where)
    with pytest.raises(TypeError, match=r"Dense\(in_features=8, out_features=8\).* not registered"):
        model.predict(X)
    with pytest.raises(TypeError, match=r"not registered"):
        model.fit(X, y, epochs=1, verbose=0)


def test_the_layers_of_another_model_fitted_inside_a_forward_are_not_the_forward_s(data):
    X, y = data
    other = corvane.Sequential(corvane.Dense(8, 3))

    class Busy(corvane.Module):
        def __init__(self):
            super().__init__()
            self.out = corvane.Dense(8, 3)

        def forward(self, x):
            other.fit(X[:20], y[:20], epochs=1, verbose=0)  # runs other's layers in its own fit
            return self.out(x)

    busy = Busy()
    assert busy.predict(X).shape == (len(X), 3)
    assert len(busy.fit(X, y, epochs=2, verbose=0).history["loss"]) == 2


# --- found by an attack on every file the package reads -----------------------------------------
@pytest.mark.parametrize("field, value", [
    ("epoch", -5), ("learning_rate", float("nan")), ("learning_rate", 1e300),
    ("run_seed", 2**80), ("tracker", {"best": "x", "best_epoch": 0, "wait": 0}),
    ("tracker", {"best": 1.0, "best_epoch": 0}), ("history", "x"),
    ("history", {"history": {"loss": ["a"]}, "epoch": [0], "best_epoch": 0, "stopped_epoch": None}),
    ("history", {"history": {}, "epoch": None, "best_epoch": None, "stopped_epoch": None}),
    ("history", {"history": {}, "epoch": [0], "best_epoch": "x", "stopped_epoch": None}),
    ("files", {"model": "../../etc/passwd", "optimizer": "epoch-00001.opt.crv", "best": None}),
    ("files", {"model": "/etc/passwd", "optimizer": "epoch-00001.opt.crv", "best": None}),
])
def test_a_damaged_checkpoint_state_is_refused_naming_it(data, tmp_path, field, value):
    X, y = data
    net().fit(X, y, epochs=2, checkpoint=tmp_path, seed=0, verbose=0)
    state = json.loads((tmp_path / "state.json").read_text())
    state[field] = value
    (tmp_path / "state.json").write_text(json.dumps(state))
    model = net(seed=5)
    before = weights_of(model)
    with pytest.raises(ValueError, match=re.escape(str(tmp_path / "state.json"))
                       + f".*its {field} is damaged"):
        model.fit(X, y, epochs=4, checkpoint=tmp_path, resume=True, seed=0, verbose=0)
    assert same_weights(weights_of(model), before)
