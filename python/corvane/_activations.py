"""Activations: elementwise functions (and the row-wise softmax), each one class over its engine
layer, with its ONNX rule and, where scikit-learn's MLP has it, its name there.

A new activation is its engine unit (``src/layers/<name>.cpp``), its class here, and its row in
the tests' layer table.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, ClassVar

import crv_core

from . import _native
from ._checks import check_float
from ._layers import _Layer

if TYPE_CHECKING:
    from ._onnx import OnnxGraph, Value

__all__ = ["ELU", "GELU", "Identity", "LeakyReLU", "ReLU", "SiLU", "Sigmoid", "Softmax", "Softplus",
           "Tanh"]


class _Activation(_Layer):
    """An activation computed by one ONNX operator (``onnx_op``, with ``onnx_attributes()``)."""

    onnx_op: ClassVar[str]

    def onnx_attributes(self) -> dict[str, Any]:
        return {}

    def to_onnx(self, graph: OnnxGraph, x: Value) -> Value:
        return graph.node(self.onnx_op, [x.name], x.shape, **self.onnx_attributes())


class ReLU(_Activation, crv_core.ReLULayer):
    """Rectified linear unit: ``max(x, 0)`` elementwise.

    Example:
        >>> import corvane
        >>> corvane.ReLU()
        ReLU()
    """

    onnx_op = "Relu"
    sklearn_name = "relu"


class LeakyReLU(_Activation, crv_core.LeakyReLULayer):
    """Leaky rectified linear unit: ``x`` where ``x > 0``, else ``negative_slope * x``.

    Args:
        negative_slope: slope for inputs that are not positive (finite, at least 0).

    Example:
        >>> import corvane
        >>> corvane.LeakyReLU(0.1)
        LeakyReLU(negative_slope=0.1)
    """

    onnx_op = "LeakyRelu"
    sklearn_name = "leaky_relu"

    def __init__(self, negative_slope: float = 0.01) -> None:
        self.negative_slope = check_float("negative_slope", negative_slope, low=0.0)
        super().__init__(self.negative_slope)

    def get_config(self) -> dict[str, Any]:
        return {"negative_slope": self.negative_slope}

    def onnx_attributes(self) -> dict[str, Any]:
        return {"alpha": self.negative_slope}


class Tanh(_Activation, _native.TanhLayer):
    """Hyperbolic tangent, elementwise.

    Example:
        >>> import corvane
        >>> corvane.Tanh()
        Tanh()
    """

    onnx_op = "Tanh"
    sklearn_name = "tanh"


class Sigmoid(_Activation, _native.SigmoidLayer):
    """Logistic sigmoid, ``1 / (1 + exp(-x))``, elementwise.

    Example:
        >>> import corvane
        >>> corvane.Sigmoid()
        Sigmoid()
    """

    onnx_op = "Sigmoid"
    sklearn_name = "logistic"


class GELU(_Activation, _native.GELULayer):
    """Gaussian error linear unit, exact: ``x * Phi(x)`` with ``Phi`` the standard normal
    distribution function (PyTorch's default form).

    Example:
        >>> import corvane
        >>> corvane.GELU()
        GELU()
    """

    def to_onnx(self, graph: OnnxGraph, x: Value) -> Value:
        import numpy as np

        # 0.5 x (1 + erf(x / sqrt 2)), from operators every opset has.
        scaled = graph.node("Div", [x.name, graph.constant("sqrt2", np.array(np.sqrt(2.0),
                                                                             np.float32))], x.shape)
        erf = graph.node("Erf", [scaled.name], x.shape)
        one = graph.node("Add", [erf.name, graph.constant("one", np.array(1.0, np.float32))],
                         x.shape)
        half = graph.node("Mul", [x.name, graph.constant("half", np.array(0.5, np.float32))],
                          x.shape)
        return graph.node("Mul", [half.name, one.name], x.shape)


class SiLU(_Activation, _native.SiLULayer):
    """Sigmoid-weighted linear unit (swish): ``x * sigmoid(x)``, elementwise.

    Example:
        >>> import corvane
        >>> corvane.SiLU()
        SiLU()
    """

    def to_onnx(self, graph: OnnxGraph, x: Value) -> Value:
        gate = graph.node("Sigmoid", [x.name], x.shape)
        return graph.node("Mul", [x.name, gate.name], x.shape)


class Softplus(_Activation, _native.SoftplusLayer):
    """Softplus, ``log(1 + exp(x))``, elementwise: a smooth ReLU.

    Example:
        >>> import corvane
        >>> corvane.Softplus()
        Softplus()
    """

    onnx_op = "Softplus"


class ELU(_Activation, _native.ELULayer):
    """Exponential linear unit: ``x`` where ``x > 0``, else ``alpha * (exp(x) - 1)``.

    Args:
        alpha: the value negative inputs approach (finite).

    Example:
        >>> import corvane
        >>> corvane.ELU(0.5)
        ELU(alpha=0.5)
    """

    onnx_op = "Elu"

    def __init__(self, alpha: float = 1.0) -> None:
        self.alpha = check_float("alpha", alpha)
        super().__init__(self.alpha)

    def get_config(self) -> dict[str, Any]:
        return {"alpha": self.alpha}

    def onnx_attributes(self) -> dict[str, Any]:
        return {"alpha": self.alpha}


class Identity(_Activation, _native.IdentityLayer):
    """Passes its input through unchanged (scikit-learn's ``"identity"`` activation).

    Example:
        >>> import corvane
        >>> corvane.Identity()
        Identity()
    """

    sklearn_name = "identity"

    def to_onnx(self, graph: OnnxGraph, x: Value) -> Value:
        return x


class Softmax(_Activation, _native.SoftmaxLayer):
    """Softmax over the features of each sample: outputs that are probabilities, for a model
    used as it is (``fit``'s cross-entropy takes a classifier's raw outputs, so a model trained
    with it ends without Softmax; ``predict_proba`` applies one).

    Example:
        >>> import corvane
        >>> corvane.Softmax()
        Softmax()
    """

    onnx_op = "Softmax"

    def onnx_attributes(self) -> dict[str, Any]:
        return {"axis": 1}

    def to_onnx(self, graph: OnnxGraph, x: Value) -> Value:
        return super().to_onnx(graph, graph.flat(x))

    def compute_output_shape(self, input_shape: tuple[int, ...] | None) -> tuple[int, ...] | None:
        return None if input_shape is None else (math.prod(input_shape),)
