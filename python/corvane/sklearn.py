"""scikit-learn estimators trained by the engine: ``MLPClassifier`` and ``MLPRegressor``.

They take every parameter of scikit-learn's MLPs with its name, default and meaning
(``solver`` "adam", "sgd" with momentum, or "lbfgs"; the ``learning_rate`` schedules;
``sample_weight`` in ``fit`` and ``partial_fit``; one logistic output for two classes; multi-label
indicator targets; the regressor's ``loss``), add what the engine offers (``dropout``,
``batch_norm``) and how many engine threads one training uses (``n_threads``), validate them
as scikit-learn does (``InvalidParameterError``) and set scikit-learn's fitted attributes. They work in pipelines, cross-validation, grid searches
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

import copy
import numbers
import os
import tempfile
import warnings
from collections.abc import Sequence
from typing import Any, NamedTuple, cast

import numpy as np
import scipy.optimize
from numpy.typing import ArrayLike, NDArray
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.exceptions import ConvergenceWarning
from sklearn.metrics import accuracy_score, r2_score
from sklearn.model_selection import train_test_split
from sklearn.utils import check_random_state
from sklearn.utils._param_validation import Interval, Options, StrOptions
from sklearn.utils.metaestimators import available_if
from sklearn.utils.multiclass import check_classification_targets, type_of_target
from sklearn.utils.optimize import _check_optimize_result
from sklearn.utils.validation import (_check_sample_weight, check_is_fitted, column_or_1d,
                                      validate_data)

import crv_core

from . import _native
from ._data import TargetEncoder, with_weights
from ._layers import LAYER_TYPES, BatchNorm1d, Dense, Dropout
from ._losses import BinaryCrossEntropy, CrossEntropy, Loss, MeanSquaredError, Poisson
from ._module import Sequential
from ._optim import SGD, Adam, Optimizer, set_learning_rate
from ._pickling import tensor_values, write_tensor_values
from ._threads import engine_threads
from ._training import gate_of

__all__ = ["MLPClassifier", "MLPRegressor"]

# scikit-learn's activation names, and ours, each to the layer class that computes it.
ACTIVATIONS = {cls.sklearn_name: cls for cls in LAYER_TYPES.values() if cls.sklearn_name}
# scikit-learn's default batch: min(200, n_samples).
AUTO_BATCH = 200


# --- settings ---------------------------------------------------------------------------------
_STOCHASTIC_SOLVERS = ("adam", "sgd")


class _Settings:
    """What the checked parameters mean for one fit (``_parameter_constraints`` checks each
    parameter alone first; these are the checks between them)."""

    def __init__(self, estimator: _BaseMLP) -> None:
        sizes = estimator.hidden_layer_sizes
        sizes_list = list(sizes) if hasattr(sizes, "__iter__") else [sizes]
        if not all(isinstance(size, numbers.Integral) and not isinstance(size, bool)
                   for size in sizes_list) or any(size <= 0 for size in sizes_list):
            raise ValueError(f"hidden_layer_sizes must be > 0, got {sizes_list}.")
        self.hidden = [int(size) for size in sizes_list]
        self.activation: str = estimator.activation
        self.solver: str = estimator.solver
        self.alpha = float(estimator.alpha)
        self.batch_size: int | None = (None if isinstance(estimator.batch_size, str)
                                       else int(estimator.batch_size))
        self.learning_rate_schedule: str = estimator.learning_rate
        self.learning_rate = float(estimator.learning_rate_init)
        self.power_t = float(estimator.power_t)
        self.max_iter = int(estimator.max_iter)
        self.max_fun = int(estimator.max_fun)
        self.shuffle = bool(estimator.shuffle)
        self.tol = float(estimator.tol)
        self.warm_start = bool(estimator.warm_start)
        self.early_stopping = bool(estimator.early_stopping) and self.solver != "lbfgs"
        self.validation_fraction = float(estimator.validation_fraction)
        if self.early_stopping and self.validation_fraction == 0:
            raise ValueError("validation_fraction must be above 0 with early_stopping=True, got "
                             "0.0")
        self.n_iter_no_change: float = float(estimator.n_iter_no_change)
        self.dropout = float(estimator.dropout)
        self.batch_norm = bool(estimator.batch_norm)
        self.n_threads: int | None = (None if estimator.n_threads is None
                                      else int(estimator.n_threads))
        self.verbose = bool(estimator.verbose)
        self.momentum = float(estimator.momentum)
        self.nesterov = bool(estimator.nesterovs_momentum)
        self.betas = (float(estimator.beta_1), float(estimator.beta_2), float(estimator.epsilon))

    def optimizer(self, learning_rate: float) -> Optimizer:
        """The optimizer `solver` names, with scikit-learn's settings."""
        if self.solver == "sgd":
            return _VelocitySGD(learning_rate, momentum=self.momentum,
                                nesterov=self.nesterov and self.momentum > 0)
        if self.solver == "adam":
            beta_1, beta_2, epsilon = self.betas
            return Adam(learning_rate, beta_1=beta_1, beta_2=beta_2, epsilon=epsilon)
        # L-BFGS steps itself (scipy); the engine only computes the loss and its gradient.
        return SGD(learning_rate)


class _VelocitySGD(SGD):
    """SGD with scikit-learn's momentum: its velocity ``v = momentum * v - rate * g`` keeps the
    rates of past steps, which matters once "invscaling" or "adaptive" changes the rate."""

    def _engine(self, learning_rate: float) -> crv_core.Optimizer:
        if self.momentum == 0:
            return crv_core.SGD(learning_rate)
        return _native.SGDMomentum(learning_rate, self.momentum, self.nesterov, velocity=True)

    def _kind(self) -> bytes | None:
        return None if self.momentum == 0 else b"SGDV"


# --- training ---------------------------------------------------------------------------------
class _Setup(NamedTuple):
    """What a trainer's engine objects are built from (plain, picklable settings)."""

    optimizer: Optimizer
    loss: Loss
    l2: float
    weighted: bool


