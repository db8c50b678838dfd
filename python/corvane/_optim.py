"""Optimizers and learning-rate schedules.

``SGD``, ``Adam``, ``AdamW`` and ``RMSprop`` describe an optimizer; each ``fit`` builds a fresh engine optimizer from
them, so one description can serve any number of fits and models. The engine keeps the
learning rate to itself (in float32) and changes it only by multiplication (``crv_core.StepLR``);
``set_learning_rate`` steers it to any value through that, exactly when float32 allows.
"""

from __future__ import annotations

import inspect
import numbers
import os
import struct
from collections.abc import Callable
from pathlib import Path
from typing import Any, ClassVar

import numpy as np

import crv_core

from . import _native
from ._checks import check_float, check_int

Schedule = Callable[[int, float], float]


OPTIMIZERS: dict[str, type[Optimizer]] = {}


class Optimizer:
    """Base class of the optimizer descriptions that ``fit`` takes (``SGD``, ``Adam``,
    ``AdamW``, ``RMSprop``): settings from which each fit builds a fresh engine optimizer.
    Defining a subclass with a ``name`` registers it, so ``fit(optimizer="rmsprop")`` finds it.

    Every optimizer takes ``clip_norm``: before each step the gradients (the L2 term included)
    are scaled down to a global norm of at most ``clip_norm``, as PyTorch's
    ``clip_grad_norm_`` does.

    Example:
        >>> import corvane
        >>> isinstance(corvane.Adam(), corvane.Optimizer)
        True
        >>> corvane.SGD(0.1).build()  # doctest: +ELLIPSIS
        <crv_core.SGD object at ...>
    """

    name: ClassVar[str] = ""
    learning_rate: float
    clip_norm: float | None = None

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        if cls.name:
            OPTIMIZERS[cls.name] = cls

    def build(self, learning_rate: float | None = None) -> crv_core.Optimizer:
        """A new engine optimizer (with `learning_rate` instead of the described one, if given)."""
        engine = self._engine(self.learning_rate if learning_rate is None else learning_rate)
        return engine if self.clip_norm is None else _native.ClipGradNorm(engine, self.clip_norm)

    def _engine(self, learning_rate: float) -> crv_core.Optimizer:
        raise NotImplementedError

    def _kind(self) -> bytes | None:
        """The 4-byte tag of the state the engine optimizer saves (None: not a tagged state)."""
        return None

    def _slots(self) -> int:
        return 0

    def check_state_file(self, path: Path, shapes: list[tuple[int, int]]) -> None:
        """Refuses a file (as ``JITGraph.save_checkpoint`` writes it) that does not hold this
        optimizer's state for parameters of `shapes`."""
        size = path.stat().st_size
        kind, slots = self._kind(), self._slots()
        if kind is None:
            if size:
                raise ValueError(f"{path} holds {size} bytes of optimizer state, but this fit's "
                                 f"optimizer is {self!r}, which keeps none")
            return
        expected = 20 + slots * sum(16 + 4 * rows * cols for rows, cols in shapes)
        with open(path, "rb") as file:
            head = file.read(20)
            found = head[:4]
            if len(head) < 20 or found != kind or size != expected:
                raise ValueError(f"{path} is not the optimizer state of this fit ({self!r} for "
                                 f"{len(shapes)} parameters: {expected} bytes of kind "
                                 f"{kind.decode()!r}; it holds {size} bytes of kind "
                                 f"{found.decode('latin-1')!r})")
            steps, count, slot_count = struct.unpack("<iQI", head[4:])
            if not 0 <= steps < 2**31 - 1 or count != len(shapes) or slot_count != slots:
                raise ValueError(f"{path} is not the optimizer state of this fit: it holds "
                                 f"{count} parameters' state after {steps} steps")
            for _ in range(slots):
                for index, shape in enumerate(shapes):
                    found_shape = struct.unpack("<qq", file.read(16))
                    if found_shape != shape:
                        raise ValueError(f"{path} is not the optimizer state of this fit: the "
                                         f"state of parameter {index} has shape {found_shape}, "
                                         f"the parameter {shape}")
                    file.seek(4 * shape[0] * shape[1], os.SEEK_CUR)

    def get_config(self) -> dict[str, Any]:
        settings = {name: getattr(self, name)
                    for name in inspect.signature(type(self).__init__).parameters
                    if name != "self"}
        return settings

    def __repr__(self) -> str:
        # The rate, and the settings that differ from their defaults.
        defaults = {name: parameter.default for name, parameter
                    in inspect.signature(type(self).__init__).parameters.items()}
        shown = ", ".join(f"{name}={value!r}" for name, value in self.get_config().items()
                          if name == "learning_rate" or value != defaults.get(name))
        return f"{type(self).__name__}({shown})"

    def __eq__(self, other: object) -> bool:
        return (isinstance(other, Optimizer) and type(other) is type(self)
                and self.get_config() == other.get_config())

    def __hash__(self) -> int:
        return hash((type(self).__name__, tuple(sorted(self.get_config().items()))))


