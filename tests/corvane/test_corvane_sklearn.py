"""corvane.sklearn: scikit-learn's own estimator checks, scikit-learn's parameters and fitted
attributes with their meanings (the same seed trains the same way as scikit-learn's MLP, to
float32 precision), early stopping, partial_fit and warm starts, and searches on threads and
processes that give the same models as a search on one thread."""

import inspect
import threading
import warnings

import joblib
import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import ConvergenceWarning
from sklearn.model_selection import GridSearchCV
from sklearn.neural_network import MLPClassifier as ScikitClassifier
from sklearn.neural_network import MLPRegressor as ScikitRegressor
from sklearn.utils.estimator_checks import parametrize_with_checks

import corvane
from corvane.sklearn import MLPClassifier, MLPRegressor, engine_threads

CHECKED = [
    MLPClassifier(),
    MLPRegressor(),
    MLPClassifier(batch_norm=True, dropout=0.2, activation="leaky_relu", solver="sgd"),
    MLPRegressor(hidden_layer_sizes=(32, 16), batch_norm=True, dropout=0.1,
                 learning_rate_init=0.01),
]


def expected_failed_checks(estimator):
    """Checks that cannot apply, with their reasons. scikit-learn 1.6 moved these from the
    estimator's tags (the removed `_xfail_checks`) to this argument.

    The sample-weight equivalence check compares a weighted fit with a fit on repeated rows to
    1e-7 relative: the engine trains in float32, where the two sum their gradients in other
    orders and agree to float32 rounding only (a few 1e-7 after 200 epochs; the test
    test_sample_weights_of_two_train_as_duplicated_rows checks them at that precision). With
    dropout or batch normalisation a repeated row also draws other masks and statistics."""
    return {"check_sample_weight_equivalence_on_dense_data":
            "float32 training: weighted and repeated rows agree to float32 rounding, not 1e-7"}


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@parametrize_with_checks(CHECKED, expected_failed_checks=expected_failed_checks)
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)


@pytest.mark.parametrize("ours, theirs", [(MLPClassifier, ScikitClassifier),
                                           (MLPRegressor, ScikitRegressor)])
def test_every_parameter_of_scikit_learns_mlp_with_its_name_and_default(ours, theirs):
    mine, reference = ours().get_params(), theirs().get_params()
    assert {name: mine[name] for name in reference} == reference
    assert set(mine) - set(reference) == {"dropout", "batch_norm", "n_threads"}
    assert list(inspect.signature(ours).parameters)[:len(reference)] == \
        list(inspect.signature(theirs).parameters)


@pytest.fixture(scope="module")
def digits_1200(digits):
    X, y = digits
    return X[:1200], y[:1200]  # six full batches of 200


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@pytest.mark.parametrize("ours, theirs, target, settings", [
    (MLPClassifier, ScikitClassifier, "labels", dict(alpha=0.0)),
    (MLPClassifier, ScikitClassifier, "labels", dict(alpha=0.01, batch_size=150)),
    # A last batch of 10: each batch's loss counts by its samples.
    (MLPClassifier, ScikitClassifier, "labels", dict(alpha=0.0, batch_size=170)),
    # The same held-out samples: scikit-learn stratifies only one output's labels.
    (MLPClassifier, ScikitClassifier, "labels", dict(alpha=0.0, early_stopping=True)),
    (MLPRegressor, ScikitRegressor, "values", dict(learning_rate_init=0.01, alpha=1e-3)),
    (MLPRegressor, ScikitRegressor, "values", dict(learning_rate_init=0.01, batch_size=1199)),
    (MLPRegressor, ScikitRegressor, "values", dict(learning_rate_init=0.01, solver="sgd")),
])
def test_the_same_seed_trains_as_scikit_learns_mlp(digits_1200, ours, theirs, target, settings):
    """Same initial weights, same sample order, same loss and penalty scaling: the loss
    curves agree to float32 precision (scikit-learn computes in float64 and does not
    penalise biases, which the engine does)."""
    X, y = digits_1200
    y = y if target == "labels" else X[:, :5].sum(axis=1) - X[:, 20]
    common = dict(hidden_layer_sizes=(32,), max_iter=8, random_state=3, tol=0.0)
    mine = ours(momentum=0.0, **common, **settings).fit(X, y)
    reference = theirs(momentum=0.0, **common, **settings).fit(X, y)
    np.testing.assert_allclose(mine.loss_curve_, reference.loss_curve_, rtol=1e-3)
    assert mine.n_iter_ == reference.n_iter_ == 8 and mine.t_ == reference.t_


