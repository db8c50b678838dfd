"""Layers: the engine's layers with keyword arguments, checked values, a readable repr and the
configuration that saving a Sequential model writes.

Every class here is a subclass of the crv_core layer it builds (``Dense`` is a
``crv_core.DenseLayer``), so it goes anywhere the engine takes a layer. Samples travel as rows
of features; a convolution takes each image as one row (channels, then rows of pixels) and
returns its feature maps flattened the same way, so a ``Dense`` layer can follow it directly.
"""

from __future__ import annotations

import threading
from typing import Any, Protocol, cast

import crv_core

from ._checks import ENGINE_INT_LIMIT, check_float, check_int
from ._pickling import reduce_layer


def _size(name: str, value: object, minimum: int = 1) -> int:
    """A layer's size argument: an integer the engine's C++ int holds."""
    return check_int(name, value, minimum=minimum, below=ENGINE_INT_LIMIT)


# The layers and modules a forward pass calls, on this thread, while a model checks that it
# holds every one of them (Module._predict_rows); None when no check runs.
reached = threading.local()


def note_reached(layer: object) -> None:
    seen: list[object] | None = getattr(reached, "layers", None)
    if seen is not None:
        seen.append(layer)


class _LayerConfig:
    """What every corvane layer adds to its engine layer: widths, configuration and repr."""

    def __call__(self, x: crv_core.Tensor) -> crv_core.Tensor:
        note_reached(self)
        result: crv_core.Tensor = super().__call__(x)  # type: ignore[misc]
        return result

    def forward(self, x: crv_core.Tensor) -> crv_core.Tensor:
        note_reached(self)
        result: crv_core.Tensor = super().forward(x)  # type: ignore[misc]
        return result

    def get_config(self) -> dict[str, Any]:
        """The constructor arguments that rebuild this layer (saved by ``Sequential.save``)."""
        raise NotImplementedError

    @staticmethod
    def parameter_shapes(**config: Any) -> dict[str, tuple[int, int]]:
        """Name -> shape of the tensors a layer built from `config` holds, without building it
        (a model file's sizes are checked against its weights before anything is allocated)."""
        return {}

    @property
    def in_features(self) -> int | None:
        """Features per input sample, or None when the layer takes any width."""
        return None

    def output_width(self, input_width: int | None) -> int | None:
        """Features per output sample for inputs of `input_width` features (None: unknown)."""
        return input_width

    def __repr__(self) -> str:
        arguments = ", ".join(f"{key}={value!r}" for key, value in self.get_config().items())
        return f"{type(self).__name__}({arguments})"

    def __reduce__(self) -> tuple[Any, ...]:
        # Pickles as settings and tensor values: engine layers do not pickle themselves.
        return reduce_layer(cast(crv_core.Layer, self), self.get_config())


class Dense(_LayerConfig, crv_core.DenseLayer):
    """Fully connected layer: ``output = input @ weight + bias``.

    ``weight`` is ``in_features x out_features`` (drawn uniformly from
    ``[-sqrt(6 / (in + out)), sqrt(6 / (in + out)))`` by the shared generator that
    ``corvane.set_seed`` seeds), ``bias`` is ``1 x out_features`` and starts at zero.

    Args:
        in_features: features per input sample (at least 1).
        out_features: features per output sample (at least 1).

    Example:
        >>> import corvane
        >>> layer = corvane.Dense(64, 10)
        >>> layer
        Dense(in_features=64, out_features=10)
        >>> layer.weight.data.shape, layer.bias.data.shape
        ((64, 10), (1, 10))
    """

    def __init__(self, in_features: int, out_features: int) -> None:
        self._in = _size("in_features", in_features)
        self.out_features = _size("out_features", out_features)
        super().__init__(self._in, self.out_features)

    @property
    def in_features(self) -> int:
        return self._in

    def output_width(self, input_width: int | None) -> int:
        return self.out_features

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
        fan_in = _size("in_features", config["in_features"])
        fan_out = _size("out_features", config["out_features"])
        return {"weight": (fan_in, fan_out), "bias": (1, fan_out)}


class ReLU(_LayerConfig, crv_core.ReLULayer):
    """Rectified linear unit: ``max(x, 0)`` elementwise.

    Example:
        >>> import corvane
        >>> corvane.ReLU()
        ReLU()
    """

    def get_config(self) -> dict[str, Any]:
        return {}


