"""Fuzzing harness for the files the corvane package reads: model files (corvane.load), .npz
and safetensors weights (corvane.exchange.load_npz / load_safetensors), the engine's weights
file as corvane checks it before loading (Module.load_weights), and a checkpoint's state.json
(fit(..., resume=True), beside valid weights and optimizer files).

The first input byte picks the reader (modulo 5: model file, .npz, safetensors, weights file,
checkpoint state), the rest is the file. The oracle, for every input:

- the reader returns, or raises ValueError with the file's path in its message (a checkpoint:
  ValueError or FileNotFoundError naming its folder); any other
  exception (OSError of a regular file, MemoryError, RecursionError, zipfile's own errors,
  NotImplementedError, ...) is a finding;
- a refused file changes nothing in the model it was loaded into;
- the process's peak resident memory never grows by more than MEMORY_BUDGET over the run
  (inputs are at most MAX_LEN bytes, so a declared size that was believed shows up here);
- a model that corvane.load accepts predicts on a row of its input width.

Mutations are structure-aware: zip archives are taken apart and rebuilt with a mutated member
(JSON values replaced by huge, negative, nested or ill-typed ones; .npy headers rewritten) and
a random compression method; safetensors headers are mutated as JSON; then bytes are flipped,
cut, spliced and integer fields set to boundary values. Usage:

    python3 fuzz/fuzz_files.py --seconds N [--runs N] [--seed S] [--artifacts DIR]
    python3 fuzz/fuzz_files.py --replay FILE...
"""

import argparse
import io
import json
import os
import random
import resource
import shutil
import struct
import sys
import tempfile
import time
import warnings
import zipfile

import numpy as np

import corvane
from corvane import exchange
from fuzz_readers import save_artifact  # the engine readers' harness, beside this one

MAX_LEN = 1 << 16
MEMORY_BUDGET = 256 << 20
READERS = ("model", "npz", "safetensors", "weights", "checkpoint")
INTERESTING = [0, 1, 2, 7, 255, 2**15, 2**16 - 1, 2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**48,
               2**62, 2**63 - 1, 2**64 - 1, -1, -(2**31), -(2**63)]


class Finding(Exception):
    pass


def target_model():
    corvane.set_seed(0)
    return corvane.Sequential(corvane.Dense(3, 4), corvane.BatchNorm1d(4), corvane.ReLU(),
                              corvane.Dense(4, 2))


def values_of(model):
    return {name: t.data.copy() for name, t in model.named_parameters().items()}


def checkpoint_data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(16, 3)).astype(np.float32)
    return X, (X[:, 0] > 0).astype(int)


def resume(folder):
    X, y = checkpoint_data()
    model = target_model()
    before = values_of(model)
    try:
        model.fit(X, y, epochs=3, batch_size=8, checkpoint=folder, resume=True, seed=0,
                  verbose=0, early_stopping=corvane.EarlyStopping(patience=5))
    except (ValueError, FileNotFoundError) as error:
        return model, before, error
    return model, before, None