@pytest.mark.parametrize("solver", ["sgd", "adam"])
def test_partial_fit_trains_as_scikit_learns_mlp(digits_1200, solver):
    """Each call shuffles its samples as scikit-learn's does (from a generator seeded anew)."""
    X, y = digits_1200
    common = dict(hidden_layer_sizes=(32,), solver=solver, batch_size=50, random_state=3)
    mine, reference = MLPClassifier(**common), ScikitClassifier(**common)
    for model in (mine, reference):
        for start in range(0, 1200, 400):
            model.partial_fit(X[start:start + 400], y[start:start + 400], classes=np.arange(10))
    np.testing.assert_allclose(mine.loss_curve_, reference.loss_curve_, rtol=1e-5)


def test_fitted_attributes(digits_1200):
    X, y = digits_1200
    labels = np.array(["zero", "one", "two", "three", "four", "five", "six", "seven", "eight",
                       "nine"])[y]
    model = MLPClassifier(hidden_layer_sizes=(40, 20), batch_norm=True, max_iter=300,
                          n_iter_no_change=4, random_state=0).fit(X, labels)
    assert model.classes_.tolist() == sorted(set(labels))
    assert (model.n_features_in_, model.n_layers_, model.n_outputs_) == (64, 4, 10)
    assert model.out_activation_ == "softmax"
    assert [c.shape for c in model.coefs_] == [(64, 40), (40, 20), (20, 10)]
    assert [b.shape for b in model.intercepts_] == [(40,), (20,), (10,)]
    assert np.array_equal(model.coefs_[2], model.model_[-1].weight.data)
    # Stopped by the loss: the last n_iter_no_change + 1 epochs missed the best by tol.
    n = model.n_iter_
    assert 4 < n < 300 and len(model.loss_curve_) == n and model.t_ == n * len(X)
    assert model.best_loss_ == min(model.loss_curve_) and model.loss_ == model.loss_curve_[-1]
    assert min(model.loss_curve_[-5:]) > min(model.loss_curve_[:-5]) - model.tol
    assert model.validation_scores_ is None and model.best_validation_score_ is None
    assert model.score(X, labels) > 0.98
    # The trained network is a corvane model that knows its classes.
    assert np.array_equal(model.model_.predict_labels(X[:20]), model.predict(X[:20]))


def test_running_out_of_epochs_warns(digits_1200):
    X, y = digits_1200
    with pytest.warns(ConvergenceWarning, match=r"Maximum iterations \(3\)"):
        MLPClassifier(max_iter=3).fit(X, y)


def test_early_stopping_keeps_the_best_epochs_weights(digits_1200):
    X, y = digits_1200
    settings = dict(hidden_layer_sizes=(32,), early_stopping=True, n_iter_no_change=3,
                    validation_fraction=0.2, learning_rate_init=0.01, random_state=0)
    model = MLPClassifier(max_iter=200, **settings).fit(X, y)
    scores = model.validation_scores_
    best = int(np.argmax(scores))
    assert len(scores) == model.n_iter_ < 200 and best < model.n_iter_ - 1
    assert model.best_validation_score_ == scores[best] and model.best_loss_ is None
    # The same fit cut at the best epoch ends with the weights early stopping kept.
    with pytest.warns(ConvergenceWarning):
        cut = MLPClassifier(max_iter=best + 1, **settings).fit(X, y)
    assert all(np.array_equal(a, b) for a, b in zip(model.coefs_, cut.coefs_))


