"""Losses: what ``fit(loss=...)`` and the estimators train with.

Each loss is one class carrying its own rules: the names ``fit`` knows it by, the targets it
trains on (``target``: class labels through a softmax, yes/no columns through logistic outputs,
or values), the engine loss it builds, and its float64 reference (``reference``), which
``evaluate`` reports and the tests compare the engine with. Defining a subclass with a ``name``
registers it; ``LOSSES`` and ``resolve_loss`` derive from the registry.

Every loss takes per-sample weights (``fit(sample_weight=...)``, ``class_weight=...``): the
mean over samples becomes the weighted mean ``sum(w * l) / sum(w)``, so a weight of 2 counts a
sample as two copies of it would. The engine's data loader holds inputs and targets only, so the
weights travel as one more target column, which the loader shuffles with its row.

Example:
    >>> import corvane
    >>> sorted({loss.name for loss in corvane.LOSSES.values()})
    ['binary_crossentropy', 'cross_entropy', 'huber', 'mae', 'mse', 'poisson']
    >>> corvane.Huber(delta=0.5)
    Huber(delta=0.5)
"""

from __future__ import annotations

from typing import Any, ClassVar, Literal

import numpy as np
from numpy.typing import NDArray

import crv_core

from . import _native
from ._checks import check_float

# What a loss trains on: "cross_entropy", class labels (or probability rows) through a softmax;
# "binary", yes/no columns (one per label) through logistic outputs; "mse", values.
TargetKind = Literal["cross_entropy", "binary", "mse"]
TARGET_KINDS: tuple[str, ...] = ("cross_entropy", "binary", "mse")

LOSSES: dict[str, type[Loss]] = {}


class Loss:
    """Base class of the losses ``fit`` takes by name or as an object.

    Example:
        >>> import corvane
        >>> isinstance(corvane.CrossEntropy(label_smoothing=0.1), corvane.Loss)
        True
    """

    name: ClassVar[str] = ""
    aliases: ClassVar[tuple[str, ...]] = ()
    target: ClassVar[TargetKind]

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        if cls.name:
            for key in (cls.name, *cls.aliases):
                LOSSES[key] = cls

    def build(self, weighted: bool = False) -> crv_core.Loss:
        """The engine loss; `weighted` reads each sample's weight from a last target column."""
        raise NotImplementedError

    def reference(self, outputs: NDArray[np.float64], targets: NDArray[np.float64],
                  weights: NDArray[np.float64] | None = None) -> float:
        """The loss in float64: the mean (weighted by `weights`) of the per-sample losses."""
        rows, norm = self._rows(outputs, targets)
        w = np.ones(len(rows)) if weights is None else np.asarray(weights, np.float64)
        total = float(np.dot(w, norm))
        return float(np.dot(w, rows)) / total if total > 0 else 0.0

    def _rows(self, z: NDArray[np.float64], t: NDArray[np.float64]
              ) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
        """Per-sample losses and normalisers (1 unless class weights say otherwise)."""
        raise NotImplementedError

    def get_config(self) -> dict[str, Any]:
        return {}

    def __repr__(self) -> str:
        settings = ", ".join(f"{key}={value!r}" for key, value in self.get_config().items())
        return f"{type(self).__name__}({settings})"

    def __eq__(self, other: object) -> bool:
        return type(other) is type(self) and self.get_config() == other.get_config()

    def __hash__(self) -> int:
        return hash((type(self).__name__, repr(self.get_config())))


class MeanSquaredError(Loss):
    """Squared error summed over the outputs, averaged over the samples.

    Example:
        >>> import numpy as np, corvane
        >>> corvane.MeanSquaredError().reference(np.array([[1.0, 2.0]]), np.zeros((1, 2)))
        5.0
    """

    name = "mse"
    aliases = ("squared_error", "mean_squared_error")
    target = "mse"

    def build(self, weighted: bool = False) -> crv_core.Loss:
        # Unweighted, the engine's own MSELoss, whose results earlier fits reproduce bit for bit.
        return _native.SquaredErrorLoss(weighted=True) if weighted else crv_core.MSELoss()

    def _rows(self, z: NDArray[np.float64], t: NDArray[np.float64]
              ) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
        return ((z - t) ** 2).sum(axis=1), np.ones(len(z))


