"""The ONNX graph a model is exported into, as each layer's export rule sees it.

A layer's rule (``_Layer.to_onnx``) receives the graph and the value its input is, and returns
the value of its output. Values know their shape per sample: ``(features,)`` for plain rows,
``(channels, height, width)`` for images, which ONNX holds as ``N x C x H x W`` tensors; a rule
asks for the form it computes on (``flat``, ``as_image``), so a Dense after a convolution
flattens its input exactly as the engine's rows already are. Weights become initialisers named
by their key in the weights file (``0.weight``), written once however often the layer is used.
"""

from __future__ import annotations

import contextlib
import math
import threading
from collections.abc import Iterator
from types import ModuleType
from typing import Any, NamedTuple

import numpy as np
from numpy.typing import NDArray

Shape = tuple[int, ...]


class Value(NamedTuple):
    """A value of the graph: its name and its shape per sample."""

    name: str
    shape: Shape

    @property
    def is_image(self) -> bool:
        return len(self.shape) == 3


class OnnxGraph:
    """Nodes and initialisers of one graph; ``prefix`` is the dotted name of the layer being
    exported (``"0."``, ``"block.1."``), which names its weights."""

    def __init__(self, onnx: ModuleType, opset: int) -> None:
        self.onnx = onnx
        self.opset = opset
        self.prefix = ""
        self.nodes: list[Any] = []
        self.initializers: dict[str, Any] = {}
        self._count = 0

    def _name(self, hint: str) -> str:
        self._count += 1
        return f"{self.prefix}{hint}_{self._count}"

    def weight(self, key: str, value: NDArray[Any]) -> str:
        """The initialiser holding the layer's tensor `key` (its weights-file name)."""
        name = f"{self.prefix}{key}"
        if name not in self.initializers:
            self.initializers[name] = self.onnx.numpy_helper.from_array(
                np.ascontiguousarray(value), name)
        return name

    def constant(self, hint: str, value: NDArray[Any]) -> str:
        """An initialiser for a fixed operand (a shape, a scalar)."""
        name = self._name(hint)
        self.initializers[name] = self.onnx.numpy_helper.from_array(np.ascontiguousarray(value),
                                                                    name)
        return name

    def node(self, op: str, inputs: list[str], shape: Shape, **attributes: Any) -> Value:
        """Adds `op` over `inputs`; its output has `shape` per sample."""
        output = self._name(op.lower())
        self.nodes.append(self.onnx.helper.make_node(op, inputs, [output], name=output,
                                                     **attributes))
        return Value(output, shape)

    def flat(self, x: Value) -> Value:
        """`x` as rows of features (an image's channels, rows and columns in order)."""
        if not x.is_image:
            return x
        return self.node("Flatten", [x.name], (math.prod(x.shape),), axis=1)

    def as_image(self, x: Value, image: Shape) -> Value:
        """`x` as images of shape `image` (C, H, W); rows of C H W values are reshaped."""
        if x.is_image:
            if x.shape != tuple(image):
                raise ValueError(f"{self.prefix.rstrip('.')}: expects images of shape "
                                 f"{tuple(image)}, got {x.shape}")
            return x
        if x.shape != (math.prod(image),):
            raise ValueError(f"{self.prefix.rstrip('.')}: expects {math.prod(image)} features "
                             f"(images of shape {tuple(image)}), got {x.shape[0]}")
        target = self.constant("image_shape", np.array([-1, *image], dtype=np.int64))
        return self.node("Reshape", [x.name, target], tuple(image))


# --- export by running forward on values ------------------------------------------------------
# A model is exported by calling its forward with the graph's input Value instead of a tensor:
# every corvane layer it calls adds its nodes (to_onnx) and returns its output Value, so a custom
# Module's forward exports as it computes, residual connections and all.
_exporting = threading.local()


@contextlib.contextmanager
def exporting(graph: OnnxGraph, names: dict[int, str]) -> Iterator[None]:
    """Layers called with Values on this thread add themselves to `graph`; `names` gives each
    layer's dotted name in the model (by id), which prefixes its weights."""
    _exporting.state = (graph, names)
    try:
        yield
    finally:
        _exporting.state = None


def export_call(layer: Any, inputs: tuple[Value, ...]) -> Value:
    """What a layer called with Values returns: its output, its nodes added to the graph."""
    state = getattr(_exporting, "state", None)
    if state is None:
        raise TypeError(f"{type(layer).__name__} was called with an ONNX value outside an export")
    graph, names = state
    if id(layer) not in names:
        raise TypeError(f"{type(layer).__name__} is not registered in the model being exported")
    graph.prefix = names[id(layer)]
    output: Value = layer.to_onnx(graph, *inputs)
    return output
