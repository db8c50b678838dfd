"""Module.fit: classification with labels, regression, the history against a hand-run engine
loop, early stopping, schedules, callbacks, progress output, and clear errors for bad input."""

import contextlib
import io
import sys
import threading

import numpy as np
import pytest
import scipy.sparse as scipy_sparse

import corvane
import crv_core


def mlp(inputs=64, hidden=32, outputs=10, seed=0):
    corvane.set_seed(seed)
    return corvane.Sequential(corvane.Dense(inputs, hidden), corvane.ReLU(),
                              corvane.Dense(hidden, outputs))


def split(X, y, test=360):
    order = np.random.default_rng(0).permutation(len(X))
    train, held_out = order[:-test], order[-test:]
    return X[train], y[train], X[held_out], y[held_out]


def test_digits_with_integer_labels_reach_high_held_out_accuracy(digits):
    X_train, y_train, X_test, y_test = split(*digits)
    model = mlp(hidden=64)
    history = model.fit(X_train, y_train, epochs=25, validation_split=0.15, l2=1e-4,
                        optimizer=corvane.Adam(0.003), metrics=["accuracy"],
                        early_stopping=corvane.EarlyStopping(patience=6), seed=1, verbose=0)
    assert list(history.history) == ["loss", "val_loss", "accuracy", "val_accuracy",
                                     "learning_rate", "seconds"]
    assert history["loss"][-1] < history["loss"][0] / 5
    assert model.classes_.tolist() == list(range(10))
    accuracy = np.mean(model.predict_labels(X_test) == y_test)
    assert accuracy > 0.95
    scores = model.evaluate(X_test, y_test)
    assert scores["accuracy"] == pytest.approx(accuracy)
    assert history.params["samples"] + history.params["validation_samples"] == len(X_train)


def test_string_labels_probabilities_and_labels(digits):
    X, y = digits
    names = np.array(["zero", "one", "two", "three", "four", "five", "six", "seven", "eight",
                      "nine"])
    model = mlp()
    model.fit(X[:1200], names[y[:1200]], epochs=15, optimizer=corvane.Adam(0.005), seed=0,
              verbose=0)
    assert sorted(model.classes_.tolist()) == sorted(names.tolist())
    probabilities = model.predict_proba(X[1200:])
    assert probabilities.shape == (597, 10) and np.allclose(probabilities.sum(axis=1), 1, atol=1e-5)
    labels = model.predict_labels(X[1200:])
    assert np.array_equal(labels, model.classes_[probabilities.argmax(axis=1)])
    assert np.mean(labels == names[y[1200:]]) > 0.9


def test_one_hot_rows_train_like_the_labels_they_encode(digits):
    X, y = digits[0][:600], digits[1][:600]
    one_hot = np.eye(10)[y]
    a, b = mlp(), mlp()
    history_a = a.fit(X, y, epochs=3, seed=4, verbose=0)
    history_b = b.fit(X, one_hot, epochs=3, seed=4, verbose=0, loss="cross_entropy")
    assert history_a["loss"] == history_b["loss"]
    assert np.array_equal(a.predict(X), b.predict(X))


@pytest.mark.parametrize("targets", ["1-D", "2-D"])
def test_regression(linear_problem, targets):
    X, Y = linear_problem
    y = Y[:, 0] if targets == "1-D" else Y
    outputs = 1 if targets == "1-D" else 2
    corvane.set_seed(0)
    model = corvane.Sequential(corvane.Dense(5, outputs))
    history = model.fit(X, y, epochs=60, batch_size=16, optimizer=corvane.Adam(0.05),
                        validation_split=0.25, metrics=["mae", "rmse", "r2"], seed=0, verbose=0)
    assert history.params["loss"] == "mse"
    assert history["val_r2"][-1] > 0.999 and history["val_rmse"][-1] < 0.05
    assert model.predict(X).shape == (len(X), outputs)
    scores = model.evaluate(X, y)
    assert scores["r2"] > 0.999 and scores["mae"] <= scores["rmse"]
    with pytest.raises(RuntimeError, match=r"predict_labels is for classifiers"):
        model.predict_labels(X)


