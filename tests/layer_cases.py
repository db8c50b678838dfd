"""The table of layers: one row per corvane layer class, which tests/corvane/test_layers.py runs
through every check (forward and every gradient against float64 finite differences and against
PyTorch, save/load, pickling, ONNX in onnxruntime, replay without allocation, bad input).

A row names how to build the layer, the shape of one sample it takes (``(features,)`` or
``(channels, height, width)``), a float64 NumPy reference of its forward pass, its PyTorch
twin where PyTorch has one (as a function, over the layer's own tensors) and the equivalent
``torch.nn`` module (whose state dict the layer's weights go to and come from). References read the layer's tensors as float64 arrays by name
(``p["weight"]``), and compute in training mode when ``train`` is true (batch statistics), as the
engine does during a traced batch.

Adding a layer to corvane adds its row here.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any, Callable

import numpy as np

import corvane

Params = dict[str, np.ndarray]


@dataclass
class LayerCase:
    id: str
    make: Callable[[], Any]
    shape: tuple[int, ...]  # one sample of the input
    reference: Callable[[np.ndarray, Params, bool], np.ndarray] | None  # (x, params, train) -> y
    # (torch.nn.functional, the layer's tensors as torch tensors) -> the forward as a function
    torch: Callable[[Any, Any], Callable[..., Any]] | None = None
    inputs: int = 1  # tensors the layer combines
    draw: Callable[[np.random.Generator, tuple[int, ...]], np.ndarray] | None = None
    input_gradient: bool = True  # whether the input has a gradient to check
    onnx_opset: int = 13  # the lowest opset the layer exports at
    # torch.nn -> the equivalent module, whose outputs are the layer's as rows
    torch_module: Callable[[Any], Any] | None = None
    tags: set[str] = field(default_factory=set)

    def __str__(self) -> str:
        return self.id


# --- float64 references --------------------------------------------------------------------

def _images(x: np.ndarray, shape: tuple[int, ...]) -> np.ndarray:
    return x.reshape(len(x), *shape)


def _rows(y: np.ndarray) -> np.ndarray:
    return y.reshape(len(y), -1)


def conv2d(x, p, shape, stride=1, pad=0):
    """Cross-correlation of images (N, C, H, W) by kernels (M, C k k) as the engine stores them."""
    images = np.pad(_images(x, shape), ((0, 0), (0, 0), (pad, pad), (pad, pad)))
    out_channels = p["weight"].shape[0]
    k = int(round(math.sqrt(p["weight"].shape[1] / shape[0])))
    kernels = p["weight"].reshape(out_channels, shape[0], k, k)
    out_h = (shape[1] + 2 * pad - k) // stride + 1
    out_w = (shape[2] + 2 * pad - k) // stride + 1
    y = np.zeros((len(x), out_channels, out_h, out_w))
    for i in range(out_h):
        for j in range(out_w):
            patch = images[:, :, i * stride:i * stride + k, j * stride:j * stride + k]
            y[:, :, i, j] = np.einsum("nckl,mckl->nm", patch, kernels)
    return _rows(y + p["bias"].reshape(1, -1, 1, 1))


def pool(x, shape, kernel, stride, pad, how):
    fill = -np.inf if how == "max" else 0.0
    images = np.pad(_images(x, shape), ((0, 0), (0, 0), (pad, pad), (pad, pad)),
                    constant_values=fill)
    out_h = (shape[1] + 2 * pad - kernel) // stride + 1
    out_w = (shape[2] + 2 * pad - kernel) // stride + 1
    y = np.zeros((len(x), shape[0], out_h, out_w))
    for i in range(out_h):
        for j in range(out_w):
            window = images[:, :, i * stride:i * stride + kernel, j * stride:j * stride + kernel]
            y[:, :, i, j] = window.max(axis=(2, 3)) if how == "max" else window.mean(axis=(2, 3))
    return _rows(y)


def batch_norm(x, p, train, eps, axes, shape):
    """Per-feature (axes (0,)) or per-channel (axes (0, 2, 3) of images) normalisation."""
    values = x if axes == (0,) else _images(x, shape)
    view = (1, -1) if axes == (0,) else (1, -1, 1, 1)
    if train:
        mean = values.mean(axis=axes, keepdims=True)
        var = values.var(axis=axes, keepdims=True)
    else:
        mean = p["running_mean"].reshape(view)
        var = p["running_var"].reshape(view)
    y = (values - mean) / np.sqrt(var + eps) * p["weight"].reshape(view) + p["bias"].reshape(view)
    return _rows(y)


def layer_norm(x, p, eps):
    mean = x.mean(axis=1, keepdims=True)
    var = x.var(axis=1, keepdims=True)
    return (x - mean) / np.sqrt(var + eps) * p["weight"] + p["bias"]


def softmax(x):
    e = np.exp(x - x.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


_erf = np.vectorize(math.erf)


def draw_indices(rng, shape):
    return rng.integers(0, 7, size=(5, *shape)).astype(np.float64)


# --- PyTorch twins: torch.nn.functional's own forms over the layer's tensors (torch float64
# tensors in the engine's layout, so gradients arrive in that layout) ---------------------------

def on_images(function, shape):
    """A twin computing on images (N, C, H, W) whose input and output are rows."""
    def twin(*xs):
        y = function(*[x.reshape(len(x), *shape) for x in xs])
        return y.reshape(len(xs[0]), -1)
    return twin


def torch_conv(F, p, shape, stride=1, pad=0):
    out_channels = p["weight"].shape[0]
    k = int(round(math.sqrt(p["weight"].shape[1] / shape[0])))
    kernels = p["weight"].reshape(out_channels, shape[0], k, k)
    return on_images(lambda x: F.conv2d(x, kernels, p["bias"].reshape(-1), stride=stride,
                                        padding=pad), shape)


def torch_batch_norm(F, p, shape=None):
    def norm(x):
        return F.batch_norm(x, p["running_mean"].detach().reshape(-1).clone(),
                            p["running_var"].detach().reshape(-1).clone(),
                            p["weight"].reshape(-1), p["bias"].reshape(-1), training=True,
                            eps=1e-5)
    return norm if shape is None else on_images(norm, shape)


# --- the table ---------------------------------------------------------------------------------

FLAT = (6,)
IMAGE = (2, 5, 5)


def torch_scale(nn):
    """A learned factor per feature as a PyTorch user writes it (torch.nn has no such module)."""
    import torch

    class Scale(nn.Module):
        def __init__(self):
            super().__init__()
            self.weight = nn.Parameter(torch.ones(FLAT[0]))

        def forward(self, x):
            return x * self.weight

    return Scale()

CASES = [
    LayerCase("Dense", lambda: corvane.Dense(6, 4), FLAT,
              lambda x, p, t: x @ p["weight"] + p["bias"],
              lambda F, p: lambda x: F.linear(x, p["weight"].T, p["bias"].reshape(-1)),
              torch_module=lambda nn: nn.Linear(6, 4)),
    LayerCase("Dense-inferred", lambda: corvane.Dense(4), FLAT,
              lambda x, p, t: x @ p["weight"] + p["bias"],
              lambda F, p: lambda x: F.linear(x, p["weight"].T, p["bias"].reshape(-1)),
              torch_module=lambda nn: nn.Linear(6, 4)),
    LayerCase("ReLU", corvane.ReLU, FLAT, lambda x, p, t: np.maximum(x, 0),
              lambda F, p: F.relu, tags={"activation"}, torch_module=lambda nn: nn.ReLU()),
    LayerCase("LeakyReLU", lambda: corvane.LeakyReLU(0.2), FLAT,
              lambda x, p, t: np.where(x > 0, x, 0.2 * x),
              lambda F, p: lambda x: F.leaky_relu(x, 0.2), tags={"activation"},
              torch_module=lambda nn: nn.LeakyReLU(0.2)),
    LayerCase("Tanh", corvane.Tanh, FLAT, lambda x, p, t: np.tanh(x),
              lambda F, p: F.tanh, tags={"activation"}, torch_module=lambda nn: nn.Tanh()),
    LayerCase("Sigmoid", corvane.Sigmoid, FLAT, lambda x, p, t: 1 / (1 + np.exp(-x)),
              lambda F, p: F.sigmoid, tags={"activation"},
              torch_module=lambda nn: nn.Sigmoid()),
    LayerCase("GELU", corvane.GELU, FLAT, lambda x, p, t: 0.5 * x * (1 + _erf(x / math.sqrt(2))),
              lambda F, p: F.gelu, tags={"activation"}, torch_module=lambda nn: nn.GELU()),
    LayerCase("SiLU", corvane.SiLU, FLAT, lambda x, p, t: x / (1 + np.exp(-x)),
              lambda F, p: F.silu, tags={"activation"}, torch_module=lambda nn: nn.SiLU()),
    LayerCase("Softplus", corvane.Softplus, FLAT, lambda x, p, t: np.logaddexp(0, x),
              lambda F, p: F.softplus, tags={"activation"},
              torch_module=lambda nn: nn.Softplus()),
    LayerCase("ELU", lambda: corvane.ELU(0.7), FLAT,
              lambda x, p, t: np.where(x > 0, x, 0.7 * np.expm1(x)),
              lambda F, p: lambda x: F.elu(x, 0.7), tags={"activation"},
              torch_module=lambda nn: nn.ELU(0.7)),
    LayerCase("Identity", corvane.Identity, FLAT, lambda x, p, t: x,
              lambda F, p: lambda x: x, tags={"activation"},
              torch_module=lambda nn: nn.Identity()),
    LayerCase("Softmax", corvane.Softmax, FLAT, lambda x, p, t: softmax(x),
              lambda F, p: lambda x: F.softmax(x, dim=1),
              torch_module=lambda nn: nn.Softmax(dim=1)),
    LayerCase("Dropout", lambda: corvane.Dropout(0.3), FLAT, None, tags={"random"},
              torch_module=lambda nn: nn.Dropout(0.3)),
    LayerCase("BatchNorm1d", lambda: corvane.BatchNorm1d(6), FLAT,
              lambda x, p, t: batch_norm(x, p, t, 1e-5, (0,), FLAT),
              lambda F, p: torch_batch_norm(F, p), torch_module=lambda nn: nn.BatchNorm1d(6)),
    LayerCase("LayerNorm", lambda: corvane.LayerNorm(6), FLAT,
              lambda x, p, t: layer_norm(x, p, 1e-5),
              lambda F, p: lambda x: F.layer_norm(x, (6,), p["weight"].reshape(-1),
                                                  p["bias"].reshape(-1), 1e-5),
              onnx_opset=17, torch_module=lambda nn: nn.LayerNorm(6)),
    LayerCase("LayerNorm-images", lambda: corvane.LayerNorm(), IMAGE,
              lambda x, p, t: layer_norm(x, p, 1e-5),
              lambda F, p: on_images(lambda x: F.layer_norm(x, IMAGE, p["weight"].reshape(IMAGE),
                                                            p["bias"].reshape(IMAGE), 1e-5),
                                     IMAGE),
              onnx_opset=17, torch_module=lambda nn: nn.LayerNorm(IMAGE)),
    LayerCase("Scale", corvane.Scale, FLAT, lambda x, p, t: x * p["weight"],
              lambda F, p: lambda x: x * p["weight"], torch_module=lambda nn: torch_scale(nn)),
    LayerCase("Conv2d", lambda: corvane.Conv2d(2, 3, 3, input_size=(5, 5), padding=1), IMAGE,
              lambda x, p, t: conv2d(x, p, IMAGE, pad=1),
              lambda F, p: torch_conv(F, p, IMAGE, pad=1),
              torch_module=lambda nn: nn.Conv2d(2, 3, 3, padding=1)),
    LayerCase("Conv2d-inferred", lambda: corvane.Conv2d(3, 2, stride=2), IMAGE,
              lambda x, p, t: conv2d(x, p, IMAGE, stride=2),
              lambda F, p: torch_conv(F, p, IMAGE, stride=2),
              torch_module=lambda nn: nn.Conv2d(2, 3, 2, stride=2)),
    LayerCase("MaxPool2d", lambda: corvane.MaxPool2d(2), IMAGE,
              lambda x, p, t: pool(x, IMAGE, 2, 2, 0, "max"),
              lambda F, p: on_images(lambda x: F.max_pool2d(x, 2), IMAGE),
              torch_module=lambda nn: nn.MaxPool2d(2)),
    LayerCase("MaxPool2d-padded", lambda: corvane.MaxPool2d(3, stride=2, padding=1), IMAGE,
              lambda x, p, t: pool(x, IMAGE, 3, 2, 1, "max"),
              lambda F, p: on_images(lambda x: F.max_pool2d(x, 3, 2, 1), IMAGE),
              torch_module=lambda nn: nn.MaxPool2d(3, 2, 1)),
    LayerCase("AvgPool2d", lambda: corvane.AvgPool2d(2, stride=1), IMAGE,
              lambda x, p, t: pool(x, IMAGE, 2, 1, 0, "avg"),
              lambda F, p: on_images(lambda x: F.avg_pool2d(x, 2, 1), IMAGE),
              torch_module=lambda nn: nn.AvgPool2d(2, 1)),
    LayerCase("AvgPool2d-padded", lambda: corvane.AvgPool2d(3, stride=2, padding=1), IMAGE,
              lambda x, p, t: pool(x, IMAGE, 3, 2, 1, "avg"),
              lambda F, p: on_images(lambda x: F.avg_pool2d(x, 3, 2, 1, count_include_pad=True),
                                     IMAGE),
              torch_module=lambda nn: nn.AvgPool2d(3, 2, 1, count_include_pad=True)),
    LayerCase("GlobalAvgPool2d", corvane.GlobalAvgPool2d, IMAGE,
              lambda x, p, t: _images(x, IMAGE).mean(axis=(2, 3)),
              lambda F, p: on_images(lambda x: F.adaptive_avg_pool2d(x, 1), IMAGE),
              torch_module=lambda nn: nn.AdaptiveAvgPool2d(1)),
    LayerCase("Flatten", corvane.Flatten, IMAGE, lambda x, p, t: x,
              lambda F, p: lambda x: x, torch_module=lambda nn: nn.Flatten()),
    LayerCase("BatchNorm2d", lambda: corvane.BatchNorm2d(2), IMAGE,
              lambda x, p, t: batch_norm(x, p, t, 1e-5, (0, 2, 3), IMAGE),
              lambda F, p: torch_batch_norm(F, p, IMAGE),
              torch_module=lambda nn: nn.BatchNorm2d(2)),
    LayerCase("Embedding", lambda: corvane.Embedding(7, 3), (2,),
              lambda x, p, t: p["weight"][x.astype(int)].reshape(len(x), -1),
              lambda F, p: lambda x: F.embedding(x.long(), p["weight"]).reshape(len(x), -1),
              draw=draw_indices, input_gradient=False,
              torch_module=lambda nn: nn.Embedding(7, 3)),
    LayerCase("Columns", lambda: corvane.Columns(1, 4), FLAT, lambda x, p, t: x[:, 1:4],
              lambda F, p: lambda x: x[:, 1:4]),
    LayerCase("Add", corvane.Add, FLAT, lambda x, p, t: x[0] + x[1],
              lambda F, p: lambda a, b: a + b, inputs=2),
    LayerCase("Concat", corvane.Concat, FLAT, lambda x, p, t: np.hstack(x),
              lambda F, p: lambda a, b: F.pad(a, (0, b.shape[1])) + F.pad(b, (a.shape[1], 0)),
              inputs=2),
]


def ids():
    return [case.id for case in CASES]
