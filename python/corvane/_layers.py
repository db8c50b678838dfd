"""Layers: the engine's layers with keyword arguments, checked values, a readable repr, and what
the rest of the package needs to know about each.

Every layer here is one class, a subclass of the engine layer it builds (``Dense`` is a
``crv_core.DenseLayer``, ``Tanh`` a ``corvane._native.TanhLayer``), so it goes anywhere the engine
takes a layer. Defining the class registers it (``LAYER_TYPES``); the class carries everything
else that is specific to it:

- ``get_config()``: the arguments that rebuild it (saving, pickling, ``repr``);
- ``input_shape`` and ``compute_output_shape(shape)``: the shapes it takes and gives, per sample:
  ``(features,)`` for plain rows, ``(channels, height, width)`` for images (``Sequential``'s
  checks, ``summary``);
- ``to_onnx(graph, x)``: its ONNX nodes (``corvane.exchange.to_onnx``);
- ``torch_layout(input_shape)`` and ``torch_buffers``: how PyTorch's module of the same kind
  holds its tensors (``corvane.exchange.to_torch_state_dict`` and the ``layout="torch"`` files);
- for activations, ``sklearn_name``: its name among ``corvane.sklearn``'s ``activation`` values.

Samples travel as rows; an image is one row of its channels, each channel row by row, so a
``Dense`` layer can follow a convolution directly. Sizes left out (``Dense(64)``,
``Conv2d(8, 3)``) are taken from the first input the layer sees: the first batch of a ``fit``,
or a ``predict``.
"""

from __future__ import annotations

import math
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from typing import TYPE_CHECKING, Any, ClassVar, NamedTuple, Protocol, cast

import crv_core

from . import _native, _onnx
from ._checks import ENGINE_INT_LIMIT, check_float, check_int
from ._pickling import reduce_layer

if TYPE_CHECKING:
    from ._onnx import OnnxGraph, Value

__all__ = ["Add", "AvgPool2d", "BatchNorm1d", "BatchNorm2d", "Columns", "Concat", "Conv2d", "Dense",
           "Dropout", "Embedding", "Flatten", "GlobalAvgPool2d", "LayerNorm", "MaxPool2d", "Scale"]

Shape = tuple[int, ...]

# Every corvane layer class by name: what a saved model's configuration names.
LAYER_TYPES: dict[str, type[_Layer]] = {}


def _size(name: str, value: object, minimum: int = 1) -> int:
    """A layer's size argument: an integer the engine's C++ int holds."""
    return check_int(name, value, minimum=minimum, below=ENGINE_INT_LIMIT)


def _optional_size(name: str, value: object) -> int | None:
    return None if value is None else _size(name, value)


def _shape_text(shape: Shape | None) -> str:
    return "?" if shape is None else "x".join(map(str, shape))


# The layers and modules a forward pass calls, on this thread, while a model checks that it
# holds every one of them (Module._predict_rows); None when no check runs.
reached = threading.local()


@contextmanager
def noting_reached(layers: list[object] | None) -> Iterator[None]:
    """Runs the block with this thread's calls noted in `layers` (None: not noted), and puts
    back the enclosing block's list after it: a model predicted or fitted inside another's
    forward notes its calls in its own list, or none."""
    previous = getattr(reached, "layers", None)
    reached.layers = layers
    try:
        yield
    finally:
        reached.layers = previous


def note_reached(layer: object) -> None:
    seen: list[object] | None = getattr(reached, "layers", None)
    if seen is not None:
        seen.append(layer)


class TorchTensor(NamedTuple):
    """How PyTorch's module of the same kind holds one of a layer's tensors (under the same
    name): its shape there, and whether it holds the engine's matrix transposed (before that
    reshape)."""

    shape: Shape
    transposed: bool = False