@pytest.mark.parametrize("validation_rows", [200, 1100])
def test_history_equals_a_hand_run_engine_loop(rng, validation_rows):
    """fit's numbers are the engine's: the same trace/fast_loop/evaluate calls by hand give
    the same losses, and the same weights, bit for bit (validation over two loaders when it
    is larger than one validation batch: the mean over samples)."""
    X = rng.normal(size=(610 + validation_rows, 8))
    y = (X[:, 0] > 0).astype(int) + (X[:, 1] > 0).astype(int)
    X_train, y_train, X_val, y_val = X[:610], y[:610], X[610:], y[610:]

    def build():
        corvane.set_seed(5)
        return corvane.Sequential(corvane.Dense(8, 16), corvane.ReLU(), corvane.Dense(16, 3))

    model = build()
    history = model.fit(X_train, y_train, epochs=4, batch_size=50, shuffle=False, l2=1e-3,
                        validation_data=(X_val, y_val), metrics=["accuracy"],
                        optimizer=corvane.SGD(0.1), scheduler=corvane.StepLR(1, 0.5), verbose=0)

    twin = build()
    one_hot = np.eye(3, dtype=np.float32)
    optimizer = crv_core.SGD(0.1)
    graph = crv_core.JITGraph(twin, optimizer, crv_core.SoftmaxCrossEntropyLoss(),
                              crv_core.L2Regularizer(1e-3))
    schedule = crv_core.StepLR(optimizer, 1, 0.5)
    loader = crv_core.DataLoader(X_train.astype(np.float32), one_hot[y_train], 50, False)
    full = validation_rows - validation_rows % 1024 if validation_rows > 1024 else validation_rows
    parts = [(crv_core.DataLoader(X_val[:full].astype(np.float32), one_hot[y_val[:full]],
                                  min(full, 1024), False), full)]
    if full < validation_rows:
        parts.append((crv_core.DataLoader(X_val[full:].astype(np.float32), one_hot[y_val[full:]],
                                          validation_rows - full, False), validation_rows - full))
    losses, val_losses, accuracies = [], [], []
    for epoch in range(4):
        loader.reset()
        if epoch == 0:
            first = graph.trace_batch(loader)
            total, count = graph.fast_loop(loader)
            losses.append((first + total) / (count + 1))
        else:
            total, count = graph.fast_loop(loader)
            losses.append(total / count)
        if len(parts) == 1:
            parts[0][0].reset()
            val_losses.append(graph.evaluate(parts[0][0]))
        else:
            weighted = 0.0
            for part, rows in parts:
                part.reset()
                weighted += graph.evaluate(part) * rows
            val_losses.append(weighted / validation_rows)
        predicted = twin.predict(X_val.astype(np.float32)).argmax(axis=1)
        accuracies.append(float(np.mean(predicted == y_val)))
        schedule.step()

    assert history["loss"] == losses
    assert history["val_accuracy"] == accuracies
    assert history["val_loss"] == val_losses
    assert history["learning_rate"] == [float(np.float32(0.1) * np.float32(0.5) ** e)
                                        for e in range(4)]
    for name, tensor in model.named_parameters().items():
        assert np.array_equal(tensor.data, twin.named_parameters()[name].data), name
    # evaluate computes the same loss in float64 NumPy: equal up to float32 rounding.
    assert model.evaluate(X_val, y_val)["loss"] == pytest.approx(val_losses[-1], rel=1e-5)


def test_early_stopping_restores_the_best_epoch(digits):
    X, y = digits[0][:500], digits[1][:500]
    model = mlp(hidden=128)
    # A large learning rate overfits 400 samples within a few epochs.
    history = model.fit(X, y, epochs=60, validation_split=0.2, optimizer=corvane.Adam(0.02),
                        early_stopping=corvane.EarlyStopping(patience=3, min_delta=0.0),
                        seed=3, verbose=0)
    best = history.best_epoch
    assert history.stopped_epoch == best + 3 == len(history["loss"]) - 1
    assert history["val_loss"][best] == min(history["val_loss"])
    assert model.evaluate(X[400:], y[400:])["loss"] == pytest.approx(history["val_loss"][best],
                                                                      rel=1e-5)


