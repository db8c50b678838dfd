"""The engine's weights file, read and written from Python.

Layout (little-endian, no header): u64 entry count; per entry u64 name length, the UTF-8 name,
i64 rows, i64 cols, rows * cols float32 values in row-major order; entries sorted by name bytes.
``Module.load_weights`` reads the names and shapes first to refuse a mismatched file before the
engine changes anything; checkpoints keep the best weights of a run in this format.
"""

from __future__ import annotations

import os
import struct

import numpy as np
from numpy.typing import NDArray

_U64 = struct.Struct("<Q")
_SHAPE = struct.Struct("<qq")
# A name longer than this is a damaged file, not a parameter name.
_MAX_NAME = 1 << 16


class _Reader:
    def __init__(self, path: str, data: bytes) -> None:
        self.path, self.data, self.offset = path, data, 0

    def take(self, size: int, what: str) -> bytes:
        if size > len(self.data) - self.offset:
            raise ValueError(f"{self.path} is not a complete weights file: it ends inside {what} "
                             f"(offset {self.offset}, {len(self.data)} bytes)")
        chunk = self.data[self.offset:self.offset + size]
        self.offset += size
        return chunk


def _entries(path: str, with_values: bool) -> dict[str, tuple[tuple[int, int], NDArray[np.float32] | None]]:
    with open(path, "rb") as file:
        reader = _Reader(path, file.read())
    (count,) = _U64.unpack(reader.take(8, "the entry count"))
    entries: dict[str, tuple[tuple[int, int], NDArray[np.float32] | None]] = {}
    for index in range(count):
        (length,) = _U64.unpack(reader.take(8, f"the name length of entry {index}"))
        if length > _MAX_NAME:
            raise ValueError(f"{path} is not a weights file: entry {index} declares a "
                             f"{length}-byte name")
        try:
            name = reader.take(length, f"the name of entry {index}").decode("utf-8")
        except UnicodeDecodeError:
            raise ValueError(f"{path} is not a weights file: entry {index} has a name that "
                             "is not UTF-8") from None
        rows, cols = _SHAPE.unpack(reader.take(16, f"the shape of {name!r}"))
        if rows < 0 or cols < 0:
            raise ValueError(f"{path} is not a weights file: {name!r} has shape {rows}x{cols}")
        raw = reader.take(4 * rows * cols, f"the values of {name!r}")
        values = (np.frombuffer(raw, dtype="<f4").astype(np.float32).reshape(rows, cols)
                  if with_values else None)
        entries[name] = ((rows, cols), values)
    if reader.offset != len(reader.data):
        raise ValueError(f"{path} is not a weights file: {len(reader.data) - reader.offset} "
                         f"bytes follow its last entry")
    return entries


def read_shapes(path: str | os.PathLike[str]) -> dict[str, tuple[int, int]]:
    """Name -> (rows, cols) of every entry of a weights file (the last of a repeated name)."""
    return {name: shape for name, (shape, _) in _entries(os.fspath(path), False).items()}


def read_weights(path: str | os.PathLike[str]) -> dict[str, NDArray[np.float32]]:
    """Name -> values of every entry of a weights file."""
    result: dict[str, NDArray[np.float32]] = {}
    for name, (_, values) in _entries(os.fspath(path), True).items():
        assert values is not None
        result[name] = values
    return result


def write_weights(path: str | os.PathLike[str], tensors: dict[str, NDArray[np.float32]]) -> None:
    """Writes `tensors` (2-D float32 arrays) as a weights file, in the engine's name order."""
    parts = [_U64.pack(len(tensors))]
    for name in sorted(tensors, key=lambda key: key.encode("utf-8")):
        values = np.ascontiguousarray(tensors[name], dtype="<f4")
        encoded = name.encode("utf-8")
        parts += [_U64.pack(len(encoded)), encoded, _SHAPE.pack(*values.shape), values.tobytes()]
    with open(path, "wb") as file:
        file.write(b"".join(parts))