class _Trainer:
    """The engine objects that train one estimator's model: graph, optimizer, loss, penalty.

    They live across ``partial_fit`` calls (the optimizer's moments carry over) and do not
    pickle; the estimator pickles the setup and the optimizer's state instead, and a trainer
    rebuilt after unpickling takes it back before its first epoch.
    """

    def __init__(self, model: Sequential, setup: _Setup, saved_state: bytes | None = None) -> None:
        self.model = model
        self.engine_setup = setup
        self.optimizer = setup.optimizer.build()
        # The rate in force (float32, as the engine keeps it); schedules move it.
        self.rate = np.float32(setup.optimizer.learning_rate)
        self.graph = crv_core.JITGraph(model, self.optimizer, setup.loss.build(setup.weighted),
                                       crv_core.L2Regularizer(setup.l2) if setup.l2 > 0 else None)
        self.traced = False
        self.saved_state = saved_state
        self.generator = _native.Generator(0)

    def set_rate(self, rate: float) -> None:
        self.rate = set_learning_rate(self.optimizer, self.rate, rate)

    def current_setup(self) -> _Setup:
        """The setup with the rate now in force (what a rebuilt trainer continues with)."""
        optimizer = copy.copy(self.engine_setup.optimizer)
        optimizer.learning_rate = float(self.rate)
        return self.engine_setup._replace(optimizer=optimizer)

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
        """One pass over the samples in the given order; returns the mean loss per sample
        (each batch's loss counted by its samples, as scikit-learn does)."""
        if self.saved_state is not None:
            self._take_back(features, targets, batch_size)
        if dropout_seed is not None:
            self.generator.seed(dropout_seed)
        # A short last batch runs from a loader of its own, which tells its loss apart.
        full = len(features) - len(features) % batch_size
        total = 0.0
        # Dropout masks from the estimator's own generator, whatever other threads draw.
        with self.generator:
            for start, stop in ((0, full), (full, len(features))):
                if stop == start:
                    continue
                loader = crv_core.DataLoader(features[start:stop], targets[start:stop],
                                             batch_size, False)
                part, count = 0.0, 0
                if not self.traced:
                    part, count = self._trace(loader), 1
                if count < -(-(stop - start) // batch_size):
                    rest, more = self.graph.fast_loop(loader)
                    part, count = part + rest, count + more
                total += part / count * (stop - start)
        return total / len(features)

    def optimizer_state(self) -> bytes | None:
        """The optimizer's state as the engine writes it (moments, momentum buffers)."""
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


def _non_finite_error(loss: float, iteration: int) -> ValueError:
    return ValueError(f"Solver produced non-finite parameter weights (the loss of epoch "
                      f"{iteration} is {loss}). The input data may contain large values and "
                      f"need to be preprocessed.")


class _Reduced:
    """Pickles as the reduction it was given: a model's state taken at one moment."""

    def __init__(self, reduced: tuple[Any, ...]) -> None:
        self.reduced = reduced

    def __reduce__(self) -> tuple[Any, ...]:
        return self.reduced


def _dense_layers(model: Sequential) -> list[Dense]:
    return [layer for layer in model if isinstance(layer, Dense)]


class _LiveArrays(list):  # type: ignore[type-arg]
    """The model's own weight arrays (views, not copies): an edit in place reaches the model.
    Replacing an entry of the list cannot, and is refused; assign the whole list to the
    estimator's attribute instead (``est.coefs_ = [...]``), which writes the values in."""

    def __init__(self, arrays: list[NDArray[np.float32]], name: str) -> None:
        super().__init__(arrays)
        self._name = name

    def _refuse(self, *args: Any, **kwargs: Any) -> None:
        raise TypeError(f"{self._name} holds the model's own arrays: edit them in place "
                        f"({self._name}[i][...] = ...) or assign a whole new list to the "
                        f"estimator's {self._name}")

    __setitem__ = __delitem__ = __iadd__ = __imul__ = _refuse  # type: ignore[assignment]
    append = extend = insert = pop = remove = clear = sort = reverse = _refuse

    def __reduce__(self) -> tuple[Any, ...]:
        return list, ([np.array(a) for a in self],)


def _parameter_constraints(extra: dict[str, list[Any]] | None = None) -> dict[str, list[Any]]:
    constraints: dict[str, list[Any]] = {
        "hidden_layer_sizes": ["array-like", Interval(numbers.Integral, 1, None, closed="left")],
        "activation": [StrOptions(set(ACTIVATIONS))],
        "solver": [StrOptions({"lbfgs", "sgd", "adam"})],
        "alpha": [Interval(numbers.Real, 0, None, closed="left")],
        "batch_size": [StrOptions({"auto"}), Interval(numbers.Integral, 1, None, closed="left")],
        "learning_rate": [StrOptions({"constant", "invscaling", "adaptive"})],
        "learning_rate_init": [Interval(numbers.Real, 0, None, closed="neither")],
        "power_t": [Interval(numbers.Real, 0, None, closed="left")],
        "max_iter": [Interval(numbers.Integral, 1, None, closed="left")],
        "shuffle": ["boolean"],
        "random_state": ["random_state"],
        "tol": [Interval(numbers.Real, 0, None, closed="left")],
        "verbose": ["verbose"],
        "warm_start": ["boolean"],
        # A momentum of 1 never forgets a gradient: the steps grow without bound.
        "momentum": [Interval(numbers.Real, 0, 1, closed="left")],
        "nesterovs_momentum": ["boolean"],
        "early_stopping": ["boolean"],
        "validation_fraction": [Interval(numbers.Real, 0, 1, closed="left")],
        "beta_1": [Interval(numbers.Real, 0, 1, closed="left")],
        "beta_2": [Interval(numbers.Real, 0, 1, closed="left")],
        "epsilon": [Interval(numbers.Real, 0, None, closed="neither")],
        "n_iter_no_change": [Interval(numbers.Integral, 1, None, closed="left"),
                             Options(numbers.Real, {np.inf})],
        "max_fun": [Interval(numbers.Integral, 1, None, closed="left")],
        "dropout": [Interval(numbers.Real, 0, 1, closed="left")],
        "batch_norm": ["boolean"],
        "n_threads": [Interval(numbers.Integral, 1, None, closed="left"), None],
    }
    constraints.update(extra or {})
    return constraints


def _check_solver(estimator: _BaseMLP) -> bool:
    if estimator.solver not in _STOCHASTIC_SOLVERS:
        raise AttributeError(f"partial_fit is only available for stochastic optimizers. "
                             f"{estimator.solver} is not stochastic.")
    return True


class _BaseMLP(BaseEstimator):  # type: ignore[misc]  # scikit-learn is untyped
    """What MLPClassifier and MLPRegressor share: parameters, training loops, state."""

    _parameter_constraints: dict[str, list[Any]] = _parameter_constraints()

    def __init__(self, hidden_layer_sizes: int | Sequence[int] = (100,),
                 activation: str = "relu", *, solver: str = "adam", alpha: float = 0.0001,
                 batch_size: int | str = "auto", learning_rate: str = "constant",
                 learning_rate_init: float = 0.001, power_t: float = 0.5, max_iter: int = 200,
                 shuffle: bool = True, random_state: Any = None, tol: float = 1e-4,
                 verbose: bool = False, warm_start: bool = False, momentum: float = 0.9,
                 nesterovs_momentum: bool = True, early_stopping: bool = False,
                 validation_fraction: float = 0.1, beta_1: float = 0.9, beta_2: float = 0.999,
                 epsilon: float = 1e-8, n_iter_no_change: int = 10, max_fun: int = 15000,
                 dropout: float = 0.0, batch_norm: bool = False,
                 n_threads: int | None = 1) -> None:
        self.hidden_layer_sizes = hidden_layer_sizes
        self.activation = activation
        self.solver = solver
        self.alpha = alpha
        self.batch_size = batch_size
        self.learning_rate = learning_rate
        self.learning_rate_init = learning_rate_init
        self.power_t = power_t
        self.max_iter = max_iter
        self.shuffle = shuffle
        self.random_state = random_state
        self.tol = tol
        self.verbose = verbose
        self.warm_start = warm_start
        self.momentum = momentum
        self.nesterovs_momentum = nesterovs_momentum
        self.early_stopping = early_stopping
        self.validation_fraction = validation_fraction
        self.beta_1 = beta_1
        self.beta_2 = beta_2
        self.epsilon = epsilon
        self.n_iter_no_change = n_iter_no_change
        self.max_fun = max_fun
        self.dropout = dropout
        self.batch_norm = batch_norm
        self.n_threads = n_threads

    # --- to be provided by the two estimators ---------------------------------------------
    def _validate_input(self, X: Any, y: Any, *, reset: bool, incremental: bool,
                        classes: Any) -> tuple[NDArray[np.float32], NDArray[Any]]:
        raise NotImplementedError

    def _targets(self, y: NDArray[Any]) -> NDArray[np.float32]:
        raise NotImplementedError

    def _loss_object(self) -> Loss:
        """The engine loss this estimator trains with (after its targets are known)."""
        raise NotImplementedError

    def _output_activation(self) -> str:
        raise NotImplementedError

    def _output_encoder(self) -> TargetEncoder:
        raise NotImplementedError

    # --- model ----------------------------------------------------------------------------
    def _build_model(self, n_features: int, n_outputs: int, settings: _Settings,
                     random_state: np.random.RandomState) -> Sequential:
        layers: list[crv_core.Layer] = []
        widths = [n_features, *settings.hidden, n_outputs]
        # Glorot's uniform initialisation, as scikit-learn draws it (its factor 2 instead of 6
        # for logistic activations, in every layer), from this estimator's own stream (the
        # engine's shared generator would depend on other fits' timing).
        factor = 2.0 if settings.activation == "logistic" else 6.0
        for index, (fan_in, fan_out) in enumerate(zip(widths[:-1], widths[1:])):
            dense = Dense(fan_in, fan_out)
            last = index == len(widths) - 2
            bound = np.sqrt(factor / (fan_in + fan_out))
            dense.weight.data[...] = random_state.uniform(-bound, bound, (fan_in, fan_out))
            dense.bias.data[...] = random_state.uniform(-bound, bound, (1, fan_out))
            layers.append(dense)
            if last:
                break
            if settings.batch_norm:
                layers.append(BatchNorm1d(fan_out))
            layers.append(cast(crv_core.Layer, ACTIVATIONS[settings.activation]()))
            if settings.dropout > 0:
                layers.append(Dropout(settings.dropout))
        return Sequential(*layers)

    def _loss_scale(self) -> float:
        """Engine loss -> scikit-learn's loss. The engine's squared error is summed over the
        outputs and averaged over samples; scikit-learn's is half the mean over both. Its log
        losses and Poisson deviance are the engine's."""
        return 1.0 / (2 * self.n_outputs_) if isinstance(self._loss_object(),
                                                          MeanSquaredError) else 1.0

    def _initialize(self, n_features: int, n_outputs: int, settings: _Settings) -> None:
        self._random_state = check_random_state(self.random_state)
        self.n_outputs_ = n_outputs
        self.n_layers_ = len(settings.hidden) + 2
        self.out_activation_ = self._output_activation()
        self.model_ = self._build_model(n_features, n_outputs, settings, self._random_state)
        self._architecture = _architecture(settings)
        self._trainer: _Trainer | None = None
        self.n_iter_ = 0
        self.t_ = 0
        for name in ("loss_curve_", "best_loss_", "validation_scores_", "best_validation_score_"):
            self.__dict__.pop(name, None)
        if settings.solver in _STOCHASTIC_SOLVERS:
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

    def _engine_rate(self, settings: _Settings, rate: float) -> float:
        # The engine's squared error is 2 * n_outputs times scikit-learn's, and so are its
        # gradients: SGD's step is scaled back (Adam's step does not depend on the scale).
        return rate * self._loss_scale() if settings.solver == "sgd" else rate

    def _setup(self, settings: _Settings, rate: float, batch_size: float, weighted: bool) -> _Setup:
        return _Setup(settings.optimizer(self._engine_rate(settings, rate)), self._loss_object(),
                      self._penalty(settings, batch_size), weighted)

    def _penalty(self, settings: _Settings, batch_size: float) -> float:
        """The engine's L2 strength for scikit-learn's alpha over batches of `batch_size` (or
        of that total weight): scikit-learn's penalty is 0.5 * alpha * ||W||^2 / batch_size on
        its loss; the engine's is 0.5 * l2 * ||W||^2 on its own."""
        return float(settings.alpha * (1.0 / self._loss_scale()) / batch_size)

    # --- fitting --------------------------------------------------------------------------
    def _fit(self, X: Any, y: Any, sample_weight: Any, *, incremental: bool,
             classes: Any = None) -> _BaseMLP:
        self._validate_params()
        settings = _Settings(self)
        if incremental and settings.early_stopping:
            raise ValueError("partial_fit does not support early_stopping=True")
        first_pass = not hasattr(self, "model_") or (not settings.warm_start and not incremental)
        if not first_pass:
            self._check_architecture(settings)
        features, labels = self._validate_input(X, y, reset=first_pass, incremental=incremental,
                                                classes=classes)
        weights = None
        if sample_weight is not None:
            weights = _check_sample_weight(sample_weight, features, dtype=np.float64,
                                           ensure_non_negative=True)
            if not weights.sum() > 0:
                raise ValueError("sample_weight holds no weight above zero: nothing would be "
                                 "trained")
        targets = self._targets(labels)
        if first_pass:
            self._initialize(features.shape[1], targets.shape[1], settings)
        elif targets.shape[1] != self.n_outputs_:
            raise ValueError(f"y has {targets.shape[1]} targets per sample but the fitted model "
                             f"has {self.n_outputs_} outputs")
        else:
            # Every call draws from a generator seeded anew, as scikit-learn's does (a
            # partial_fit with an int random_state shuffles each call alike); a warm start also
            # continues with a new optimizer.
            self._random_state = check_random_state(self.random_state)
            if not incremental:
                self._trainer = None
        with engine_threads(settings.n_threads):
            if settings.solver == "lbfgs":
                self._fit_lbfgs(features, targets, weights, settings)
            else:
                self._fit_stochastic(features, targets, labels, weights, settings, incremental)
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

    def _fit_lbfgs(self, features: NDArray[np.float32], targets: NDArray[np.float32],
                   weights: NDArray[np.float64] | None, settings: _Settings) -> None:
        """scipy's L-BFGS-B over the engine's full-batch loss and gradient, as scikit-learn
        drives its own (``maxiter=max_iter``, ``maxfun=max_fun``, ``gtol=tol``)."""
        weight_sum = len(features) if weights is None else float(weights.sum())
        loss_object = self._loss_object()
        graph = crv_core.JITGraph(
            self.model_, crv_core.SGD(0.0),  # a step of 0: the graph only computes
            loss_object.build(weights is not None),
            crv_core.L2Regularizer(self._penalty(settings, weight_sum)) if settings.alpha > 0
            else None)
        loader = crv_core.DataLoader(features, with_weights(
            targets, None if weights is None else weights.astype(np.float32)),
            len(features), False)
        tensors = self.model_.parameters()
        values = [tensor.data for tensor in tensors]
        gradients = [tensor.grad for tensor in tensors]
        sizes = np.cumsum([0] + [v.size for v in values])
        scale = self._loss_scale()
        traced = False

        def loss_and_gradient(x: NDArray[np.float64]) -> tuple[float, NDArray[np.float64]]:
            nonlocal traced
            for view, begin, end in zip(values, sizes[:-1], sizes[1:]):
                view[...] = x[begin:end].reshape(view.shape)
            loader.reset()
            if traced:
                total, count = graph.fast_loop(loader)
                loss = total / count
            else:
                for gradient in gradients:
                    gradient.fill(0.0)
                loss = graph.trace_batch(loader)
                traced = True
            flat = np.concatenate([g.ravel() for g in gradients]).astype(np.float64)
            return loss * scale, flat * scale

        start = np.concatenate([v.ravel() for v in values]).astype(np.float64)
        with gate_of(self.model_).training():
            result = scipy.optimize.minimize(
                loss_and_gradient, start, method="L-BFGS-B", jac=True,
                options={"maxfun": settings.max_fun, "maxiter": settings.max_iter,
                         "gtol": settings.tol})
            for view, begin, end in zip(values, sizes[:-1], sizes[1:]):
                view[...] = result.x[begin:end].reshape(view.shape)
        self.n_iter_ = _check_optimize_result("lbfgs", result, settings.max_iter)
        self.loss_ = float(result.fun)
        if not np.isfinite(self.loss_) or not _finite_weights(self.model_):
            raise _non_finite_error(self.loss_, self.n_iter_)

    def _fit_stochastic(self, features: NDArray[np.float32], targets: NDArray[np.float32],
                        labels: NDArray[Any], weights: NDArray[np.float64] | None,
                        settings: _Settings, incremental: bool) -> None:
        random_state = self._random_state
        early_stopping = settings.early_stopping
        val_weights = None
        if early_stopping:
            stratify = labels if self._stratify() else None
            parts = train_test_split(features, targets, labels,
                                     *(() if weights is None else (weights,)),
                                     random_state=random_state,
                                     test_size=settings.validation_fraction, stratify=stratify)
            features, val_features, targets, _, labels, val_labels = parts[:6]
            if weights is not None:
                weights, val_weights = parts[6], parts[7]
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
        # A weighted loss reads each sample's weight from a last target column; scikit-learn
        # divides the penalty by each batch's total weight, here by the mean batch's.
        targets = with_weights(targets, None if weights is None else weights.astype(np.float32))
        penalty_batch = batch_size * (1.0 if weights is None else float(weights.mean()))
        trainer = self._trainer
        if trainer is None:
            rate = settings.learning_rate
            trainer = self._trainer = _Trainer(
                self.model_, self._setup(settings, rate, penalty_batch, weights is not None))
        else:
            wanted = self._setup(settings, settings.learning_rate, penalty_batch,
                                 weights is not None)
            setup = trainer.engine_setup
            if (setup.l2, setup.weighted) != (wanted.l2, wanted.weighted):
                # scikit-learn scales the penalty by each call's batch (and reads alpha anew),
                # and a call may bring weights: the engine's penalty and loss are fixed per
                # graph, so a new one takes over the optimizer state and rate.
                trainer = self._trainer = _Trainer(
                    self.model_, trainer.current_setup()._replace(l2=wanted.l2,
                                                                  weighted=wanted.weighted),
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
                        raise _non_finite_error(loss, self.n_iter_)
                    if settings.verbose:
                        print(f"Iteration {self.n_iter_}, loss = {loss:.8f}")
                    if early_stopping:
                        if self._update_validation(val_features, val_labels, val_weights,
                                                   settings):
                            best = tensor_values(self.model_)
                    else:
                        self._update_loss_count(loss, settings.tol)
                    if settings.solver == "sgd" and settings.learning_rate_schedule == "invscaling":
                        trainer.set_rate(self._engine_rate(
                            settings, settings.learning_rate / (self.t_ + 1) ** settings.power_t))
                if self._no_improvement_count > settings.n_iter_no_change:
                    if self._reduce_rate(trainer, settings):
                        self._no_improvement_count = 0
                    else:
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

    def _reduce_rate(self, trainer: _Trainer, settings: _Settings) -> bool:
        """scikit-learn's answer to n_iter_no_change epochs without improvement: "adaptive"
        SGD divides its rate by 5 and goes on (True) until the rate is at most 1e-6; anything
        else stops (False)."""
        what = "Validation score" if settings.early_stopping else "Training loss"
        message = (f"{what} did not improve more than tol={settings.tol:f} for "
                   f"{settings.n_iter_no_change:g} consecutive epochs.")
        if settings.solver != "sgd" or settings.learning_rate_schedule != "adaptive":
            if settings.verbose:
                print(message + " Stopping.")
            return False
        rate = float(trainer.rate) / self._engine_rate(settings, 1.0)
        if rate <= 1e-6:
            if settings.verbose:
                print(message + " Learning rate too small. Stopping.")
            return False
        trainer.set_rate(self._engine_rate(settings, rate / 5.0))
        if settings.verbose:
            print(message + f" Setting learning rate to {rate / 5.0:f}")
        return True

    def _stratify(self) -> bool:
        return False

    def _update_validation(self, features: NDArray[np.float32], labels: NDArray[Any],
                           weights: NDArray[np.float64] | None, settings: _Settings) -> bool:
        """Records the validation score; True when it is the best so far."""
        if self.validation_scores_ is None or self.best_validation_score_ is None:
            # A warm start that turned early stopping on: its record starts here.
            self.validation_scores_, self.best_validation_score_ = [], -np.inf
        outputs = self.model_.predict(features)
        score = self._validation_score(outputs, labels, weights)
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

    def _validation_score(self, outputs: NDArray[np.float32], y: NDArray[Any],
                          weights: NDArray[np.float64] | None) -> float:
        raise NotImplementedError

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
        """Weight matrices of the dense layers, ``(fan_in, fan_out)`` each, in order: the
        model's own arrays, so an edit in place (``coefs_[0][...] = 0``) reaches the model;
        assigning a list of arrays of the same shapes writes them in."""
        check_is_fitted(self)
        return _LiveArrays([dense.weight.data for dense in _dense_layers(self.model_)],
                           "coefs_")

    @coefs_.setter
    def coefs_(self, arrays: Sequence[ArrayLike]) -> None:
        self._write_arrays(arrays, [d.weight.data for d in _dense_layers(self.model_)], "coefs_")

    @property
    def intercepts_(self) -> list[NDArray[np.float32]]:
        """Bias vectors of the dense layers, ``(fan_out,)`` each, in order: the model's own
        arrays, as ``coefs_``."""
        check_is_fitted(self)
        return _LiveArrays([dense.bias.data.reshape(-1) for dense in _dense_layers(self.model_)],
                           "intercepts_")

    @intercepts_.setter
    def intercepts_(self, arrays: Sequence[ArrayLike]) -> None:
        self._write_arrays(arrays, [d.bias.data.reshape(-1) for d in _dense_layers(self.model_)],
                           "intercepts_")

    def _write_arrays(self, arrays: Sequence[ArrayLike], views: list[NDArray[np.float32]],
                      name: str) -> None:
        check_is_fitted(self)
        new = [np.asarray(a) for a in arrays]
        shapes = [v.shape for v in views]
        if [a.shape for a in new] != shapes or not all(np.all(np.isfinite(a)) for a in new):
            raise ValueError(f"{name} takes {len(shapes)} finite arrays of shapes {shapes}, got "
                             f"shapes {[a.shape for a in new]}")
        with gate_of(self.model_).training():
            for view, array in zip(views, new):
                view[...] = array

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
                state["_trainer_state"] = (trainer.current_setup(), trainer.optimizer_state())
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
                setup, saved = trainer_state
                self._trainer = _Trainer(self.model_, setup, saved)


_PARAMETERS_DOC = """
    Parameters
    ----------
    hidden_layer_sizes : int or sequence of int, default=(100,)
        Units of each hidden layer.
    activation : {"identity", "logistic", "tanh", "relu", "leaky_relu"}, default="relu"
        Activation after each hidden layer: scikit-learn's four, and leaky ReLU.
    solver : {"adam", "sgd", "lbfgs"}, default="adam"
        Adam (``beta_1``, ``beta_2``, ``epsilon``); SGD with ``momentum`` (Nesterov's with
        ``nesterovs_momentum``) and the ``learning_rate`` schedule; or scipy's L-BFGS-B over
        the engine's full-batch loss and gradient, as scikit-learn runs it.
    alpha : float, default=0.0001
        Strength of the L2 penalty, scaled as scikit-learn scales it (divided by the batch
        size, each ``partial_fit`` call by its own, reading ``alpha`` anew; with sample
        weights, by the mean batch's weight). The engine penalises every trainable tensor,
        biases included.
    batch_size : int or "auto", default="auto"
        Samples per batch; "auto" is ``min(200, n_samples)``. L-BFGS uses all samples.
    learning_rate : {"constant", "invscaling", "adaptive"}, default="constant"
        SGD's schedule: constant; ``learning_rate_init / (t + 1) ** power_t`` after every
        epoch, t the samples seen; or divided by 5 whenever ``n_iter_no_change`` epochs do not
        improve (down to 1e-6).
    learning_rate_init : float, default=0.001
        The optimizer's (initial) learning rate.
    power_t : float, default=0.5
        The exponent of "invscaling".
    max_iter : int, default=200
        Epochs of ``fit`` at most (L-BFGS: iterations).
    shuffle : bool, default=True
        Reorder the samples before every epoch (from the estimator's own generator).
    random_state : int, RandomState instance or None, default=None
        Seeds the initial weights, the sample order, the validation split and the dropout
        masks.
    tol : float, default=1e-4
        Improvement of the loss (or validation score) below which an epoch does not count;
        L-BFGS's gradient tolerance.
    verbose : bool, default=False
        Print the loss (and validation score) of every epoch.
    warm_start : bool, default=False
        ``fit`` continues from the weights of the previous fit (with a new optimizer). The
        network keeps its layers: a warm start (or ``partial_fit``) with another
        ``hidden_layer_sizes``, ``activation``, ``batch_norm`` or ``dropout`` raises.
    momentum : float, default=0.9
        SGD's momentum, in [0, 1).
    nesterovs_momentum : bool, default=True
        Nesterov's momentum for SGD (when momentum > 0).
    early_stopping : bool, default=False
        Hold out ``validation_fraction`` of the samples (stratified for binary labels, as
        scikit-learn holds them out), stop when their score has not improved by ``tol`` for
        ``n_iter_no_change`` epochs, and keep the best epoch's weights. Not for L-BFGS.
    validation_fraction : float, default=0.1
        Share of the samples held out for early stopping.
    beta_1, beta_2 : float, default=0.9, 0.999
        Adam's decay rates of its moment estimates, in [0, 1).
    epsilon : float, default=1e-8
        Adam's epsilon.
    n_iter_no_change : int, default=10
        Epochs without improvement before training stops (or "adaptive" lowers its rate).
    max_fun : int, default=15000
        L-BFGS's limit on loss evaluations.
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
        Weights ``(fan_in, fan_out)`` and biases ``(fan_out,)`` of the dense layers: the
        model's own float32 arrays (an edit in place reaches the model; assigning a new list
        writes its values in).
    n_features_in_ : int
        Features seen by ``fit``.
    loss_ : float
        The last epoch's loss (L-BFGS: the final loss), with the penalty, in scikit-learn's
        units.
    loss_curve_ : list of float
        The loss of every epoch (stochastic solvers only).
    best_loss_ : float or None
        Lowest training loss (None with early stopping; stochastic solvers only).
    validation_scores_, best_validation_score_ : list of float or None, float or None
        Score on the held-out samples after every epoch, and the best (early stopping only).
    n_iter_ : int
        Epochs (L-BFGS: iterations) run by the last ``fit`` (1 after ``partial_fit``).
    t_ : int
        Training samples seen.
    n_layers_, n_outputs_, out_activation_ : int, int, str
        Layers counting input and output, outputs, and the output's activation.
"""


class MLPClassifier(ClassifierMixin, _BaseMLP):  # type: ignore[misc]
    __doc__ = f"""A multi-layer perceptron classifier trained natively by the engine.

    As scikit-learn's: a softmax output per class trained with cross-entropy for more than
    two classes; one logistic output trained with binary cross-entropy for two; one logistic
    output per label for a multi-label indicator matrix ``y``.
    {_PARAMETERS_DOC}{_ATTRIBUTES_DOC}
    classes_ : ndarray
        The class labels, in the order of the outputs (label indices for multi-label ``y``).

    Example:
        >>> import numpy as np
        >>> from corvane.sklearn import MLPClassifier
        >>> rng = np.random.default_rng(0)
        >>> X = rng.normal(size=(300, 4))
        >>> y = np.where(X[:, 0] + X[:, 1] > 0, "up", "down")
        >>> model = MLPClassifier(hidden_layer_sizes=(16,), learning_rate_init=0.01, tol=1e-3,
        ...                       random_state=0).fit(X, y)
        >>> model.classes_.tolist(), model.out_activation_, model.coefs_[-1].shape
        (['down', 'up'], 'logistic', (16, 1))
        >>> model.predict(X[1:3]).tolist(), bool(model.score(X, y) > 0.95)
        (['down', 'down'], True)
    """

    def fit(self, X: ArrayLike, y: ArrayLike, sample_weight: ArrayLike | None = None
            ) -> MLPClassifier:
        """Trains on `X` (samples in rows) and their class labels `y` (or a multi-label
        indicator matrix) for up to ``max_iter`` epochs, each sample weighted by
        `sample_weight` (weighted means of the losses); returns the estimator."""
        self._fit(X, y, sample_weight, incremental=False)
        return self

    @available_if(_check_solver)  # type: ignore[untyped-decorator]  # scikit-learn is untyped
    def partial_fit(self, X: ArrayLike, y: ArrayLike, sample_weight: ArrayLike | None = None,
                    classes: ArrayLike | None = None) -> MLPClassifier:
        """One epoch over `X`, `y`, continuing the weights and the optimizer's state.

        `classes` (every label of the whole data) is required on the first call.
        """
        self._fit(X, y, sample_weight, incremental=True, classes=classes)
        return self

    def _multilabel(self) -> bool:
        return bool(getattr(self, "_label_kind", "") == "multilabel")

    def _validate_input(self, X: Any, y: Any, *, reset: bool, incremental: bool,
                        classes: Any) -> tuple[NDArray[np.float32], NDArray[Any]]:
        features, labels = validate_data(self, X, y, reset=reset, dtype=np.float32,
                                         order="C", multi_output=True)
        kind = type_of_target(labels)
        if kind == "multilabel-indicator":
            labels = labels.astype(np.int64) if labels.dtype.kind != "b" else labels
        else:
            if labels.ndim == 2 and labels.shape[1] == 1:
                labels = column_or_1d(labels, warn=True)
            check_classification_targets(labels)
            kind = type_of_target(labels)
            if kind not in ("binary", "multiclass"):
                raise ValueError(f"{type(self).__name__} takes one class label per sample or a "
                                 f"multi-label indicator matrix, got y of type {kind!r}")
        multilabel = kind == "multilabel-indicator"
        if incremental:
            if classes is not None:
                wanted = (np.arange(labels.shape[1]) if multilabel
                          else np.unique(np.asarray(classes)))
                if hasattr(self, "classes_") and not np.array_equal(wanted, self.classes_):
                    raise ValueError(f"classes={wanted!r} is not the same as on the first call "
                                     f"to partial_fit or fit, which had {self.classes_!r}")
                if not hasattr(self, "classes_"):
                    self._set_classes(wanted, multilabel)
            elif not hasattr(self, "classes_"):
                raise ValueError("classes must be passed on the first call to partial_fit")
        elif reset:
            self._set_classes(np.arange(labels.shape[1]) if multilabel else np.unique(labels),
                              multilabel)
        elif not multilabel and set(np.unique(labels)) != set(self.classes_):
            raise ValueError(f"warm_start can only be used where y has the same classes as in "
                             f"the previous call to fit. Previously got {self.classes_}, y has "
                             f"{np.unique(labels)}")
        if multilabel != self._multilabel():
            raise ValueError(f"y is {'a multi-label indicator matrix' if multilabel else 'labels'}"
                             f", but the model was fitted on "
                             f"{'a multi-label matrix' if self._multilabel() else 'labels'}")
        return features, labels

    def _set_classes(self, classes: NDArray[Any], multilabel: bool) -> None:
        if len(classes) < 2 and not multilabel:
            raise ValueError(f"{type(self).__name__} needs samples of at least 2 classes; got 1 "
                             f"class: {classes.tolist()}")
        self.classes_ = classes
        self._label_kind = "multilabel" if multilabel else "labels"

    def _logistic(self) -> bool:
        return self._multilabel() or len(self.classes_) == 2

    def _output_activation(self) -> str:
        return "logistic" if self._logistic() else "softmax"

    def _loss_object(self) -> Loss:
        return BinaryCrossEntropy() if self._logistic() else CrossEntropy()

    def _stratify(self) -> bool:
        # scikit-learn stratifies the split only for one output's labels (binary), not for
        # several classes: the same seed then holds out the same samples.
        return not self._multilabel() and len(self.classes_) == 2

    def _targets(self, y: NDArray[Any]) -> NDArray[np.float32]:
        if self._multilabel():
            if y.ndim != 2 or y.shape[1] != len(self.classes_):
                raise ValueError(f"y must be a multi-label indicator matrix with "
                                 f"{len(self.classes_)} columns, got shape {y.shape}")
            return np.ascontiguousarray(y, dtype=np.float32)
        index = np.minimum(np.searchsorted(self.classes_, y), len(self.classes_) - 1)
        unknown = self.classes_[index] != y
        if np.any(unknown):
            raise ValueError(f"y has classes not in classes_ {self.classes_.tolist()}: "
                             f"{np.unique(y[unknown]).tolist()}")
        if len(self.classes_) == 2:
            return index.astype(np.float32).reshape(-1, 1)
        one_hot = np.zeros((len(y), len(self.classes_)), dtype=np.float32)
        one_hot[np.arange(len(y)), index] = 1.0
        return one_hot

    def _labels(self, outputs: NDArray[np.float32]) -> NDArray[Any]:
        if self._multilabel():
            return (outputs > 0).astype(np.int64)
        if len(self.classes_) == 2:
            labels: NDArray[Any] = self.classes_[(outputs[:, 0] > 0).astype(np.intp)]
            return labels
        chosen: NDArray[Any] = self.classes_[outputs.argmax(axis=1)]
        return chosen

    def _validation_score(self, outputs: NDArray[np.float32], y: NDArray[Any],
                          weights: NDArray[np.float64] | None) -> float:
        return float(accuracy_score(y, self._labels(outputs), sample_weight=weights))

    def _output_encoder(self) -> TargetEncoder:
        if self._logistic():
            multilabel = self._multilabel()
            return TargetEncoder("binary", self.n_outputs_,
                                 None if multilabel else self.classes_, not multilabel)
        return TargetEncoder("cross_entropy", len(self.classes_), self.classes_, False)

    def predict(self, X: ArrayLike) -> NDArray[Any]:
        """The most probable class of every sample (an indicator row for multi-label y)."""
        return self._labels(self._outputs(X))

    def predict_proba(self, X: ArrayLike) -> NDArray[np.float64]:
        """Class probabilities, one row per sample, columns in the order of ``classes_`` (for
        multi-label y, each label's own probability)."""
        logits = self._outputs(X).astype(np.float64)
        if self._logistic():
            yes = 1.0 / (1.0 + np.exp(-logits))
            return yes if self._multilabel() else np.hstack([1.0 - yes, yes])
        shifted = np.exp(logits - logits.max(axis=1, keepdims=True))
        probabilities: NDArray[np.float64] = shifted / shifted.sum(axis=1, keepdims=True)
        return probabilities

    def predict_log_proba(self, X: ArrayLike) -> NDArray[np.float64]:
        """The logarithm of ``predict_proba``."""
        probabilities = self.predict_proba(X)
        return np.log(probabilities, out=probabilities)

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.classifier_tags.multi_label = True
        return tags


class MLPRegressor(RegressorMixin, _BaseMLP):  # type: ignore[misc]
    __doc__ = f"""A multi-layer perceptron regressor trained natively by the engine.

    Linear outputs trained with squared error (``loss="squared_error"``), or exponential ones
    trained with the Poisson deviance (``loss="poisson"``); `y` may have several columns.

    Parameters
    ----------
    loss : {{"squared_error", "poisson"}}, default="squared_error"
        The loss, as scikit-learn's.
    {_PARAMETERS_DOC.split("----------", 1)[1]}{_ATTRIBUTES_DOC}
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

    _parameter_constraints = _parameter_constraints(
        {"loss": [StrOptions({"squared_error", "poisson"})]})

    def __init__(self, loss: str = "squared_error",
                 hidden_layer_sizes: int | Sequence[int] = (100,), activation: str = "relu", *,
                 solver: str = "adam", alpha: float = 0.0001, batch_size: int | str = "auto",
                 learning_rate: str = "constant", learning_rate_init: float = 0.001,
                 power_t: float = 0.5, max_iter: int = 200, shuffle: bool = True,
                 random_state: Any = None, tol: float = 1e-4, verbose: bool = False,
                 warm_start: bool = False, momentum: float = 0.9,
                 nesterovs_momentum: bool = True, early_stopping: bool = False,
                 validation_fraction: float = 0.1, beta_1: float = 0.9, beta_2: float = 0.999,
                 epsilon: float = 1e-8, n_iter_no_change: int = 10, max_fun: int = 15000,
                 dropout: float = 0.0, batch_norm: bool = False,
                 n_threads: int | None = 1) -> None:
        super().__init__(
            hidden_layer_sizes, activation, solver=solver, alpha=alpha, batch_size=batch_size,
            learning_rate=learning_rate, learning_rate_init=learning_rate_init, power_t=power_t,
            max_iter=max_iter, shuffle=shuffle, random_state=random_state, tol=tol,
            verbose=verbose, warm_start=warm_start, momentum=momentum,
            nesterovs_momentum=nesterovs_momentum, early_stopping=early_stopping,
            validation_fraction=validation_fraction, beta_1=beta_1, beta_2=beta_2,
            epsilon=epsilon, n_iter_no_change=n_iter_no_change, max_fun=max_fun,
            dropout=dropout, batch_norm=batch_norm, n_threads=n_threads)
        self.loss = loss

    def fit(self, X: ArrayLike, y: ArrayLike, sample_weight: ArrayLike | None = None
            ) -> MLPRegressor:
        """Trains on `X` (samples in rows) and targets `y` (1-D, or one column per output) for
        up to ``max_iter`` epochs, each sample weighted by `sample_weight`; returns the
        estimator."""
        self._fit(X, y, sample_weight, incremental=False)
        return self

    @available_if(_check_solver)  # type: ignore[untyped-decorator]  # scikit-learn is untyped
    def partial_fit(self, X: ArrayLike, y: ArrayLike, sample_weight: ArrayLike | None = None
                    ) -> MLPRegressor:
        """One epoch over `X`, `y`, continuing the weights and the optimizer's state."""
        self._fit(X, y, sample_weight, incremental=True)
        return self

    def _validate_input(self, X: Any, y: Any, *, reset: bool, incremental: bool,
                        classes: Any) -> tuple[NDArray[np.float32], NDArray[Any]]:
        features, targets = validate_data(self, X, y, reset=reset, dtype=np.float32,
                                          order="C", multi_output=True, y_numeric=True)
        if targets.ndim == 2 and targets.shape[1] == 1:
            targets = column_or_1d(targets, warn=True)
        if self.loss == "poisson" and np.any(targets < 0):
            raise ValueError("Some value(s) of y are negative which is not allowed for "
                             "Poisson regression.")
        return features, targets

    def _loss_object(self) -> Loss:
        return Poisson() if self.loss == "poisson" else MeanSquaredError()

    def _output_activation(self) -> str:
        return "exp" if self.loss == "poisson" else "identity"

    def _targets(self, y: NDArray[Any]) -> NDArray[np.float32]:
        matrix = np.ascontiguousarray(y.reshape(len(y), -1), dtype=np.float32)
        if not np.isfinite(matrix).all():
            raise ValueError("y holds values too large for float32")
        return matrix

    def _values(self, outputs: NDArray[np.float32]) -> NDArray[np.float64]:
        values = outputs.astype(np.float64)
        if self.out_activation_ == "exp":
            with np.errstate(over="ignore"):
                values = np.exp(values)
        return values

    def _validation_score(self, outputs: NDArray[np.float32], y: NDArray[Any],
                          weights: NDArray[np.float64] | None) -> float:
        values = self._values(outputs)
        if not np.isfinite(values).all():
            return float("nan")
        return float(r2_score(y, values.reshape(y.shape), sample_weight=weights))

    def _output_encoder(self) -> TargetEncoder:
        return TargetEncoder("mse", self.n_outputs_, None, self.n_outputs_ == 1)

    def predict(self, X: ArrayLike) -> NDArray[np.float64]:
        """The predicted targets: 1-D for one output, else one column per output."""
        values = self._values(self._outputs(X))
        return values.ravel() if values.shape[1] == 1 else values

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.target_tags.multi_output = True
        return tags
