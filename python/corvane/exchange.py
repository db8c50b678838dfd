"""Model exchange: a trained ``Sequential`` to ONNX, and weights to and from ``.npz`` and
``safetensors`` files.

``to_onnx`` writes the network as it predicts (evaluation mode: dropout passes its input
through, batch normalisation uses its running statistics) for any ONNX runtime; the graph takes
and returns the same 2-D float32 rows as ``predict``, so a convolution reshapes its row into an
image, convolves, and flattens the maps again. The weight files hold every tensor of
``named_parameters`` under its dotted name and in its engine shape (a bias is ``1 x n``):
``save_npz``/``load_npz`` with NumPy alone, ``save_safetensors``/``load_safetensors`` with the
``safetensors`` package. Loading is strict by default, like ``load_weights``.

ONNX export needs the ``onnx`` package (``pip install onnx``); running the file needs a runtime
such as ``onnxruntime``.

Example:
    >>> import os, tempfile, numpy as np, corvane
    >>> from corvane import exchange
    >>> model = corvane.Sequential(corvane.Dense(4, 8), corvane.ReLU(), corvane.Dense(8, 2))
    >>> path = os.path.join(tempfile.mkdtemp(), "weights.npz")
    >>> exchange.save_npz(model, path)
    >>> sorted(np.load(path).files)
    ['0.bias', '0.weight', '2.bias', '2.weight']
    >>> twin = corvane.Sequential(corvane.Dense(4, 8), corvane.ReLU(), corvane.Dense(8, 2))
    >>> exchange.load_npz(twin, path)
    >>> bool(np.array_equal(twin.predict(np.ones((1, 4))), model.predict(np.ones((1, 4)))))
    True
"""

from __future__ import annotations

import errno
import importlib
import os
import zipfile
from collections.abc import Mapping
from types import ModuleType
from typing import Any

import numpy as np
from numpy.typing import NDArray

import crv_core

from ._checks import check_int
from ._layers import BatchNorm1d, Conv2d, Dense, Dropout, LeakyReLU, ReLU
from ._module import Module, Sequential

__all__ = ["load_npz", "load_safetensors", "save_npz", "save_safetensors", "to_onnx"]

# The opset the exported graphs use: every operator here has had its current form since 13.
ONNX_OPSET = 17


def _optional(module: str, purpose: str) -> ModuleType:
    package = module.split(".")[0]
    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise ModuleNotFoundError(f"{purpose} needs the {package} package, which is not "
                                  f"installed: pip install {package}", name=package) from error


def _model_of(model: Any) -> Module:
    """The corvane model itself, also when given a fitted corvane.sklearn estimator."""
    inner = getattr(model, "model_", None) if not isinstance(model, Module) else model
    if not isinstance(inner, Module):
        raise TypeError(f"expected a corvane model (or a fitted corvane.sklearn estimator), got "
                        f"{type(model).__name__}")
    return inner


# --- weights ------------------------------------------------------------------------------
def _named_values(model: Any) -> dict[str, NDArray[np.float32]]:
    return {name: tensor.data.copy()
            for name, tensor in _model_of(model).named_parameters().items()}


def _writable(path: str | os.PathLike[str]) -> str:
    """`path` as a string, once it names a file that can be written in an existing folder."""
    target = os.fspath(path)
    if os.path.isdir(target):
        raise IsADirectoryError(f"cannot write the weights over a directory: {target}")
    folder = os.path.dirname(os.path.abspath(target))
    if not os.path.isdir(folder):
        raise FileNotFoundError(f"cannot write the weights in {folder}: no such directory")
    return target


