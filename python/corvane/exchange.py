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

import ast
import errno
import importlib
import json
import lzma
import math
import os
import struct
import zipfile
import zlib
from collections.abc import Callable, Iterator, Mapping
from contextlib import contextmanager
from types import ModuleType
from typing import IO, Any, cast

import numpy as np
from numpy.typing import NDArray

import crv_core

from ._checks import check_int
from ._layers import _Layer
from ._module import Module, Sequential
from ._onnx import OnnxGraph, Value, exporting
from ._training import gate_of
from ._weights import damaged, file_kind, mismatch, open_regular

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
    inner = _model_of(model)
    with gate_of(inner).reading():  # one epoch's weights, when a fit runs on another thread
        return {name: tensor.data.copy() for name, tensor in inner.named_parameters().items()}


def _writable(path: str | os.PathLike[str]) -> str:
    """`path` as a string, once it names a file that can be written in an existing folder."""
    target = os.fspath(path)
    if os.path.isdir(target):
        raise IsADirectoryError(f"cannot write the weights over a directory: {target}")
    folder = os.path.dirname(os.path.abspath(target))
    if not os.path.isdir(folder):
        raise FileNotFoundError(f"cannot write the weights in {folder}: no such directory")
    return target


class _Stored:
    """A tensor of a weights file, known by its header: shape and value type, and how to read
    its values (only once the header has been checked against the model and the file)."""

    def __init__(self, shape: tuple[int, ...], kind: str, read: Callable[[], NDArray[Any]]) -> None:
        self.shape, self.kind, self.read = shape, kind, read


def _load_into(model: Any, tensors: Mapping[str, _Stored], strict: bool, source: str) -> None:
    """Writes `tensors` into the model's named tensors: all of them or, on any mismatch,
    none (a ValueError lists what differs). Values are read only when every header fits."""
    targets = _model_of(model).named_parameters()
    problem = mismatch({name: t.shape for name, t in tensors.items()},
                       {name: tuple(t.data.shape) for name, t in targets.items()}, strict,
                       {name: t.kind for name, t in tensors.items()})
    overflowing, values = [], {}
    if problem is None:
        for name in sorted(set(targets) & set(tensors)):
            value = tensors[name].read()
            with np.errstate(over="ignore"):
                values[name] = value.astype(np.float32)
            if np.any(np.isinf(values[name]) & np.isfinite(value)):
                overflowing.append(name)
        if overflowing:
            problem = (f"{', '.join(overflowing)} hold{'s' if len(overflowing) == 1 else ''} "
                       f"values beyond float32's range. Nothing was loaded")
    if problem is not None:
        raise ValueError(f"{source} does not match {type(_model_of(model)).__name__}; {problem}")
    with gate_of(_model_of(model)).reading():
        for name, value in values.items():
            targets[name].data[...] = value


def _readable(path: str | os.PathLike[str]) -> str:
    source = os.fspath(path)
    if os.path.isdir(source):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), source)
    return source


@contextmanager
def _malformed_as_value_errors(source: str, what: str) -> Iterator[None]:
    """Turns whatever a malformed file makes a parser raise into one ValueError naming the
    file; the system's own errors pass as they are."""
    try:
        yield
    except (zipfile.BadZipFile, zipfile.LargeZipFile, NotImplementedError, EOFError, zlib.error,
            lzma.LZMAError, struct.error, OverflowError, UnicodeDecodeError, SyntaxError,
            TypeError, KeyError, RecursionError) as error:
        raise ValueError(f"{source} is not {what}: {type(error).__name__}: {error}") from None
    except OSError as error:
        if not damaged(error) or isinstance(error, FileNotFoundError):
            raise
        raise ValueError(f"{source} is not {what}: its structure points outside the file "
                         f"({error})") from None


# The header of an .npy member is a short Python literal (NumPy itself reads at most this).
_NPY_HEADER_LIMIT = 10000


