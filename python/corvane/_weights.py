"""The engine's weights file, read and written from Python, and what every reader of the
package shares: recognising the other file formats, and telling damage from the system's errors.

Layout (little-endian, no header): u64 entry count; per entry u64 name length, the UTF-8 name,
i64 rows, i64 cols, rows * cols float32 values in row-major order; entries sorted by name bytes.
``Module.load_weights`` reads the names and shapes first to refuse a mismatched file before the
engine changes anything; checkpoints keep the best weights of a run in this format.

Every reader here checks each size a file declares against the bytes the file has before it
reads or allocates anything of that size, and reports a malformed file as one ``ValueError``
that names the file; ``OSError`` is left for the system's own errors (a missing file, a
permission, a failing disk).
"""

from __future__ import annotations

import errno
import os
import stat
import struct
from collections.abc import Collection, Mapping
from typing import BinaryIO

import numpy as np
from numpy.typing import NDArray

_U64 = struct.Struct("<Q")
_SHAPE = struct.Struct("<qq")
# A name longer than this is a damaged file, not a parameter name.
_MAX_NAME = 1 << 16
# Bytes of an entry besides its name and values: name length, rows, cols.
ENTRY_OVERHEAD = 8 + 16


def damaged(error: OSError) -> bool:
    """Whether an OSError raised while parsing an open file comes from the file's contents (a
    seek to a declared offset that cannot exist) rather than from the system."""
    return error.errno in (errno.EINVAL, errno.EOVERFLOW, None)


def file_kind(head: bytes) -> str | None:
    """What a file starting with `head` (its first 16 bytes or fewer) is, among the formats the
    package reads, and which call reads it; None when it looks like none of them."""
    if head.startswith((b"PK\x03\x04", b"PK\x05\x06")):
        return "a zip archive (a model saved by Sequential.save, read by corvane.load, or an " \
               ".npz archive, read by corvane.exchange.load_npz)"
    if len(head) >= 9 and head[8:9] == b"{":
        return "a safetensors file, read by corvane.exchange.load_safetensors"
    if len(head) >= 16:
        (count,) = _U64.unpack_from(head, 0)
        (length,) = _U64.unpack_from(head, 8)
        if count < 1 << 20 and 0 < length <= 256:
            return "a weights file (as save_weights writes it), read by model.load_weights"
    return None