def _clip(clip_norm: float | None) -> float | None:
    return None if clip_norm is None else check_float("clip_norm", clip_norm, low=0.0,
                                                      low_open=True)


def _momentum(value: float) -> float:
    return check_float("momentum", value, low=0.0, high=1.0, high_open=True)


class SGD(Optimizer):
    """Stochastic gradient descent, plain or with momentum (classical or Nesterov), as
    PyTorch's ``SGD(momentum, nesterov)``: ``b = momentum * b + g``, then
    ``w -= learning_rate * (g + momentum * b)`` (Nesterov) or ``w -= learning_rate * b``.

    Args:
        learning_rate: step size (finite, > 0).
        momentum: in [0, 1); 0 is plain SGD, ``w -= learning_rate * g``.
        nesterov: Nesterov's momentum (needs momentum > 0).
        clip_norm: clip the gradients to this global norm first (None: no clipping).

    Example:
        >>> import corvane
        >>> corvane.SGD(learning_rate=0.1)
        SGD(learning_rate=0.1)
        >>> corvane.SGD(0.1, momentum=0.9, nesterov=True)
        SGD(learning_rate=0.1, momentum=0.9, nesterov=True)
    """

    name = "sgd"

    def __init__(self, learning_rate: float = 0.01, momentum: float = 0.0,
                 nesterov: bool = False, clip_norm: float | None = None) -> None:
        self.learning_rate = check_float("learning_rate", learning_rate, low=0.0, low_open=True)
        self.momentum = _momentum(momentum)
        if not isinstance(nesterov, (bool, np.bool_)):
            raise TypeError(f"nesterov must be True or False, not {nesterov!r}")
        if nesterov and self.momentum == 0:
            raise ValueError("nesterov=True needs a momentum above 0")
        self.nesterov = bool(nesterov)
        self.clip_norm = _clip(clip_norm)

    def _engine(self, learning_rate: float) -> crv_core.Optimizer:
        if self.momentum == 0:
            return crv_core.SGD(learning_rate)
        return _native.SGDMomentum(learning_rate, self.momentum, self.nesterov)

    def _kind(self) -> bytes | None:
        return None if self.momentum == 0 else b"SGDM"

    def _slots(self) -> int:
        return 1