def seeds(workdir):
    """Valid files of every kind, each prefixed with its reader's byte."""
    X, y = checkpoint_data()
    base = os.path.join(workdir, "checkpoint-base")
    target_model().fit(X, y, epochs=2, batch_size=8, checkpoint=base, seed=0, verbose=0,
                       early_stopping=corvane.EarlyStopping(patience=5))
    corvane.set_seed(1)
    conv = corvane.Conv2d(1, 2, 3, input_size=5, padding=1)
    shared = corvane.Dense(50, 50)
    rich = corvane.Sequential(conv, corvane.LeakyReLU(0.1), corvane.Dropout(0.2),
                              corvane.Sequential(corvane.Dense(50, 50), corvane.BatchNorm1d(50)),
                              shared, corvane.ReLU(), shared, corvane.Dense(50, 3))
    X = np.random.default_rng(0).normal(size=(12, 25)).astype(np.float32)
    rich.fit(X, np.array(["a", "b", "c"] * 4), epochs=1, verbose=0, metrics=["accuracy"])
    blobs = []
    rich.save(os.path.join(workdir, "rich.crvz"))
    target_model().save(os.path.join(workdir, "plain.crvz"))
    model = target_model()
    exchange.save_npz(model, os.path.join(workdir, "w.npz"))
    exchange.save_safetensors(model, os.path.join(workdir, "w.safetensors"))
    model.save_weights(os.path.join(workdir, "w.crv"))
    buffer = io.BytesIO()
    np.savez_compressed(buffer, **{name: t.data for name, t in model.named_parameters().items()})
    for reader, name in ((0, "rich.crvz"), (0, "plain.crvz"), (1, "w.npz"), (2, "w.safetensors"),
                         (3, "w.crv"), (4, "checkpoint-base/state.json")):
        with open(os.path.join(workdir, name), "rb") as f:
            blobs.append(bytes([reader]) + f.read())
    blobs.append(b"\x01" + buffer.getvalue())
    return blobs


# ---------------------------------------------------------------------------------------------
# one input

def check_one(workdir, data, baseline_rss):
    if not data:
        return "empty"
    reader = READERS[data[0] % 5]
    path = os.path.join(workdir, "input")
    if reader == "checkpoint":
        return check_checkpoint(workdir, data[1:])
    with open(path, "wb") as f:
        f.write(data[1:])
    model = target_model()
    before = values_of(model)
    call = {"model": lambda: corvane.load(path),
            "npz": lambda: exchange.load_npz(model, path, strict=data[0] < 5),
            "safetensors": lambda: exchange.load_safetensors(model, path, strict=data[0] < 5),
            "weights": lambda: model.load_weights(path, strict=data[0] < 5)}[reader]
    try:
        result = call()
        outcome = "ok"
    except ValueError as error:
        if path not in str(error):
            raise Finding(f"{reader}: ValueError without the file's name: {error}") from error
        after = values_of(model)
        if any(not np.array_equal(before[k], after[k], equal_nan=True) for k in before):
            raise Finding(f"{reader}: a refused file changed the model ({error})") from error
        outcome = "refused"
        result = None
    except Exception as error:  # noqa: BLE001 - every other exception is a finding
        raise Finding(f"{reader}: {type(error).__name__}: {error}") from error
    if reader == "model" and result is not None:
        width = result.in_features
        if width is not None:
            try:
                result.predict(np.zeros((1, width), np.float32))
            except Exception as error:  # noqa: BLE001
                raise Finding(f"a loaded model cannot predict: {type(error).__name__}: "
                              f"{error}") from error
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - baseline_rss
    if grown > MEMORY_BUDGET:
        raise Finding(f"{reader}: peak memory grew by {grown >> 20} MiB")
    return f"{reader}:{outcome}"


def check_checkpoint(workdir, state):
    folder = os.path.join(workdir, "checkpoint")
    shutil.rmtree(folder, ignore_errors=True)
    shutil.copytree(os.path.join(workdir, "checkpoint-base"), folder)
    with open(os.path.join(folder, "state.json"), "wb") as f:
        f.write(state)
    try:
        model, before, error = resume(folder)
    except Exception as error:  # noqa: BLE001 - every other exception is a finding
        raise Finding(f"checkpoint: {type(error).__name__}: {error}") from error
    if error is None:
        return "checkpoint:ok"
    if folder not in str(error):
        raise Finding(f"checkpoint: {type(error).__name__} without the folder's name: {error}")
    after = values_of(model)
    if any(not np.array_equal(before[k], after[k], equal_nan=True) for k in before):
        raise Finding(f"checkpoint: a refused checkpoint changed the model ({error})")
    return "checkpoint:refused"


# ---------------------------------------------------------------------------------------------
# mutations

