"""Scaling out on Dask: a real LocalCluster (scheduler and two worker processes, started and torn
down here) runs a GridSearchCV through joblib's Dask backend with the same results as one
thread, also when one of its workers is killed midway, and trains by partial_fit over the
chunks of a Dask array on the workers, with the same model as the same loop over NumPy
chunks."""

import logging
import os
import signal
import threading
import time
from urllib.parse import urlparse

import joblib
import numpy as np
import pytest
from sklearn.model_selection import GridSearchCV

from corvane.dask import incremental_fit, joblib_backend
from corvane.sklearn import MLPClassifier, MLPRegressor

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")


def local_cluster():
    """A scheduler and two worker processes on the loopback interface. The dashboard takes a
    port the system picks: with dashboard_address=None it still binds 8787, and a second
    cluster then warns that the port is taken."""
    return distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                    host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                    silence_logs=logging.ERROR)


@pytest.fixture(scope="module")
def client():
    cluster = local_cluster()
    try:
        with distributed.Client(cluster) as connection:
            connection.wait_for_workers(2, timeout=120)
            yield connection
    finally:
        cluster.close()


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_grid_search_through_joblibs_dask_backend(client, digits):
    X, y = digits[0][:600], digits[1][:600]
    grid = {"hidden_layer_sizes": [(16,), (32,)], "alpha": [1e-4, 1e-1]}

    def search():
        return GridSearchCV(MLPClassifier(max_iter=20, random_state=0), grid, cv=2, n_jobs=-1)

    reference = search().fit(X, y)
    with distributed.get_task_stream(client) as tasks:
        with joblib.parallel_backend("dask"):
            on_cluster = search().fit(X, y)
    workers = {entry["worker"] for entry in tasks.data}
    assert workers <= set(client.scheduler_info()["workers"]) and workers
    assert on_cluster.best_params_ == reference.best_params_
    assert np.array_equal(on_cluster.cv_results_["mean_test_score"],
                          reference.cv_results_["mean_test_score"])


def finished_fits(dask_scheduler):
    return sum(1 for entry in dask_scheduler.transition_log
               if entry[2] == "memory" and "_fit_and_score" in str(entry[0]))


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_a_search_survives_losing_a_worker_midway(client, digits):
    X, y = digits[0][:600], digits[1][:600]
    grid = {"hidden_layer_sizes": [(16,), (32,)], "alpha": [1e-4, 1e-1]}

    def search():
        return GridSearchCV(MLPClassifier(max_iter=20, random_state=0), grid, cv=3, n_jobs=-1)

    reference = search().fit(X, y)
    with local_cluster() as cluster, distributed.Client(cluster) as own:
        own.wait_for_workers(2, timeout=120)
        # Two clusters at once (this one and the module's), nothing on a fixed port.
        ports = {urlparse(c.dashboard_link).port for c in (cluster, client.cluster)}
        assert len(ports) == 2 and 8787 not in ports
        pids = own.run(os.getpid)
        killed = {}

        def kill_the_busiest_worker_after_three_fits():
            while own.run_on_scheduler(finished_fits) < 3:
                time.sleep(0.02)
            who_has = own.who_has()
            held = {worker: sum(worker in holders for holders in who_has.values())
                    for worker in pids}
            victim = max(held, key=held.__getitem__)
            killed.update(held=held[victim], at=time.monotonic())
            os.kill(pids[victim], signal.SIGKILL)

        killer = threading.Thread(target=kill_the_busiest_worker_after_three_fits, daemon=True)
        killer.start()
        with joblib_backend(own):
            survived = search().fit(X, y)
        done = time.monotonic()
        killer.join(timeout=60)
    # The worker died with inputs of the search in its memory, before the search ended.
    assert killed["held"] > 0 and killed["at"] < done
    assert survived.best_params_ == reference.best_params_
    assert np.array_equal(survived.cv_results_["mean_test_score"],
                          reference.cv_results_["mean_test_score"])


