"""Pickling: corvane layers and models, and the scikit-learn estimators, travel as their own
state (architecture or constructor arguments, every tensor's values, fitted state, and for the
estimators the optimizer's state) through pickle, copy.deepcopy and joblib. A copy predicts bit
for bit like the original and goes on training exactly as the original does."""

import copy
import io
import pickle

import joblib
import numpy as np
import pytest

import corvane
import crv_core
from corvane.sklearn import MLPClassifier, MLPRegressor


def by_pickle(obj):
    return pickle.loads(pickle.dumps(obj))


def by_deepcopy(obj):
    return copy.deepcopy(obj)


def by_joblib(obj):
    buffer = io.BytesIO()
    joblib.dump(obj, buffer)
    buffer.seek(0)
    return joblib.load(buffer)


ROUND_TRIPS = [by_pickle, by_deepcopy, by_joblib]


def weights_of(model):
    return {name: t.data.copy() for name, t in model.named_parameters().items()}


def assert_same_weights(a, b):
    wa, wb = weights_of(a), weights_of(b)
    assert wa.keys() == wb.keys()
    for name in wa:
        assert np.array_equal(wa[name], wb[name]), name


class Net(corvane.Module):
    """A custom module: rebuilt from its constructor's arguments."""

    def __init__(self, hidden, *, negative_slope=0.1):
        super().__init__()
        self.fc1 = corvane.Dense(64, hidden)
        self.norm = corvane.BatchNorm1d(hidden)
        self.act = corvane.LeakyReLU(negative_slope)
        self.fc2 = corvane.Dense(hidden, 10)
        self.hidden = hidden

    def forward(self, x):
        return self.fc2(self.act(self.norm(self.fc1(x))))


def sequential(digits):
    X, y = digits
    corvane.set_seed(1)
    model = corvane.Sequential(corvane.Dense(64, 24), corvane.BatchNorm1d(24), corvane.ReLU(),
                               corvane.Dropout(0.2), corvane.Dense(24, 10))
    labels = np.array(list("abcdefghij"))[y]
    model.fit(X[:300], labels[:300], epochs=2, metrics=["accuracy"], l2=1e-3, seed=0, verbose=0)
    return model, X, labels


def convolutional(digits):
    X, y = digits
    corvane.set_seed(2)
    conv = corvane.Conv2d(1, 4, 3, input_size=8, padding=1)
    model = corvane.Sequential(conv, corvane.ReLU(), corvane.Sequential(corvane.Dense(256, 10)))
    model.fit(X[:200].reshape(-1, 1, 8, 8), y[:200], epochs=1, seed=0, verbose=0)
    return model, X.reshape(-1, 1, 8, 8), y


def custom(digits):
    X, y = digits
    corvane.set_seed(3)
    model = Net(7, negative_slope=0.05)
    model.fit(X[:300], y[:300], epochs=2, seed=0, verbose=0)
    model.note = "kept"
    return model, X, y


class Chain(corvane.Module):
    """A module that runs its child "body" (a Sequential keeps the layers it was built with)."""

    def __init__(self, body):
        super().__init__()
        self.body = body

    def forward(self, x):
        return self.body(x)


def assembled(digits):
    """Layers registered after construction (as register_module's example does)."""
    X, y = digits
    corvane.set_seed(4)
    model = Chain(corvane.Sequential(corvane.Dense(64, 10)))
    model.extra = corvane.Dense(10, 10)  # registered, but not part of forward
    model.register_module("spare", corvane.BatchNorm1d(3))
    model.fit(X[:300], y[:300], epochs=1, seed=0, verbose=0)
    return model, X, y


class Open(corvane.Module):
    """A custom module whose layers take their sizes from the first batch."""

    def __init__(self, images):
        super().__init__()
        if images:
            self.conv = corvane.Conv2d(3, 3, padding=1)
            self.norm = corvane.BatchNorm2d()
        self.fc = corvane.Dense(12)
        self.ln = corvane.LayerNorm()
        self.scale = corvane.Scale()
        self.out = corvane.Dense(10)
        self.images = images

    def forward(self, x):
        if self.images:
            x = self.norm(self.conv(x))
        return self.out(self.scale(self.ln(self.fc(x))))