def test_early_stopping_on_a_metric_to_maximise(digits):
    X, y = digits[0][:600], digits[1][:600]
    stopping = corvane.EarlyStopping("val_accuracy", patience=2, restore_best_weights=False)
    history = mlp().fit(X, y, epochs=40, validation_split=0.3, metrics=["accuracy"],
                        early_stopping=stopping, optimizer=corvane.Adam(0.01), seed=0, verbose=0)
    accuracy = history["val_accuracy"]
    assert history.best_epoch == int(np.argmax(accuracy))
    assert history.stopped_epoch is not None
    assert max(accuracy[history.stopped_epoch - 1:]) <= accuracy[history.best_epoch]


def test_callbacks_see_the_logs_and_can_stop_training(digits):
    X, y = digits[0][:300], digits[1][:300]
    seen = []

    class Recorder(corvane.Callback):
        def on_train_begin(self, history):
            seen.append(("begin", history.params["epochs"]))

        def on_epoch_end(self, epoch, logs):
            seen.append((epoch, sorted(logs)))

        def on_train_end(self, history):
            seen.append(("end", len(history.epoch)))

    history = mlp().fit(X, y, epochs=10, metrics=["accuracy"], verbose=0, seed=0,
                        callbacks=[Recorder(), lambda epoch, logs: epoch == 2])
    assert history.stopped_epoch == 2 and history.epoch == [0, 1, 2]
    assert seen == [("begin", 10)] + [
        (e, ["accuracy", "learning_rate", "loss", "seconds"]) for e in range(3)] + [("end", 3)]


def test_a_custom_schedule_sets_the_rate_the_engine_uses(rng):
    X = rng.normal(size=(64, 3))
    y = X.sum(axis=1)
    rates = [0.05, 0.003, 0.2]

    def build():
        corvane.set_seed(2)
        return corvane.Sequential(corvane.Dense(3, 1))

    model = build()
    history = model.fit(X, y, epochs=3, batch_size=64, optimizer="sgd", shuffle=False, verbose=0,
                        scheduler=lambda epoch, rate: rates[epoch])
    assert history["learning_rate"] == [float(np.float32(r)) for r in rates]
    # The same epochs by hand, one fresh SGD per rate, give the same weights.
    twin = build()
    for rate in rates:
        twin.fit(X, y, epochs=1, batch_size=64, optimizer=corvane.SGD(rate), shuffle=False,
                 verbose=0)
    assert np.array_equal(model.predict(X), twin.predict(X))


def test_progress_goes_through_python_stdout(digits):
    X, y = digits[0][:200], digits[1][:200]
    for verbose, expected_lines in [(0, 0), (1, 3), (2, 3)]:
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            mlp().fit(X, y, epochs=3, validation_split=0.2, verbose=verbose, seed=0)
        lines = out.getvalue().splitlines()
        assert len(lines) == expected_lines
        if lines:
            assert lines[0].startswith("Epoch 1/3 - ") and " - val_loss: " in lines[0]


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("columns", [80, 100])
def test_a_terminal_gets_whole_metrics_within_its_width_above_a_bar(digits, monkeypatch, columns):
    pytest.importorskip("tqdm")
    monkeypatch.setenv("COLUMNS", str(columns))  # the fake terminal's width
    X, y = digits[0][:200], digits[1][:200]
    out = Terminal()
    with contextlib.redirect_stdout(out):
        history = mlp().fit(X, y, epochs=3, validation_split=0.2, verbose=1, seed=0,
                            metrics=["accuracy"],
                            early_stopping=corvane.EarlyStopping(patience=1, min_delta=10.0))
    text = out.getvalue()
    rows = text.replace("\r", "\n").splitlines()
    assert max(len(row) for row in rows) < columns
    # The bar counts epochs (stopped at 2 of 3) and carries no metrics of its own.
    assert "2/3 [" in text and "3/3" not in text and "val_loss=" not in text
    for epoch in range(2):
        for key in history.history:
            if key not in ("seconds", "learning_rate"):
                assert f"{key}: {history[key][epoch]:.4f}" in text
    assert "Early stopping after epoch 2" in text


