"""Reading a model's weights (saving, pickling, predicting) from another thread while it fits
waits for the boundary of the current epoch and never stops the training; a save from a
callback, on the fitting thread itself, goes through at once."""

import pickle
import threading

import numpy as np
import pytest

import corvane
from corvane.sklearn import MLPClassifier


def problem(rows=2000, features=32):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(rows, features)).astype(np.float32)
    return X, (X[:, 0] + X[:, 1] > 0).astype(int)


def reads_during(fit, read, minimum=5):
    """Runs `fit` on a thread and `read` on this one, again and again, until the fit ends;
    returns the fit's result and the reads' results (each a value or the exception)."""
    outcome = {}
    started = threading.Event()

    def run():
        try:
            outcome["value"] = fit(started)
        except BaseException as error:  # noqa: BLE001 - reported below
            outcome["error"] = error

    thread = threading.Thread(target=run)
    thread.start()
    started.wait(60)
    reads = []
    while thread.is_alive() or len(reads) < minimum:
        try:
            reads.append(read())
        except Exception as error:  # noqa: BLE001 - reported by the caller
            reads.append(error)
        if not thread.is_alive() and len(reads) >= minimum:
            break
    thread.join()
    assert "error" not in outcome, outcome
    return outcome["value"], reads


def test_saving_from_another_thread_waits_for_the_epoch(tmp_path):
    X, y = problem()
    corvane.set_seed(0)
    model = corvane.Sequential(corvane.Dense(32, 64), corvane.ReLU(), corvane.Dense(64, 2))
    paths = iter(range(10**6))

    def save():
        path = tmp_path / f"m{next(paths)}.crvz"
        model.save(path)
        return path

    history, saved = reads_during(
        lambda started: model.fit(X, y, epochs=8, batch_size=16, verbose=0, seed=0,
                                  callbacks=[lambda e, logs: started.set()]), save)
    assert history.epoch == list(range(8))
    assert not [s for s in saved if isinstance(s, Exception)], saved
    for path in saved[:3] + saved[-3:]:
        assert corvane.load(path).predict(X[:2]).shape == (2, 2)


def test_pickling_an_estimator_while_it_fits_gives_a_consistent_copy():
    X, y = problem()
    estimator = MLPClassifier(hidden_layer_sizes=(64,), max_iter=6, random_state=0,
                              batch_size=16, tol=0.0, n_iter_no_change=100)

    def fit(started):
        threading.Timer(0.05, started.set).start()
        with pytest.warns(Warning, match="Maximum iterations"):
            return estimator.fit(X, y)

    _, pickles = reads_during(fit, lambda: pickle.dumps(estimator))
    assert not [p for p in pickles if isinstance(p, Exception)], pickles[:3]
    for blob in pickles[-3:]:
        copy = pickle.loads(blob)
        if hasattr(copy, "model_"):
            assert len(copy.loss_curve_) == copy.n_iter_
            assert copy.predict(X[:3]).shape == (3,)
            copy.partial_fit(X[:100], y[:100])


def test_a_callback_saving_on_the_fitting_thread_does_not_wait(tmp_path):
    X, y = problem(400)
    corvane.set_seed(0)
    model = corvane.Sequential(corvane.Dense(32, 8), corvane.ReLU(), corvane.Dense(8, 2))
    model.fit(X, y, epochs=3, verbose=0,
              callbacks=[lambda epoch, logs: model.save(tmp_path / f"e{epoch}.crvz")])
    assert sorted(p.name for p in tmp_path.iterdir()) == ["e0.crvz", "e1.crvz", "e2.crvz"]