def open_regular(path: str) -> BinaryIO:
    """`path` open for reading, once it is a regular file. As the engine's readers, nothing
    else is read: a pipe would block the call until a writer came, a device never end."""
    descriptor = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0))
    try:
        mode = os.fstat(descriptor).st_mode
        if stat.S_ISDIR(mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        if not stat.S_ISREG(mode):
            raise OSError(f"Cannot open file for reading: {path} (not a regular file)")
        os.set_blocking(descriptor, True)
    except BaseException:
        os.close(descriptor)
        raise
    return os.fdopen(descriptor, "rb")  # which owns the descriptor from here, even on failure


def zip_members(file: BinaryIO) -> int | None:
    """The member count an open zip archive's end record (or its zip64 record) declares, or
    None when it has none, read without parsing the directory: zipfile builds an object per
    member, which a small file of countless empty members would make costly."""
    size = os.fstat(file.fileno()).st_size
    tail = min(size, 22 + 0xFFFF)  # the end record, then a comment of at most 64 KiB
    file.seek(size - tail)
    data = file.read(tail)
    at = data.rfind(b"PK\x05\x06")
    count = None
    if at >= 0 and at + 22 <= len(data):
        (count,) = struct.unpack_from("<H", data, at + 10)
        # 0xFFFF defers to the zip64 record, which the locator just before the end record finds.
        if count == 0xFFFF and at >= 20 and data[at - 20:at - 16] == b"PK\x06\x07":
            (record,) = struct.unpack_from("<Q", data, at - 12)
            if record <= size - 56:
                file.seek(record)
                head = file.read(56)
                if head[:4] == b"PK\x06\x06":
                    (count,) = struct.unpack_from("<Q", head, 32)
    file.seek(0)
    return count


class _Reader:
    """Sequential reads of an open weights file whose size is known, each checked against it."""

    def __init__(self, path: str, file: BinaryIO, size: int) -> None:
        self.path, self.file, self.size, self.offset = path, file, size, 0

    def take(self, size: int, what: str, keep: bool = True) -> bytes:
        if size > self.size - self.offset:
            raise ValueError(f"{self.path} is not a complete weights file: it ends inside {what} "
                             f"(offset {self.offset}, {self.size} bytes)")
        if keep:
            chunk = self.file.read(size)
            if len(chunk) != size:  # the file shrank while being read
                raise ValueError(f"{self.path} is not a complete weights file: it ends inside "
                                 f"{what} (offset {self.offset})")
        else:
            self.file.seek(size, os.SEEK_CUR)
            chunk = b""
        self.offset += size
        return chunk


# Names of a file that a model does not have, quoted in a refusal: the first few.
QUOTED_NAMES = 20


class Shapes(dict[str, tuple[int, int]]):
    """Name -> shape of a file's entries, and how many further entries were only counted."""

    unlisted = 0


_Entries = dict[str, tuple[tuple[int, int], NDArray[np.float32] | None]]


def _entries(path: str, with_values: bool, only: Collection[str] | None = None,
             ) -> tuple[_Entries, int]:
    """The entries of a weights file, checked whole, and how many were only counted (names
    outside `only` beyond the first few)."""
    with open_regular(path) as file:
        size = os.fstat(file.fileno()).st_size
        reader = _Reader(path, file, size)
        head = file.read(16)
        file.seek(0)
        kind = file_kind(head)
        if kind is not None and kind.startswith("a zip"):
            raise ValueError(f"{path} is not a weights file: it is {kind}")
        (count,) = _U64.unpack(reader.take(8, "the entry count"))
        if count > (size - 8) // ENTRY_OVERHEAD:
            other = file_kind(head)
            hint = f": it looks like {other}" if other and "weights file" not in other else ""
            raise ValueError(f"{path} is not a complete weights file: it declares {count} "
                             f"entries in {size} bytes{hint}")
        entries: dict[str, tuple[tuple[int, int], NDArray[np.float32] | None]] = {}
        unlisted = 0
        for index in range(count):
            (length,) = _U64.unpack(reader.take(8, f"the name length of entry {index}"))
            if length > _MAX_NAME:
                other = file_kind(head) if index == 0 else None
                hint = f": it looks like {other}" if other and "weights file" not in other else ""
                raise ValueError(f"{path} is not a weights file: entry {index} declares a "
                                 f"{length}-byte name{hint}")
            try:
                name = reader.take(length, f"the name of entry {index}").decode("utf-8")
            except UnicodeDecodeError:
                raise ValueError(f"{path} is not a weights file: entry {index} has a name that "
                                 "is not UTF-8") from None
            rows, cols = _SHAPE.unpack(reader.take(16, f"the shape of {name!r}"))
            if rows < 0 or cols < 0:
                raise ValueError(f"{path} is not a weights file: {name!r} has shape {rows}x{cols}")
            if only is not None and name not in only:
                # A name the model lacks is counted, and kept only among the first few: a file
                # of countless small entries costs no memory beyond the model's own.
                unlisted += 1
                if unlisted > QUOTED_NAMES:
                    reader.take(4 * rows * cols, f"the values of {name!r}", keep=False)
                    continue
            if name in entries:
                # The engine would check every copy and load the last: a second copy is damage
                # (nothing here writes one), and which shape counts would be a guess.
                raise ValueError(f"{path} is not a valid weights file: it holds {name!r} twice")
            if rows and cols > (size - reader.offset) // 4 // rows:
                raise ValueError(f"{path} is not a complete weights file: {name!r} declares "
                                 f"{rows}x{cols} values but only {size - reader.offset} bytes "
                                 f"remain")
            raw = reader.take(4 * rows * cols, f"the values of {name!r}", keep=with_values)
            values = (np.frombuffer(raw, dtype="<f4").astype(np.float32).reshape(rows, cols)
                      if with_values else None)
            entries[name] = ((rows, cols), values)
        if reader.offset != size:
            raise ValueError(f"{path} is not a weights file: {size - reader.offset} "
                             f"bytes follow its last entry")
    return entries, max(0, unlisted - QUOTED_NAMES)


def read_shapes(path: str | os.PathLike[str], only: Collection[str] | None = None) -> Shapes:
    """Name -> (rows, cols) of the entries of a weights file, which is checked whole (reading
    its names and shapes only). With `only` (a model's names), other entries are counted in
    `unlisted` beyond the first few."""
    entries, unlisted = _entries(os.fspath(path), False, only)
    shapes = Shapes({name: shape for name, (shape, _) in entries.items()})
    shapes.unlisted = unlisted
    return shapes


def read_weights(path: str | os.PathLike[str]) -> dict[str, NDArray[np.float32]]:
    """Name -> values of every entry of a weights file."""
    result: dict[str, NDArray[np.float32]] = {}
    for name, (_, values) in _entries(os.fspath(path), True)[0].items():
        assert values is not None
        result[name] = values
    return result


def mismatch(in_file: Mapping[str, tuple[int, ...]], in_model: Mapping[str, tuple[int, ...]],
             strict: bool, kinds: Mapping[str, str] | None = None,
             source: str = "file") -> str | None:
    """What keeps tensors of the shapes `in_file` from loading into a model's `in_model` (None
    when nothing does): missing and unexpected names (when `strict`) and other shapes. `kinds`
    gives the file's value types where they can differ from the model's float32; `source`
    names what holds the tensors (a file, a state dict)."""
    missing = sorted(set(in_model) - set(in_file)) if strict else []
    unexpected = sorted(set(in_file) - set(in_model)) if strict else []
    kinds = kinds or {}

    def shape(dims: tuple[int, ...]) -> str:
        return "x".join(map(str, dims))

    mismatched = [f"{name} ({source} {shape(in_file[name])}{' ' + kinds[name] if kinds else ''}, "
                  f"model {shape(in_model[name])}{' float32' if kinds else ''})"
                  for name in sorted(set(in_file) & set(in_model))
                  if tuple(in_file[name]) != tuple(in_model[name])
                  or kinds.get(name, "float32")[:5] not in ("float", "bfloa")]
    unlisted = getattr(in_file, "unlisted", 0) if strict else 0

    def quoted(names: list[str], more: int = 0) -> str:
        more += max(0, len(names) - QUOTED_NAMES)
        return ", ".join(names[:QUOTED_NAMES]) + (f" and {more:,} more" if more else "")

    problems = [f"{label}: {quoted(names, more)}" for label, names, more in
                (("missing", missing, 0), ("unexpected", unexpected, unlisted),
                 ("shape or type mismatch" if kinds else "shape mismatch", mismatched, 0))
                if names]
    if not problems:
        return None
    hint = " (strict=False loads the matching names)" if missing or unexpected else ""
    return f"{'; '.join(problems)}. Nothing was loaded{hint}"


def weights_file_size(shapes: dict[str, tuple[int, int]]) -> int:
    """The exact size of a weights file holding tensors of these names and shapes."""
    return 8 + sum(ENTRY_OVERHEAD + len(name.encode("utf-8")) + 4 * rows * cols
                   for name, (rows, cols) in shapes.items())


def write_weights(path: str | os.PathLike[str], tensors: dict[str, NDArray[np.float32]]) -> None:
    """Writes `tensors` (2-D float32 arrays) as a weights file, in the engine's name order."""
    parts = [_U64.pack(len(tensors))]
    for name in sorted(tensors, key=lambda key: key.encode("utf-8")):
        values = np.ascontiguousarray(tensors[name], dtype="<f4")
        encoded = name.encode("utf-8")
        parts += [_U64.pack(len(encoded)), encoded, _SHAPE.pack(*values.shape), values.tobytes()]
    with open(path, "wb") as file:
        file.write(b"".join(parts))