def test_a_notebook_gets_one_output_updated_in_place(digits, monkeypatch):
    """A fake Jupyter kernel (IPython's shell is ZMQInteractiveShell there), without
    ipywidgets: one display output for the whole fit, replaced every epoch."""
    shown = []

    class Handle:
        def update(self, bundle, raw):
            assert raw
            shown.append(("update", bundle["text/plain"]))

    def display(bundle, raw, display_id):
        assert raw and display_id is True
        shown.append(("display", bundle["text/plain"]))
        return Handle()

    ipython = type(sys)("IPython")
    ipython.get_ipython = type("ZMQInteractiveShell", (), {})
    ipython_display = type(sys)("IPython.display")
    ipython_display.display = display
    monkeypatch.setitem(sys.modules, "IPython", ipython)
    monkeypatch.setitem(sys.modules, "IPython.display", ipython_display)
    monkeypatch.setitem(sys.modules, "ipywidgets", None)  # import ipywidgets fails
    X, y = digits[0][:200], digits[1][:200]
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        history = mlp().fit(X, y, epochs=12, validation_split=0.2, verbose=1, seed=0,
                            metrics=["accuracy"])
    assert out.getvalue() == ""
    assert [kind for kind, _ in shown] == ["display"] + ["update"] * 11
    last = shown[-1][1]
    assert last.startswith("Epoch 12/12 [" + "#" * 30 + "]")
    assert f"val_accuracy: {history['val_accuracy'][-1]:.4f}" in last
    assert max(len(row) for row in last.splitlines()) <= 100


def test_fitting_again_continues_from_the_current_weights(digits):
    X, y = digits[0][:500], digits[1][:500]
    model = mlp()
    first = model.fit(X, y, epochs=3, seed=0, verbose=0)
    second = model.fit(X, y, epochs=3, seed=0, verbose=0)
    assert second["loss"][0] < first["loss"][0]
    assert model.history_ is second


def test_metric_callables_get_labels_in_the_targets_terms(digits):
    X, y = digits[0][:300], digits[1][:300]
    labels = np.where(y % 2 == 0, "even", "odd")
    calls = []

    def share_even(y_true, y_pred):
        calls.append((y_true.dtype.kind, y_pred.dtype.kind, set(np.unique(y_pred)) <= {"even", "odd"}))
        return float(np.mean(y_pred == "even"))

    history = mlp(outputs=2).fit(X, labels, epochs=2, metrics=[share_even, "accuracy"],
                                 validation_split=0.2, seed=0, verbose=0)
    assert set(history.history) >= {"share_even", "val_share_even"}
    assert calls and all(call == ("U", "U", True) for call in calls)


def test_a_fit_without_seed_is_fixed_by_set_seed(digits):
    X, y = digits[0][:300], digits[1][:300]
    outputs = []
    for _ in range(2):
        corvane.set_seed(9)
        model = corvane.Sequential(corvane.Dense(64, 16), corvane.Dropout(0.3),
                                   corvane.Dense(16, 10))
        history = model.fit(X, y, epochs=2, verbose=0)
        outputs.append((history.params["seed"], history["loss"], model.predict(X)))
    assert outputs[0][0] == outputs[1][0] and outputs[0][1] == outputs[1][1]
    assert np.array_equal(outputs[0][2], outputs[1][2])


class Empty(corvane.Module):
    def __init__(self):
        super().__init__()
        self.act = corvane.ReLU()

    def forward(self, x):
        return self.act(x)


class NoForward(corvane.Module):
    def __init__(self):
        super().__init__()
        self.fc = corvane.Dense(4, 2)


class Custom(corvane.Module):
    def __init__(self):
        super().__init__()
        self.fc = corvane.Dense(4, 2)

    def forward(self, x):
        return self.fc(x)


def val_loss(y_true, y_pred):
    """A metric named like the history key of the validation loss."""
    return 0.0


def f1(y_true, y_pred):
    return 1.0


X4 = np.arange(40, dtype=float).reshape(10, 4) / 40
Y4 = np.array([0, 1] * 5)