def open_rows(digits):
    X, y = digits
    corvane.set_seed(5)
    model = Open(images=False)
    model.fit(X[:300], y[:300], epochs=1, seed=0, verbose=0)
    return model, X, y


def open_images(digits):
    X, y = digits
    corvane.set_seed(6)
    model = Open(images=True)
    model.fit(X[:300].reshape(-1, 1, 8, 8), y[:300], epochs=1, seed=0, verbose=0)
    return model, X.reshape(-1, 1, 8, 8), y


def open_nested(digits):
    """The open module inside another, which pickles it as its argument."""
    X, y = digits
    corvane.set_seed(7)
    model = Chain(Open(images=True))
    model.fit(X[:300].reshape(-1, 1, 8, 8), y[:300], epochs=1, seed=0, verbose=0)
    return model, X.reshape(-1, 1, 8, 8), y


@pytest.mark.parametrize("round_trip", ROUND_TRIPS)
@pytest.mark.parametrize("make", [sequential, convolutional, custom, assembled, open_rows,
                                  open_images, open_nested])
def test_a_model_copy_predicts_the_same_and_trains_on_the_same(digits, make, round_trip):
    model, X, y = make(digits)
    twin = round_trip(model)
    assert type(twin) is type(model) and twin is not model
    assert repr(twin) == repr(model)
    assert [name for name, _ in twin.named_children()] == \
        [name for name, _ in model.named_children()]
    assert_same_weights(twin, model)
    assert np.array_equal(twin.predict(X[300:]), model.predict(X[300:]))
    assert np.array_equal(twin.classes_, model.classes_)
    assert twin.history_.history == model.history_.history
    assert twin.evaluate(X[300:], y[300:]) == model.evaluate(X[300:], y[300:])
    if make is custom:
        assert (twin.hidden, twin.note) == (7, "kept")
        assert twin.act.negative_slope == 0.05
    # The copy is independent of the original: training both the same way keeps them equal.
    for each in (model, twin):
        each.fit(X[300:500], y[300:500], epochs=1, seed=5, verbose=0)
    assert_same_weights(twin, model)
    twin.fit(X[:100], y[:100], epochs=1, seed=6, verbose=0)
    assert not np.array_equal(twin.predict(X[:50]), model.predict(X[:50]))


@pytest.mark.parametrize("round_trip", ROUND_TRIPS)
def test_a_layer_copy_keeps_its_settings_and_tensors(round_trip):
    norm = corvane.BatchNorm1d(3, eps=1e-3, momentum=0.2)
    holder = corvane.Sequential(norm)
    holder.fit(np.random.default_rng(0).normal(3.0, 2.0, size=(64, 3)),
               np.zeros((64, 3)), epochs=1, verbose=0, seed=0)
    twin = round_trip(norm)
    assert repr(twin) == repr(norm)
    assert_same_weights(corvane.Sequential(twin), holder)
    assert not np.allclose(weights_of(holder)["0.running_mean"], 0)


def test_a_model_holding_an_engine_layer_cannot_be_pickled():
    with pytest.raises(TypeError, match="crv_core.DenseLayer"):
        pickle.dumps(corvane.Sequential(corvane.Dense(3, 2), crv_core.DenseLayer(2, 2)))


WIDTH = {"hidden": 4}


class Changing(corvane.Module):
    def __init__(self):
        super().__init__()
        self.fc = corvane.Dense(2, WIDTH["hidden"])

    def forward(self, x):
        return self.fc(x)


def test_unpickling_a_module_whose_class_changed_says_so(monkeypatch):
    data = pickle.dumps(Changing())
    monkeypatch.setitem(WIDTH, "hidden", 5)
    with pytest.raises(ValueError, match="does not match the one its class builds now"):
        pickle.loads(data)