class _Layer:
    """What every corvane layer adds to its engine layer. A subclass whose name does not start
    with an underscore is registered in ``LAYER_TYPES``."""

    # Activations: the name scikit-learn's MLP gives them (``corvane.sklearn``'s activation).
    sklearn_name: ClassVar[str | None] = None
    # Layers called with two or more tensors (Add, Concat), which a Sequential cannot chain.
    combines: ClassVar[bool] = False
    # Tensors PyTorch's twin keeps besides ours (batch norm's num_batches_tracked, an integer
    # scalar the engine does not count).
    torch_buffers: ClassVar[tuple[str, ...]] = ()

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        if not cls.__name__.startswith("_"):
            LAYER_TYPES[cls.__name__] = cls

    def get_config(self) -> dict[str, Any]:
        """The constructor arguments that rebuild this layer (saved by ``Sequential.save``)."""
        return {}

    @property
    def input_shape(self) -> Shape | None:
        """The shape per sample the layer requires, when it fixes one (else None)."""
        return None

    @property
    def in_features(self) -> int | None:
        """Features per input sample, or None when the layer takes any width."""
        shape = self.input_shape
        return None if shape is None else math.prod(shape)

    def compute_output_shape(self, input_shape: Shape | None) -> Shape | None:
        """The shape per sample of the output for inputs of `input_shape` (None: unknown)."""
        return input_shape

    def output_width(self, input_width: int | None) -> int | None:
        """Features per output sample for plain inputs of `input_width` features."""
        shape = self.compute_output_shape(None if input_width is None else (input_width,))
        return None if shape is None else math.prod(shape)

    def to_onnx(self, graph: OnnxGraph, x: Value) -> Value:
        """Adds the layer, as it predicts, to `graph`; returns its output."""
        raise TypeError(f"{type(self).__name__} has no ONNX export")

    def torch_layout(self, input_shape: Shape | None) -> dict[str, TorchTensor]:
        """Name -> how PyTorch's module of the same kind holds each of the layer's tensors, for
        inputs of `input_shape` per sample (None: unknown). Layers without tensors hold none."""
        return {}

    @staticmethod
    def parameter_shapes(**config: Any) -> dict[str, tuple[int, int]]:
        """Name -> shape of the tensors a layer built from `config` holds, without building it
        (a model file's sizes are checked against its weights before anything is allocated)."""
        return {}

    # --- sizes taken from the first input ------------------------------------------------
    def __call__(self, *inputs: crv_core.Tensor) -> crv_core.Tensor:
        if inputs and isinstance(inputs[0], _onnx.Value):
            return cast(crv_core.Tensor, _onnx.export_call(self, cast(Any, inputs)))
        if not inputs or not all(isinstance(x, crv_core.Tensor) for x in inputs):
            given = ", ".join(f"{type(x).__module__}.{type(x).__name__}" for x in inputs)
            raise TypeError(f"{type(self).__name__} is called on the engine's Tensors inside a "
                            f"forward pass, not on {given or 'nothing'}: model.predict(X) runs "
                            f"a model on NumPy data")
        note_reached(self)
        if not _native.is_built(cast(crv_core.Layer, self)):
            _native.build(cast(crv_core.Layer, self), inputs[0])
            self._built_from(inputs[0])
        call = super().__call__  # type: ignore[misc]
        result: crv_core.Tensor = call(*inputs)
        return result

    def forward(self, *inputs: crv_core.Tensor) -> crv_core.Tensor:
        return self(*inputs)

    def _built_from(self, example: crv_core.Tensor) -> None:
        """Records the sizes the engine layer took from `example`."""

    def __repr__(self) -> str:
        arguments = ", ".join(f"{key}={value!r}" for key, value in self.get_config().items())
        return f"{type(self).__name__}({arguments})"

    def __reduce__(self) -> tuple[Any, ...]:
        # Pickles as settings and tensor values: engine layers do not pickle themselves.
        return reduce_layer(cast(crv_core.Layer, self), self.get_config())


class Dense(_Layer, crv_core.DenseLayer):
    """Fully connected layer: ``output = input @ weight + bias``.

    ``Dense(out_features)`` takes its input width from the first batch it sees;
    ``Dense(in_features, out_features)`` fixes it. ``weight`` is ``in_features x out_features``
    (drawn uniformly from ``[-sqrt(6 / (in + out)), sqrt(6 / (in + out)))`` by the shared
    generator that ``corvane.set_seed`` seeds, when the input width is known), ``bias`` is
    ``1 x out_features`` and starts at zero. An image input is read as its flat rows.

    Example:
        >>> import corvane
        >>> layer = corvane.Dense(64, 10)
        >>> layer
        Dense(in_features=64, out_features=10)
        >>> layer.weight.data.shape, layer.bias.data.shape
        ((64, 10), (1, 10))
        >>> corvane.Dense(10)
        Dense(in_features=None, out_features=10)
    """

    def __init__(self, *sizes: int, in_features: int | None = None,
                 out_features: int | None = None) -> None:
        if len(sizes) > 2 or (sizes and out_features is not None) or \
                (len(sizes) == 2 and in_features is not None):
            raise TypeError("Dense takes Dense(out_features) or Dense(in_features, out_features)")
        if len(sizes) == 2:
            in_features, out_features = sizes
        elif len(sizes) == 1:
            out_features = sizes[0]
        if out_features is None:
            raise TypeError("Dense needs out_features: Dense(out_features) or "
                            "Dense(in_features, out_features)")
        self._in = _optional_size("in_features", in_features)
        self.out_features = _size("out_features", out_features)
        super().__init__(self._in or 0, self.out_features)

    @property
    def input_shape(self) -> Shape | None:
        return None if self._in is None else (self._in,)

    def compute_output_shape(self, input_shape: Shape | None) -> Shape:
        return (self.out_features,)

    def _built_from(self, example: crv_core.Tensor) -> None:
        self._in = int(self.parameters()[0].data.shape[0])

    @property
    def weight(self) -> crv_core.Tensor:
        """The weight tensor (``in_features x out_features``); ``.data`` is a writeable view."""
        return self.parameters()[0]

    @property
    def bias(self) -> crv_core.Tensor:
        """The bias tensor (``1 x out_features``); ``.data`` is a writeable view."""
        return self.parameters()[1]

    def get_config(self) -> dict[str, Any]:
        return {"in_features": self._in, "out_features": self.out_features}

    @staticmethod
    def parameter_shapes(**config: Any) -> dict[str, tuple[int, int]]:
        fan_in = 0 if config["in_features"] is None else _size("in_features", config["in_features"])
        fan_out = _size("out_features", config["out_features"])
        return {"weight": (fan_in, fan_out), "bias": (1, fan_out)}

    def torch_layout(self, input_shape: Shape | None) -> dict[str, TorchTensor]:
        # torch.nn.Linear keeps weight as out x in and bias as a vector.
        return {"weight": TorchTensor((self.out_features, self._in or 0), transposed=True),
                "bias": TorchTensor((self.out_features,))}

    def to_onnx(self, graph: OnnxGraph, x: Value) -> Value:
        x = graph.flat(x)
        return graph.node("Gemm", [x.name, graph.weight("weight", self.weight.data),
                                   graph.weight("bias", self.bias.data.ravel())],
                          (self.out_features,))


