"""``Module.fit``: epochs run natively (one ``fast_loop`` and one ``evaluate`` per epoch), while
Python drives validation metrics, early stopping, learning-rate schedules, callbacks, progress
and checkpoints between them.

Randomness. The engine draws loader shuffles and dropout masks from the calling thread's
generator: a fit has one of its own (``_native.Generator``), so that what other threads draw
meanwhile cannot change a seeded run. ``fit`` seeds it at the start of every epoch with a value
derived from (run seed, epoch), so that the generator's state at an epoch boundary depends on
nothing else. The one piece of state that outlives an epoch is the training loader's
permutation (each reset shuffles the previous order further); resuming rebuilds the loader the
same way and replays its resets, epoch by epoch, under the same seeds.
"""

from __future__ import annotations

import hashlib
import json
import math
import numbers
import os
import signal
import struct
import sys
import warnings
import threading
import time
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from pathlib import Path
from typing import TYPE_CHECKING, Any, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

import crv_core

from . import _metrics, _native
from ._callbacks import (Callback, EarlyStopping, History, Tracker, direction_known,
                         higher_is_better)
from ._checks import check_float, check_int
from ._data import (TargetEncoder, Targets, as_features, as_targets, is_label_dtype,
                    sample_weights, with_weights)
from ._losses import Loss, resolve_loss
from ._optim import BatchSchedule, Optimizer, Schedule, resolve_optimizer, set_learning_rate
from ._progress import Progress
from ._weights import mismatch, read_shapes, read_weights, write_weights

if TYPE_CHECKING:
    from ._module import Module

EpochCallback = Callable[[int, dict[str, float]], Any]
CallbackLike = Union[Callback, EpochCallback]

# Validation runs in batches of at most this many rows; the loss is the mean over samples.
VALIDATION_BATCH = 1024
# The generator stream that builds the training loader (epochs use streams 0, 1, ...).
LOADER_STREAM = 0xFFFFFFFF
# The stream that draws a stratified validation split.
SPLIT_STREAM = 0xFFFFFFFE
CHECKPOINT_FORMAT = "corvane.checkpoint"
CHECKPOINT_VERSION = 1

_MASK64 = (1 << 64) - 1


def derive_seed(run_seed: int, stream: int) -> int:
    """A 32-bit engine seed for `stream` of a run (SplitMix64's output function)."""
    z = (run_seed * 0x9E3779B97F4A7C15 + (stream + 1) * 0xBF58476D1CE4E5B9) & _MASK64
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & _MASK64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & _MASK64
    return (z ^ (z >> 31)) >> 32


def draw_run_seed() -> int:
    """A run seed drawn from the engine's shared generator, so that ``corvane.set_seed`` before
    building a model also fixes a fit without a seed. The generator reaches Python only through
    a new layer's initial weights: two draws, mixed into 32 bits."""
    bits = crv_core.DenseLayer(1, 2).get_weights().astype(np.float32).view(np.uint32).ravel()
    return (int(bits[0]) * 0x9E3779B1 ^ int(bits[1])) & 0xFFFFFFFF


class WeightsGate:
    """One model's weights, shared by its fit and the readers on other threads.

    A fit holds the gate while an epoch runs (and the engine uses the weights) and lets the
    readers waiting on it through at every epoch boundary; a read (saving, pickling,
    predicting, loading) takes the gate, so it waits for the current epoch instead of
    colliding with the engine, and sees the weights of one epoch, whole. The lock is
    reentrant: a callback or a metric on the fitting thread reads at once.
    """

    def __init__(self) -> None:
        self._lock: threading.RLock = threading.RLock()
        self._turns = threading.Condition(threading.Lock())
        self._waiting = 0

    @contextmanager
    def reading(self) -> Iterator[None]:
        with self._turns:
            self._waiting += 1
        try:
            with self._lock:
                yield
        finally:
            with self._turns:
                self._waiting -= 1
                self._turns.notify_all()

    def training(self) -> threading.RLock:
        """Held by the fit while the engine uses the weights (the lock itself: entering it
        runs no Python code, so a Ctrl-C cannot land between taking and holding it)."""
        return self._lock

    def let_readers_through(self) -> None:
        """Called by the fit between epochs, without the gate: waits until the readers that
        were waiting have had their turn (a lock alone would let the fit take it again
        first)."""
        with self._turns:
            while self._waiting:
                self._turns.wait()


def gate_of(model: crv_core.Module) -> WeightsGate:
    """The gate of a corvane model (one made on first use for any other engine module)."""
    gate: WeightsGate | None = vars(model).get("_corvane_gate")
    if gate is None:
        with _running_fits_lock:
            gate = vars(model).setdefault("_corvane_gate", WeightsGate())
    return gate


# The models whose fit is running (by id; a fit holds its model alive). A fit started inside
# another of the same model, from a callback or another thread, would train the same tensors
# through a second graph and replace the running fit's history.
_running_fits: set[int] = set()
_running_fits_lock = threading.Lock()