@pytest.mark.parametrize("model, X, y, kwargs, error, match", [
    (None, X4[:, 0], Y4, {}, ValueError, r"X must be 2-D.*X\.reshape\(-1, 1\)"),
    (None, X4.astype(str), Y4, {}, TypeError, r"X must hold numbers"),
    (None, np.where(X4 > 0.5, np.nan, X4), Y4, {}, ValueError, r"X must be finite; X\[5, 1\] is nan"),
    (None, X4[:, :3], Y4, {}, ValueError, r"X has 3 features per sample but Sequential expects 4"),
    (Custom(), X4[:, :3], Y4, {}, ValueError, r"Custom cannot take X with 3 features"),
    (None, X4, Y4[:9], {}, ValueError, r"X has 10 samples but y has 9"),
    (None, X4, np.zeros((10, 2, 2)), {}, ValueError, r"y must be 1-D .* or 2-D"),
    (None, X4, Y4, {"loss": "mse"}, ValueError, r"loss='mse' is a regression loss, but y holds "
                                               r"class labels"),
    (None, X4, Y4, {"loss": "huber"}, ValueError, r"loss='huber' is a regression loss"),
    (None, X4, Y4, {"loss": corvane.MeanAbsoluteError()}, ValueError,
     r"loss='mae' is a regression loss"),
    (None, X4, Y4 + 0.5, {"loss": "cross_entropy"}, ValueError, r"non-integral floats"),
    (None, X4, np.array(list("abcabcabca")), {}, ValueError,
     r"y has 3 classes \(\['a', 'b', 'c'\]\) but the model has 2 outputs"),
    (None, X4, np.arange(10) % 3, {}, ValueError, r"y has 3 classes \(\[0, 1, 2\]\)"),
    (None, X4, np.full((10, 2), 0.7), {"loss": "cross_entropy"}, ValueError,
     r"one-hot or class probabilities"),
    (None, X4, np.ones((10, 3)), {}, ValueError, r"y has 3 targets per sample but the model has 2"),
    (None, X4, Y4, {"loss": "hinge"}, ValueError, r"loss must be one of"),
    (None, X4, Y4, {"metrics": ["mae"]}, ValueError, r"metric 'mae' is for regression"),
    (None, X4, Y4, {"metrics": ["f1"]}, ValueError, r"unknown metric 'f1'"),
    (None, X4, Y4, {"epochs": 0}, ValueError, r"epochs must be at least 1"),
    (None, X4, Y4, {"epochs": 2.0}, TypeError, r"epochs must be an integer"),
    (None, X4, Y4, {"batch_size": 0}, ValueError, r"batch_size must be at least 1"),
    (None, X4, Y4, {"validation_split": 1.0}, ValueError, r"validation_split must be < 1.0"),
    (None, X4, Y4, {"validation_split": 1e-17}, ValueError, r"leaves no validation samples"),
    (None, X4, Y4, {"validation_split": 0.2, "validation_data": (X4, Y4)}, ValueError,
     r"not both"),
    (None, X4, Y4, {"validation_data": (X4[:, :3], Y4)}, ValueError,
     r"validation X has 3 features per sample but X has 4"),
    (None, X4, Y4, {"validation_data": (X4, Y4 + 7)}, ValueError,
     r"validation y holds labels that are not among the classes"),
    (None, X4, Y4, {"optimizer": crv_core.Adam()}, TypeError, r"fit builds its own engine optimizer"),
    (None, X4, Y4, {"optimizer": "adagrad"}, ValueError, r"optimizer must be one of 'adam', "
                                                        r"'adamw', 'rmsprop', 'sgd'"),
    (None, X4, Y4, {"optimizer": corvane.RMSprop}, TypeError, r"RMSprop\(\), not the class"),
    (None, X4, Y4, {"loss": corvane.Huber}, TypeError, r"Huber\(\), not the class"),
    (None, X4, Y4, {"sample_weight": -np.ones(10)}, ValueError,
     r"sample_weight must be finite and not negative; entry 0 is -1.0"),
    (None, X4, Y4, {"sample_weight": np.r_[np.ones(9), np.inf]}, ValueError,
     r"sample_weight must be finite and not negative; entry 9 is inf"),
    (None, X4, Y4, {"sample_weight": np.ones(9)}, ValueError, r"one weight per sample \(10\)"),
    (None, X4, Y4, {"sample_weight": np.zeros(10)}, ValueError, r"all zero: nothing would be"),
    (None, X4, Y4, {"sample_weight": np.ones(10) + 1j}, TypeError,
     r"sample_weight must be real numbers, one per sample, got .*complex"),
    (None, X4, Y4, {"class_weight": {0: "heavy"}}, TypeError,
     r"class_weight must map labels to numbers, got 'heavy' for 0"),
    (None, X4, Y4, {"class_weight": {0: 1.0, 7: 2.0}}, ValueError,
     r"class_weight names labels that are not classes of y: \[7\]"),
    (None, X4, Y4, {"class_weight": {0: -1.0}}, ValueError, r"class_weight must be finite"),
    (None, X4, Y4, {"class_weight": "even"}, ValueError, r"a dict \{label: weight\} or 'balanced'"),
    (None, X4, np.ones((10, 2)), {"class_weight": "balanced"}, ValueError,
     r"class_weight needs one class label per sample"),
    (None, X4, Y4, {"early_stopping": corvane.EarlyStopping("val_loss")}, ValueError,
     r"monitors 'val_loss', which this fit does not record"),
    (None, X4, Y4, {"early_stopping": 5}, TypeError, r"corvane.EarlyStopping"),
    (None, X4, Y4, {"scheduler": 0.5}, TypeError, r"scheduler must be a callable"),
    (None, X4, Y4, {"resume": True}, ValueError, r"resume=True needs the checkpoint"),
    (None, X4, Y4, {"verbose": 3}, ValueError, r"verbose must be 0"),
    (None, X4, Y4, {"seed": -1}, ValueError, r"seed must be at least 0"),
    (None, X4, Y4, {"callbacks": [3]}, TypeError, r"a callback is a corvane.Callback"),
    (None, X4 * 1e300, Y4, {}, ValueError, r"X\[0, 1\] is 2\.5e\+298, beyond float32"),
    (None, scipy_sparse.csr_matrix(X4), Y4, {}, TypeError, r"X is a sparse matrix.*toarray"),
    # Labels stored as floats mean regression to "auto": the error says how to classify.
    (None, X4, Y4.astype(float), {}, ValueError, r"2 outputs.*loss='cross_entropy'"),
    (None, X4, Y4, {"validation_split": 0.2, "metrics": [val_loss]}, ValueError,
     r"called 'val_loss'"),
    (None, X4, Y4, {"scheduler": lambda epoch, rate: "fast"}, TypeError,
     r"scheduler returned str"),
    (None, X4, Y4, {"optimizer": 3}, TypeError, r"optimizer must be"),
    # Classes where instances belong: the parentheses forgotten.
    (None, X4, Y4, {"callbacks": [corvane.Callback]}, TypeError, r"Callback\(\)"),
    (None, X4, Y4, {"scheduler": corvane.StepLR}, TypeError, r"StepLR\(\.\.\.\)"),
    (None, X4, Y4, {"verbose": "2"}, TypeError, r"verbose must be"),
    # Whether a custom score is to be maximised cannot be guessed from its name.
    (None, X4, Y4, {"validation_split": 0.2, "metrics": [f1],
                    "early_stopping": corvane.EarlyStopping("val_f1")}, ValueError,
     r"mode='max' or mode='min'"),
    (Empty(), X4, Y4, {}, ValueError, r"Empty has no trainable parameters"),
    (NoForward(), X4, Y4, {}, NotImplementedError, r"NoForward has no forward\(x\)"),
])
def test_bad_input_is_refused_before_training_with_a_clear_error(model, X, y, kwargs, error, match):
    model = model if model is not None else corvane.Sequential(corvane.Dense(4, 2))
    before = {name: t.data.copy() for name, t in model.named_parameters().items()}
    with pytest.raises(error, match=match):
        model.fit(X, y, **{"epochs": 1, "verbose": 0, **kwargs})
    for name, tensor in model.named_parameters().items():
        assert np.array_equal(tensor.data, before[name])