def _load_into(model: Any, tensors: Mapping[str, Any], strict: bool, source: str) -> None:
    """Writes `tensors` into the model's named tensors: all of them or, on any mismatch,
    none (a ValueError lists what differs)."""
    targets = _model_of(model).named_parameters()
    missing = sorted(set(targets) - set(tensors)) if strict else []
    unexpected = sorted(set(tensors) - set(targets)) if strict else []
    mismatched, overflowing, values = [], [], {}
    for name in sorted(set(targets) & set(tensors)):
        value = np.asarray(tensors[name])
        expected = tuple(targets[name].data.shape)
        if value.shape != expected or value.dtype.kind != "f":
            mismatched.append(f"{name} (file {'x'.join(map(str, value.shape))} {value.dtype}, "
                              f"model {'x'.join(map(str, expected))} float32)")
            continue
        with np.errstate(over="ignore"):
            values[name] = value.astype(np.float32)
        if np.any(np.isinf(values[name]) & np.isfinite(value)):
            overflowing.append(name)
    problems = [f"{label}: {', '.join(names)}" for label, names in
                (("missing", missing), ("unexpected", unexpected),
                 ("shape or type mismatch", mismatched)) if names]
    if overflowing:
        problems.append(f"{', '.join(overflowing)} hold{'s' if len(overflowing) == 1 else ''} "
                        f"values beyond float32's range")
    if problems:
        hint = " (strict=False loads the matching names)" if missing or unexpected else ""
        raise ValueError(f"{source} does not match {type(_model_of(model)).__name__}; "
                         f"{'; '.join(problems)}. Nothing was loaded{hint}")
    for name, value in values.items():
        targets[name].data[...] = value


def save_npz(model: Any, path: str | os.PathLike[str]) -> None:
    """Writes every named tensor of `model` to a NumPy ``.npz`` archive, keyed by its name.

    Example:
        >>> import os, tempfile, numpy as np, corvane
        >>> from corvane.exchange import save_npz
        >>> path = os.path.join(tempfile.mkdtemp(), "w.npz")
        >>> save_npz(corvane.Sequential(corvane.BatchNorm1d(3)), path)
        >>> {name: array.shape for name, array in np.load(path).items()}["0.running_var"]
        (1, 3)
    """
    # Keyword arguments name the arrays (typed stubs read them as savez's own options).
    savez: Any = np.savez
    values = _named_values(model)
    with open(_writable(path), "wb") as file:  # savez would append ".npz" to other names
        savez(file, **values)


def load_npz(model: Any, path: str | os.PathLike[str], *, strict: bool = True) -> None:
    """Loads tensors saved by ``save_npz`` (or any ``.npz`` with the same names and shapes).

    With `strict` the archive must hold exactly the model's tensors; otherwise names the model
    lacks are skipped and tensors the archive lacks keep their values. Shapes must match either
    way, and on any mismatch nothing is loaded.

    Example:
        >>> import os, tempfile, numpy as np, corvane
        >>> from corvane.exchange import load_npz
        >>> path = os.path.join(tempfile.mkdtemp(), "w.npz")
        >>> np.savez(path, **{"0.weight": np.ones((2, 3)), "0.bias": np.zeros((1, 3))})
        >>> model = corvane.Sequential(corvane.Dense(2, 3))
        >>> load_npz(model, path)
        >>> model.predict(np.ones((1, 2))).tolist()
        [[2.0, 2.0, 2.0]]
    """
    source = os.fspath(path)
    with open(source, "rb") as file:
        magic = file.read(4)
    # An .npz file is a zip archive; NumPy would read anything else as a pickle or a .npy.
    if magic not in (b"PK\x03\x04", b"PK\x05\x06"):
        raise ValueError(f"{source} is not an .npz file (a zip archive of NumPy arrays, as "
                         f"save_npz and np.savez write)")
    try:
        with np.load(source, allow_pickle=False) as archive:
            tensors = {name: archive[name] for name in archive.files}
    except (zipfile.BadZipFile, EOFError) as error:
        raise ValueError(f"{source} is not an .npz file: {error}") from None
    _load_into(model, tensors, strict, source)


def save_safetensors(model: Any, path: str | os.PathLike[str],
                     metadata: dict[str, str] | None = None) -> None:
    """Writes every named tensor of `model` to a ``safetensors`` file, keyed by its name.

    Example:
        >>> import os, tempfile, corvane
        >>> from corvane.exchange import save_safetensors
        >>> from safetensors.numpy import load_file
        >>> path = os.path.join(tempfile.mkdtemp(), "model.safetensors")
        >>> save_safetensors(corvane.Sequential(corvane.Dense(2, 3)), path)
        >>> {name: value.shape for name, value in sorted(load_file(path).items())}
        {'0.bias': (1, 3), '0.weight': (2, 3)}
    """
    numpy_io = _optional("safetensors.numpy", "save_safetensors")
    values = _named_values(model)
    numpy_io.save_file(values, _writable(path), metadata=metadata)