class Adam(Optimizer):
    """Adam with bias-corrected moments (PyTorch's ``Adam``).

    Args:
        learning_rate: step size (finite, > 0).
        beta_1, beta_2: decay rates of the moment estimates, in [0, 1).
        epsilon: added to the root of the second moment (> 0).
        clip_norm: clip the gradients to this global norm first (None: no clipping).

    Example:
        >>> import corvane
        >>> corvane.Adam(learning_rate=0.002)
        Adam(learning_rate=0.002)
    """

    name = "adam"

    def __init__(self, learning_rate: float = 0.001, beta_1: float = 0.9, beta_2: float = 0.999,
                 epsilon: float = 1e-8, clip_norm: float | None = None) -> None:
        self.learning_rate = check_float("learning_rate", learning_rate, low=0.0, low_open=True)
        self.beta_1 = check_float("beta_1", beta_1, low=0.0, high=1.0, high_open=True)
        self.beta_2 = check_float("beta_2", beta_2, low=0.0, high=1.0, high_open=True)
        self.epsilon = check_float("epsilon", epsilon, low=0.0, low_open=True)
        self.clip_norm = _clip(clip_norm)

    def _standard(self) -> bool:
        return (self.beta_1, self.beta_2, self.epsilon) == (0.9, 0.999, 1e-8)

    def _engine(self, learning_rate: float) -> crv_core.Optimizer:
        # The engine's Adam (0.9, 0.999, 1e-8), which fuses the L2 penalty into its sweep; other
        # settings: AdamW without decay, the same update.
        if self._standard():
            return crv_core.Adam(learning_rate)
        return _native.AdamW(learning_rate, self.beta_1, self.beta_2, self.epsilon, 0.0)

    def _kind(self) -> bytes | None:
        return None if self._standard() else b"ADMW"

    def _slots(self) -> int:
        return 2

    def check_state_file(self, path: Path, shapes: list[tuple[int, int]]) -> None:
        if not self._standard():
            super().check_state_file(path, shapes)
            return
        # The engine's Adam: i32 steps, u64 N, N x (i64 rows, i64 cols, m), then N blocks of v.
        size = path.stat().st_size
        expected = 12 + sum(16 + 8 * rows * cols for rows, cols in shapes)
        if size != expected:
            raise ValueError(f"{path} is not the optimizer state of this fit: it holds {size} "
                             f"bytes, but Adam's state for its {len(shapes)} parameters takes "
                             f"{expected}")
        with open(path, "rb") as file:
            steps, count = struct.unpack("<iQ", file.read(12))
            if not 0 <= steps < 2**31 - 1 or count != len(shapes):
                raise ValueError(f"{path} is not the optimizer state of this fit: it holds "
                                 f"{count} moments after {steps} steps")
            for index, shape in enumerate(shapes):
                found = struct.unpack("<qq", file.read(16))
                if found != shape:
                    raise ValueError(f"{path} is not the optimizer state of this fit: moment "
                                     f"{index} has shape {found}, its parameter {shape}")
                file.seek(4 * shape[0] * shape[1], os.SEEK_CUR)


class AdamW(Adam):
    """Adam with decoupled weight decay (PyTorch's ``AdamW``): each step first scales the
    weights by ``1 - learning_rate * weight_decay``.

    Args:
        learning_rate, beta_1, beta_2, epsilon, clip_norm: as for Adam.
        weight_decay: the decay (>= 0).

    Example:
        >>> import corvane
        >>> corvane.AdamW(learning_rate=0.001, weight_decay=0.05)
        AdamW(learning_rate=0.001, weight_decay=0.05)
    """

    name = "adamw"

    def __init__(self, learning_rate: float = 0.001, weight_decay: float = 0.01,
                 beta_1: float = 0.9, beta_2: float = 0.999, epsilon: float = 1e-8,
                 clip_norm: float | None = None) -> None:
        super().__init__(learning_rate, beta_1, beta_2, epsilon, clip_norm)
        self.weight_decay = check_float("weight_decay", weight_decay, low=0.0)

    def _standard(self) -> bool:
        return False

    def _engine(self, learning_rate: float) -> crv_core.Optimizer:
        return _native.AdamW(learning_rate, self.beta_1, self.beta_2, self.epsilon,
                             self.weight_decay)


