"""Training on data larger than memory: ``partial_fit`` over the chunks of a Dask array.

``incremental_fit`` chains one ``partial_fit`` task per block of rows: each task takes the
estimator the previous one returned and one block of ``X`` and ``y``, so on a
``dask.distributed`` cluster the estimator (pickled with its weights and optimizer state)
travels to the workers that hold the blocks, and no block ever has to reach the client. Without
a cluster the same chain runs on Dask's local scheduler.

Searches over many settings run scikit-learn's ``GridSearchCV`` on a cluster through joblib's
Dask backend; ``joblib_backend`` is that backend with inputs the cluster can recompute, so that
losing a worker midway costs only the fits it was running (``with joblib_backend():
search.fit(X, y)``). docs/scaling-out.md shows both.

Example:
    >>> import dask.array as da, numpy as np
    >>> from corvane.dask import incremental_fit
    >>> from corvane.sklearn import MLPRegressor
    >>> rng = np.random.default_rng(0)
    >>> X = da.from_array(rng.normal(size=(2000, 4)), chunks=(500, 4))
    >>> y = X[:, 0] - X[:, 1]
    >>> model = MLPRegressor(hidden_layer_sizes=(16,), learning_rate_init=0.01, random_state=0)
    >>> model = incremental_fit(model, X, y, epochs=5, scheduler="synchronous")
    >>> model.t_, bool(model.score(X[:500].compute(), y[:500].compute()) > 0.95)
    (10000, True)
"""

from __future__ import annotations

import copy
import importlib
from typing import Any

import numpy as np

from ._checks import check_int

__all__ = ["incremental_fit", "joblib_backend"]


def _partial_fit(estimator: Any, X: Any, y: Any, fit_params: dict[str, Any]) -> Any:
    if len(X) == 0:  # a block of unknown size that turned out empty
        return estimator
    estimator.partial_fit(X, y, **fit_params)
    return estimator


def _row_blocks(array: Any, name: str) -> list[Any]:
    if array.ndim == 2 and array.numblocks[1] != 1:
        raise ValueError(f"{name} must be chunked along its rows only (one chunk across its "
                         f"{array.shape[1]} columns), got chunks {array.chunks}: "
                         f"{name}.rechunk({{1: -1}}) does that")
    return list(array.to_delayed().ravel())


def incremental_fit(estimator: Any, X: Any, y: Any, *, epochs: int = 1, classes: Any = None,
                    shuffle: bool = True, random_state: int | None = None,
                    **compute_kwargs: Any) -> Any:
    """Trains a copy of `estimator` by ``partial_fit`` on every block of rows of `X` and `y`,
    `epochs` times over; returns the trained copy (`estimator` itself is left as it is).

    Args:
        estimator: anything with ``partial_fit`` (a corvane.sklearn estimator, fitted or not).
        X: a Dask array of samples, chunked along rows only.
        y: a Dask array of targets with the same row chunks.
        epochs: passes over the blocks.
        classes: every class label, for a classifier's first ``partial_fit``; computed from
            ``y`` (one pass over it) when not given.
        shuffle: visit the blocks in a new order every epoch (from `random_state`). Empty
            blocks are skipped.
        random_state: seeds the block order.
        **compute_kwargs: passed to ``dask.compute`` (for example ``scheduler=...``); a
            ``dask.distributed`` client, when one is active, runs the chain by default.
    """
    dask = importlib.import_module("dask")
    dask_array = importlib.import_module("dask.array")
    if not callable(getattr(estimator, "partial_fit", None)):
        raise TypeError(f"estimator must have partial_fit (a corvane.sklearn estimator, say), "
                        f"got {type(estimator).__name__}")
    epochs = check_int("epochs", epochs, minimum=1)
    for name, array in (("X", X), ("y", y)):
        if not isinstance(array, dask_array.Array):
            raise TypeError(f"{name} must be a Dask array, got {type(array).__name__}: "
                            f"dask.array.from_array({name}, chunks=...) makes one (or call "
                            f"partial_fit on NumPy data directly)")
    X_blocks, y_blocks = _row_blocks(X, "X"), _row_blocks(y, "y")
    if X.chunks[0] != y.chunks[0]:
        raise ValueError(f"X and y must have the same row chunks, got {X.chunks[0]} and "
                         f"{y.chunks[0]}")
    fit_params: dict[str, Any] = {}
    is_classifier = importlib.import_module("sklearn.base").is_classifier(estimator)
    if is_classifier and not hasattr(estimator, "classes_"):
        fit_params["classes"] = (np.asarray(classes) if classes is not None
                                 else dask_array.unique(y).compute())
    rng = np.random.default_rng(random_state)
    step = dask.delayed(_partial_fit, pure=False)
    model = copy.deepcopy(estimator)
    first = True
    for _ in range(epochs):
        order = rng.permutation(len(X_blocks)) if shuffle else np.arange(len(X_blocks))
        for index in order:
            if X.chunks[0][index] == 0:  # nothing to learn from; partial_fit would refuse it
                continue
            model = step(model, X_blocks[index], y_blocks[index], fit_params if first else {})
            first = False
    (trained,) = dask.compute(model, **compute_kwargs)
    return trained


def _value(data: Any) -> Any:
    return data


class _RecomputingClient:
    """A dask.distributed client whose ``scatter`` submits a task returning the data instead.

    joblib's Dask backend scatters every argument over a kilobyte (the samples, each fold's
    indices) to one worker. Scattered data has no task behind it: when its worker dies the
    scheduler cannot make it again, and every fit that needed it is cancelled
    (FutureCancelledError, "lose scattered data"); even ``scatter=[X, y]`` with its broadcast
    does not help, since the scheduler's memory manager drops the extra copies. A task that
    returns the data keeps it in the graph, so a lost copy is computed again on a live worker.
    Everything else is the client's own."""

    def __init__(self, client: Any) -> None:
        self._client = client

    def __getattr__(self, name: str) -> Any:
        return getattr(self._client, name)

    def scatter(self, data: Any, *args: Any, asynchronous: bool | None = None,
                **kwargs: Any) -> Any:
        if isinstance(data, (list, tuple)):
            futures: Any = [self._client.submit(_value, item, pure=False) for item in data]
        else:
            futures = self._client.submit(_value, data, pure=False)
        if not asynchronous:
            return futures

        async def submitted() -> Any:
            return futures

        return submitted()


def joblib_backend(client: Any = None, **submit_kwargs: Any) -> Any:
    """joblib's Dask backend whose inputs survive the loss of a worker: a context manager for
    scikit-learn's searches (``GridSearchCV``, ``cross_validate``, ...) on a cluster.

    The samples and each fold's indices go to the cluster as tasks that return them instead of
    scattered data, so when a worker dies midway its copies are computed again elsewhere and
    the fits it was running start again on another worker (up to the scheduler's
    ``allowed-failures``, 3 by default); the search completes with the result of an
    undisturbed one. The price: the scheduler keeps a pickled copy of each input for the
    duration of the search.

    Args:
        client: a ``dask.distributed.Client``; the current one when not given.
        **submit_kwargs: passed to joblib's backend, which passes them to ``client.submit``
            (``resources=...``, ``priority=...``).

    Example (with a running cluster)::

        client = Client("tcp://scheduler.example:8786")
        search = GridSearchCV(MLPClassifier(random_state=0), grid, cv=3, n_jobs=-1)
        with joblib_backend(client):
            search.fit(X, y)
    """
    joblib = importlib.import_module("joblib")
    if client is None:
        client = importlib.import_module("distributed").get_client()
    return joblib.parallel_backend("dask", client=_RecomputingClient(client), **submit_kwargs)
