"""The tables of losses and optimizers: one row per corvane loss and per optimizer setting, which
tests/corvane/test_training_vocabulary.py runs through every check.

A loss row names the corvane loss, how to draw targets for predictions of a shape, and its
PyTorch twin (a function of predictions, targets and per-sample weights, float64, returning the
weighted mean the engine computes); the float64 NumPy reference is the loss's own
``reference``. An optimizer row names the corvane optimizer and its PyTorch twin (a factory of
``torch.optim`` optimizers; ``clip`` asks for ``clip_grad_norm_`` before each step).

Adding a loss or an optimizer to corvane adds its row here.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Callable

import numpy as np

import corvane


def _one_hot(rng, shape):
    return np.eye(shape[1])[rng.integers(0, shape[1], shape[0])]


def _soft(rng, shape):
    rows = rng.random(shape) + 0.1
    return rows / rows.sum(axis=1, keepdims=True)


def _indicators(rng, shape):
    return (rng.random(shape) > 0.5).astype(np.float64)


def _values(rng, shape):
    return rng.normal(size=shape)


def _counts(rng, shape):
    return rng.poisson(2.0, size=shape).astype(np.float64)


def _weighted_mean(per_sample, weights):
    return (per_sample * weights).sum() / weights.sum()


def _cross_entropy_twin(class_weights=None, smoothing=0.0):
    def twin(F, torch, z, t, w):
        a = None if class_weights is None else torch.tensor(class_weights, dtype=torch.float64)
        labels = t.argmax(dim=1)
        # PyTorch divides a class-weighted mean by the weights of the rows' classes: the sample
        # weights scale both the rows and that divisor.
        rows = F.cross_entropy(z, labels, weight=a, label_smoothing=smoothing, reduction="none")
        norm = w if a is None else w * a[labels]
        return (rows * w).sum() / norm.sum()
    return twin


@dataclass
class LossCase:
    id: str
    make: Callable[[], corvane.Loss]
    targets: Callable[[np.random.Generator, tuple[int, int]], np.ndarray]
    torch: Callable[..., Any]  # (F, torch, z, t, w) -> weighted mean loss
    outputs: int = 3

    def __str__(self) -> str:
        return self.id


LOSS_CASES = [
    LossCase("mse", corvane.MeanSquaredError, _values,
             lambda F, torch, z, t, w: _weighted_mean(((z - t) ** 2).sum(dim=1), w)),
    LossCase("mae", corvane.MeanAbsoluteError, _values,
             lambda F, torch, z, t, w: _weighted_mean((z - t).abs().sum(dim=1), w)),
    LossCase("huber", lambda: corvane.Huber(delta=0.7), _values,
             lambda F, torch, z, t, w: _weighted_mean(
                 F.huber_loss(z, t, delta=0.7, reduction="none").sum(dim=1), w)),
    LossCase("poisson", corvane.Poisson, _counts,
             lambda F, torch, z, t, w: _weighted_mean(
                 (F.poisson_nll_loss(z, t, log_input=True, full=False, reduction="none")
                  + torch.xlogy(t, t) - t).sum(dim=1), w)),
    LossCase("binary_crossentropy", corvane.BinaryCrossEntropy, _indicators,
             lambda F, torch, z, t, w: _weighted_mean(
                 F.binary_cross_entropy_with_logits(z, t, reduction="none").sum(dim=1), w)),
    LossCase("binary_one_output", corvane.BinaryCrossEntropy, _indicators,
             lambda F, torch, z, t, w: _weighted_mean(
                 F.binary_cross_entropy_with_logits(z, t, reduction="none").sum(dim=1), w),
             outputs=1),
    LossCase("cross_entropy", corvane.CrossEntropy, _one_hot, _cross_entropy_twin()),
    LossCase("cross_entropy_soft", lambda: corvane.CrossEntropy(label_smoothing=0.2), _soft,
             lambda F, torch, z, t, w: _weighted_mean(
                 F.cross_entropy(z, t, label_smoothing=0.2, reduction="none"), w)),
    LossCase("cross_entropy_class_weights",
             lambda: corvane.CrossEntropy(class_weights=[0.5, 2.0, 1.0]), _one_hot,
             _cross_entropy_twin([0.5, 2.0, 1.0])),
    LossCase("cross_entropy_weights_smoothing",
             lambda: corvane.CrossEntropy(class_weights=[0.5, 2.0, 1.0], label_smoothing=0.1),
             _one_hot, _cross_entropy_twin([0.5, 2.0, 1.0], 0.1)),
]


@dataclass
class OptimizerCase:
    id: str
    make: Callable[[], corvane.Optimizer]
    torch: Callable[[Any, list[Any]], Any]  # (torch, parameters) -> torch.optim optimizer
    clip: float | None = None

    def __str__(self) -> str:
        return self.id


OPTIMIZER_CASES = [
    OptimizerCase("sgd", lambda: corvane.SGD(0.05),
                  lambda torch, p: torch.optim.SGD(p, lr=0.05)),
    OptimizerCase("sgd_momentum", lambda: corvane.SGD(0.05, momentum=0.9),
                  lambda torch, p: torch.optim.SGD(p, lr=0.05, momentum=0.9)),
    OptimizerCase("sgd_nesterov", lambda: corvane.SGD(0.05, momentum=0.8, nesterov=True),
                  lambda torch, p: torch.optim.SGD(p, lr=0.05, momentum=0.8, nesterov=True)),
    OptimizerCase("adam", lambda: corvane.Adam(0.01),
                  lambda torch, p: torch.optim.Adam(p, lr=0.01)),
    OptimizerCase("adam_betas", lambda: corvane.Adam(0.01, beta_1=0.8, beta_2=0.99, epsilon=1e-6),
                  lambda torch, p: torch.optim.Adam(p, lr=0.01, betas=(0.8, 0.99), eps=1e-6)),
    OptimizerCase("adamw", lambda: corvane.AdamW(0.01, weight_decay=0.1),
                  lambda torch, p: torch.optim.AdamW(p, lr=0.01, weight_decay=0.1)),
    OptimizerCase("rmsprop", lambda: corvane.RMSprop(0.005),
                  lambda torch, p: torch.optim.RMSprop(p, lr=0.005)),
    OptimizerCase("rmsprop_momentum_centered",
                  lambda: corvane.RMSprop(0.002, alpha=0.9, momentum=0.5, centered=True),
                  lambda torch, p: torch.optim.RMSprop(p, lr=0.002, alpha=0.9, momentum=0.5,
                                                       centered=True)),
    OptimizerCase("sgd_clipped", lambda: corvane.SGD(0.05, momentum=0.9, clip_norm=0.5),
                  lambda torch, p: torch.optim.SGD(p, lr=0.05, momentum=0.9), clip=0.5),
    OptimizerCase("adamw_clipped", lambda: corvane.AdamW(0.01, clip_norm=0.3),
                  lambda torch, p: torch.optim.AdamW(p, lr=0.01), clip=0.3),
]