@contextmanager
def exclusive_fit(model: crv_core.Module) -> Iterator[None]:
    """Marks `model` as being fitted; raises RuntimeError when it already is."""
    with _running_fits_lock:
        if id(model) in _running_fits:
            raise RuntimeError(f"{type(model).__name__} is already being fitted: a callback (or "
                               f"another thread) cannot start a fit of the same model before "
                               f"the running one returns; stop it from the callback by "
                               f"returning True, or fit a copy (copy.deepcopy)")
        _running_fits.add(id(model))
    try:
        yield
    finally:
        # A Ctrl-C landing here must not leave the model marked as fitting for good.
        late: KeyboardInterrupt | None = None
        while True:
            try:
                with _running_fits_lock:
                    _running_fits.discard(id(model))
                break
            except KeyboardInterrupt as error:
                late = error
        if late is not None and sys.exc_info()[1] is None:
            raise late


class _Validation:
    """The validation set as loaders whose evaluate passes give the mean loss over samples."""

    def __init__(self, features: NDArray[np.float32], targets: NDArray[np.float32]) -> None:
        rows = len(features)
        batch = min(rows, VALIDATION_BATCH)
        full = rows - rows % batch
        self.rows = rows
        self.parts = [(crv_core.DataLoader(features[:full], targets[:full], batch, False), full)]
        if full < rows:
            self.parts.append((crv_core.DataLoader(features[full:], targets[full:],
                                                   rows - full, False), rows - full))

    def loss(self, graph: crv_core.JITGraph) -> float:
        if len(self.parts) == 1:
            loader = self.parts[0][0]
            loader.reset()
            return graph.evaluate(loader)
        total = 0.0
        for loader, rows in self.parts:
            loader.reset()
            total += graph.evaluate(loader) * rows
        return total / self.rows


class _Checkpoint:
    """A directory holding the state of an unfinished fit.

    ``state.json`` names the files of the last completed epoch (the engine's weights and
    optimizer files, and the best weights so far); it is replaced atomically after they are
    written, so a run killed at any moment leaves the previous epoch's checkpoint intact.

    fit writes only into an empty folder or one it wrote before (it leaves the marker file
    ``.corvane-checkpoint`` there), and deletes only files it wrote: those the previous
    ``state.json`` names.
    """

    MARKER = ".corvane-checkpoint"

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.dir = Path(path)
        self.state_path = self.dir / "state.json"
        self.written: set[str] = set()

    def exists(self) -> bool:
        return self.state_path.is_file()

    def claim(self) -> None:
        """Makes the folder this fit's, refusing one that holds files corvane did not write."""
        if self.dir.exists() and not self.dir.is_dir():
            raise NotADirectoryError(f"checkpoint {self.dir} is a file: fit keeps a checkpoint "
                                     f"in a directory of its own")
        if self.dir.is_dir() and not (self.dir / self.MARKER).is_file():
            others = sorted(entry.name for entry in self.dir.iterdir())
            if others:
                raise FileExistsError(
                    f"checkpoint folder {self.dir} holds files corvane did not write "
                    f"({', '.join(others[:5])}{', ...' if len(others) > 5 else ''}): fit writes "
                    f"checkpoints only into an empty folder or one it wrote before")
        self.dir.mkdir(parents=True, exist_ok=True)
        (self.dir / self.MARKER).write_text("corvane checkpoint folder: fit writes and deletes "
                                            "only the files state.json names\n")
        if self.exists():
            try:
                previous = json.loads(self.state_path.read_text(encoding="utf-8"))
                files = previous.get("files", {}) if isinstance(previous, dict) else {}
                self.written = {name for name in files.values()
                                if isinstance(name, str) and name.startswith("epoch-")
                                and "/" not in name}
            except (ValueError, UnicodeDecodeError, OSError):
                self.written = set()

    def load(self) -> dict[str, Any]:
        if not self.exists():
            raise FileNotFoundError(f"no checkpoint to resume in {self.dir} ({self.state_path} "
                                    f"does not exist): resume='auto' resumes when there is one "
                                    f"and starts a new fit otherwise")
        with open(self.state_path, encoding="utf-8") as file:
            try:
                state = json.load(file)
            except (json.JSONDecodeError, UnicodeDecodeError, RecursionError) as error:
                raise ValueError(f"{self.state_path} is not a corvane checkpoint: "
                                 f"{error}") from None
        if (not isinstance(state, dict) or state.get("format") != CHECKPOINT_FORMAT
                or state.get("version") != CHECKPOINT_VERSION):
            raise ValueError(f"{self.state_path} is not a corvane checkpoint of version "
                             f"{CHECKPOINT_VERSION}")
        damaged = sorted(key for key, valid in _STATE_FIELDS.items() if not valid(state.get(key)))
        if damaged:
            raise ValueError(f"{self.state_path} is not a corvane checkpoint: its "
                             f"{', '.join(damaged)} {'is' if len(damaged) == 1 else 'are'} "
                             f"damaged")
        for name in state["files"].values():
            if name is not None and not (self.dir / name).is_file():
                raise FileNotFoundError(f"the checkpoint in {self.dir} is incomplete: "
                                        f"{self.dir / name} is missing")
        checked: dict[str, Any] = state
        return checked

    def check_files(self, state: dict[str, Any], model: crv_core.Module,
                    optimizer: Optimizer) -> dict[str, NDArray[np.float32]] | None:
        """Checks the saved files against the model and optimizer before anything changes
        (resuming traces a batch, which trains, before the engine reads them); returns the
        best weights, when saved."""
        named = {name: tuple(t.data.shape) for name, t in model.named_parameters().items()}
        weights = self.dir / state["files"]["model"]
        problem = mismatch(read_shapes(weights, only=named), named, True)
        if problem is not None:
            raise ValueError(f"{weights} does not match {type(model).__name__}; {problem}")
        best = None
        if state["files"]["best"] is not None:
            best_path = self.dir / state["files"]["best"]
            problem = mismatch(read_shapes(best_path, only=named), named, True)
            if problem is not None:
                raise ValueError(f"{best_path} does not match {type(model).__name__}; {problem}")
            best = read_weights(best_path)
        optimizer.check_state_file(self.dir / state["files"]["optimizer"],
                                   [tuple(t.data.shape) for t in crv_core.Module.parameters(model)])
        return best

    def save(self, epoch: int, graph: crv_core.JITGraph, state: dict[str, Any],
             best: dict[str, NDArray[np.float32]] | None) -> None:
        stem = f"epoch-{epoch:05d}"
        graph.save_checkpoint(str(self.dir / stem))
        best_file = None
        if best is not None:
            best_file = f"{stem}.best.crv"
            write_weights(self.dir / best_file, best)
        files = {"model": f"{stem}.weights.crv", "optimizer": f"{stem}.opt.crv", "best": best_file}
        state = dict(state, format=CHECKPOINT_FORMAT, version=CHECKPOINT_VERSION, files=files)
        temporary = self.dir / f".state.json.tmp.{os.getpid()}"
        with open(temporary, "w", encoding="utf-8") as file:
            json.dump(state, file)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, self.state_path)
        keep = {name for name in files.values() if name}
        for old in self.written - keep:
            (self.dir / old).unlink(missing_ok=True)
        self.written = keep