@pytest.mark.parametrize("samples, batch_size", [(10, 32), (33, 32), (64, 32)])
def test_datasets_of_one_batch_and_a_one_row_tail(rng, samples, batch_size):
    X = rng.normal(size=(samples, 4))
    y = np.arange(samples) % 2
    corvane.set_seed(0)
    model = corvane.Sequential(corvane.Dense(4, 8), corvane.BatchNorm1d(8), corvane.ReLU(),
                               corvane.Dense(8, 2))
    history = model.fit(X, y, epochs=4, batch_size=batch_size, optimizer=corvane.Adam(0.01),
                        seed=0, verbose=0)
    assert np.isfinite(history["loss"]).all() and history["loss"][-1] < history["loss"][0]


def test_plotting_without_matplotlib_says_what_is_missing(monkeypatch):
    history = corvane.History({})
    history.append(0, {"loss": 1.0})
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    with pytest.raises(ModuleNotFoundError, match=r"History\.plot draws with matplotlib, which "
                                                  r"is not installed: pip install matplotlib"):
        history.plot()


def test_plotting_a_history_without_epochs_is_refused():
    with pytest.raises(ValueError, match=r"no epochs to plot"):
        corvane.History({}).plot()


def test_one_key_to_plot_may_be_given_alone(tmp_path):
    history = corvane.History({})
    history.append(0, {"loss": 1.0, "val_loss": 2.0})
    axes = history.plot("val_loss", path=tmp_path / "curve.png")
    assert [line.get_label() for line in axes.get_lines()] == ["val_loss"]