class Dropout(_Layer, crv_core.DropoutLayer):
    """Inverted dropout: while training, zeroes each element with probability `p` and scales
    the others by ``1 / (1 - p)``; passes its input through when predicting or evaluating.

    The masks come from the shared generator, which ``fit(seed=...)`` seeds at every epoch.

    Args:
        p: probability of zeroing an element, in ``[0, 1)``.

    Example:
        >>> import corvane
        >>> corvane.Dropout(0.2)
        Dropout(p=0.2)
    """

    def __init__(self, p: float = 0.5) -> None:
        self.p = check_float("p", p, low=0.0, high=1.0, high_open=True)
        super().__init__(self.p)

    def get_config(self) -> dict[str, Any]:
        return {"p": self.p}

    def to_onnx(self, graph: OnnxGraph, x: Value) -> Value:
        return x  # inverted dropout passes its input through when predicting


def _normalisation_layout(width: int | None) -> dict[str, TorchTensor]:
    """torch.nn.BatchNorm1d and BatchNorm2d keep their four tensors as vectors."""
    return {name: TorchTensor((width or 0,))
            for name in ("weight", "bias", "running_mean", "running_var")}


def _normalisation_nodes(layer: crv_core.Layer, graph: OnnxGraph, x: Value, eps: float,
                         shape: Shape) -> Value:
    """BatchNormalization over `x` with the layer's scale, shift and running statistics."""
    holder = crv_core.Module()
    holder.register_module("norm", layer)
    tensors = {name.removeprefix("norm."): t.data.ravel()
               for name, t in holder.named_parameters().items()}
    return graph.node("BatchNormalization", [
        x.name, graph.weight("weight", tensors["weight"]), graph.weight("bias", tensors["bias"]),
        graph.weight("running_mean", tensors["running_mean"]),
        graph.weight("running_var", tensors["running_var"])], shape, epsilon=eps)


class BatchNorm1d(_Layer, crv_core.BatchNorm1dLayer):
    """Batch normalisation of every feature, with a learned scale and shift.

    While training it normalises with the batch's statistics and updates running averages
    (``running = (1 - momentum) * running + momentum * batch``); when predicting or evaluating
    it uses the running averages. The running averages are saved with the weights.

    Args:
        num_features: features per sample (at least 1).
        eps: added to the variance before the square root (finite, > 0).
        momentum: weight of the newest batch in the running averages, in ``[0, 1]``.

    Example:
        >>> import corvane
        >>> corvane.BatchNorm1d(32)
        BatchNorm1d(num_features=32, eps=1e-05, momentum=0.1)
    """

    def __init__(self, num_features: int, eps: float = 1e-5, momentum: float = 0.1) -> None:
        self.num_features = _size("num_features", num_features)
        self.eps = check_float("eps", eps, low=0.0, low_open=True)
        self.momentum = check_float("momentum", momentum, low=0.0, high=1.0)
        super().__init__(self.num_features, self.eps, self.momentum)

    @property
    def input_shape(self) -> Shape:
        return (self.num_features,)

    def compute_output_shape(self, input_shape: Shape | None) -> Shape:
        return (self.num_features,)

    def get_config(self) -> dict[str, Any]:
        return {"num_features": self.num_features, "eps": self.eps, "momentum": self.momentum}

    @staticmethod
    def parameter_shapes(**config: Any) -> dict[str, tuple[int, int]]:
        width = _size("num_features", config["num_features"])
        return {name: (1, width) for name in ("weight", "bias", "running_mean", "running_var")}

    torch_buffers = ("num_batches_tracked",)

    def torch_layout(self, input_shape: Shape | None) -> dict[str, TorchTensor]:
        return _normalisation_layout(self.num_features)

    def to_onnx(self, graph: OnnxGraph, x: Value) -> Value:
        # Per feature: an image is normalised value by value, as its flat row.
        return _normalisation_nodes(cast(crv_core.Layer, self), graph, graph.flat(x), self.eps,
                                    (self.num_features,))


def _image_size(input_size: int | tuple[int, int] | list[int] | None) -> tuple[int, int] | None:
    if input_size is None:
        return None
    if isinstance(input_size, (tuple, list)):
        if len(input_size) != 2:
            raise ValueError(f"input_size must be (height, width) or one int, got {input_size!r}")
        height, width = input_size
    else:
        height = width = input_size
    return _size("input_size height", height), _size("input_size width", width)


