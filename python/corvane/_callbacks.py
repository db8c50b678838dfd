"""What ``fit`` reports and how it can be steered: History, EarlyStopping and callbacks."""

from __future__ import annotations

import math
import os
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, Literal

import numpy as np

from ._checks import check_float, check_int

if TYPE_CHECKING:
    from matplotlib.axes import Axes


class History:
    """The record of one ``fit``: a list of per-epoch values for every key.

    Keys: ``loss`` (mean of the epoch's per-batch training losses, each with its L2 penalty),
    ``val_loss`` (mean over the validation samples, L2 penalty included) when there is
    validation data, every metric and its ``val_`` twin, ``learning_rate`` and ``seconds``
    (wall time of the epoch). Epochs are numbered from 0 in ``epoch``, ``best_epoch`` and
    ``stopped_epoch`` (progress lines count from 1).

    Attributes:
        history: key -> list of per-epoch values.
        epoch: the indices of the recorded epochs.
        params: the settings of the fit (epochs, batch_size, loss, seed, ...).
        best_epoch: the epoch with the best monitored value (early stopping's ``monitor``, else
            ``val_loss`` or ``loss``), or None before the first epoch.
        stopped_epoch: the epoch after which early stopping or a callback ended training, or None
            when every epoch ran.
        diverged_epoch: the epoch whose loss (or weights) became non-finite, which stopped
            training (the weights went back to the last finite epoch's), or None.

    Example:
        >>> import numpy as np, corvane
        >>> corvane.set_seed(0)
        >>> model = corvane.Sequential(corvane.Dense(2, 1))
        >>> X = np.random.default_rng(0).normal(size=(64, 2)).astype(np.float32)
        >>> history = model.fit(X, X @ [1.0, -2.0], epochs=3, verbose=0)
        >>> sorted(history.history), len(history["loss"]), history.best_epoch
        (['learning_rate', 'loss', 'seconds'], 3, 2)
    """

    def __init__(self, params: dict[str, Any]) -> None:
        self.history: dict[str, list[float]] = {}
        self.epoch: list[int] = []
        self.params = params
        self.best_epoch: int | None = None
        self.stopped_epoch: int | None = None
        self.diverged_epoch: int | None = None

    def append(self, epoch: int, logs: dict[str, float]) -> None:
        self.epoch.append(epoch)
        for key, value in logs.items():
            self.history.setdefault(key, []).append(value)

    def __getitem__(self, key: str) -> list[float]:
        return self.history[key]

    def __repr__(self) -> str:
        keys = ", ".join(self.history)
        return (f"History(epochs={len(self.epoch)}, keys=[{keys}], best_epoch={self.best_epoch}, "
                f"stopped_epoch={self.stopped_epoch})")

    def state(self) -> dict[str, Any]:
        """Everything recorded, as JSON-compatible values (checkpoints keep it)."""
        return {"history": self.history, "epoch": self.epoch, "best_epoch": self.best_epoch,
                "stopped_epoch": self.stopped_epoch, "diverged_epoch": self.diverged_epoch}

    def restore(self, state: dict[str, Any]) -> None:
        self.history = {key: [float(v) for v in values] for key, values in state["history"].items()}
        self.epoch = [int(e) for e in state["epoch"]]
        self.best_epoch = state["best_epoch"]
        self.stopped_epoch = state["stopped_epoch"]
        self.diverged_epoch = state.get("diverged_epoch")

    def plot(self, keys: Sequence[str] | None = None, *, path: str | os.PathLike[str] | None = None,
             ax: Axes | None = None, title: str | None = None) -> Axes:
        """Draws the per-epoch curves of `keys` (default: ``loss`` and ``val_loss``) with
        matplotlib, marks the best epoch, and saves the figure as `path` (PNG by its suffix)
        when given.

        Args:
            keys: a history key, or several, to draw.
            path: file to save the figure to.
            ax: matplotlib axes to draw on (default: a new figure).
            title: title of the axes.

        Returns:
            The axes drawn on.

        Example:
            >>> import os, tempfile, corvane
            >>> history = corvane.History({})
            >>> history.append(0, {"loss": 1.0, "val_loss": 1.2})
            >>> history.append(1, {"loss": 0.5, "val_loss": 0.9})
            >>> path = os.path.join(tempfile.mkdtemp(), "loss.png")
            >>> axes = history.plot(path=path)
            >>> os.path.getsize(path) > 0
            True
        """
        try:
            import matplotlib
        except ImportError as error:
            raise ModuleNotFoundError(
                "History.plot draws with matplotlib, which is not installed: "
                "pip install matplotlib (or corvane[plot])", name="matplotlib") from error
        if not self.epoch:
            raise ValueError("the history has no epochs to plot")
        if keys is None:
            keys = [key for key in ("loss", "val_loss") if key in self.history]
        elif isinstance(keys, str):
            keys = [keys]
        missing = [key for key in keys if key not in self.history]
        if missing:
            raise KeyError(f"no such history key: {', '.join(missing)} "
                           f"(recorded: {', '.join(self.history)})")
        if ax is None:
            if path is not None:
                # A figure of its own: saving needs no pyplot state and no display.
                from matplotlib.figure import Figure
                ax = Figure(figsize=(6.4, 4.0), layout="constrained").subplots()
            else:
                import matplotlib.pyplot as plt
                ax = plt.subplots(figsize=(6.4, 4.0), layout="constrained")[1]
        epochs = [e + 1 for e in self.epoch]
        for key in keys:
            ax.plot(epochs, self.history[key], label=key, marker="." if len(epochs) < 30 else None)
        if self.best_epoch is not None:
            ax.axvline(self.best_epoch + 1, color="0.6", linestyle=":", label="best epoch")
        ax.set_xlabel("epoch")
        ax.set_ylabel(", ".join(keys) if len(keys) <= 2 else "value")
        if title is not None:
            ax.set_title(title)
        ax.grid(True, alpha=0.3)
        ax.legend()
        figure = ax.get_figure(root=True)
        if path is not None and figure is not None:
            figure.savefig(os.fspath(path), dpi=120)
        del matplotlib
        return ax