def chunked(digits, regression):
    X = digits[0][:1500]
    y = (X[:, :10].sum(axis=1) - X[:, 30]) if regression else digits[1][:1500]
    return da.from_array(X, chunks=(300, 64)), da.from_array(y, chunks=300), X, y


@pytest.mark.parametrize("make, regression", [
    (lambda: MLPClassifier(hidden_layer_sizes=(32,), batch_norm=True, batch_size=50,
                           learning_rate_init=0.01, random_state=0), False),
    (lambda: MLPRegressor(hidden_layer_sizes=(16,), batch_size=50, learning_rate_init=0.01,
                          random_state=1), True),
])
def test_partial_fit_over_the_chunks_of_a_dask_array(client, digits, make, regression):
    X, y, X_local, y_local = chunked(digits, regression)
    assert X.numblocks == (5, 1)
    with distributed.get_task_stream(client) as tasks:
        trained = incremental_fit(make(), X, y, epochs=3, shuffle=False)
    ran = [entry for entry in tasks.data if "_partial_fit" in str(entry["key"])]
    assert len(ran) == 15 and {entry["worker"] for entry in ran} <= set(
        client.scheduler_info()["workers"])
    # The same passes over the same chunks here, one after the other.
    local = make()
    extra = {} if regression else {"classes": np.arange(10)}
    for _ in range(3):
        for start in range(0, 1500, 300):
            local.partial_fit(X_local[start:start + 300], y_local[start:start + 300], **extra)
            extra = {}
    assert trained.t_ == local.t_ == 4500
    assert trained.loss_curve_ == local.loss_curve_
    assert all(np.array_equal(a, b) for a, b in zip(trained.coefs_, local.coefs_))
    assert trained.score(X_local, y_local) > 0.9


def test_block_order_is_shuffled_reproducibly_and_the_input_is_left_alone(client, digits):
    X, y, X_local, y_local = chunked(digits, False)
    start = MLPClassifier(hidden_layer_sizes=(16,), random_state=0)
    first = incremental_fit(start, X, y, epochs=3, random_state=5)
    again = incremental_fit(start, X, y, epochs=3, random_state=5)
    other = incremental_fit(start, X, y, epochs=3, random_state=6)
    assert not hasattr(start, "classes_")
    assert first.loss_curve_ == again.loss_curve_ != other.loss_curve_
    assert first.classes_.tolist() == list(range(10))  # found in y when not given


def test_chunks_across_columns_are_refused(digits):
    X = da.from_array(digits[0], chunks=(300, 32))
    with pytest.raises(ValueError, match=r"chunked along its rows only.*rechunk"):
        incremental_fit(MLPClassifier(), X, da.from_array(digits[1], chunks=300))


@pytest.mark.parametrize("estimator, X, kwargs, error, match", [
    (MLPClassifier(), np.zeros((4, 2)), {}, TypeError, r"X must be a Dask array.*from_array"),
    (object(), None, {}, TypeError, r"estimator must have partial_fit"),
    (MLPClassifier(), None, {"epochs": 1.5}, TypeError, r"epochs must be an integer"),
])
def test_arguments_are_checked_before_any_work(estimator, X, kwargs, error, match):
    data = np.arange(8.0).reshape(4, 2)
    X = da.from_array(data, chunks=(2, 2)) if X is None else X
    with pytest.raises(error, match=match):
        incremental_fit(estimator, X, da.from_array(np.array([0, 1, 0, 1]), chunks=2), **kwargs)


def test_an_empty_block_is_skipped(digits):
    X, y = digits[0][:600], digits[1][:600]
    chunks = ((300, 0, 300),)
    model = incremental_fit(MLPClassifier(hidden_layer_sizes=(16,), random_state=0),
                            da.from_array(X, chunks=chunks + ((64,),)),
                            da.from_array(y, chunks=chunks), epochs=2, scheduler="synchronous")
    assert model.t_ == 2 * 600
