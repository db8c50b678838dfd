"""Inputs and targets as users have them, turned once into the float32 matrices the engine takes.

Errors say what was expected and why; nothing here is called per batch.
"""

from __future__ import annotations

import numbers
from dataclasses import dataclass
from typing import Any, Literal

import numpy as np
from numpy.typing import ArrayLike, NDArray

# What the targets of a fit are (a loss's ``target``, _losses.py): "cross_entropy", class labels
# or probability rows through a softmax; "binary", yes/no columns through logistic outputs
# (binary labels, or a multi-label indicator matrix); "mse", values.
LossName = Literal["cross_entropy", "binary", "mse"]

def _describe(array: NDArray[Any]) -> str:
    return f"{array.ndim}-D array of shape {array.shape} and dtype {array.dtype}"


def as_features(X: ArrayLike, *, name: str = "X",
                image_shape: tuple[int, int, int] | None = None) -> NDArray[np.float32]:
    """`X` as a C-contiguous float32 matrix with one sample per row.

    Images, ``(N, H, W)`` or ``(N, C, H, W)``, become rows of ``C * H * W`` values, channel by
    channel and row by row: the layout the engine's convolution reads. With `image_shape`
    (C, H, W), the model's (its first convolution's, or its first images'), images of any
    other shape are refused: their values would be read in the wrong places.
    """
    if hasattr(X, "tocsr") and hasattr(X, "nnz"):  # SciPy's sparse matrices and arrays
        raise TypeError(f"{name} is a sparse matrix, and the engine trains on dense rows: pass "
                        f"{name}.toarray()")
    try:
        array = np.asarray(X)
    except ValueError as error:  # ragged nested sequences
        raise ValueError(f"{name} must be a rectangular array of numbers: {error}") from None
    if array.dtype.kind not in "biuf":
        raise TypeError(f"{name} must hold numbers, got a {_describe(array)}")
    if array.ndim < 2:
        raise ValueError(
            f"{name} must be 2-D, one sample per row (features in columns), got a "
            f"{_describe(array)}: use X.reshape(-1, 1) for one feature per sample, or "
            f"X.reshape(1, -1) for a single sample")
    if array.ndim > 4:
        raise ValueError(f"{name} must be 2-D (samples, features), 3-D (samples, height, width) "
                         f"or 4-D (samples, channels, height, width), got a {_describe(array)}")
    if array.shape[0] == 0:
        raise ValueError(f"{name} holds no samples ({_describe(array)})")
    if array.ndim > 2:
        if image_shape is not None:
            _check_image_shape(array.shape[1:], image_shape, name)
        array = array.reshape(array.shape[0], -1)
    if array.shape[1] == 0:
        raise ValueError(f"{name} has samples without features ({_describe(array)})")
    matrix = _as_float32(array)
    # One reduction decides for the common case; the element-wise test runs only to locate a
    # non-finite value (or when large finite values overflowed the sum).
    if not np.isfinite(matrix.sum(dtype=np.float32)):
        bad = np.argwhere(~np.isfinite(matrix))
        if len(bad):
            row, col = bad[0]
            value = array[row, col]
            if np.isfinite(value):
                raise ValueError(f"{name}[{row}, {col}] is {value:.4g}, beyond float32's range "
                                 f"(±{np.finfo(np.float32).max:.3g}), in which the engine "
                                 f"computes: scale {name} down")
            raise ValueError(f"{name} must be finite; {name}[{row}, {col}] is "
                             f"{matrix[row, col]} ({len(bad)} non-finite values)")
    return matrix


def _check_image_shape(shape: tuple[int, ...], expected: tuple[int, int, int], name: str) -> None:
    channels, height, width = expected
    if tuple(shape) in (expected, (height, width) if channels == 1 else None):
        return
    hint = ""
    if tuple(shape) == (height, width, channels):
        hint = f": {name}.transpose(0, 3, 1, 2) puts the channels first"
    raise ValueError(f"{name} holds images of shape {tuple(shape)}, but the model takes "
                     f"images of shape {expected} (channels, height, width: its first "
                     f"convolution's, or the images it was first given){hint}")


