"""The engine's thread count: ``set_num_threads``/``get_num_threads`` for the process, and the
per-thread limit behind ``fit(n_threads=...)`` and the estimators' ``n_threads``."""

from __future__ import annotations

from collections.abc import Iterator
from contextlib import contextmanager

from . import _native
from ._checks import check_int


def set_num_threads(n: int | None) -> None:
    """Sets how many threads the engine computes on in this process (the calling thread
    included); None goes back to the default.

    The default is ``OMP_NUM_THREADS`` when it is set, otherwise the cores the process may run
    on (its CPU affinity and its cgroup's CPU quota): a process given one core uses one thread.
    ``fit(n_threads=...)`` and the estimators' ``n_threads`` override it for one call.

    Example:
        >>> import corvane
        >>> corvane.set_num_threads(1); corvane.get_num_threads()
        1
        >>> corvane.set_num_threads(None)
    """
    _native.set_num_threads(0 if n is None else check_int("n", n, minimum=1, below=1025))


def get_num_threads() -> int:
    """How many threads the engine computes on when called from this thread now.

    Example:
        >>> import corvane
        >>> corvane.get_num_threads() >= 1
        True
    """
    return int(_native.get_num_threads())


@contextmanager
def engine_threads(n_threads: int | None) -> Iterator[None]:
    """Runs the block with the engine computing on at most `n_threads` threads for calls made
    from the calling thread (None: as set). Other threads keep their own setting, so many
    trainings on threads of one process each get their own limit."""
    if n_threads is None:
        yield
        return
    before = _native.set_thread_limit(int(n_threads))
    try:
        yield
    finally:
        _native.set_thread_limit(before)