def test_an_error_inside_training_leaves_a_usable_model(digits):
    X, y = digits[0][:200], digits[1][:200]
    model = mlp()

    def fail(epoch, logs):
        if epoch == 1:
            raise RuntimeError("callback failed")

    with pytest.raises(RuntimeError, match="callback failed"):
        model.fit(X, y, epochs=5, callbacks=[fail], verbose=0, seed=0)
    assert len(model.history_.epoch) == 2
    history = model.fit(X, y, epochs=2, verbose=0, seed=0)
    assert np.isfinite(history["loss"]).all()


@pytest.mark.parametrize("where", ["callback", "other thread"])
def test_a_model_fits_once_at_a_time(rng, where):
    X, y = rng.normal(size=(64, 4)), rng.integers(0, 2, size=64)
    model = corvane.Sequential(corvane.Dense(4, 2))
    errors = []

    def fit_again():
        try:
            model.fit(X, y, epochs=1, verbose=0)
        except RuntimeError as error:
            errors.append(str(error))

    def on_epoch_end(epoch, logs):
        if where == "callback":
            fit_again()
        else:
            thread = threading.Thread(target=fit_again)
            thread.start()
            thread.join()

    history = model.fit(X, y, epochs=2, verbose=0, callbacks=[on_epoch_end])
    assert len(errors) == 2 and "already being fitted" in errors[0]
    # The refused fits changed nothing: the model's record is the running fit's.
    assert model.history_ is history and history.epoch == [0, 1]
    model.fit(X, y, epochs=1, verbose=0)  # and after it, fitting works again


@pytest.mark.parametrize("use", [
    lambda m: m.predict(X4), lambda m: m.predict_proba(X4), lambda m: m.predict_labels(X4),
    lambda m: m.evaluate(X4, Y4), lambda m: m.fit(X4, Y4, epochs=1, verbose=0),
])
def test_every_use_of_a_module_without_forward_says_so(use):
    with pytest.raises(NotImplementedError, match=r"NoForward has no forward\(x\)"):
        use(NoForward())


class FailsToBegin(corvane.Callback):
    def on_train_begin(self, history):
        raise RuntimeError("not today")


def failing_schedule(epoch, rate):
    raise RuntimeError("not today")


@pytest.mark.parametrize("failure", [{"callbacks": [FailsToBegin()]},
                                     {"scheduler": failing_schedule}])
def test_a_fit_that_fails_before_training_leaves_the_fitted_state(failure):
    model = corvane.Sequential(corvane.Dense(4, 2))
    labels = np.array(["no", "yes"])[Y4]
    model.fit(X4, labels, epochs=1, verbose=0, l2=0.1, metrics=["accuracy"])
    history, before = model.history_, model.evaluate(X4, labels)
    with pytest.raises(RuntimeError, match="not today"):
        model.fit(X4, X4[:, :2], loss="mse", epochs=1, verbose=0, **failure)
    assert model.history_ is history and model.classes_.tolist() == ["no", "yes"]
    assert model.evaluate(X4, labels) == before


@pytest.mark.parametrize("metric", [corvane.accuracy, corvane.mae, corvane.rmse, corvane.r2])
@pytest.mark.parametrize("y_true, y_pred, match", [
    ([1.0, 2.0, 3.0], [1.0], r"3 samples in y_true but 1 in y_pred"),
    ([[1.0, 2.0], [3.0, 4.0]], [1.0, 2.0], r"shape \(2, 2\).*shape \(2,\)"),
    ([], [], r"no samples"),
])
def test_metric_functions_refuse_arrays_that_do_not_pair_up(metric, y_true, y_pred, match):
    """NumPy would broadcast them into a number that means nothing."""
    with pytest.raises(ValueError, match=match):
        metric(y_true, y_pred)