def load_safetensors(model: Any, path: str | os.PathLike[str], *, strict: bool = True) -> None:
    """Loads tensors from a ``safetensors`` file written by ``save_safetensors`` (or by any tool,
    with the same names and shapes); `strict` as in ``load_npz``.

    Example:
        >>> import os, tempfile, numpy as np, corvane
        >>> from corvane.exchange import load_safetensors, save_safetensors
        >>> path = os.path.join(tempfile.mkdtemp(), "model.safetensors")
        >>> model = corvane.Sequential(corvane.Dense(2, 3))
        >>> save_safetensors(model, path)
        >>> twin = corvane.Sequential(corvane.Dense(2, 3))
        >>> load_safetensors(twin, path)
        >>> bool(np.array_equal(twin.predict(np.ones((1, 2))), model.predict(np.ones((1, 2)))))
        True
    """
    numpy_io = _optional("safetensors.numpy", "load_safetensors")
    source = os.fspath(path)
    if os.path.isdir(source):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), source)
    try:
        tensors = numpy_io.load_file(source)
    except importlib.import_module("safetensors").SafetensorError as error:
        raise ValueError(f"{source} is not a safetensors file: {error}") from None
    _load_into(model, tensors, strict, source)


# --- ONNX ---------------------------------------------------------------------------------
class _GraphBuilder:
    """Nodes and initialisers of one ONNX graph, each value named once."""

    def __init__(self, onnx: ModuleType) -> None:
        self.onnx = onnx
        self.helper = onnx.helper
        self.nodes: list[Any] = []
        self.initializers: list[Any] = []
        self.count = 0

    def name(self, hint: str) -> str:
        self.count += 1
        return f"{hint}_{self.count}"

    def constant(self, hint: str, value: NDArray[Any]) -> str:
        name = self.name(hint)
        self.initializers.append(self.onnx.numpy_helper.from_array(np.ascontiguousarray(value),
                                                                   name))
        return name

    def node(self, op: str, inputs: list[str], hint: str, **attributes: Any) -> str:
        output = self.name(hint)
        self.nodes.append(self.helper.make_node(op, inputs, [output], name=output, **attributes))
        return output


def _export_layer(graph: _GraphBuilder, layer: crv_core.Layer, x: str, where: str) -> str:
    """Adds `layer` (as it predicts) to the graph; returns the name of its output rows."""
    if isinstance(layer, Sequential):
        for index, inner in enumerate(layer):
            x = _export_layer(graph, inner, x, f"{where}{index}.")
        return x
    if isinstance(layer, Dense):
        return graph.node("Gemm", [x, graph.constant(f"{where}weight", layer.weight.data),
                                   graph.constant(f"{where}bias", layer.bias.data.ravel())],
                          f"{where}dense")
    if isinstance(layer, LeakyReLU):
        return graph.node("LeakyRelu", [x], f"{where}leaky_relu", alpha=layer.negative_slope)
    if isinstance(layer, ReLU):
        return graph.node("Relu", [x], f"{where}relu")
    if isinstance(layer, Dropout):
        return x  # inverted dropout passes its input through when predicting
    if isinstance(layer, BatchNorm1d):
        holder = crv_core.Module()
        holder.register_module("norm", layer)
        tensors = {name.removeprefix("norm."): t.data.ravel()
                   for name, t in holder.named_parameters().items()}
        return graph.node("BatchNormalization", [
            x, graph.constant(f"{where}weight", tensors["weight"]),
            graph.constant(f"{where}bias", tensors["bias"]),
            graph.constant(f"{where}running_mean", tensors["running_mean"]),
            graph.constant(f"{where}running_var", tensors["running_var"])],
            f"{where}batch_norm", epsilon=layer.eps)
    if isinstance(layer, Conv2d):
        k = layer.kernel_size
        image = graph.node("Reshape", [x, graph.constant(
            f"{where}image_shape", np.array([-1, layer.in_channels, *layer.input_size],
                                            dtype=np.int64))], f"{where}image")
        # The engine's kernel row for one output map runs over (input channel, row, column),
        # which is ONNX's (M, C, kH, kW) weight flattened.
        kernels = layer.weight.data.reshape(layer.out_channels, layer.in_channels, k, k)
        maps = graph.node("Conv", [image, graph.constant(f"{where}weight", kernels),
                                   graph.constant(f"{where}bias", layer.bias.data.ravel())],
                          f"{where}conv", kernel_shape=[k, k], strides=[layer.stride] * 2,
                          pads=[layer.padding] * 4)
        return graph.node("Flatten", [maps], f"{where}maps", axis=1)
    raise TypeError(f"layer {where.rstrip('.') or '0'} is a {type(layer).__module__}."
                    f"{type(layer).__name__}, which to_onnx cannot export: build the model from "
                    f"corvane's Dense, ReLU, LeakyReLU, Dropout, BatchNorm1d and Conv2d layers")