def mutate_json(value, rng, depth=0):
    """`value` with one node replaced somewhere."""
    if isinstance(value, dict) and value and rng.random() < 0.8:
        key = rng.choice(list(value))
        copy = dict(value)
        if rng.random() < 0.1:
            del copy[key]
        else:
            copy[key] = mutate_json(value[key], rng, depth + 1)
        return copy
    if isinstance(value, list) and value and rng.random() < 0.8:
        index = rng.randrange(len(value))
        copy = list(value)
        choice = rng.random()
        if choice < 0.1:
            del copy[index]
        elif choice < 0.2:
            copy.insert(index, copy[index])
        else:
            copy[index] = mutate_json(value[index], rng, depth + 1)
        return copy
    choice = rng.randrange(9)
    if choice == 0:
        return rng.choice(INTERESTING)
    if choice == 1 and isinstance(value, int) and not isinstance(value, bool):
        return value * rng.choice([2, 10, 1000, -1]) + rng.choice([-1, 0, 1])
    if choice == 2:
        nested = value
        for _ in range(rng.choice([2, 40, 200, 3000])):
            nested = [nested]
        return nested
    if choice == 3:
        return rng.choice([None, True, "", "x" * 100, 1.5, float(2**70), -0.0, {}, []])
    if choice == 4:
        return rng.choice(["Dense", "Sequential", "Same", "Conv2d", "ReLU", "F8_E4M3", "BF16",
                           "<f8", "|O", "<U1000000000", "cross_entropy", "mse"])
    if choice == 5 and isinstance(value, str):
        return value + rng.choice(["x", ".", "\u00e9", "\x00"])
    return value


def mutate_npy(member, rng):
    """An .npy member with its header dict mutated."""
    try:
        stream = io.BytesIO(member)
        version = np.lib.format.read_magic(stream)
        shape, fortran, dtype = np.lib.format._read_array_header(stream, version)
        body = member[stream.tell():]
    except Exception:  # noqa: BLE001 - a damaged member is mutated as bytes
        return mutate_bytes(member, rng)
    header = {"descr": np.lib.format.dtype_to_descr(dtype), "fortran_order": fortran,
              "shape": shape}
    header = mutate_json({"descr": header["descr"], "fortran_order": fortran,
                          "shape": list(shape)}, rng)
    if isinstance(header, dict) and isinstance(header.get("shape"), list):
        try:
            header["shape"] = tuple(header["shape"])
        except TypeError:
            pass
    text = repr(header).encode("latin-1", "replace")
    text += b" " * (-(len(text) + 11) % 64) + b"\n"
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(text)) + text + body


def mutate_zip(data, rng, reader):
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as archive:
            members = [(info.filename, archive.read(info)) for info in archive.infolist()]
    except Exception:  # noqa: BLE001 - a damaged archive is mutated as bytes
        return mutate_bytes(data, rng)
    if not members:
        return mutate_bytes(data, rng)
    index = rng.randrange(len(members))
    name, content = members[index]
    choice = rng.randrange(6)
    if name.endswith(".json"):
        content = mutated_json_text(content, rng)
    elif name.endswith(".npy") and choice < 3:
        content = mutate_npy(content, rng)
    elif choice == 3:
        members.append((name if rng.random() < 0.5 else name + "x", content))  # a repeat
    elif choice == 4:
        name = rng.choice(["weights.crv", "corvane.json", "0.weight.npy", "x/../y", ""])
    else:
        content = mutate_bytes(content, rng)
    members[index] = (name, content)
    method = rng.choice([zipfile.ZIP_STORED] * 3 + [zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2,
                                                     zipfile.ZIP_LZMA])
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", method) as archive:
        for member_name, member in members:
            archive.writestr(member_name or "_", member)
    return buffer.getvalue()


def mutate_safetensors(data, rng):
    if len(data) < 8:
        return mutate_bytes(data, rng)
    (length,) = struct.unpack_from("<Q", data)
    text = mutated_json_text(data[8:8 + length], rng)
    return struct.pack("<Q", len(text)) + text + data[8 + length:]