def test_partial_fit(digits_1200):
    X, y = digits_1200
    model = MLPClassifier(hidden_layer_sizes=(32,), random_state=0)
    with pytest.raises(ValueError, match="classes must be passed on the first call"):
        model.partial_fit(X[:100], y[:100])
    model.partial_fit(X[:100], y[:100] % 3, classes=[0, 1, 2, 3, 4, 5, 6, 7, 8, 9])
    for start in range(100, 1200, 100):
        model.partial_fit(X[start:start + 100], y[start:start + 100])
    assert model.n_iter_ == 1 and model.t_ == 1200 and len(model.loss_curve_) == 12
    assert model.classes_.tolist() == list(range(10))
    with pytest.raises(ValueError, match="y has classes not in classes_"):
        model.partial_fit(X[:10], y[:10] + 5)
    with pytest.raises(ValueError, match="not the same as on the first call"):
        model.partial_fit(X[:10], y[:10], classes=np.arange(11))
    with pytest.raises(ValueError, match="expecting 64 features"):
        model.partial_fit(X[:10, :60], y[:10])
    with pytest.raises(ValueError, match="partial_fit does not support early_stopping"):
        MLPRegressor(early_stopping=True).partial_fit(X[:10], y[:10].astype(float))


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_warm_start_continues_from_the_weights(digits_1200):
    X, y = digits_1200
    warm = MLPClassifier(hidden_layer_sizes=(32,), max_iter=5, learning_rate_init=0.01,
                         warm_start=True, random_state=0)
    warm.fit(X, y)
    last = warm.loss_curve_[-1]
    warm.fit(X, y)
    assert len(warm.loss_curve_) == 10 and warm.n_iter_ == 5
    assert warm.loss_curve_[5] < 0.5 * warm.loss_curve_[1] and warm.loss_curve_[5] < 1.2 * last
    with pytest.raises(ValueError, match="warm_start can only be used where y has the same"):
        warm.fit(X[y < 5], y[y < 5])
    cold = clone(warm).set_params(warm_start=False).fit(X, y)
    assert len(cold.loss_curve_) == 5
    # Early stopping switched on and off between warm fits keeps a consistent record.
    warm.set_params(early_stopping=True, max_iter=3).fit(X, y)
    assert len(warm.validation_scores_) == 3 and warm.best_loss_ == min(warm.loss_curve_[:10])
    warm.set_params(early_stopping=False).partial_fit(X, y)
    assert warm.best_loss_ == min(warm.loss_curve_) and len(warm.loss_curve_) == 14


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@pytest.mark.parametrize("continuing", ["warm_start", "partial_fit"])
@pytest.mark.parametrize("change", [
    dict(hidden_layer_sizes=(9,)), dict(activation="identity"), dict(batch_norm=True),
    dict(dropout=0.3),
])
def test_continuing_refuses_a_changed_architecture(continuing, change):
    X = np.random.default_rng(0).normal(size=(40, 3))
    y = (X[:, 0] > 0).astype(int)
    model = MLPClassifier(hidden_layer_sizes=(5,), max_iter=2, random_state=0,
                          warm_start=continuing == "warm_start")
    model.fit(X, y)
    before = [layer for layer in model.model_]
    model.set_params(**change)
    name = next(iter(change))
    with pytest.raises(ValueError, match=f"{name} changed .*warm_start=False"):
        model.fit(X, y) if continuing == "warm_start" else model.partial_fit(X, y)
    assert [layer for layer in model.model_] == before
    model.set_params(warm_start=False).fit(X, y)  # a new network takes the new settings
    assert [repr(layer) for layer in model.model_] == \
        [repr(layer) for layer in clone(model).fit(X, y).model_]
    assert [repr(layer) for layer in model.model_] != [repr(layer) for layer in before]


@pytest.mark.parametrize("settings, match", [
    (dict(activation="softplus"), "The 'activation' parameter of MLPRegressor must be a str "
                                  "among .*'tanh'"),
    (dict(solver="newton"), "The 'solver' parameter"),
    (dict(hidden_layer_sizes=(16, 0)), r"hidden_layer_sizes must be > 0, got \[16, 0\]"),
    (dict(dropout=1.0), r"The 'dropout' parameter of MLPRegressor must be a float in the range "
                        r"\[0.0, 1.0\)"),
    (dict(n_threads=0), "The 'n_threads' parameter"),
    (dict(batch_size=0), "The 'batch_size' parameter"),
    (dict(learning_rate_init=0.0), "The 'learning_rate_init' parameter"),
    (dict(learning_rate="cyclic"), "The 'learning_rate' parameter"),
    (dict(momentum=1.0), r"The 'momentum' parameter of MLPRegressor must be a float in the "
                         r"range \[0.0, 1.0\)"),
    (dict(momentum=-0.5), "The 'momentum' parameter"),
    (dict(beta_2=1.0), "The 'beta_2' parameter"),
    (dict(max_fun=0), "The 'max_fun' parameter"),
    (dict(loss="huber"), "The 'loss' parameter"),
    (dict(early_stopping=True, validation_fraction=0.0), "validation_fraction must be above 0"),
    (dict(batch_norm="yes"), "The 'batch_norm' parameter"),
])
def test_bad_parameters_are_refused_by_fit(settings, match):
    model = MLPRegressor(**settings)  # stored as given, as scikit-learn requires
    with pytest.raises(ValueError, match=match):
        model.fit(np.zeros((10, 2)), np.zeros(10))
    assert not hasattr(model, "model_")