def _as_float32(array: NDArray[Any]) -> NDArray[np.float32]:
    """`array` as C-contiguous float32; values beyond float32's range become infinities,
    which the callers report (rather than NumPy's warning)."""
    with np.errstate(over="ignore"):
        return np.ascontiguousarray(array, dtype=np.float32)


def _is_label_dtype(array: NDArray[Any]) -> bool:
    return array.dtype.kind in "biuUSO"


def is_label_dtype(array: NDArray[Any]) -> bool:
    """Whether `array` holds class labels (integers, strings, booleans) rather than values."""
    return _is_label_dtype(array)


@dataclass
class Targets:
    """Targets ready for training: what the engine fits and what metrics compare against."""

    matrix: NDArray[np.float32]
    truth: NDArray[Any]


@dataclass
class TargetEncoder:
    """How targets of one fit are turned into matrices: the loss, the classes, the shape."""

    loss: LossName
    n_outputs: int
    classes: NDArray[Any] | None = None
    one_dim: bool = False

    @classmethod
    def fit(cls, loss: LossName, y: NDArray[Any], n_outputs: int,
            known_classes: NDArray[Any] | None, loss_name: str = "mse") -> TargetEncoder:
        """Decides the encoding from the training targets (and the classes of an earlier fit);
        `loss_name` is the loss the user chose, as refusals name it."""
        if loss == "mse":
            if _is_label_dtype(y):
                raise ValueError(
                    f"loss={loss_name!r} is a regression loss, but y holds class labels "
                    f"({_describe(y)}): use loss='cross_entropy' (or 'auto') to classify, or "
                    f"y.astype(np.float32) for numeric regression targets")
            return cls(loss, n_outputs, None, y.ndim == 1)
        if loss == "binary":
            return cls._fit_binary(y, n_outputs, known_classes)
        if n_outputs < 2:
            hint = ""
            if y.ndim == 1 and y.dtype.kind in "iu":
                hint = (f": y holds integers, which name classes; for regression on them pass "
                        f"loss='mse' (or y.astype(np.float32))")
            raise ValueError(f"cross-entropy needs one model output per class (at least 2), "
                             f"but the model has {n_outputs} output{hint}")
        labels = _as_labels(y)
        if labels is None:  # probability rows: one column per output
            return cls(loss, n_outputs, np.arange(n_outputs) if known_classes is None
                       else known_classes)
        if known_classes is not None:
            return cls(loss, n_outputs, known_classes)
        if labels.dtype.kind in "iu" and labels.min() >= 0 and labels.max() < n_outputs:
            # Integer labels 0..K-1 name the outputs themselves, even when some are absent here.
            return cls(loss, n_outputs, np.arange(n_outputs, dtype=labels.dtype))
        try:
            classes = np.unique(labels)
        except TypeError:
            raise TypeError(f"y's labels cannot be sorted (mixed types?): {_describe(y)}") from None
        if len(classes) != n_outputs:
            raise ValueError(
                f"y has {len(classes)} classes ({_preview(classes)}) but the model has "
                f"{n_outputs} outputs: the last layer needs one output per class")
        return cls(loss, n_outputs, classes)

    @classmethod
    def _fit_binary(cls, y: NDArray[Any], n_outputs: int,
                    known_classes: NDArray[Any] | None) -> TargetEncoder:
        """Binary labels for one logistic output, or an indicator matrix for one per label."""
        if y.ndim == 2 and not (y.shape[1] == 1 and y.dtype.kind in "US"):
            if y.shape[1] != n_outputs:
                raise ValueError(f"y has {y.shape[1]} labels per sample but the model has "
                                 f"{n_outputs} outputs: binary cross-entropy takes one logistic "
                                 f"output per label")
            return cls("binary", n_outputs, None, False)
        labels = _as_labels(y)
        assert labels is not None
        if n_outputs != 1:
            raise ValueError(f"binary cross-entropy on class labels takes one logistic output, "
                             f"but the model has {n_outputs}: end the model with one output, "
                             f"pass a multi-label indicator matrix, or use loss='cross_entropy'")
        if known_classes is not None:
            return cls("binary", 1, known_classes, True)
        classes = np.unique(labels)
        if labels.dtype.kind in "biu" and set(classes.tolist()) <= {0, 1}:
            classes = np.array([0, 1], dtype=labels.dtype)  # 0 and 1 name no and yes themselves
        if len(classes) != 2:
            raise ValueError(f"binary cross-entropy needs labels of 2 classes, but y has "
                             f"{len(classes)} ({_preview(classes)}): use loss='cross_entropy' "
                             f"for more classes")
        return cls("binary", 1, classes, True)

    def encode(self, y: NDArray[Any], *, name: str = "y") -> Targets:
        """The training matrix and the metric truth for targets `y` of this fit's kind."""
        if self.loss == "mse":
            return self._encode_regression(y, name)
        if self.loss == "binary" and not self.one_dim:
            return self._encode_indicators(y, name)
        labels = _as_labels(y, name=name)
        if labels is None:
            if self.loss == "binary":
                raise ValueError(f"{name} must hold one class label per sample for this model "
                                 f"(one logistic output), got a {_describe(y)}")
            return self._encode_probabilities(y, name)
        assert self.classes is not None
        try:
            index = np.searchsorted(self.classes, labels)
            index = np.minimum(index, len(self.classes) - 1)
            unknown = self.classes[index] != labels
        except TypeError:
            raise TypeError(f"{name}'s labels ({labels.dtype}) cannot be compared with the "
                            f"classes {_preview(self.classes)} ({self.classes.dtype})") from None
        if np.any(unknown):
            raise ValueError(f"{name} holds labels that are not among the classes "
                             f"{_preview(self.classes)}: {_preview(np.unique(labels[unknown]))}")
        if self.loss == "binary":
            return Targets(index.astype(np.float32).reshape(-1, 1), self.classes[index])
        matrix = np.zeros((len(labels), self.n_outputs), dtype=np.float32)
        matrix[np.arange(len(labels)), index] = 1.0
        return Targets(matrix, self.classes[index])

    def _encode_indicators(self, y: NDArray[Any], name: str) -> Targets:
        if y.ndim != 2 or y.shape[1] != self.n_outputs:
            raise ValueError(f"{name} must be a multi-label indicator matrix with "
                             f"{self.n_outputs} columns, got a {_describe(y)}")
        if y.dtype.kind not in "biuf":
            raise TypeError(f"{name} must hold 0/1 indicators (or probabilities in [0, 1]), got "
                            f"a {_describe(y)}")
        matrix = _as_float32(y)
        if not np.all(np.isfinite(matrix)) or np.any(matrix < 0) or np.any(matrix > 1):
            raise ValueError(f"{name} must hold 0/1 indicators (or probabilities in [0, 1]) for "
                             f"binary cross-entropy")
        return Targets(matrix, y)

    def _encode_probabilities(self, y: NDArray[Any], name: str) -> Targets:
        if y.shape[1] != self.n_outputs:
            raise ValueError(f"{name} has rows of {y.shape[1]} class probabilities but the "
                             f"model has {self.n_outputs} outputs")
        matrix = np.ascontiguousarray(y, dtype=np.float32)
        sums = matrix.sum(axis=1, dtype=np.float64)
        if not np.all(np.isfinite(matrix)) or np.any(matrix < 0) or np.any(abs(sums - 1) > 1e-3):
            raise ValueError(f"{name}'s rows must be one-hot or class probabilities (each row "
                             f"non-negative, summing to 1) for cross-entropy")
        assert self.classes is not None
        return Targets(matrix, self.classes[matrix.argmax(axis=1)])

    def _encode_regression(self, y: NDArray[Any], name: str) -> Targets:
        if _is_label_dtype(y):
            raise ValueError(f"{name} holds class labels ({_describe(y)}) but this model was "
                             f"fitted for regression (loss='mse')")
        if y.ndim == 1:
            y = y.reshape(-1, 1)
        if y.ndim != 2:
            raise ValueError(f"{name} must be 1-D (one target per sample) or 2-D (samples, "
                             f"targets) for regression, got a {_describe(y)}")
        if y.shape[1] != self.n_outputs:
            hint = ""
            if y.shape[1] == 1 and self.n_outputs > 1 and np.all(y == np.round(y)):
                hint = (f" (float targets mean regression; to classify class labels stored as "
                        f"floats, pass loss='cross_entropy' or {name}.astype(int))")
            raise ValueError(f"{name} has {y.shape[1]} targets per sample but the model has "
                             f"{self.n_outputs} outputs{hint}")
        matrix = _as_float32(y)
        if not np.all(np.isfinite(matrix)):
            beyond = " and within float32's range" if np.all(np.isfinite(y)) else ""
            raise ValueError(f"{name} must be finite{beyond} for regression")
        return Targets(matrix, matrix.reshape(-1) if self.one_dim else matrix)

    def class_index(self, matrix: NDArray[np.float32]) -> NDArray[np.intp] | None:
        """Each row's class (an index into ``classes``) from its training matrix, for
        one-label-per-sample targets; None for values and multi-label targets."""
        if self.loss == "cross_entropy":
            index: NDArray[np.intp] = matrix.argmax(axis=1)
            return index
        if self.loss == "binary" and self.one_dim:
            return (matrix[:, 0] > 0.5).astype(np.intp)
        return None

    def decode(self, outputs: NDArray[np.float32]) -> NDArray[Any]:
        """Predictions in the targets' own terms: labels, or values shaped like y."""
        if self.loss == "mse":
            return outputs.reshape(-1) if self.one_dim else outputs
        if self.loss == "binary":
            yes = (outputs > 0).astype(np.intp)
            if not self.one_dim:
                return yes
            assert self.classes is not None
            decoded: NDArray[Any] = self.classes[yes[:, 0]]
            return decoded
        assert self.classes is not None
        labels: NDArray[Any] = self.classes[outputs.argmax(axis=1)]
        return labels