# --- estimators ------------------------------------------------------------------------------
ESTIMATORS = [
    (MLPClassifier, dict(hidden_layer_sizes=(24, 12), batch_norm=True, dropout=0.1,
                         batch_size=64, random_state=0)),
    (MLPRegressor, dict(hidden_layer_sizes=(16,), optimizer="sgd", learning_rate_init=0.05,
                        alpha=1e-3, batch_size=50, random_state=1)),
    (MLPRegressor, dict(hidden_layer_sizes=(16,), activation="identity", random_state=2)),
]


def chunks_of(digits, regression):
    X, y = digits
    target = (X[:, :10].sum(axis=1) - X[:, 30]) if regression else y
    return [(X[start:start + 300], target[start:start + 300]) for start in range(0, 1500, 300)]


def continue_training(estimator, chunks, classes):
    for X, y in chunks:
        if classes is None:
            estimator.partial_fit(X, y)
        else:
            estimator.partial_fit(X, y, classes=classes)
    return estimator


@pytest.mark.parametrize("round_trip", ROUND_TRIPS)
@pytest.mark.parametrize("cls, params", ESTIMATORS)
def test_partial_fit_goes_on_after_a_round_trip_exactly_as_without(digits, cls, params,
                                                                   round_trip):
    chunks = chunks_of(digits, cls is MLPRegressor)
    classes = np.arange(10) if cls is MLPClassifier else None
    X_test = digits[0][1500:]
    estimator = continue_training(cls(**params), chunks[:2], classes)
    twin = round_trip(estimator)
    assert twin.get_params() == estimator.get_params()
    predict = twin.predict_proba if cls is MLPClassifier else twin.predict
    original = estimator.predict_proba if cls is MLPClassifier else estimator.predict
    assert np.array_equal(predict(X_test), original(X_test))
    continue_training(estimator, chunks[2:], None)
    continue_training(twin, chunks[2:], None)
    assert twin.loss_curve_ == estimator.loss_curve_
    assert all(np.array_equal(a, b) for a, b in zip(twin.coefs_, estimator.coefs_))
    assert np.array_equal(predict(X_test), original(X_test))
    assert_same_weights(twin.model_, estimator.model_)


def test_partial_fit_after_a_round_trip_needs_the_optimizer_state(digits):
    """The optimizer's moments matter: a copy restarted with fresh ones ends elsewhere."""
    chunks = chunks_of(digits, False)
    estimator = continue_training(MLPClassifier(hidden_layer_sizes=(16,), random_state=0),
                                  chunks[:2], np.arange(10))
    state = estimator.__getstate__()
    state.pop("_trainer_state")
    fresh = MLPClassifier.__new__(MLPClassifier)
    fresh.__setstate__(copy.deepcopy(state))
    twin = by_pickle(estimator)
    for each in (estimator, twin, fresh):
        each.partial_fit(*chunks[2])
    assert np.array_equal(twin.coefs_[0], estimator.coefs_[0])
    assert not np.array_equal(fresh.coefs_[0], estimator.coefs_[0])


@pytest.mark.parametrize("round_trip", ROUND_TRIPS)
def test_unfitted_and_fitted_estimators_round_trip(digits, round_trip):
    X, y = digits
    unfitted = MLPClassifier(hidden_layer_sizes=(8,), dropout=0.3, n_threads=None)
    assert round_trip(unfitted).get_params() == unfitted.get_params()
    fitted = MLPClassifier(hidden_layer_sizes=(8,), max_iter=5, random_state=0)
    with pytest.warns(Warning, match="Maximum iterations"):
        fitted.fit(X[:200], np.array(list("abcdefghij"))[y[:200]])
    twin = round_trip(fitted)
    assert np.array_equal(twin.predict(X), fitted.predict(X))
    assert np.array_equal(twin.predict_proba(X), fitted.predict_proba(X))
    for name in ("classes_", "n_features_in_", "loss_curve_", "best_loss_", "n_iter_", "t_"):
        assert np.array_equal(getattr(twin, name), getattr(fitted, name)), name