# --- threads and processes -------------------------------------------------------------------
def fit_on_threads(jobs):
    """Runs every (estimator, X, y) fit at the same time, one thread each."""
    start = threading.Barrier(len(jobs))
    errors = []

    def run(estimator, X, y):
        start.wait()
        try:
            estimator.fit(X, y)
        except BaseException as error:  # surfaced in the test's thread
            errors.append(error)

    threads = [threading.Thread(target=run, args=job) for job in jobs]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors, errors


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_a_seeded_fit_gives_the_same_model_whether_or_not_others_run_beside_it(digits_1200):
    X, y = digits_1200
    settings = dict(hidden_layer_sizes=(48,), batch_norm=True, max_iter=15, random_state=7)
    alone = MLPClassifier(**settings).fit(X, y)
    twins = [MLPClassifier(**settings) for _ in range(2)]
    # Beside them: another network, and one whose dropout masks come from the engine's shared
    # generator (which the seeded fits never use).
    others = [MLPClassifier(hidden_layer_sizes=(96,), max_iter=15),
              MLPRegressor(hidden_layer_sizes=(32,), dropout=0.3, max_iter=15)]
    fit_on_threads([(twins[0], X, y), (twins[1], X, y), (others[0], X, y),
                    (others[1], X, y.astype(float))])
    for twin in twins:
        assert twin.loss_curve_ == alone.loss_curve_
        assert all(np.array_equal(a, b) for a, b in zip(twin.coefs_, alone.coefs_))


def test_engine_threads_are_limited_per_calling_thread():
    outside = corvane.get_num_threads()
    seen = {}
    inner = threading.Event()
    release = threading.Event()

    def limited():
        with engine_threads(1):
            seen["inside"] = corvane.get_num_threads()
            inner.set()
            release.wait(10)
        seen["after"] = corvane.get_num_threads()

    thread = threading.Thread(target=limited)
    thread.start()
    inner.wait(10)
    seen["other thread meanwhile"] = corvane.get_num_threads()
    release.set()
    thread.join()
    assert seen == {"inside": 1, "other thread meanwhile": outside, "after": outside}
    with engine_threads(None):
        assert corvane.get_num_threads() == outside


def search(backend, n_jobs, X, y):
    grid = {"hidden_layer_sizes": [(16,), (32,)], "alpha": [1e-4, 1e-1]}
    searcher = GridSearchCV(MLPClassifier(max_iter=20, random_state=0), grid, cv=2,
                            n_jobs=n_jobs)
    with joblib.parallel_backend(backend, n_jobs=n_jobs):
        searcher.fit(X, y)
    return searcher


def continue_elsewhere(estimator, X, y):
    estimator.partial_fit(X, y)
    return estimator


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_searches_on_threads_and_processes_find_the_same_models(digits):
    X, y = digits[0][:600], digits[1][:600]
    reference = search("sequential", 1, X, y)
    for backend in ("threading", "loky"):
        found = search(backend, 2, X, y)
        assert found.best_params_ == reference.best_params_
        assert np.array_equal(found.cv_results_["mean_test_score"],
                              reference.cv_results_["mean_test_score"]), backend
        assert np.array_equal(found.predict_proba(X), reference.predict_proba(X)), backend
    # A fitted estimator sent to a worker process goes on training there as it would here.
    chunks = [(digits[0][i:i + 200], digits[1][i:i + 200]) for i in range(600, 1400, 200)]
    local = [continue_elsewhere(clone(reference.best_estimator_).set_params(warm_start=True)
                                .fit(X, y), *chunk) for chunk in chunks]
    remote = joblib.Parallel(n_jobs=2, backend="loky")(
        joblib.delayed(continue_elsewhere)(
            clone(reference.best_estimator_).set_params(warm_start=True).fit(X, y), *chunk)
        for chunk in chunks)
    for here, there in zip(local, remote):
        assert np.array_equal(here.predict_proba(X), there.predict_proba(X))


