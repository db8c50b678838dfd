"""Models: ``Module`` (layers register themselves when assigned), ``Sequential``, and saving."""

from __future__ import annotations

import functools
import json
import math
import os
import shutil
import struct
import tempfile
import zipfile
import zlib
from collections.abc import Iterable, Iterator, Sequence
from typing import Any, TypeVar, cast

import numpy as np
from numpy.typing import ArrayLike, NDArray

import crv_core

from . import _metrics
from ._callbacks import EarlyStopping, History
from ._checks import check_float, check_int
from ._data import TargetEncoder, as_features, as_targets, is_label_dtype
from ._losses import LOSSES, TARGET_KINDS, Loss, resolve_loss
from . import _activations, _native, _onnx  # noqa: F401 - every layer class is registered
from ._layers import (LAYER_TYPES, _Layer, layer_input_shape, layer_input_width,
                      layer_output_shape, layer_output_width, note_reached, noting_reached)
from ._optim import Optimizer, Schedule
from ._pickling import reduce_module
from ._threads import engine_threads
from ._training import CallbackLike, exclusive_fit, fit as _fit, gate_of
from ._weights import (damaged, file_kind, mismatch, open_regular, read_shapes,
                       weights_file_size, zip_members)

MODEL_FORMAT = "corvane.model"
MODEL_VERSION = 1
# predict hands the engine batches whose widest activation holds at most this many values
# (64 MiB of float32): large enough that the engine's per-call costs vanish, small enough to
# bound its working memory.
PREDICT_CHUNK_VALUES = 1 << 24

_LayerT = TypeVar("_LayerT", bound=crv_core.Layer)
Shape = tuple[int, ...]


def _shapes_fit(given: Shape, expected: Shape) -> bool:
    """Whether a layer expecting `expected` takes an input of shape `given` (an image, read as
    its flat rows, fits a layer of plain features of the same number)."""
    if len(given) == 3 and len(expected) == 3:
        return given == expected
    return math.prod(given) == math.prod(expected)


def _check_ready(model: crv_core.Module, doing: str) -> None:
    """Raises the TypeError of a subclass whose __init__ did not call super().__init__()."""
    if "_corvane_children" not in vars(model):
        name = type(model).__name__
        raise TypeError(f"{name}.__init__() must call super().__init__() before {doing} "
                        f"(corvane.Module sets up the engine's module there)")


def _open_layers(module: Module, prefix: str = "") -> list[str]:
    """The layers of `module` still waiting for their first batch to know their input sizes."""
    names = []
    for name, child in module.named_children():
        if isinstance(child, Module):
            names += _open_layers(child, f"{prefix}{name}.")
        elif not _native.is_built(child):
            names.append(f"{prefix}{name} ({child!r})")
    return names


def _check_sized(model: Module, doing: str) -> None:
    """Refuses to save or load weights that layers of open sizes do not have yet."""
    waiting = _open_layers(model)
    if waiting:
        raise RuntimeError(f"{type(model).__name__} has no weights to {doing} yet: "
                           f"{', '.join(waiting)} take their input sizes from the first batch; "
                           f"run fit or predict once, or give those sizes")


def _check_forward(model: crv_core.Module) -> None:
    if type(model).forward is crv_core.Module.forward:
        raise NotImplementedError(f"{type(model).__name__} has no forward(x): define it to say "
                                  f"how the layers transform a batch")


def _holds_layers(value: object) -> bool:
    """Whether `value` is a plain container (list, tuple, set, dict) with a layer in it."""
    if isinstance(value, dict):
        value = list(value.values())
    return isinstance(value, (list, tuple, set, frozenset)) and any(
        isinstance(item, crv_core.Layer) for item in value)


def _distinct(tensors: Iterable[crv_core.Tensor]) -> list[crv_core.Tensor]:
    """`tensors` without repeats: a layer used at two places lists its tensors twice."""
    seen: set[int] = set()
    distinct = []
    for tensor in tensors:
        address = tensor.data.__array_interface__["data"][0]
        if address not in seen:
            seen.add(address)
            distinct.append(tensor)
    return distinct


def _layer_repr(layer: crv_core.Layer) -> str:
    if isinstance(layer, (_Layer, Module)):
        return repr(layer)
    shapes = ", ".join("x".join(map(str, t.data.shape)) for t in layer.parameters())
    return f"crv_core.{type(layer).__name__}({shapes})"