def _npy_header(member: IO[bytes], name: str) -> tuple[tuple[int, ...], np.dtype[Any], bool, int]:
    """(shape, dtype, Fortran order, header bytes) of an .npy stream, read without its values."""
    magic = member.read(8)
    if len(magic) != 8 or magic[:6] != b"\x93NUMPY" or magic[6] not in (1, 2, 3):
        raise ValueError(f"its member {name} is not a NumPy array (.npy)")
    width = 2 if magic[6] == 1 else 4
    raw_length = member.read(width)
    length = int.from_bytes(raw_length, "little") if len(raw_length) == width else -1
    if not 0 <= length <= _NPY_HEADER_LIMIT:
        raise ValueError(f"its member {name} declares a {length}-byte array header")
    text = member.read(length)
    header = ast.literal_eval(text.decode("latin-1" if magic[6] < 3 else "utf-8"))
    if not isinstance(header, dict) or set(header) != {"descr", "fortran_order", "shape"}:
        raise ValueError(f"its member {name} has a damaged array header")
    shape, fortran = header["shape"], header["fortran_order"]
    if not isinstance(shape, tuple) or not all(isinstance(d, int) and d >= 0 for d in shape) \
            or not isinstance(fortran, bool):
        raise ValueError(f"its member {name} has a damaged array header")
    dtype = np.lib.format.descr_to_dtype(header["descr"])
    return shape, dtype, fortran, 8 + width + length


def _npz_tensors(archive: zipfile.ZipFile, source: str, wanted: set[str]) -> dict[str, _Stored]:
    tensors: dict[str, _Stored] = {}
    for info in archive.infolist():
        name = info.filename.removesuffix(".npy")
        if name in tensors:
            raise ValueError(f"it holds {name!r} twice")
        if name not in wanted:  # listed among the unexpected names (when strict), never read
            tensors[name] = _Stored((), "unread", lambda: np.empty(0))
            continue
        if info.flag_bits & 0x1:
            raise ValueError(f"its member {info.filename} is encrypted")
        with archive.open(info) as member:
            shape, dtype, fortran, header = _npy_header(member, info.filename)
        count = int(np.prod(shape, dtype=object))
        if dtype.kind != "f":
            tensors[name] = _Stored(shape, str(dtype), lambda: np.empty(0))
            continue
        if header + count * dtype.itemsize != info.file_size:
            raise ValueError(f"its member {info.filename} declares {count} values of "
                             f"{dtype} but holds {info.file_size - header} bytes of them")

        def read(info: zipfile.ZipInfo = info, shape: tuple[int, ...] = shape,
                 dtype: np.dtype[Any] = dtype, fortran: bool = fortran,
                 header: int = header) -> NDArray[Any]:
            with _malformed_as_value_errors(source, "an .npz file"), archive.open(info) as member:
                member.read(header)
                data = member.read(info.file_size - header)
            return np.frombuffer(data, dtype=dtype).reshape(shape, order="F" if fortran else "C")

        # By name (float32), not by code: '>f4' of a big-endian writer is float32 too.
        tensors[name] = _Stored(shape, dtype.name, read)
    return tensors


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
    source = _readable(path)
    wanted = set(_model_of(model).named_parameters())
    with open_regular(source) as file:
        magic = file.read(4)
        # An .npz file is a zip archive; NumPy would read anything else as a pickle or a .npy.
        if magic not in (b"PK\x03\x04", b"PK\x05\x06"):
            raise ValueError(f"{source} is not an .npz file (a zip archive of NumPy arrays, as "
                             f"save_npz and np.savez write)")
        file.seek(0)
        try:
            with _malformed_as_value_errors(source, "an .npz file"), \
                    zipfile.ZipFile(file) as archive:
                if "corvane.json" in archive.namelist():
                    raise ValueError("it is a model saved by Sequential.save, which corvane.load "
                                     "reads")
                tensors = _npz_tensors(archive, source, wanted)
                _load_into(model, tensors, strict, source)
        except ValueError as error:
            if str(error).startswith(source):
                raise
            raise ValueError(f"{source} is not an .npz file: {error}") from None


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
    source = _readable(path)
    with open_regular(source) as file:
        try:
            with _malformed_as_value_errors(source, "a safetensors file"):
                tensors = _safetensors_tensors(file, source)
                _load_into(model, tensors, strict, source)
        except ValueError as error:
            if str(error).startswith(source):
                raise
            raise ValueError(f"{source} is not a safetensors file: {error}") from None


# safetensors' element types as NumPy reads them; bfloat16 is float32's upper half.
_SAFETENSORS_TYPES = {"F16": "<f2", "F32": "<f4", "F64": "<f8", "BF16": "<u2", "I8": "<i1",
                      "I16": "<i2", "I32": "<i4", "I64": "<i8", "U8": "<u1", "U16": "<u2",
                      "U32": "<u4", "U64": "<u8", "BOOL": "?"}