def _penalty_of_a_still_epoch(estimator, X, y):
    """The penalty in a partial_fit's recorded loss, on an epoch whose tiny learning rate keeps
    the weights still: the loss minus the cross-entropy of the weights it started with."""
    probabilities = estimator.predict_proba(X).astype(np.float64)
    index = np.searchsorted(estimator.classes_, y)
    data_loss = -np.log(probabilities[np.arange(len(y)), index]).mean()
    squares = sum(float((w.astype(np.float64) ** 2).sum())
                  for w in estimator.coefs_ + estimator.intercepts_)
    estimator.partial_fit(X, y)
    return estimator.loss_ - data_loss, squares


def test_partial_fit_scales_the_penalty_by_each_calls_batch(digits_1200):
    X, y = digits_1200
    estimator = MLPClassifier(hidden_layer_sizes=(16,), alpha=0.5, solver="sgd",
                              learning_rate_init=1e-9, random_state=0)
    estimator.partial_fit(X[:4], y[:4], classes=np.unique(y))
    penalty, squares = _penalty_of_a_still_epoch(estimator, X[:1000], y[:1000])
    assert penalty == pytest.approx(0.5 * 0.5 / 200 * squares, abs=1e-4)
    estimator.set_params(alpha=0.0)
    penalty, _ = _penalty_of_a_still_epoch(estimator, X[:1000], y[:1000])
    assert penalty == pytest.approx(0.0, abs=1e-4)


def test_a_diverging_estimator_stops_at_that_epoch_with_scikit_learns_error(digits_1200):
    X, y = digits_1200
    estimator = MLPRegressor(hidden_layer_sizes=(8,), solver="sgd", learning_rate_init=1.0,
                             max_iter=50, random_state=0)
    with pytest.raises(ValueError, match=r"non-finite parameter weights"):
        estimator.fit(X * 1e15, y.astype(float))
    assert estimator.n_iter_ < 50 and len(estimator.loss_curve_) == estimator.n_iter_


# --- scikit-learn's whole MLP surface --------------------------------------------------------
@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@pytest.mark.parametrize("ours, theirs, target, settings", [
    (MLPClassifier, ScikitClassifier, "labels", dict(solver="sgd", learning_rate_init=0.05)),
    (MLPClassifier, ScikitClassifier, "labels",
     dict(solver="sgd", nesterovs_momentum=False, learning_rate_init=0.05,
          learning_rate="invscaling", power_t=0.25)),
    (MLPClassifier, ScikitClassifier, "binary", dict(alpha=0.01)),
    (MLPClassifier, ScikitClassifier, "binary", dict(activation="logistic", batch_size=150)),
    (MLPClassifier, ScikitClassifier, "multilabel", dict(activation="tanh")),
    (MLPRegressor, ScikitRegressor, "values", dict(solver="sgd", learning_rate_init=0.01,
                                                   momentum=0.5)),
    (MLPRegressor, ScikitRegressor, "counts", dict(loss="poisson", learning_rate_init=0.005)),
    (MLPRegressor, ScikitRegressor, "values", dict(beta_1=0.8, beta_2=0.99, epsilon=1e-6,
                                                   learning_rate_init=0.01)),
], ids=["sgd-nesterov", "sgd-invscaling", "binary", "binary-logistic", "multilabel",
        "sgd-momentum-regression", "poisson", "adam-betas"])
def test_every_solver_and_output_trains_as_scikit_learns_mlp(digits_1200, ours, theirs, target,
                                                             settings):
    """Same initial weights, order, losses and updates: the loss curves agree to float32
    precision (scikit-learn computes in float64)."""
    X, y = digits_1200
    y = {"labels": y, "binary": y % 2, "multilabel": np.stack([y % 2, y > 4, y % 3 == 0], 1),
         "values": X[:, :5].sum(axis=1) - X[:, 20], "counts": np.round(X[:, :4].sum(axis=1))}[target]
    common = dict(hidden_layer_sizes=(32,), max_iter=8, random_state=3, tol=0.0)
    mine = ours(**common, **settings).fit(X, y)
    reference = theirs(**common, **settings).fit(X, y)
    np.testing.assert_allclose(mine.loss_curve_, reference.loss_curve_, rtol=2e-3)
    assert mine.out_activation_ == reference.out_activation_
    assert [c.shape for c in mine.coefs_] == [c.shape for c in reference.coefs_]
    assert mine.predict(X[:50]).shape == reference.predict(X[:50]).shape


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_adaptive_sgd_divides_its_rate_by_five_as_scikit_learns(digits_1200):
    X, y = digits_1200
    common = dict(hidden_layer_sizes=(16,), solver="sgd", learning_rate="adaptive",
                  learning_rate_init=0.5, n_iter_no_change=2, tol=0.05, max_iter=12,
                  random_state=1)
    mine = MLPClassifier(**common).fit(X, y)
    reference = ScikitClassifier(**common).fit(X, y)
    assert mine.n_iter_ == reference.n_iter_
    np.testing.assert_allclose(mine.loss_curve_, reference.loss_curve_, rtol=2e-3)