def mutated_json_text(text, rng):
    """JSON text with one value mutated (its bytes, when it does not parse); a nesting deeper
    than the encoder goes is written out by hand."""
    try:
        value = mutate_json(json.loads(text), rng)
    except (ValueError, RecursionError):
        return mutate_bytes(text, rng)
    try:
        return json.dumps(value).encode()
    except RecursionError:
        depth = rng.choice([1000, 5000, 100000])
        return b"[" * depth + json.dumps(0).encode() + b"]" * depth


def mutate_bytes(data, rng):
    body = bytearray(data)
    choice = rng.randrange(5)
    if choice == 0 and body:
        for _ in range(rng.randrange(1, 4)):
            i = rng.randrange(len(body))
            body[i] ^= 1 << rng.randrange(8)
    elif choice == 1 and body:
        body = body[:rng.randrange(len(body))]
    elif choice == 2 and len(body) >= 8:
        width = rng.choice([2, 4, 8])
        offset = rng.randrange(len(body) - width + 1)
        value = rng.choice(INTERESTING) & ((1 << (8 * width)) - 1)
        body[offset:offset + width] = value.to_bytes(width, "little")
    elif choice == 3 and body:
        start = rng.randrange(len(body))
        end = rng.randrange(start, len(body) + 1)
        body[end:end] = body[start:end]
    else:
        i = rng.randrange(len(body) + 1)
        body[i:i] = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 9)))
    return bytes(body)


def mutate(data, rng):
    if not data:
        return bytes([rng.randrange(10)])
    head, body = data[:1], data[1:]
    reader = READERS[head[0] % 5]
    choice = rng.random()
    if choice < 0.05:
        head = bytes([rng.randrange(10)])  # the same file through another reader
    elif choice < 0.55 and reader in ("model", "npz"):
        body = mutate_zip(body, rng, reader)
    elif choice < 0.55 and reader == "safetensors":
        body = mutate_safetensors(body, rng)
    elif choice < 0.85 and reader == "checkpoint":
        body = mutated_json_text(body, rng)
    else:
        body = mutate_bytes(body, rng)
    return (head + body)[:MAX_LEN]


# ---------------------------------------------------------------------------------------------
# driver

def run(workdir, pool, seconds, runs, seed, artifacts):
    rng = random.Random(seed)
    baseline = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    outcomes = {}
    start = time.monotonic()
    executions = 0
    while time.monotonic() - start < seconds and (runs is None or executions < runs):
        data = rng.choice(pool)
        for _ in range(rng.randrange(1, 4)):
            data = mutate(data, rng)
        try:
            outcome = check_one(workdir, data, baseline)
        except Finding as finding:
            path = save_artifact(artifacts, data)
            print(f"FINDING after {executions} executions: {finding}\n  input saved to {path}",
                  flush=True)
            return 1
        executions += 1
        if outcome not in outcomes or (len(pool) < 512 and rng.random() < 0.05):
            pool.append(data)
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
    elapsed = time.monotonic() - start
    print(f"files: {executions} executions in {elapsed:.1f} s, no findings; outcomes: "
          + ", ".join(f"{k}={v}" for k, v in sorted(outcomes.items())), flush=True)
    return 0


def main():
    warnings.simplefilter("ignore")  # zipfile's notes on the repeated names it is asked to write
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--runs", type=int)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--artifacts", default="fuzz-artifacts")
    parser.add_argument("--replay", nargs="*", metavar="FILE")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="corvane-fuzz-") as workdir:
        baseline = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        if args.replay is not None:
            for path in args.replay:
                with open(path, "rb") as f:
                    try:
                        print(path, check_one(workdir, f.read(), baseline))
                    except Finding as finding:
                        print(path, "FINDING:", finding)
            return 0
        pool = seeds(workdir)
        for data in pool:  # every seed must load
            outcome = check_one(workdir, data, baseline)
            if not outcome.endswith(":ok"):
                print(f"a seed input was refused: {outcome}")
                return 1
        return run(workdir, pool, args.seconds, args.runs, args.seed, args.artifacts)


if __name__ == "__main__":
    sys.exit(main())
