"""Metrics: accuracy for classifiers; MAE, RMSE and R² for regression; or any callable.

A callable metric gets ``(y_true, y_pred)`` in the targets' own terms (class labels for a
classifier, values shaped like ``y`` for regression), as scikit-learn's metric functions take
them, and returns a number.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any, Union

import numpy as np
from numpy.typing import NDArray

from ._data import LossName

MetricFunction = Callable[[Any, Any], Any]
Metric = Union[str, MetricFunction, tuple[str, MetricFunction]]


def _pair(y_true: Any, y_pred: Any) -> tuple[NDArray[Any], NDArray[Any]]:
    """The two arguments as arrays of one value (or row) per sample each: NumPy would
    broadcast arrays of other shapes into a number that means nothing."""
    truth, predicted = np.asarray(y_true), np.asarray(y_pred)
    if truth.ndim == 0 or predicted.ndim == 0 or len(truth) != len(predicted):
        raise ValueError(f"{len(truth) if truth.ndim else 'no'} samples in y_true but "
                         f"{len(predicted) if predicted.ndim else 'no'} in y_pred")
    if len(truth) == 0:
        raise ValueError("y_true and y_pred hold no samples")
    if truth.size != predicted.size:
        raise ValueError(f"y_true of shape {truth.shape} and y_pred of shape {predicted.shape} "
                         f"do not hold one value each per sample and target")
    return truth.reshape(predicted.shape), predicted


def accuracy(y_true: NDArray[Any], y_pred: NDArray[Any]) -> float:
    """Share of samples whose predicted label is the true one.

    Example:
        >>> import corvane
        >>> corvane.accuracy(["a", "b", "b"], ["a", "b", "a"])
        0.6666666666666666
    """
    y_true, y_pred = _pair(y_true, y_pred)
    return float(np.mean(y_true == y_pred))


def _errors(y_true: NDArray[Any], y_pred: NDArray[Any]) -> NDArray[np.float64]:
    truth, predicted = _pair(y_true, y_pred)
    return predicted.astype(np.float64) - truth.astype(np.float64)


def mae(y_true: NDArray[Any], y_pred: NDArray[Any]) -> float:
    """Mean absolute error over every target of every sample.

    Example:
        >>> import corvane
        >>> corvane.mae([1.0, 2.0], [1.5, 1.0])
        0.75
    """
    return float(np.mean(np.abs(_errors(y_true, y_pred))))


def rmse(y_true: NDArray[Any], y_pred: NDArray[Any]) -> float:
    """Root of the mean squared error over every target of every sample.

    Example:
        >>> import corvane
        >>> corvane.rmse([0.0, 0.0], [3.0, 4.0])
        3.5355339059327378
    """
    return float(np.sqrt(np.mean(_errors(y_true, y_pred) ** 2)))


def r2(y_true: NDArray[Any], y_pred: NDArray[Any]) -> float:
    """Coefficient of determination, averaged over the targets (1 is perfect, 0 is as good as
    predicting the mean).

    Example:
        >>> import corvane
        >>> corvane.r2([1.0, 2.0, 3.0], [1.0, 2.0, 4.0])
        0.5
    """
    errors = _errors(y_true, y_pred)
    truth = np.asarray(y_true, dtype=np.float64).reshape(len(errors), -1)
    residual = (errors.reshape(truth.shape) ** 2).sum(axis=0)
    total = ((truth - truth.mean(axis=0)) ** 2).sum(axis=0)
    # A constant target column scores 1 when predicted exactly and 0 otherwise.
    scores = np.where(total > 0, 1 - residual / np.where(total > 0, total, 1),
                      np.where(residual == 0, 1.0, 0.0))
    return float(scores.mean())


BUILTIN: dict[str, tuple[LossName, Callable[[NDArray[Any], NDArray[Any]], float]]] = {
    "accuracy": ("cross_entropy", accuracy),
    "acc": ("cross_entropy", accuracy),  # Keras' short name; recorded as "acc"
    "mae": ("mse", mae),
    "rmse": ("mse", rmse),
    "r2": ("mse", r2),
}


def _callable_name(metric: MetricFunction) -> str:
    """A callable's own name when it has a usable one (a def), else a ValueError."""
    name = getattr(metric, "__name__", None)
    if not isinstance(name, str) or not name.isidentifier():
        raise ValueError(f"the metric {metric!r} has no name for the history ({name or 'none'}): "
                         f"name it, as metrics=[('f1', f1)] or metrics={{'f1': f1}}")
    return name


def resolve(metrics: Sequence[Metric] | dict[str, MetricFunction],
            loss: LossName) -> dict[str, MetricFunction]:
    """Name -> function for the requested metrics, checked against the kind of model. A metric
    is a built-in's name, a function named by its ``__name__``, or a ``(name, function)`` pair
    (a dict maps names to functions)."""
    if isinstance(metrics, str) or (isinstance(metrics, tuple) and len(metrics) == 2
                                    and isinstance(metrics[0], str) and callable(metrics[1])):
        metrics = [metrics]  # type: ignore[list-item]
    elif isinstance(metrics, dict):
        metrics = list(metrics.items())
    resolved: dict[str, MetricFunction] = {}
    for metric in metrics:
        if isinstance(metric, str):
            if metric not in BUILTIN:
                raise ValueError(f"unknown metric {metric!r}: use one of "
                                 f"{', '.join(map(repr, BUILTIN))}, or a callable "
                                 f"(y_true, y_pred) -> float")
            kind, function = BUILTIN[metric]
            if kind != loss:
                task = "classification" if kind == "cross_entropy" else "regression"
                raise ValueError(f"metric {metric!r} is for {task}, but this model trains "
                                 f"with loss={loss!r}")
            name = metric
            resolved_function: MetricFunction = function
        elif isinstance(metric, tuple) and len(metric) == 2 and isinstance(metric[0], str) \
                and callable(metric[1]):
            name, resolved_function = metric
            if not name:
                raise ValueError("a metric's name cannot be empty")
        elif callable(metric):
            name = _callable_name(metric)
            resolved_function = metric
        else:
            raise TypeError(f"a metric is a name, a callable (y_true, y_pred) -> float or a "
                            f"(name, callable) pair, not {type(metric).__name__}")
        if name in resolved or name in ("loss", "learning_rate", "seconds"):
            raise ValueError(f"two metrics (or a metric and a history key) are called {name!r}")
        if name.startswith("val_"):
            raise ValueError(f"a metric cannot be called {name!r}: the prefix val_ names the "
                             f"metrics' values on the validation data (rename the function)")
        resolved[name] = resolved_function
    return resolved


def builtin(name: str, function: MetricFunction) -> bool:
    """Whether `name` is a built-in metric's name standing for its own function."""
    return name in BUILTIN and BUILTIN[name][1] is function


def compute(name: str, function: MetricFunction, y_true: NDArray[Any], y_pred: NDArray[Any]) -> float:
    """Calls a metric and checks that it gave a number."""
    value = function(y_true, y_pred)
    try:
        return float(value)
    except (TypeError, ValueError):
        raise TypeError(f"metric {name!r} returned {type(value).__name__}, not a number") from None
