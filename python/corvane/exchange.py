"""Model exchange: a trained model to ONNX, and weights to and from ``.npz`` and ``safetensors``
files.

``to_onnx`` writes the network as it predicts (evaluation mode: dropout passes its input
through, batch normalisation uses its running statistics) for any ONNX runtime; the graph takes
rows of features as ``predict`` does, or for a model of images, ``N x C x H x W`` images. The weight files hold every tensor of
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
import math
import os
import zipfile
from collections.abc import Mapping
from types import ModuleType
from typing import Any, cast

import numpy as np
from numpy.typing import NDArray

import crv_core

from ._checks import check_int
from ._layers import _Layer
from ._module import Module, Sequential
from ._onnx import OnnxGraph, Value, exporting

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
def _layer_names(module: Module, prefix: str, names: dict[int, str]) -> None:
    """The dotted name of every layer below `module` (its first place), refusing layers that
    cannot export themselves."""
    for name, layer in module.named_children():
        if id(layer) in names:
            continue
        names[id(layer)] = f"{prefix}{name}."
        if isinstance(layer, Module):
            _layer_names(layer, f"{prefix}{name}.", names)
        elif not isinstance(layer, _Layer):
            raise TypeError(f"layer {prefix}{name} is a {type(layer).__module__}."
                            f"{type(layer).__name__}, which to_onnx cannot export: build the "
                            f"model from corvane's layers")


def _export(graph: OnnxGraph, network: Module, start: Value) -> Value:
    """The model's forward run on ONNX values: every layer it calls adds its nodes."""
    names: dict[int, str] = {}
    _layer_names(network, "", names)
    with exporting(graph, names):
        output = network.forward(cast(crv_core.Tensor, start))
    if not isinstance(output, Value):
        raise TypeError(f"{type(network).__name__}.forward returned a "
                        f"{type(output).__name__}, not what its layers computed")
    return output


def to_onnx(model: Any, path: str | os.PathLike[str] | None = None, *,
            n_features: int | None = None, probabilities: bool = False,
            opset: int = ONNX_OPSET, flat_input: bool = False) -> Any:
    """Exports a model (or a fitted corvane.sklearn estimator's network) to ONNX.

    The graph has one input, ``input`` (float32): ``[N, n_features]`` rows, or for a model that
    reads images, ``[N, C, H, W]`` images (with `flat_input`, their rows instead, as
    ``predict`` also takes them). It has one output: ``logits``, what ``predict`` returns, or
    with `probabilities` their softmax, ``probabilities`` (what ``predict_proba`` returns).
    The model's forward runs once on ONNX values: every corvane layer it calls adds its own
    nodes, as it predicts (dropout as the identity it is then, batch normalisation with its
    running statistics), so a ``Sequential`` and a custom ``Module`` whose forward combines
    layers (``Add``, ``Concat``, nested modules) both export. Weights are initialisers named as
    in the weights file (``0.weight``).

    Args:
        model: the model to export.
        path: where to write the ``.onnx`` file (nothing is written without it).
        n_features: inputs per sample, needed only when the model does not fix it.
        probabilities: end the graph with a softmax over the outputs.
        opset: the ONNX operator set version of the default domain.
        flat_input: take images as rows of C H W values.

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
    check_int("opset", opset, minimum=13)  # the operators' current forms date from 13
    for flag, value in (("probabilities", probabilities), ("flat_input", flat_input)):
        if not isinstance(value, (bool, np.bool_)):
            raise TypeError(f"{flag} must be True or False, not {value!r}")
    if probabilities:
        network._require_classifier("to_onnx(probabilities=True)")
    image = network._image_shape()
    if n_features is not None:
        check_int("n_features", n_features, minimum=1)
        if network.in_features is not None and n_features != network.in_features:
            raise ValueError(f"n_features={n_features}, but the model's first layer takes "
                             f"{network.in_features} features per sample")
    width = n_features if n_features is not None else (
        math.prod(image) if image is not None else
        network.in_features or vars(network).get("_corvane_input_features"))
    if width is None:
        raise ValueError("the model's first layer takes any width: pass n_features")
    graph = OnnxGraph(onnx, int(opset))
    as_image = image is not None and not flat_input and width == math.prod(image)
    start = Value("input", tuple(image) if as_image and image is not None else (width,))
    output = _export(graph, network, start)
    graph.prefix = ""
    output = graph.flat(output)
    name = "probabilities" if probabilities else "logits"
    if probabilities:
        graph.nodes.append(onnx.helper.make_node("Softmax", [output.name], [name], name=name,
                                                 axis=1))
    elif graph.nodes and graph.nodes[-1].output[0] == output.name:
        graph.nodes[-1].output[0] = name  # the last layer's output is the graph's
    else:
        graph.nodes.append(onnx.helper.make_node("Identity", [output.name], [name], name=name))
    float_type = onnx.TensorProto.FLOAT
    proto = onnx.helper.make_model(
        onnx.helper.make_graph(
            graph.nodes, "corvane",
            [onnx.helper.make_tensor_value_info("input", float_type, ["N", *start.shape])],
            [onnx.helper.make_tensor_value_info(name, float_type, ["N", *output.shape])],
            list(graph.initializers.values())),
        opset_imports=[onnx.helper.make_opsetid("", opset)],
        producer_name="corvane", producer_version=_version())
    onnx.checker.check_model(proto, full_check=True)
    if path is not None:
        onnx.save_model(proto, os.fspath(path))
    return proto


def _version() -> str:
    from . import __version__
    return __version__