class Callback:
    """Base class of fit callbacks; override what you need.

    ``fit`` calls ``on_train_begin(history)`` once, ``on_epoch_end(epoch, logs)`` after every
    epoch (a true return value asks training to stop after this epoch) and
    ``on_train_end(history)`` when training ends, however it ends. A plain function
    ``f(epoch, logs)`` works as an ``on_epoch_end`` callback.

    Example:
        >>> import corvane
        >>> class StopAtAccuracy(corvane.Callback):
        ...     def on_epoch_end(self, epoch, logs):
        ...         return logs.get("val_accuracy", 0.0) >= 0.99
    """

    def on_train_begin(self, history: History) -> None:
        """Called before the first epoch."""

    def on_epoch_end(self, epoch: int, logs: dict[str, float]) -> bool | None:
        """Called after every epoch with its logs; return True to stop training."""
        return None

    def on_train_end(self, history: History) -> None:
        """Called when training ends (also after an error or Ctrl-C)."""


class EarlyStopping:
    """Stops training when the monitored value stops improving, and by default restores the
    weights of its best epoch.

    An epoch improves when its value beats the best so far by more than `min_delta`; training
    stops after `patience` epochs in a row without improvement. The weights include batch
    normalisation's running statistics.

    Args:
        monitor: history key to watch; default ``val_loss`` with validation data, else ``loss``.
        patience: epochs without improvement before stopping (at least 1).
        min_delta: the margin an improvement must exceed (at least 0).
        mode: ``"min"``, ``"max"``, or ``"auto"`` (max for accuracy and r2, min otherwise).
        restore_best_weights: put the best epoch's weights back when training ends.

    Example:
        >>> import corvane
        >>> corvane.EarlyStopping(patience=5)
        EarlyStopping(monitor=None, patience=5, min_delta=0.0001, mode='auto', restore_best_weights=True)
    """

    def __init__(self, monitor: str | None = None, *, patience: int = 10, min_delta: float = 1e-4,
                 mode: Literal["auto", "min", "max"] = "auto",
                 restore_best_weights: bool = True) -> None:
        if mode not in ("auto", "min", "max"):
            raise ValueError(f"mode must be 'auto', 'min' or 'max', got {mode!r}")
        if monitor is not None and not isinstance(monitor, str):
            raise TypeError(f"monitor must be a history key (such as 'val_loss') or None, not "
                            f"{type(monitor).__name__} {monitor!r}")
        if not isinstance(restore_best_weights, (bool, np.bool_)):
            raise TypeError(f"restore_best_weights must be True or False, not "
                            f"{restore_best_weights!r}")
        self.monitor = monitor
        self.patience = check_int("patience", patience, minimum=1)
        self.min_delta = check_float("min_delta", min_delta, low=0.0)
        self.mode = mode
        self.restore_best_weights = bool(restore_best_weights)

    def __repr__(self) -> str:
        return (f"EarlyStopping(monitor={self.monitor!r}, patience={self.patience}, "
                f"min_delta={self.min_delta}, mode={self.mode!r}, "
                f"restore_best_weights={self.restore_best_weights})")


def higher_is_better(key: str) -> bool:
    """Whether a larger value of history key `key` is better (accuracy, r2)."""
    name = key.removeprefix("val_")
    return name in ("accuracy", "acc", "r2") or name.endswith("accuracy")


def direction_known(key: str) -> bool:
    """Whether `mode="auto"` knows which way history key `key` improves: the losses, the
    built-in metrics and accuracies. A custom score (f1, auc, ...) needs its mode."""
    name = key.removeprefix("val_")
    return name in ("loss", "mae", "rmse", "r2", "accuracy", "acc") or name.endswith("accuracy")


class Tracker:
    """The best value of one history key so far, and the epochs since it last improved."""

    def __init__(self, key: str, maximize: bool, min_delta: float) -> None:
        self.key, self.maximize, self.min_delta = key, maximize, min_delta
        self.best = -math.inf if maximize else math.inf
        self.best_epoch: int | None = None
        self.wait = 0

    def update(self, epoch: int, value: float) -> bool:
        """Records `value` of `epoch`; returns whether it is an improvement."""
        gain = value - self.best if self.maximize else self.best - value
        if gain > self.min_delta:  # NaN never improves
            self.best, self.best_epoch, self.wait = value, epoch, 0
            return True
        self.wait += 1
        return False

    def state(self) -> dict[str, Any]:
        return {"best": self.best, "best_epoch": self.best_epoch, "wait": self.wait}

    def restore(self, state: dict[str, Any]) -> None:
        self.best, self.best_epoch, self.wait = float(state["best"]), state["best_epoch"], int(state["wait"])