class MeanAbsoluteError(Loss):
    """Absolute error (L1) summed over the outputs, averaged over the samples.

    Example:
        >>> import numpy as np, corvane
        >>> corvane.MeanAbsoluteError().reference(np.array([[1.0, -2.0]]), np.zeros((1, 2)))
        3.0
    """

    name = "mae"
    aliases = ("l1", "absolute_error", "mean_absolute_error")
    target = "mse"

    def build(self, weighted: bool = False) -> crv_core.Loss:
        return _native.AbsoluteErrorLoss(weighted=weighted)

    def _rows(self, z: NDArray[np.float64], t: NDArray[np.float64]
              ) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
        return np.abs(z - t).sum(axis=1), np.ones(len(z))


class Huber(Loss):
    """Huber loss: quadratic within `delta` of the target, linear beyond; summed over the
    outputs, averaged over the samples.

    Args:
        delta: where the quadratic part ends (finite, > 0).

    Example:
        >>> import numpy as np, corvane
        >>> corvane.Huber(delta=1.0).reference(np.array([[0.5], [3.0]]), np.zeros((2, 1)))
        1.3125
    """

    name = "huber"
    target = "mse"

    def __init__(self, delta: float = 1.0) -> None:
        self.delta = check_float("delta", delta, low=0.0, low_open=True)

    def build(self, weighted: bool = False) -> crv_core.Loss:
        return _native.HuberLoss(delta=self.delta, weighted=weighted)

    def _rows(self, z: NDArray[np.float64], t: NDArray[np.float64]
              ) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
        d = np.abs(z - t)
        return np.where(d <= self.delta, 0.5 * d**2,
                        self.delta * (d - 0.5 * self.delta)).sum(axis=1), np.ones(len(z))

    def get_config(self) -> dict[str, Any]:
        return {"delta": self.delta}


class Poisson(Loss):
    """Poisson deviance for counts, on outputs that are log-rates (the rate is ``exp`` of the
    output), summed over the outputs, averaged over the samples: scikit-learn's
    ``MLPRegressor(loss="poisson")``.

    Example:
        >>> import numpy as np, corvane
        >>> corvane.Poisson().reference(np.log([[2.0]]), np.array([[2.0]]))
        0.0
    """

    name = "poisson"
    target = "mse"

    def build(self, weighted: bool = False) -> crv_core.Loss:
        return _native.PoissonLoss(weighted=weighted)

    def _rows(self, z: NDArray[np.float64], t: NDArray[np.float64]
              ) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
        with np.errstate(divide="ignore", invalid="ignore"):
            t_log_t = np.where(t > 0, t * np.log(np.where(t > 0, t, 1.0)), 0.0)
        return (t_log_t - t * z - t + np.exp(z)).sum(axis=1), np.ones(len(z))


