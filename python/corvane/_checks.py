"""Argument checks shared by the package: each raises with the argument's name and value."""

from __future__ import annotations

import math
import numbers


# The engine takes sizes as C++ ints.
ENGINE_INT_LIMIT = 1 << 31


def check_int(name: str, value: object, *, minimum: int, below: int | None = None) -> int:
    """Returns `value` as an int when it is an integer (not a bool) of at least `minimum`
    (and less than `below`, when given)."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__} {value!r}")
    number = int(value)
    if number < minimum:
        raise ValueError(f"{name} must be at least {minimum}, got {number}")
    if below is not None and number >= below:
        limit = "2**31" if below == ENGINE_INT_LIMIT else str(below)
        raise ValueError(f"{name} must be below {limit}, got {number}")
    return number


def check_float(name: str, value: object, *, low: float | None = None, high: float | None = None,
                low_open: bool = False, high_open: bool = False) -> float:
    """Returns `value` as a float when it is a finite real number inside the given bounds."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number, not {type(value).__name__} {value!r}")
    number = float(value)
    if not math.isfinite(number):
        raise ValueError(f"{name} must be finite, got {number}")
    if low is not None and (number < low or (low_open and number == low)):
        raise ValueError(f"{name} must be {'>' if low_open else '>='} {low}, got {number}")
    if high is not None and (number > high or (high_open and number == high)):
        raise ValueError(f"{name} must be {'<' if high_open else '<='} {high}, got {number}")
    return number
