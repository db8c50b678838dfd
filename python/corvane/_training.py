"""``Module.fit``: epochs run natively (one ``fast_loop`` and one ``evaluate`` per epoch), while
Python drives validation metrics, early stopping, learning-rate schedules, callbacks, progress
and checkpoints between them.

Randomness. The engine has one generator (MT19937) for weight initialisation, loader shuffling
and dropout, settable only by ``crv_core.set_seed``. ``fit`` therefore seeds it at the start of
every epoch with a value derived from (run seed, epoch), so that the generator's state at an
epoch boundary depends on nothing else. The one piece of state that outlives an epoch is the
training loader's permutation (each reset shuffles the previous order further); resuming
rebuilds the loader the same way and replays its resets, epoch by epoch, under the same seeds.
"""

from __future__ import annotations

import hashlib
import json
import numbers
import os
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
from ._data import LossChoice, TargetEncoder, Targets, as_features, as_targets, resolve_loss
from ._optim import Optimizer, Schedule, resolve_optimizer, set_learning_rate
from ._progress import Progress
from ._weights import read_weights, write_weights

if TYPE_CHECKING:
    from ._module import Module

EpochCallback = Callable[[int, dict[str, float]], Any]
CallbackLike = Union[Callback, EpochCallback]

# Validation runs in batches of at most this many rows; the loss is the mean over samples.
VALIDATION_BATCH = 1024
# The generator stream that builds the training loader (epochs use streams 0, 1, ...).
LOADER_STREAM = 0xFFFFFFFF
CHECKPOINT_FORMAT = "corvane.checkpoint"
CHECKPOINT_VERSION = 1

_MASK64 = (1 << 64) - 1


def derive_seed(run_seed: int, stream: int) -> int:
    """A 32-bit engine seed for `stream` of a run (SplitMix64's output function)."""
    z = (run_seed * 0x9E3779B97F4A7C15 + (stream + 1) * 0xBF58476D1CE4E5B9) & _MASK64
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & _MASK64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & _MASK64
    return (z ^ (z >> 31)) >> 32


def build_engine_loss(loss_name: str) -> crv_core.Loss:
    """The engine loss a resolved loss name ("cross_entropy" or "mse") stands for."""
    return crv_core.SoftmaxCrossEntropyLoss() if loss_name == "cross_entropy" else crv_core.MSELoss()


def draw_run_seed() -> int:
    """A run seed drawn from the engine's shared generator, so that ``corvane.set_seed`` before
    building a model also fixes a fit without a seed. The generator reaches Python only through
    a new layer's initial weights: two draws, mixed into 32 bits."""
    bits = crv_core.DenseLayer(1, 2).get_weights().astype(np.float32).view(np.uint32).ravel()
    return (int(bits[0]) * 0x9E3779B1 ^ int(bits[1])) & 0xFFFFFFFF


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
        with _running_fits_lock:
            _running_fits.discard(id(model))