def _as_labels(y: NDArray[Any], *, name: str = "y") -> NDArray[Any] | None:
    """1-D class labels of `y`, or None when `y` holds rows of class probabilities."""
    if y.ndim == 2 and y.shape[1] == 1 and _is_label_dtype(y):
        y = y.reshape(-1)
    if y.ndim == 2:
        return None
    if y.ndim != 1:
        raise ValueError(f"{name} must be 1-D class labels or 2-D rows of class probabilities "
                         f"for classification, got a {_describe(y)}")
    if y.dtype.kind == "f":
        if not np.all(np.isfinite(y)) or np.any(y != np.round(y)):
            raise ValueError(f"{name} must hold class labels for classification, but it holds "
                             f"non-integral floats ({_describe(y)}): use loss='mse' for "
                             f"regression")
        largest = float(np.abs(y).max()) if y.size else 0.0
        if largest >= 2.0**63:  # beyond int64, as labels turn into
            raise ValueError(f"{name} holds integral floats as large as {largest:.4g}, beyond the "
                             f"64-bit integers class labels become: encode the labels as "
                             f"0..K-1, or use loss='mse' for regression")
        return y.astype(np.int64)
    if y.dtype.kind == "O":
        if not all(isinstance(v, (str, int, np.integer, bool, np.bool_)) for v in y):
            raise TypeError(f"{name} must hold class labels (integers or strings), got "
                            f"{_describe(y)} with other objects")
    return y