class Conv2d(_Layer, crv_core.Conv2dLayer):
    """Two-dimensional convolution (cross-correlation) with square kernels.

    ``Conv2d(out_channels, kernel_size)`` takes the channels and size of its input images from
    the first batch; ``Conv2d(in_channels, out_channels, kernel_size, input_size=(H, W))`` fixes
    them. Images are rows of ``in_channels * height * width`` values, channel by channel, each
    channel row by row (what ``images.reshape(len(images), -1)`` gives for an ``(N, C, H, W)``
    array; ``fit`` and ``predict`` take such arrays as they are). The output is images of
    ``out_channels`` maps, so pooling can follow, or a ``Dense`` layer, which reads them flat.

    Args:
        in_channels: channels of the input images (optional: from the first batch).
        out_channels: feature maps computed (at least 1).
        kernel_size: side of the square kernel (at least 1).
        input_size: ``(height, width)`` of the input images, or one int for square images
            (optional: from the first batch).
        stride: step of the kernel in both directions (at least 1).
        padding: zeros added on every side (at least 0).

    Example:
        >>> import corvane
        >>> conv = corvane.Conv2d(1, 8, 3, input_size=(8, 8), padding=1)
        >>> conv.output_shape, conv.out_features
        ((8, 8, 8), 512)
        >>> corvane.Conv2d(8, 16, 3, input_size=conv.output_shape[1:], stride=2, padding=1)
        Conv2d(in_channels=8, out_channels=16, kernel_size=3, input_size=(8, 8), stride=2, padding=1)
        >>> corvane.Conv2d(16, 3, stride=2)
        Conv2d(in_channels=None, out_channels=16, kernel_size=3, input_size=None, stride=2, padding=0)
    """

    def __init__(self, *sizes: int, in_channels: int | None = None,
                 out_channels: int | None = None, kernel_size: int | None = None,
                 input_size: int | tuple[int, int] | list[int] | None = None, stride: int = 1,
                 padding: int = 0) -> None:
        if len(sizes) == 3:
            given = dict(zip(("in_channels", "out_channels", "kernel_size"), sizes))
        elif len(sizes) == 2:
            given = dict(zip(("out_channels", "kernel_size"), sizes))
        elif not sizes:
            given = {}
        else:
            raise TypeError("Conv2d takes Conv2d(out_channels, kernel_size) or "
                            "Conv2d(in_channels, out_channels, kernel_size)")
        keywords = {"in_channels": in_channels, "out_channels": out_channels,
                    "kernel_size": kernel_size}
        for key, value in keywords.items():
            if key in given and value is not None:
                raise TypeError(f"Conv2d got {key} twice")
            given.setdefault(key, value)  # type: ignore[arg-type]
        if given["out_channels"] is None or given["kernel_size"] is None:
            raise TypeError("Conv2d needs out_channels and kernel_size")
        self.in_channels = _optional_size("in_channels", given["in_channels"])
        self.out_channels = _size("out_channels", given["out_channels"])
        self.kernel_size = _size("kernel_size", given["kernel_size"])
        self.stride = _size("stride", stride)
        self.padding = _size("padding", padding, minimum=0)
        self.input_size = _image_size(input_size)
        if self.input_size is not None:
            self._check_fits(self.input_size)
        known = self.in_channels is not None and self.input_size is not None
        if known:
            height, width = cast(tuple[int, int], self.input_size)
            super().__init__(cast(int, self.in_channels), self.out_channels, height, width,
                             self.kernel_size, self.stride, self.padding)
        else:  # sized by the first input
            super().__init__(0, self.out_channels, 0, 0, self.kernel_size, self.stride,
                             self.padding)

    def _check_fits(self, size: tuple[int, int]) -> None:
        padded = (size[0] + 2 * self.padding, size[1] + 2 * self.padding)
        if self.kernel_size > min(padded):
            raise ValueError(
                f"kernel_size {self.kernel_size} is larger than the padded input "
                f"{padded[0]}x{padded[1]} (input_size {size}, padding {self.padding})")

    def __call__(self, *inputs: crv_core.Tensor) -> crv_core.Tensor:
        if inputs and isinstance(inputs[0], crv_core.Tensor) and not _native.is_built(self):
            image = _native.image_of(inputs[0])
            if image is not None:
                expected = (self.in_channels, *(self.input_size or (None, None)))
                for got, want, what in zip(image, expected, ("channels", "height", "width")):
                    if want is not None and got != want:
                        raise ValueError(f"Conv2d expects input images of {want} {what}, got "
                                         f"images of shape {image}")
                self._check_fits(image[1:])
        return super().__call__(*inputs)

    def _built_from(self, example: crv_core.Tensor) -> None:
        image = cast(tuple[int, int, int], _native.image_of(example))
        self.in_channels = image[0]
        self.input_size = (image[1], image[2])

    @property
    def input_shape(self) -> Shape | None:
        if self.in_channels is None or self.input_size is None:
            return None
        return (self.in_channels, *self.input_size)

    def compute_output_shape(self, input_shape: Shape | None) -> Shape | None:
        shape = self.input_shape or (input_shape if input_shape and len(input_shape) == 3
                                     else None)
        if shape is None:
            return None
        sides = [(side + 2 * self.padding - self.kernel_size) // self.stride + 1
                 for side in shape[1:]]
        return (self.out_channels, *sides)

    @property
    def output_shape(self) -> tuple[int, int, int] | None:
        """``(out_channels, out_height, out_width)``, when the input size is known."""
        shape = self.compute_output_shape(None)
        return None if shape is None else cast(tuple[int, int, int], shape)

    @property
    def out_features(self) -> int | None:
        """Values per output sample, when the input size is known."""
        shape = self.compute_output_shape(None)
        return None if shape is None else math.prod(shape)

    @property
    def weight(self) -> crv_core.Tensor:
        """The kernels (``out_channels x in_channels * kernel_size**2``), one row per map."""
        return self.parameters()[0]

    @property
    def bias(self) -> crv_core.Tensor:
        """One bias per output channel (``1 x out_channels``)."""
        return self.parameters()[1]

    def get_config(self) -> dict[str, Any]:
        return {"in_channels": self.in_channels, "out_channels": self.out_channels,
                "kernel_size": self.kernel_size, "input_size": self.input_size,
                "stride": self.stride, "padding": self.padding}

    @staticmethod
    def parameter_shapes(**config: Any) -> dict[str, tuple[int, int]]:
        kernel = _size("kernel_size", config["kernel_size"])
        maps = _size("out_channels", config["out_channels"])
        sized = config.get("in_channels") is not None and config.get("input_size") is not None
        patch = _size("in_channels", config["in_channels"]) * kernel * kernel if sized else 0
        return {"weight": (maps, patch), "bias": (1, maps)}

    def torch_layout(self, input_shape: Shape | None) -> dict[str, TorchTensor]:
        # A kernel row runs over (input channel, row, column): torch's (M, C, kH, kW), flat.
        k = self.kernel_size
        return {"weight": TorchTensor((self.out_channels, self.in_channels or 0, k, k)),
                "bias": TorchTensor((self.out_channels,))}

    def to_onnx(self, graph: OnnxGraph, x: Value) -> Value:
        image = graph.as_image(x, cast(Shape, self.input_shape))
        k = self.kernel_size
        # The engine's kernel row for one output map runs over (input channel, row, column),
        # which is ONNX's (M, C, kH, kW) weight flattened.
        kernels = self.weight.data.reshape(self.out_channels, cast(int, self.in_channels), k, k)
        return graph.node("Conv", [image.name, graph.weight("weight", kernels),
                                   graph.weight("bias", self.bias.data.ravel())],
                          cast(Shape, self.compute_output_shape(None)), kernel_shape=[k, k],
                          strides=[self.stride] * 2, pads=[self.padding] * 4)