class RMSprop(Optimizer):
    """RMSprop (PyTorch's ``RMSprop``): divides each gradient by the root of its running mean
    square ``v = alpha * v + (1 - alpha) * g**2`` (centered: of its running variance).

    Args:
        learning_rate: step size (finite, > 0).
        alpha: decay of the mean square, in [0, 1].
        epsilon: added to the root (> 0).
        momentum: in [0, 1).
        centered: divide by the running variance's root instead.
        clip_norm: clip the gradients to this global norm first (None: no clipping).

    Example:
        >>> import corvane
        >>> corvane.RMSprop(0.001, momentum=0.5)
        RMSprop(learning_rate=0.001, momentum=0.5)
    """

    name = "rmsprop"

    def __init__(self, learning_rate: float = 0.01, alpha: float = 0.99, epsilon: float = 1e-8,
                 momentum: float = 0.0, centered: bool = False,
                 clip_norm: float | None = None) -> None:
        self.learning_rate = check_float("learning_rate", learning_rate, low=0.0, low_open=True)
        self.alpha = check_float("alpha", alpha, low=0.0, high=1.0)
        self.epsilon = check_float("epsilon", epsilon, low=0.0, low_open=True)
        self.momentum = _momentum(momentum)
        if not isinstance(centered, (bool, np.bool_)):
            raise TypeError(f"centered must be True or False, not {centered!r}")
        self.centered = bool(centered)
        self.clip_norm = _clip(clip_norm)

    def _engine(self, learning_rate: float) -> crv_core.Optimizer:
        return _native.RMSprop(learning_rate, self.alpha, self.epsilon, self.momentum,
                               self.centered)

    def _kind(self) -> bytes | None:
        return b"RMSC" if self.centered else b"RMSP"

    def _slots(self) -> int:
        return 3 if self.centered else 2


def resolve_optimizer(optimizer: str | Optimizer) -> Optimizer:
    if isinstance(optimizer, Optimizer):
        return optimizer
    if isinstance(optimizer, str) and optimizer.lower() in OPTIMIZERS:
        return OPTIMIZERS[optimizer.lower()]()
    if isinstance(optimizer, crv_core.Optimizer):
        raise TypeError("fit builds its own engine optimizer: pass corvane.Adam(learning_rate=...) "
                        "or another corvane optimizer instead of an engine optimizer")
    if isinstance(optimizer, type) and issubclass(optimizer, Optimizer):
        raise TypeError(f"optimizer takes an instance: pass {optimizer.__name__}(), not the class")
    names = ", ".join(map(repr, sorted(OPTIMIZERS)))
    error = ValueError if isinstance(optimizer, str) else TypeError
    raise error(f"optimizer must be one of {names} or a corvane.Optimizer, got {optimizer!r}")


def _factor(current: np.float32, goal: np.float32) -> np.float32:
    """The float32 factor whose float32 product with `current` comes closest to `goal`."""
    guess = np.float32(goal / current)
    candidates = [guess]
    for direction in (np.float32(np.inf), np.float32(0)):
        neighbour = guess
        for _ in range(8):
            neighbour = np.nextafter(neighbour, direction)
            candidates.append(neighbour)
    return min(candidates, key=lambda g: abs(float(np.float32(current * g)) - float(goal)))


def set_learning_rate(optimizer: crv_core.Optimizer, current: np.float32, target: float) -> np.float32:
    """Moves the engine optimizer's learning rate from `current` to float32(`target`).

    The engine changes a rate only by a float32 multiplication (``rate * gamma``, through a
    StepLR stepped once). One factor reaches the target exactly when the target's significand
    is below the current rate's; otherwise a first step to the top of the target's binade
    (the largest significand) makes the second one exact. Returns the rate now in force.
    """
    if isinstance(target, bool) or not isinstance(target, numbers.Real):
        raise TypeError(f"the scheduler returned {type(target).__name__} {target!r}, not a "
                        f"learning rate (a float)")
    with np.errstate(over="ignore"):
        goal = np.float32(target)
    if not np.isfinite(goal) or goal <= 0:
        raise ValueError(f"a learning rate must be finite and > 0, got {target!r}")
    if goal == current:
        return current
    factors = [_factor(current, goal)]
    if np.float32(current * factors[0]) != goal:
        binade_top = np.nextafter(np.float32(2.0) ** np.frexp(goal)[1], np.float32(0))
        first = _factor(current, binade_top)
        second = _factor(np.float32(current * first), goal)
        if np.float32(np.float32(current * first) * second) == goal:
            factors = [first, second]
    rate = current
    for factor in factors:
        crv_core.StepLR(optimizer, 1, float(factor)).step()
        rate = np.float32(rate * factor)
    return rate


