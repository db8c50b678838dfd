"""corvane: train small neural networks on NumPy data, natively, from a few lines of Python.

corvane is the Python layer over the engine ``crv_core``: models whose layers register
themselves, ``fit`` with validation, metrics, early stopping, schedules, callbacks, progress and
resumable checkpoints, predictions as outputs, probabilities or labels, and saving.

Example:
    >>> import numpy as np, corvane
    >>> corvane.set_seed(0)
    >>> model = corvane.Sequential(corvane.Dense(4, 16), corvane.ReLU(), corvane.Dense(16, 3))
    >>> X = np.random.default_rng(0).normal(size=(150, 4))
    >>> y = X.argmax(axis=1) % 3
    >>> history = model.fit(X, y, epochs=5, validation_split=0.2, verbose=0, seed=0)
    >>> model.predict_labels(X[:3]).shape
    (3,)
"""

import crv_core as _crv_core

from . import _native
from ._callbacks import Callback, EarlyStopping, History
from ._checks import check_int
from . import _activations, _layers
from ._activations import *  # noqa: F403 - every activation class
from ._layers import *  # noqa: F403 - every other layer class
from ._metrics import accuracy, mae, r2, rmse
from ._module import Module, Sequential, load
from ._training import NonFiniteLossWarning, ValidationSplitWarning
from ._optim import SGD, Adam, Optimizer, StepLR
from ._threads import get_num_threads, set_num_threads

__version__ = "0.2.0"



def set_seed(seed: int) -> None:
    """Seeds the engine's one random generator, which draws initial weights, shuffles batches
    and drops units out: the same seed before building and training repeats a run.

    Args:
        seed: an integer from 0 to 2**32 - 1.

    Example:
        >>> import corvane
        >>> corvane.set_seed(7); a = corvane.Dense(2, 2).weight.data.copy()
        >>> corvane.set_seed(7); b = corvane.Dense(2, 2).weight.data.copy()
        >>> bool((a == b).all())
        True
    """
    if check_int("seed", seed, minimum=0) >= 1 << 32:
        raise ValueError(f"seed must be below 2**32, got {seed}")
    _crv_core.set_seed(int(seed))


def engine_info() -> dict[str, object]:
    """What the native engine computes with: the instruction set of the kernels it loaded
    (``"x86-64"``, ``"avx2"`` or ``"avx512"``; ``CRV_ISA`` may ask for a lower one), the one
    requested, the best this CPU runs, the library computing matrix products, and the kernel
    object's file.

    Example:
        >>> import corvane
        >>> sorted(corvane.engine_info())
        ['best', 'instruction_set', 'path', 'products', 'requested']
    """
    return dict(_native.kernels())


__all__ = [
    "Adam",
    "Callback",
    "EarlyStopping",
    "History",
    "Module",
    "NonFiniteLossWarning",
    "Optimizer",
    "SGD",
    "Sequential",
    "StepLR",
    "ValidationSplitWarning",
    "__version__",
    "accuracy",
    "engine_info",
    "get_num_threads",
    "load",
    "mae",
    "r2",
    "rmse",
    "set_num_threads",
    "set_seed",
]
__all__ += _layers.__all__
__all__ += _activations.__all__