class _Pool(_Layer):
    """A pooling layer's settings and shapes."""

    def __init__(self, kernel_size: int, stride: int | None = None, padding: int = 0) -> None:
        self.kernel_size = _size("kernel_size", kernel_size)
        self.stride = _size("stride", stride) if stride is not None else self.kernel_size
        self.padding = _size("padding", padding, minimum=0)
        if 2 * self.padding > self.kernel_size:
            raise ValueError(f"padding must be at most half of kernel_size, got padding="
                             f"{self.padding} for kernel_size={self.kernel_size}")
        super().__init__(self.kernel_size, self.stride, self.padding)  # type: ignore[call-arg]

    def get_config(self) -> dict[str, Any]:
        return {"kernel_size": self.kernel_size, "stride": self.stride, "padding": self.padding}

    def compute_output_shape(self, input_shape: Shape | None) -> Shape | None:
        if input_shape is None or len(input_shape) != 3:
            return None
        sides = [(side + 2 * self.padding - self.kernel_size) // self.stride + 1
                 for side in input_shape[1:]]
        return (input_shape[0], *sides)

    def _onnx_pool(self, op: str, graph: OnnxGraph, x: Value, **attributes: Any) -> Value:
        k = self.kernel_size
        return graph.node(op, [x.name], cast(Shape, self.compute_output_shape(x.shape)),
                          kernel_shape=[k, k], strides=[self.stride] * 2,
                          pads=[self.padding] * 4, **attributes)


class MaxPool2d(_Pool, _native.MaxPool2dLayer):
    """The maximum of each ``kernel_size x kernel_size`` window of each channel of images.

    Args:
        kernel_size: side of the window.
        stride: step between windows (default: `kernel_size`, windows side by side).
        padding: positions added on every side, which never win (at most half the window).

    Example:
        >>> import corvane
        >>> pool = corvane.MaxPool2d(2)
        >>> pool, pool.compute_output_shape((8, 6, 6))
        (MaxPool2d(kernel_size=2, stride=2, padding=0), (8, 3, 3))
    """

    def to_onnx(self, graph: OnnxGraph, x: Value) -> Value:
        return self._onnx_pool("MaxPool", graph, x)


class AvgPool2d(_Pool, _native.AvgPool2dLayer):
    """The mean of each ``kernel_size x kernel_size`` window of each channel of images (padding
    counts as zeros, as PyTorch's default).

    Args:
        kernel_size: side of the window.
        stride: step between windows (default: `kernel_size`).
        padding: zeros added on every side (at most half the window).

    Example:
        >>> import corvane
        >>> corvane.AvgPool2d(3, stride=1, padding=1).compute_output_shape((4, 5, 5))
        (4, 5, 5)
    """

    def to_onnx(self, graph: OnnxGraph, x: Value) -> Value:
        return self._onnx_pool("AveragePool", graph, x, count_include_pad=1)