@pytest.mark.parametrize("ours, theirs, target", [
    (MLPClassifier, ScikitClassifier, "labels"),
    (MLPRegressor, ScikitRegressor, "values"),
])
def test_lbfgs_minimises_the_engines_loss_as_scikit_learns(digits_1200, ours, theirs, target):
    X, y = digits_1200[0][:400], digits_1200[1][:400]
    y = y if target == "labels" else X[:, :5].sum(axis=1) - X[:, 20]
    common = dict(hidden_layer_sizes=(16,), solver="lbfgs", max_iter=40, random_state=0)
    runs = []
    for estimator in (ours(**common), theirs(**common)):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", ConvergenceWarning)
            estimator.fit(X, y)
        # scikit-learn warns when scipy stops at max_iter (the regression) without converging.
        runs.append((estimator, [w.category for w in caught]))
    (mine, my_warnings), (reference, their_warnings) = runs
    assert mine.n_iter_ == reference.n_iter_ and my_warnings == their_warnings
    assert mine.loss_ == pytest.approx(reference.loss_, rel=0.1)
    assert not hasattr(mine, "loss_curve_") and not hasattr(mine, "partial_fit")


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_an_edit_of_coefs_in_place_reaches_the_model(digits_1200):
    X, y = digits_1200
    model = MLPClassifier(hidden_layer_sizes=(8,), max_iter=2, random_state=0).fit(X, y)
    model.coefs_[-1][...] = 0.0
    model.intercepts_[-1][...] = np.arange(10, dtype=np.float32)
    assert np.all(model.predict(X[:20]) == 9)
    with pytest.raises(TypeError, match="edit them in place"):
        model.coefs_[0] = np.zeros((64, 8))
    model.coefs_ = [np.ones((64, 8)), np.zeros((8, 10))]
    assert np.all(model.model_[0].weight.data == 1)
    with pytest.raises(ValueError, match=r"coefs_ takes 2 finite arrays of shapes"):
        model.coefs_ = [np.ones((64, 8))]


@pytest.mark.parametrize("sample_weight, match", [
    (-np.ones(20), "Negative values in data passed to `sample_weight`"),
    (np.r_[np.ones(19), np.nan], "Input sample_weight contains NaN"),
    (np.r_[np.ones(19), np.inf], "Input sample_weight contains infinity"),
    (np.zeros(20), "Sample weights must contain at least one non-zero number"),
    (np.ones(19), r"sample_weight.shape == \(19,\), expected \(20,\)"),
])
def test_bad_sample_weights_are_refused_and_nothing_trains(sample_weight, match):
    model = MLPClassifier(hidden_layer_sizes=(4,))
    with pytest.raises(ValueError, match=match):
        model.fit(np.ones((20, 2)), np.arange(20) % 2, sample_weight=sample_weight)
    assert not hasattr(model, "model_")


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@pytest.mark.parametrize("estimator", [MLPClassifier, MLPRegressor])
def test_sample_weights_of_two_train_as_duplicated_rows(estimator, digits_1200):
    X, y = digits_1200[0][:150], digits_1200[1][:150]
    y = y if estimator is MLPClassifier else X[:, :5].sum(axis=1)
    weights = np.arange(150) % 3
    rows = np.repeat(np.arange(150), weights)
    # 150 weighted rows and 150 repeated ones: one full batch each.
    common = dict(hidden_layer_sizes=(8,), max_iter=5, random_state=0, shuffle=False)
    weighted = estimator(**common).fit(X, y, sample_weight=weights)
    repeated = estimator(**common).fit(X[rows], y[rows])
    np.testing.assert_allclose(weighted.loss_curve_, repeated.loss_curve_, rtol=1e-5)
    for a, b in zip(weighted.coefs_, repeated.coefs_):
        np.testing.assert_allclose(a, b, rtol=1e-4, atol=1e-6)