_SAFETENSORS_SIZES = {"F8_E4M3": 1, "F8_E5M2": 1}
# The safetensors format bounds its JSON header at 100 MB.
_SAFETENSORS_HEADER_LIMIT = 100_000_000


def _unique_keys(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    """A JSON object of the header; JSON would keep the last of repeated keys, which would make
    a tensor named twice load whichever copy came last."""
    seen: set[str] = set()
    for key, _ in pairs:
        if key in seen:
            raise ValueError(f"its header names {key!r} twice")
        seen.add(key)
    return dict(pairs)


def _safetensors_tensors(file: IO[bytes], source: str) -> dict[str, _Stored]:
    size = os.fstat(file.fileno()).st_size
    raw = file.read(8)
    if len(raw) != 8:
        raise ValueError(f"it holds {size} bytes, fewer than a header takes")
    (length,) = struct.unpack("<Q", raw)
    text = file.read(min(length, _SAFETENSORS_HEADER_LIMIT, size - 8))
    if len(text) != length or not text.startswith(b"{"):
        file.seek(0)
        other = file_kind(file.read(16))
        raise ValueError(f"it declares a {length}-byte JSON header in {size} bytes"
                         + (f"; it looks like {other}" if other and "safetensors" not in other
                            else ""))
    header = json.loads(text, object_pairs_hook=_unique_keys)
    if not isinstance(header, dict):
        raise ValueError("its header is not a JSON object")
    data_size = size - 8 - length
    tensors: dict[str, _Stored] = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        if not isinstance(entry, dict) or not isinstance(entry.get("dtype"), str) \
                or not isinstance(entry.get("shape"), list) \
                or not isinstance(entry.get("data_offsets"), list):
            raise ValueError(f"its entry {name!r} has no dtype, shape and data_offsets")
        kind, shape, offsets = entry["dtype"], entry["shape"], entry["data_offsets"]
        if not all(isinstance(d, int) and not isinstance(d, bool) and d >= 0 for d in shape) \
                or len(offsets) != 2 \
                or not all(isinstance(o, int) and not isinstance(o, bool) for o in offsets) \
                or not 0 <= offsets[0] <= offsets[1] <= data_size:
            raise ValueError(f"its entry {name!r} has shape {shape!r} and data offsets "
                             f"{offsets!r} (the data takes {data_size} bytes)")
        if kind not in _SAFETENSORS_TYPES and kind not in _SAFETENSORS_SIZES:
            raise ValueError(f"its entry {name!r} has the unknown element type {kind!r}")
        itemsize = (np.dtype(_SAFETENSORS_TYPES[kind]).itemsize if kind in _SAFETENSORS_TYPES
                    else _SAFETENSORS_SIZES[kind])
        count = int(np.prod(shape, dtype=object))
        if offsets[1] - offsets[0] != count * itemsize:
            raise ValueError(f"its entry {name!r} declares {count} values of {kind} in "
                             f"{offsets[1] - offsets[0]} bytes")
        # A type NumPy has no float for (float8) is reported as a mismatch, named as the file
        # names it; bfloat16 reads exactly, as the upper half of a float32.
        label = str({"F16": "float16", "F32": "float32", "F64": "float64",
                     "BF16": "bfloat16"}.get(kind, kind))

        def read(start: int = 8 + length + offsets[0], kind: str = kind,
                 shape: tuple[int, ...] = tuple(shape), count: int = count) -> NDArray[Any]:
            file.seek(start)
            values = np.fromfile(file, dtype=_SAFETENSORS_TYPES[kind], count=count)
            if values.size != count:
                raise ValueError(f"{source} is not a complete safetensors file")
            if kind == "BF16":
                values = (values.astype(np.uint32) << 16).view(np.float32)
            return values.reshape(shape)

        tensors[name] = _Stored(tuple(shape), label, read)
    return tensors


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


def _export(graph: OnnxGraph, network: Module, names: dict[int, str], start: Value) -> Value:
    """The model's forward run on ONNX values: every layer it calls adds its nodes."""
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
    names: dict[int, str] = {}
    _layer_names(network, "", names)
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
    with gate_of(network).reading():  # one epoch's weights, when a fit runs on another thread
        output = _export(graph, network, names, start)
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