class CrossEntropy(Loss):
    """Softmax cross-entropy against class labels (or rows of class probabilities), with
    optional class weights and label smoothing, as PyTorch's ``CrossEntropyLoss`` with class
    labels: with class weights the mean divides by the weights of the samples' classes. Rows of
    class probabilities are weighted the same way (each row's weight is its target's weighted
    sum), where PyTorch divides their weighted sum by the number of rows instead.

    Args:
        class_weights: one weight per output (class), not all zero, or None.
        label_smoothing: the share of each target spread evenly over the classes, in [0, 1].

    Example:
        >>> import numpy as np, corvane
        >>> loss = corvane.CrossEntropy(class_weights=[1.0, 3.0], label_smoothing=0.1)
        >>> round(loss.reference(np.zeros((1, 2)), np.array([[0.0, 1.0]])), 4)
        0.67
    """

    name = "cross_entropy"
    aliases = ("categorical_crossentropy", "log_loss")
    target = "cross_entropy"

    def __init__(self, class_weights: Any = None, label_smoothing: float = 0.0) -> None:
        if class_weights is not None:
            weights = np.asarray(class_weights, dtype=np.float64)
            if weights.ndim != 1 or not np.all(np.isfinite(weights)) or np.any(weights < 0) \
                    or not np.any(weights > 0):
                raise ValueError(f"class_weights must be one finite, non-negative weight per "
                                 f"class, some above 0, got {class_weights!r}")
            class_weights = [float(w) for w in weights]
        self.class_weights: list[float] | None = class_weights
        self.label_smoothing = check_float("label_smoothing", label_smoothing, low=0.0, high=1.0)

    def build(self, weighted: bool = False) -> crv_core.Loss:
        if self.class_weights is None and self.label_smoothing == 0 and not weighted:
            # The engine's own loss, whose results earlier fits reproduce bit for bit.
            return crv_core.SoftmaxCrossEntropyLoss()
        return _native.CrossEntropyLoss(class_weights=self.class_weights or [],
                                        label_smoothing=self.label_smoothing, weighted=weighted)

    def _rows(self, z: NDArray[np.float64], t: NDArray[np.float64]
              ) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
        classes = z.shape[1]
        a = np.ones(classes) if self.class_weights is None else np.asarray(self.class_weights)
        shifted = z - z.max(axis=1, keepdims=True)
        log_s = shifted - np.log(np.exp(shifted).sum(axis=1, keepdims=True))
        q = (1 - self.label_smoothing) * t + self.label_smoothing / classes
        norm = np.ones(len(z)) if self.class_weights is None else t @ a
        return -(a * q * log_s).sum(axis=1), norm

    def get_config(self) -> dict[str, Any]:
        return {"class_weights": self.class_weights, "label_smoothing": self.label_smoothing}


class BinaryCrossEntropy(Loss):
    """Binary cross-entropy on logits: one logistic output per yes/no target, summed over the
    outputs, averaged over the samples. Binary labels (one output) and multi-label indicator
    matrices (one output per label).

    Example:
        >>> import numpy as np, corvane
        >>> round(corvane.BinaryCrossEntropy().reference(np.zeros((1, 2)), np.ones((1, 2))), 4)
        1.3863
    """

    name = "binary_crossentropy"
    aliases = ("binary_cross_entropy", "bce")
    target = "binary"

    def build(self, weighted: bool = False) -> crv_core.Loss:
        return _native.BinaryCrossEntropyLoss(weighted=weighted)

    def _rows(self, z: NDArray[np.float64], t: NDArray[np.float64]
              ) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
        return (np.maximum(z, 0) - z * t + np.log1p(np.exp(-np.abs(z)))).sum(axis=1), \
            np.ones(len(z))


def resolve_loss(loss: str | Loss, labels_given: bool) -> Loss:
    """The loss object `loss` names ("auto": cross-entropy for class labels, else squared
    error)."""
    if isinstance(loss, Loss):
        return loss
    if isinstance(loss, type) and issubclass(loss, Loss):
        raise TypeError(f"loss takes an instance: pass {loss.__name__}(), not the class")
    if isinstance(loss, crv_core.Loss):
        raise TypeError("fit builds its own engine loss: pass a loss name or a corvane loss "
                        "(corvane.Huber(delta=...), ...) instead of an engine loss")
    if loss == "auto":
        return CrossEntropy() if labels_given else MeanSquaredError()
    if isinstance(loss, str) and loss in LOSSES:
        return LOSSES[loss]()
    names = ", ".join(map(repr, ["auto", *sorted(LOSSES)]))
    if isinstance(loss, str):
        raise ValueError(f"loss must be one of {names} or a corvane.Loss, got {loss!r}")
    raise TypeError(f"loss must be one of {names} or a corvane.Loss, got "
                    f"{type(loss).__name__} {loss!r}")