class Module(crv_core.Module):
    """A model whose forward pass you write in Python; the layers you assign as attributes
    register themselves with the engine, in assignment order, under the attribute's name.

    A subclass calls ``super().__init__()`` first, assigns its layers (corvane layers, engine
    layers or other modules), and defines ``forward(x)``, which receives and returns engine
    tensors and calls the layers on them. ``forward`` runs once when training starts (the
    engine records the operations it performs and replays them natively for every batch) and
    once per ``predict`` call, so it must not branch on the data.

    Fitted attributes: ``classes_`` (the class labels of a classifier, in output order) and
    ``history_`` (the History of the last ``fit``).

    Example:
        >>> import numpy as np, corvane
        >>> class Net(corvane.Module):
        ...     def __init__(self):
        ...         super().__init__()
        ...         self.hidden = corvane.Dense(4, 16)
        ...         self.act = corvane.ReLU()
        ...         self.out = corvane.Dense(16, 3)
        ...     def forward(self, x):
        ...         return self.out(self.act(self.hidden(x)))
        >>> net = Net()
        >>> sorted(net.named_parameters())
        ['hidden.bias', 'hidden.weight', 'out.bias', 'out.weight']
        >>> net.predict(np.zeros((2, 4))).shape
        (2, 3)
    """

    def __init__(self) -> None:
        super().__init__()
        object.__setattr__(self, "_corvane_children", {})
        object.__setattr__(self, "_corvane_encoder", None)
        object.__setattr__(self, "_corvane_l2", 0.0)
        object.__setattr__(self, "_corvane_metric_names", [])
        object.__setattr__(self, "_corvane_input_image", None)
        object.__setattr__(self, "_corvane_input_features", None)

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        init = cls.__dict__.get("__init__")
        if init is None or getattr(init, "_corvane_checked", False):
            return

        @functools.wraps(init)
        def checked_init(self: Module, *args: Any, **kwargs: Any) -> None:
            # The outermost __init__'s arguments rebuild the module when it is unpickled.
            outermost = "_corvane_init_arguments" not in vars(self)
            if outermost:
                object.__setattr__(self, "_corvane_init_arguments", (args, kwargs))
            init(self, *args, **kwargs)
            if type(self) is cls:
                _check_ready(self, "returning")
            if outermost and "_corvane_children" in vars(self):
                object.__setattr__(self, "_corvane_init_children",
                                   len(vars(self)["_corvane_children"]))

        checked_init._corvane_checked = True  # type: ignore[attr-defined]
        setattr(cls, "__init__", checked_init)

    def __reduce__(self) -> tuple[Any, ...]:
        # Engine objects do not pickle: the module carries its architecture (or __init__'s
        # arguments), its tensors' values and its fitted state instead (_pickling.py).
        _check_ready(self, "pickling")
        with gate_of(self).reading():
            return reduce_module(self)

    def __call__(self, x: crv_core.Tensor) -> crv_core.Tensor:
        if isinstance(x, _onnx.Value):  # exported, not computed (corvane.exchange.to_onnx)
            return self.forward(x)
        if not isinstance(x, crv_core.Tensor):
            raise TypeError(f"{type(self).__name__} is called on the engine's Tensors inside a "
                            f"forward pass, not on a {type(x).__module__}.{type(x).__name__}: "
                            f"model.predict(X) runs it on NumPy data")
        note_reached(self)
        if "_corvane_called_on" not in vars(self):
            # A module inside another sees its first input only here: unpickling sizes the
            # layers that take their sizes from it (_pickling.py) with an input of this shape.
            object.__setattr__(self, "_corvane_called_on",
                               (int(x.data.shape[1]), _native.image_of(x)))
        return super().__call__(x)

    # --- children -------------------------------------------------------------------------
    def __setattr__(self, name: str, value: Any) -> None:
        # corvane's own state lives under this prefix, out of the way of a model's attributes.
        if name.startswith("_corvane_"):
            raise AttributeError(f"{type(self).__name__}.{name}: names starting with _corvane_ "
                                 f"are corvane's own")
        children = vars(self).get("_corvane_children")
        if isinstance(value, crv_core.Layer):
            if children is None:
                _check_ready(self, f"assigning the layer {name!r}")
            assert children is not None
            if name in children and children[name] is not value:
                raise AttributeError(
                    f"{type(self).__name__}.{name} already holds a registered layer, which the "
                    f"engine cannot drop: build the module with its final layers")
            if all(child is not value for child in children.values()):
                self.register_module(name, value)
        elif children is not None and name in children:
            raise AttributeError(f"{type(self).__name__}.{name} holds a registered layer, which "
                                 f"the engine cannot drop: it cannot be replaced by "
                                 f"{type(value).__name__}")
        elif _holds_layers(value):
            raise TypeError(f"{type(self).__name__}.{name}: layers in a {type(value).__name__} are "
                            f"not registered, so they would not be trained or saved; use "
                            f"corvane.Sequential(...) to hold several layers")
        object.__setattr__(self, name, value)

    def __delattr__(self, name: str) -> None:
        if name in vars(self).get("_corvane_children", {}):
            raise AttributeError(f"{type(self).__name__}.{name} is a registered layer, which the "
                                 f"engine cannot drop")
        object.__delattr__(self, name)

    def register_module(self, name: str, layer: _LayerT) -> _LayerT:
        """Registers `layer` under `name` (assigning it as an attribute does this for you).

        Returns the layer itself. A layer is registered once, whatever else refers to it.

        Example:
            >>> import corvane
            >>> model = corvane.Module()
            >>> dense = model.register_module("fc", corvane.Dense(2, 2))
            >>> list(model.named_parameters())
            ['fc.bias', 'fc.weight']
        """
        _check_ready(self, f"registering the layer {name!r}")
        if not isinstance(name, str):
            raise TypeError(f"register_module: the name must be a str, not {type(name).__name__}")
        # Tensors are named "child.tensor" and "child.grandchild.tensor": a dot in a child's
        # name would let two tensors share one name, and one of them would not be saved.
        if not name or "." in name:
            problem = "cannot be empty" if not name else "cannot contain '.'"
            raise ValueError(f"register_module: the name {name!r} {problem}: name each layer "
                             f"as an attribute would be named")
        if not isinstance(layer, crv_core.Layer):
            raise TypeError(f"register_module needs a layer, not {type(layer).__name__}")
        children: dict[str, crv_core.Layer] = vars(self)["_corvane_children"]
        if name in children:
            if children[name] is layer:
                return layer
            raise ValueError(f"{type(self).__name__} already has a layer called {name!r}")
        super().register_module(name, layer)
        children[name] = layer
        return layer

    def named_children(self) -> list[tuple[str, crv_core.Layer]]:
        """The registered layers and modules with their names, in registration order.

        Example:
            >>> import corvane
            >>> [name for name, _ in corvane.Sequential(corvane.Dense(2, 3), corvane.ReLU()).named_children()]
            ['0', '1']
        """
        _check_ready(self, "listing its layers")
        return list(vars(self)["_corvane_children"].items())

    def parameters(self) -> list[crv_core.Tensor]:
        """The trainable tensors of every registered layer, in registration order.

        Example:
            >>> import corvane
            >>> [t.data.shape for t in corvane.Sequential(corvane.Dense(2, 3)).parameters()]
            [(2, 3), (1, 3)]
        """
        _check_ready(self, "listing its parameters")
        return _distinct(super().parameters())

    def named_parameters(self) -> dict[str, crv_core.Tensor]:
        """Every saved tensor (batch-norm running statistics too) under its dotted name.

        Example:
            >>> import corvane
            >>> list(corvane.Sequential(corvane.BatchNorm1d(2)).named_parameters())
            ['0.bias', '0.running_mean', '0.running_var', '0.weight']
        """
        _check_ready(self, "listing its parameters")
        return super().named_parameters()

    @property
    def in_features(self) -> int | None:
        """Features per input sample the model requires, when it can tell (else None)."""
        return None

    def output_width(self, input_width: int | None) -> int | None:
        """Outputs per sample for inputs of `input_width` features, when known without running."""
        return None

    def _widest_activation(self) -> int:
        """Values per sample of the widest activation, as far as the layers tell."""
        widest = 1
        for _, layer in self.named_children():
            if isinstance(layer, Module):
                widest = max(widest, layer._widest_activation())
            else:
                widest = max(widest, layer_output_width(layer, layer_input_width(layer)) or 1)
        return widest

    # --- prediction -----------------------------------------------------------------------
    def _predict_rows(self, matrix: NDArray[np.float32]) -> NDArray[np.float32]:
        """The engine's predict over a checked float32 matrix, a bounded block at a time (a
        fit running on another thread finishes its epoch first)."""
        rows = max(1, PREDICT_CHUNK_VALUES // max(matrix.shape[1], self._widest_activation()))
        image = self._image_shape()
        with gate_of(self).reading():
            # The forward runs once per block: the first shows which layers it reaches.
            layers: list[object] = []
            with noting_reached(layers):
                first = _native.predict(self, matrix[:rows], image)
            self._check_reached(layers)
            if len(matrix) <= rows:
                return first
            parts = [first] + [_native.predict(self, matrix[start:start + rows], image)
                               for start in range(rows, len(matrix), rows)]
        outputs: NDArray[np.float32] = np.concatenate(parts)
        return outputs

    def _check_reached(self, layers: list[object]) -> None:
        """Refuses a forward that ran corvane layers or modules the model does not hold: fit
        would not train them, save_weights would not save them, and load_weights would leave
        them as they are."""
        held: set[int] = {id(self)}
        opaque = False
        pending: list[crv_core.Layer] = [self]
        while pending:
            module = pending.pop()
            if isinstance(module, Module):
                for _, child in module.named_children():
                    if id(child) not in held:
                        held.add(id(child))
                        pending.append(child)
            elif isinstance(module, crv_core.Module):
                opaque = True  # an engine module, whose children Python cannot list
        stray = [layer for layer in layers if id(layer) not in held]
        if stray and opaque:  # those inside engine modules are known by their tensors
            addresses = {t.data.__array_interface__["data"][0]
                         for t in self.named_parameters().values()}
            stray = [layer for layer in stray if isinstance(layer, crv_core.Layer) and any(
                t.data.__array_interface__["data"][0] not in addresses
                for t in layer.parameters())]
        if stray:
            layer = cast(crv_core.Layer, stray[0])
            raise TypeError(
                f"{type(self).__name__}.forward runs {_layer_repr(layer)}, which is not "
                f"registered with the model (it is kept in a container, a class attribute or "
                f"elsewhere the model cannot see), so fit would not train it and save_weights "
                f"would not save it: assign it as an attribute of the module, or hold several "
                f"layers in corvane.Sequential")

    def _output_width_for(self, features: NDArray[np.float32]) -> int:
        """Checks that the model accepts `features` and returns its number of outputs."""
        expected = self.in_features
        if expected is not None and expected != features.shape[1]:
            raise ValueError(f"X has {features.shape[1]} features per sample but "
                             f"{type(self).__name__} expects {expected}")
        _check_forward(self)
        try:
            return int(self._predict_rows(features[:1]).shape[1])
        except ValueError as error:
            raise ValueError(f"{type(self).__name__} cannot take X with {features.shape[1]} "
                             f"features per sample: {error}") from error

    def _image_shape(self) -> tuple[int, int, int] | None:
        """(channels, height, width) of the images the model reads: those it was first given,
        or those its first layer requires (None: plain features)."""
        image: tuple[int, int, int] | None = vars(self).get("_corvane_input_image")
        return image if image is not None else self._first_layer_image()

    def _first_layer_image(self) -> tuple[int, int, int] | None:
        """The image shape the model's first layer (the first registered) requires, when it
        tells: a convolution's, or that of a module that starts with one."""
        children = vars(self).get("_corvane_children")
        if not children:
            return None
        first = next(iter(children.values()))
        if isinstance(first, Module):
            return first._image_shape()
        shape = layer_input_shape(first)
        if shape is None or len(shape) != 3:
            return None
        return (shape[0], shape[1], shape[2])

    def _image_shape_for(self, X: ArrayLike) -> tuple[int, int, int] | None:
        """The model's image shape, which the first images it is given fix (N x H x W images
        have one channel)."""
        known = self._image_shape()
        if known is None:
            shape = np.shape(X)
            if len(shape) == 4:
                known = (int(shape[1]), int(shape[2]), int(shape[3]))
            elif len(shape) == 3:
                known = (1, int(shape[1]), int(shape[2]))
            if known is not None and min(known) > 0:
                object.__setattr__(self, "_corvane_input_image", known)
        if known is None and len(np.shape(X)) == 2 and np.shape(X)[1] > 0:
            object.__setattr__(self, "_corvane_input_features", int(np.shape(X)[1]))
        return known

    def _features(self, X: ArrayLike) -> NDArray[np.float32]:
        features = as_features(X, image_shape=self._image_shape_for(X))
        expected = self.in_features
        if expected is not None and expected != features.shape[1]:
            raise ValueError(f"X has {features.shape[1]} features per sample but "
                             f"{type(self).__name__} expects {expected}")
        return features

    def predict(self, X: ArrayLike) -> NDArray[np.float32]:
        """The model's raw outputs (a classifier's logits, not probabilities), one row per sample.

        Runs in evaluation mode (dropout off, batch normalisation on its running statistics) and
        leaves the mode as it was. `X` is anything NumPy turns into a 2-D array (samples,
        features), or images ``(N, H, W)``/``(N, C, H, W)``, which are flattened.

        Example:
            >>> import numpy as np, corvane
            >>> corvane.Sequential(corvane.Dense(3, 2)).predict(np.ones((4, 3))).shape
            (4, 2)
        """
        _check_ready(self, "predicting")
        _check_forward(self)
        return self._predict_rows(self._features(X))

    def _encoder_for_outputs(self) -> TargetEncoder | None:
        encoder: TargetEncoder | None = vars(self).get("_corvane_encoder")
        return encoder

    def predict_proba(self, X: ArrayLike) -> NDArray[np.float32]:
        """Class probabilities: the softmax of a classifier's outputs, one row per sample.

        Example:
            >>> import numpy as np, corvane
            >>> p = corvane.Sequential(corvane.Dense(3, 4)).predict_proba(np.ones((2, 3)))
            >>> p.shape, bool(np.allclose(p.sum(axis=1), 1))
            ((2, 4), True)
        """
        _check_ready(self, "predicting")
        self._require_classifier("predict_proba")
        logits = self.predict(X)
        encoder = self._encoder_for_outputs()
        if encoder is not None and encoder.loss == "binary":
            # Logistic outputs: each column's own probability (of the second class, for labels).
            yes = 1.0 / (1.0 + np.exp(-logits.astype(np.float64)))
            return (np.hstack([1.0 - yes, yes]) if encoder.one_dim else yes).astype(np.float32)
        shifted = np.exp(logits - logits.max(axis=1, keepdims=True))
        probabilities: NDArray[np.float32] = shifted / shifted.sum(axis=1, keepdims=True)
        return probabilities

    def predict_labels(self, X: ArrayLike) -> NDArray[Any]:
        """Predicted class labels (from ``classes_`` after fit; output indices before).

        Example:
            >>> import numpy as np, corvane
            >>> corvane.Sequential(corvane.Dense(3, 4)).predict_labels(np.ones((2, 3))).shape
            (2,)
        """
        _check_ready(self, "predicting")
        self._require_classifier("predict_labels")
        outputs = self.predict(X)
        encoder = self._encoder_for_outputs()
        if encoder is not None and (encoder.classes is not None or encoder.loss == "binary"):
            return encoder.decode(outputs)
        labels: NDArray[Any] = outputs.argmax(axis=1)
        return labels

    def _require_classifier(self, method: str) -> None:
        encoder = self._encoder_for_outputs()
        if encoder is not None and encoder.loss == "mse":
            raise RuntimeError(f"{method} is for classifiers, but {type(self).__name__} was "
                               f"fitted for regression (loss='mse'): use predict")

    @property
    def classes_(self) -> NDArray[Any]:
        """The class labels seen by ``fit``, in the order of the model's outputs."""
        encoder = self._encoder_for_outputs()
        if encoder is None or encoder.classes is None:
            raise AttributeError(f"{type(self).__name__} has no classes_: it has not been fitted "
                                 f"as a classifier")
        return encoder.classes

    # --- training -------------------------------------------------------------------------
    def _classes_for(self, loss: str) -> NDArray[Any] | None:
        encoder = self._encoder_for_outputs()
        return encoder.classes if encoder is not None and encoder.loss == loss else None

    def _fit_start(self, encoder: TargetEncoder, loss: Loss, l2: float,
                   metrics: dict[str, _metrics.MetricFunction], history: History) -> None:
        object.__setattr__(self, "_corvane_encoder", encoder)
        object.__setattr__(self, "_corvane_loss", loss)
        object.__setattr__(self, "_corvane_l2", l2)
        # Built-in metrics are kept by name (a saved model keeps them); others as functions,
        # which evaluate() uses too (they are not pickled: a lambda cannot be).
        object.__setattr__(self, "_corvane_metric_names",
                           [name for name, f in metrics.items() if _metrics.builtin(name, f)])
        object.__setattr__(self, "_corvane_custom_metrics",
                           {name: f for name, f in metrics.items() if not _metrics.builtin(name, f)})
        object.__setattr__(self, "history_", history)

    def fit(self, X: ArrayLike, y: ArrayLike, *, epochs: int, batch_size: int = 32,
            loss: str | Loss = "auto", optimizer: str | Optimizer = "adam", l2: float = 0.0,
            sample_weight: ArrayLike | None = None,
            class_weight: dict[Any, float] | str | None = None,
            validation_data: tuple[ArrayLike, ArrayLike] | None = None,
            validation_split: float = 0.0, split: str = "last", shuffle: bool = True,
            early_stopping: EarlyStopping | None = None, scheduler: Schedule | None = None,
            callbacks: Sequence[CallbackLike] = (), metrics: Sequence[_metrics.Metric] = (),
            verbose: int = 1, seed: int | None = None,
            checkpoint: str | os.PathLike[str] | None = None,
            resume: bool | str = False, n_threads: int | None = None) -> History:
        """Trains the model on `X` and `y`; returns the History of the epochs.

        Each epoch runs natively: one replayed pass over the shuffled training batches and one
        evaluation pass over the validation data. Between epochs Python records the history,
        computes metrics, applies the learning-rate schedule, early stopping and callbacks, and
        writes progress and checkpoints. Calling ``fit`` again continues from the current
        weights with a fresh optimizer.

        Args:
            X: samples in rows (anything NumPy converts), or images (N, H, W) / (N, C, H, W).
            y: class labels (integers or strings, 1-D) or one-hot/probability rows for a
                classifier; floats (1-D or 2-D) for regression.
            epochs: number of epochs to train (the total, when resuming).
            batch_size: samples per training batch.
            loss: a name, or a corvane loss object (``corvane.Huber(delta=0.5)``, ...):
                ``"cross_entropy"`` (softmax cross-entropy), ``"binary_crossentropy"``
                (logistic outputs: binary labels with one output, or a multi-label indicator
                matrix), ``"mse"`` (squared error summed over the outputs, averaged over
                samples), ``"mae"``, ``"huber"``, ``"poisson"``, or ``"auto"``: float targets
                mean regression, anything else classification (cross-entropy).
            optimizer: ``"adam"``, ``"sgd"``, ``"adamw"``, ``"rmsprop"``, or an object
                (``corvane.SGD(0.1, momentum=0.9, nesterov=True)``, ``corvane.AdamW(...)``, ...).
            sample_weight: one finite, non-negative weight per sample: every loss becomes the
                weighted mean ``sum(w * l) / sum(w)`` (a weight of 2 counts a sample twice).
            class_weight: ``{label: weight}`` or ``"balanced"`` (``n_samples / (n_classes *
                count)``, as scikit-learn computes it): each sample's weight is multiplied by
                its class's.
            l2: strength of the L2 penalty ``0.5 * l2 * sum(w**2)`` over every trainable tensor;
                the losses recorded include it.
            validation_data: ``(X_val, y_val)`` evaluated after every epoch.
            validation_split: fraction of the samples held out for validation instead.
            split: which samples `validation_split` holds out: ``"last"`` (the last ones,
                before shuffling, as Keras does) or ``"stratified"`` (drawn from the run's
                seed, each class in proportion, as scikit-learn's early stopping does). A
                ``corvane.ValidationSplitWarning`` says when the held-out part lacks classes.
            shuffle: reshuffle the training samples every epoch.
            early_stopping: a ``corvane.EarlyStopping``.
            scheduler: a callable ``(epoch, learning_rate) -> learning_rate`` called before
                every epoch, such as ``corvane.StepLR(step_size, gamma)``, or a schedule the
                engine applies after every batch: ``corvane.WarmupCosine(...)``,
                ``corvane.OneCycle(...)``.
            callbacks: ``corvane.Callback`` objects or functions ``(epoch, logs)``; a true
                return value stops training after that epoch.
            metrics: ``"accuracy"`` (or ``"acc"``) for classifiers; ``"mae"``, ``"rmse"``,
                ``"r2"`` for regression; or callables ``(y_true, y_pred) -> float`` taking
                labels or values like ``y``, named by their ``__name__`` or as
                ``(name, function)`` pairs (a dict maps names to functions; a lambda or a
                ``functools.partial`` needs one). Each is computed on the training samples (in
                evaluation mode, after the epoch) and, as ``val_<name>``, on the validation
                samples.
            verbose: 0 silent; 1 one line of metrics per epoch, broken to a terminal's width
                above a progress bar there (with tqdm), one output replaced every epoch in a
                notebook; 2 one line per epoch. Lines go to ``sys.stdout``.
            seed: makes shuffling and dropout repeatable (weights are drawn when layers are
                built: call ``corvane.set_seed`` before building the model). Without it, the
                run's seed is drawn from the engine's generator and kept in
                ``history.params["seed"]``.
            checkpoint: a directory where the full training state is saved after every epoch:
                an empty one, or one that fit wrote before (fit deletes only its own files).
            resume: continue the fit saved in `checkpoint` (same data and settings) from its
                last completed epoch; the result equals an uninterrupted fit bit for bit.
                ``"auto"`` resumes when `checkpoint` holds a checkpoint and starts a new fit
                otherwise.
            n_threads: engine threads for this fit (None: ``corvane.get_num_threads()``). The
                results do not depend on it; one thread is the right choice beside other
                trainings or other busy processes.

        Returns:
            The History (also kept as ``history_``).

        A model runs one fit at a time: starting another from a callback or another thread
        raises RuntimeError.

        Ctrl-C stops training within a batch or two and raises KeyboardInterrupt; the model
        keeps the weights of its last completed batch, or its best epoch's weights when
        early stopping restores them (all of them: a second Ctrl-C waits for the restore).

        A loss (or weights) turning NaN or infinite stops training at that epoch: the weights
        go back to the last finite epoch's (or the best epoch's), a
        ``corvane.NonFiniteLossWarning`` names the epoch, and ``history.diverged_epoch``
        records it.

        Example:
            >>> import numpy as np, corvane
            >>> rng = np.random.default_rng(0)
            >>> X = rng.normal(size=(200, 2))
            >>> y = np.where(X[:, 0] + X[:, 1] > 0, "up", "down")
            >>> corvane.set_seed(0)
            >>> model = corvane.Sequential(corvane.Dense(2, 8), corvane.ReLU(), corvane.Dense(8, 2))
            >>> history = model.fit(X, y, epochs=20, validation_split=0.25, metrics=["accuracy"],
            ...                     optimizer=corvane.Adam(0.01), seed=0, verbose=0)
            >>> model.classes_.tolist(), history["val_accuracy"][-1] > 0.9
            (['down', 'up'], True)
        """
        _check_ready(self, "fitting")
        threads = None if n_threads is None else check_int("n_threads", n_threads, minimum=1,
                                                          below=1025)
        # Its forward's calls are checked by its own predict; those of its trace are not the
        # calls of a forward that fits it.
        with exclusive_fit(self), engine_threads(threads), noting_reached(None):
            return _fit(self, X, y, epochs=epochs, batch_size=batch_size, loss=loss,
                        optimizer=optimizer, l2=l2, sample_weight=sample_weight,
                        class_weight=class_weight, validation_data=validation_data,
                        validation_split=validation_split, split=split, shuffle=shuffle,
                        early_stopping=early_stopping, scheduler=scheduler, callbacks=callbacks,
                        metrics=metrics, verbose=verbose, seed=seed, checkpoint=checkpoint,
                        resume=resume)

    def evaluate(self, X: ArrayLike, y: ArrayLike,
                 metrics: Sequence[_metrics.Metric] | None = None) -> dict[str, float]:
        """The loss and metrics of the model on `X` and `y`, as a dict.

        The loss is the last fit's (its L2 penalty included, as in the history); `metrics`
        defaults to the metrics of the last fit. Before any fit the loss follows ``y``
        (labels: cross-entropy, floats: squared error) without penalty.

        Example:
            >>> import numpy as np, corvane
            >>> model = corvane.Sequential(corvane.Dense(2, 1))
            >>> X = np.ones((4, 2)); y = np.zeros(4)
            >>> sorted(model.evaluate(X, y, metrics=["mae"]))
            ['loss', 'mae']
        """
        _check_ready(self, "evaluating")
        _check_forward(self)
        features = self._features(X)
        raw = as_targets(y, len(features))
        with gate_of(self).reading():  # outputs and penalty of the same weights
            outputs = self._predict_rows(features)
            penalty = sum(float((t.data.astype(np.float64) ** 2).sum())
                          for t in self.parameters())
        encoder = self._encoder_for_outputs()
        l2 = float(vars(self)["_corvane_l2"])
        loss_object: Loss | None = vars(self).get("_corvane_loss")
        if encoder is None:
            loss_object = resolve_loss("auto", is_label_dtype(raw))
            encoder = TargetEncoder.fit(loss_object.target, raw, outputs.shape[1], None)
        elif loss_object is None or loss_object.target != encoder.loss:
            # A loaded model keeps the kind of its targets: the default loss of that kind.
            loss_object = next(cls() for cls in LOSSES.values() if cls.target == encoder.loss)
        targets = encoder.encode(raw)
        loss = loss_object.reference(outputs.astype(np.float64),
                                     targets.matrix.astype(np.float64))
        if l2 > 0:
            loss += 0.5 * l2 * penalty
        result = {"loss": loss}
        names: Sequence[_metrics.Metric] = (
            [*vars(self)["_corvane_metric_names"],
             *vars(self).get("_corvane_custom_metrics", {}).items()] if metrics is None
            else metrics)
        predictions = encoder.decode(outputs)
        for name, function in _metrics.resolve(names, encoder.loss).items():
            result[name] = _metrics.compute(name, function, targets.truth, predictions)
        return result

    # --- saving ---------------------------------------------------------------------------
    def save_weights(self, filepath: str | os.PathLike[str]) -> None:
        """Writes every named tensor to `filepath` in the engine's weights format.

        Example:
            >>> import os, tempfile, corvane
            >>> path = os.path.join(tempfile.mkdtemp(), "net.weights.crv")
            >>> corvane.Sequential(corvane.Dense(2, 2)).save_weights(path)
        """
        _check_ready(self, "saving its weights")
        _check_sized(self, "save")
        with gate_of(self).reading():
            super().save_weights(os.fspath(filepath))

    def load_weights(self, filepath: str | os.PathLike[str], *, strict: bool = True) -> None:
        """Loads the tensors of a weights file into the model.

        With `strict` (the default) the file must name exactly the model's tensors, with their
        shapes: otherwise a ValueError lists the missing, unexpected and mismatched names and
        nothing is loaded. ``strict=False`` is the engine's lenient load: names the model does
        not have are skipped and tensors the file does not mention keep their values.

        Example:
            >>> import os, tempfile, corvane
            >>> path = os.path.join(tempfile.mkdtemp(), "net.weights.crv")
            >>> corvane.Sequential(corvane.Dense(2, 2)).save_weights(path)
            >>> corvane.Sequential(corvane.Dense(2, 3)).load_weights(path)
            Traceback (most recent call last):
            ...
            ValueError: ...shape mismatch: 0.bias (file 1x2, model 1x3), 0.weight (file 2x2, model 2x3)...
        """
        _check_ready(self, "loading weights")
        _check_sized(self, "load")
        path = os.fspath(filepath)
        # Checked here, before the engine changes anything: it would stop at the first
        # reshaped tensor, after loading the ones before it.
        in_model = {name: tuple(t.data.shape) for name, t in self.named_parameters().items()}
        in_file = read_shapes(path, only=in_model)
        problem = mismatch(in_file, in_model, strict)
        if problem is not None:
            raise ValueError(f"{path} does not match {type(self).__name__}; {problem}")
        with gate_of(self).reading():
            super().load_weights(path)

    def save(self, path: str | os.PathLike[str]) -> None:
        """Saves architecture and weights (Sequential models only).

        A custom Module's architecture is its Python code: save its weights with
        ``save_weights`` and load them into a new instance with ``load_weights``.
        """
        raise TypeError(f"{type(self).__name__} is a custom Module, whose architecture is its "
                        f"Python code: use save_weights(path), then load_weights(path) on a new "
                        f"{type(self).__name__}")

    # --- description ----------------------------------------------------------------------
    def _leaves(self, prefix: str, input_shape: Shape | None
                ) -> tuple[list[tuple[str, crv_core.Layer, Shape | None, Shape | None]],
                           Shape | None]:
        """The leaf layers in registration order, each with its dotted name and its input and
        output shapes per sample as far as they are known without running (a Sequential
        passes each layer's output on; a custom Module's layers tell what they take); and the
        module's output shape when known."""
        leaves = []
        chain = self._widths_chain()
        shape = input_shape
        for name, layer in self.named_children():
            given = shape if chain else layer_input_shape(layer)
            if isinstance(layer, Module):
                inner, out = layer._leaves(f"{prefix}{name}.", given)
                leaves += inner
            else:
                out = layer_output_shape(layer, given)
                leaves.append((prefix + name, layer, given, out))
            shape = out
        return leaves, shape if chain else None

    def _input_shape(self) -> Shape | None:
        """The shape per sample the model takes, when known: its images, or its features."""
        image = self._image_shape()
        width = self.in_features
        return image if image is not None else None if width is None else (width,)

    def _widths_chain(self) -> bool:
        """Whether each child takes the previous child's output (as in Sequential)."""
        return False

    def summary(self) -> None:
        """Prints the layers with their output widths and parameter counts, and the totals.

        Example:
            >>> import corvane
            >>> corvane.Sequential(corvane.Dense(4, 8), corvane.ReLU(), corvane.Dense(8, 2)).summary()
            Sequential
            Layer  Type   Outputs  Params
            -----  -----  -------  ------
            0      Dense        8      40
            1      ReLU         8       0
            2      Dense        2      18
            Trainable params: 58; non-trainable params: 0; total: 58
        """
        _check_ready(self, "describing itself")
        leaves, _ = self._leaves("", self._input_shape())
        # Params are unknown (None) while a layer's sizes are open.
        rows = [(name, type(layer).__name__, "?" if out is None else "x".join(map(str, out)),
                 sum(int(t.data.size) for t in layer.parameters())
                 if _native.is_built(layer) else None)
                for name, layer, _, out in leaves]
        # A layer used at several places is counted once.
        trainable = sum(int(t.data.size) for t in self.parameters())
        total = sum(int(t.data.size) for t in _distinct(self.named_parameters().values()))
        header = ("Layer", "Type", "Outputs", "Params")
        table = [header] + [(n, t, o, "?" if p is None else str(p)) for n, t, o, p in rows]
        widths = [max(len(row[i]) for row in table) for i in range(4)]
        lines = [type(self).__name__]
        for index, row in enumerate(table):
            lines.append("  ".join(cell.ljust(widths[i]) if i < 2 else cell.rjust(widths[i])
                                   for i, cell in enumerate(row)).rstrip())
            if index == 0:
                lines.append("  ".join("-" * w for w in widths))
        if any(p is None for *_, p in rows):
            lines.append("Trainable params: ?; non-trainable params: ?; total: ? (sizes are "
                         "taken from the first batch)")
        else:
            lines.append(f"Trainable params: {trainable:,}; non-trainable params: "
                         f"{total - trainable:,}; total: {total:,}")
        print("\n".join(lines))

    def __repr__(self) -> str:
        if "_corvane_children" not in vars(self):
            return f"<{type(self).__name__}, not initialised>"
        lines = [f"{type(self).__name__}("]
        for name, layer in self.named_children():
            text = _layer_repr(layer).replace("\n", "\n  ")
            lines.append(f"  ({name}): {text}")
        return "\n".join(lines) + "\n)" if len(lines) > 1 else f"{type(self).__name__}()"


class Sequential(Module):
    """Layers applied one after the other; each layer's output feeds the next.

    The layers are registered as ``"0"``, ``"1"``, ... (so the weights are named ``"0.weight"``
    and so on). The widths of consecutive layers are checked when the model is built. ``save``
    writes the architecture and the weights to one file, which ``corvane.load`` reads back.

    Args:
        *layers: corvane layers, engine layers or modules, in order.

    Example:
        >>> import corvane
        >>> model = corvane.Sequential(corvane.Dense(64, 32), corvane.ReLU(), corvane.Dense(32, 10))
        >>> model
        Sequential(
          (0): Dense(in_features=64, out_features=32)
          (1): ReLU()
          (2): Dense(in_features=32, out_features=10)
        )
        >>> len(model), model[0].out_features
        (3, 32)
    """

    _layers: tuple[crv_core.Layer, ...]

    def __init__(self, *layers: crv_core.Layer) -> None:
        super().__init__()
        if not layers:
            raise ValueError("Sequential needs at least one layer")
        shape: Shape | None = None
        for index, layer in enumerate(layers):
            if not isinstance(layer, crv_core.Layer):
                raise TypeError(f"Sequential's argument {index} is a {type(layer).__name__}, not "
                                f"a layer")
            if getattr(layer, "combines", False):
                raise TypeError(f"layer {index} ({type(layer).__name__}) combines two or more "
                                f"tensors, which a Sequential cannot give it: call it in a custom "
                                f"Module's forward")
            expected = layer_input_shape(layer)
            if shape is not None and expected is not None and not _shapes_fit(shape, expected):
                what = ("images of shape " + "x".join(map(str, expected)) if len(expected) == 3
                        else f"{math.prod(expected)} features per sample")
                got = str(math.prod(shape)) + (" (images of shape " + "x".join(map(str, shape)) +
                                               ")" if len(shape) == 3 else "")
                raise ValueError(f"layer {index} ({type(layer).__name__}) expects {what}, but "
                                 f"layer {index - 1} ({type(layers[index - 1]).__name__}) "
                                 f"produces {got}")
            shape = layer_output_shape(layer, shape if shape is not None else expected)
        for index, layer in enumerate(layers):
            self.register_module(str(index), layer)
        object.__setattr__(self, "_layers", tuple(layers))

    def register_module(self, name: str, layer: _LayerT) -> _LayerT:
        # Sequential's forward chains the layers it was built with; another child would be
        # trained by the penalty alone and saved without a place in the architecture.
        if "_layers" in vars(self) and type(self).forward is Sequential.forward:
            raise TypeError(f"Sequential's layers are fixed when it is built, and only they run: "
                            f"build corvane.Sequential(*model, layer) instead of adding {name!r}")
        return super().register_module(name, layer)

    def forward(self, x: crv_core.Tensor) -> crv_core.Tensor:
        for layer in self._layers:
            x = layer(x)
        return x

    def __len__(self) -> int:
        return len(self._layers)

    def __getitem__(self, index: int) -> crv_core.Layer:
        return self._layers[index]

    def __iter__(self) -> Iterator[crv_core.Layer]:
        return iter(self._layers)

    @property
    def in_features(self) -> int | None:
        return layer_input_width(self._layers[0])

    def compute_output_shape(self, input_shape: Shape | None) -> Shape | None:
        """The shape per sample of the output for inputs of `input_shape` (None: unknown)."""
        shape = input_shape if input_shape is not None else layer_input_shape(self._layers[0])
        for layer in self._layers:
            shape = layer_output_shape(layer, shape)
        return shape

    def output_width(self, input_width: int | None) -> int | None:
        image = self._image_shape()
        if image is not None and (input_width is None or input_width == math.prod(image)):
            shape = self.compute_output_shape(image)
        else:
            shape = self.compute_output_shape(None if input_width is None else (input_width,))
        return None if shape is None else math.prod(shape)

    def _widths_chain(self) -> bool:
        return True

    def get_config(self) -> dict[str, Any]:
        """The architecture as JSON-compatible data (what ``save`` writes)."""
        places: dict[int, list[tuple[int, str]]] = {}
        self._places("", places)
        for found in places.values():
            if len({chain for chain, _ in found}) > 1:
                raise TypeError(f"layer {found[1][1]} is layer {found[0][1]} again: a layer used "
                                f"at two places is kept as one within one Sequential only (pickle "
                                f"keeps it anywhere)")
        return self._config()

    def _places(self, prefix: str, places: dict[int, list[tuple[int, str]]]) -> None:
        """Every place of every layer: (id of its Sequential, its dotted index)."""
        for index, layer in enumerate(self._layers):
            places.setdefault(id(layer), []).append((id(self), f"{prefix}{index}"))
            if isinstance(layer, Sequential) and len(places[id(layer)]) == 1:
                layer._places(f"{prefix}{index}.", places)

    def _config(self) -> dict[str, Any]:
        layers: list[dict[str, Any]] = []
        first_at: dict[int, int] = {}
        for index, layer in enumerate(self._layers):
            if id(layer) in first_at:  # the same layer again, sharing its tensors
                layers.append({"type": "Same", "config": {"as": first_at[id(layer)]}})
                continue
            first_at[id(layer)] = index
            if isinstance(layer, Sequential):
                layers.append({"type": "Sequential", "config": layer._config()})
            elif isinstance(layer, _Layer):
                config = {key: list(value) if isinstance(value, tuple) else value
                          for key, value in layer.get_config().items()}
                layers.append({"type": type(layer).__name__, "config": config})
            else:
                raise TypeError(
                    f"layer {index} is a {type(layer).__module__}.{type(layer).__name__}, whose "
                    f"settings cannot be saved: build the model from corvane layers (Dense, "
                    f"ReLU, ...) and Sequential, or save its weights alone with save_weights")
        return {"layers": layers}

    @classmethod
    def from_config(cls, config: dict[str, Any]) -> Sequential:
        """Builds a model (with new weights) from ``get_config()``'s output."""
        layers: list[crv_core.Layer] = []
        for entry in config["layers"]:
            kind = entry["type"]
            if kind == "Sequential":
                layers.append(Sequential.from_config(entry["config"]))
            elif kind == "Same":
                at = entry["config"]["as"]
                if isinstance(at, bool) or not isinstance(at, int) or not 0 <= at < len(layers):
                    raise ValueError(f"layer {len(layers)} of the model file repeats layer {at!r}, "
                                     f"which is not an earlier layer")
                layers.append(layers[at])
            elif kind in LAYER_TYPES:
                layers.append(LAYER_TYPES[kind](**entry["config"]))  # type: ignore[arg-type]
            else:
                raise ValueError(f"unknown layer type {kind!r} in the model file")
        return cls(*layers)

    def save(self, path: str | os.PathLike[str]) -> None:
        """Writes architecture, weights and fitted state (classes, loss) to one file.

        The file is a zip archive holding ``corvane.json`` (the architecture) and
        ``weights.crv`` (the engine's weights file); ``corvane.load`` reads it back.

        Example:
            >>> import os, tempfile, numpy as np, corvane
            >>> model = corvane.Sequential(corvane.Dense(3, 2))
            >>> path = os.path.join(tempfile.mkdtemp(), "model.crvz")
            >>> model.save(path)
            >>> again = corvane.load(path)
            >>> bool(np.array_equal(again.predict(np.ones((1, 3))), model.predict(np.ones((1, 3)))))
            True
        """
        _check_ready(self, "saving")
        document = {"format": MODEL_FORMAT, "version": MODEL_VERSION,
                    "corvane_version": _package_version(),
                    "model": {"type": "Sequential", "config": self.get_config()},
                    "training": self._training_state()}
        # As the engine writes its files: a file is written beside its destination and renamed
        # over it, so that a failure leaves any earlier file whole; through a symbolic link the
        # file it points to is the destination; a pipe or a device is written into.
        target = os.path.realpath(os.fspath(path))
        if os.path.isdir(target):
            raise IsADirectoryError(f"cannot save a model over a directory: {os.fspath(path)}")
        special = os.path.lexists(target) and not os.path.isfile(target)
        folder = os.path.dirname(target)
        if not os.path.isdir(folder):
            raise FileNotFoundError(f"cannot save the model in {folder}: no such directory")
        with tempfile.TemporaryDirectory(dir=None if special else folder,
                                         prefix=".corvane-save-") as scratch, \
                gate_of(self).reading():
            weights = os.path.join(scratch, "weights.crv")
            self.save_weights(weights)
            archive_path = os.path.join(scratch, "model.zip")
            with zipfile.ZipFile(archive_path, "w", compression=zipfile.ZIP_STORED) as archive:
                archive.writestr("corvane.json", json.dumps(document, indent=1))
                archive.write(weights, "weights.crv")
            if special:
                with open(archive_path, "rb") as source, open(target, "wb") as sink:
                    shutil.copyfileobj(source, sink)
            else:
                os.replace(archive_path, target)

    def _training_state(self) -> dict[str, Any] | None:
        encoder = self._encoder_for_outputs()
        if encoder is None:
            return None
        classes = None
        if encoder.classes is not None:
            values = encoder.classes.tolist()
            if encoder.classes.dtype.kind == "S":  # JSON has no bytes: one char per byte
                values = [value.decode("latin-1") for value in values]
            classes = {"dtype": encoder.classes.dtype.str, "values": values}
        return {"loss": encoder.loss, "n_outputs": encoder.n_outputs, "classes": classes,
                "one_dim": encoder.one_dim, "l2": vars(self)["_corvane_l2"],
                "metrics": list(vars(self)["_corvane_metric_names"])}

    def _restore_training_state(self, state: dict[str, Any] | None) -> None:
        if state is None:
            return
        loss, classes = state["loss"], state["classes"]
        n_outputs = check_int("its fitted state's n_outputs", state["n_outputs"], minimum=1)
        if loss not in TARGET_KINDS:
            raise ValueError(f"its fitted state names an unknown loss {loss!r}")
        if not isinstance(state["one_dim"], bool):
            raise ValueError(f"its fitted state's one_dim is {state['one_dim']!r}, not a boolean")
        width = self.output_width(self.in_features)
        if width is not None and n_outputs != width:
            raise ValueError(f"its fitted state is for {n_outputs} outputs but the model has "
                             f"{width}")
        labels = None
        if classes is not None:
            dtype = np.dtype(classes["dtype"])
            # Labels are numbers, booleans or short strings; a crafted width would make the
            # array below gigabytes wide.
            if dtype.kind not in "biufUSO" or dtype.itemsize > 4096:
                raise ValueError(f"its fitted state gives the classes the type {dtype}")
            values = classes["values"]
            if dtype.kind == "S":
                values = [value.encode("latin-1") for value in values]
            labels = np.array(values, dtype=dtype)
        expected = (2,) if loss == "binary" and bool(state["one_dim"]) else (n_outputs,)
        if labels is not None and (loss == "mse" or labels.shape != expected):
            raise ValueError(f"its fitted state lists {labels.size} classes but the model has "
                             f"{n_outputs} outputs")
        if labels is not None and np.unique(labels).size != labels.size:
            raise ValueError(f"its fitted state's classes {labels.tolist()!r} repeat")
        l2 = check_float("its fitted state's l2", state["l2"], low=0)
        encoder = TargetEncoder(loss, n_outputs, labels, state["one_dim"])
        object.__setattr__(self, "_corvane_encoder", encoder)
        metrics = state["metrics"]
        if not isinstance(metrics, list) or not all(
                isinstance(name, str) and name in _metrics.BUILTIN for name in metrics):
            raise ValueError(f"its fitted state names metrics {metrics!r}")
        object.__setattr__(self, "_corvane_l2", l2)
        object.__setattr__(self, "_corvane_metric_names", metrics)


def _package_version() -> str:
    from . import __version__
    return __version__


# A model file's description is a few kilobytes; these bound what a crafted one can make the
# reader do: the size of the JSON read into memory, and how deep Sequential models nest (each
# level is a Python call when the model is built and when it runs).
MAX_DESCRIPTION_BYTES = 1 << 20
# corvane.json and weights.crv.
MODEL_FILE_MEMBERS = 2
MAX_NESTING = 32


def _architecture_tensors(config: Any, depth: int = 0) -> dict[str, tuple[int, int]]:
    """Name -> shape of every tensor the model of `config` (``get_config``'s output) holds,
    computed from the settings alone, before anything is built."""
    if depth > MAX_NESTING:
        raise ValueError(f"its Sequential models nest more than {MAX_NESTING} levels deep")
    if not isinstance(config, dict) or not isinstance(config.get("layers"), list) \
            or not config["layers"]:
        raise ValueError("its architecture is not a list of layers")
    per_layer: list[dict[str, tuple[int, int]]] = []
    for index, entry in enumerate(config["layers"]):
        if not isinstance(entry, dict) or not isinstance(entry.get("type"), str) \
                or not isinstance(entry.get("config"), dict):
            raise ValueError(f"layer {index} of its architecture has no type and settings")
        kind, settings = entry["type"], entry["config"]
        if kind == "Sequential":
            own = _architecture_tensors(settings, depth + 1)
        elif kind == "Same":
            at = settings.get("as")
            if isinstance(at, bool) or not isinstance(at, int) or not 0 <= at < index:
                raise ValueError(f"layer {index} of the model file repeats layer {at!r}, which is "
                                 f"not an earlier layer")
            own = per_layer[at]
        elif kind in LAYER_TYPES:
            try:
                own = LAYER_TYPES[kind].parameter_shapes(**settings)
            except (KeyError, TypeError) as error:
                raise ValueError(f"layer {index} ({kind}) has settings {settings!r} that cannot "
                                 f"build it ({type(error).__name__}: {error})") from None
        else:
            raise ValueError(f"unknown layer type {kind!r} in the model file")
        per_layer.append(own)
    return {f"{index}.{name}": shape
            for index, own in enumerate(per_layer) for name, shape in own.items()}


def _stored_member(archive: zipfile.ZipFile, name: str, size: int) -> zipfile.ZipInfo:
    """The archive's member `name`, once it is stored as corvane writes it (uncompressed) and
    lies within the file's `size` bytes."""
    try:
        info = archive.getinfo(name)
    except KeyError:
        others = archive.namelist()
        hint = (": it is an .npz archive of NumPy arrays, which corvane.exchange.load_npz "
                "reads into a model" if others and all(n.endswith(".npy") for n in others) else
                f" (it holds {', '.join(others[:5]) or 'nothing'})")
        raise ValueError(f"it has no {name}{hint}") from None
    if info.flag_bits & 0x1:
        raise ValueError(f"its member {name} is encrypted")
    if info.compress_type != zipfile.ZIP_STORED or info.compress_size != info.file_size:
        raise ValueError(f"its member {name} is compressed (method {info.compress_type}, "
                         f"{info.compress_size} bytes declaring {info.file_size}); corvane "
                         f"writes its model files uncompressed and reads no other")
    if info.header_offset + info.file_size > size:
        raise ValueError(f"its member {name} declares {info.file_size} bytes at offset "
                         f"{info.header_offset}, beyond the end of the file ({size} bytes)")
    return info


def _read_model_file(target: str, file: Any, scratch: str) -> tuple[dict[str, Any], str]:
    """The checked description of the model file open as `file`, and its weights extracted to
    a file in `scratch`, whose names and shapes are those the description implies."""
    size = os.fstat(file.fileno()).st_size
    members = zip_members(file)
    if members is not None and members > MODEL_FILE_MEMBERS:
        raise ValueError(f"it declares {members:,} members; a model file holds "
                         f"{MODEL_FILE_MEMBERS}")
    try:
        archive = zipfile.ZipFile(file)
    except zipfile.BadZipFile:
        file.seek(0)
        kind = file_kind(file.read(16))
        raise ValueError("it is not a zip archive" + (f"; it looks like {kind}" if kind else "")) \
            from None
    with archive:
        info = _stored_member(archive, "corvane.json", size)
        if info.file_size > MAX_DESCRIPTION_BYTES:
            raise ValueError(f"its description declares {info.file_size} bytes (at most "
                             f"{MAX_DESCRIPTION_BYTES} are read)")
        try:
            document = json.loads(archive.read(info))
        except (json.JSONDecodeError, UnicodeDecodeError) as error:
            raise ValueError(f"its description is not JSON: {error}") from None
        except RecursionError:
            raise ValueError("its description nests too deeply to be a model's") from None
        if not isinstance(document, dict):
            raise ValueError(f"its description is a {type(document).__name__}")
        if document.get("format") != MODEL_FORMAT or document.get("version") != MODEL_VERSION:
            raise ValueError(f"it is not a corvane model file of version {MODEL_VERSION}")
        model = document.get("model")
        config = model.get("config") if isinstance(model, dict) else None
        expected = _architecture_tensors(config)
        # Stored and within the file, the member is no larger than the file; it is copied out
        # a block at a time, and its names and shapes are compared with the architecture's
        # (which fixes its size) before anything is built.
        info = _stored_member(archive, "weights.crv", size)
        weights_path = os.path.join(scratch, "weights.crv")
        with archive.open(info) as member, open(weights_path, "wb") as sink:
            shutil.copyfileobj(member, sink, 1 << 20)
    problem = mismatch(read_shapes(weights_path, only=expected), dict(expected), True)
    if problem is not None:
        raise ValueError(f"its weights do not match its architecture; {problem}")
    assert info.file_size == weights_file_size(expected)
    return document, weights_path


def load(path: str | os.PathLike[str]) -> Sequential:
    """Reads a model written by ``Sequential.save``: architecture, weights, classes and loss.

    Every size the file declares is checked against the file before anything of that size is
    read or built: a malformed file raises one ValueError naming it, and OSError is left for
    the system's own errors (a missing file, say).

    Example:
        >>> import os, tempfile, corvane
        >>> path = os.path.join(tempfile.mkdtemp(), "model.crvz")
        >>> corvane.Sequential(corvane.Dense(3, 2), corvane.ReLU()).save(path)
        >>> corvane.load(path)
        Sequential(
          (0): Dense(in_features=3, out_features=2)
          (1): ReLU()
        )
    """
    target = os.fspath(path)
    with tempfile.TemporaryDirectory(prefix="corvane-load-") as scratch:
        with open_regular(target) as file:
            try:
                document, weights_path = _read_model_file(target, file, scratch)
            except ValueError as error:
                message = str(error).replace(os.path.join(scratch, "weights.crv"), "its weights")
                raise ValueError(f"{target} is not a model saved by corvane: {message}") from None
            except (zipfile.BadZipFile, zipfile.LargeZipFile, NotImplementedError, EOFError,
                    zlib.error, struct.error, OverflowError) as error:
                raise ValueError(f"{target} is not a model saved by corvane: "
                                 f"{type(error).__name__}: {error}") from None
            except OSError as error:
                if not damaged(error) or isinstance(error, FileNotFoundError):
                    raise
                raise ValueError(f"{target} is not a model saved by corvane: its structure "
                                 f"points outside the file ({error})") from None
        try:
            model = Sequential.from_config(document["model"]["config"])
            model._restore_training_state(document.get("training"))
        except (KeyError, TypeError, AttributeError, ValueError, OverflowError) as error:
            raise ValueError(f"{target} is not a model saved by corvane: "
                             f"{type(error).__name__}: {error}") from None
        model.load_weights(weights_path)
    return model