def _preview(values: NDArray[Any], limit: int = 6) -> str:
    shown = ", ".join(repr(v.item() if hasattr(v, "item") else v) for v in values[:limit])
    return f"[{shown}{', ...' if len(values) > limit else ''}]"


def as_targets(y: ArrayLike, n_samples: int, *, name: str = "y", x_name: str = "X") -> NDArray[Any]:
    """`y` as an array with one entry (or row) per sample of the matching inputs."""
    try:
        array = np.asarray(y)
    except ValueError as error:
        raise ValueError(f"{name} must be a rectangular array: {error}") from None
    if array.ndim == 0 or array.ndim > 2:
        raise ValueError(f"{name} must be 1-D (a label or value per sample) or 2-D (a row per "
                         f"sample), got a {_describe(array)}")
    if len(array) != n_samples:
        raise ValueError(f"{x_name} has {n_samples} samples but {name} has {len(array)}")
    return array


def sample_weights(sample_weight: ArrayLike | None, class_weight: dict[Any, float] | str | None,
                   encoder: TargetEncoder, targets: Targets, n_samples: int
                   ) -> NDArray[np.float32] | None:
    """Each sample's weight from `sample_weight` and `class_weight` (None: unweighted).

    ``class_weight`` maps class labels to weights, or is ``"balanced"``: ``n_samples /
    (n_classes * count)`` per class, as scikit-learn's ``compute_class_weight`` gives it (the
    classes being those present in y). Weights must be finite and not negative, and some must
    be above 0.
    """
    weights = None
    if sample_weight is not None:
        got = type(sample_weight).__name__
        try:
            weights = np.asarray(sample_weight)
            if weights.dtype.kind == "c":  # a cast would drop the imaginary parts
                got = _describe(weights)
                raise TypeError(got)
            weights = weights.astype(np.float64)
        except (TypeError, ValueError):
            raise TypeError(f"sample_weight must be real numbers, one per sample, got "
                            f"{got}") from None
        if weights.ndim == 0:
            weights = np.full(n_samples, float(weights))
        if weights.shape != (n_samples,):
            raise ValueError(f"sample_weight must hold one weight per sample ({n_samples}), got "
                             f"shape {weights.shape}")
        _check_weights(weights, "sample_weight")
    if class_weight is not None:
        index = encoder.class_index(targets.matrix)
        if index is None or encoder.classes is None:
            raise ValueError("class_weight needs one class label per sample (cross-entropy or "
                             "binary cross-entropy on labels)")
        classes = encoder.classes
        if isinstance(class_weight, str):
            if class_weight != "balanced":
                raise ValueError(f"class_weight must be a dict {{label: weight}} or 'balanced', "
                                 f"got {class_weight!r}")
            counts = np.bincount(index, minlength=len(classes)).astype(np.float64)
            present = counts > 0
            per_class = np.ones(len(classes))
            per_class[present] = n_samples / (present.sum() * counts[present])
        elif isinstance(class_weight, dict):
            per_class = np.ones(len(classes))
            known = {(c.item() if hasattr(c, "item") else c): i for i, c in enumerate(classes)}
            unknown = [label for label in class_weight
                       if (label.item() if hasattr(label, "item") else label) not in known]
            if unknown:
                raise ValueError(f"class_weight names labels that are not classes of y: "
                                 f"{unknown!r} (the classes are {_preview(classes)})")
            for label, weight in class_weight.items():
                if not isinstance(weight, (numbers.Real, np.bool_)):
                    raise TypeError(f"class_weight must map labels to numbers, got {weight!r} "
                                    f"for {label!r}")
                per_class[known[label.item() if hasattr(label, "item") else label]] = weight
            _check_weights(per_class, "class_weight")
        else:
            raise TypeError(f"class_weight must be a dict {{label: weight}} or 'balanced', got "
                            f"{type(class_weight).__name__}")
        weights = per_class[index] * (1.0 if weights is None else weights)
    if weights is None:
        return None
    if not weights.sum() > 0:
        raise ValueError("the sample weights are all zero: nothing would be trained")
    result: NDArray[np.float32] = weights.astype(np.float32)
    return result


def _check_weights(weights: NDArray[np.float64], name: str) -> None:
    bad = ~np.isfinite(weights) | (weights < 0)
    if np.any(bad):
        where = int(np.argmax(bad))
        raise ValueError(f"{name} must be finite and not negative; entry {where} is "
                         f"{weights.ravel()[where]}")


def with_weights(matrix: NDArray[np.float32], weights: NDArray[np.float32] | None
                 ) -> NDArray[np.float32]:
    """The training matrix with each sample's weight as one more, last column (as weighted
    engine losses read it), or the matrix itself without weights."""
    if weights is None:
        return matrix
    return np.ascontiguousarray(np.hstack([matrix, weights.reshape(-1, 1)]), dtype=np.float32)