class _Validation:
    """The validation set as loaders whose evaluate passes give the mean loss over samples."""

    def __init__(self, features: NDArray[np.float32], targets: Targets) -> None:
        rows = len(features)
        batch = min(rows, VALIDATION_BATCH)
        full = rows - rows % batch
        self.rows = rows
        self.parts = [(crv_core.DataLoader(features[:full], targets.matrix[:full], batch, False), full)]
        if full < rows:
            self.parts.append((crv_core.DataLoader(features[full:], targets.matrix[full:],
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
    """

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.dir = Path(path)
        self.state_path = self.dir / "state.json"

    def load(self) -> dict[str, Any]:
        if not self.state_path.is_file():
            raise FileNotFoundError(f"no checkpoint to resume in {self.dir} ({self.state_path} "
                                    f"does not exist)")
        with open(self.state_path, encoding="utf-8") as file:
            try:
                state = json.load(file)
            except (json.JSONDecodeError, UnicodeDecodeError) as error:
                raise ValueError(f"{self.state_path} is not a corvane checkpoint: "
                                 f"{error}") from None
        if (not isinstance(state, dict) or state.get("format") != CHECKPOINT_FORMAT
                or state.get("version") != CHECKPOINT_VERSION):
            raise ValueError(f"{self.state_path} is not a corvane checkpoint of version "
                             f"{CHECKPOINT_VERSION}")
        kinds = {"epoch": int, "run_seed": int, "learning_rate": float, "fingerprint": dict,
                 "history": dict, "tracker": dict, "files": dict}
        damaged = [key for key, kind in kinds.items()
                   if not isinstance(state.get(key), (int, float) if kind is float else kind)]
        if damaged:
            raise ValueError(f"{self.state_path} is not a corvane checkpoint: its "
                             f"{', '.join(sorted(damaged))} are damaged")
        # Resuming changes the model (its trace trains on a batch) before the engine reads these
        # files, and the engine resumes without an optimizer file: all must be there first.
        for name in state["files"].values():
            if name is not None and not (self.dir / name).is_file():
                raise FileNotFoundError(f"the checkpoint in {self.dir} is incomplete: "
                                        f"{self.dir / name} is missing")
        checked: dict[str, Any] = state
        return checked

    def save(self, epoch: int, graph: crv_core.JITGraph, state: dict[str, Any],
             best: dict[str, NDArray[np.float32]] | None) -> None:
        self.dir.mkdir(parents=True, exist_ok=True)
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
        for old in self.dir.glob("epoch-*.crv"):
            if old.name not in keep:
                old.unlink(missing_ok=True)


def _fingerprint(features: NDArray[np.float32], train: Targets, val_features: NDArray[np.float32] | None,
                 val: Targets | None, settings: dict[str, Any]) -> dict[str, Any]:
    """What must not change between an interrupted fit and its resumption."""
    digest = hashlib.blake2b(digest_size=16)
    for array in (features, train.matrix, val_features, val.matrix if val else None):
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


@contextmanager
def _training_mode(model: crv_core.Module) -> Iterator[None]:
    model.train(True)
    try:
        yield
    finally:
        model.train(True)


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


def _split(X: ArrayLike, y: ArrayLike, validation_data: tuple[ArrayLike, ArrayLike] | None,
           validation_split: float, image_shape: tuple[int, int, int] | None
           ) -> tuple[NDArray[np.float32], NDArray[Any], NDArray[np.float32] | None,
                      NDArray[Any] | None]:
    """Training features and targets, and the validation ones (None without validation)."""
    if validation_data is not None and validation_split:
        raise ValueError("pass validation_data or validation_split, not both")
    features = as_features(X, image_shape=image_shape)
    targets = as_targets(y, len(features))
    if validation_split:
        # As Keras does: the last fraction of the samples, taken before any shuffling.
        split_at = int(len(features) * (1.0 - validation_split))
        if split_at == 0 or split_at == len(features):
            raise ValueError(f"validation_split={validation_split} leaves "
                             f"{'no training' if split_at == 0 else 'no validation'} samples "
                             f"out of {len(features)}")
        return features[:split_at], targets[:split_at], features[split_at:], targets[split_at:]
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
        loss: LossChoice, optimizer: str | Optimizer, l2: float,
        validation_data: tuple[ArrayLike, ArrayLike] | None, validation_split: float,
        shuffle: bool, early_stopping: EarlyStopping | None, scheduler: Schedule | None,
        callbacks: Sequence[CallbackLike] | CallbackLike, metrics: Sequence[_metrics.Metric],
        verbose: int, seed: int | None, checkpoint: str | os.PathLike[str] | None,
        resume: bool) -> History:
    # --- everything is checked before anything changes ------------------------------------
    epochs, batch_size, l2, validation_split = _check_settings(
        epochs, batch_size, l2, validation_split, shuffle, verbose, seed)
    optimizer_settings = resolve_optimizer(optimizer)
    if isinstance(scheduler, type):
        raise TypeError(f"scheduler takes an instance: pass {scheduler.__name__}(...), not the "
                        f"class {scheduler.__name__}")
    if scheduler is not None and not callable(scheduler):
        raise TypeError("scheduler must be a callable (epoch, learning_rate) -> learning_rate, "
                        "such as corvane.StepLR(step_size, gamma)")
    if early_stopping is not None and not isinstance(early_stopping, EarlyStopping):
        raise TypeError(f"early_stopping must be a corvane.EarlyStopping, not "
                        f"{type(early_stopping).__name__}")
    if resume and checkpoint is None:
        raise ValueError("resume=True needs the checkpoint directory to resume from")
    hooks = _Callbacks(callbacks)
    metric_list = [metrics] if isinstance(metrics, str) else list(metrics)
    features, raw_targets, val_features, raw_val = _split(X, y, validation_data, validation_split,
                                                          model._image_shape_for(X))
    n_outputs = model._output_width_for(features)
    if not model.parameters():
        raise ValueError(f"{type(model).__name__} has no trainable parameters: assign its layers "
                         f"as attributes of the module (or register them) so that fit can train "
                         f"them")
    loss_name = resolve_loss(loss, raw_targets)
    encoder = TargetEncoder.fit(loss_name, raw_targets, n_outputs, model._classes_for(loss_name))
    train = encoder.encode(raw_targets)
    val = encoder.encode(raw_val, name="validation y") if raw_val is not None else None
    metric_functions = _metrics.resolve(metric_list, loss_name)
    keys = ["loss", *metric_functions]
    keys += [f"val_{key}" for key in keys] if val is not None else []
    tracker = _tracker(early_stopping, keys, val is not None)

    store = _Checkpoint(checkpoint) if checkpoint is not None else None
    if store is not None and store.dir.exists() and not store.dir.is_dir():
        raise NotADirectoryError(f"checkpoint {store.dir} is a file: fit keeps a checkpoint in a "
                                 f"directory of its own")
    saved = store.load() if store is not None and resume else None
    run_seed = seed if seed is not None else (
        int(saved["run_seed"]) if saved is not None else draw_run_seed())
    fingerprint = None
    if store is not None:
        fingerprint = _fingerprint(features, train, val_features, val, {
            "loss": loss_name, "l2": l2, "batch_size": batch_size, "shuffle": bool(shuffle),
            "optimizer": [type(optimizer_settings).__name__, optimizer_settings.get_config()],
            "run_seed": run_seed,
            "parameters": {name: list(t.data.shape) for name, t in model.named_parameters().items()}})
    if saved is not None:
        assert fingerprint is not None
        changed = [key for key in fingerprint if saved["fingerprint"].get(key) != fingerprint[key]]
        if changed:
            raise ValueError(f"the checkpoint in {checkpoint} belongs to another fit: "
                             f"{', '.join(changed)} differ (resume with the same data and settings)")

    history = History({"epochs": epochs, "batch_size": batch_size, "loss": loss_name, "l2": l2,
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
            model._fit_start(encoder, l2, [m for m in metric_list if isinstance(m, str)], history)
            attached = True

    # --- the engine's objects -------------------------------------------------------------
    learning_rate = np.float32(saved["learning_rate"] if saved
                               else optimizer_settings.learning_rate)
    engine_optimizer = optimizer_settings.build(float(learning_rate))
    engine_loss = build_engine_loss(loss_name)
    regularizer = crv_core.L2Regularizer(l2) if l2 > 0 else None
    crv_core.set_seed(derive_seed(run_seed, LOADER_STREAM))
    loader = crv_core.DataLoader(features, train.matrix, batch_size, bool(shuffle))
    validation = _Validation(val_features, val) if val_features is not None and val is not None else None
    graph = crv_core.JITGraph(model, engine_optimizer, engine_loss, regularizer)
    _native.set_input_image(graph, model._image_shape())
    stopping = early_stopping
    snapshot = _Snapshot(model) if stopping is not None and stopping.restore_best_weights else None
    run = _Epochs(model, graph, loader, -(-len(features) // batch_size), run_seed)

    start = 0
    if saved is not None:
        assert store is not None
        start = int(saved["epoch"]) + 1
        history.restore(saved["history"])
        tracker.restore(saved["tracker"])
        if snapshot is not None and saved["files"]["best"]:
            snapshot.load(read_weights(store.dir / saved["files"]["best"]))
        attach()
        run.resume(features[:batch_size], train.matrix[:batch_size],
                   str(store.dir / saved["files"]["model"]).removesuffix(".weights.crv"),
                   min(start, epochs))
        if history.stopped_epoch is not None:
            start = epochs  # the checkpoint recorded an early stop: nothing is left to run

    # --- epochs ---------------------------------------------------------------------------
    progress = Progress(verbose, epochs, start)
    in_epoch: int | None = None
    hooks.train_begin(history)
    try:
        with _training_mode(model):
            for epoch in range(start, epochs):
                in_epoch = epoch
                if scheduler is not None:
                    learning_rate = set_learning_rate(engine_optimizer, learning_rate,
                                                      scheduler(epoch, float(learning_rate)))
                began = time.perf_counter()
                attach()
                logs = {"loss": run.train(epoch)}
                if validation is not None:
                    logs["val_loss"] = validation.loss(graph)
                if metric_functions:
                    _add_metrics(model, logs, metric_functions, encoder, features, train, "")
                    if val_features is not None and val is not None:
                        _add_metrics(model, logs, metric_functions, encoder, val_features, val,
                                     "val_")
                logs["learning_rate"] = float(learning_rate)
                logs["seconds"] = time.perf_counter() - began
                in_epoch = None
                history.append(epoch, logs)
                if tracker.update(epoch, logs[tracker.key]) and snapshot is not None:
                    snapshot.take()
                history.best_epoch = tracker.best_epoch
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
                    store.save(epoch, graph, {
                        "epoch": epoch, "run_seed": run_seed, "fingerprint": fingerprint,
                        "learning_rate": float(learning_rate), "history": history.state(),
                        "tracker": tracker.state()},
                        snapshot.copies if snapshot is not None else None)
                if stop:
                    break
    except BaseException as error:
        progress.close()
        if in_epoch is not None:
            progress.message(f"Training stopped in epoch {in_epoch + 1} by {type(error).__name__}")
        raise
    finally:
        progress.close()
        if snapshot is not None and snapshot.copies is not None and tracker.best_epoch is not None:
            snapshot.put_back()
            if tracker.best_epoch != (history.epoch[-1] if history.epoch else None):
                progress.message(f"Restored the weights of epoch {tracker.best_epoch + 1} "
                                 f"({tracker.key} {tracker.best:.4g})")
        hooks.train_end(history)
    attach()  # also when nothing was left to run
    return history


class _Epochs:
    """The training half of the epochs: seeded reshuffles and native passes over the batches."""

    def __init__(self, model: crv_core.Module, graph: crv_core.JITGraph,
                 loader: crv_core.DataLoader, batches: int, run_seed: int) -> None:
        self.model, self.graph, self.loader = model, graph, loader
        self.batches, self.run_seed = batches, run_seed
        self.traced = False

    def _start(self, epoch: int) -> None:
        crv_core.set_seed(derive_seed(self.run_seed, epoch))
        self.loader.reset()

    def train(self, epoch: int) -> float:
        """Trains one epoch; returns the mean of its batch losses."""
        self._start(epoch)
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