class GlobalAvgPool2d(_Layer, _native.GlobalAvgPool2dLayer):
    """The mean of each channel of images over all its positions: one feature per channel.

    Example:
        >>> import corvane
        >>> corvane.GlobalAvgPool2d().compute_output_shape((16, 4, 4))
        (16,)
    """

    def compute_output_shape(self, input_shape: Shape | None) -> Shape | None:
        return None if input_shape is None or len(input_shape) != 3 else (input_shape[0],)

    def to_onnx(self, graph: OnnxGraph, x: Value) -> Value:
        pooled = graph.node("GlobalAveragePool", [x.name], (x.shape[0], 1, 1))
        return graph.node("Flatten", [pooled.name], (x.shape[0],), axis=1)


class Flatten(_Layer, _native.FlattenLayer):
    """Images as plain features: each sample's channels, rows and columns in one row. (A
    ``Dense`` layer reads images flat by itself; Flatten says so in the model.)

    Example:
        >>> import corvane
        >>> corvane.Flatten().compute_output_shape((8, 4, 4))
        (128,)
    """

    def compute_output_shape(self, input_shape: Shape | None) -> Shape | None:
        return None if input_shape is None else (math.prod(input_shape),)

    def to_onnx(self, graph: OnnxGraph, x: Value) -> Value:
        return graph.flat(x)


class BatchNorm2d(_Layer, _native.BatchNorm2dLayer):
    """Batch normalisation of each channel of images, over all samples and positions, with a
    learned scale and shift per channel (running averages as ``BatchNorm1d``).

    Args:
        num_features: channels (optional: from the first batch).
        eps: added to the variance before the square root (finite, >= 0).
        momentum: weight of the newest batch in the running averages, in ``[0, 1]``.

    Example:
        >>> import corvane
        >>> corvane.BatchNorm2d(8)
        BatchNorm2d(num_features=8, eps=1e-05, momentum=0.1)
    """

    def __init__(self, num_features: int | None = None, eps: float = 1e-5,
                 momentum: float = 0.1) -> None:
        self.num_features = _optional_size("num_features", num_features)
        self.eps = check_float("eps", eps, low=0.0)
        self.momentum = check_float("momentum", momentum, low=0.0, high=1.0)
        super().__init__(self.num_features or 0, self.eps, self.momentum)

    def _built_from(self, example: crv_core.Tensor) -> None:
        self.num_features = int(self.parameters()[0].data.shape[1])

    def get_config(self) -> dict[str, Any]:
        return {"num_features": self.num_features, "eps": self.eps, "momentum": self.momentum}

    @staticmethod
    def parameter_shapes(**config: Any) -> dict[str, tuple[int, int]]:
        width = 0 if config["num_features"] is None else _size("num_features",
                                                               config["num_features"])
        return {name: (1, width) for name in ("weight", "bias", "running_mean", "running_var")}

    torch_buffers = ("num_batches_tracked",)

    def torch_layout(self, input_shape: Shape | None) -> dict[str, TorchTensor]:
        return _normalisation_layout(self.num_features)

    def to_onnx(self, graph: OnnxGraph, x: Value) -> Value:
        return _normalisation_nodes(cast(crv_core.Layer, self), graph, x, self.eps, x.shape)


class LayerNorm(_Layer, _native.LayerNormLayer):
    """Normalises each sample over all its features (an image's too), then scales and shifts
    each feature by learned values: ``(x - mean) / sqrt(var + eps) * weight + bias``.

    Args:
        num_features: features per sample (optional: from the first batch).
        eps: added to the variance before the square root (finite, >= 0).

    Example:
        >>> import corvane
        >>> corvane.LayerNorm(32)
        LayerNorm(num_features=32, eps=1e-05)
    """

    def __init__(self, num_features: int | None = None, eps: float = 1e-5) -> None:
        self.num_features = _optional_size("num_features", num_features)
        self.eps = check_float("eps", eps, low=0.0)
        super().__init__(self.num_features or 0, self.eps)

    def _built_from(self, example: crv_core.Tensor) -> None:
        self.num_features = int(self.parameters()[0].data.shape[1])

    @property
    def input_shape(self) -> Shape | None:
        return None if self.num_features is None else (self.num_features,)

    def compute_output_shape(self, input_shape: Shape | None) -> Shape | None:
        if input_shape is not None:
            return input_shape
        return self.input_shape

    @property
    def in_features(self) -> int | None:
        return self.num_features

    def get_config(self) -> dict[str, Any]:
        return {"num_features": self.num_features, "eps": self.eps}

    @staticmethod
    def parameter_shapes(**config: Any) -> dict[str, tuple[int, int]]:
        width = 0 if config["num_features"] is None else _size("num_features",
                                                               config["num_features"])
        return {"weight": (1, width), "bias": (1, width)}

    def torch_layout(self, input_shape: Shape | None) -> dict[str, TorchTensor]:
        # torch.nn.LayerNorm's tensors have its normalized_shape: (C, H, W) over images.
        width = self.num_features or 0
        shape = (input_shape if input_shape is not None and len(input_shape) == 3
                 and math.prod(input_shape) == width else (width,))
        return {"weight": TorchTensor(shape), "bias": TorchTensor(shape)}

    def to_onnx(self, graph: OnnxGraph, x: Value) -> Value:
        if graph.opset < 17:
            raise ValueError(f"LayerNorm is exported with ONNX's LayerNormalization, which "
                             f"needs opset 17 or later (got {graph.opset})")
        flat = graph.flat(x)
        tensors = self.parameters()
        normalised = graph.node("LayerNormalization", [
            flat.name, graph.weight("weight", tensors[0].data.ravel()),
            graph.weight("bias", tensors[1].data.ravel())], flat.shape, axis=1, epsilon=self.eps)
        return graph.as_image(normalised, x.shape) if x.is_image else normalised