class LeakyReLU(_LayerConfig, crv_core.LeakyReLULayer):
    """Leaky rectified linear unit: ``x`` where ``x > 0``, else ``negative_slope * x``.

    Args:
        negative_slope: slope for inputs that are not positive (finite, at least 0).

    Example:
        >>> import corvane
        >>> corvane.LeakyReLU(0.1)
        LeakyReLU(negative_slope=0.1)
    """

    def __init__(self, negative_slope: float = 0.01) -> None:
        self.negative_slope = check_float("negative_slope", negative_slope, low=0.0)
        super().__init__(self.negative_slope)

    def get_config(self) -> dict[str, Any]:
        return {"negative_slope": self.negative_slope}


class Dropout(_LayerConfig, crv_core.DropoutLayer):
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


class BatchNorm1d(_LayerConfig, crv_core.BatchNorm1dLayer):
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
    def in_features(self) -> int:
        return self.num_features

    def output_width(self, input_width: int | None) -> int:
        return self.num_features

    def get_config(self) -> dict[str, Any]:
        return {"num_features": self.num_features, "eps": self.eps, "momentum": self.momentum}

    @staticmethod
    def parameter_shapes(**config: Any) -> dict[str, tuple[int, int]]:
        width = _size("num_features", config["num_features"])
        return {name: (1, width) for name in ("weight", "bias", "running_mean", "running_var")}


class Conv2d(_LayerConfig, crv_core.Conv2dLayer):
    """Two-dimensional convolution (cross-correlation) with square kernels.

    The engine carries images as rows: a sample is ``in_channels * height * width`` values,
    channel by channel, each channel row by row (what ``images.reshape(len(images), -1)`` gives
    for an ``(N, C, H, W)`` array; ``fit`` and ``predict`` flatten such arrays themselves). The
    output is flattened the same way, ``out_channels * out_h * out_w`` values per sample, so a
    ``Dense`` layer can follow directly, and ``output_shape`` gives the next convolution its
    ``input_size``.

    Args:
        in_channels: channels of the input images (at least 1).
        out_channels: feature maps computed (at least 1).
        kernel_size: side of the square kernel (at least 1).
        input_size: ``(height, width)`` of the input images, or one int for square images.
        stride: step of the kernel in both directions (at least 1).
        padding: zeros added on every side (at least 0).

    Example:
        >>> import corvane
        >>> conv = corvane.Conv2d(1, 8, 3, input_size=(8, 8), padding=1)
        >>> conv.output_shape, conv.out_features
        ((8, 8, 8), 512)
        >>> corvane.Conv2d(8, 16, 3, input_size=conv.output_shape[1:], stride=2, padding=1)
        Conv2d(in_channels=8, out_channels=16, kernel_size=3, input_size=(8, 8), stride=2, padding=1)
    """

    def __init__(self, in_channels: int, out_channels: int, kernel_size: int, *,
                 input_size: int | tuple[int, int] | list[int], stride: int = 1, padding: int = 0) -> None:
        self.in_channels = _size("in_channels", in_channels)
        self.out_channels = _size("out_channels", out_channels)
        self.kernel_size = _size("kernel_size", kernel_size)
        self.stride = _size("stride", stride)
        self.padding = _size("padding", padding, minimum=0)
        if isinstance(input_size, (tuple, list)):
            if len(input_size) != 2:
                raise ValueError(f"input_size must be (height, width) or one int, got "
                                 f"{input_size!r}")
            height, width = input_size
        else:
            height = width = input_size
        self.input_size = (_size("input_size height", height),
                           _size("input_size width", width))
        padded = (self.input_size[0] + 2 * self.padding, self.input_size[1] + 2 * self.padding)
        if self.kernel_size > min(padded):
            raise ValueError(
                f"kernel_size {self.kernel_size} is larger than the padded input "
                f"{padded[0]}x{padded[1]} (input_size {self.input_size}, padding {self.padding})")
        self.output_shape = (self.out_channels,
                             (padded[0] - self.kernel_size) // self.stride + 1,
                             (padded[1] - self.kernel_size) // self.stride + 1)
        self.out_features = self.output_shape[0] * self.output_shape[1] * self.output_shape[2]
        super().__init__(self.in_channels, self.out_channels, self.input_size[0],
                         self.input_size[1], self.kernel_size, self.stride, self.padding)

    @property
    def in_features(self) -> int:
        return self.in_channels * self.input_size[0] * self.input_size[1]

    def output_width(self, input_width: int | None) -> int:
        return self.out_features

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
        patch = _size("in_channels", config["in_channels"]) * kernel * kernel
        return {"weight": (maps, patch), "bias": (1, maps)}


LAYER_TYPES: dict[str, type[_LayerConfig]] = {
    cls.__name__: cls for cls in (Dense, ReLU, LeakyReLU, Dropout, BatchNorm1d, Conv2d)}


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
