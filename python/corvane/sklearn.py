"""scikit-learn estimators trained by the engine: ``MLPClassifier`` and ``MLPRegressor``.

They take scikit-learn's own MLP parameters wherever they apply (``hidden_layer_sizes``,
``activation``, ``alpha``, ``batch_size``, ``learning_rate_init``, ``max_iter``, ``shuffle``,
``random_state``, ``tol``, ``verbose``, ``warm_start``, ``early_stopping``,
``validation_fraction``, ``n_iter_no_change``), add what the engine offers (``optimizer``,
``dropout``, ``batch_norm``) and how many engine threads one training uses (``n_threads``), and
set scikit-learn's fitted attributes. They work in pipelines, cross-validation, grid searches
(with processes or threads) and with joblib, and they pickle with their weights and optimizer
state, so ``partial_fit`` continues after a round trip exactly as without it.

Randomness. Each estimator draws from its own NumPy generator (from ``random_state``): the
initial weights, the per-epoch order of the samples and the validation split. The engine's one
process-wide generator is used only for dropout masks, seeded from the estimator's stream at
every epoch: a fit with ``dropout=0`` gives the same model whether or not other fits run at the
same time on other threads; with dropout, fits running at the same time on threads of one process
share that generator and do not repeat (in separate processes they do).

Example:
    >>> from sklearn.datasets import load_digits
    >>> from sklearn.model_selection import cross_val_score
    >>> from corvane.sklearn import MLPClassifier
    >>> X, y = load_digits(return_X_y=True)
    >>> model = MLPClassifier(hidden_layer_sizes=(64,), early_stopping=True, random_state=0)
    >>> bool(cross_val_score(model, X / 16, y, cv=3).mean() > 0.85)
    True
"""

from __future__ import annotations

import numbers
import os
import tempfile
import warnings
from collections.abc import Sequence
from typing import Any, Literal, cast

import numpy as np
from numpy.typing import ArrayLike, NDArray
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.exceptions import ConvergenceWarning
from sklearn.metrics import r2_score
from sklearn.model_selection import train_test_split
from sklearn.utils import check_random_state
from sklearn.utils.multiclass import check_classification_targets, type_of_target
from sklearn.utils.validation import check_is_fitted, column_or_1d, validate_data

import crv_core

from . import _native
from ._data import TargetEncoder
from ._layers import LAYER_TYPES, BatchNorm1d, Dense, Dropout
from ._module import Sequential
from ._optim import resolve_optimizer
from ._pickling import tensor_values, write_tensor_values
from ._threads import engine_threads
from ._training import build_engine_loss, gate_of

__all__ = ["MLPClassifier", "MLPRegressor"]

# scikit-learn's activation names, and ours, each to the layer class that computes it.
ACTIVATIONS = {cls.sklearn_name: cls for cls in LAYER_TYPES.values() if cls.sklearn_name}
OPTIMIZERS = ("adam", "sgd")
# scikit-learn's default batch: min(200, n_samples).
AUTO_BATCH = 200


# --- settings ---------------------------------------------------------------------------------
def _check_number(name: str, value: object, *, low: float, low_open: bool = False,
                  high: float | None = None, high_open: bool = False,
                  integral: bool = False) -> Any:
    kind = numbers.Integral if integral else numbers.Real
    if isinstance(value, bool) or not isinstance(value, kind):
        raise ValueError(f"{name} must be {'an integer' if integral else 'a number'}, got "
                         f"{value!r}")
    number = float(value)
    if not np.isfinite(number) or number < low or (low_open and number == low) or (
            high is not None and (number > high or (high_open and number == high))):
        bounds = (f"{'(' if low_open else '['}{low}, "
                  f"{'inf)' if high is None else str(high) + (')' if high_open else ']')}")
        raise ValueError(f"{name} must be in {bounds}, got {value!r}")
    return int(number) if integral else number


def _check_flag(name: str, value: object) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise ValueError(f"{name} must be True or False, got {value!r}")
    return bool(value)