def to_onnx(model: Any, path: str | os.PathLike[str] | None = None, *,
            n_features: int | None = None, probabilities: bool = False,
            opset: int = ONNX_OPSET) -> Any:
    """Exports a ``Sequential`` (or a fitted corvane.sklearn estimator's network) to ONNX.

    The graph has one input, ``input`` (float32, ``[N, n_features]``), and one output:
    ``logits``, what ``predict`` returns, or with `probabilities` their softmax, ``probabilities``
    (what ``predict_proba`` returns). Dense, ReLU, LeakyReLU, Dropout (as the identity it is
    when predicting), BatchNorm1d (with its running statistics) and Conv2d layers, and nested
    ``Sequential`` models, are exported.

    Args:
        model: the model to export.
        path: where to write the ``.onnx`` file (nothing is written without it).
        n_features: inputs per sample, needed only when the first layer does not fix it.
        probabilities: end the graph with a softmax over the outputs.
        opset: the ONNX operator set version of the default domain.

    Returns:
        The ``onnx.ModelProto``, checked by ``onnx.checker``.

    Example:
        >>> import numpy as np, corvane
        >>> from corvane.exchange import to_onnx
        >>> model = corvane.Sequential(corvane.Dense(4, 8), corvane.ReLU(), corvane.Dense(8, 3))
        >>> proto = to_onnx(model)
        >>> [node.op_type for node in proto.graph.node]
        ['Gemm', 'Relu', 'Gemm']
    """
    onnx = _optional("onnx", "to_onnx")
    network = _model_of(model)
    if not isinstance(network, Sequential):
        raise TypeError(f"to_onnx exports Sequential models; {type(network).__name__} computes "
                        f"in a Python forward, which ONNX cannot record")
    check_int("opset", opset, minimum=13)  # the operators' current forms date from 13
    if not isinstance(probabilities, (bool, np.bool_)):
        raise TypeError(f"probabilities must be True or False, not {probabilities!r}")
    if probabilities:
        network._require_classifier("to_onnx(probabilities=True)")
    if n_features is not None:
        check_int("n_features", n_features, minimum=1)
        if network.in_features is not None and n_features != network.in_features:
            raise ValueError(f"n_features={n_features}, but the model's first layer takes "
                             f"{network.in_features} features per sample")
    width = n_features if n_features is not None else network.in_features
    if width is None:
        raise ValueError("the model's first layer takes any width: pass n_features")
    graph = _GraphBuilder(onnx)
    output = _export_layer(graph, network, "input", "")
    outputs = network.output_width(width)
    name = "probabilities" if probabilities else "logits"
    if probabilities:
        graph.nodes.append(onnx.helper.make_node("Softmax", [output], [name], axis=1))
    elif output != "input":
        graph.nodes[-1].output[0] = name  # the last layer's output is the graph's
    else:
        graph.nodes.append(onnx.helper.make_node("Identity", [output], [name]))
    float_type = onnx.TensorProto.FLOAT
    proto = onnx.helper.make_model(
        onnx.helper.make_graph(
            graph.nodes, "corvane",
            [onnx.helper.make_tensor_value_info("input", float_type, ["N", width])],
            [onnx.helper.make_tensor_value_info(name, float_type, ["N", outputs])],
            graph.initializers),
        opset_imports=[onnx.helper.make_opsetid("", opset)],
        producer_name="corvane", producer_version=_version())
    onnx.checker.check_model(proto, full_check=True)
    if path is not None:
        onnx.save_model(proto, os.fspath(path))
    return proto


def _version() -> str:
    from . import __version__
    return __version__
