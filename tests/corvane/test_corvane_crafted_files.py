"""Crafted files against every reader of the package: each is refused with one ValueError that
names the file, before anything of a declared size is read or built, so that a small file never
takes more memory than twice its size plus the model it really holds. Each case runs in a child
interpreter, which measures its own peak memory around the load."""

import io
import json
import os
import re
import struct
import zipfile

import numpy as np
import pytest

import corvane
from harness import isolated

HERE = os.path.dirname(os.path.abspath(__file__))
# What a refused load may add to the child's peak besides twice the file: modules imported on
# the error path and the allocator's own slack. A crafted size that is believed costs hundreds
# of megabytes at least (the cases below declare 64 MiB to 13 GiB).
SLACK = 24 << 20


def load_and_measure(reader, path):
    """Runs in a child: reads `path` with `reader` and reports how it ended and how much the
    peak resident memory grew while it ran."""
    import ast, bz2, lzma, resource, shutil, tempfile, zlib  # noqa: F401,E401 - imported up front
    from corvane import exchange
    model = corvane.Sequential(corvane.Dense(3, 2))
    read = {"load": lambda: corvane.load(path),
            "load_weights": lambda: model.load_weights(path),
            "load_npz": lambda: exchange.load_npz(model, path),
            "load_npz_lenient": lambda: exchange.load_npz(model, path, strict=False),
            "load_safetensors": lambda: exchange.load_safetensors(model, path)}[reader]
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        read()
        outcome = {"raised": None, "message": ""}
    except Exception as error:  # noqa: BLE001 - reported to the parent
        outcome = {"raised": type(error).__name__, "message": str(error)}
    outcome["grew"] = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
    return outcome


# --- the crafted files -------------------------------------------------------------------------
def _saved_parts(tmp_path):
    corvane.Sequential(corvane.Dense(3, 2)).save(tmp_path / "valid.crvz")
    with zipfile.ZipFile(tmp_path / "valid.crvz") as archive:
        return json.loads(archive.read("corvane.json")), archive.read("weights.crv")


def _model_file(path, description, weights, method=zipfile.ZIP_STORED):
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("corvane.json", description if isinstance(description, (str, bytes))
                         else json.dumps(description))
        archive.writestr("weights.crv", weights, compress_type=method)


def weights_bomb(tmp_path, method):
    """A model file whose weights member expands to 64 MiB of zeros."""
    description, _ = _saved_parts(tmp_path)
    _model_file(tmp_path / "f", description, bytes(64 << 20), method)


def huge_dense(tmp_path, width):
    """A model file whose description asks for Dense(width, width) over a 3 x 2 layer's weights."""
    description, weights = _saved_parts(tmp_path)
    description["model"]["config"]["layers"][0]["config"] = {"in_features": width,
                                                             "out_features": width}
    _model_file(tmp_path / "f", description, weights)


def deep_json(tmp_path):
    _, weights = _saved_parts(tmp_path)
    _model_file(tmp_path / "f", "[" * 100_000 + "]" * 100_000, weights)


def nested_sequentials(tmp_path):
    description, weights = _saved_parts(tmp_path)
    config = description["model"]["config"]
    for _ in range(200):
        config = {"layers": [{"type": "Sequential", "config": config}]}
    description["model"]["config"] = config
    _model_file(tmp_path / "f", description, weights)


def unknown_compression(tmp_path):
    weights_bomb(tmp_path, zipfile.ZIP_STORED)
    data = bytearray((tmp_path / "f").read_bytes())
    # Both headers of the weights member (local and central) name compression method 99.
    for signature, offset in ((b"PK\x03\x04", 8), (b"PK\x01\x02", 10)):
        at = data.rfind(signature)
        data[at + offset:at + offset + 2] = struct.pack("<H", 99)
    (tmp_path / "f").write_bytes(bytes(data))


def weights_file_declaring(tmp_path, rows, cols):
    """An engine weights file whose entry 0.weight declares rows x cols values it lacks."""
    name = b"0.weight"
    (tmp_path / "f").write_bytes(struct.pack("<QQ", 1, len(name)) + name
                                 + struct.pack("<qq", rows, cols) + bytes(64))


def npz_bomb(tmp_path):
    """An .npz whose 0.weight member expands to a 64 MiB float32 array."""
    with zipfile.ZipFile(tmp_path / "f", "w", zipfile.ZIP_DEFLATED) as archive:
        with archive.open("0.weight.npy", "w", force_zip64=True) as member:
            np.lib.format.write_array(member, np.zeros((4096, 4096), np.float32))
        with archive.open("0.bias.npy", "w") as member:
            np.lib.format.write_array(member, np.zeros((1, 2), np.float32))


