"""Optimizers and learning-rate schedules.

``SGD`` and ``Adam`` describe an optimizer; each ``fit`` builds a fresh engine optimizer from
them, so one description can serve any number of fits and models. The engine keeps the
learning rate to itself (in float32) and changes it only by multiplication (``crv_core.StepLR``);
``set_learning_rate`` steers it to any value through that, exactly when float32 allows.
"""

from __future__ import annotations

import numbers
from collections.abc import Callable
from typing import Any

import numpy as np

import crv_core

from ._checks import check_float, check_int

Schedule = Callable[[int, float], float]


class Optimizer:
    """Base class of the optimizer descriptions that ``fit`` takes (``SGD`` and ``Adam``):
    settings from which each fit builds a fresh engine optimizer.

    Example:
        >>> import corvane
        >>> isinstance(corvane.Adam(), corvane.Optimizer)
        True
        >>> corvane.SGD(0.1).build()  # doctest: +ELLIPSIS
        <crv_core.SGD object at ...>
    """

    learning_rate: float

    def build(self, learning_rate: float | None = None) -> crv_core.Optimizer:
        """A new engine optimizer (with `learning_rate` instead of the described one, if given)."""
        raise NotImplementedError

    def get_config(self) -> dict[str, Any]:
        return {"learning_rate": self.learning_rate}

    def __repr__(self) -> str:
        return f"{type(self).__name__}(learning_rate={self.learning_rate!r})"

    def __eq__(self, other: object) -> bool:
        return (isinstance(other, Optimizer) and type(other) is type(self)
                and self.get_config() == other.get_config())

    def __hash__(self) -> int:
        return hash((type(self).__name__, self.learning_rate))


class SGD(Optimizer):
    """Plain stochastic gradient descent: ``w -= learning_rate * gradient``.

    Args:
        learning_rate: step size (finite, > 0).

    Example:
        >>> import corvane
        >>> corvane.SGD(learning_rate=0.1)
        SGD(learning_rate=0.1)
    """

    def __init__(self, learning_rate: float = 0.01) -> None:
        self.learning_rate = check_float("learning_rate", learning_rate, low=0.0, low_open=True)

    def build(self, learning_rate: float | None = None) -> crv_core.Optimizer:
        return crv_core.SGD(self.learning_rate if learning_rate is None else learning_rate)


class Adam(Optimizer):
    """Adam (beta1 0.9, beta2 0.999, epsilon 1e-8) with bias-corrected moments.

    Args:
        learning_rate: step size (finite, > 0).

    Example:
        >>> import corvane
        >>> corvane.Adam(learning_rate=0.002)
        Adam(learning_rate=0.002)
    """

    def __init__(self, learning_rate: float = 0.001) -> None:
        self.learning_rate = check_float("learning_rate", learning_rate, low=0.0, low_open=True)

    def build(self, learning_rate: float | None = None) -> crv_core.Optimizer:
        return crv_core.Adam(self.learning_rate if learning_rate is None else learning_rate)


OPTIMIZERS: dict[str, type[Optimizer]] = {"adam": Adam, "sgd": SGD}


def resolve_optimizer(optimizer: str | Optimizer) -> Optimizer:
    if isinstance(optimizer, Optimizer):
        return optimizer
    if isinstance(optimizer, str) and optimizer.lower() in OPTIMIZERS:
        return OPTIMIZERS[optimizer.lower()]()
    if isinstance(optimizer, crv_core.Optimizer):
        raise TypeError("fit builds its own engine optimizer: pass corvane.Adam(learning_rate=...) "
                        "or corvane.SGD(...) instead of a crv_core optimizer")
    error = ValueError if isinstance(optimizer, str) else TypeError
    raise error(f"optimizer must be 'adam', 'sgd' or a corvane.Adam/corvane.SGD, got "
                f"{optimizer!r}")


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