class Scale(_Layer, _native.ScaleLayer):
    """Each feature multiplied by a learned factor (``weight``, ``1 x num_features``, starting
    at 1): ``x * weight``.

    Args:
        num_features: features per sample (optional: from the first batch).

    Example:
        >>> import corvane
        >>> corvane.Scale(4).weight.data
        array([[1., 1., 1., 1.]], dtype=float32)
    """

    def __init__(self, num_features: int | None = None) -> None:
        self.num_features = _optional_size("num_features", num_features)
        super().__init__(self.num_features or 0)

    def _built_from(self, example: crv_core.Tensor) -> None:
        self.num_features = int(self.weight.data.shape[1])

    @property
    def weight(self) -> crv_core.Tensor:
        """The factors (``1 x num_features``)."""
        return self.parameters()[0]

    def get_config(self) -> dict[str, Any]:
        return {"num_features": self.num_features}

    @staticmethod
    def parameter_shapes(**config: Any) -> dict[str, tuple[int, int]]:
        width = config["num_features"]
        return {"weight": (1, 0 if width is None else _size("num_features", width))}

    def torch_layout(self, input_shape: Shape | None) -> dict[str, TorchTensor]:
        # torch.nn has no such module; one written for it holds the factors as a vector, which
        # broadcasts over the batch as ours does.
        return {"weight": TorchTensor((self.num_features or 0,))}

    def to_onnx(self, graph: OnnxGraph, x: Value) -> Value:
        flat = graph.flat(x)
        scaled = graph.node("Mul", [flat.name, graph.weight("weight", self.weight.data)],
                            flat.shape)
        return graph.as_image(scaled, x.shape) if x.is_image else scaled


class Embedding(_Layer, _native.EmbeddingLayer):
    """Category indices to learned vectors: each input column holds an integer index in
    ``[0, num_embeddings)`` (as a number), and is replaced by that category's row of
    ``weight``; the columns' vectors lie side by side, ``columns * embedding_dim`` features.
    For a table with category and numeric columns, ``Columns`` picks each part in a custom
    ``Module``. ``weight`` starts from the standard normal distribution, as PyTorch's.

    Args:
        num_embeddings: categories (from 1 to 2**24: indices travel as float32 numbers).
        embedding_dim: features per category (at least 1).

    Example:
        >>> import corvane
        >>> corvane.Embedding(10, 4).compute_output_shape((3,))
        (12,)
    """

    def __init__(self, num_embeddings: int, embedding_dim: int) -> None:
        self.num_embeddings = _size("num_embeddings", num_embeddings)
        if self.num_embeddings > 1 << 24:
            raise ValueError(f"num_embeddings must be at most 2**24, got {self.num_embeddings}: "
                             f"indices reach the engine as float32 numbers, whose integers are "
                             f"exact up to 2**24 only")
        self.embedding_dim = _size("embedding_dim", embedding_dim)
        super().__init__(self.num_embeddings, self.embedding_dim)

    def compute_output_shape(self, input_shape: Shape | None) -> Shape | None:
        return None if input_shape is None else (math.prod(input_shape) * self.embedding_dim,)

    @property
    def weight(self) -> crv_core.Tensor:
        """The vectors (``num_embeddings x embedding_dim``), one row per category."""
        return self.parameters()[0]

    def get_config(self) -> dict[str, Any]:
        return {"num_embeddings": self.num_embeddings, "embedding_dim": self.embedding_dim}

    @staticmethod
    def parameter_shapes(**config: Any) -> dict[str, tuple[int, int]]:
        return {"weight": (_size("num_embeddings", config["num_embeddings"]),
                           _size("embedding_dim", config["embedding_dim"]))}

    def torch_layout(self, input_shape: Shape | None) -> dict[str, TorchTensor]:
        return {"weight": TorchTensor((self.num_embeddings, self.embedding_dim))}

    def to_onnx(self, graph: OnnxGraph, x: Value) -> Value:
        import numpy as np

        x = graph.flat(x)
        onnx = graph.onnx
        indices = graph.node("Cast", [x.name], x.shape, to=onnx.TensorProto.INT64)
        vectors = graph.node("Gather", [graph.weight("weight", self.weight.data), indices.name],
                             (x.shape[0], self.embedding_dim), axis=0)
        width = x.shape[0] * self.embedding_dim
        target = graph.constant("rows", np.array([-1, width], dtype=np.int64))
        return graph.node("Reshape", [vectors.name, target], (width,))