def npz_declaring(tmp_path):
    """An .npz whose 0.weight header declares 60000 x 60000 float32 values and holds six."""
    stream = io.BytesIO()
    np.lib.format.write_array_header_1_0(
        stream, {"descr": "<f4", "fortran_order": False, "shape": (60000, 60000)})
    with zipfile.ZipFile(tmp_path / "f", "w") as archive:
        archive.writestr("0.weight.npy", stream.getvalue() + bytes(24))


def safetensors_declaring(tmp_path):
    header = json.dumps({"0.weight": {"dtype": "F32", "shape": [60000, 60000],
                                      "data_offsets": [0, 14_400_000_000]}}).encode()
    (tmp_path / "f").write_bytes(struct.pack("<Q", len(header)) + header + bytes(24))


# Countless small entries: each is a few dozen bytes of file, and would be an object of a few
# hundred bytes once parsed.
MANY = 300_000


def weights_file_of_many_entries(tmp_path):
    entries = b"".join(struct.pack("<Q", 7) + b"%07d" % i + struct.pack("<qq", 0, 0)
                       for i in range(MANY))
    (tmp_path / "f").write_bytes(struct.pack("<Q", MANY) + entries)


def zip_of_many_members(tmp_path, names):
    with zipfile.ZipFile(tmp_path / "f", "w") as archive:
        for name in names:
            archive.writestr(name, b"")


def safetensors_of_many_entries(tmp_path):
    header = json.dumps({f"{i:07d}": {"dtype": "F32", "shape": [0], "data_offsets": [0, 0]}
                         for i in range(MANY)}).encode()
    (tmp_path / "f").write_bytes(struct.pack("<Q", len(header)) + header)