class StepLR:
    """Learning-rate schedule: multiply the rate by `gamma` every `step_size` epochs.

    Epochs ``step_size``, ``2 * step_size``, ... start with the rate multiplied once more, as the
    engine's ``crv_core.StepLR`` stepped after every epoch does. Any callable
    ``(epoch, learning_rate) -> learning_rate`` is a schedule too.

    Args:
        step_size: epochs between two multiplications (at least 1).
        gamma: the factor (finite, > 0).

    Example:
        >>> import corvane
        >>> schedule = corvane.StepLR(step_size=2, gamma=0.5)
        >>> rate = 0.1
        >>> for epoch in range(5):
        ...     rate = schedule(epoch, rate)
        ...     print(epoch, round(rate, 6))
        0 0.1
        1 0.1
        2 0.05
        3 0.05
        4 0.025
    """

    def __init__(self, step_size: int, gamma: float = 0.1) -> None:
        self.step_size = check_int("step_size", step_size, minimum=1)
        self.gamma = check_float("gamma", gamma, low=0.0, low_open=True)

    def __call__(self, epoch: int, learning_rate: float) -> float:
        if epoch > 0 and epoch % self.step_size == 0:
            return float(np.float32(learning_rate) * np.float32(self.gamma))
        return learning_rate

    def __repr__(self) -> str:
        return f"StepLR(step_size={self.step_size}, gamma={self.gamma})"


class BatchSchedule:
    """A learning-rate schedule that the engine applies after every batch, inside its native
    loop (``fit(scheduler=...)``). fit gives it the optimizer's learning rate as its peak and
    ``epochs * batches per epoch`` as its length; a resumed fit continues it where it was.

    Example:
        >>> import corvane
        >>> isinstance(corvane.OneCycle(), corvane.BatchSchedule)
        True
    """

    def build(self, optimizer: crv_core.Optimizer, peak: float,
              total_steps: int) -> _native.BatchSchedule:
        raise NotImplementedError

    def __repr__(self) -> str:
        settings = ", ".join(f"{key}={value!r}" for key, value in vars(self).items())
        return f"{type(self).__name__}({settings})"


class WarmupCosine(BatchSchedule):
    """Linear warm-up from 0 to the learning rate over `warmup_steps` batches, then a cosine
    decay to `floor` at the last batch of the fit.

    Example:
        >>> import corvane
        >>> corvane.WarmupCosine(warmup_steps=100, floor=1e-5)
        WarmupCosine(warmup_steps=100, floor=1e-05)
    """

    def __init__(self, warmup_steps: int = 0, floor: float = 0.0) -> None:
        self.warmup_steps = check_int("warmup_steps", warmup_steps, minimum=0)
        self.floor = check_float("floor", floor, low=0.0)

    def build(self, optimizer: crv_core.Optimizer, peak: float,
              total_steps: int) -> _native.BatchSchedule:
        return _native.WarmupCosine(optimizer, peak, total_steps, self.warmup_steps, self.floor)


class OneCycle(BatchSchedule):
    """The one-cycle policy (PyTorch's ``OneCycleLR``, cosine annealing): the rate rises from
    ``learning_rate / div_factor`` to the learning rate over `pct_start` of the batches, then
    falls to ``learning_rate / (div_factor * final_div_factor)``.

    Example:
        >>> import corvane
        >>> corvane.OneCycle(pct_start=0.25)
        OneCycle(pct_start=0.25, div_factor=25.0, final_div_factor=10000.0)
    """

    def __init__(self, pct_start: float = 0.3, div_factor: float = 25.0,
                 final_div_factor: float = 1e4) -> None:
        self.pct_start = check_float("pct_start", pct_start, low=0.0, high=1.0)
        self.div_factor = check_float("div_factor", div_factor, low=0.0, low_open=True)
        self.final_div_factor = check_float("final_div_factor", final_div_factor, low=0.0,
                                            low_open=True)

    def build(self, optimizer: crv_core.Optimizer, peak: float,
              total_steps: int) -> _native.BatchSchedule:
        return _native.OneCycle(optimizer, peak, total_steps, self.pct_start, self.div_factor,
                                self.final_div_factor)