class _Settings:
    """The estimator's parameters, checked (fit checks them; __init__ only stores them)."""

    def __init__(self, estimator: _BaseMLP) -> None:
        sizes = estimator.hidden_layer_sizes
        sizes_list = list(sizes) if isinstance(sizes, Sequence) or hasattr(sizes, "__iter__") \
            else [sizes]
        self.hidden = [_check_number("hidden_layer_sizes entries", size, low=1, integral=True)
                       for size in sizes_list]
        if estimator.activation not in ACTIVATIONS:
            raise ValueError(f"activation must be one of {', '.join(map(repr, ACTIVATIONS))} "
                             f"got {estimator.activation!r}")
        self.activation: str = estimator.activation
        if estimator.optimizer not in OPTIMIZERS:
            raise ValueError(f"optimizer must be 'adam' or 'sgd', got {estimator.optimizer!r}")
        self.optimizer: str = estimator.optimizer
        self.alpha = _check_number("alpha", estimator.alpha, low=0.0)
        if isinstance(estimator.batch_size, str) and estimator.batch_size == "auto":
            self.batch_size: int | None = None
        else:
            self.batch_size = _check_number("batch_size ('auto' or)", estimator.batch_size,
                                            low=1, integral=True)
        self.learning_rate = _check_number("learning_rate_init", estimator.learning_rate_init,
                                           low=0.0, low_open=True)
        self.max_iter = _check_number("max_iter", estimator.max_iter, low=1, integral=True)
        self.shuffle = _check_flag("shuffle", estimator.shuffle)
        self.tol = _check_number("tol", estimator.tol, low=0.0)
        self.warm_start = _check_flag("warm_start", estimator.warm_start)
        self.early_stopping = _check_flag("early_stopping", estimator.early_stopping)
        self.validation_fraction = _check_number(
            "validation_fraction", estimator.validation_fraction, low=0.0,
            low_open=self.early_stopping, high=1.0, high_open=True)
        patience = estimator.n_iter_no_change
        self.n_iter_no_change: float = (np.inf if patience == np.inf else _check_number(
            "n_iter_no_change", patience, low=1, integral=True))
        self.dropout = _check_number("dropout", estimator.dropout, low=0.0, high=1.0,
                                     high_open=True)
        self.batch_norm = _check_flag("batch_norm", estimator.batch_norm)
        self.n_threads: int | None = (None if estimator.n_threads is None else _check_number(
            "n_threads", estimator.n_threads, low=1, integral=True))
        self.verbose = bool(estimator.verbose)