CASES = [
    ("load_weights", weights_file_of_many_entries,
     r"unexpected: 0000000, .*, 0000019 and 299,980 more\. Nothing was loaded"),
    ("load", lambda p: zip_of_many_members(p, ["corvane.json", "weights.crv"]
                                           + [str(i) for i in range(MANY // 3)]),
     r"declares 100,002 members; a model file holds 2"),
    ("load_npz_lenient", lambda p: zip_of_many_members(p, [f"{i}.npy" for i in range(MANY // 3)]),
     r"declares 100,000 members; a model of 2 tensors reads at most 1,024"),
    ("load_safetensors", safetensors_of_many_entries,
     r"declares a [\d,]+-byte header; a model of 2 tensors reads at most 65,536"),
    ("load", lambda p: weights_bomb(p, zipfile.ZIP_DEFLATED), r"weights\.crv is compressed"),
    ("load", lambda p: weights_bomb(p, zipfile.ZIP_BZIP2), r"weights\.crv is compressed"),
    ("load", lambda p: huge_dense(p, 12000), r"0\.weight \(file 3x2, model 12000x12000\)"),
    ("load", lambda p: huge_dense(p, 60000), r"0\.weight \(file 3x2, model 60000x60000\)"),
    ("load", deep_json, r"description nests too deeply"),
    ("load", nested_sequentials, r"nest more than 32 levels"),
    ("load", unknown_compression, r"weights\.crv is compressed \(method 99"),
    ("load_weights", lambda p: weights_file_declaring(p, 60000, 60000),
     r"declares 60000x60000 values but only"),
    ("load_npz", npz_bomb, r"0\.weight \(file 4096x4096 float32, model 3x2 float32\)"),
    ("load_npz_lenient", npz_bomb, r"0\.weight \(file 4096x4096 float32, model 3x2 float32\)"),
    ("load_npz", npz_declaring, r"declares 3600000000 values of float32 but holds 24 bytes"),
    ("load_safetensors", safetensors_declaring, r"data offsets"),
]


@pytest.mark.parametrize("reader, craft, match", CASES,
                         ids=[f"{reader}-{index}" for index, (reader, _, _) in enumerate(CASES)])
def test_crafted_files_are_refused_within_twice_their_size(tmp_path, reader, craft, match):
    craft(tmp_path)
    path = str(tmp_path / "f")
    outcome = isolated(load_and_measure, reader, path, cwd=HERE).value()
    assert outcome["raised"] == "ValueError", outcome
    assert path in outcome["message"], outcome
    assert re.search(match, outcome["message"]), outcome
    assert outcome["grew"] < 2 * os.path.getsize(path) + SLACK, (
        f"{outcome['grew'] / 2**20:.0f} MiB for a file of {os.path.getsize(path)} bytes")


# --- what is not a regular file ------------------------------------------------------------------
def read_a_pipe(reader, path):
    """Runs in a child: reads a named pipe nobody writes to. A watchdog opens its other end
    after a while, so that a reader blocked in open() finishes (then on an empty stream)."""
    import threading, time  # noqa: E401
    os.mkfifo(path)

    def watchdog():
        time.sleep(3)
        try:
            os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass  # no reader waits: the pipe was refused

    threading.Thread(target=watchdog, daemon=True).start()
    started = time.monotonic()
    outcome = load_and_measure(reader, path)
    outcome["waited"] = time.monotonic() - started >= 3
    return outcome


@pytest.mark.parametrize("reader", ["load", "load_weights", "load_npz", "load_safetensors"])
def test_a_named_pipe_is_refused_without_waiting_for_a_writer(tmp_path, reader):
    # As the engine's own readers: only regular files are read; a pipe would block the call
    # until something writes to it, a device (/dev/zero) never end.
    path = str(tmp_path / "pipe")
    outcome = isolated(read_a_pipe, reader, path, cwd=HERE).value()
    assert not outcome["waited"], outcome
    assert outcome["raised"] == "OSError", outcome
    assert outcome["message"] == f"Cannot open file for reading: {path} (not a regular file)"


# --- files of another kind, and types NumPy lacks ---------------------------------------------
def _write_every_kind(tmp_path):
    from corvane import exchange
    model = corvane.Sequential(corvane.Dense(3, 2))
    model.save(tmp_path / "m.crvz")
    model.save_weights(tmp_path / "w.crv")
    exchange.save_npz(model, tmp_path / "w.npz")
    exchange.save_safetensors(model, tmp_path / "w.safetensors")
    return model


@pytest.mark.parametrize("reader, given, match", [
    ("load_weights", "m.crvz", r"model saved by Sequential\.save, read by corvane\.load"),
    ("load_weights", "w.npz", r"corvane\.exchange\.load_npz"),
    ("load_weights", "w.safetensors", r"corvane\.exchange\.load_safetensors"),
    ("load", "w.crv", r"read by model\.load_weights"),
    ("load", "w.npz", r"corvane\.exchange\.load_npz reads"),
    ("load", "w.safetensors", r"corvane\.exchange\.load_safetensors"),
    ("load_npz", "m.crvz", r"saved by Sequential\.save, which corvane\.load reads"),
    ("load_safetensors", "w.crv", r"read by model\.load_weights"),
])
def test_a_file_of_another_kind_is_named_with_the_call_that_reads_it(tmp_path, reader, given,
                                                                      match):
    model = _write_every_kind(tmp_path)
    path = str(tmp_path / given)
    outcome = load_and_measure(reader, path)
    assert outcome["raised"] == "ValueError" and path in outcome["message"], outcome
    assert re.search(match, outcome["message"]), outcome
    del model


def _safetensors(path, dtype, shape, payload):
    header = json.dumps({"0.weight": {"dtype": dtype, "shape": list(shape),
                                      "data_offsets": [0, len(payload)]}}).encode()
    path.write_bytes(struct.pack("<Q", len(header)) + header + payload)


def test_bfloat16_safetensors_load_exactly_and_float8_is_named(tmp_path):
    from corvane import exchange
    model = corvane.Sequential(corvane.Dense(2, 3))
    values = np.array([[1.5, -2.0, 0.09375], [3.0, 0.0, -0.5]], np.float32)
    _safetensors(tmp_path / "bf16", "BF16", values.shape,
                 (values.view(np.uint32) >> 16).astype("<u2").tobytes())
    exchange.load_safetensors(model, tmp_path / "bf16", strict=False)
    assert np.array_equal(model[0].weight.data, values)
    _safetensors(tmp_path / "f8", "F8_E4M3", values.shape, bytes(6))
    with pytest.raises(ValueError, match=re.escape(str(tmp_path / "f8"))
                       + r".*0\.weight \(file 2x3 F8_E4M3, model 2x3 float32\)"):
        exchange.load_safetensors(model, tmp_path / "f8", strict=False)


def test_a_weights_file_naming_a_tensor_twice_is_refused_before_the_engine(tmp_path):
    from corvane._weights import write_weights
    model = corvane.Sequential(corvane.Dense(3, 2))
    good = {name: t.data.copy() for name, t in model.named_parameters().items()}
    write_weights(tmp_path / "w.crv", good)
    data = (tmp_path / "w.crv").read_bytes()
    # A first copy of 0.bias with another shape, the right one last (the count says three).
    name = b"0.bias"
    extra = struct.pack("<Q", len(name)) + name + struct.pack("<qq", 1, 5) + bytes(20)
    (tmp_path / "twice.crv").write_bytes(struct.pack("<Q", 3) + extra + data[8:])
    before = model.predict(np.ones((1, 3)))
    with pytest.raises(ValueError, match=r"twice\.crv is not a valid weights file: it holds "
                                         r"'0\.bias' twice"):
        model.load_weights(tmp_path / "twice.crv")
    assert np.array_equal(model.predict(np.ones((1, 3))), before)


def test_a_safetensors_header_naming_a_tensor_twice_is_refused(tmp_path):
    # JSON keeps the last of repeated keys: the file would load whichever copy came last.
    from corvane import exchange
    weight, bias = np.arange(6, dtype=np.float32).reshape(3, 2), np.ones((1, 2), np.float32)
    entry = '"0.weight": {{"dtype": "F32", "shape": [3, 2], "data_offsets": [{}, {}]}}'
    header = ("{" + entry.format(0, 24) + ', "0.bias": {"dtype": "F32", "shape": [1, 2], '
              '"data_offsets": [24, 32]}, ' + entry.format(32, 56) + "}").encode()
    path = tmp_path / "twice.safetensors"
    path.write_bytes(struct.pack("<Q", len(header)) + header + weight.tobytes() + bias.tobytes()
                     + (10 * weight).tobytes())
    model = corvane.Sequential(corvane.Dense(3, 2))
    before = model.predict(np.ones((1, 3)))
    with pytest.raises(ValueError, match=r"twice\.safetensors is not a safetensors file: its "
                                         r"header names '0\.weight' twice"):
        exchange.load_safetensors(model, path)
    assert np.array_equal(model.predict(np.ones((1, 3))), before)


@pytest.mark.parametrize("method", [zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA])
def test_an_npz_member_whose_compressed_data_is_damaged_is_a_value_error(tmp_path, method):
    # Found by fuzz/fuzz_files.py: a damaged LZMA stream raised lzma.LZMAError.
    from corvane import exchange
    model = corvane.Sequential(corvane.Dense(3, 2))
    with zipfile.ZipFile(tmp_path / "w.npz", "w", method) as archive:
        for name, tensor in model.named_parameters().items():
            with archive.open(f"{name}.npy", "w") as member:
                np.lib.format.write_array(member, np.full(tensor.data.shape, 0.25, np.float32))
    data = bytearray((tmp_path / "w.npz").read_bytes())
    with zipfile.ZipFile(tmp_path / "w.npz") as archive:
        info = archive.getinfo("0.weight.npy")
    start = info.header_offset + 30 + len(info.filename) + len(info.extra)
    for offset in range(start + 4, start + info.compress_size - 4, 3):
        data[offset] ^= 0x5A
    (tmp_path / "bad.npz").write_bytes(bytes(data))
    before = model.predict(np.ones((1, 3)))
    with pytest.raises(ValueError, match=re.escape(str(tmp_path / "bad.npz"))):
        exchange.load_npz(model, tmp_path / "bad.npz")
    assert np.array_equal(model.predict(np.ones((1, 3))), before)


def _flag_encrypted(path):
    data = bytearray(path.read_bytes())
    for signature, offset in ((b"PK\x03\x04", 6), (b"PK\x01\x02", 8)):
        at = data.find(signature)
        while at >= 0:
            data[at + offset] |= 1
            at = data.find(signature, at + 4)
    path.write_bytes(bytes(data))


def test_model_files_and_npz_flagged_encrypted_or_naming_unknown_metrics_are_refused(tmp_path):
    from corvane import exchange
    model = corvane.Sequential(corvane.Dense(3, 2))
    model.save(tmp_path / "m.crvz")
    exchange.save_npz(model, tmp_path / "w.npz")
    for name in ("m.crvz", "w.npz"):
        _flag_encrypted(tmp_path / name)
    with pytest.raises(ValueError, match=r"m\.crvz .*corvane\.json is encrypted"):
        corvane.load(tmp_path / "m.crvz")
    with pytest.raises(ValueError, match=r"w\.npz .*is encrypted"):
        exchange.load_npz(model, tmp_path / "w.npz")
    description, weights = _saved_parts(tmp_path)
    for metrics in ("accuracy", ["f1"]):
        description["training"] = {"loss": "mse", "n_outputs": 2, "classes": None,
                                   "one_dim": False, "l2": 0.0, "metrics": metrics}
        _model_file(tmp_path / "f.crvz", description, weights)
        with pytest.raises(ValueError, match=r"f\.crvz .*names metrics"):
            corvane.load(tmp_path / "f.crvz")