class Columns(_Layer, _native.ColumnsLayer):
    """The columns ``start`` to ``stop`` (excluded; None: to the last) of each sample, as
    Python slices them: a table's category columns for an ``Embedding``, its numeric ones for
    the rest of a model.

    Example:
        >>> import corvane
        >>> corvane.Columns(2, 5).compute_output_shape((8,)), corvane.Columns(2).compute_output_shape((8,))
        ((3,), (6,))
    """

    def __init__(self, start: int, stop: int | None = None) -> None:
        self.start = _size("start", start, minimum=0)
        self.stop = None if stop is None else _size("stop", stop, minimum=self.start + 1)
        super().__init__(self.start, -1 if self.stop is None else self.stop)

    def compute_output_shape(self, input_shape: Shape | None) -> Shape | None:
        if self.stop is not None:
            return (self.stop - self.start,)
        return None if input_shape is None else (math.prod(input_shape) - self.start,)

    def get_config(self) -> dict[str, Any]:
        return {"start": self.start, "stop": self.stop}

    def to_onnx(self, graph: OnnxGraph, x: Value) -> Value:
        import numpy as np

        x = graph.flat(x)
        stop = x.shape[0] if self.stop is None else self.stop
        return graph.node("Slice", [x.name,
                                    graph.constant("starts", np.array([self.start], np.int64)),
                                    graph.constant("ends", np.array([stop], np.int64)),
                                    graph.constant("axes", np.array([1], np.int64))],
                          (stop - self.start,))


class Add(_Layer, _native.AddLayer):
    """The sum of two or more tensors of one shape: a residual connection in a custom Module's
    ``forward``, ``self.add(x, self.block(x))``.

    Example:
        >>> import numpy as np, corvane
        >>> class Residual(corvane.Module):
        ...     def __init__(self):
        ...         super().__init__()
        ...         self.fc = corvane.Dense(4, 4)
        ...         self.add = corvane.Add()
        ...     def forward(self, x):
        ...         return self.add(x, self.fc(x))
        >>> Residual().predict(np.zeros((2, 4))).shape
        (2, 4)
    """

    combines = True

    def to_onnx(self, graph: OnnxGraph, *xs: Value) -> Value:
        total = xs[0]
        for x in xs[1:]:
            if x.shape != total.shape:
                total, x = graph.flat(total), graph.flat(x)
            total = graph.node("Add", [total.name, x.name], total.shape)
        return total


class Concat(_Layer, _native.ConcatLayer):
    """Two or more tensors of the same samples side by side, along the features (images of one
    height and width stack as channels): ``self.concat(a, b)`` in a custom Module's ``forward``.

    Example:
        >>> import corvane
        >>> corvane.Concat()
        Concat()
    """

    combines = True

    def to_onnx(self, graph: OnnxGraph, *xs: Value) -> Value:
        images = all(x.is_image for x in xs) and len({x.shape[1:] for x in xs}) == 1
        parts = list(xs) if images else [graph.flat(x) for x in xs]
        shape = ((sum(x.shape[0] for x in parts), *parts[0].shape[1:]) if images
                 else (sum(x.shape[0] for x in parts),))
        return graph.node("Concat", [x.name for x in parts], shape, axis=1)


class KnowsWidths(Protocol):
    """What corvane's layers and modules tell about the widths they take and give."""

    @property
    def in_features(self) -> int | None: ...

    def output_width(self, input_width: int | None) -> int | None: ...


def _widths(layer: crv_core.Layer) -> KnowsWidths | None:
    # Duck typing: an isinstance test against a runtime-checkable Protocol costs a third of a
    # millisecond, which fit would pay for every layer.
    return cast(KnowsWidths, layer) if hasattr(layer, "output_width") else None


def layer_input_width(layer: crv_core.Layer) -> int | None:
    """Features per sample that `layer` requires, when it can tell (None: any, or unknown)."""
    known = _widths(layer)
    if known is not None:
        return known.in_features
    if isinstance(layer, crv_core.DenseLayer):
        return int(layer.parameters()[0].data.shape[0])
    if isinstance(layer, crv_core.BatchNorm1dLayer):
        return int(layer.parameters()[0].data.shape[1])
    return None


def layer_output_width(layer: crv_core.Layer, input_width: int | None) -> int | None:
    """Features per sample that `layer` produces from `input_width` (None: unknown)."""
    known = _widths(layer)
    if known is not None:
        return known.output_width(input_width)
    if isinstance(layer, (crv_core.DenseLayer, crv_core.BatchNorm1dLayer)):
        return int(layer.parameters()[0].data.shape[1])
    if isinstance(layer, (crv_core.ReLULayer, crv_core.LeakyReLULayer, crv_core.DropoutLayer)):
        return input_width
    return None  # a raw Conv2dLayer keeps its geometry to itself


def layer_output_shape(layer: crv_core.Layer, input_shape: Shape | None) -> Shape | None:
    """The shape per sample that `layer` produces from `input_shape` (None: unknown)."""
    if hasattr(layer, "compute_output_shape"):
        shape: Shape | None = layer.compute_output_shape(input_shape)
        return shape
    width = layer_output_width(layer, None if input_shape is None else math.prod(input_shape))
    return None if width is None else (width,)


def layer_input_shape(layer: crv_core.Layer) -> Shape | None:
    """The shape per sample `layer` requires, when it fixes one."""
    if hasattr(layer, "input_shape"):
        shape: Shape | None = layer.input_shape
        return shape
    width = layer_input_width(layer)
    return None if width is None else (width,)