# --- training ---------------------------------------------------------------------------------
class _Trainer:
    """The engine objects that train one estimator's model: graph, optimizer, loss, penalty.

    They live across ``partial_fit`` calls (the optimizer's moments carry over) and do not
    pickle; the estimator pickles the optimizer's state instead, and a trainer rebuilt after
    unpickling takes it back before its first epoch.
    """

    def __init__(self, model: Sequential, optimizer: str, learning_rate: float, loss: str,
                 l2: float, saved_state: bytes | None = None) -> None:
        self.model = model
        self.engine_setup = (optimizer, learning_rate, loss, l2)
        engine_optimizer = resolve_optimizer(optimizer).build(learning_rate)
        engine_loss = build_engine_loss(loss)
        self.graph = crv_core.JITGraph(model, engine_optimizer, engine_loss,
                                       crv_core.L2Regularizer(l2) if l2 > 0 else None)
        self.traced = False
        self.saved_state = saved_state
        self.generator = _native.Generator(0)

    def _trace(self, loader: crv_core.DataLoader) -> float:
        # A trace adds its batch's gradients to what the parameters hold; replays clear them.
        for tensor in self.model.parameters():
            tensor.grad.fill(0.0)
        loss = self.graph.trace_batch(loader)
        self.traced = True
        return loss

    def _take_back(self, features: NDArray[np.float32], targets: NDArray[np.float32],
                   batch_size: int) -> None:
        """Traces a batch of its own (which trains on it), then puts back the weights and the
        optimizer state the trainer was pickled with: as if it had never stopped."""
        assert self.saved_state is not None
        with tempfile.TemporaryDirectory(prefix="corvane-resume-") as scratch:
            base = os.path.join(scratch, "state")
            self.model.save_weights(base + ".weights.crv")
            with open(base + ".opt.crv", "wb") as file:
                file.write(self.saved_state)
            self._trace(crv_core.DataLoader(features[:batch_size], targets[:batch_size],
                                            batch_size, False))
            self.graph.load_checkpoint(base)
        self.saved_state = None

    def epoch(self, features: NDArray[np.float32], targets: NDArray[np.float32],
              batch_size: int, dropout_seed: int | None) -> float:
        """One pass over the samples in the given order; returns the mean batch loss."""
        if self.saved_state is not None:
            self._take_back(features, targets, batch_size)
        if dropout_seed is not None:
            self.generator.seed(dropout_seed)
        loader = crv_core.DataLoader(features, targets, batch_size, False)
        total, count = 0.0, 0
        # Dropout masks from the estimator's own generator, whatever other threads draw.
        with self.generator:
            if not self.traced:
                total, count = self._trace(loader), 1
            if count < -(-len(features) // batch_size):
                rest, more = self.graph.fast_loop(loader)
                total, count = total + rest, count + more
        return total / count

    def optimizer_state(self) -> bytes | None:
        """The optimizer's state as the engine writes it (Adam's step count and moments)."""
        if not self.traced:
            return self.saved_state
        with tempfile.TemporaryDirectory(prefix="corvane-pickle-") as scratch:
            base = os.path.join(scratch, "state")
            self.graph.save_checkpoint(base)
            with open(base + ".opt.crv", "rb") as file:
                return file.read()


def _architecture(settings: _Settings) -> dict[str, Any]:
    """The settings that decide the network's layers."""
    return {"hidden_layer_sizes": tuple(settings.hidden), "activation": settings.activation,
            "batch_norm": settings.batch_norm, "dropout": settings.dropout}


def _finite_weights(model: Sequential) -> bool:
    # A float64 sum of finite float32 values cannot overflow: one sum per tensor tells.
    return all(np.isfinite(np.add.reduce(t.data, axis=None, dtype=np.float64))
               for t in model.parameters())


class _Reduced:
    """Pickles as the reduction it was given: a model's state taken at one moment."""

    def __init__(self, reduced: tuple[Any, ...]) -> None:
        self.reduced = reduced

    def __reduce__(self) -> tuple[Any, ...]:
        return self.reduced


def _dense_layers(model: Sequential) -> list[Dense]:
    return [layer for layer in model if isinstance(layer, Dense)]


class _BaseMLP(BaseEstimator):  # type: ignore[misc]  # scikit-learn is untyped
    """What MLPClassifier and MLPRegressor share: parameters, training loop, state."""

    _loss: Literal["cross_entropy", "mse"]

    def __init__(self, hidden_layer_sizes: int | Sequence[int] = (100,),
                 activation: str = "relu", *, optimizer: str = "adam", alpha: float = 0.0001,
                 batch_size: int | str = "auto", learning_rate_init: float = 0.001,
                 max_iter: int = 200, shuffle: bool = True, random_state: Any = None,
                 tol: float = 1e-4, verbose: bool = False, warm_start: bool = False,
                 early_stopping: bool = False, validation_fraction: float = 0.1,
                 n_iter_no_change: int = 10, dropout: float = 0.0, batch_norm: bool = False,
                 n_threads: int | None = 1) -> None:
        self.hidden_layer_sizes = hidden_layer_sizes
        self.activation = activation
        self.optimizer = optimizer
        self.alpha = alpha
        self.batch_size = batch_size
        self.learning_rate_init = learning_rate_init
        self.max_iter = max_iter
        self.shuffle = shuffle
        self.random_state = random_state
        self.tol = tol
        self.verbose = verbose
        self.warm_start = warm_start
        self.early_stopping = early_stopping
        self.validation_fraction = validation_fraction
        self.n_iter_no_change = n_iter_no_change
        self.dropout = dropout
        self.batch_norm = batch_norm
        self.n_threads = n_threads

    # --- to be provided by the two estimators ---------------------------------------------
    def _validate_input(self, X: Any, y: Any, *, reset: bool, incremental: bool,
                        classes: Any) -> tuple[NDArray[np.float32], NDArray[Any]]:
        raise NotImplementedError

    def _targets(self, y: NDArray[Any]) -> NDArray[np.float32]:
        raise NotImplementedError

    def _validation_score(self, X: NDArray[np.float32], y: NDArray[Any]) -> float:
        raise NotImplementedError

    def _output_encoder(self) -> TargetEncoder:
        raise NotImplementedError

    # --- model ----------------------------------------------------------------------------
    def _build_model(self, n_features: int, n_outputs: int, settings: _Settings,
                     random_state: np.random.RandomState) -> Sequential:
        layers: list[crv_core.Layer] = []
        widths = [n_features, *settings.hidden, n_outputs]
        for index, (fan_in, fan_out) in enumerate(zip(widths[:-1], widths[1:])):
            dense = Dense(fan_in, fan_out)
            # Glorot's uniform initialisation, as scikit-learn draws it, from this estimator's
            # own stream (the engine's shared generator would depend on other fits' timing).
            bound = np.sqrt(6.0 / (fan_in + fan_out))
            dense.weight.data[...] = random_state.uniform(-bound, bound, (fan_in, fan_out))
            dense.bias.data[...] = random_state.uniform(-bound, bound, (1, fan_out))
            layers.append(dense)
            if index == len(widths) - 2:
                break
            if settings.batch_norm:
                layers.append(BatchNorm1d(fan_out))
            layers.append(cast(crv_core.Layer, ACTIVATIONS[settings.activation]()))
            if settings.dropout > 0:
                layers.append(Dropout(settings.dropout))
        return Sequential(*layers)

    def _loss_scale(self) -> float:
        """Engine loss -> scikit-learn's loss. The engine's squared error is summed over the
        outputs and averaged over samples; scikit-learn's is half the mean over both."""
        return 1.0 if self._loss == "cross_entropy" else 1.0 / (2 * self.n_outputs_)

    def _initialize(self, n_features: int, n_outputs: int, settings: _Settings) -> None:
        self._random_state = check_random_state(self.random_state)
        self.n_outputs_ = n_outputs
        self.n_layers_ = len(settings.hidden) + 2
        self.out_activation_ = "softmax" if self._loss == "cross_entropy" else "identity"
        self.model_ = self._build_model(n_features, n_outputs, settings, self._random_state)
        self._architecture = _architecture(settings)
        self._trainer: _Trainer | None = None
        self.n_iter_ = 0
        self.t_ = 0
        self.loss_curve_: list[float] = []
        self._no_improvement_count = 0
        if settings.early_stopping:
            self.validation_scores_: list[float] | None = []
            self.best_validation_score_: float | None = -np.inf
            self.best_loss_: float | None = None
        else:
            self.validation_scores_ = None
            self.best_validation_score_ = None
            self.best_loss_ = np.inf

    def _new_trainer(self, settings: _Settings, batch_size: int,
                     saved_state: bytes | None = None) -> _Trainer:
        # scikit-learn's penalty is 0.5 * alpha * ||W||^2 / batch_size on its loss; the engine's
        # is 0.5 * l2 * ||W||^2 on the engine's loss, which is 2 * n_outputs times scikit-learn's
        # for squared error (SGD's step is scaled back for the same reason).
        scale = 1.0 / self._loss_scale()
        learning_rate = settings.learning_rate / (scale if settings.optimizer == "sgd" else 1.0)
        return _Trainer(self.model_, settings.optimizer, learning_rate, self._loss,
                        self._penalty(settings, batch_size), saved_state)

    def _penalty(self, settings: _Settings, batch_size: int) -> float:
        """The engine's L2 strength for scikit-learn's alpha over batches of `batch_size`."""
        return float(settings.alpha * (1.0 / self._loss_scale()) / batch_size)

    # --- fitting --------------------------------------------------------------------------
    def _fit(self, X: Any, y: Any, *, incremental: bool, classes: Any = None) -> _BaseMLP:
        settings = _Settings(self)
        if incremental and settings.early_stopping:
            raise ValueError("partial_fit does not support early_stopping=True")
        first_pass = not hasattr(self, "model_") or (not settings.warm_start and not incremental)
        if not first_pass:
            self._check_architecture(settings)
        features, labels = self._validate_input(X, y, reset=first_pass, incremental=incremental,
                                                classes=classes)
        targets = self._targets(labels)
        if first_pass:
            self._initialize(features.shape[1], targets.shape[1], settings)
        elif targets.shape[1] != self.n_outputs_:
            raise ValueError(f"y has {targets.shape[1]} targets per sample but the fitted model "
                             f"has {self.n_outputs_} outputs")
        elif not incremental:
            # A warm start continues from the weights with a new optimizer and generator.
            self._random_state = check_random_state(self.random_state)
            self._trainer = None
        with engine_threads(settings.n_threads):
            self._fit_stochastic(features, targets, labels, settings, incremental)
        object.__setattr__(self.model_, "_corvane_encoder", self._output_encoder())
        return self

    def _check_architecture(self, settings: _Settings) -> None:
        """Refuses to continue training a network built with other layer settings: it keeps
        its layers, and the new settings would be silently ignored."""
        built = getattr(self, "_architecture", None)
        if built is None:
            return
        for name, now in _architecture(settings).items():
            if built[name] != now:
                raise ValueError(f"{name} changed from {built[name]!r} to {now!r} since the "
                                 f"network was built, and a network keeps its layers: set "
                                 f"warm_start=False and call fit to train a new one")

    def _fit_stochastic(self, features: NDArray[np.float32], targets: NDArray[np.float32],
                        labels: NDArray[Any], settings: _Settings, incremental: bool) -> None:
        random_state = self._random_state
        early_stopping = settings.early_stopping
        if early_stopping:
            stratify = labels if self._loss == "cross_entropy" else None
            features, val_features, targets, _, labels, val_labels = train_test_split(
                features, targets, labels, random_state=random_state,
                test_size=settings.validation_fraction, stratify=stratify)
            if len(val_features) < 2:
                raise ValueError("The validation set is too small. Increase "
                                 "'validation_fraction' or the size of your dataset.")
        n_samples = len(features)
        if settings.batch_size is None:
            batch_size = min(AUTO_BATCH, n_samples)
        else:
            if settings.batch_size > n_samples:
                warnings.warn("Got `batch_size` larger than the sample size. It is going to be "
                              "clipped", stacklevel=3)
            batch_size = min(settings.batch_size, n_samples)
        trainer = self._trainer
        if trainer is None:
            trainer = self._trainer = self._new_trainer(settings, batch_size)
        elif trainer.engine_setup[3] != self._penalty(settings, batch_size):
            # scikit-learn scales the penalty by each call's batch (and reads alpha anew): the
            # engine's penalty is fixed per graph, so a new one takes over the optimizer state.
            optimizer, learning_rate, loss_name, _ = trainer.engine_setup
            trainer = self._trainer = _Trainer(self.model_, optimizer, learning_rate, loss_name,
                                               self._penalty(settings, batch_size),
                                               trainer.optimizer_state())
        best: dict[str, NDArray[np.float32]] | None = None
        scale = self._loss_scale()
        self.n_iter_ = 0
        order = np.arange(n_samples)
        gate = gate_of(self.model_)
        try:
            for _ in range(settings.max_iter):
                # A read from another thread (pickling, saving) waits for the epoch, and sees
                # the weights, the optimizer's state and these attributes of one epoch.
                gate.let_readers_through()
                with gate.training():
                    if settings.shuffle:
                        # Each epoch reorders the previous epoch's order, drawing what
                        # scikit-learn draws: the same seed visits the samples in the same order.
                        order = order[random_state.permutation(n_samples)]
                        epoch_features, epoch_targets = features[order], targets[order]
                    else:
                        epoch_features, epoch_targets = features, targets
                    dropout_seed = (int(random_state.randint(0, 2**32, dtype=np.uint64))
                                    if settings.dropout > 0 else None)
                    loss = trainer.epoch(epoch_features, epoch_targets, batch_size,
                                         dropout_seed) * scale
                    self.n_iter_ += 1
                    self.t_ += n_samples
                    self.loss_ = loss
                    self.loss_curve_.append(loss)
                    if not np.isfinite(loss) or not _finite_weights(self.model_):
                        # Stopped where it diverged; scikit-learn's MLP raises the same.
                        raise ValueError(f"Solver produced non-finite parameter weights (the "
                                         f"loss of epoch {self.n_iter_} is {loss}). The input "
                                         f"data may contain large values and need to be "
                                         f"preprocessed.")
                    if settings.verbose:
                        print(f"Iteration {self.n_iter_}, loss = {loss:.8f}")
                    if early_stopping:
                        if self._update_validation(val_features, val_labels, settings):
                            best = tensor_values(self.model_)
                    else:
                        self._update_loss_count(loss, settings.tol)
                if self._no_improvement_count > settings.n_iter_no_change:
                    if settings.verbose:
                        what = "Validation score" if early_stopping else "Training loss"
                        print(f"{what} did not improve more than tol={settings.tol:f} for "
                              f"{settings.n_iter_no_change} consecutive epochs. Stopping.")
                    break
                if incremental:
                    break
                if self.n_iter_ == settings.max_iter:
                    warnings.warn(f"Stochastic Optimizer: Maximum iterations "
                                  f"({settings.max_iter}) reached and the optimization hasn't "
                                  f"converged yet.", ConvergenceWarning, stacklevel=3)
        finally:
            if best is not None:
                with gate.training():
                    write_tensor_values(self.model_, best, "best epoch")

    def _update_validation(self, features: NDArray[np.float32], labels: NDArray[Any],
                           settings: _Settings) -> bool:
        """Records the validation score; True when it is the best so far."""
        if self.validation_scores_ is None or self.best_validation_score_ is None:
            # A warm start that turned early stopping on: its record starts here.
            self.validation_scores_, self.best_validation_score_ = [], -np.inf
        score = self._validation_score(features, labels)
        self.validation_scores_.append(score)
        if settings.verbose:
            print(f"Validation score: {score:f}")
        if score < self.best_validation_score_ + settings.tol:
            self._no_improvement_count += 1
        else:
            self._no_improvement_count = 0
        if score > self.best_validation_score_:
            self.best_validation_score_ = score
            return True
        return False

    def _update_loss_count(self, loss: float, tol: float) -> None:
        best = np.inf if self.best_loss_ is None else self.best_loss_
        if loss > best - tol:
            self._no_improvement_count += 1
        else:
            self._no_improvement_count = 0
        self.best_loss_ = min(best, loss)

    # --- prediction -----------------------------------------------------------------------
    def _outputs(self, X: Any) -> NDArray[np.float32]:
        check_is_fitted(self)
        features = validate_data(self, X, reset=False, dtype=np.float32, order="C")
        with engine_threads(None if self.n_threads is None else int(self.n_threads)):
            outputs: NDArray[np.float32] = self.model_.predict(features)
        return outputs

    # --- fitted attributes ----------------------------------------------------------------
    @property
    def coefs_(self) -> list[NDArray[np.float32]]:
        """Weight matrices of the dense layers, ``(fan_in, fan_out)`` each, in order."""
        check_is_fitted(self)
        return [dense.weight.data.copy() for dense in _dense_layers(self.model_)]

    @property
    def intercepts_(self) -> list[NDArray[np.float32]]:
        """Bias vectors of the dense layers, ``(fan_out,)`` each, in order."""
        check_is_fitted(self)
        return [dense.bias.data.ravel().copy() for dense in _dense_layers(self.model_)]

    # --- pickling -------------------------------------------------------------------------
    def __getstate__(self) -> dict[str, Any]:
        # The model pickles itself (architecture, weights, classes); the engine's training
        # objects do not, so the trainer travels as its settings and the optimizer's state.
        model = self.__dict__.get("model_")
        if model is None:
            return dict(super().__getstate__())
        # Weights, optimizer state and fitted attributes of one epoch, when a fit runs on
        # another thread: it lets this read through at its next epoch boundary.
        with gate_of(model).reading():
            state = dict(super().__getstate__())
            trainer = state.pop("_trainer", None)
            if trainer is not None:
                state["_trainer_state"] = (trainer.engine_setup, trainer.optimizer_state())
            # Lists the fit appends to are copied now: the pickler reads them later.
            state.update({key: list(value) for key, value in state.items()
                          if isinstance(value, list)})
            state["model_"] = _Reduced(model.__reduce__())
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        state = dict(state)
        trainer_state = state.pop("_trainer_state", None)
        super().__setstate__(state)
        if "model_" in state:
            self._trainer = None
            if trainer_state is not None:
                # The rebuilt trainer takes the optimizer state back before its first epoch.
                (optimizer, learning_rate, loss, l2), saved = trainer_state
                self._trainer = _Trainer(self.model_, optimizer, learning_rate, loss, l2, saved)


_PARAMETERS_DOC = """
    Parameters
    ----------
    hidden_layer_sizes : int or sequence of int, default=(100,)
        Units of each hidden layer.
    activation : {"identity", "logistic", "tanh", "relu", "leaky_relu"}, default="relu"
        Activation after each hidden layer: scikit-learn's four, and leaky ReLU.
    optimizer : {"adam", "sgd"}, default="adam"
        Adam (beta1 0.9, beta2 0.999, epsilon 1e-8) or plain SGD (no momentum); scikit-learn
        calls this ``solver``.
    alpha : float, default=0.0001
        Strength of the L2 penalty, scaled as scikit-learn scales it (divided by the batch
        size, each ``partial_fit`` call by its own, reading ``alpha`` anew). The engine
        penalises every trainable tensor, biases included.
    batch_size : int or "auto", default="auto"
        Samples per batch; "auto" is ``min(200, n_samples)``.
    learning_rate_init : float, default=0.001
        The optimizer's learning rate (constant).
    max_iter : int, default=200
        Epochs of ``fit`` at most.
    shuffle : bool, default=True
        Reorder the samples before every epoch (from the estimator's own generator).
    random_state : int, RandomState instance or None, default=None
        Seeds the initial weights, the sample order, the validation split and the dropout
        masks.
    tol : float, default=1e-4
        Improvement of the loss (or validation score) below which an epoch does not count.
    verbose : bool, default=False
        Print the loss (and validation score) of every epoch.
    warm_start : bool, default=False
        ``fit`` continues from the weights of the previous fit (with a new optimizer). The
        network keeps its layers: a warm start (or ``partial_fit``) with another
        ``hidden_layer_sizes``, ``activation``, ``batch_norm`` or ``dropout`` raises.
    early_stopping : bool, default=False
        Hold out ``validation_fraction`` of the samples (stratified for classifiers), stop when
        their score has not improved by ``tol`` for ``n_iter_no_change`` epochs, and keep the
        best epoch's weights.
    validation_fraction : float, default=0.1
        Share of the samples held out for early stopping.
    n_iter_no_change : int, default=10
        Epochs without improvement before training stops.
    dropout : float, default=0.0
        Dropout probability after every hidden activation (masks from the engine's generator;
        see the module's note on randomness).
    batch_norm : bool, default=False
        Batch normalisation after every hidden dense layer, before the activation.
    n_threads : int or None, default=1
        Engine threads of one training or prediction; None leaves the engine's setting
        (``corvane.set_num_threads``, else ``OMP_NUM_THREADS``, else the cores the process may
        use). One thread is the right choice when several
        trainings run at once, and costs small networks nothing.
"""

_ATTRIBUTES_DOC = """
    Attributes
    ----------
    model_ : corvane.Sequential
        The trained network (dense, [batch norm], activation, [dropout], ..., dense).
    coefs_, intercepts_ : list of ndarray
        Weights ``(fan_in, fan_out)`` and biases ``(fan_out,)`` of the dense layers.
    n_features_in_ : int
        Features seen by ``fit``.
    loss_, loss_curve_ : float, list of float
        Loss of the last epoch and of every epoch (the mean of the epoch's batch losses,
        with the penalty, in scikit-learn's units).
    best_loss_ : float or None
        Lowest training loss (None with early stopping).
    validation_scores_, best_validation_score_ : list of float or None, float or None
        Score on the held-out samples after every epoch, and the best (early stopping only).
    n_iter_ : int
        Epochs run by the last ``fit`` (1 after ``partial_fit``).
    t_ : int
        Training samples seen.
    n_layers_, n_outputs_, out_activation_ : int, int, str
        Layers counting input and output, outputs, and the output's activation.
"""


class MLPClassifier(ClassifierMixin, _BaseMLP):  # type: ignore[misc]
    __doc__ = f"""A multi-layer perceptron classifier trained natively by the engine.

    Softmax outputs, one per class (two for a binary problem, where scikit-learn has one
    logistic output), trained with cross-entropy.
    {_PARAMETERS_DOC}{_ATTRIBUTES_DOC}
    classes_ : ndarray
        The class labels, in the order of the outputs.

    Example:
        >>> import numpy as np
        >>> from corvane.sklearn import MLPClassifier
        >>> rng = np.random.default_rng(0)
        >>> X = rng.normal(size=(300, 4))
        >>> y = np.where(X[:, 0] + X[:, 1] > 0, "up", "down")
        >>> model = MLPClassifier(hidden_layer_sizes=(16,), learning_rate_init=0.01,
        ...                       random_state=0).fit(X, y)
        >>> model.classes_.tolist(), model.predict(X[:3]).tolist(), bool(model.score(X, y) > 0.95)
        (['down', 'up'], ['down', 'down', 'down'], True)
    """

    _loss = "cross_entropy"

    def fit(self, X: ArrayLike, y: ArrayLike) -> MLPClassifier:
        """Trains on `X` (samples in rows) and their class labels `y` for up to ``max_iter``
        epochs; returns the estimator."""
        self._fit(X, y, incremental=False)
        return self

    def partial_fit(self, X: ArrayLike, y: ArrayLike, classes: ArrayLike | None = None
                    ) -> MLPClassifier:
        """One epoch over `X`, `y`, continuing the weights and the optimizer's state.

        `classes` (every label of the whole data) is required on the first call.
        """
        self._fit(X, y, incremental=True, classes=classes)
        return self

    def _validate_input(self, X: Any, y: Any, *, reset: bool, incremental: bool,
                        classes: Any) -> tuple[NDArray[np.float32], NDArray[Any]]:
        features, labels = validate_data(self, X, y, reset=reset, dtype=np.float32,
                                         order="C", multi_output=False)
        check_classification_targets(labels)
        if type_of_target(labels) not in ("binary", "multiclass"):
            raise ValueError(f"{type(self).__name__} takes one class label per sample, got "
                             f"y of type {type_of_target(labels)!r}")
        if incremental:
            if classes is not None:
                wanted = np.unique(np.asarray(classes))
                if hasattr(self, "classes_") and not np.array_equal(wanted, self.classes_):
                    raise ValueError(f"classes={wanted!r} is not the same as on the first call "
                                     f"to partial_fit or fit, which had {self.classes_!r}")
                if not hasattr(self, "classes_"):
                    self._set_classes(wanted)
            elif not hasattr(self, "classes_"):
                raise ValueError("classes must be passed on the first call to partial_fit")
        elif reset:
            self._set_classes(np.unique(labels))
        elif set(np.unique(labels)) != set(self.classes_):
            raise ValueError(f"warm_start can only be used where y has the same classes as in "
                             f"the previous call to fit. Previously got {self.classes_}, y has "
                             f"{np.unique(labels)}")
        return features, labels

    def _set_classes(self, classes: NDArray[Any]) -> None:
        if len(classes) < 2:
            raise ValueError(f"{type(self).__name__} needs samples of at least 2 classes; got 1 "
                             f"class: {classes.tolist()}")
        self.classes_ = classes

    def _targets(self, y: NDArray[Any]) -> NDArray[np.float32]:
        index = np.minimum(np.searchsorted(self.classes_, y), len(self.classes_) - 1)
        unknown = self.classes_[index] != y
        if np.any(unknown):
            raise ValueError(f"y has classes not in classes_ {self.classes_.tolist()}: "
                             f"{np.unique(y[unknown]).tolist()}")
        one_hot = np.zeros((len(y), len(self.classes_)), dtype=np.float32)
        one_hot[np.arange(len(y)), index] = 1.0
        return one_hot

    def _validation_score(self, X: NDArray[np.float32], y: NDArray[Any]) -> float:
        predicted = self.classes_[self.model_.predict(X).argmax(axis=1)]
        return float(np.mean(predicted == y))

    def _output_encoder(self) -> TargetEncoder:
        return TargetEncoder("cross_entropy", len(self.classes_), self.classes_, False)

    def predict(self, X: ArrayLike) -> NDArray[Any]:
        """The most probable class of every sample."""
        outputs = self._outputs(X)
        labels: NDArray[Any] = self.classes_[outputs.argmax(axis=1)]
        return labels

    def predict_proba(self, X: ArrayLike) -> NDArray[np.float64]:
        """Class probabilities, one row per sample, columns in the order of ``classes_``."""
        logits = self._outputs(X).astype(np.float64)
        shifted = np.exp(logits - logits.max(axis=1, keepdims=True))
        probabilities: NDArray[np.float64] = shifted / shifted.sum(axis=1, keepdims=True)
        return probabilities

    def predict_log_proba(self, X: ArrayLike) -> NDArray[np.float64]:
        """The logarithm of ``predict_proba``."""
        probabilities = self.predict_proba(X)
        return np.log(probabilities, out=probabilities)


class MLPRegressor(RegressorMixin, _BaseMLP):  # type: ignore[misc]
    __doc__ = f"""A multi-layer perceptron regressor trained natively by the engine.

    Linear outputs trained with squared error; `y` may have several columns.
    {_PARAMETERS_DOC}{_ATTRIBUTES_DOC}
    Example:
        >>> import numpy as np
        >>> from corvane.sklearn import MLPRegressor
        >>> rng = np.random.default_rng(0)
        >>> X = rng.normal(size=(500, 3))
        >>> y = X[:, 0] - 2 * X[:, 1] * X[:, 2]
        >>> model = MLPRegressor(hidden_layer_sizes=(64,), learning_rate_init=0.01,
        ...                      random_state=0).fit(X, y)
        >>> model.predict(X[:2]).shape, bool(model.score(X, y) > 0.9)
        ((2,), True)
    """

    _loss = "mse"

    def fit(self, X: ArrayLike, y: ArrayLike) -> MLPRegressor:
        """Trains on `X` (samples in rows) and targets `y` (1-D, or one column per output) for
        up to ``max_iter`` epochs; returns the estimator."""
        self._fit(X, y, incremental=False)
        return self

    def partial_fit(self, X: ArrayLike, y: ArrayLike) -> MLPRegressor:
        """One epoch over `X`, `y`, continuing the weights and the optimizer's state."""
        self._fit(X, y, incremental=True)
        return self

    def _validate_input(self, X: Any, y: Any, *, reset: bool, incremental: bool,
                        classes: Any) -> tuple[NDArray[np.float32], NDArray[Any]]:
        features, targets = validate_data(self, X, y, reset=reset, dtype=np.float32,
                                          order="C", multi_output=True, y_numeric=True)
        if targets.ndim == 2 and targets.shape[1] == 1:
            targets = column_or_1d(targets, warn=True)
        return features, targets

    def _targets(self, y: NDArray[Any]) -> NDArray[np.float32]:
        matrix = np.ascontiguousarray(y.reshape(len(y), -1), dtype=np.float32)
        if not np.isfinite(matrix).all():
            raise ValueError("y holds values too large for float32")
        return matrix

    def _validation_score(self, X: NDArray[np.float32], y: NDArray[Any]) -> float:
        outputs = self.model_.predict(X).astype(np.float64)
        if not np.isfinite(outputs).all():
            return float("nan")
        return float(r2_score(y, outputs.reshape(y.shape)))

    def _output_encoder(self) -> TargetEncoder:
        return TargetEncoder("mse", self.n_outputs_, None, self.n_outputs_ == 1)

    def predict(self, X: ArrayLike) -> NDArray[np.float64]:
        """The predicted targets: 1-D for one output, else one column per output."""
        outputs = self._outputs(X).astype(np.float64)
        return outputs.ravel() if outputs.shape[1] == 1 else outputs

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.target_tags.multi_output = True
        return tags
