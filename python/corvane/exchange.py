"""Model exchange: a trained model to ONNX, and weights to and from ``.npz`` and ``safetensors``
files and PyTorch state dicts.

``to_onnx`` writes the network as it predicts (evaluation mode: dropout passes its input
through, batch normalisation uses its running statistics) for any ONNX runtime; the graph takes
rows of features as ``predict`` does, or for a model of images, ``N x C x H x W`` images. A
classifier can give labels and probabilities as scikit-learn's converters do, and a fitted
scikit-learn ``Pipeline`` of scalers before a corvane estimator exports as one graph.

The weight files hold every tensor of ``named_parameters`` under its dotted name, in its engine
shape (a bias is ``1 x n``) or with ``layout="torch"`` as PyTorch's module of the same kind holds
it (a ``Linear`` weight is ``out x in``, a bias a vector): ``save_npz``/``load_npz`` with NumPy
alone, ``save_safetensors``/``load_safetensors`` with the ``safetensors`` package.
``to_torch_state_dict``/``load_torch_state_dict`` trade state dicts with the equivalent
``torch.nn.Sequential`` (or a ``torch.nn.Module`` whose modules bear the same names). Loading is
strict by default, like ``load_weights``: on any missing, unexpected or reshaped tensor nothing
is loaded.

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
import sys
import zipfile
import zlib
from collections import OrderedDict
from collections.abc import Callable, Iterator, Mapping
from contextlib import contextmanager
from types import ModuleType
from typing import IO, Any, Literal, cast

import numpy as np
from numpy.typing import NDArray

import crv_core

from ._checks import check_int
from ._layers import TorchTensor, _Layer
from ._module import Module, Sequential, _check_sized
from ._onnx import OnnxGraph, Value, exporting
from ._training import gate_of
from ._weights import damaged, file_kind, mismatch, open_regular, zip_members

__all__ = ["load_npz", "load_safetensors", "load_torch_state_dict", "save_npz", "save_safetensors",
           "to_onnx", "to_torch_state_dict"]

# How a weights file lays out the tensors: as the engine holds them, or as PyTorch does.
Layout = Literal["corvane", "torch"]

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


# --- layouts ------------------------------------------------------------------------------
class _TorchLayout:
    """Where each of a model's tensors goes in PyTorch's equivalent module: every engine name's
    rule (from its layer's ``torch_layout``), and the names of the integer buffers PyTorch keeps
    besides them (written as 0; accepted and not read when loading)."""

    def __init__(self, model: Module) -> None:
        names = model.named_parameters()
        leaves, _ = model._leaves("", model._input_shape())
        self.rules: dict[str, TorchTensor] = {}
        self.buffers: dict[str, list[str]] = {}  # layer name -> its buffers' full names
        # Every name in the order of PyTorch's state_dict(): layer by layer, tensors first.
        self.order: list[str] = []
        for name, layer, input_shape, _ in leaves:
            own = [key for key in names if key.rpartition(".")[0] == name]
            layout = getattr(layer, "torch_layout", None)
            rules = layout(input_shape) if layout is not None else {}
            if set(own) != {f"{name}.{key}" for key in rules}:
                raise TypeError(f"layer {name} is a {type(layer).__module__}."
                                f"{type(layer).__name__}, whose tensors have no PyTorch layout: "
                                f"build the model from corvane's layers")
            self.rules.update({f"{name}.{key}": rule for key, rule in rules.items()})
            self.buffers[name] = [f"{name}.{key}" for key in getattr(layer, "torch_buffers", ())]
            self.order += [f"{name}.{key}" for key in rules] + self.buffers[name]
        # Tensors of layers the walk does not reach (an engine module's) have no rule either.
        stray = sorted(set(names) - set(self.rules))
        if stray:
            raise TypeError(f"{', '.join(stray)} belong to no corvane layer, and have no PyTorch "
                            f"layout: build the model from corvane's layers")

    def shapes(self) -> dict[str, tuple[int, ...]]:
        return {name: rule.shape for name, rule in self.rules.items()}

    def extra(self) -> set[str]:
        return {name for names in self.buffers.values() for name in names}

    def to_torch(self, name: str, value: NDArray[Any]) -> NDArray[Any]:
        rule = self.rules[name]
        return np.ascontiguousarray((value.T if rule.transposed else value).reshape(rule.shape))

    @staticmethod
    def from_torch(rule: TorchTensor, value: NDArray[Any], shape: tuple[int, ...]) -> NDArray[Any]:
        if rule.transposed:
            return value.reshape(shape[::-1]).T
        return value.reshape(shape)


def _check_layout(layout: object) -> Layout:
    if layout not in ("corvane", "torch"):
        raise ValueError(f"layout must be 'corvane' (the engine's shapes) or 'torch' (PyTorch's), "
                         f"not {layout!r}")
    return layout


# --- weights ------------------------------------------------------------------------------
def _sized(model: Any, doing: str) -> Module:
    """The corvane model of `model`, once every layer knows its sizes (an unsized layer's
    empty tensors would write nothing, and load into nothing)."""
    inner = _model_of(model)
    _check_sized(inner, doing)
    return inner


def _named_values(model: Any, layout: Layout = "corvane") -> dict[str, NDArray[Any]]:
    """Every named tensor's values, as the engine holds them or as PyTorch's twin does."""
    inner = _sized(model, "save")
    torch = _TorchLayout(inner) if _check_layout(layout) == "torch" else None
    with gate_of(inner).reading():  # one epoch's weights, when a fit runs on another thread
        values = {name: tensor.data.copy() for name, tensor in inner.named_parameters().items()}
    if torch is None:
        return values
    return {name: torch.to_torch(name, values[name]) if name in values
            else np.zeros((), np.int64) for name in torch.order}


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


def _load_into(model: Any, tensors: Mapping[str, _Stored], strict: bool, source: str,
               layout: Layout = "corvane", holder: str = "file") -> None:
    """Writes `tensors` into the model's named tensors: all of them or, on any mismatch,
    none (a ValueError lists what differs). Values are read only when every header fits.
    With the torch layout, shapes are PyTorch's and its buffers are passed over."""
    targets = _model_of(model).named_parameters()
    expected = {name: tuple(t.data.shape) for name, t in targets.items()}
    torch = _TorchLayout(_model_of(model)) if _check_layout(layout) == "torch" else None
    if torch is not None:
        expected = torch.shapes()
        tensors = {name: t for name, t in tensors.items() if name not in torch.extra()}
    problem = mismatch({name: t.shape for name, t in tensors.items()}, expected, strict,
                       {name: t.kind for name, t in tensors.items()}, holder)
    overflowing, values = [], {}
    if problem is None:
        for name in sorted(set(targets) & set(tensors)):
            value = tensors[name].read()
            if torch is not None:
                value = torch.from_torch(torch.rules[name], value, tuple(targets[name].data.shape))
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
# The members an .npz may hold: four per model tensor, and never fewer than this.
NPZ_EXTRA_MEMBERS = 1024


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


def save_npz(model: Any, path: str | os.PathLike[str], *, layout: Layout = "corvane") -> None:
    """Writes every named tensor of `model` to a NumPy ``.npz`` archive, keyed by its name: in
    the engine's shapes, or with ``layout="torch"`` in PyTorch's (with its batch norms'
    ``num_batches_tracked``), ready for ``torch.nn.Module.load_state_dict``.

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
    values = _named_values(model, layout)
    with open(_writable(path), "wb") as file:  # savez would append ".npz" to other names
        savez(file, **values)


def load_npz(model: Any, path: str | os.PathLike[str], *, strict: bool = True,
             layout: Layout = "corvane") -> None:
    """Loads tensors saved by ``save_npz`` (or any ``.npz`` with the same names and shapes).

    With `strict` the archive must hold exactly the model's tensors; otherwise names the model
    lacks are skipped and tensors the archive lacks keep their values. Shapes must match either
    way, and on any mismatch nothing is loaded. With ``layout="torch"`` the shapes are
    PyTorch's, as ``save_npz(..., layout="torch")`` writes them or a state dict saved with
    ``np.savez`` holds them.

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
    wanted = set(_sized(model, "load").named_parameters())
    if _check_layout(layout) == "torch":
        wanted |= _TorchLayout(_model_of(model)).extra()
    with open_regular(source) as file:
        magic = file.read(4)
        # An .npz file is a zip archive; NumPy would read anything else as a pickle or a .npy.
        if magic not in (b"PK\x03\x04", b"PK\x05\x06"):
            raise ValueError(f"{source} is not an .npz file (a zip archive of NumPy arrays, as "
                             f"save_npz and np.savez write)")
        file.seek(0)
        # Extra members are skipped by a lenient load, but not without limit: zipfile keeps an
        # object per member.
        members = zip_members(file)
        most = max(NPZ_EXTRA_MEMBERS, 4 * len(wanted))
        if members is not None and members > most:
            raise ValueError(f"{source} declares {members:,} members; a model of "
                             f"{len(wanted)} tensors reads at most {most:,}")
        try:
            with _malformed_as_value_errors(source, "an .npz file"), \
                    zipfile.ZipFile(file) as archive:
                if "corvane.json" in archive.namelist():
                    raise ValueError("it is a model saved by Sequential.save, which corvane.load "
                                     "reads")
                tensors = _npz_tensors(archive, source, wanted)
                _load_into(model, tensors, strict, source, layout)
        except ValueError as error:
            if str(error).startswith(source):
                raise
            raise ValueError(f"{source} is not an .npz file: {error}") from None


def save_safetensors(model: Any, path: str | os.PathLike[str],
                     metadata: dict[str, str] | None = None, *,
                     layout: Layout = "corvane") -> None:
    """Writes every named tensor of `model` to a ``safetensors`` file, keyed by its name, in the
    engine's shapes or with ``layout="torch"`` in PyTorch's (``safetensors.torch.load_file``
    then gives a state dict for the equivalent PyTorch model).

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
    values = _named_values(model, layout)
    numpy_io.save_file(values, _writable(path), metadata=metadata)


def load_safetensors(model: Any, path: str | os.PathLike[str], *, strict: bool = True,
                     layout: Layout = "corvane") -> None:
    """Loads tensors from a ``safetensors`` file written by ``save_safetensors`` (or by any tool,
    with the same names and shapes); `strict` as in ``load_npz``. With ``layout="torch"`` the
    file holds PyTorch's shapes, as ``safetensors.torch.save_file(module.state_dict(), path)``
    writes them.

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
    _sized(model, "load")
    with open_regular(source) as file:
        try:
            with _malformed_as_value_errors(source, "a safetensors file"):
                _check_layout(layout)
                tensors = _safetensors_tensors(file, source,
                                               len(_model_of(model).named_parameters()))
                _load_into(model, tensors, strict, source, layout)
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
_SAFETENSORS_HEADER_SLACK = 1 << 16
_SAFETENSORS_ENTRY_BYTES = 1 << 10


def _unique_keys(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    """A JSON object of the header; JSON would keep the last of repeated keys, which would make
    a tensor named twice load whichever copy came last."""
    seen: set[str] = set()
    for key, _ in pairs:
        if key in seen:
            raise ValueError(f"its header names {key!r} twice")
        seen.add(key)
    return dict(pairs)


def _safetensors_tensors(file: IO[bytes], source: str, model_tensors: int) -> dict[str, _Stored]:
    size = os.fstat(file.fileno()).st_size
    raw = file.read(8)
    if len(raw) != 8:
        raise ValueError(f"it holds {size} bytes, fewer than a header takes")
    (length,) = struct.unpack("<Q", raw)
    # Parsed JSON takes tens of times its text: a header far longer than the model's tensors
    # need (about a hundred bytes each) is refused before it is read.
    most = max(_SAFETENSORS_HEADER_SLACK, _SAFETENSORS_ENTRY_BYTES * model_tensors)
    if length <= size - 8 and length > most:
        raise ValueError(f"it declares a {length:,}-byte header; a model of {model_tensors} "
                         f"tensors reads at most {most:,}")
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


# --- PyTorch state dicts -------------------------------------------------------------------
def to_torch_state_dict(model: Any) -> OrderedDict[str, Any]:
    """The model's tensors as a PyTorch state dict: what ``state_dict()`` of the equivalent
    ``torch.nn.Sequential`` holds (or of a ``torch.nn.Module`` whose modules have the same
    names), ready for its ``load_state_dict``.

    Each tensor has PyTorch's name and layout: ``Dense`` is ``Linear`` (weight ``out x in``),
    ``Conv2d`` keeps ``(out, in, k, k)`` kernels, biases and batch-norm tensors are vectors (with
    ``num_batches_tracked``, 0: the engine does not count batches), ``LayerNorm`` after images has
    their ``(C, H, W)`` shape when the model's shapes tell it (in a ``Sequential``), and
    ``Embedding`` is as it is. Activations, pooling, ``Dropout`` and ``Flatten`` hold no tensors.

    Example:
        >>> import corvane, torch
        >>> from corvane.exchange import to_torch_state_dict
        >>> model = corvane.Sequential(corvane.Dense(4, 8), corvane.ReLU(), corvane.Dense(8, 2))
        >>> twin = torch.nn.Sequential(torch.nn.Linear(4, 8), torch.nn.ReLU(), torch.nn.Linear(8, 2))
        >>> twin.load_state_dict(to_torch_state_dict(model))
        <All keys matched successfully>
    """
    torch = _optional("torch", "to_torch_state_dict")
    return OrderedDict((name, torch.from_numpy(value))
                       for name, value in _named_values(model, "torch").items())


def _as_array(value: Any) -> tuple[NDArray[Any], str]:
    """A state dict's value as a NumPy array, and the name of its type: a torch tensor's
    values (floating ones as float64, exactly, whatever their precision), or anything NumPy
    reads."""
    if hasattr(value, "detach") and hasattr(value, "is_floating_point"):
        tensor = value.detach().cpu()
        kind = str(tensor.dtype).removeprefix("torch.")
        if tensor.is_floating_point():
            tensor = tensor.double()
        return cast(NDArray[Any], tensor.numpy()), kind
    array = np.asarray(value)
    return array, str(array.dtype)


def load_torch_state_dict(model: Any, state_dict: Mapping[str, Any], *,
                          strict: bool = True) -> None:
    """Loads a PyTorch state dict (``module.state_dict()`` of the equivalent module, or any
    mapping of names to tensors or arrays in PyTorch's layouts) into the model.

    As ``load_state_dict``: with `strict` the names must be exactly the model's (batch norms'
    ``num_batches_tracked`` may be there or not; the engine does not use it), shapes must be
    PyTorch's for every layer, and on any missing, unexpected or reshaped tensor a ValueError
    lists them and nothing is loaded.

    Example:
        >>> import numpy as np, corvane, torch
        >>> from corvane.exchange import load_torch_state_dict
        >>> twin = torch.nn.Sequential(torch.nn.Linear(3, 2))
        >>> model = corvane.Sequential(corvane.Dense(3, 2))
        >>> load_torch_state_dict(model, twin.state_dict())
        >>> x = np.ones((1, 3), np.float32)
        >>> bool(np.allclose(model.predict(x), twin(torch.from_numpy(x)).detach().numpy(), atol=1e-6))
        True
    """
    _sized(model, "load")
    if not isinstance(state_dict, Mapping):
        raise TypeError(f"load_torch_state_dict needs a mapping of names to tensors (a "
                        f"state_dict()), not {type(state_dict).__name__}")
    tensors: dict[str, _Stored] = {}
    for name, value in state_dict.items():
        if not isinstance(name, str):
            raise TypeError(f"the state dict's names must be str, not {type(name).__name__} "
                            f"({name!r})")
        array, kind = _as_array(value)
        tensors[name] = _Stored(tuple(array.shape), kind,
                                lambda array=array: array)  # type: ignore[misc]
    _load_into(model, tensors, strict, "the state dict", "torch", "state dict")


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


def _pipeline(model: Any) -> tuple[list[tuple[str, Any]], Any]:
    """The steps before the estimator of a scikit-learn Pipeline (each with its name), and the
    estimator; no steps for anything else."""
    pipeline = sys.modules.get("sklearn.pipeline")  # a Pipeline exists only once it is imported
    if pipeline is None or not isinstance(model, pipeline.Pipeline):
        return [], model
    steps = list(model.steps)
    *before, (last_name, last) = steps
    if not isinstance(getattr(last, "model_", None), Module):
        raise TypeError(f"to_onnx exports a pipeline that ends with a fitted corvane.sklearn "
                        f"estimator; its last step {last_name!r} is a {_kind(last)}")
    return [(name, step) for name, step in before if step not in (None, "passthrough")], last


def _kind(step: Any) -> str:
    return f"{type(step).__module__}.{type(step).__name__}"


def _standard_scaler(graph: OnnxGraph, step: Any, x: Value) -> Value:
    if step.with_mean:
        x = graph.node("Sub", [x.name, graph.weight("mean", step.mean_.astype(np.float32))],
                       x.shape)
    if step.with_std:
        x = graph.node("Div", [x.name, graph.weight("scale", step.scale_.astype(np.float32))],
                       x.shape)
    return x


def _min_max_scaler(graph: OnnxGraph, step: Any, x: Value) -> Value:
    x = graph.node("Mul", [x.name, graph.weight("scale", step.scale_.astype(np.float32))],
                   x.shape)
    x = graph.node("Add", [x.name, graph.weight("min", step.min_.astype(np.float32))], x.shape)
    if step.clip:
        low, high = (graph.constant(hint, np.array(bound, np.float32))
                     for hint, bound in zip(("low", "high"), step.feature_range))
        x = graph.node("Clip", [x.name, low, high], x.shape)
    return x


def _step_rule(name: str, step: Any) -> Callable[[OnnxGraph, Any, Value], Value]:
    """The export rule of a pipeline step (a fitted scaler), or a TypeError naming the step."""
    preprocessing = importlib.import_module("sklearn.preprocessing")
    rules: dict[type, Callable[[OnnxGraph, Any, Value], Value]] = {
        preprocessing.StandardScaler: _standard_scaler,
        preprocessing.MinMaxScaler: _min_max_scaler}
    rule = rules.get(type(step))
    if rule is None:
        raise TypeError(f"to_onnx cannot export the pipeline's step {name!r} ({_kind(step)}): "
                        f"it exports StandardScaler and MinMaxScaler steps before a "
                        f"corvane.sklearn estimator")
    importlib.import_module("sklearn.utils.validation").check_is_fitted(step)
    return rule


def _label_tensor(classes: NDArray[Any]) -> tuple[NDArray[Any], int, list[Any]]:
    """The class labels as an ONNX initialiser's values and element type (integers as int64,
    strings as strings, as scikit-learn's converters write them), and as JSON values."""
    import onnx

    kind = classes.dtype.kind
    if kind in "iu":
        values: NDArray[Any] = classes.astype(np.int64)
        element = onnx.TensorProto.INT64
    elif kind == "b":
        values, element = classes.astype(bool), onnx.TensorProto.BOOL
    elif kind == "f":
        values, element = classes.astype(np.float64), onnx.TensorProto.DOUBLE
    elif kind in "US" or (kind == "O" and all(isinstance(c, str) for c in classes)):
        values = np.array([str(c) for c in classes], dtype=object)
        element = onnx.TensorProto.STRING
    else:
        raise TypeError(f"to_onnx(labels=True) writes integer, float, boolean or string class "
                        f"labels; these are {classes.dtype} ({classes[:3].tolist()!r}...)")
    return values, element, [str(c) if element == onnx.TensorProto.STRING else c.item()
                             for c in values]


def to_onnx(model: Any, path: str | os.PathLike[str] | None = None, *,
            n_features: int | None = None, probabilities: bool = False, labels: bool = False,
            opset: int = ONNX_OPSET, flat_input: bool = False) -> Any:
    """Exports a model, a fitted corvane.sklearn estimator's network, or a fitted scikit-learn
    ``Pipeline`` of scalers ending with such an estimator, to ONNX.

    The graph has one input, ``input`` (float32): ``[N, n_features]`` rows, or for a model that
    reads images, ``[N, C, H, W]`` images (with `flat_input`, their rows instead, as
    ``predict`` also takes them). Its output is ``logits``, what ``predict`` returns, or with
    `probabilities` what ``predict_proba`` returns, ``probabilities`` (the outputs' softmax, or
    for logistic outputs of binary cross-entropy their sigmoids, ``[1 - p, p]`` for one). With
    `labels`, a classifier's graph has the two outputs scikit-learn's converters give (with
    ``zipmap=False``): ``label``, what ``predict_labels`` (an estimator's ``predict``) returns,
    integers as int64 and strings as strings, and ``probabilities``; the model's metadata
    ``classes`` holds the class labels in output order, as JSON.

    The model's forward runs once on ONNX values: every corvane layer it calls adds its own
    nodes, as it predicts (dropout as the identity it is then, batch normalisation with its
    running statistics), so a ``Sequential`` and a custom ``Module`` whose forward combines
    layers (``Add``, ``Concat``, nested modules) both export. Weights are initialisers named as
    in the weights file (``0.weight``); a pipeline's scalers come first, their values named after
    their steps (``scaler.mean``). The file declares the lowest IR version that carries `opset`,
    so every runtime that has the operators reads it (onnxruntime 1.15 and later up to opset 19).

    Args:
        model: the model to export.
        path: where to write the ``.onnx`` file (nothing is written without it).
        n_features: inputs per sample, needed only when the model does not fix it.
        probabilities: end the graph with the class probabilities.
        labels: give a classifier's ``label`` and ``probabilities``.
        opset: the ONNX operator set version of the default domain.
        flat_input: take images as rows of C H W values.

    Returns:
        The ``onnx.ModelProto``, checked by ``onnx.checker``.

    Example:
        >>> import numpy as np, corvane
        >>> from corvane.exchange import to_onnx
        >>> model = corvane.Sequential(corvane.Dense(4, 8), corvane.ReLU(), corvane.Dense(8, 3))
        >>> proto = to_onnx(model)
        >>> [node.op_type for node in proto.graph.node], proto.ir_version
        (['Gemm', 'Relu', 'Gemm'], 8)
        >>> [output.name for output in to_onnx(model, labels=True).graph.output]
        ['label', 'probabilities']
    """
    onnx = _optional("onnx", "to_onnx")
    steps, final = _pipeline(model)
    network = _sized(final, "export")
    names: dict[int, str] = {}
    _layer_names(network, "", names)
    rules = [(name, step, _step_rule(name, step)) for name, step in steps]
    check_int("opset", opset, minimum=13)  # the operators' current forms date from 13
    for flag, value in (("probabilities", probabilities), ("labels", labels),
                        ("flat_input", flat_input)):
        if not isinstance(value, (bool, np.bool_)):
            raise TypeError(f"{flag} must be True or False, not {value!r}")
    if probabilities or labels:
        network._require_classifier(f"to_onnx({'labels' if labels else 'probabilities'}=True)")
    image = None if steps else network._image_shape()  # scalers work on rows
    first = steps[0][1] if steps else None
    fixed = first.n_features_in_ if first is not None else network.in_features
    if n_features is not None:
        check_int("n_features", n_features, minimum=1)
        if fixed is not None and n_features != fixed:
            what = "pipeline's first step" if first is not None else "model's first layer"
            raise ValueError(f"n_features={n_features}, but the {what} takes {fixed} features "
                             f"per sample")
    width = n_features if n_features is not None else (
        math.prod(image) if image is not None else
        fixed or vars(network).get("_corvane_input_features"))
    if width is None:
        raise ValueError("the model's first layer takes any width: pass n_features")
    graph = OnnxGraph(onnx, int(opset))
    as_image = image is not None and not flat_input and width == math.prod(image)
    start = Value("input", tuple(image) if as_image and image is not None else (int(width),))
    x = start
    for name, step, rule in rules:
        graph.prefix = f"{name}."
        x = rule(graph, step, x)
    with gate_of(network).reading():  # one epoch's weights, when a fit runs on another thread
        output = _export(graph, network, names, x)
    graph.prefix = ""
    output = graph.flat(output)
    float_type = onnx.TensorProto.FLOAT
    outputs = []
    metadata = {}
    encoder = network._encoder_for_outputs() if probabilities or labels else None
    # Logistic outputs (binary cross-entropy) have each column's own probability, as
    # predict_proba gives them: [1 - p, p] for one output of binary labels.
    logistic = encoder is not None and encoder.loss == "binary"
    one_logistic = logistic and encoder is not None and encoder.one_dim
    width = 2 if one_logistic else output.shape[0]

    def add_probabilities(name: str) -> None:
        if not logistic:
            graph.nodes.append(onnx.helper.make_node("Softmax", [output.name], [name],
                                                     name=name, axis=1))
            return
        yes = graph.node("Sigmoid", [output.name], output.shape)
        if not one_logistic:
            graph.nodes[-1].output[0] = name
            return
        no = graph.node("Sub", [graph.constant("one", np.ones(1, np.float32)), yes.name],
                        output.shape)
        graph.nodes.append(onnx.helper.make_node("Concat", [no.name, yes.name], [name],
                                                 name=name, axis=1))

    if labels:
        known = encoder.classes if encoder is not None else None
        label_shape: list[Any] = ["N"]
        if logistic:
            yes = graph.node("Greater", [output.name, graph.constant(
                "zero", np.zeros(1, np.float32))], output.shape)
            if one_logistic:
                yes = graph.node("Reshape", [yes.name, graph.constant(
                    "rows", np.array([-1], np.int64))], ())
            index = graph.node("Cast", [yes.name], yes.shape, to=onnx.TensorProto.INT64)
        else:
            index = graph.node("ArgMax", [output.name], (), axis=1, keepdims=0)
        if known is None:  # output indices (or a multi-label indicator), as predict_labels
            graph.nodes[-1].output[0] = "label"
            label_type, listed = onnx.TensorProto.INT64, list(range(output.shape[0]))
            label_shape += list(index.shape)
        else:
            values, label_type, listed = _label_tensor(np.asarray(known))
            graph.nodes.append(onnx.helper.make_node(
                "Gather", [graph.constant("classes", values), index.name], ["label"],
                name="label", axis=0))
        add_probabilities("probabilities")
        outputs = [onnx.helper.make_tensor_value_info("label", label_type, label_shape),
                   onnx.helper.make_tensor_value_info("probabilities", float_type,
                                                      ["N", width])]
        metadata["classes"] = json.dumps(listed)
    else:
        name = "probabilities" if probabilities else "logits"
        if probabilities:
            add_probabilities(name)
        elif graph.nodes and graph.nodes[-1].output[0] == output.name:
            graph.nodes[-1].output[0] = name  # the last layer's output is the graph's
        else:
            graph.nodes.append(onnx.helper.make_node("Identity", [output.name], [name],
                                                     name=name))
        outputs = [onnx.helper.make_tensor_value_info(name, float_type, ["N", width]
                                                      if probabilities else ["N", *output.shape])]
    opsets = [onnx.helper.make_opsetid("", opset)]
    proto = onnx.helper.make_model(
        onnx.helper.make_graph(
            graph.nodes, "corvane",
            [onnx.helper.make_tensor_value_info("input", float_type, ["N", *start.shape])],
            outputs, list(graph.initializers.values())),
        opset_imports=opsets, producer_name="corvane", producer_version=_version(),
        # The IR version the installed onnx writes can be newer than every runtime released
        # with it (IR 14 against onnxruntime 1.17's 9): the lowest that carries the opset is
        # what a runtime able to run the operators also reads.
        ir_version=onnx.helper.find_min_ir_version_for(opsets))
    if metadata:
        onnx.helper.set_model_props(proto, metadata)
    onnx.checker.check_model(proto, full_check=True)
    if path is not None:
        onnx.save_model(proto, os.fspath(path))
    return proto


def _version() -> str:
    from . import __version__
    return __version__
