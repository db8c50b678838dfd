"""The kernel loader's checks of an object file before it is mapped (src/runtime/object_file.h):
the ELF check Linux runs and the Mach-O check macOS runs, both compiled here into a small native
program and run on crafted files: complete ones load, ones cut short are refused by name, and
files of another format are left to the system's loader."""

import os
import shutil
import struct
import subprocess
import sys

import pytest

import corvane

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(os.path.dirname(HERE), "src")

MH_MAGIC_64 = 0xFEEDFACF
LC_SEGMENT_64 = 0x19
LC_UUID = 0x1B
CPU_TYPE_ARM64 = 0x0100000C
CPU_TYPE_X86_64 = 0x01000007
MH_BUNDLE = 8


def macho(segments, size, extra_commands=b"", cputype=CPU_TYPE_ARM64):
    """A thin 64-bit Mach-O bundle of `size` bytes whose segments map [fileoff, fileoff +
    filesize) of the file; `extra_commands` are appended after them."""
    commands = b"".join(
        struct.pack("<II16sQQQQiiII", LC_SEGMENT_64, 72, name.encode(), 0x1000 * i,
                    max(filesize, 0x1000), fileoff, filesize, 5, 5, 0, 0)
        for i, (name, fileoff, filesize) in enumerate(segments)) + extra_commands
    ncmds = len(segments) + (1 if extra_commands else 0)
    header = struct.pack("<IiiIIIII", MH_MAGIC_64, cputype, 0, MH_BUNDLE, ncmds, len(commands),
                         0, 0)
    body = header + commands
    assert len(body) <= size
    return body + bytes(size - len(body))


def thin(size=0x4000):
    return macho([("__TEXT", 0, 0x2000), ("__LINKEDIT", 0x2000, size - 0x2000)], size,
                 extra_commands=struct.pack("<II16s", LC_UUID, 24, bytes(16)))


def fat(slices, total=None):
    """A universal file holding `slices` (bytes) at 0x1000-aligned offsets; `total` cuts it."""
    offset, table, body = 0x1000, b"", b""
    for data in slices:
        table += struct.pack(">IIIII", CPU_TYPE_ARM64, 0, offset, len(data), 12)
        body += bytes(offset - 0x1000 - len(body)) + data
        offset += -(-len(data) // 0x1000) * 0x1000
    head = struct.pack(">II", 0xCAFEBABE, len(slices)) + table
    whole = head + bytes(0x1000 - len(head)) + body
    return whole if total is None else whole[:total]


ELF_ONLY = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="ELF platforms only")


def kernel_object():
    with open(corvane.engine_info()["path"], "rb") as f:
        return f.read()


CASES = [
    # (format checked, file contents, complete)
    ("macho", lambda: thin(), True),
    ("macho", lambda: thin()[:0x3000], False),  # __LINKEDIT reaches past the end
    ("macho", lambda: thin()[:20], False),  # the header itself is cut
    ("macho", lambda: thin()[:100], False),  # so are the load commands
    ("macho", lambda: macho([("__TEXT", 0x1000, 2 ** 63)], 0x2000), False),
    ("macho", lambda: fat([thin(), thin(0x6000)]), True),
    ("macho", lambda: fat([thin(), thin(0x6000)], total=0x6000), False),  # second slice cut
    ("macho", lambda: fat([thin()[:0x3000]]), False),  # a slice cut inside the file
    ("macho", lambda: b"\xca\xfe\xba\xbe\x00\x00", False),  # the universal header cut
    ("macho", lambda: bytes(range(256)) * 64, True),  # not Mach-O: the loader's to report
    ("macho", kernel_object, True),  # the installed one: ELF here, a Mach-O bundle on macOS
    pytest.param("elf", kernel_object, True, marks=ELF_ONLY),
    pytest.param("elf", lambda: kernel_object()[:len(kernel_object()) // 2], False,
                 marks=ELF_ONLY),
    pytest.param("elf", lambda: thin(), True, marks=ELF_ONLY),  # not ELF
]


@pytest.fixture(scope="module")
def checker(tmp_path_factory):
    cxx = shutil.which(os.environ.get("CXX", "c++"))
    if cxx is None:
        pytest.skip("needs a C++ compiler")
    exe = tmp_path_factory.mktemp("object_file_check") / "object_file_check"
    subprocess.run([cxx, "-std=c++17", "-O1", "-Wall", "-Wextra", "-Werror", "-I", SRC,
                    os.path.join(HERE, "native", "object_file_check.cpp"),
                    os.path.join(SRC, "runtime", "object_file.cpp"), "-o", str(exe)],
                   check=True, capture_output=True, text=True)
    return str(exe)


@pytest.mark.parametrize("fmt, contents, complete", CASES)
def test_an_object_cut_short_is_refused_by_name(checker, tmp_path, fmt, contents, complete):
    path = tmp_path / "armv8-a.so"
    data = contents()
    path.write_bytes(data)
    result = subprocess.run([checker, fmt, str(path)], capture_output=True, text=True,
                            timeout=60, check=True)
    if complete:
        assert result.stdout.strip() == "complete"
    else:
        assert result.stdout.strip() == (f"crv_core: cannot load its kernels: {path} is cut short "
                                         f"({len(data)} bytes); reinstall crv_core")