def _count(value: Any, low: int = 0, high: int | None = None) -> bool:
    return (isinstance(value, int) and not isinstance(value, bool) and value >= low
            and (high is None or value < high))


def _number(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _epoch_or_none(value: Any) -> bool:
    return value is None or _count(value)


def _own_file(name: Any) -> bool:
    """A file name of this folder, as fit names them (no path: nothing outside is read)."""
    return isinstance(name, str) and name.startswith("epoch-") and Path(name).name == name


def _valid_history(value: Any) -> bool:
    return (isinstance(value, dict) and isinstance(value.get("history"), dict)
            and all(isinstance(key, str) and isinstance(values, list)
                    and all(_number(v) for v in values)
                    for key, values in value["history"].items())
            and isinstance(value.get("epoch"), list) and all(_count(e) for e in value["epoch"])
            and all(_epoch_or_none(value.get(key))
                    for key in ("best_epoch", "stopped_epoch", "diverged_epoch")))


# What every field of state.json must hold, checked before any of it is used.
_STATE_FIELDS: dict[str, Callable[[Any], bool]] = {
    "epoch": _count,
    "run_seed": lambda value: _count(value, 0, 1 << 32),
    "learning_rate": lambda value: _number(value) and 0 < value <= float(np.finfo(np.float32).max),
    "fingerprint": lambda value: isinstance(value, dict),
    "history": _valid_history,
    "tracker": lambda value: (isinstance(value, dict) and _number(value.get("best"))
                              and _epoch_or_none(value.get("best_epoch"))
                              and _count(value.get("wait"))),
    "files": lambda value: (isinstance(value, dict) and _own_file(value.get("model"))
                            and _own_file(value.get("optimizer"))
                            and (value.get("best") is None or _own_file(value.get("best")))),
}


def _fingerprint(features: NDArray[np.float32], train: NDArray[np.float32],
                 val_features: NDArray[np.float32] | None, val: NDArray[np.float32] | None,
                 settings: dict[str, Any]) -> dict[str, Any]:
    """What must not change between an interrupted fit and its resumption."""
    digest = hashlib.blake2b(digest_size=16)
    for array in (features, train, val_features, val):
        if array is not None:
            digest.update(str(array.shape).encode())
            digest.update(np.ascontiguousarray(array).data)
    return dict(settings, data=digest.hexdigest())


class _Callbacks:
    def __init__(self, callbacks: Sequence[CallbackLike] | CallbackLike) -> None:
        if isinstance(callbacks, Callback) or callable(callbacks):
            callbacks = [callbacks]
        self.items = list(callbacks)
        for item in self.items:
            if isinstance(item, type):
                raise TypeError(f"callbacks take instances: pass {item.__name__}(), not the "
                                f"class {item.__name__}")
            if not (isinstance(item, Callback) or hasattr(item, "on_epoch_end") or callable(item)):
                raise TypeError(f"a callback is a corvane.Callback or a function (epoch, logs), "
                                f"not {type(item).__name__}")

    def train_begin(self, history: History) -> None:
        for item in self.items:
            if hasattr(item, "on_train_begin"):
                item.on_train_begin(history)

    def epoch_end(self, epoch: int, logs: dict[str, float]) -> bool:
        stop = False
        for item in self.items:
            handler = item.on_epoch_end if isinstance(item, Callback) else getattr(
                item, "on_epoch_end", item)
            if handler(epoch, dict(logs)):
                stop = True
        return stop

    def train_end(self, history: History) -> None:
        for item in self.items:
            if hasattr(item, "on_train_end"):
                item.on_train_end(history)


class _Snapshot:
    """Copies of every named tensor (batch-norm running statistics too), taken through views."""

    def __init__(self, model: crv_core.Module) -> None:
        self.views = {name: tensor.data for name, tensor in model.named_parameters().items()}
        self.copies: dict[str, NDArray[np.float32]] | None = None

    def take(self) -> None:
        if self.copies is None:
            self.copies = {name: view.copy() for name, view in self.views.items()}
        else:
            for name, view in self.views.items():
                np.copyto(self.copies[name], view)

    def put_back(self) -> None:
        assert self.copies is not None
        for name, view in self.views.items():
            np.copyto(view, self.copies[name])

    def load(self, copies: dict[str, NDArray[np.float32]]) -> None:
        if set(copies) != set(self.views) or any(copies[k].shape != v.shape for k, v in self.views.items()):
            raise ValueError("the checkpoint's best weights do not match the model")
        self.copies = copies


def _check_settings(epochs: int, batch_size: int, l2: float, validation_split: float,
                    shuffle: bool, verbose: int, seed: int | None) -> tuple[int, int, float, float]:
    epochs = check_int("epochs", epochs, minimum=1)
    batch_size = check_int("batch_size", batch_size, minimum=1)
    l2 = check_float("l2", l2, low=0.0)
    validation_split = check_float("validation_split", validation_split, low=0.0, high=1.0,
                                   high_open=True)
    if not isinstance(shuffle, (bool, np.bool_)):
        raise TypeError(f"shuffle must be True or False, not {shuffle!r}")
    if isinstance(verbose, bool) or not isinstance(verbose, numbers.Integral):
        raise TypeError(f"verbose must be an integer (0, 1 or 2), not {type(verbose).__name__} "
                        f"{verbose!r}")
    if verbose not in (0, 1, 2):
        raise ValueError(f"verbose must be 0 (silent), 1 (progress bar or lines) or 2 (one line "
                         f"per epoch), got {verbose!r}")
    if seed is not None and check_int("seed", seed, minimum=0) >= 1 << 32:
        raise ValueError(f"seed must be below 2**32, got {seed}")
    return epochs, batch_size, l2, validation_split


def _inputs(X: ArrayLike, y: ArrayLike, validation_data: tuple[ArrayLike, ArrayLike] | None,
            image_shape: tuple[int, int, int] | None
            ) -> tuple[NDArray[np.float32], NDArray[Any], NDArray[np.float32] | None,
                       NDArray[Any] | None]:
    """Features and targets, and the validation ones given apart (None without them)."""
    features = as_features(X, image_shape=image_shape)
    targets = as_targets(y, len(features))
    if validation_data is None:
        return features, targets, None, None
    if not isinstance(validation_data, tuple) or len(validation_data) != 2:
        raise TypeError("validation_data must be a tuple (X_val, y_val)")
    val_features = as_features(validation_data[0], name="validation X", image_shape=image_shape)
    val_targets = as_targets(validation_data[1], len(val_features), name="validation y",
                             x_name="validation X")
    if val_features.shape[1] != features.shape[1]:
        raise ValueError(f"validation X has {val_features.shape[1]} features per sample but X "
                         f"has {features.shape[1]}")
    return features, targets, val_features, val_targets


SPLITS = ("last", "stratified")


def _held_out(rows: int, fraction: float, split: str, classes: NDArray[Any] | None,
              run_seed: int) -> tuple[NDArray[np.intp], NDArray[np.intp]]:
    """Row indices of the training and validation parts of a validation split.

    ``"last"`` holds out the last rows, before any shuffling (as Keras does); ``"stratified"``
    draws them from the run's seed, each class (`classes`: one index per row) in proportion,
    as scikit-learn's early stopping does."""
    split_at = int(rows * (1.0 - fraction))
    if split_at == 0 or split_at == rows:
        raise ValueError(f"validation_split={fraction} leaves "
                         f"{'no training' if split_at == 0 else 'no validation'} samples "
                         f"out of {rows}")
    if split == "last":
        return np.arange(split_at), np.arange(split_at, rows)
    order = np.random.default_rng(derive_seed(run_seed, SPLIT_STREAM)).permutation(rows)
    if classes is not None:  # class by class, each in its shuffled order
        order = order[np.argsort(classes[order], kind="stable")]
    chosen = np.zeros(rows, dtype=bool)
    chosen[order[np.round(np.linspace(0, rows - 1, rows - split_at)).astype(np.intp)]] = True
    return np.flatnonzero(~chosen), np.flatnonzero(chosen)


def _tracker(stopping: EarlyStopping | None, keys: list[str], validating: bool) -> Tracker:
    """The tracker of the monitored history key: early stopping's, or the loss's best epoch."""
    monitor = (stopping.monitor if stopping is not None and stopping.monitor
               else "val_loss" if validating else "loss")
    if monitor not in keys:
        raise ValueError(f"early stopping monitors {monitor!r}, which this fit does not record "
                         f"(it records {', '.join(keys)})")
    if stopping is None:
        return Tracker(monitor, higher_is_better(monitor), 0.0)
    if stopping.mode == "auto" and not direction_known(monitor):
        raise ValueError(f"early stopping cannot tell whether {monitor!r} improves by going up "
                         f"or down: pass EarlyStopping({monitor!r}, mode='max' or mode='min')")
    maximize = stopping.mode == "max" or (stopping.mode == "auto" and higher_is_better(monitor))
    return Tracker(monitor, maximize, stopping.min_delta)


def fit(model: Module, X: ArrayLike, y: ArrayLike, *, epochs: int, batch_size: int,
        loss: str | Loss, optimizer: str | Optimizer, l2: float,
        sample_weight: ArrayLike | None, class_weight: dict[Any, float] | str | None,
        validation_data: tuple[ArrayLike, ArrayLike] | None, validation_split: float,
        split: str, shuffle: bool, early_stopping: EarlyStopping | None,
        scheduler: Schedule | None, callbacks: Sequence[CallbackLike] | CallbackLike,
        metrics: Sequence[_metrics.Metric], verbose: int, seed: int | None,
        checkpoint: str | os.PathLike[str] | None, resume: bool | str) -> History:
    # --- everything is checked before anything changes ------------------------------------
    epochs, batch_size, l2, validation_split = _check_settings(
        epochs, batch_size, l2, validation_split, shuffle, verbose, seed)
    optimizer_settings = resolve_optimizer(optimizer)
    if isinstance(scheduler, type):
        raise TypeError(f"scheduler takes an instance: pass {scheduler.__name__}(...), not the "
                        f"class {scheduler.__name__}")
    if scheduler is not None and not (callable(scheduler) or isinstance(scheduler, BatchSchedule)):
        raise TypeError("scheduler must be a callable (epoch, learning_rate) -> learning_rate, "
                        "such as corvane.StepLR(step_size, gamma), or a corvane.BatchSchedule")
    if early_stopping is not None and not isinstance(early_stopping, EarlyStopping):
        raise TypeError(f"early_stopping must be a corvane.EarlyStopping, not "
                        f"{type(early_stopping).__name__}")
    if split not in SPLITS:
        raise ValueError(f"split must be one of {', '.join(map(repr, SPLITS))}, got {split!r}")
    if validation_data is not None and validation_split:
        raise ValueError("pass validation_data or validation_split, not both")
    if not (resume is True or resume is False or resume == "auto"):
        raise ValueError(f"resume must be True, False or 'auto', got {resume!r}")
    if resume and checkpoint is None:
        raise ValueError(f"resume={resume!r} needs the checkpoint directory to resume from")
    hooks = _Callbacks(callbacks)
    features, raw_targets, val_features, raw_val = _inputs(X, y, validation_data,
                                                           model._image_shape_for(X))
    n_outputs = model._output_width_for(features)
    if not model.parameters():
        raise ValueError(f"{type(model).__name__} has no trainable parameters: assign its layers "
                         f"as attributes of the module (or register them) so that fit can train "
                         f"them")
    loss_object = resolve_loss(loss, is_label_dtype(raw_targets))
    loss_name = loss_object.target
    # The classes come from all of y, held-out part included.
    encoder = TargetEncoder.fit(loss_name, raw_targets, n_outputs, model._classes_for(loss_name),
                                loss_object.name)
    train = encoder.encode(raw_targets)
    val = encoder.encode(raw_val, name="validation y") if raw_val is not None else None
    weights = sample_weights(sample_weight, class_weight, encoder, train, len(features))
    metric_functions = _metrics.resolve(metrics, loss_name)

    store = _Checkpoint(checkpoint) if checkpoint is not None else None
    if store is not None and store.dir.exists() and not store.dir.is_dir():
        raise NotADirectoryError(f"checkpoint {store.dir} is a file: fit keeps a checkpoint in a "
                                 f"directory of its own")
    resuming = store is not None and (resume is True or (resume == "auto" and store.exists()))
    saved = store.load() if store is not None and resuming else None
    run_seed = seed if seed is not None else (
        int(saved["run_seed"]) if saved is not None else draw_run_seed())
    if validation_split:
        classes = encoder.class_index(train.matrix)
        kept, held = _held_out(len(features), validation_split, split, classes, run_seed)
        val_features, val = features[held], Targets(train.matrix[held], train.truth[held])
        features, train = features[kept], Targets(train.matrix[kept], train.truth[kept])
        val_weights = None if weights is None else weights[held]
        weights = None if weights is None else weights[kept]
        if classes is not None:
            _warn_missing_classes(encoder, classes, classes[held], split)
    else:
        val_weights = None if weights is None or val is None else np.ones(len(val.matrix),
                                                                          np.float32)
    # A weighted loss reads each sample's weight from one more target column.
    train_matrix = with_weights(train.matrix, weights)
    val_matrix = None if val is None else with_weights(val.matrix, val_weights)
    keys = ["loss", *metric_functions]
    keys += [f"val_{key}" for key in keys] if val is not None else []
    tracker = _tracker(early_stopping, keys, val is not None)
    fingerprint = None
    if store is not None:
        fingerprint = _fingerprint(features, train_matrix, val_features, val_matrix, {
            "loss": repr(loss_object), "l2": l2, "batch_size": batch_size, "shuffle": bool(shuffle),
            "optimizer": [type(optimizer_settings).__name__, optimizer_settings.get_config()],
            "run_seed": run_seed, "split": split, "architecture": repr(model),
            "metrics": list(metric_functions), "early_stopping": repr(early_stopping),
            # The engine's schedule spans the whole fit: its length is part of it.
            "scheduler": f"{scheduler!r} over {epochs} epochs"
            if isinstance(scheduler, BatchSchedule) else None,
            "parameters": {name: list(t.data.shape) for name, t in model.named_parameters().items()}})
    best_saved = None
    if saved is not None:
        assert store is not None and fingerprint is not None
        _check_same_fit(store, saved, fingerprint, epochs)
        best_saved = store.check_files(saved, model, optimizer_settings)
    if store is not None:
        store.claim()

    history = History({"epochs": epochs, "batch_size": batch_size, "loss": loss_object.name,
                       "l2": l2,
                       "optimizer": repr(optimizer_settings), "shuffle": bool(shuffle),
                       "seed": run_seed,
                       "samples": len(features),
                       "validation_samples": 0 if val_features is None else len(val_features),
                       "metrics": list(metric_functions)})
    attached = False

    def attach() -> None:
        """Makes this fit's targets, penalty and history the model's, once it trains: a fit
        that fails before (in a callback's on_train_begin, say) leaves the last fit's."""
        nonlocal attached
        if not attached:
            model._fit_start(encoder, loss_object, l2, metric_functions, history)
            attached = True

    # --- the engine's objects -------------------------------------------------------------
    learning_rate = np.float32(saved["learning_rate"] if saved
                               else optimizer_settings.learning_rate)
    engine_optimizer = optimizer_settings.build(float(learning_rate))
    engine_loss = loss_object.build(weighted=weights is not None)
    regularizer = crv_core.L2Regularizer(l2) if l2 > 0 else None
    generator = _native.Generator(derive_seed(run_seed, LOADER_STREAM))
    with generator:
        loader = crv_core.DataLoader(features, train_matrix, batch_size, bool(shuffle))
    validation = (_Validation(val_features, val_matrix)
                  if val_features is not None and val_matrix is not None else None)
    graph = crv_core.JITGraph(model, engine_optimizer, engine_loss, regularizer)
    _native.set_input_image(graph, model._image_shape())
    stopping = early_stopping
    snapshot = _Snapshot(model) if stopping is not None and stopping.restore_best_weights else None
    batches = -(-len(features) // batch_size)
    run = _Epochs(model, graph, loader, batches, run_seed, generator)
    # A schedule applied per batch runs in the engine: the optimizer's rate is its peak.
    native_schedule = None
    if isinstance(scheduler, BatchSchedule):
        native_schedule = scheduler.build(engine_optimizer, optimizer_settings.learning_rate,
                                          epochs * batches)
        graph.set_scheduler(native_schedule)

    start = 0
    if saved is not None:
        assert store is not None
        start = int(saved["epoch"]) + 1
        history.restore(saved["history"])
        tracker.restore(saved["tracker"])
        if snapshot is not None and best_saved is not None:
            snapshot.load(best_saved)
        attach()
        run.resume(features[:batch_size], train_matrix[:batch_size],
                   str(store.dir / saved["files"]["model"]).removesuffix(".weights.crv"),
                   min(start, epochs))
        if native_schedule is not None:
            native_schedule.position = min(start, epochs) * batches
        if history.stopped_epoch is not None:
            start = epochs  # the checkpoint recorded an early stop: nothing is left to run
    # The weights a diverging run goes back to: the last finite epoch's (the best epoch's,
    # when early stopping keeps them).
    last_good = _Snapshot(model)
    last_good.take()

    # --- epochs ---------------------------------------------------------------------------
    progress = Progress(verbose, epochs, start)
    gate = gate_of(model)
    in_epoch: int | None = None
    interrupted = False
    stopped_by: BaseException | None = None
    fallback: _Snapshot | None = None
    hooks.train_begin(history)
    try:
        for epoch in range(start, epochs):
            in_epoch = epoch
            if scheduler is not None and native_schedule is None:
                learning_rate = set_learning_rate(engine_optimizer, learning_rate,
                                                  scheduler(epoch, float(learning_rate)))
            gate.let_readers_through()
            began = time.perf_counter()
            attach()
            with gate.training():
                # Every epoch trains in training mode, whatever a callback switched to.
                model.train(True)
                logs = {"loss": run.train(epoch)}
                if validation is not None:
                    logs["val_loss"] = validation.loss(graph)
                finite = _finite(logs, last_good.views.values())
                if metric_functions:
                    if finite:
                        _add_metrics(model, logs, metric_functions, encoder, features, train, "")
                        if val_features is not None and val is not None:
                            _add_metrics(model, logs, metric_functions, encoder, val_features,
                                         val, "val_")
                    else:
                        logs.update({key: math.nan for key in keys if key not in logs})
                logs["learning_rate"] = (
                    float(learning_rate) if native_schedule is None
                    else float(np.float32(native_schedule.rate(native_schedule.position - 1))))
                logs["seconds"] = time.perf_counter() - began
                in_epoch = None
                history.append(epoch, logs)
                if finite:
                    with _signals_deferred():  # the best value and its weights change together
                        improved = tracker.update(epoch, logs[tracker.key])
                        if snapshot is None:
                            last_good.take()
                        elif improved:
                            snapshot.take()
                        history.best_epoch = tracker.best_epoch
            if not finite:
                history.diverged_epoch = history.stopped_epoch = epoch
                best = tracker.best_epoch if snapshot is not None else None
                fallback = last_good if best is None else None  # restored below
                back = (f"its best epoch's (epoch {best + 1})" if best is not None else
                        f"epoch {epoch}'s, the last finite" if epoch > start else
                        "those it started from")
                warnings.warn(NonFiniteLossWarning(
                    f"the loss became non-finite in epoch {epoch + 1}: training stopped, and "
                    f"the model's weights are {back}; a lower learning rate or scaled inputs "
                    f"may keep the loss finite"), stacklevel=3)
                break
            stop = hooks.epoch_end(epoch, logs)
            progress.epoch_end(epoch, logs)
            if stopping is not None and tracker.wait >= stopping.patience:
                stop = True
                progress.message(f"Early stopping after epoch {epoch + 1}: {tracker.key} has "
                                 f"not improved by more than {stopping.min_delta:g} for "
                                 f"{stopping.patience} epochs")
            if stop:
                history.stopped_epoch = epoch
            if store is not None:
                with gate.training():
                    store.save(epoch, graph, {
                        "epoch": epoch, "run_seed": run_seed, "fingerprint": fingerprint,
                        "learning_rate": float(learning_rate), "history": history.state(),
                        "tracker": tracker.state()},
                        snapshot.copies if snapshot is not None else None)
            if stop:
                break
    except BaseException as error:
        stopped_by = error
        raise
    finally:
        # All or nothing: the best epoch's weights (or, after a divergence, the last finite
        # ones) go back whole, however many Ctrl-C arrive meanwhile, even before it starts.
        source = (snapshot if snapshot is not None and snapshot.copies is not None
                  and tracker.best_epoch is not None else fallback)
        while source is not None:
            try:
                with gate.training():
                    interrupted |= _restore_whole(source.put_back)
                break
            except KeyboardInterrupt:
                interrupted = True
        progress.close()
        if stopped_by is not None and in_epoch is not None:
            progress.message(f"Training stopped in epoch {in_epoch + 1} by "
                             f"{type(stopped_by).__name__}")
        best_epoch = tracker.best_epoch
        if source is snapshot and best_epoch is not None and best_epoch != (
                history.epoch[-1] if history.epoch else None):
            progress.message(f"Restored the weights of epoch {best_epoch + 1} "
                             f"({tracker.key} {tracker.best:.4g})")
        model.train(True)
        hooks.train_end(history)
    attach()  # also when nothing was left to run
    if interrupted:
        raise KeyboardInterrupt
    return history


class NonFiniteLossWarning(RuntimeWarning):
    """fit stopped because the loss (or the weights) became NaN or infinite; the weights are
    back to the last finite epoch's (or the best epoch's, with early stopping), and
    ``history.diverged_epoch`` says which epoch diverged.

    Example:
        >>> import warnings, numpy as np, corvane
        >>> corvane.set_seed(0)
        >>> model = corvane.Sequential(corvane.Dense(2, 1))
        >>> X = np.full((8, 2), 1e18)
        >>> with warnings.catch_warnings(record=True) as caught:
        ...     warnings.simplefilter("always")
        ...     history = model.fit(X, np.ones(8), epochs=3, optimizer=corvane.SGD(1.0), verbose=0)
        >>> caught[0].category.__name__, history.diverged_epoch is not None
        ('NonFiniteLossWarning', True)
    """


class ValidationSplitWarning(UserWarning):
    """The held-out part of a validation split lacks classes that y has, so validation
    metrics say nothing about them (``split="stratified"`` keeps every class in both parts).

    Example:
        >>> import warnings, numpy as np, corvane
        >>> model = corvane.Sequential(corvane.Dense(2, 2))
        >>> X, y = np.ones((10, 2)), np.array([0] * 8 + [1] * 2)
        >>> with warnings.catch_warnings(record=True) as caught:
        ...     warnings.simplefilter("always")
        ...     history = model.fit(X, y, epochs=1, validation_split=0.2, verbose=0)
        >>> caught[0].category.__name__
        'ValidationSplitWarning'
    """


def _warn_missing_classes(encoder: TargetEncoder, classes: NDArray[np.intp],
                          held: NDArray[np.intp], split: str) -> None:
    present = np.unique(classes)
    lacking = np.setdiff1d(present, np.unique(held))
    if len(lacking):
        assert encoder.classes is not None
        names = ", ".join(repr(v.item() if hasattr(v, "item") else v)
                          for v in encoder.classes[lacking[:6]])
        where = ("the last samples, before shuffling" if split == "last"
                 else "a stratified draw")
        hint = (": the samples may be sorted by class; split='stratified' holds out each "
                "class in proportion" if split == "last" else "")
        warnings.warn(ValidationSplitWarning(
            f"the validation part ({where}) lacks the classes [{names}"
            f"{', ...' if len(lacking) > 6 else ''}] of y{hint}"), stacklevel=4)


def _check_same_fit(store: _Checkpoint, saved: dict[str, Any], fingerprint: dict[str, Any],
                    epochs: int) -> None:
    """Refuses to resume a checkpoint of other data or settings, naming what changed, or one
    that has run more epochs than asked for."""
    before = saved["fingerprint"]
    changed = []
    for key, now in fingerprint.items():
        if before.get(key) != now:
            changed.append(f"{key} differ" if key == "data" else
                           f"{key} differ (checkpoint {str(before.get(key))[:160]}, now "
                           f"{str(now)[:160]})")
    if changed:
        raise ValueError(f"the checkpoint in {store.dir} belongs to another fit: "
                         f"{'; '.join(changed)}. Resume with the same data and settings, or "
                         f"start a new fit in another folder")
    completed = int(saved["epoch"]) + 1
    if completed > epochs:
        raise ValueError(f"the checkpoint in {store.dir} has completed {completed} epochs, more "
                         f"than epochs={epochs}: pass epochs={completed} or more to continue it")


def _finite(logs: dict[str, float], tensors: Any) -> bool:
    """Whether the epoch's losses and every tensor of the model are finite (a float64 sum of
    finite float32 values cannot overflow, so one sum per tensor tells)."""
    if not all(math.isfinite(value) for value in logs.values()):
        return False
    return all(math.isfinite(float(np.add.reduce(view, axis=None, dtype=np.float64)))
               for view in tensors)


@contextmanager
def _signals_deferred() -> Iterator[None]:
    """Holds Ctrl-C (SIGINT) back until the block is done, then delivers it. Only the main
    thread receives Python's signal handlers; elsewhere the block runs as it is."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    pending: list[int] = []
    try:
        previous = signal.signal(signal.SIGINT, lambda number, frame: pending.append(number))
    except ValueError:  # the main thread of another interpreter: no Python handlers there
        yield
        return
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
        if pending and callable(previous):
            previous(signal.SIGINT, None)


def _restore_whole(put_back: Callable[[], None]) -> bool:
    """Runs `put_back` to its end, Ctrl-C or not; returns whether a Ctrl-C arrived meanwhile.
    A Ctrl-C between two tensors would leave some of them restored and the others not."""
    interrupted = False
    while True:
        try:
            with _signals_deferred():
                put_back()
            return interrupted
        except KeyboardInterrupt:
            interrupted = True  # the copy is idempotent: run it again, whole


class _Epochs:
    """The training half of the epochs: seeded reshuffles and native passes over the batches."""

    def __init__(self, model: crv_core.Module, graph: crv_core.JITGraph,
                 loader: crv_core.DataLoader, batches: int, run_seed: int,
                 generator: _native.Generator) -> None:
        self.model, self.graph, self.loader = model, graph, loader
        self.batches, self.run_seed, self.generator = batches, run_seed, generator
        self.traced = False

    def _start(self, epoch: int) -> None:
        self.generator.seed(derive_seed(self.run_seed, epoch))
        with self.generator:
            self.loader.reset()

    def train(self, epoch: int) -> float:
        """Trains one epoch; returns the mean of its batch losses."""
        self._start(epoch)
        with self.generator:
            if self.traced:
                total, count = self.graph.fast_loop(self.loader)
                return total / count
            # The first batch of the first epoch traces the graph (and trains on it).
            _zero_gradients(self.model)
            total, count = self.graph.trace_batch(self.loader), 1
            self.traced = True
            if self.batches > 1:
                rest, more = self.graph.fast_loop(self.loader)
                total, count = total + rest, count + more
            return total / count

    def resume(self, features: NDArray[np.float32], targets: NDArray[np.float32], checkpoint: str,
               completed: int) -> None:
        """Puts the run where it was after `completed` epochs, saved in `checkpoint`."""
        # The graph traces a batch of its own (the trace trains on it); the checkpoint then
        # overwrites everything that step changed: every named tensor and the optimizer state.
        _zero_gradients(self.model)
        self.graph.trace_batch(crv_core.DataLoader(features, targets, len(features), False))
        self.graph.load_checkpoint(checkpoint)
        self.traced = True
        # The loader's order composes every earlier shuffle: replay them under the same seeds.
        for epoch in range(completed):
            self._start(epoch)


def _zero_gradients(model: crv_core.Module) -> None:
    # A trace adds the first batch's gradients to whatever the parameters hold (the last batch
    # of an earlier fit, say); the replayed batches clear them themselves.
    for tensor in model.parameters():
        tensor.grad.fill(0.0)


def _add_metrics(model: Module, logs: dict[str, float], functions: dict[str, _metrics.MetricFunction],
                 encoder: TargetEncoder, features: NDArray[np.float32], targets: Targets,
                 prefix: str) -> None:
    predictions = encoder.decode(model._predict_rows(features))
    for name, function in functions.items():
        logs[prefix + name] = _metrics.compute(name, function, targets.truth, predictions)
